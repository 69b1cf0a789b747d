// Any bytes as a fetched page, extracted the way the pipeline does it: as a web page, as a
// WeChat page (the content marker is added), and as reader-service Markdown. Every run ends
// in an article or in ErrNoContent, never in a crash, and an article keeps its promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "fetch/fetch.h"

namespace {

void Check(const orvane::Result<orvane::extract::Article>& a) {
  if (!a) {
    if (!orvane::IsError(a.error(), orvane::extract::ErrNoContent)) __builtin_trap();
    return;
  }
  if (a->markdown.empty() || a->markdown.back() != '\n' || a->title.empty()) __builtin_trap();
  for (size_t i = 0; i < a->images.size(); ++i) {
    if (a->images[i].index != static_cast<int>(i) + 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string url = "https://example.org/a/b.html";

  orvane::fetch::Page web(url, "http", input);
  Check(orvane::extract::Extract(web, url));

  orvane::fetch::Page wechat(url, "http", "<div id=\"js_content\">" + input);
  Check(orvane::extract::Extract(wechat, url));

  orvane::fetch::Page reader(url, "jina", input, true);
  Check(orvane::extract::Extract(reader, url));
  return 0;
}
