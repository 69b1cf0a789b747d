// Event streams from a model provider, cut into pieces anywhere: the reader and both providers'
// event handlers must never crash, and the split must not change what is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llm/backend.h"
#include "llm/wire.h"

using namespace orvane;
using namespace orvane::llm;

namespace {

std::string ReadAll(std::string_view input, size_t piece, const Request& req) {
  detail::OpenAIStream oa(req);
  detail::AnthropicStream an(req);
  std::string seen;
  detail::SSEReader reader(
      [&](std::string_view event, std::string_view data) -> Status {
        seen.append(event).append("\x01").append(data).append("\x02");
        (void)an.Event(event, data);
        return oa.Event(data);
      },
      4096);
  Status st;
  for (size_t i = 0; i < input.size() && st; i += piece) st = reader.Feed(input.substr(i, piece));
  if (st) st = reader.Finish();
  // What a stream assembled goes out again in the next request of a conversation.
  for (Response r : {oa.Finish(), an.Finish()}) {
    Request next{.messages = {{.role = "assistant", .content = r.text, .toolCalls = r.toolCalls}}};
    (void)detail::AnthropicBody("m", false, next);
    (void)detail::OpenAIBody("m", {}, next);
  }
  return st ? seen : seen + "\x03" + st.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request req;
  req.onText = [](std::string_view) {};
  if (ReadAll(input, piece, req) != ReadAll(input, input.size() + 1, req)) std::abort();
  return 0;
}
