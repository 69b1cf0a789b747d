// The logs folder's conventions, shared by the core and the desktop app:
//   core-2026-01-05.log, core-2026-01-05.3.log   normal lines, part 1 and part 3 of the day
//   core-error-2026-01-05.log                    the day's warnings and errors
//   crash-2026-01-05.log                         start headers, dumps and fatal reports
//   orvaned.log(.1), client.log(.1)              files of older versions ("legacy")
//   .policy.json                                 retention and level, written by the core only
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::logx {

// "normal", "error", "crash" or "legacy".
using Kind = std::string;

// One log file of the folder. JSON keys: "name", "source", "kind", "date", "part", "size",
// "modified_at".
struct File {
  std::string name;
  std::string source;
  Kind kind;
  std::string date;  // YYYY-MM-DD
  int64_t part = 1;
  int64_t size = 0;
  int64_t modified = 0;  // Unix seconds
};

// What ".policy.json" holds: {"retain_days":7,"error_retain_days":30,"level":"info"}.
struct Policy {
  int64_t retainDays = 7;
  int64_t errorRetainDays = 30;
  std::string level = "info";
};

// Files removed (or emptied) and the bytes that freed.
struct Freed {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Accepts the names of files that must stay; empty keeps nothing.
using KeepFunc = std::function<bool(std::string_view name)>;

inline constexpr std::string_view kPolicyFile = ".policy.json";

// source, "-error" (never for "crash"), "-", day, "." part (from 2 on), ".log".
std::string FileName(std::string_view source, bool errFile, std::string_view day, int64_t part);
// True when the trimmed text is a calendar date written YYYY-MM-DD.
bool ValidDay(std::string_view text);

// The day file a name denotes, if any (legacy names are not day files).
std::optional<File> ParseName(std::string_view name);

// The log files of the folder: newest day first, then source, then kind, then highest part
// first. An unreadable folder gives an empty list.
std::vector<File> List(const std::filesystem::path& dir);
int64_t TotalSize(const std::vector<File>& files);

// Removes every listed file that keep does not accept.
Freed Clear(const std::filesystem::path& dir, const KeepFunc& keep);
// Removes normal files older than retainDays and error and crash files older than
// errorRetainDays (whole local days before today), and legacy files by modification time.
Freed Cleanup(const std::filesystem::path& dir, int64_t retainDays, int64_t errorRetainDays,
              std::chrono::system_clock::time_point now, const KeepFunc& keep);

// Bounds the two retentions: normal 1..365 (7 when unset), error from normal..365 (30 when unset).
void NormalizeRetention(int64_t& retainDays, int64_t& errorRetainDays);

// The folder's policy; defaults for anything missing, malformed or out of range.
Policy ReadPolicy(const std::filesystem::path& dir);
// Replaces ".policy.json" through ".policy.json.tmp". Failures are silent: the policy file is
// a courtesy to the app, never a reason to stop logging.
void WritePolicy(const std::filesystem::path& dir, const Policy& policy);

}  // namespace orvane::logx
