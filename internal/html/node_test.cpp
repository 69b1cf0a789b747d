#include "html/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "html/nesting.h"

namespace orvane::html {
namespace {

std::unique_ptr<Document> MustParse(std::string_view s) {
  auto doc = Parse(s);
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

TEST(HTMLParse, BuildsTreeWithLowerCaseTagsAndOrderedAttributes) {
  auto doc = MustParse(
      "<!DOCTYPE html><HTML><head><title>T</title></head>"
      "<BODY><DIV ID=main Class=' a  b ' data-x=1><p>one &amp; "
      "<b>two</b></p><!--c--><My-Widget>w</My-Widget></DIV>");
  Node* main = doc->Root()->FindByID("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->Tag(), "div");
  ASSERT_EQ(main->Attributes().size(), 3u);
  EXPECT_EQ(main->Attributes()[0].name, "id");
  EXPECT_EQ(main->Attributes()[2].name, "data-x");
  EXPECT_TRUE(main->HasClass("a"));
  EXPECT_TRUE(main->HasClass("b"));
  EXPECT_FALSE(main->HasClass("a  b"));
  EXPECT_EQ(main->Text(), "one & twow");
  EXPECT_EQ(main->Parent()->Tag(), "body");
  EXPECT_EQ(doc->Root()->FindTag("my-widget")->Text(), "w");
  EXPECT_TRUE(main->FirstChild()->NextSibling()->IsComment());
  EXPECT_EQ(doc->Doctype(), "html");
  EXPECT_EQ(doc->Root()->FindTag("title")->Closest("html"), doc->Root()->FindTag("html"));
}

// A parse whose context ended is given up with the context's error instead of building a tree
// nobody will read; one with time left parses as ever.
TEST(HTMLParse, GivesUpOnceItsContextEnds) {
  std::string page = "<body>";
  for (int i = 0; i < 20000; ++i) page += "<p>para <b>bold</b></p>";
  Context ended = Context().WithCancel();
  ended.Cancel();
  auto stopped = Parse(page, {.stop = ended});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(IsError(stopped.error(), ErrCanceled)) << stopped.error().Text();
  Context expired = Context().WithTimeout(std::chrono::seconds(-1));
  EXPECT_TRUE(IsError(Parse(page, {.stop = expired}).error(), ErrDeadlineExceeded));

  auto whole = Parse(page, {.stop = Context().WithTimeout(std::chrono::hours(1))});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)->Root()->FindAllTag("p").size(), 20000u);
  EXPECT_FALSE((*whole)->Cut());
}

TEST(HTMLSerialise, EscapesTextAndAttributesButNotRawText) {
  auto doc = MustParse(
      "<body><p title='say \"hi\" &amp; go'>a &lt; b &gt; c&nbsp;d<br>e</p>"
      "<script type=text/template>if (a < b && c) {}</script><pre>\n\nx</pre></body>");
  Node* body = doc->Root()->FindTag("body");
  EXPECT_EQ(body->InnerHTML(),
            "<p title=\"say &quot;hi&quot; &amp; go\">a &lt; b &gt; c&nbsp;d<br>e</p>"
            "<script type=\"text/template\">if (a < b && c) {}</script><pre>\n\nx</pre>");
  // What we write parses back to the same tree.
  auto again = MustParse("<body>" + body->InnerHTML());
  EXPECT_EQ(again->Root()->FindTag("body")->InnerHTML(), body->InnerHTML());
}

// The text of JavaScript and CSS is left out of the tree, and nothing else: each page shows a
// place where a scan could mistake where script text starts or ends.
TEST(HTMLParse, LeavesOutScriptAndStyleTextOnly) {
  struct Case {
    const char* page;
    const char* text;  // all text of the parsed document
  };
  const Case cases[] = {
      {"<p>a</p><script>var x = \"<p>no</p>\";</script><p>b</p>", "ab"},
      {"<head><style>p{}</style></head><p>a</p><style>b{}</style>", "a"},
      {"<script type=\"application/ld+json\">{\"a\":1}</script><script type=math/tex>x^2</script><p>b</p>",
       "{\"a\":1}x^2b"},
      {"<script type=\" Module \">m</script><script language=vbscript>v</script><script "
       "language=JavaScript>j</script>",
       "v"},
      // "</script>" inside "<!-- <script>" does not end the script; the next one does.
      {"<script><!--<script>a</script>b</script>c--></script><p>d</p>", "c-->d"},
      {"<script><!-- a --></script><p>b</p><script><!--></script><p>c</p>", "bc"},
      {"<script>a</SCRIPT ><p>b</p><script>c</scripty></script><p>d</p>", "bd"},
      {"<!-- <script> --><p>a</p><textarea><script></textarea><p>b</p>", "a<script>b"},
      {"<svg><style>.a{}</style><script>s</script></svg><p>a</p><style>x{}</style>", ".a{}sa"},
      {"<svg><style/></svg><style>p{}</style><p>a</p>", "a"},
      {"<body></ <script>a</script>b", "ab"},
      {"<div><math><mi>x</mi><div>y</div><style>z</style></math></div>", "xyz"},
      {"<p>a</p><script>never closed <p>b", "a"},
      // Comments end where the tokenizer ends them: "<!-->" and "<!--->" are whole, "--!>" closes.
      {"<!--><svg>--><script>>", "-->>"},
      {"<!---><p>a</p><script>b</script>", "a"},
      {"<!-- x --!><script>a</script><p>b</p>", "b"},
  };
  for (const Case& c : cases) {
    auto doc = MustParse(c.page);
    EXPECT_EQ(doc->Root()->Text(), c.text) << c.page;
  }
}

TEST(HTMLEdit, DetachReplaceRenameUnwrapAndClone) {
  auto doc = MustParse("<body><div id=a><p>1</p><nav>menu</nav><span><i>2</i></span></div></body>");
  Node* a = doc->Root()->FindByID("a");
  a->FindTag("nav")->Detach();
  a->FindTag("span")->Unwrap();
  a->FindTag("p")->SetTag("H2");
  Node* hr = doc->CreateElement("hr");
  a->InsertBefore(hr, a->FirstChild());
  a->SetAttr("class", "x");
  a->SetAttr("id", "b");
  EXPECT_TRUE(a->RemoveAttr("class"));
  EXPECT_EQ(a->OuterHTML(), "<div id=\"b\"><hr><h2>1</h2><i>2</i></div>");

  Node* copy = a->Clone();
  EXPECT_EQ(copy->Parent(), nullptr);
  EXPECT_EQ(copy->OuterHTML(), a->OuterHTML());
  copy->FindTag("i")->ReplaceWith(doc->CreateText("<3"));
  EXPECT_EQ(copy->InnerHTML(), "<hr><h2>1</h2>&lt;3");
  EXPECT_EQ(a->InnerHTML(), "<hr><h2>1</h2><i>2</i>");

  // A node cannot become its own descendant, nor join another document's tree.
  EXPECT_EQ(a->FindTag("h2")->AppendChild(a), nullptr);
  Document other;
  EXPECT_EQ(other.Root()->AppendChild(a), nullptr);
  Node* imported = other.Import(*a);
  other.Root()->AppendChild(imported);
  EXPECT_EQ(other.Root()->InnerHTML(), a->OuterHTML());
}

TEST(HTMLParse, FragmentAndSearch) {
  auto frag = ParseFragment("<td>x</td><li class='k'>1</li><li class=k>2</li>", "ul");
  ASSERT_TRUE(frag.has_value());
  Node* root = (*frag)->Root();
  EXPECT_EQ(root->FindAllClass("k").size(), 2u);
  EXPECT_EQ(root->FindAllTag("li").size(), 2u);
  EXPECT_EQ(root->FindTag("td"), nullptr);  // not valid in a list: the parser drops the tag
  EXPECT_EQ(root->Text(), "x12");
}

TEST(HTMLText, DecodeEntitiesKeepsMarkupAndLineEnds) {
  EXPECT_EQ(DecodeEntities("a &amp; b &lt;i&gt; <b>x</b> &#x4E2D;&#25991; &nbsp;\r\n&copy &bogus;"),
            "a & b <i> <b>x</b> 中文 \u00a0\r\n\u00a9 &bogus;");
  EXPECT_EQ(DecodeEntities("\n&lt;\n"), "\n<\n");
}

int Depth(const Node* root) {
  int deepest = 0;
  for (const Node* n = root; n != nullptr; n = n->Next(root)) {
    int d = 0;
    for (const Node* p = n; p != root; p = p->Parent()) ++d;
    deepest = std::max(deepest, d);
  }
  return deepest;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HTMLParse, HostileNestingStaysBoundedAndKeepsText) {
  const std::string cases[] = {
      Repeat("<div><span>x", 100000),
      Repeat("<div/>x", 50000),
      Repeat("<table><tr><td>x", 3000),  // implied elements add depth the tag scan does not see
      Repeat("<svg><g>x", 20000),
      "<script>" + Repeat("<div>", 5000) + "</script>" + Repeat("<div>x</div>", 3),
  };
  for (const std::string& html : cases) {
    auto doc = MustParse(html + "\xff");
    const Node* root = doc->Root();
    EXPECT_LE(Depth(root), kMaxDepth + 1) << html.substr(0, 40);  // + 1 for the text leaves
    std::string text = root->Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), std::count(html.begin(), html.end(), 'x'))
        << html.substr(0, 40);
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);  // invalid bytes become U+FFFD
    EXPECT_EQ(root->Clone()->OuterHTML(), root->OuterHTML());
  }
}

