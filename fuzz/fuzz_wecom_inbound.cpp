// What the WeCom long connection sends: command frames (answers, callbacks, events) and the
// message bodies inside. Nothing may crash, hang or grow without bound.
//
// Input: one text message as received.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/wecom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto frame = DecodeWeComFrame(in)) {
    (void)WeComInbound(frame->body, frame->reqID, 1'800'000'000);
    (void)WeComEventType(frame->body);
  }
  (void)WeComInbound(in, "r", 0);
  return 0;
}
