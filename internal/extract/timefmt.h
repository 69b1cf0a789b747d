// Publish times as pages write them, and as articles show them. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::extract {

// A moment as read, in the zone it was written in (UTC when the text named no zone).
struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

// The date "YYYY-MM-DD", followed by " HH:MM" when the time of day is not midnight.
std::string FmtTime(const LocalTime& t);

// Reads the ISO-like forms pages use: date "T" time with zone, date "T" time, date and time
// with or without seconds, a bare date (also with "/"), each as the whole (trimmed) text;
// failing those, a date at the start of the text. nullopt when nothing fits.
std::optional<LocalTime> ParseTime(std::string_view s);

// fmtTime of parseTime, or "" when the text holds no usable time.
std::string ParseLooseTime(std::string_view s);

}  // namespace orvane::extract
