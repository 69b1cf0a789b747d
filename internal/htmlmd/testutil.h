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
struct Fragment {
  explicit Fragment(std::string_view markup) {
    auto parsed = html::ParseFragment(markup);
    EXPECT_TRUE(parsed.has_value());
    doc = std::move(*parsed);
  }
  const html::Node& Root() const { return *doc->Root(); }
  // The first element below the root.
  const html::Node& First() const {
    const html::Node* n = doc->Root()->FirstChild();
    while (n != nullptr && !n->IsElement()) n = n->NextSibling();
    EXPECT_NE(n, nullptr);
    return *n;
  }
  std::unique_ptr<html::Document> doc;
};

inline Conversion Convert(std::string_view markup, std::string_view base = kPage) {
  Fragment f(markup);
  return Convert(f.Root(), base);
}

inline std::string MarkdownOf(std::string_view markup, std::string_view base = kPage) {
  return Convert(markup, base).markdown;
}

}  // namespace orvane::htmlmd
