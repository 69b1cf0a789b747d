// The app's file log, in the logs folder it shares with the core and in the core's line layout:
//   time=2025-03-04T05:06:07.089+08:00 level=WARN msg="core exited, retrying" retry=1
// Callers pass a fixed English message and ordered fields; the log masks secrets by key name and
// by pattern itself. Logging never waits for the disk and never fails: lines are built on the
// log's own thread and written in batches into day files, with warnings and errors also in the
// day's error file. A session marker tells the next run that this one ended abnormally, and a
// crash file kept open for the whole run receives the stack of a fatal signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::app {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One key and its value rendered as text at the moment of the call.
struct LogField {
  std::string key;
  std::string value;

  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogField(std::string k, double v);
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogField(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  template <typename T>
  LogField(std::string k, const std::optional<T>& v) : key(std::move(k)), value("nil") {
    if (v) value = LogField(key, *v).value;
  }
};

// One file of the logs folder.
struct LogFileEntry {
  std::string name;
  std::string source;
  std::string kind;  // "normal", "error", "crash" or "legacy"
  std::string date;
  int64_t part = 1;
  int64_t size = 0;
  int64_t modified = 0;  // Unix seconds
  friend bool operator==(const LogFileEntry&, const LogFileEntry&) = default;
};

class AppLog {
 public:
  // Starts the log in home/"logs" (created private when missing). Returns at once; lines logged
  // before it are kept (the newest 500) and written by it. Calling it again moves the log to
  // another folder, which is what tests do.
  static void Start(const std::filesystem::path& home, std::string version);
  // Writes "app exit", flushes and removes the session marker; blocks until done.
  static void Shutdown();
  static void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
  static void Log(LogLevel level, std::string_view message, std::vector<LogField> fields);
  // Writes every pending line now; blocks until done.
  static void Flush();
  // Re-reads the core's ".policy.json" (level and retention) in the background.
  static void RefreshPolicy();
  // The logs folder, once started.
  static std::optional<std::filesystem::path> Directory();
  // Every log file of both programs, newest day first.
  static std::vector<LogFileEntry> Files();
  // The newest lines of the local files matching the viewer's filters, merged by time.
  static std::vector<std::string> LocalTail(const std::filesystem::path& dir, int64_t lines,
                                            std::string_view level, std::string_view source,
                                            std::string_view date, std::string_view query);

  // ---- pieces of the line, for tests ----
  static std::string Quote(std::string_view text);
  static std::string CleanKey(std::string_view key);
  // Clips to n user-perceived characters with a note of how many were cut.
  static std::string Clip(std::string_view text, size_t n);
  // The whole line for a call (without its time stamp's source: now is given).
  static std::string BuildLine(std::chrono::system_clock::time_point now, LogLevel level,
                               std::string_view message, const std::vector<LogField>& fields);
  // Limits of one day's files, for tests of the caps.
  static void SetFileLimitsForTest(int64_t maxFileBytes, int maxParts);
};

}  // namespace orvane::app
