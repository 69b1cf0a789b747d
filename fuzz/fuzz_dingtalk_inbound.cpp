// What the DingTalk stream pushes: a frame (JSON in a text or binary message), its
// acknowledgement and the robot message inside. Nothing may crash, hang or grow without bound.
//
// Input: one stream message as received.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/dingtalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto frame = DecodeDingFrame(in);
  if (!frame) return 0;
  (void)DingActionOf(*frame);
  (void)DingAck(*frame);
  (void)DingInbound(*frame);
  // The same bytes as a robot message straight in the data.
  frame->data = std::string(in);
  (void)DingInbound(*frame);
  return 0;
}
