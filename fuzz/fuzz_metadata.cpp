// metadata.toml from a synced remote is outside input: any bytes must decode or fail cleanly,
// and whatever decodes must write back to a file that reads to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/format/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto meta = orvane::library::format::ParseMeta(input, "metadata.toml");
  if (!meta) return 0;
  std::string written = meta->Marshal();
  auto again = orvane::library::format::ParseMeta(written, "metadata.toml");
  if (!again || again->Marshal() != written) __builtin_trap();
  return 0;
}
