// What a provider sends back outside streams: model lists, plain replies of both wire formats and
// error bodies. Any bytes must give a result or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "llm/backend.h"
#include "llm/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace orvane::llm;
  if (auto ids = detail::ParseModelList(body); ids && ids->size() > 500) __builtin_trap();
  (void)detail::ParseOpenAIReply(body);
  (void)detail::ParseAnthropicReply(body);
  (void)AsAPIError(detail::APIErrorFrom({.status = 400, .body = std::string(body)}));
  return 0;
}
