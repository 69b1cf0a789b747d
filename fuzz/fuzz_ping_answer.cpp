// The answer a program on the handshake's port gives to the single-instance ping: any bytes at all
// must give a yes or a no, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)orvane::daemon::AnswersAsCore(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
