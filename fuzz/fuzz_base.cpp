// Error chains built from arbitrary text render and compare without surprises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace {
inline constexpr orvane::ErrorKind kProbe{"probe"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  orvane::Error err = orvane::Wrap(orvane::Error(kProbe), "{}", text);
  if (!err.Is(kProbe) || err.Text() != text + ": probe") __builtin_trap();
  return 0;
}
