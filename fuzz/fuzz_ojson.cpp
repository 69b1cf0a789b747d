// Any bytes either parse or give an error, never a crash or a hang; whatever parses writes out
// and reads back to the very same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ojson/ojson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::ojson::Parse(input);
  if (!parsed) {
    if (parsed.error().Text().rfind("json: ", 0) != 0) __builtin_trap();
    return 0;
  }
  std::string once = orvane::ojson::Marshal(*parsed);
  auto again = orvane::ojson::Parse(once);
  if (!again || orvane::ojson::Marshal(*again) != once) __builtin_trap();
  return 0;
}
