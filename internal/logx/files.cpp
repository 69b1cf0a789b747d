/*
 * Builds and parses log file names, lists and deletes the log files of a folder, and stores the
 * retention policy as JSON. List scans the folder and accepts a name through ParseName or the
 * fixed legacy table. Clear and Cleanup both go through RemoveWhere, which deletes only what List
 * returned, so files with other names stay. Retention values pass through NormalizeRetention both
 * in ReadPolicy and in Cleanup, so a caller of Cleanup may pass raw numbers.
 */
#include "logx/files.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "logx/line.h"
#include "textutil/ascii.h"

namespace orvane::logx {
namespace fs = std::filesystem;
namespace {

// Succeeds only when the whole text is consumed and fits int64_t: "12x", an empty text and an
// overflowing number all give false.
bool ParseInt(std::string_view digits, int64_t& out) {
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A YYYY-MM-DD text naming a real calendar day.
bool IsCalendarDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  int64_t year = 0, month = 0, day = 0;
  // The results can be ignored because the loop above has already proved these characters to be
  // digits.
  ParseInt(text.substr(0, 4), year);
  ParseInt(text.substr(5, 2), month);
  ParseInt(text.substr(8, 2), day);
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  // February gets its extra day here: 2024-02-29 passes with 28 + 1, 2023-02-29 does not.
  return day <= kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

struct Legacy {
  std::string_view name;
  std::string_view source;
};
constexpr std::array<Legacy, 4> kLegacy{{
    {"orvaned.log", "core"},
    {"orvaned.log.1", "core"},
    {"client.log", "app"},
    {"client.log.1", "app"},
}};

std::optional<std::string_view> LegacySource(std::string_view name) {
  for (const Legacy& l : kLegacy) {
    if (l.name == name) return l.source;
  }
  return std::nullopt;
}

int64_t UnixSeconds(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec); }

// Local midnight `days` calendar days before the day of `now`.
std::chrono::system_clock::time_point MidnightDaysBefore(std::chrono::system_clock::time_point now,
                                                         int64_t days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // mktime normalizes a day of zero or less into the earlier month: 3 March minus 7 gives day -4,
  // which is 24 February in a common year.
  tm.tm_mday -= static_cast<int>(days);
  // The target day may differ from today in daylight saving time. -1 lets mktime work it out;
  // today's flag could move the result an hour off midnight, even into the day before.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Removes the file and reports its size, or nothing when it stayed.
std::optional<int64_t> Remove(const fs::path& path) {
  struct stat st {};
  // The size has to be read before the unlink. If stat fails the removal is still tried and counts
  // as 0 bytes.
  int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  return size;
}

bool Kept(const KeepFunc& keep, std::string_view name) { return keep && keep(name); }

// List has finished reading the folder before the first unlink, so deleting does not disturb the
// iteration. A file that cannot be removed is left out of the totals and does not stop the loop.
template <typename Wanted>
Freed RemoveWhere(const fs::path& dir, const KeepFunc& keep, Wanted wanted) {
  Freed freed;
  for (const File& f : List(dir)) {
    if (Kept(keep, f.name) || !wanted(f)) continue;
    if (auto size = Remove(dir / f.name)) {
      ++freed.files;
      freed.bytes += *size;
    }
  }
  return freed;
}

}  // namespace

// ("core", true, "2026-01-05", 3) gives "core-error-2026-01-05.3.log"; parts below 2 get no
// number.
std::string FileName(std::string_view source, bool errFile, std::string_view day, int64_t part) {
  std::string name(source);
  if (errFile && source != "crash") name += "-error";
  name += '-';
  name += day;
  if (part >= 2) name += fmt::format(".{}", part);
  name += ".log";
  return name;
}

bool ValidDay(std::string_view text) { return IsCalendarDay(textutil::TrimAscii(text)); }

std::optional<File> ParseName(std::string_view name) {
  // The source cannot contain a hyphen, so "-error" always lands in its own group. An optional
  // group that is absent comes back as an empty piece.
  static const RE2 kPattern(R"(^([a-z]+)(-error)?-(\d{4}-\d{2}-\d{2})(?:\.(\d+))?\.log$)");
  re2::StringPiece sourceP, errMarkP, dayP, partP;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern, &sourceP, &errMarkP, &dayP,
                      &partP)) {
    return std::nullopt;
  }
  auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  std::string_view source = view(sourceP), errMark = view(errMarkP), day = view(dayP), part = view(partP);
  if (!IsCalendarDay(day)) return std::nullopt;
  File f;
  f.name = std::string(name);
  f.source = std::string(source);
  // The source is tested first, so a crash file stays "crash" even with the error mark.
  f.kind = source == "crash" ? "crash" : !errMark.empty() ? "error" : "normal";
  f.date = std::string(day);
  f.part = 1;
  // Part 0 and a part number too large for int64_t make the name invalid rather than falling back
  // to part 1.
  if (!part.empty() && (!ParseInt(part, f.part) || f.part <= 0)) return std::nullopt;
  return f;
}

