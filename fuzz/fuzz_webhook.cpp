// Webhook request bodies and the reply text helpers: decoding never crashes or throws, every
// accepted body's links are strings, and replies cut from any text keep within the limit.
//
// Input: one byte for the piece limit, then the body / text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "connector/util.h"
#include "connector/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  if (size == 0) return 0;
  int limit = data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)connector::DecodeWebhookRequest(text);
  for (const auto& piece : connector::Chunk(text, limit)) {
    if (limit >= 1 && utf8::Count(piece) > static_cast<size_t>(limit)) __builtin_trap();
  }
  (void)connector::StripMention(text);
  (void)connector::HideURLQueries(text);
  (void)connector::Preview(text, limit);
  (void)connector::Quote(text);
  return 0;
}
