#include <gtest/gtest.h>

#include <string>

#include "htmlmd/internal.h"
#include "htmlmd/testutil.h"

namespace orvane::htmlmd {
namespace {

run textRun(std::string text, bool bold = false, std::string href = "") {
  run r;
  r.text = std::move(text);
  r.bold = bold;
  r.href = std::move(href);
  return r;
}

TEST(Escaping, PageTextStaysText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a*b_c d_e", "a\\*b_c d_e"},
      {"snake_case", "snake_case"},
      {"_x", "\\_x"},
      {"x < y and <3", "x < y and <3"},
      {"<div> </p> <!-- <?", "\\<div> \\</p> \\<!-- \\<?"},
      {"a ~ b", "a ~ b"},
      {"~~x~~", "\\~\\~x\\~\\~"},
      {"[a](b) [c][d] [e]", "[a\\](b) [c\\][d] [e]"},
      {"C:\\path \\* \\n", "C:\\path \\\\\\* \\n"},
      {"`code` and ` spaced` ``", "`code` and \\` spaced\\` \\`\\`"},
      {"a`b", "a\\`b"},
      {"C:\\`x` C:\\", "C:\\\\`x` C:\\\\"},
      {"# + - ! | > $", "# + - ! | > $"},
      // A CommonMark reader would otherwise decode these, drop the backslash or strike through.
      {"&amp; &#38; &#x26; &copy; AT&T &c &;", "\\&amp; \\&#38; \\&#x26; \\&copy; AT&T &c &;"},
      {"can\\'t \\/ \\\"", "can\\\\'t \\\\/ \\\\\""},
      {"晚安~哇~ x~ ~", "晚安\\~哇\\~ x\\~ ~"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeText(c.in), c.out) << c.in;
}

TEST(Escaping, LineStarts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"# x", "\\# x"},         {"1. Introduction", "1\\. Introduction"},
      {"12) x", "12\\) x"},     {"- x", "\\- x"},
      {"+ x", "\\+ x"},         {"---", "\\---"},
      {"===", "\\==="},         {"   > q", "   \\> q"},
      {"#hashtag", "#hashtag"}, {"1.5 million", "1.5 million"},
      {"-x", "-x"},             {"    # four spaces", "    # four spaces"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeLineStart(c.in), c.out) << c.in;
  EXPECT_EQ(markdownOf("<p>1. Introduction</p><h2>1. Introduction</h2>"), "1\\. Introduction\n\n## 1. Introduction\n");
  // A trailing "#" after a space would be taken for the heading's closing sequence.
  EXPECT_EQ(markdownOf("<h2>Modes #</h2><h3>#</h3><h3>C#</h3>"), "## Modes \\#\n\n### \\#\n\n### C#\n");
}

TEST(Escaping, CodeSpansAndURLs) {
  EXPECT_EQ(codeSpan("a`b"), "``a`b``");
  EXPECT_EQ(codeSpan("`x"), "`` `x ``");
  EXPECT_EQ(codeSpan(""), "``");
  EXPECT_EQ(escapeURL("https://x.org/a b(1)<2>"), "https://x.org/a%20b%281%29%3C2%3E");
  EXPECT_EQ(escapeAlt("a [b]\nc"), "a (b) c");
}

TEST(Emphasis, MarkersTouchWords) {
  EXPECT_EQ(inlineMarkdown({textRun("Hello,", true), textRun("world")}, false), "**Hello**,world");
  EXPECT_EQ(inlineMarkdown({textRun("x"), textRun("(note)", true)}, false), "x(**note)**");
  EXPECT_EQ(inlineMarkdown({textRun("x"), textRun("!!!", true)}, false), "x!!!");
  EXPECT_EQ(inlineMarkdown({textRun(" docs ", true, "U")}, false), " [**docs**](U) ");
  EXPECT_EQ(inlineMarkdown({textRun("   ", true)}, false), "   ");
  EXPECT_EQ(inlineMarkdown({textRun("(a)", true)}, false), "**(a)**");
  // Punctuation right after another run's closing marker stays outside any marker.
  run both = textRun("that works", true);
  both.italic = true;
  EXPECT_EQ(inlineMarkdown({textRun("so "), both, textRun(".", true)}, false), "so ***that works***.");
  EXPECT_EQ(inlineMarkdown({textRun("a"), textRun("“quoted”", true), textRun("b")}, false), "a“**quoted**”b");
  // Equal formatting merges whatever the size; a link stops the merge.
  run big = textRun("b", true);
  big.fs = 30;
  EXPECT_EQ(inlineMarkdown({textRun("a", true), big, textRun("c", true, "L")}, false), "**ab**[**c**](L)");
}

TEST(Render, BlocksJoinAndNest) {
  EXPECT_EQ(markdownOf("<p>Hi</p>"), "Hi\n");
  EXPECT_EQ(markdownOf("<p>a</p><p>b</p>"), "a\n\nb\n");
  EXPECT_EQ(markdownOf("<ul><li><blockquote><p>q</p><p>r</p></blockquote></li></ul>"), "- > q\n  >\n  > r\n");
  EXPECT_EQ(markdownOf("<ol><li><pre>x\n\ny</pre></li></ol>"), "1. ```\n   x\n\n   y\n   ```\n");
  EXPECT_EQ(markdownOf(R"(<p><img src="a.png" alt="a [b]"></p>)"), "![a (b)](orvane-img:1)\n");
}

// Paragraph markup: body text long enough to set the body size, and short candidates.
std::string bodyParagraph(int px) {
  return "<p style=\"font-size:" + std::to_string(px) +
         "px\">This sentence is long enough to count as body text.</p>";
}

TEST(Headings, InferredFromBoldAndSize) {
  std::string body;
  for (int i = 0; i < 4; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  // Two bold short paragraphs among six: both become level-2 headings.
  EXPECT_EQ(markdownOf("<p><b>First</b></p>" + body + "<p><b>Second</b></p>"),
            "## First\n\n" + std::string("This paragraph is ordinary body text.\n\n") +
                "This paragraph is ordinary body text.\n\nThis paragraph is ordinary body text.\n\n"
                "This paragraph is ordinary body text.\n\n## Second\n");
  // With five paragraphs in all nothing changes.
  std::string three = "<p>x is body.</p><p>y is body.</p><p>z is body.</p>";
  EXPECT_EQ(convert("<p><b>First</b></p><p><b>Second</b></p>" + three).stats.InferredHeadings, 0);
}

TEST(Headings, LevelsFollowRoundedSizes) {
  auto body = [](int px) {
    std::string paragraphs;
    for (int i = 0; i < 20; ++i) paragraphs += bodyParagraph(px);
    return paragraphs;
  };
  Conversion c = convert(R"(<p style="font-size:24px">Big</p><p style="font-size:20px">Medium</p>)"
                         R"(<p><b>Bold</b></p>)" + body(16));
  EXPECT_TRUE(c.markdown.starts_with("## Big\n\n### Medium\n\n#### Bold\n\n")) << c.markdown;
  EXPECT_EQ(c.stats.Headings, (std::array<int, 7>{0, 0, 1, 1, 1, 0, 0}));

  Conversion d = convert(R"(<p style="font-size:30px">Largest</p><p style="font-size:24px">Big</p>)"
                         R"(<p style="font-size:20px">Medium</p><p><b>Bold</b></p>)" + body(16));
  EXPECT_TRUE(d.markdown.starts_with("## Largest\n\n### Big\n\n#### Medium\n\n#### Bold\n\n")) << d.markdown;

  // 17.96 and 18.04 round to 18.0 and share one level.
  Conversion e = convert(R"(<p style="font-size:17.96px">Near</p><p style="font-size:18.04px">Same</p>)" + body(14));
  EXPECT_TRUE(e.markdown.starts_with("## Near\n\n## Same\n\n")) << e.markdown;
}

TEST(Headings, WhatStaysAParagraph) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  auto inferred = [&](std::string extra) {
    return convert("<p><b>Real heading</b></p>" + extra + body).stats.InferredHeadings;
  };
  EXPECT_EQ(inferred("<p><b>Another</b></p>"), 2);
  EXPECT_EQ(inferred("<p><b>Question?</b></p>"), 0);
  EXPECT_EQ(inferred("<p><b>标题：</b></p>"), 0);
  EXPECT_EQ(inferred("<p><b>" + std::string(41, 'x') + "</b></p>"), 0);
  EXPECT_EQ(inferred(R"(<p><b>Area <span data-tex="x"></span></b></p>)"), 0);
  EXPECT_EQ(inferred("<p><b>x</b></p>"), 0);
  // Any native heading turns inference off; an h6 does not count.
  EXPECT_EQ(convert("<h3>Native</h3><p><b>A</b></p><p><b>B</b></p>" + body).stats.InferredHeadings, 0);
  EXPECT_EQ(convert("<h6>Small</h6><p><b>Bold</b></p><p><b>Bolder</b></p>" + body).stats.InferredHeadings, 2);
}

TEST(Headings, SectionNumbersJoinTheirTitle) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  Conversion c = convert("<p><b>01</b></p><p><b>Background</b></p>" + body + "<p><b><s>Old</s> <i>New</i></b></p>");
  EXPECT_TRUE(c.markdown.starts_with("## 01 Background\n\n")) << c.markdown;
  EXPECT_TRUE(c.markdown.ends_with("## ~~Old~~ *New*\n")) << c.markdown;
  EXPECT_EQ(c.stats.InferredHeadings, 2);

  for (std::string_view number : {"01", "第一章", "1．", "Chapter 3", "十二"}) EXPECT_TRUE(isSectionNumber(number)) << number;
  for (std::string_view text : {"123", "第一", "Part", "A."}) EXPECT_FALSE(isSectionNumber(text)) << text;
}

}  // namespace
}  // namespace orvane::htmlmd
