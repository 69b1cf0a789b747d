// Link extraction, cleaning and keys on arbitrary text: no crash, and the results keep their
// promises (no empty or repeated links, no key for a link that does not clean).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "textutil/url.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckDistinctNonEmpty(const std::vector<std::string>& items) {
  std::set<std::string> seen;
  for (const auto& item : items) Check(!item.empty() && seen.insert(item).second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orvane::textutil;

  CheckDistinctNonEmpty(ExtractURLs(text));

  std::string cleaned = CleanURL(text);
  std::string key = SourceKey(text);
  Check(!cleaned.empty() || key.empty());
  if (!cleaned.empty()) {
    (void)IsWeChatArticle(cleaned);
    (void)WeChatKey(cleaned);
  }

  std::vector<std::string> keys = KeyVariants(text);
  CheckDistinctNonEmpty(keys);
  return 0;
}