std::vector<File> List(const fs::path& dir) {
  std::vector<File> files;
  std::error_code ec;
  // A failure while opening or advancing ends the loop, and the files found so far are still
  // returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    File f;
    if (auto parsed = ParseName(name)) {
      f = std::move(*parsed);
    } else if (auto source = LegacySource(name)) {
      f.name = name;
      f.source = std::string(*source);
      f.kind = "legacy";
      // Legacy names carry no date, so the local day of the last modification stands in for
      // sorting.
      f.date = LocalDay(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    } else {
      continue;
    }
    f.size = st.st_size;
    f.modified = UnixSeconds(st.st_mtim);
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    // Dates compare correctly as text because the format has fixed width with the year first.
    if (a.date != b.date) return a.date > b.date;
    if (a.source != b.source) return a.source < b.source;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.part != b.part) return a.part > b.part;
    // Legacy files of one source all have part 1, so the name settles their order on the same day.
    return a.name < b.name;
  });
  return files;
}

int64_t TotalSize(const std::vector<File>& files) {
  int64_t total = 0;
  for (const File& f : files) total += f.size;
  return total;
}

Freed Clear(const fs::path& dir, const KeepFunc& keep) {
  return RemoveWhere(dir, keep, [](const File&) { return true; });
}

void NormalizeRetention(int64_t& retainDays, int64_t& errorRetainDays) {
  if (retainDays <= 0) retainDays = 7;
  // The normal retention must be bounded first, since it is the lower limit of the clamp below,
  // and std::clamp needs its lower limit not to exceed the upper. For example, 60 and 30 become 60
  // and 60.
  retainDays = std::min<int64_t>(retainDays, 365);
  if (errorRetainDays <= 0) errorRetainDays = 30;
  errorRetainDays = std::clamp<int64_t>(errorRetainDays, retainDays, 365);
}

Freed Cleanup(const fs::path& dir, int64_t retainDays, int64_t errorRetainDays,
              std::chrono::system_clock::time_point now, const KeepFunc& keep) {
  NormalizeRetention(retainDays, errorRetainDays);
  auto normalCut = MidnightDaysBefore(now, retainDays);
  auto errorCut = MidnightDaysBefore(now, errorRetainDays);
  // The cut day itself is kept: with now on 2026-01-10 and 7 days, the file of 2026-01-03 stays
  // and that of 2026-01-02 goes.
  std::string normalDay = LocalDay(normalCut), errorDay = LocalDay(errorCut);
  auto normalCutSecs = std::chrono::system_clock::to_time_t(normalCut);
  return RemoveWhere(dir, keep, [&](const File& f) {
    if (f.kind == "normal") return f.date < normalDay;
    if (f.kind == "error" || f.kind == "crash") return f.date < errorDay;
    return f.kind == "legacy" && f.modified < normalCutSecs;
  });
}

Policy ReadPolicy(const fs::path& dir) {
  Policy p;
  if (auto text = ReadFile(dir / kPolicyFile)) {
    // With exceptions off, malformed text yields a discarded value, which is not an object, so the
    // defaults remain.
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      auto readDays = [&](const char* key, int64_t& out) {
        auto it = doc.find(key);
        // is_number_integer also accepts unsigned values; one above INT64_MAX would turn negative
        // in the conversion, so it is ignored.
        if (it != doc.end() && it->is_number_integer() &&
            !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
          out = it->get<int64_t>();
        }
      };
      readDays("retain_days", p.retainDays);
      readDays("error_retain_days", p.errorRetainDays);
      if (auto it = doc.find("level"); it != doc.end() && it->is_string()) p.level = it->get<std::string>();
    }
  }
  NormalizeRetention(p.retainDays, p.errorRetainDays);
  if (p.level != "debug") p.level = "info";
  return p;
}

void WritePolicy(const fs::path& dir, const Policy& policy) {
  nlohmann::ordered_json doc;
  doc["retain_days"] = policy.retainDays;
  doc["error_retain_days"] = policy.errorRetainDays;
  doc["level"] = policy.level;
  std::string text = doc.dump();
  fs::path target = dir / kPolicyFile;
  fs::path tmp = dir / (std::string(kPolicyFile) + ".tmp");
  // The mode given here applies only when the file is created, so fchmod sets it again for a
  // leftover temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // A short write counts as failure. The rename swaps the file in one step, so a reader finds the
  // old text or the new one, and on failure the old policy stays in place.
  if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace orvane::logx
