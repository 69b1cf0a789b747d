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
  Kind kind = (data[0] & 1) != 0 ? Kind::WeChat : Kind::Web;
  bool markdown = (data[0] & 2) != 0;
  Page page("https://example.org/a", markdown ? "jina" : "http",
            std::string(reinterpret_cast<const char*>(data) + 1, size - 1), markdown);

  Judgement j = Judge(kind, page);
  bool known = j.verdict == Verdict::Ok || j.verdict == Verdict::Empty || j.verdict == Verdict::Blocked ||
               j.verdict == Verdict::Gone;
  if (!known || j.reason.size() > 200) __builtin_trap();
  if (!markdown) {
    auto doc = page.Doc();
    if (doc) (void)VisibleText(FindTag(*doc, "body")), (void)TitleOf(*doc);
  }
  return 0;
}
