// The one line format both programs write:
//   time=2026-01-05T10:00:00.123+08:00 level=INFO msg="core ready" port=51234
// Keys and values are bare unless they are empty or hold a space, "=", a double quote, a control
// character, invalid UTF-8 or a non-printable or space character; then they are quoted with
// backslash escapes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logx/log.h"

namespace orvane::logx {

// Local time as YYYY-MM-DDTHH:MM:SS.mmm with a numeric offset (+00:00 for UTC).
std::string TimeLayout(std::chrono::system_clock::time_point t);
// The local calendar day, YYYY-MM-DD.
std::string LocalDay(std::chrono::system_clock::time_point t);
// Duration text: 150ms, 1.5s, 2m3s, 1h0m0s, 0s.
std::string DurationText(std::chrono::nanoseconds d);
// "DEBUG", "INFO", "WARN", "ERROR" (levels in between as "INFO+2").
std::string LevelText(Level level);

// Appends the text, quoted and escaped only when the line format needs it.
void AppendText(std::string& out, std::string_view text);
// Appends the text always quoted and escaped.
void AppendQuoted(std::string& out, std::string_view text);

// The record as one line with its line feed, every attribute rewritten by replaceAttr.
std::string FormatLine(const Record& record);

}  // namespace orvane::logx
