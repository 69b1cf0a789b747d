// Model replies as text: reasoning blocks, fences and JSON taken out of chatter or salvaged from
// a cut reply. Whatever comes in, a salvaged object is valid JSON and an extracted one is braced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "llm/llm.h"
#include "llm/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)orvane::llm::StripThink(reply);
  std::string object = orvane::llm::ExtractJSON(reply);
  if (!object.empty() && (object.front() != '{' || object.back() != '}')) std::abort();
  std::string salvaged = orvane::llm::SalvageJSON(reply);
  if (!salvaged.empty() && !nlohmann::json::accept(salvaged)) std::abort();
  (void)orvane::llm::EstimateTokens(reply);
  // A whole reply of either provider, and its tool calls written into the next request.
  using namespace orvane::llm;
  for (auto parsed : {detail::ParseAnthropicReply(reply), detail::ParseOpenAIReply(reply)}) {
    if (!parsed) continue;
    Request next{
        .messages = {{.role = "assistant", .content = parsed->text, .toolCalls = parsed->toolCalls}}};
    (void)detail::AnthropicBody("m", false, next);
    (void)detail::OpenAIBody("m", {}, next);
  }
  return 0;
}
