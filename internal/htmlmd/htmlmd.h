// HTML-to-Markdown conversion of an article element.
//
//   auto doc = html::Parse(page);
//   const html::Node* body = (*doc)->Root()->FindTag("article");
//   htmlmd::Conversion c = htmlmd::Convert(*body, "https://example.org/post/");
//   // c.markdown refers to image N as "![alt](orvane-img:N)"; c.images[N-1] is that image.
//
// The conversion never fails: bad markup, unreadable styles and unusable links degrade to
// plain text. Conversions of different documents may run concurrently.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace orvane::html {
class Node;
}

namespace orvane::htmlmd {

// One image of the article, in the order the converter met it.
struct Image {
  int index = 0;    // 1-based position in the image list
  std::string url;  // absolute where the page gave enough to resolve it
  std::string alt;  // "" when the page had none or only a placeholder
};

// What the conversion kept and left out.
struct Stats {
  std::array<int, 7> headings{};  // top-level headings per level; [0] stays 0
  int nativeHeadings = 0;         // headings made from h1-h5 elements
  int inferredHeadings = 0;       // paragraphs promoted to headings
  int paragraphs = 0;             // top-level paragraphs
  int quotes = 0;
  int lists = 0;
  int tables = 0;
  int codeBlocks = 0;
  int formulas = 0;
  int imageRefs = 0;
  std::map<std::string, int> removed;  // elements left out, by label
  int visibleChars = 0;                // letters and digits a reader sees
  int renderedChars = 0;               // letters and digits that reached the Markdown
  double coverage = 0;                 // RenderedChars / VisibleChars; 1 when nothing was visible
};

struct Conversion {
  std::string markdown;  // "" when nothing was kept; otherwise ends in one "\n"
  std::vector<Image> images;
  Stats stats;
};

// Converts the children of `root` (the root's own tag, attributes and style are ignored).
// `base` is the page address that relative links and image addresses resolve against.
Conversion Convert(const html::Node& root, std::string_view base);
// The same, cut short soon after the context ends; what it gives then is of no use.
Conversion Convert(const Context& ctx, const html::Node& root, std::string_view base);

// Article Markdown links image number N to this prefix followed by N in decimal; the image
// download later rewrites it to the saved file or the image's own address.
inline constexpr std::string_view kImagePlaceholder = "orvane-img:";

// An address as a Markdown link destination: the characters that would end or break it
// (blank, parentheses, angle brackets) percent-encoded.
std::string EscapeURL(std::string_view url);

}  // namespace orvane::htmlmd
