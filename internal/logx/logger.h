// The daemon's file-backed logger: every record becomes one line in the day files of the logs
// folder, warnings and errors also in the day's error file, and a start header in the crash
// file that fatal failures and task dumps are appended to.
//
//   auto opened = logx::Open({.dir = paths.LogDir, .tee = logx::StderrTee()});
//   std::shared_ptr<Logger> logger = opened.ValueOrPartial();  // a discarding one on failure
//   if (!err) ...report, the logger discards and the core runs on...
//   logx::SetDefault(logger->AsLog());
//   logger->SetLevel(cfg.log.level);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logx/day_writer.h"
#include "logx/files.h"
#include "logx/log.h"

namespace orvane::logx {

// Receives a copy of every line of the normal file (the terminal, when there is one).
using TeeFunc = std::function<void(std::string_view line)>;

struct Options {
  std::filesystem::path dir;
  std::string source;           // "core" when empty
  std::string level;            // the policy file's when empty
  int64_t retainDays = 0;       // the policy file's when 0 or below
  int64_t errorRetainDays = 0;  // the policy file's when 0 or below
  int64_t maxBytes = 0;         // per part; 16 MiB when 0 or below
  int64_t maxParts = 0;         // per day; 6 when 0 or below
  TeeFunc tee;
  WallClock now;  // the system clock when empty; decides days and expiry
};

class Logger final : public Handler, public std::enable_shared_from_this<Logger> {
 public:
  struct Private;
  Logger(Private, Options opts);
  ~Logger() override;

  bool Enabled(Level level) const override;
  void Handle(const Record& record) override;

  // A log that writes through this logger.
  Log AsLog() { return Log(shared_from_this()); }
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) {
    Emit(Level::Debug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) { Emit(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) { Emit(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) {
    Emit(Level::Error, msg, std::move(attrs));
  }

  const std::filesystem::path& Dir() const { return opts_.dir; }
  const std::string& Source() const { return opts_.source; }
  Level CurrentLevel() const { return static_cast<Level>(level_.load()); }
  // The crash file opened at start (never expired nor cleared); empty when it failed to open.
  const std::string& CrashName() const { return crashName_; }

  // "debug" (trimmed, any case) selects DEBUG, anything else INFO; rewrites the policy file.
  void SetLevel(std::string_view level);
  std::pair<int64_t, int64_t> Retention() const;
  // Bounds and stores the retentions, rewrites the policy file and, when a value changed,
  // expires files in the background.
  void SetRetention(int64_t retainDays, int64_t errorRetainDays);

  // Removes expired files, sparing the crash file of this run.
  Freed Cleanup();
  // Empties the files being written (their bytes count as freed) and removes every other
  // listed file but this run's crash file.
  Freed Clear();
  // Stops the background loop and closes the files; later lines are dropped. Repeatable.
  void Close();

 private:
  friend PartialResult<std::shared_ptr<Logger>> Open(Options opts);
  friend std::string Dump(std::string_view reason);

  Status Start();
  void Emit(Level level, std::string_view msg, std::vector<Attr> attrs);
  void WritePolicy() const;
  void InstallCrashOutput();
  void RequestCleanup();
  void Loop(std::stop_token stop);

  const Options opts_;
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  std::unique_ptr<DayWriter> normal_;
  std::unique_ptr<DayWriter> errs_;
  std::string crashName_;
  int crashFd_ = -1;

  mutable Mutex mu_;
  int64_t retain_ GUARDED_BY(mu_) = 7;
  int64_t errRetain_ GUARDED_BY(mu_) = 30;
  Mutex cleanMu_;  // one cleanup at a time

  Mutex loopMu_;
  std::condition_variable_any loopCv_;
  bool cleanupRequested_ GUARDED_BY(loopMu_) = false;
  std::jthread loop_;
  std::atomic<bool> closed_{false};
};

// Opens the logger over the folder. When the folder cannot be created the error says why and
// carries a logger that discards every line; the process runs on without log files.
PartialResult<std::shared_ptr<Logger>> Open(Options opts);

// A tee to standard error when it is a terminal, else none.
TeeFunc StderrTee();

// Appends a dump of the running threads to the current day's crash file of the open logger and
// returns that file's name; empty without an open logger or when the file cannot be opened.
// Only the calling thread's stack can be captured; the other threads are listed by id and name.
std::string Dump(std::string_view reason);

// The attribute that names a dump file on a watch's (and the shutdown watchdog's) line.
inline constexpr std::string_view kDumpFileKey = "dump_file";

// How a watch measures and waits; the real clock and sleep when empty.
struct WatchTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits the duration; false when the stop was requested first.
  std::function<bool(std::stop_token, std::chrono::steady_clock::duration)> sleep;
};

// Logs WARN "<name> still running" every period until the returned stop function is called,
// with "waited" and the attrs; the first line at or past dumpAfter (when positive) also dumps
// the threads and names the dump file. Stopping more than once is harmless.
std::function<void()> Watch(Log log, std::string name, std::chrono::nanoseconds every,
                            std::chrono::nanoseconds dumpAfter, std::vector<Attr> attrs = {},
                            WatchTiming timing = {});

}  // namespace orvane::logx