size_t CountNodes(const Node* root) {
  size_t n = 0;
  for (const Node* at = root->Next(root); at != nullptr; at = at->Next(root)) ++n;
  return n;
}

// Every paragraph re-opens the formatting elements left open before it, so a short page can ask
// for many nodes. Past the bound the tree holds what came before the point the parser had reached.
TEST(HTMLParse, StopsAtTheNodeBoundAndKeepsTheBeginning) {
  const std::string page = "<p>first</p>" + Repeat("<b><p>x", 2000) + "<p id=last>end";
  auto whole = MustParse(page);
  EXPECT_FALSE(whole->Cut());
  EXPECT_NE(whole->Root()->FindByID("last"), nullptr);
  EXPECT_GT(CountNodes(whole->Root()), 5 * 2000u);

  for (size_t bound : {1u, 50u, 3000u}) {
    auto cut = Parse(page, {.nodes = bound});
    ASSERT_TRUE(cut) << bound;
    const Node* root = (*cut)->Root();
    EXPECT_TRUE((*cut)->Cut()) << bound;
    EXPECT_LE(CountNodes(root), bound) << bound;
    EXPECT_EQ(root->FindByID("last"), nullptr) << bound;
    if (bound >= 50) {
      EXPECT_TRUE(root->Text().starts_with("firstx")) << bound;
    }
    EXPECT_EQ(root->Clone()->OuterHTML(), root->OuterHTML());
  }
  auto fragment = ParseFragment(page, "div", {.nodes = 3000});
  ASSERT_TRUE(fragment);
  EXPECT_TRUE((*fragment)->Cut());
  EXPECT_TRUE((*fragment)->Root()->Text().starts_with("firstx"));
  EXPECT_FALSE(MustParse("<p>small</p>")->Cut());
}

