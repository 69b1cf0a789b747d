// What the Feishu/Lark service sends inside its frames: a frame whose headers split an event
// into parts, then the event payload itself. Nothing may crash, hang or grow without bound.
//
// Input: one frame in the long-connection wire format, fed twice to the part table (so parts of
// one message can meet), then the whole input as an event payload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/feishu_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  PbFrame f;
  if (Unmarshal(in, f)) {
    FeishuParts parts;
    Clock::TimePoint t0{};
    if (auto whole = parts.Add(f, t0)) (void)FeishuEventInbound(*whole);
    (void)parts.Add(f, t0 + std::chrono::seconds(1));
    (void)FeishuPongInterval(f);
    (void)Marshal(FeishuAck(f, 1));
  }
  (void)FeishuEventInbound(in);
  return 0;
}
