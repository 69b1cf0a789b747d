// Any bytes as a model's reply to the summary conversation: the reply cleaners and the three step
// readers never crash, and what they hand on keeps its promises (salvaged JSON is valid, an
// extracted object is braced, section notes only for numbered sections and at most 100
// characters plus an ellipsis).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "base/utf8.h"
#include "summarize/completer.h"
#include "summarize/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::summarize;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  std::string salvaged = SalvageJSON(reply);
  if (!salvaged.empty() && !nlohmann::json::accept(salvaged)) __builtin_trap();
  std::string extracted = ExtractJSON(reply);
  if (!extracted.empty() && (extracted.front() != '{' || extracted.back() != '}')) __builtin_trap();
  (void)StripThink(reply);

  for (bool truncated : {false, true}) {
    std::string summary = detail::CleanSummary(reply, truncated);
    if (orvane::utf8::Count(summary) > 1201) __builtin_trap();
  }
  auto fields = detail::ParseFields(reply);
  if (fields && fields->Empty()) __builtin_trap();

  const std::set<int> numbered = {1, 2, 3, 7, 40};
  for (const auto& [n, note] : detail::ParseSectionLines(reply, numbered)) {
    if (!numbered.contains(n) || orvane::utf8::Count(note) > 101 || note.empty()) __builtin_trap();
  }
  return 0;
}
