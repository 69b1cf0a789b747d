/*
 * Checks style inheritance, font sizes, hidden elements and the text helpers on small pieces of
 * markup. The style tests go through InnermostStyle, which feeds the result of each NextStyle call
 * into the next as the parent, so nested markup shows how a child overrides what it inherits.
 */
#include <gtest/gtest.h>

#include "htmlmd/internal.h"
#include "htmlmd/testutil.h"

namespace orvane::htmlmd {
namespace {

// The style of the innermost element of a chain of single children.
Style InnermostStyle(std::string_view markup) {
  Fragment f(markup);
  // The chain starts from a default style, whose fs of 0 stands for no known size.
  Style st;
  for (const Node* n = &f.First(); n != nullptr; n = n->FirstChild()) {
    if (n->IsElement()) st = NextStyle(*n, st);
  }
  return st;
}

// The nested cases set a property on the outer element and contradict it on the inner one. Weight
// and slant follow the inner declaration, while strike and center survive it.
TEST(Style, TagsAndDeclarationsOverrideInheritance) {
  EXPECT_FALSE(InnermostStyle(R"(<b><span style="font-weight: normal">x</span></b>)").bold);
  EXPECT_FALSE(InnermostStyle(R"(<b><span style="font-weight:inherit">x</span></b>)").bold);
  EXPECT_TRUE(InnermostStyle(R"(<span style="font-weight:600">x</span>)").bold);
  // 599 and 600 sit on either side of the bold limit.
  EXPECT_FALSE(InnermostStyle(R"(<span style="font-weight:599">x</span>)").bold);
  EXPECT_TRUE(InnermostStyle(R"(<h3><span>x</span></h3>)").bold);
  EXPECT_FALSE(InnermostStyle(R"(<em><span style="font-style:normal">x</span></em>)").italic);
  EXPECT_TRUE(InnermostStyle(R"(<span style="FONT-STYLE: OBLIQUE">x</span>)").italic);
  EXPECT_TRUE(InnermostStyle(R"(<del><span style="text-decoration:underline">x</span></del>)").strike);
  EXPECT_TRUE(InnermostStyle(R"(<span style="text-decoration: underline line-through">x</span>)").strike);
  EXPECT_TRUE(InnermostStyle(R"(<center><p style="text-align:left">x</p></center>)").center);
  EXPECT_TRUE(InnermostStyle(R"(<p style="text-align:center">x</p>)").center);
  // The leading colon leaves the property name empty, so the declaration is dropped.
  EXPECT_FALSE(InnermostStyle(R"(<p style=":text-align:center">x</p>)").center);
  EXPECT_FALSE(InnermostStyle(R"(<u><mark><a href="/x">x</a></mark></u>)").bold);
}

// Where the inner size is unusable (0, -3px, 5vw, "+1", "8"), the expected 20 is the outer size
// carried through. Relative sizes without a sized parent count from 16, so 1.5em gives 24.
TEST(Style, FontSizes) {
  struct Case {
    const char* markup;
    double fs;
  } cases[] = {
      {R"(<span style="font-size:1.5em">x</span>)", 24},
      {R"(<span style="font-size:12pt">x</span>)", 16},
      {R"(<span style="font-size:2rem">x</span>)", 32},
      {R"(<span style="font-size:150%">x</span>)", 24},
      {R"(<span style="font-size:larger">x</span>)", 19},
      {R"(<span style="font-size:20px"><span style="font-size:50%">x</span></span>)", 10},
      {R"(<span style="font-size:20px"><span style="font-size:smaller">x</span></span>)", 20 / 1.2},
      {R"(<span style="font-size:20px"><span style="font-size:0">x</span></span>)", 20},
      {R"(<span style="font-size:20px"><span style="font-size:-3px">x</span></span>)", 20},
      {R"(<span style="font-size:20px"><span style="font-size:5vw">x</span></span>)", 20},
      {R"(<span style="font-size: 18PX !important">x</span>)", 18},
      {R"(<span style="font-size:12px and more">x</span>)", 12},
      {R"(<span style="font-size:x-large">x</span>)", 24},
      {R"(<span style="font-size:20px"><font size="+1">x</font></span>)", 20},
      {R"(<span style="font-size:20px"><font size="8">x</font></span>)", 20},
      {R"(<font size=" 5 ">x</font>)", 24},
      // A relative size refers to the parent, not to the element's own <font> size.
      {R"(<span style="font-size:10px"><font size="7" style="font-size:200%">x</font></span>)", 20},
      {R"(<span>x</span>)", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(InnermostStyle(c.markup).fs, c.fs) << c.markup;
}

TEST(Style, HiddenElements) {
  // The temporary Fragment lives until the end of the full expression, so the node First returns
  // is still valid inside IsHidden.
  EXPECT_TRUE(IsHidden(Fragment(R"(<div hidden>x</div>)").First()));
  EXPECT_TRUE(IsHidden(Fragment(R"(<div style="color:red; DISPLAY : NONE">x</div>)").First()));
  // Only the hidden attribute and display:none count; visibility and aria-hidden do not.
  EXPECT_FALSE(IsHidden(Fragment(R"(<div style="visibility:hidden">x</div>)").First()));
  EXPECT_FALSE(IsHidden(Fragment(R"(<div aria-hidden="true">x</div>)").First()));
}

TEST(Text, SpacesAndVisibleCharacters) {
  EXPECT_EQ(NormSpaces("\u200B\u00AD\u200B"), "");
  // Tab, no-break space and ideographic space form one run and shrink to one plain space.
  EXPECT_EQ(NormSpaces("a\t\u00A0\u3000b"), "a b");
  EXPECT_EQ(NormSpaces("  "), " ");
  EXPECT_EQ(NormSpaces("wo\u00ADrd\u2060s"), "words");
  // Two Han characters, three letters and three digits make 8; the full-width marks and the emoji
  // are not counted.
  EXPECT_EQ(CountVisible("中文，abc 123！😀"), 8);
  EXPECT_EQ(CountVisible(""), 0);
}

// The text of the hidden span is expected in the result, since TextOf drops script-like elements
// but not hidden ones.
TEST(Text, TextOfKeepsBreaksAndSkipsScripts) {
  Fragment f(R"(<div>a<br>b<script>x()</script><style>.c{}</style><span hidden> c</span></div>)");
  EXPECT_EQ(TextOf(f.First()), "a\nb c");
  // A script as the starting node itself also gives nothing.
  EXPECT_EQ(TextOf(Fragment("<script>x()</script>").First()), "");
}

}  // namespace
}  // namespace orvane::htmlmd
