// Any bytes, parsed as a page and converted to Markdown: a result every time, never a crash,
// and Markdown that keeps its promises (one final line feed, sane statistics).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "html/node.h"
#include "htmlmd/htmlmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  auto doc = orvane::html::Parse(page);
  if (!doc) return 0;
  const orvane::html::Node* root = (*doc)->Root();
  if (const orvane::html::Node* body = root->FindTag("body")) root = body;

  orvane::htmlmd::Conversion c = orvane::htmlmd::Convert(*root, "https://example.org/a/b.html");
  if (!c.markdown.empty() && c.markdown.back() != '\n') __builtin_trap();
  if (c.stats.imageRefs != static_cast<int>(c.images.size())) __builtin_trap();
  for (size_t i = 0; i < c.images.size(); ++i) {
    if (c.images[i].index != static_cast<int>(i) + 1) __builtin_trap();
  }
  if (c.stats.visibleChars < 0 || c.stats.renderedChars < 0 || !(c.stats.coverage >= 0)) __builtin_trap();
  return 0;
}
