// The process of the core: from a parsed command line to its exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "flags.h"

namespace orvane::daemon {

inline constexpr std::string_view kName = "orvaned";
inline constexpr std::string_view kVersion = "0.1.0";

// Process-wide settings made before any thread starts: a closed pipe gives write errors instead
// of ending the process, the stop signals are held for the signal task to pick up, and the
// allocator keeps few arenas and hands large buffers back when they are freed.
void TuneRuntime();

// Ends the process with `status` when a stop takes longer than `after`, after running `fire`
// (the last log line); disarmed by destruction.
class StopWatchdog {
 public:
  StopWatchdog(std::chrono::milliseconds after, int status, std::function<void()> fire);

 private:
  std::jthread thread_;
};

// Starts the core, serves until asked to stop, stops in order; returns the exit status: 0 after
// a normal stop, 1 when starting failed, 3 when another core serves this data folder.
int Run(const Flags& flags);

// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> RandomToken();

}  // namespace orvane::daemon
