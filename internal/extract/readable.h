// Finding the readable article in a web page: its content element and its metadata.
// Internal to the package; the generic page extractor is its user.
//
// The page's own tree is only read. The content comes back as a new element of the same
// document (not attached anywhere), built from copies of the page's nodes and cleaned of
// navigation, share bars, comment sections and other clutter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "extract/timefmt.h"

namespace orvane::html {
class Node;
}

namespace orvane::extract {

struct Readable {
  std::string title;
  std::string byline;
  std::string siteName;
  std::string excerpt;
  std::optional<LocalTime> published;
  html::Node* content = nullptr;  // nullptr when the page has nothing that reads like an article
  // Pictures the article's part of the page showed, and how many of them the content kept.
  int pagePictures = 0;
  int keptPictures = 0;
};

// `doc` is the document root of a parsed page. Once the context ends the search stops where it
// is, and what it found so far is of no use.
Readable ReadArticle(const Context& ctx, const html::Node& doc);
inline Readable ReadArticle(const html::Node& doc) { return ReadArticle(Context(), doc); }

}  // namespace orvane::extract
