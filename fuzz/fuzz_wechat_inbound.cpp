// What the iLink bot API answers: update polls with their messages and items (links searched at
// any depth), and QR login states. Nothing may crash, hang or grow without bound.
//
// Input: one answer body.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/nesting.h"
#include "connector/wechat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!orvane::CheckJSONNesting(body)) return 0;  // the adapter's JSON calls refuse such answers
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (doc.is_object() && doc.contains("msgs") && doc["msgs"].is_array()) {
    for (const auto& m : doc["msgs"]) (void)WeChatInbound(m);
  }
  (void)WeChatInbound(doc);
  (void)CollectURLs(doc);
  (void)WeChatLoginStatus(doc);
  return 0;
}
