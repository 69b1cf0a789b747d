/*
 * Checks the Markdown writer at two levels: the escaping and inline helpers are called directly
 * with small strings or runs, while block layout and heading inference go through MarkdownOf and
 * Convert from HTML. The heading tests surround a few candidates with enough body paragraphs to
 * pass the share limit, so a count of zero points to the rule under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "htmlmd/internal.h"
#include "htmlmd/testutil.h"

namespace orvane::htmlmd {
namespace {

StyledRun TextRun(std::string text, bool bold = false, std::string href = "") {
  StyledRun r;
  r.text = std::move(text);
  r.bold = bold;
  r.href = std::move(href);
  return r;
}

// The cases come in both kinds: characters that must gain a backslash, and the same characters in
// places where they are harmless and must not.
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
  for (const Case& c : cases) EXPECT_EQ(EscapeText(c.in), c.out) << c.in;
}

TEST(Escaping, LineStarts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"# x", "\\# x"},
      {"1. Introduction", "1\\. Introduction"},
      {"12) x", "12\\) x"},
      {"- x", "\\- x"},
      {"+ x", "\\+ x"},
      {"---", "\\---"},
      {"===", "\\==="},
      {"   > q", "   \\> q"},
      {"#hashtag", "#hashtag"},
      {"1.5 million", "1.5 million"},
      {"-x", "-x"},
      {"    # four spaces", "    # four spaces"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLineStart(c.in), c.out) << c.in;
  // The same words are escaped in a paragraph but not in a heading, where they no longer start the
  // line.
  EXPECT_EQ(MarkdownOf("<p>1. Introduction</p><h2>1. Introduction</h2>"),
            "1\\. Introduction\n\n## 1. Introduction\n");
  // A trailing "#" after a space would be taken for the heading's closing sequence.
  EXPECT_EQ(MarkdownOf("<h2>Modes #</h2><h3>#</h3><h3>C#</h3>"), "## Modes \\#\n\n### \\#\n\n### C#\n");
}

TEST(Escaping, CodeSpansAndURLs) {
  EXPECT_EQ(CodeSpan("a`b"), "``a`b``");
  EXPECT_EQ(CodeSpan("`x"), "`` `x ``");
  // Empty content has no backtick run, so both fences are a single backtick.
  EXPECT_EQ(CodeSpan(""), "``");
  EXPECT_EQ(EscapeURL("https://x.org/a b(1)<2>"), "https://x.org/a%20b%281%29%3C2%3E");
  EXPECT_EQ(EscapeAlt("a [b]\nc"), "a (b) c");
}

TEST(Emphasis, MarkersTouchWords) {
  // The comma touches "world", so it moves behind the closing marker.
  EXPECT_EQ(InlineMarkdown({TextRun("Hello,", true), TextRun("world")}, false), "**Hello**,world");
  EXPECT_EQ(InlineMarkdown({TextRun("x"), TextRun("(note)", true)}, false), "x(**note)**");
  // Nothing but punctuation next to a letter: the markers are dropped and the text is written
  // once.
  EXPECT_EQ(InlineMarkdown({TextRun("x"), TextRun("!!!", true)}, false), "x!!!");
  EXPECT_EQ(InlineMarkdown({TextRun(" docs ", true, "U")}, false), " [**docs**](U) ");
  EXPECT_EQ(InlineMarkdown({TextRun("   ", true)}, false), "   ");
  // With no neighbours both sides are boundaries, so the parentheses may stay inside.
  EXPECT_EQ(InlineMarkdown({TextRun("(a)", true)}, false), "**(a)**");
  // Punctuation right after another run's closing marker stays outside any marker.
  StyledRun both = TextRun("that works", true);
  both.italic = true;
  // The final "." is bold too, but the "*" before it is no boundary, so it is written plain.
  EXPECT_EQ(InlineMarkdown({TextRun("so "), both, TextRun(".", true)}, false), "so ***that works***.");
  EXPECT_EQ(InlineMarkdown({TextRun("a"), TextRun("“quoted”", true), TextRun("b")}, false), "a“**quoted**”b");
  // Equal formatting merges whatever the size; a link stops the merge.
  StyledRun big = TextRun("b", true);
  big.fs = 30;
  EXPECT_EQ(InlineMarkdown({TextRun("a", true), big, TextRun("c", true, "L")}, false), "**ab**[**c**](L)");
}

TEST(Render, BlocksJoinAndNest) {
  EXPECT_EQ(MarkdownOf("<p>Hi</p>"), "Hi\n");
  EXPECT_EQ(MarkdownOf("<p>a</p><p>b</p>"), "a\n\nb\n");
  // The quote is rendered first and then indented by the two columns of "- ", so its blank line
  // keeps the ">".
  EXPECT_EQ(MarkdownOf("<ul><li><blockquote><p>q</p><p>r</p></blockquote></li></ul>"), "- > q\n  >\n  > r\n");
  // The blank line inside the code stays empty, while the other lines get the three columns of "1.
  // ".
  EXPECT_EQ(MarkdownOf("<ol><li><pre>x\n\ny</pre></li></ol>"), "1. ```\n   x\n\n   y\n   ```\n");
  EXPECT_EQ(MarkdownOf(R"(<p><img src="a.png" alt="a [b]"></p>)"), "![a (b)](orvane-img:1)\n");
}

// Paragraph markup: body text long enough to set the body size, and short candidates.
std::string BodyParagraph(int px) {
  // Over 40 characters and closed by a full stop, so it sets the body size without being a
  // candidate itself.
  return "<p style=\"font-size:" + std::to_string(px) +
         "px\">This sentence is long enough to count as body text.</p>";
}

TEST(Headings, InferredFromBoldAndSize) {
  std::string body;
  // At 37 characters this is long enough to vote and short enough for a heading; the full stop and
  // plain weight rule it out.
  for (int i = 0; i < 4; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  // Two bold short paragraphs among six: both become level-2 headings.
  EXPECT_EQ(MarkdownOf("<p><b>First</b></p>" + body + "<p><b>Second</b></p>"),
            "## First\n\n" + std::string("This paragraph is ordinary body text.\n\n") +
                "This paragraph is ordinary body text.\n\nThis paragraph is ordinary body text.\n\n"
                "This paragraph is ordinary body text.\n\n## Second\n");
  // With five paragraphs in all nothing changes.
  std::string three = "<p>x is body.</p><p>y is body.</p><p>z is body.</p>";
  // Two candidates would need six paragraphs, and there are only five.
  EXPECT_EQ(Convert("<p><b>First</b></p><p><b>Second</b></p>" + three).stats.inferredHeadings, 0);
}

TEST(Headings, LevelsFollowRoundedSizes) {
  auto body = [](int px) {
    std::string paragraphs;
    for (int i = 0; i < 20; ++i) paragraphs += BodyParagraph(px);
    return paragraphs;
  };
  Conversion c = Convert(R"(<p style="font-size:24px">Big</p><p style="font-size:20px">Medium</p>)"
                         R"(<p><b>Bold</b></p>)" +
                         body(16));
  // Three distinct sizes fill levels 2, 3 and 4; the bold line has no size of its own set and
  // ranks below 20.
  EXPECT_TRUE(c.markdown.starts_with("## Big\n\n### Medium\n\n#### Bold\n\n")) << c.markdown;
  // The index is the heading level, so there is one heading each at 2, 3 and 4.
  EXPECT_EQ(c.stats.headings, (std::array<int, 7>{0, 0, 1, 1, 1, 0, 0}));

  Conversion d = Convert(R"(<p style="font-size:30px">Largest</p><p style="font-size:24px">Big</p>)"
                         R"(<p style="font-size:20px">Medium</p><p><b>Bold</b></p>)" +
                         body(16));
  // The fourth size would be level 5 by rank, but levels stop at 4, so "Medium" and "Bold" share
  // it.
  EXPECT_TRUE(d.markdown.starts_with("## Largest\n\n### Big\n\n#### Medium\n\n#### Bold\n\n")) << d.markdown;

  // 17.96 and 18.04 round to 18.0 and share one level.
  Conversion e =
      Convert(R"(<p style="font-size:17.96px">Near</p><p style="font-size:18.04px">Same</p>)" + body(14));
  // With a body size of 14 both lines pass the limit of 16 without being bold.
  EXPECT_TRUE(e.markdown.starts_with("## Near\n\n## Same\n\n")) << e.markdown;
}

TEST(Headings, WhatStaysAParagraph) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  // One valid candidate is always present, so an extra line that is refused leaves a single
  // candidate, and inference then makes no headings at all: the count is 2 or 0.
  auto inferred = [&](std::string extra) {
    return Convert("<p><b>Real heading</b></p>" + extra + body).stats.inferredHeadings;
  };
  EXPECT_EQ(inferred("<p><b>Another</b></p>"), 2);
  EXPECT_EQ(inferred("<p><b>Question?</b></p>"), 0);
  EXPECT_EQ(inferred("<p><b>标题：</b></p>"), 0);
  // One character over the limit of 40.
  EXPECT_EQ(inferred("<p><b>" + std::string(41, 'x') + "</b></p>"), 0);
  // The formula makes a raw run, which rules the paragraph out even though it is short and bold.
  EXPECT_EQ(inferred(R"(<p><b>Area <span data-tex="x"></span></b></p>)"), 0);
  // One character is below the minimum of two.
  EXPECT_EQ(inferred("<p><b>x</b></p>"), 0);
  // Any native heading turns inference off; an h6 does not count.
  EXPECT_EQ(Convert("<h3>Native</h3><p><b>A</b></p><p><b>B</b></p>" + body).stats.inferredHeadings, 0);
  EXPECT_EQ(Convert("<h6>Small</h6><p><b>Bold</b></p><p><b>Bolder</b></p>" + body).stats.inferredHeadings, 2);
}

TEST(Headings, SectionNumbersJoinTheirTitle) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "<p>This paragraph is ordinary body text.</p>";
  Conversion c =
      Convert("<p><b>01</b></p><p><b>Background</b></p>" + body + "<p><b><s>Old</s> <i>New</i></b></p>");
  EXPECT_TRUE(c.markdown.starts_with("## 01 Background\n\n")) << c.markdown;
  // Only the bold is removed from an inferred heading; strike and italic survive.
  EXPECT_TRUE(c.markdown.ends_with("## ~~Old~~ *New*\n")) << c.markdown;
  // There were three candidates, but "01" was absorbed into its title.
  EXPECT_EQ(c.stats.inferredHeadings, 2);

  for (std::string_view number : {"01", "第一章", "1．", "Chapter 3", "十二"})
    EXPECT_TRUE(IsSectionNumber(number)) << number;
  // Three digits are too many, "第一" lacks its closing unit, "Part" has no number, and single
  // letters are not accepted.
  for (std::string_view text : {"123", "第一", "Part", "A."}) EXPECT_FALSE(IsSectionNumber(text)) << text;
}

}  // namespace
}  // namespace orvane::htmlmd
