// Writes one family of day files (the normal or the error files of one source), splitting a day
// into parts of at most maxBytes and dropping lines, after one notice, once the last part of the
// day is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace orvane::logx {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class DayWriter {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string source;
    bool errFile = false;
    int64_t maxBytes = 0;
    int64_t maxParts = 0;
    WallClock now;
    // Called (under the writer's lock) when the first line of a new day arrives. It must only
    // hand the work to another thread: the work usually logs through this same writer.
    std::function<void()> onNewDay;
  };

  explicit DayWriter(Options opts);
  ~DayWriter();
  DayWriter(const DayWriter&) = delete;
  DayWriter& operator=(const DayWriter&) = delete;

  // Appends one whole line with one write. A dropped line (the day is full) counts as written.
  Status Write(std::string_view line);

  struct Truncated {
    std::string name;
    int64_t size = 0;  // bytes the part held; 0 when it could not be cut
  };
  // Empties the open part in place (it stays open under its number), or, with none open, forgets
  // the day's fullness so the next line starts again at part 1.
  std::optional<Truncated> Truncate();

  void Close();

 private:
  Status OpenLocked() REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);
  std::string PartName(int64_t part) const REQUIRES(mu_);
  Status Append(std::string_view text) REQUIRES(mu_);

  const Options opts_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::string day_ GUARDED_BY(mu_);
  int64_t part_ GUARDED_BY(mu_) = 0;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace orvane::logx
