/*
 * Runs small HTML fragments through the whole conversion and compares the Markdown, in some tests
 * also the counters in Stats. Many cases sit in tables of name, input and expected output, which
 * ExpectMarkdown passes on so that a failure names its case. Other tests check the JSON form or
 * call the run helpers directly. Relative addresses resolve against a default page address unless
 * a test passes its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "htmlmd/internal.h"
#include "htmlmd/json.h"
#include "htmlmd/testutil.h"

namespace orvane::htmlmd {
namespace {

struct MarkdownCase {
  const char* name;
  const char* html;
  const char* markdown;
};

void ExpectMarkdown(const MarkdownCase& c) { EXPECT_EQ(MarkdownOf(c.html), c.markdown) << c.name; }

TEST(Walk, ParagraphsAndInlineRuns) {
  const MarkdownCase cases[] = {
      {"breaks split paragraphs, empty ones vanish", "<p>one<br><br>two</p>", "one\n\ntwo\n"},
      {"an image splits the paragraph", R"(<p>before <img src="a.png"> after</p>)",
       "before\n\n![](orvane-img:1)\n\nafter\n"},
      {"an image inside an inline element still shows", R"(<p><span>x <img src="a.png"></span></p>)",
       "x\n\n![](orvane-img:1)\n"},
      {"white space between blocks makes no paragraph", "<div>a</div>\n  <div>b</div>", "a\n\nb\n"},
      {"invisible characters make no run", "<p>\u200B\u00AD</p><p>x</p>", "x\n"},
      {"inline styles", "<p>a <b>bold</b> <i>it</i> <s>gone</s> <b><i><del>all</del></i></b></p>",
       "a **bold** *it* ~~gone~~ ***~~all~~***\n"},
      {"normal weight inside b is plain", R"(<p><b><span style="font-weight:normal">plain</span></b></p>)",
       "plain\n"},
      {"footnote marks", "<p>a<sup>[3]</sup> b<sup>12</sup> c<sup>st</sup> d<sup>（1）</sup></p>",
       "a[3] b12 c^st d^（1）\n"},
      {"inline code keeps its text", "<p>run <code>ls\n -l</code> now</p>", "run `ls  -l` now\n"},
      {"hidden and silent content",
       R"(<p>a<span hidden>b</span><script>c</script><svg><text>d</text></svg>e</p>)", "ae\n"},
      {"block-level span with blocks loses its link", R"(<a href="https://x.org/"><div>in div</div></a>)",
       "in div\n"},
      {"h6 and other block tags become paragraphs", "<h6>small</h6><section>text</section>",
       "small\n\ntext\n"},
      {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb\n"},
  };
  for (const MarkdownCase& c : cases) ExpectMarkdown(c);
}

// A link that LinkHref refuses must still leave its text. The javascript case has a leading blank
// and mixed case, so it holds only if trimming and lower-casing come before the prefix test.
TEST(Walk, Links) {
  const MarkdownCase cases[] = {
      {"fragment only", R"(<p><a href="#top">top</a></p>)", "top\n"},
      {"javascript", R"h(<p><a href=" JavaScript:void(0)">js</a></p>)h", "js\n"},
      {"other scheme", R"(<p><a href="mailto:a@b.org">mail</a></p>)", "mail\n"},
      {"mini program", R"(<p><a data-linktype="weapp" href="https://x.org/">app</a></p>)", "app\n"},
      {"topic", R"(<p><a class="wx_topic_link" href="https://x.org/">t</a></p>)", "t\n"},
      {"tap highlight without http", R"(<p><a class="js_wx_tap_highlight" href="/x">t</a></p>)", "t\n"},
      {"root-relative", R"(<p><a href="/docs/a b.html">doc</a></p>)",
       "[doc](https://example.org/docs/a%20b.html)\n"},
      {"relative", R"(<p><a href="../up.html">up</a></p>)", "[up](https://example.org/up.html)\n"},
      {"escaped ampersand", R"h(<p><a href="https://x.org/?a=1&amp;amp;b=(2)">q</a></p>)h",
       "[q](https://x.org/?a=1&b=%282%29)\n"},
      {"unparsable", R"(<p><a href="https://x.org:port/">bad</a></p>)", "bad\n"},
      {"bold link", R"(<p>see<a href="https://x.org/"><b> docs </b></a>now</p>)",
       "see [**docs**](https://x.org/) now\n"},
  };
  for (const MarkdownCase& c : cases) ExpectMarkdown(c);
  // Without a usable page address a relative link has nothing to resolve against.
  EXPECT_EQ(MarkdownOf(R"(<p><a href="/x">x</a></p>)", ""), "x\n");
}

// With nothing visible, coverage is 1 by definition, which also avoids a division by zero.
TEST(Walk, EmptyRootGivesNothing) {
  Conversion c = Convert("");
  EXPECT_EQ(c.markdown, "");
  EXPECT_TRUE(c.images.empty());
  EXPECT_TRUE(c.stats.removed.empty());
  EXPECT_EQ(c.stats.visibleChars, 0);
  EXPECT_EQ(c.stats.renderedChars, 0);
  EXPECT_EQ(c.stats.paragraphs, 0);
  EXPECT_DOUBLE_EQ(c.stats.coverage, 1.0);
}

// Convert starts at the root's children, so neither the hidden attribute nor the junk class of the
// div is tested. VisibleChars makes the same exception for its start node, hence the four letters
// of "kept".
TEST(Walk, RootItselfIsNeverLeftOut) {
  Fragment f(R"(<div hidden class="reward_area"><p>kept</p></div>)");
  Conversion c = Convert(f.First(), kPage);
  EXPECT_EQ(c.markdown, "kept\n");
  EXPECT_EQ(c.stats.visibleChars, 4);
}

// The text that is neither silent nor hidden has 58 characters: 8 in "abcd" and "code", and 40 + 7
// + 2 + 1 in the widgets. Skip adds those 50 to removedChars and Convert subtracts them, leaving
// 8.
TEST(Walk, RemovedWidgetsAndCoverage) {
  Conversion c = Convert(
      "<p>abcd</p>"
      "<iframe src=x></iframe><video></video><script>var x</script><svg></svg>"
      R"(<div class="x reward_area">)" +
      std::string(40, 'a') +
      "</div>"
      R"(<mp-common-profile>profile</mp-common-profile>)"
      R"(<div id="js_pc_qr_code">qr</div>)"
      R"(<section><ul class="code-snippet__line-index"><li>1</li></ul><pre>code</pre></section>)"
      R"(<div style="display:none">hidden</div>)");
  // The iframe and the video share one label, as do the reward area and the QR element. Script,
  // svg and the hidden div are left out without a record.
  EXPECT_EQ(c.stats.removed,
            (std::map<std::string, int>{
                {"视频/嵌入内容", 2}, {"推广/工具栏", 2}, {"组件 mp-common-profile", 1}, {"代码行号", 1}}));
  // abcd + code; the widgets' letters count neither as visible nor as rendered.
  EXPECT_EQ(c.stats.visibleChars, 8);
  EXPECT_EQ(c.stats.renderedChars, 8);
  EXPECT_DOUBLE_EQ(c.stats.coverage, 1.0);
  EXPECT_EQ(c.markdown, "abcd\n\n```\ncode\n```\n");
}

// Text lost while a block is built, unlike that of a skipped widget, stays in the visible count: 4
// of 8 characters rendered gives 0.5.
TEST(Walk, CoverageFallsWhenContentIsLost) {
  // A table without rows drops its text, which still counted as visible.
  Conversion c = Convert("<p>abcd</p><table><caption>efgh</caption></table>");
  EXPECT_EQ(c.stats.visibleChars, 8);
  EXPECT_EQ(c.stats.renderedChars, 4);
  EXPECT_DOUBLE_EQ(c.stats.coverage, 0.5);
}

TEST(Stats, JSONKeys) {
  // The three characters are T, a and b; alt text is an attribute and counts on neither side.
  Conversion c = Convert(R"(<h2>T</h2><p>ab<img src="a.png" alt="A"></p><iframe></iframe>)");
  EXPECT_EQ(nlohmann::json(c.stats), nlohmann::json::parse(R"({
    "headings": [0, 0, 1, 0, 0, 0, 0], "native_headings": 1, "inferred_headings": 0, "paragraphs": 1,
    "quotes": 0, "lists": 0, "tables": 0, "code_blocks": 0, "formulas": 0, "image_refs": 1,
    "removed": {"视频/嵌入内容": 1}, "visible_chars": 3, "rendered_chars": 3, "coverage": 1.0})"));
  EXPECT_EQ(nlohmann::json(c.images[0]).dump(),
            R"({"alt":"A","index":1,"url":"https://example.org/blog/a.png"})");
  // An empty map must come out as an object, not as null.
  EXPECT_EQ(nlohmann::json(Convert("").stats)["removed"].dump(), "{}");
}

TEST(Runs, DominantSizeAndBoldness) {
  auto sized = [](std::string text, double fs, bool bold = false) {
    StyledRun r;
    r.text = std::move(text);
    r.fs = fs;
    r.bold = bold;
    return r;
  };
  EXPECT_EQ(DominantFS({sized("0123456789", 14), sized("0123456789", 18)}), 18);
  EXPECT_EQ(DominantFS({sized("0123456789", 14), sized("012345678", 18)}), 14);
  EXPECT_EQ(DominantFS({sized("abc", 0)}), 0);

  StyledRun code;
  code.text = "x";
  code.code = true;
  StyledRun raw;
  raw.text = "$x$";
  raw.raw = true;
  // The blank run is not bold yet must not matter, and code counts as bold.
  EXPECT_TRUE(AllBold({sized("a", 0, true), sized("  ", 0), code, sized("b", 0, true)}));
  EXPECT_FALSE(AllBold({sized("a", 0, true), raw}));
  EXPECT_FALSE(AllBold({sized(" ", 0)}));
}

// Six bytes are allowed, brackets included: "(1234)" fits and "[12345]" has seven. Fullwidth
// brackets take three bytes each in UTF-8, so "（1）" has seven as well. "[]" is refused because no
// digit is left.
TEST(Runs, FootnoteMarks) {
  for (std::string_view mark : {"3", "123456", "[12]", "(1234)", "[1]"})
    EXPECT_TRUE(IsFootnoteMark(mark)) << mark;
  for (std::string_view text : {"1234567", "[12345]", "（1）", "【1】", "a1", "[]"})
    EXPECT_FALSE(IsFootnoteMark(text)) << text;
}

// Five thousand pairs make ten thousand levels. Past the nesting bound the walk keeps the rest as
// one run, so the text survives, while HasBlock and VisibleChars go all the way down without
// recursing.
TEST(Walk, DeepMarkupKeepsItsText) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div><span>";
  deep += "bottom";
  Conversion c = Convert(deep);
  EXPECT_EQ(c.markdown, "bottom\n");
  EXPECT_DOUBLE_EQ(c.stats.coverage, 1.0);

  std::string inlineDeep;
  for (int i = 0; i < 5000; ++i) inlineDeep += "<b>";
  // Bold from the outer elements is carried in the style, so the text stays bold even where the
  // walk no longer descends.
  EXPECT_EQ(MarkdownOf("<p>" + inlineDeep + "x</p>"), "**x**\n");
}

}  // namespace
}  // namespace orvane::htmlmd
