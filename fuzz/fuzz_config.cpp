// Settings text of any shape parses or fails cleanly, and whatever parses writes back to text
// that parses to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = orvane::config::Parse(text);
  if (!cfg) return 0;
  std::string encoded = orvane::config::Encode(*cfg);
  auto back = orvane::config::Parse(encoded);
  // Compared as text: a NaN temperature never equals itself.
  if (!back || orvane::config::Encode(*back) != encoded) __builtin_trap();
  return 0;
}
