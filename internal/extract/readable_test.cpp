#include "extract/readable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "html/node.h"

namespace orvane::extract {
namespace {

namespace fs = std::filesystem;

const fs::path kPages = fs::path(ORVANE_SOURCE_DIR) / ".." / "shared" / "corpus" / "pages";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Squashed(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct Read {
  std::unique_ptr<html::Document> doc;
  Readable result;
  std::string text;  // the content's text, white space squashed
};

Read ReadHTML(std::string_view markup) {
  Read r;
  auto doc = html::Parse(markup);
  EXPECT_TRUE(doc.has_value());
  r.doc = std::move(*doc);
  r.result = ReadArticle(*r.doc->Root());
  if (r.result.content != nullptr) r.text = Squashed(r.result.content->Text());
  return r;
}

// Real pages: the whole article and nothing around it. Each shows a layout that trips a naive
// search: an article cut into sections by figures, a body inside containers with misleading
// class names, a Chinese article between portal furniture.
TEST(ReadArticle, CorpusPages) {
  struct Case {
    std::string page;
    std::vector<std::string> kept, dropped;
  };
  const Case cases[] = {
      {"quanta-1",
       {"A little over half a century ago, chaos started spilling out",
        "“But you’re not going to be counted that way.”"},
       {"All topics", "Alice and Bob Meet the Wall of Fire"}},
      {"aclu",
       {"I don't use Facebook. I'm not technophobic", "protect those of us who manage to opt out."},
       {"Know your rights"}},
      {"qq", {"谷歌(微博) 在2014年收购的人工智能公司DeepMind", "（编译/林靖东）"}, {"腾讯网首页"}},
  };
  for (const Case& c : cases) {
    fs::path source = kPages / c.page / "source.html";
    if (!fs::exists(source)) GTEST_SKIP() << "corpus not found at " << kPages;
    Read r = ReadHTML(ReadFile(source));
    ASSERT_NE(r.result.content, nullptr) << c.page;
    EXPECT_EQ(r.result.content->Parent(), nullptr);
    for (const std::string& s : c.kept) EXPECT_NE(r.text.find(s), std::string::npos) << c.page << ": " << s;
    for (const std::string& s : c.dropped) EXPECT_EQ(r.text.find(s), std::string::npos) << c.page << ": " << s;
  }
}

TEST(ReadArticle, MetadataFromStructuredDataAndMetaTags) {
  Read r = ReadHTML(R"(<html><head><title>Page title | Site</title>
    <meta property="og:title" content="OG title"><meta property="og:site_name" content="The Site">
    <meta name="description" content="Meta description">
    <script type="application/ld+json">{"@context":"https://schema.org","@graph":[{"@type":"WebSite","name":"x"},
      {"@type":["NewsArticle"],"headline":"LD headline","author":[{"@type":"Person","name":"Ann"},{"name":"Bo"}],
       "datePublished":"2024-12-06T22:00:40.000Z","publisher":{"name":"LD Publisher"}}]}</script>
    </head><body><article><p>Body text of the article, long enough to count as a paragraph here.</p></article>
    </body></html>)");
  EXPECT_EQ(r.result.title, "LD headline");
  EXPECT_EQ(r.result.byline, "Ann, Bo");
  EXPECT_EQ(r.result.siteName, "LD Publisher");
  EXPECT_EQ(r.result.excerpt, "Meta description");
  ASSERT_TRUE(r.result.published.has_value());
  EXPECT_EQ(fmtTime(*r.result.published), "2024-12-06 22:00");

  // Without structured data: meta tags, then the document title without its site name.
  Read plain = ReadHTML(
      "<title>How the parser reads deeply nested pages - The Blog</title>"
      "<body><p class=byline>By Someone Writing</p><div><p>First paragraph of the story, with a comma.</p></div>");
  EXPECT_EQ(plain.result.title, "How the parser reads deeply nested pages");
  EXPECT_EQ(plain.result.byline, "By Someone Writing");
  EXPECT_EQ(plain.result.excerpt, "First paragraph of the story, with a comma.");
  EXPECT_EQ(plain.text.find("Someone"), std::string::npos);  // the byline is not body text
}

TEST(ReadArticle, LeavesThePageTreeAlone) {
  std::string page = "<body><nav><a href=/>Home</a></nav><div class=content>";
  for (int i = 0; i < 10; ++i) page += "<p>A paragraph of the article, with commas, clauses, and enough words to count.</p>";
  page += "</div><div class=comments><p>A comment, which is not the article at all, but long enough.</p></div></body>";
  auto doc = html::Parse(page);
  ASSERT_TRUE(doc.has_value());
  std::string before = (*doc)->Root()->OuterHTML();
  Readable r = ReadArticle(*(*doc)->Root());
  ASSERT_NE(r.content, nullptr);
  std::string text = Squashed(r.content->Text());
  EXPECT_NE(text.find("A paragraph of the article"), std::string::npos);
  EXPECT_EQ(text.find("Home"), std::string::npos);
  EXPECT_EQ(text.find("A comment"), std::string::npos);
  EXPECT_EQ((*doc)->Root()->OuterHTML(), before);
}

TEST(ReadArticle, HostileMarkup) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div class=content><p>nested, text";
  std::string wide = "<body>";
  for (int i = 0; i < 20000; ++i) wide += "<p>short, one</p>";
  const std::string pages[] = {deep, wide, "<table><tr><td>" + std::string(1 << 20, 'x'), "", "\xff\xfe<p"};
  for (const std::string& page : pages) {
    Read r = ReadHTML(page);
    if (r.result.content != nullptr) {
      EXPECT_EQ(r.result.content->Parent(), nullptr);
    }
  }
}

}  // namespace
}  // namespace orvane::extract
