// What the app's benchmarks share besides the screens' test fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace orvane::app::bench {

// The process's resident memory, in KiB.
inline int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace orvane::app::bench
