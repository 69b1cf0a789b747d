// The soft memory limit of the daemon. Nothing enforces it; components that hold large buffers
// (the image gate of the page capture uses a third of it) size themselves by it.
//
// Header only, so a package below the core can read it without linking the core.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace orvane::core {

inline constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;  // 1 GiB

// The limit a value of ORVANE_MEMORY_LIMIT names: a positive whole number of bytes. Anything
// else (absent, empty, not a number, zero) gives the default.
inline int64_t ParseMemoryLimit(const char* value) {
  if (value == nullptr) return kDefaultMemoryLimit;
  std::string_view text(value);
  int64_t bytes = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (err != std::errc() || end != text.data() + text.size() || bytes <= 0) return kDefaultMemoryLimit;
  return bytes;
}

// The effective limit, read from the environment once per process.
inline int64_t MemoryLimit() {
  static const int64_t kLimit = ParseMemoryLimit(std::getenv("ORVANE_MEMORY_LIMIT"));
  return kLimit;
}

}  // namespace orvane::core