size_t CountElements(const Node* root) {
  size_t n = 0;
  for (const Node* at = root->Next(root); at != nullptr; at = at->Next(root)) n += at->IsElement() ? 1 : 0;
  return n;
}

std::string Attrs(int count, std::string_view value = "x") {
  std::string out;
  for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=" + std::string(value);
  return out;
}

// Pages shaped so the parser does far more than their bytes suggest (and did: each of these took
// it from seconds to minutes, or to gigabytes, at a few megabytes). Each parses whole, keeps all
// of its text, and leaves out the markup past the depth the parser would otherwise reach, so the
// tree holds no more elements than the bound allows.
TEST(HTMLParse, HostileShapesStayBounded) {
  struct Case {
    std::string name, page;
    size_t mostElements;
  };
  const Case cases[] = {
      // Foreign content is left at a breakout tag; a self-closed div opens a div that stays open.
      {"svg-div", Repeat("<svg><div/>x", 20000), 3 * kMaxDepth},
      {"math-p", Repeat("<math><mi><p/></mi><b/>x", 20000), 6 * kMaxDepth},
      {"svg-font", Repeat("<svg><font color=red/>x", 20000), 3 * kMaxDepth},
      {"svg-foreign-chain", Repeat("<svg><tr>x", 20000), 3 * kMaxDepth},
      // Formatting closed out of turn is opened again by the parser at the next text.
      {"a-misnest", Repeat("<a><b><u><i><s>x</a>y", 10000), 12 * kMaxDepth},
      {"div-font", Repeat("<div><font>x</div>\n", 20000), 3 * kMaxDepth + 20000},
      {"nobr", Repeat("<nobr>x<nobr>y", 20000), 6 * kMaxDepth},
  };
  for (const Case& c : cases) {
    auto doc = MustParse(c.page);
    const Node* root = doc->Root();
    EXPECT_FALSE(doc->Cut()) << c.name;
    EXPECT_LE(CountElements(root), c.mostElements) << c.name;
    std::string text = root->Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), std::count(c.page.begin(), c.page.end(), 'x'))
        << c.name;
  }
}

// Inside foreign content no element holds raw text (an svg script or style holds markup), and
// an HTML element taken out past the depth limit leaves its content to the parser as markup: the
// scan follows the tags in both, so they nest no deeper than the limit. It once read them as text
// to the end of the page, which let the parser nest thousands of levels and spend tens of seconds
// on a page of a megabyte.
TEST(HTMLNesting, FollowsMarkupInElementsThatHoldNoRawText) {
  const std::string cases[] = {
      "<svg>" + Repeat("<script>7", 5000),
      "<svg>" + Repeat("<style>7", 5000),
      "<svg><plaintext>" + Repeat("<g>7", 5000),
      Repeat("<div>", 600) + "<textarea>" + Repeat("<div>7", 5000),
      Repeat("<div>", 600) + "<script>" + Repeat("<div>7", 5000),
  };
  for (const std::string& page : cases) {
    std::string out;
    ASSERT_TRUE(detail::LimitNesting(page, kMaxDepth, out)) << page.substr(0, 40);
    EXPECT_LE(std::count(out.begin(), out.end(), '<'), kMaxDepth) << page.substr(0, 40);
    EXPECT_EQ(std::count(out.begin(), out.end(), '7'), std::count(page.begin(), page.end(), '7'))
        << page.substr(0, 40);
  }
}

