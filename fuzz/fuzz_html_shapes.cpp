// Pages the fuzzer builds from a few bytes: each pair of input bytes picks a piece of markup and
// how many times it repeats (the count grows fast with the byte), so a short input stands for a
// page of up to a megabyte of foreign content, misnested formatting, attributes, headings or
// linked data, in any mix. The page is parsed as a whole document: a tree every time, never a
// crash; a page that makes the parser (or the scans before it) work out of proportion to its
// bytes and the nodes it makes shows as a timeout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "html/node.h"

namespace {

constexpr std::string_view kPieces[] = {
    "<svg>",
    "<math>",
    "<mi>",
    "<foreignObject>",
    "</svg>",
    "<div/>",
    "<div>",
    "</div>",
    "<p>",
    "<p/>",
    "</p>",
    "x",
    " ",
    "\n",
    "<a>",
    "</a>",
    "<b>",
    "</b>",
    "<u>",
    "<i>",
    "<s>",
    "<nobr>",
    "<font color=red>",
    "<font>",
    "</font>",
    "<table>",
    "<tr>",
    "<td>",
    "</table>",
    "<h2>",
    "</h2>",
    "<h1>x</h1>",
    "<li>",
    "<ul>",
    "<select>",
    "<option>",
    "<template>",
    "<button>",
    "<br/>",
    "<img src=a.png>",
    "<b id=x a=1 a=2 b c d>",
    "<div a=1",
    " a=x",
    " b=y",
    ">",
    "<script type=\"application/ld+json\">[",
    "{},",
    "{\"@type\":\"Article\",\"headline\":\"h\"}",
    "]</script>",
    "<pre>",
    "<code>",
    "<blockquote>",
    "<object>",
    "<marquee>",
    "<title>t</title>",
    "<!--",
    "-->",
    "<![CDATA[",
    "&amp;",
    "<span>",
    "</span>",
    "<h2><b>x",
    "<a href=/x><b><u><i><s>x</a>y",
    "<svg><div/>x",
    "<p><b",
    ">x",
    "<p>y",
};
constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);
constexpr size_t kMostBytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page;
  for (size_t i = 0; i + 1 < size && page.size() < kMostBytes; i += 2) {
    std::string_view piece = kPieces[data[i] % kPieceCount];
    // 1 to about 65,000 times: the high bits of the byte pick a power of two, the low ones a
    // multiple of it.
    size_t times = (static_cast<size_t>(data[i + 1] & 7) + 1) << ((data[i + 1] >> 3) & 15);
    while (times-- > 0 && page.size() < kMostBytes) page += piece;
  }
  // Fewer nodes than a real parse may make (which under the sanitizers takes longer than a run
  // may): work out of proportion to the nodes made still shows.
  auto doc = orvane::html::Parse(page, {.nodes = 50000, .bytes = 16 << 20});
  if (!doc) __builtin_trap();
  return 0;
}
