/*
 * Returns the last lines of a folder's log files that pass a level, source, date and text filter.
 * Tail picks the files and groups them by source, then has TailFile read each one backwards from
 * its end, so a large file costs only as much reading as the wanted lines need. Matcher builds the
 * filter applied during that reading, so the line limit counts matching lines only. When several
 * sources contribute, MergeByTime orders their lines by the stamp LineTime parses, and the result
 * is cut to the newest ones.
 */
#include "logx/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "logx/files.h"
#include "textutil/ascii.h"

namespace orvane::logx {
namespace {

constexpr int64_t kDefaultLines = 200;
constexpr int64_t kMaxLines = 3000;

// Lower case by the simple Unicode mapping, so "Ä" finds "ä" as "A" finds "a". Invalid bytes
// are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    if (bytes[i] < 0x80) {
      out += static_cast<char>(bytes[i] >= 'A' && bytes[i] <= 'Z' ? bytes[i] + ('a' - 'A') : bytes[i]);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c < 0) {
      // U8_NEXT has already moved i past the ill-formed bytes, so they are copied as one run and
      // the loop still advances.
      out.append(s.substr(start, i - start));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

// Reads exactly len bytes at offset, or fails.
bool ReadAt(int fd, char* buf, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, offset);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before len bytes were read, for example because it was
    // truncated meanwhile; that counts as a failure too.
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// "a\nb\n" gives "a", "b" and "". There is at least one piece even for empty text, which lets
// TailFile call front(). The pieces point into text and live no longer than it does.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return pieces;
    start = nl + 1;
  }
}

// The decimal number of `count` digits at `at`.
bool Digits(std::string_view s, size_t at, size_t count, int& out) {
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A kept file and the test that selects it.
bool Wanted(const File& f, std::string_view level, std::string_view source, std::string_view date,
            bool crash) {
  if (!source.empty() && f.source != source) return false;
  if (!date.empty() && f.date != date) return false;
  if (f.kind == "crash") return crash;
  // For warn and error the "normal" files are skipped; for any other level, or none, the "error"
  // files are.
  if (level == "warn" || level == "error") return f.kind != "normal";
  return f.kind != "error";
}

}  // namespace

