/*
 * Runs small HTML snippets through the converter and compares the Markdown, images and counters
 * that come out. Most tests are tables of cases that go through one shared loop, where a failing
 * row does not stop the others. Separate checks on the result of Convert cover what the Markdown
 * cannot show, such as how many blocks of a kind were counted. Expected strings are exact, down to
 * blank lines and the final newline, so a change in rendering shows up here as well as a change in
 * the block emitters.
 */
#include <gtest/gtest.h>

#include <string>

#include "htmlmd/internal.h"
#include "htmlmd/testutil.h"

namespace orvane::htmlmd {
namespace {

// Rows are filled by position: a label for failure messages, the input, and the exact Markdown
// expected, where "" means that nothing is written.
struct Case {
  const char* name;
  const char* html;
  const char* markdown;
};

void expectAll(const Case* begin, const Case* end) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The failure is
  // reported at this line for every table, so the name is what identifies the row.
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(MarkdownOf(c->html), c->markdown) << c->name;
}
// Takes the bounds from the array itself, so the argument has to be a real array and not a
// pointer.
#define EXPECT_CASES(cases) expectAll(std::begin(cases), std::end(cases))

TEST(Images, AddressAltAndSize) {
  // The rows cover three things: which attribute supplies the address, how it is resolved against
  // the page, and which sizes are dropped. The size limit is tested from both sides: "1.5em" is
  // 1.5 * 16 = 24 pixels and goes, a width of 25 stays, and percentages stay whatever their
  // number.
  struct ImageCase {
    const char* html;
    const char* url;  // nullptr: dropped
    const char* alt;
  } cases[] = {
      {R"(<img data-src="https://cdn.org/real.png" src="placeholder.gif">)", "https://cdn.org/real.png", ""},
      {R"(<img src="data:image/png;base64,AAAA">)", nullptr, ""},
      {R"(<img data-src="data:image/gif;base64,R0" src="x.png">)", "https://example.org/blog/x.png", ""},
      {R"(<img src="//cdn.org/a.png?x=1&amp;amp;y=2">)", "https://cdn.org/a.png?x=1&y=2", ""},
      {R"(<img src="a.png">)", "https://example.org/blog/a.png", ""},
      {R"(<img src="../img/中.png">)", "https://example.org/img/%E4%B8%AD.png", ""},
      {R"(<img src="a.png" alt="图片">)", "https://example.org/blog/a.png", ""},
      {R"(<img src="a.png" alt=" A  cat ">)", "https://example.org/blog/a.png", "A cat"},
      {R"(<img src="a.png" width="16">)", nullptr, ""},
      {R"(<img src="a.png" width="1.5em">)", nullptr, ""},
      {R"(<img src="a.png" height="20">)", nullptr, ""},
      {R"(<img src="a.png" data-w="24">)", nullptr, ""},
      {R"(<img src="a.png" style="width:20px">)", nullptr, ""},
      {R"(<img src="a.png" class="wx_emoji">)", nullptr, ""},
      {R"(<img src="a.png" width="25">)", "https://example.org/blog/a.png", ""},
      {R"(<img src="a.png" width="100%">)", "https://example.org/blog/a.png", ""},
      {R"(<img src="a.png" style="width:10%">)", "https://example.org/blog/a.png", ""},
  };
  for (const ImageCase& c : cases) {
    Conversion conv = Convert(c.html);
    // A dropped image must leave no trace: neither an entry in the list nor a reference in the
    // text.
    if (c.url == nullptr) {
      EXPECT_TRUE(conv.images.empty()) << c.html;
      EXPECT_EQ(conv.markdown, "") << c.html;
      continue;
    }
    // This one has to be an ASSERT, since the lines below read images[0].
    ASSERT_EQ(conv.images.size(), 1u) << c.html;
    EXPECT_EQ(conv.images[0].index, 1);
    EXPECT_EQ(conv.images[0].url, c.url) << c.html;
    EXPECT_EQ(conv.images[0].alt, c.alt) << c.html;
    EXPECT_EQ(conv.stats.imageRefs, 1);
  }
  // Without a page address a relative address stays as written.
  EXPECT_EQ(Convert(R"(<img src="a.png">)", "").images.at(0).url, "a.png");
}

TEST(Headings, LevelsImagesAndBreaks) {
  // The image row shows that a picture inside a heading comes out as a block before it. In the h4
  // row the break turns into a space and the bold is lost, while the italics survive.
  const Case cases[] = {
      {"h1 becomes level 2", "<h1>Title</h1>", "## Title\n"},
      {"h2 with an image", R"(<h2>Intro <img src="a.png"></h2>)", "![](orvane-img:1)\n\n## Intro\n"},
      {"h3 of white space", "<h3>  </h3>", ""},
      {"h4 break and bold", "<h4>one<br><b>two</b> <i>three</i></h4>", "#### one two *three*\n"},
      {"h5", "<h5>five</h5>", "##### five\n"},
      {"a heading text starting with # stays", "<h2># not escaped</h2>", "## # not escaped\n"},
  };
  EXPECT_CASES(cases);

  Conversion c = Convert("<h1>a</h1><blockquote><h3>b</h3></blockquote><h6>c</h6>");
  // The h1 and the quoted h3 are counted; the h6 is not, because it becomes a paragraph.
  EXPECT_EQ(c.stats.nativeHeadings, 2);
  // The index is the level written, so the h1 is counted at 2. The h3 inside the quote does not
  // appear in this counter, although it does in nativeHeadings.
  EXPECT_EQ(c.stats.headings, (std::array<int, 7>{0, 0, 1, 0, 0, 0, 0}));
  // The one paragraph is the h6.
  EXPECT_EQ(c.stats.paragraphs, 1);
}

TEST(Code, TextAndLanguage) {
  // A language from a class is lowercased, while one from data-lang keeps its case. In the Chinese
  // row 8 of the 10 characters other than the space are ideographs, well over the three in ten
  // that drop the label. In the row with two code elements the text between them is lost on
  // purpose, as each element stands for one line.
  const Case cases[] = {
      {"language class", R"(<pre class="language-Shell">ls</pre>)", "```shell\nls\n```\n"},
      {"data-lang keeps case", R"(<pre data-lang=" Shell ">ls</pre>)", "```Shell\nls\n```\n"},
      {"class of the inner code", R"(<pre><code class="lang_c++">x++;</code></pre>)", "```c++\nx++;\n```\n"},
      {"fix is no language", R"(<pre class="lang-fix">x</pre>)", "```\nx\n```\n"},
      {"mostly Chinese text", R"(<pre class="language-text">这是一段中文说明 ok</pre>)",
       "```\n这是一段中文说明 ok\n```\n"},
      {"one line per code element", "<pre><code>a\n</code>ignored<code>  b</code></pre>",
       "```\na\n  b\n```\n"},
      {"CRLF, trailing newlines, nbsp and zero width", "<pre>a\r\n\u00A0b\u200B\n\n</pre>",
       "```\na\n b\n```\n"},
      {"fence grows past backticks in the text", "<pre>x ``` y</pre>", "````\nx ``` y\n````\n"},
      {"backticks never enter the info string", R"(<pre data-lang="py`th`on">x</pre><p>after</p>)",
       "```python\nx\n```\n\nafter\n"},
      {"only the first word of the language", "<pre data-lang=\"c++ (gnu)\nmore\">x</pre>",
       "```c++\nx\n```\n"},
      {"blank code", "<pre> \n </pre>", ""},
  };
  EXPECT_CASES(cases);
  // The blank block is not counted either.
  EXPECT_EQ(Convert("<pre> </pre><pre>x</pre>").stats.codeBlocks, 1);
}

TEST(Lists, ItemsNumbersAndNesting) {
  // Nested content is indented by the width of its item's own marker: three spaces under "9. ",
  // two under "- ". The stray list becomes an item that holds a list, which is why its line starts
  // with two markers.
  const Case cases[] = {
      {"bullets", "<ul><li>a</li><li>b</li></ul>", "- a\n- b\n"},
      {"start 0", R"(<ol start="0"><li>a</li></ol>)", "0. a\n"},
      {"negative start", R"(<ol start="-3"><li>a</li></ol>)", "1. a\n"},
      {"unreadable start", R"(<ol start="x"><li>a</li></ol>)", "1. a\n"},
      {"indent follows the marker", R"(<ol start="9"><li>a<ul><li>x</li></ul></li><li>b</li></ol>)",
       "9. a\n   - x\n10. b\n"},
      {"two paragraphs in an item", "<ul><li><p>a</p><p>b</p></li></ul>", "- a\n\n  b\n"},
      {"empty items vanish", "<ul><li> </li><li>a</li></ul>", "- a\n"},
      {"stray list inside a list", "<ul><li>a</li><ul><li>b</li></ul></ul>", "- a\n- - b\n"},
      {"item style", R"(<ul style="font-weight:bold"><li>a</li></ul>)", "- **a**\n"},
  };
  EXPECT_CASES(cases);
  // A list whose items are all empty is neither written nor counted.
  EXPECT_EQ(Convert("<ul><li></li></ul><ul><li>x</li></ul>").stats.lists, 1);
}

TEST(Nesting, QuotesAndListsStopAtDepthEight) {
  std::string html, expected;
  // The first eight quotes start at depths 0 to 7 and each makes a block. The ninth starts at
  // depth 8, the limit, so it adds no level of its own.
  for (int i = 0; i < 9; ++i) html += "<blockquote>";
  html += "<p>deep</p><ul><li>item</li></ul>";
  for (int i = 0; i < 8; ++i) expected += "> ";
  // The ninth quote and the list inside it join the eighth quote's content.
  expected += "deep\n";
  std::string prefix;
  // Builds the line between the two paragraphs: eight ">" with single spaces between them and none
  // at the end, unlike the "> " repeated above.
  for (int i = 0; i < 8; ++i) prefix += i == 0 ? ">" : " >";
  // The item has no "- " in front because the list was also reached at depth 8 and only its text
  // was kept.
  expected += prefix + "\n" + prefix + " item\n";
  Conversion c = Convert(html);
  EXPECT_EQ(c.markdown, expected);
  EXPECT_EQ(c.stats.quotes, 8);
  EXPECT_EQ(c.stats.lists, 0);
}

TEST(Quotes, ParagraphsAndEmptyQuotes) {
  // A quote with nothing but white space disappears without leaving an empty ">" line.
  const Case cases[] = {
      {"two paragraphs", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b\n"},
      {"nested", "<blockquote><blockquote>x</blockquote></blockquote>", "> > x\n"},
      {"empty", "<blockquote> </blockquote><p>x</p>", "x\n"},
  };
  EXPECT_CASES(cases);
}

TEST(Tables, GridAndCells) {
  // Empty cells stand where a span covers the grid: under "a" in the rowspan row and beside it in
  // the colspan row, where the first row is also padded to three columns. Blocks within a cell are
  // joined with "<br>", and a "|" from the page or from a nested table is escaped so that it does
  // not start a new column.
  const Case cases[] = {
      {"header and body", "<table><tr><th><b>A</b></th><th>B</th></tr><tr><td>1</td><td></td></tr></table>",
       "| A | B |\n| --- | --- |\n| 1 |  |\n"},
      {"rowspan", R"(<table><tr><td rowspan="2">a</td><td>b</td></tr><tr><td>d</td></tr></table>)",
       "| a | b |\n| --- | --- |\n|  | d |\n"},
      {"colspan and padding",
       R"(<table><tr><td colspan="2">a</td></tr><tr><td>b</td><td>c</td><td>d</td></tr></table>)",
       "| a |  |  |\n| --- | --- | --- |\n| b | c | d |\n"},
      {"single cell is a frame", "<table><tr><td><p>just</p><p>text</p></td></tr></table>", "just\n\ntext\n"},
      {"no rows", "<table><caption>c</caption></table>", ""},
      {"sections in place",
       "<table><tfoot><tr><td>f</td></tr></tfoot><tbody><tr><td>b</td></tr></tbody></table>",
       "| f |\n| --- |\n| b |\n"},
      {"cell blocks",
       "<table><tr><td><p>a</p><p>b|c</p></td><td><ul><li>x</li><li>y</li></ul></td></tr>"
       "<tr><td><ol start=\"3\"><li>m</li></ol></td><td><pre>l1\nl2</pre></td></tr></table>",
       "| a<br>b\\|c | • x<br>• y |\n| --- | --- |\n| 3. m | `l1 l2` |\n"},
      {"image and formula in a cell",
       R"(<table><tr><td><img src="a.png" alt="x [y]"></td><td><span data-tex="$$a$$" class="block"></span></td></tr></table>)",
       "| ![x (y)](orvane-img:1) | $a$ |\n| --- | --- |\n"},
      {"nested table",
       "<table><tr><td>a</td><td><table><tr><td>b</td><td>c</td></tr></table></td></tr></table>",
       "| a | b \\| c |\n| --- | --- |\n"},
  };
  EXPECT_CASES(cases);
  // The second table has a single cell, so it is unwrapped and not counted.
  EXPECT_EQ(
      Convert("<table><tr><td>a</td><td>b</td></tr></table><table><tr><td>x</td></tr></table>").stats.tables,
      1);
}

TEST(Tables, HugeSpansStayBounded) {
  // The colspan is cut to 1000, so with "b" the grid is 1001 columns wide. The rowspan adds no
  // rows, because it only covers rows that exist, here one.
  Conversion c = Convert(R"(<table><tr><td colspan="2000000000" rowspan="99999999">a</td><td>b</td></tr>)"
                         R"(<tr><td>c</td></tr></table>)");
  EXPECT_EQ(c.stats.tables, 1);
  // An empty cell takes 3 characters and a separator cell 6, so two rows and the separator line
  // come to about 1001 * 12, or 12,000 characters.
  EXPECT_LT(c.markdown.size(), 20000u);
}

TEST(Formulas, Recognised) {
  // A TeX source in an element replaces all of its visible content, so the "x" inside the first
  // katex element does not show up next to the formula. Rows without usable TeX fall back to
  // ordinary conversion: plain text for the MathJax span and for the "TeX" encoding, an image for
  // the picture with a placeholder alt.
  const Case cases[] = {
      {"katex inline",
       R"(<p>a <span class="katex"><math><semantics><mi>x</mi><annotation encoding="application/x-tex">x^2</annotation></semantics></math></span> b</p>)",
       "a $x^2$ b\n"},
      {"katex display",
       R"(<p>a</p><span class="katex-display"><span class="katex"><math><annotation encoding="application/x-tex">x^2</annotation></math></span></span>)",
       "a\n\n$$\nx^2\n$$\n"},
      {"data-tex with block class", R"(<div class="block" data-tex=" $$E=mc^2$$ "></div>)",
       "$$\nE=mc^2\n$$\n"},
      {"math display attribute",
       R"(<math display="block"><annotation encoding="application/x-tex">a
b</annotation></math>)",
       "$$\na b\n$$\n"},
      {"annotation encoding is case-sensitive",
       R"(<math display="block"><annotation encoding="TeX">a</annotation></math>)", "a\n"},
      {"formula image", R"(<p>so <img class="latex" alt="$\alpha$" src="f.png"></p>)", "so $\\alpha$\n"},
      {"formula image in a wrapper stays in its sentence",
       R"(<p>a matrix <span class="wrap"><img class="math-fallback" alt="A" src="f.svg"></span> is denoted by <span><img class="math-fallback" alt="A^H" src="g.svg"></span>, then</p>)",
       "a matrix $A$ is denoted by $A^H$, then\n"},
      {"formula image without alt is an image", R"(<img class="latex" alt="image" src="f.png">)",
       "![](orvane-img:1)\n"},
      {"mathjax without tex is walked", R"(<p><span class="MathJax">plain</span></p>)", "plain\n"},
      {"inside a heading", R"(<h2>Area <span data-latex="\pi r^2"></span></h2>)", "## Area $\\pi r^2$\n"},
  };
  EXPECT_CASES(cases);
  // Inline and display formulas share one counter, and the annotation inside the katex element is
  // not counted a second time.
  EXPECT_EQ(
      Convert(
          R"(<p><span data-tex="a"></span><span class="katex-display"><annotation encoding="tex">b</annotation></span></p>)")
          .stats.formulas,
      2);
  EXPECT_EQ(CleanTeX("$$x^2$$"), "x^2");
  // The outer spaces have to go first, or the dollar signs would not be at the ends; the newline
  // then becomes a space.
  EXPECT_EQ(CleanTeX(" $x^2\n+1$ "), "x^2 +1");
}

}  // namespace
}  // namespace orvane::htmlmd
