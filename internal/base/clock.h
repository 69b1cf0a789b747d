// Time helpers shared by every package: elapsed milliseconds for log lines and the Unix time
// that records carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane {

// Whole milliseconds from start to now on the steady clock.
inline int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// The current time as whole seconds since the Unix epoch.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A wall-clock time as whole nanoseconds since the Unix epoch, a form that fits an atomic.
inline int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace orvane
