// Helpers shared by the converter's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "html/node.h"
#include "htmlmd/htmlmd.h"

namespace orvane::htmlmd {

inline constexpr std::string_view kPage = "https://example.org/blog/post.html";

// Markup parsed as the content of a <body>; the document keeps its nodes alive.
struct fragment {
  explicit fragment(std::string_view markup) {
    auto parsed = html::ParseFragment(markup);
    EXPECT_TRUE(parsed.has_value());
    doc = std::move(*parsed);
  }
  const html::Node& root() const { return *doc->Root(); }
  // The first element below the root.
  const html::Node& first() const {
    const html::Node* n = doc->Root()->FirstChild();
    while (n != nullptr && !n->IsElement()) n = n->NextSibling();
    EXPECT_NE(n, nullptr);
    return *n;
  }
  std::unique_ptr<html::Document> doc;
};

inline Conversion convert(std::string_view markup, std::string_view base = kPage) {
  fragment f(markup);
  return Convert(f.root(), base);
}

inline std::string markdownOf(std::string_view markup, std::string_view base = kPage) {
  return convert(markup, base).markdown;
}

}  // namespace orvane::htmlmd
