// Helpers of the logx tests: temp folders, a settable wall clock, file reading.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logx/day_writer.h"
#include "testkit/testkit.h"

namespace orvane::logx::test {

using testkit::TempDir;

// Sets TZ for the scope, restoring the previous zone after it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied before setenv runs, since that call may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable instead of
  // setting it to an empty string.
  std::optional<std::string> old_;
};

// "2026-01-05T10:00:00" in local time.
inline std::chrono::system_clock::time_point At(const std::string& text) {
  std::tm tm{};
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // With -1, mktime decides from the current zone whether daylight saving applies, so a ScopedTZ
  // must be in place before the call.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Keeps the time as an atomic tick count, so Set may run while another thread reads the clock. The
// function from Func holds a pointer to this object, which must outlive it.
class FakeClock {
 public:
  void Set(std::chrono::system_clock::time_point t) { ns_ = t.time_since_epoch().count(); }
  WallClock Func() {
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ns_.load()));
    };
  }

 private:
  std::atomic<std::chrono::system_clock::rep> ns_{0};
};

// A file that cannot be opened reads as an empty string.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Sorted because directory_iterator gives no fixed order.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets both access and modification time, in whole seconds.
inline void SetMtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace orvane::logx::test
