// Frames of the long connection come straight from the service: any bytes must decode or fail
// cleanly, and whatever decodes must encode to bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/pbframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  PbFrame f;
  if (!Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), f)) return 0;
  PbFrame again;
  if (!Unmarshal(Marshal(f), again) || !(again == f)) std::abort();
  (void)f.Header("type");
  return 0;
}
