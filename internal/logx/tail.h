// The newest lines of the logs folder for the log viewer, read backwards from the end of each
// file so a large folder costs no more than the lines asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::logx {

// At most `lines` lines (0 or below: 200; at most 3000), oldest first. level "warn" or "error"
// reads the error files and keeps lines of that level or above; source "crash" reads only crash
// files; date (YYYY-MM-DD) and source limit the files when given; query keeps lines holding it
// in any letter case. Several sources are merged by the times of their lines. Never fails:
// unreadable files just give fewer lines.
std::vector<std::string> Tail(const std::filesystem::path& dir, int64_t lines, std::string_view level,
                              std::string_view source, std::string_view date, std::string_view query);

// ---- the pieces of Tail, for tests and the fuzz target ----

// Accepts the lines to keep; an empty function keeps every line.
using LineFilter = std::function<bool(std::string_view line)>;

LineFilter Matcher(std::string_view level, std::string_view query, bool crash);

// The last n non-empty lines of the file that the filter accepts, oldest first, trailing
// carriage returns removed. Reads backwards in chunks of chunkSize bytes.
std::vector<std::string> TailFile(const std::filesystem::path& path, int64_t n, const LineFilter& filter,
                                  size_t chunkSize = 65536);

// The lines in the order of their times; a line without a time goes with the line before it.
std::vector<std::string> MergeByTime(std::vector<std::string> lines);

// The time of a line that starts with "time=", in Unix milliseconds.
std::optional<int64_t> LineTime(std::string_view line);

}  // namespace orvane::logx