// The parser aborts on a CDATA section in an integration point inside a table; written as text
// it reads into the same tree. Outside svg and MathML a CDATA section stays a comment.
TEST(HTMLParse, ReadsCDATAInForeignContentAsItsText) {
  struct Case {
    std::string page, text;
  };
  const Case cases[] = {
      {"<table><math><mi><![CDATA[a<b&amp;]]>x</mi></math></table>", "a<b&amp;x"},
      {"<table><tbody><svg><foreignObject><![CDATA[e]]>x", "ex"},
      {"<table><math><annotation-xml encoding=text/html><![CDATA[ ]]>x", " x"},
      {"<table><math><mi><![CDATA[tail", "tail"},
      {"<svg><![CDATA[a]]b]]></svg>", "a]]b"},
      {"<p><![CDATA[x]]>y</p>", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustParse(c.page)->Root()->Text(), c.text) << c.page;
}

// A tag keeps at most kMaxAttributes attributes, the first of each name, and past them those the
// readers of the tree use; a formatting element, which the parser copies each time it opens it
// again, keeps far fewer, so a page that reopens one in every paragraph stays small.
TEST(HTMLParse, CapsAttributes) {
  auto many = MustParse("<div id=d" + Attrs(100000) + " last=1>x</div><p id=after>y");
  const Node* d = many->Root()->FindByID("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Attributes().size(), kMaxAttributes);
  EXPECT_EQ(d->Attributes()[1].name, "a0");
  EXPECT_FALSE(d->HasAttr("last"));
  EXPECT_NE(many->Root()->FindByID("after"), nullptr);

  std::string dup = "<div id=d";
  for (int i = 0; i < 100000; ++i) dup += " a=" + std::to_string(i);
  auto dups = MustParse(dup + " b='>'/>x");
  d = dups->Root()->FindByID("d");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Attributes().size(), 3u);
  EXPECT_EQ(d->Attr("a"), "0");
  EXPECT_EQ(d->Attr("b"), ">");
  EXPECT_EQ(d->Text(), "x");  // the self-closing slash on a div opens it all the same

  auto reopened = MustParse("<p><b id=b" + Attrs(2000, "'a b'") + ">x" + Repeat("<p>y", 20000));
  EXPECT_FALSE(reopened->Cut());
  std::vector<Node*> bs = reopened->Root()->FindAllTag("b");
  ASSERT_GT(bs.size(), 20000u);
  for (const Node* b : bs) ASSERT_LE(b->Attributes().size(), detail::kMaxReopenedAttributes);
  EXPECT_EQ(bs.back()->Attr("a0"), "a b");
  // A long link stays, and so does one that follows many stray attributes.
  auto link =
      MustParse("<a href='" + std::string(5000, 'h') + "'>x</a><a" + Attrs(40) + " HREF=/y a1=z>y</a>");
  std::vector<Node*> as = link->Root()->FindAllTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0]->Attr("href").size(), 5000u);
  EXPECT_EQ(as[1]->Attr("href"), "/y");
  EXPECT_EQ(as[1]->Attr("a1"), "x");
  EXPECT_EQ(as[1]->Attributes().size(), detail::kMaxReopenedAttributes + 1);
}

// Past the bytes a parse may ask for, it stops as it does past the node bound: a page of few
// nodes with many attributes (or much text) costs what its bytes cost.
TEST(HTMLParse, StopsAtTheByteBound) {
  const std::string page = "<p>first</p>" + Repeat("<div" + Attrs(200) + ">x</div>", 500) + "<p id=last>end";
  auto whole = MustParse(page);
  EXPECT_FALSE(whole->Cut());
  EXPECT_NE(whole->Root()->FindByID("last"), nullptr);
  auto cut = Parse(page, {.bytes = 4 << 20});
  ASSERT_TRUE(cut);
  EXPECT_TRUE((*cut)->Cut());
  EXPECT_EQ((*cut)->Root()->FindByID("last"), nullptr);
  EXPECT_TRUE((*cut)->Root()->Text().starts_with("firstx"));
}

}  // namespace
}  // namespace orvane::html
