// Any bytes, judged as a fetched page: a verdict every time, never a crash. The first byte picks
// the link kind and whether the bytes are the reader service's Markdown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace orvane::fetch;
  std::string_view kind = (data[0] & 1) != 0 ? kKindWeChat : kKindWeb;
  bool markdown = (data[0] & 2) != 0;
  Page page("https://example.org/a", markdown ? "jina" : "http",
            std::string(reinterpret_cast<const char*>(data) + 1, size - 1), markdown);

  Judgement j = Judge(kind, page);
  bool known = j.verdict == kVerdictOK || j.verdict == kVerdictEmpty || j.verdict == kVerdictBlocked ||
               j.verdict == kVerdictGone;
  if (!known || j.reason.size() > 200) __builtin_trap();
  if (!markdown) {
    auto doc = page.Doc();
    if (doc) (void)VisibleText(FindTag(*doc, "body")), (void)TitleOf(*doc);
  }
  return 0;
}