// The stamp as milliseconds since the Unix epoch in UTC, or nullopt when the line does not start
// with a stamp of exactly this shape.
std::optional<int64_t> LineTime(std::string_view line) {
  if (!line.starts_with("time=")) return std::nullopt;
  std::string_view t = line.substr(5);
  t = t.substr(0, t.find(' '));
  // 2026-01-05T10:00:00.123+08:00
  if (t.size() != 29 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.' || (t[23] != '+' && t[23] != '-') || t[26] != ':') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, s, millis, oh, om;
  if (!Digits(t, 0, 4, y) || !Digits(t, 5, 2, mo) || !Digits(t, 8, 2, d) || !Digits(t, 11, 2, h) ||
      !Digits(t, 14, 2, mi) || !Digits(t, 17, 2, s) || !Digits(t, 20, 3, millis) || !Digits(t, 24, 2, oh) ||
      !Digits(t, 27, 2, om)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || oh > 24 || om > 59) return std::nullopt;
  // Local time is ahead of UTC for "+", so the offset is subtracted: 10:00:00.123+08:00 has an
  // offset of 28800 seconds and becomes 02:00:00.123 UTC.
  int64_t offset = (oh * 60 + om) * 60 * (t[23] == '-' ? -1 : 1);
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  return secs * 1000 + millis;
}

std::vector<std::string> MergeByTime(std::vector<std::string> lines) {
  struct Item {
    int64_t at;
    std::string line;
  };
  std::vector<Item> items;
  items.reserve(lines.size());
  int64_t last = 0;
  for (std::string& line : lines) {
    // A line without a stamp, such as a continuation line, takes the time of the line before it;
    // the stable sort then keeps it behind that line. Unstamped lines at the very start get 0 and
    // sort first.
    if (auto at = LineTime(line)) last = *at;
    items.push_back({last, std::move(line)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
  for (size_t i = 0; i < items.size(); ++i) lines[i] = std::move(items[i].line);
  return lines;
}

// Returns a null filter when there is nothing to test, which TailFile takes as "keep every line".
// The level must already be in lower case; values other than "warn" and "error" do not restrict
// lines. With crash set the level is ignored.
LineFilter Matcher(std::string_view level, std::string_view query, bool crash) {
  std::string needle = Lower(textutil::TrimAscii(query));
  std::string lvl = crash ? "" : std::string(level);
  if (lvl.empty() && needle.empty()) return nullptr;
  return [lvl, needle](std::string_view line) {
    if (lvl == "error" && line.find(" level=ERROR ") == std::string_view::npos) return false;
    if (lvl == "warn" && line.find(" level=WARN ") == std::string_view::npos &&
        line.find(" level=ERROR ") == std::string_view::npos) {
      return false;
    }
    return needle.empty() || Lower(line).find(needle) != std::string::npos;
  };
}

// The last n non-empty lines that pass the filter, oldest first. A file that cannot be opened
// gives an empty result.
std::vector<std::string> TailFile(const std::filesystem::path& path, int64_t n, const LineFilter& filter,
                                  size_t chunkSize) {
  std::vector<std::string> kept;  // newest first
  if (n <= 0 || chunkSize == 0) return kept;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kept;
  struct stat st {};
  // The size is taken once, so lines appended during the read are not seen; a failed fstat gives
  // -1 and skips the loop.
  off_t pos = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  std::string carry;  // the end of a line whose start lies in the earlier chunk
  std::string data;
  while (pos > 0 && static_cast<int64_t>(kept.size()) < n) {
    size_t len = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunkSize)));
    pos -= static_cast<off_t>(len);
    data.resize(len);
    if (!ReadAt(fd, data.data(), len, pos)) break;
    // With "one\ntwo\n" and chunks of 6 bytes, the first read is "e\ntwo\n": "two" is kept and "e"
    // carried. The next read, "on", is completed to "one".
    data += carry;
    std::vector<std::string_view> pieces = SplitLines(data);
    // Before the file's start the first piece may be only the end of a line: keep it for the
    // next (earlier) chunk.
    size_t first = pos > 0 ? 1 : 0;
    // Copied, not viewed, because the next round overwrites data.
    carry.assign(pos > 0 ? pieces.front() : std::string_view());
    for (size_t i = pieces.size(); i-- > first && static_cast<int64_t>(kept.size()) < n;) {
      std::string_view line = pieces[i];
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && (!filter || filter(line))) kept.emplace_back(line);
    }
  }
  ::close(fd);
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> Tail(const std::filesystem::path& dir, int64_t lines, std::string_view level,
                              std::string_view source, std::string_view date, std::string_view query) {
  if (lines <= 0) lines = kDefaultLines;
  lines = std::min(lines, kMaxLines);
  bool crash = source == "crash";
  // Wanted and Matcher compare the level with lower-case words, so " WARN" has to become "warn"
  // first.
  std::string lvl = Lower(textutil::TrimAscii(level));

  std::vector<std::pair<std::string, std::vector<File>>> groups;  // sources in listing order
  for (File& f : List(dir)) {
    if (!Wanted(f, lvl, source, date, crash)) continue;
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == f.source; });
    if (group == groups.end()) group = groups.insert(groups.end(), {f.source, {}});
    group->second.push_back(std::move(f));
  }

  LineFilter filter = Matcher(lvl, query, crash);
  std::vector<std::string> joined;
  for (const auto& [name, files] : groups) {
    std::vector<std::string> collected;
    for (const File& f : files) {
      // Only the lines still lacking are requested, and they go in front of those already
      // collected. This relies on List giving the files of a source newest first.
      auto older = TailFile(dir / f.name, lines - static_cast<int64_t>(collected.size()), filter);
      older.insert(older.end(), std::make_move_iterator(collected.begin()),
                   std::make_move_iterator(collected.end()));
      collected = std::move(older);
      if (static_cast<int64_t>(collected.size()) >= lines) break;
    }
    joined.insert(joined.end(), std::make_move_iterator(collected.begin()),
                  std::make_move_iterator(collected.end()));
  }
  // A single source is already in order. With several, each may bring up to the full limit, as the
  // newest lines could all come from one of them: two sources with 200 lines each make 400, of
  // which the newest 200 stay.
  if (groups.size() > 1) joined = MergeByTime(std::move(joined));
  if (static_cast<int64_t>(joined.size()) > lines) joined.erase(joined.begin(), joined.end() - lines);
  return joined;
}

}  // namespace orvane::logx
