/*
 * Turns a publish time found in page text into a LocalTime and prints it back in one plain layout.
 * ParseTime trims the text and tries six fixed layouts in turn; each try walks a fresh Cursor
 * through the date, clock and zone readers, and the first layout to use up the whole text wins. If
 * none does, the first ten characters may still count as a date. Nothing is shifted between zones:
 * an offset is checked and then dropped.
 */
#include "extract/timefmt.h"

#include <fmt/format.h>

#include <chrono>

#include "textutil/ascii.h"

namespace orvane::extract {

namespace {

// A small cursor over the text; every reader consumes exactly what it accepts.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }

  // Reads exactly count digits. On failure the cursor stays put, but value may already hold the
  // digits seen so far.
  bool Digits(int count, int& value) {
    if (s_.size() - i_ < static_cast<size_t>(count)) return false;
    value = 0;
    for (int k = 0; k < count; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    i_ += count;
    return true;
  }
  bool Char(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // An optional fraction of a second: "." and at least one digit.
  void Fraction() {
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool ValidDate(const LocalTime& t) {
  using namespace std::chrono;
  // ok() knows month lengths and leap years, so 2023-02-29 is refused and 2024-02-29 passes.
  return year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                        day{static_cast<unsigned>(t.day)}}
      .ok();
}

bool ValidClock(const LocalTime& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

bool ReadDate(Cursor& c, char sep, LocalTime& t) {
  return c.Digits(4, t.year) && c.Char(sep) && c.Digits(2, t.month) && c.Char(sep) && c.Digits(2, t.day) &&
         ValidDate(t);
}

bool ReadClock(Cursor& c, bool seconds, LocalTime& t) {
  if (!(c.Digits(2, t.hour) && c.Char(':') && c.Digits(2, t.minute))) return false;
  if (seconds) {
    if (!(c.Char(':') && c.Digits(2, t.second))) return false;
    c.Fraction();
  }
  return ValidClock(t);
}

bool ReadZone(Cursor& c) {
  if (c.Char('Z')) return true;
  if (!c.Char('+') && !c.Char('-')) return false;
  int h = 0, m = 0;
  return c.Digits(2, h) && c.Char(':') && c.Digits(2, m) && h <= 23 && m <= 59;
}

// Each form must cover the whole text.
std::optional<LocalTime> ParseForm(std::string_view s, int form) {
  // Both start afresh for every form, since a failed reader can leave the cursor and some fields
  // part way.
  Cursor c(s);
  LocalTime t;
  bool ok = false;
  switch (form) {
    case 1:
      ok = ReadDate(c, '-', t) && c.Char('T') && ReadClock(c, true, t) && ReadZone(c);
      break;
    case 2:
      ok = ReadDate(c, '-', t) && c.Char('T') && ReadClock(c, true, t);
      break;
    case 3:
      ok = ReadDate(c, '-', t) && c.Char(' ') && ReadClock(c, true, t);
      break;
    case 4:
      ok = ReadDate(c, '-', t) && c.Char(' ') && ReadClock(c, false, t);
      break;
    case 5:
      ok = ReadDate(c, '-', t);
      break;
    case 6:
      ok = ReadDate(c, '/', t);
      break;
  }
  if (!ok || !c.Done()) return std::nullopt;
  return t;
}

}  // namespace

std::string FmtTime(const LocalTime& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
  // Seconds count in the test but are not printed: 00:00:30 gives " 00:00".
  if (t.hour != 0 || t.minute != 0 || t.second != 0) out += fmt::format(" {:02d}:{:02d}", t.hour, t.minute);
  return out;
}

std::optional<LocalTime> ParseTime(std::string_view s) {
  s = textutil::TrimAscii(s);
  for (int form = 1; form <= 6; ++form) {
    if (auto t = ParseForm(s, form)) return t;
  }
  // Only the dashed form gets this second chance: "2024-01-02 at noon" yields the date,
  // "2024/01/02 at noon" nothing. A bad clock lands here too, so "2024-01-02T25:00:00" keeps just
  // its date.
  if (s.size() >= 10) return ParseForm(s.substr(0, 10), 5);
  return std::nullopt;
}

std::string ParseLooseTime(std::string_view s) {
  auto t = ParseTime(s);
  return t ? FmtTime(*t) : std::string();
}

}  // namespace orvane::extract
