/*
 * Checks the Markdown stripping case by case and the sketch at its limits: equal texts score 1,
 * while an empty text scores 0 and punctuation alone gives no hashes.
 */
#include "textutil/markdown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::textutil {
namespace {

// Each input is also the failure message. The snake_case and table rows pin what must survive:
// underscores inside a word, and pipes.
TEST(PlainTextTest, StripsMarkdownSyntax) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"![图](images/a.png) see [the docs](docs/a.html) and **bold** ~~old~~",
       "图 see the docs and bold old"},
      {"# Title", "Title"},
      {"1. item", "item"},
      {"> quoted\n- bullet", "quoted\nbullet"},
      {"_emphasis_ and `code`", "emphasis and code"},
      {"snake_case stays", "snake_case stays"},
      {"| a | b |", "| a | b |"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.in), c.out) << c.in;
}

TEST(SketchTest, SimilarityOfTexts) {
  std::string text = "The quick brown fox jumps over the lazy dog again and again.";
  EXPECT_DOUBLE_EQ(Similarity(text, text), 1.0);
  EXPECT_DOUBLE_EQ(Similarity(text, ""), 0.0);
  EXPECT_TRUE(SketchOf("!!! ---").empty());
  EXPECT_LE(SketchOf(std::string(5000, 'a') + "bcdefghijklmnopqrstuvwxyz0123456789").size(), kSketchSize);
}

}  // namespace
}  // namespace orvane::textutil
