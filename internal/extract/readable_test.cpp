/*
 * Checks article extraction by searching the extracted text for phrases that must be there and
 * phrases that must not. ReadHTML parses the markup, runs ReadArticle on its root and returns the
 * result together with the parsed document, because the content element lives in that document.
 * Phrases are matched against text put through Squashed, so line breaks and indentation in the
 * markup do not matter. The pages are either stored fixtures or strings built in the test, where
 * article prose is mixed with one kind of clutter or one near miss. An empty text would satisfy a
 * check that a phrase is gone, so the clutter tests first assert that content was found and also
 * look for the prose.
 */
#include "extract/readable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "html/node.h"

namespace orvane::extract {
namespace {

namespace fs = std::filesystem;

// A few real pages kept with the sources as fixtures.
const fs::path kPages = fs::path(ORVANE_SOURCE_DIR) / "testdata" / "pages";

// Binary mode hands the parser the bytes exactly as stored. A file that cannot be opened gives an
// empty string and no error, so the caller checks that it exists first.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns each run of white space into one space and drops it at both ends, by holding the space
// back until another character follows: " a \n b " becomes "a b". Just these four ASCII characters
// count; a non-breaking space stays as it is.
std::string Squashed(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // Nothing written yet means the white space is leading, so no space is owed.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Owns the document that result.content points into, so keep the whole Read alive for as long as
// the content is used. Moving a Read is fine: the unique_ptr changes hands while the document
// stays at its address.
struct Read {
  std::unique_ptr<html::Document> doc;
  Readable result;
  std::string text;  // the content's text, white space squashed
};

Read ReadHTML(std::string_view markup) {
  Read r;
  auto doc = html::Parse(markup);
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so need a void
  // function.
  EXPECT_TRUE(doc.has_value());
  r.doc = std::move(*doc);
  r.result = ReadArticle(*r.doc->Root());
  // With no content the text stays empty, which a test must rule out before it can learn anything
  // from a missing phrase.
  if (r.result.content != nullptr) r.text = Squashed(r.result.content->Text());
  return r;
}

// Real pages: the whole article and nothing around it. Each shows a layout that trips a naive
// search: an article cut into sections by figures, a body inside containers with misleading
// class names, a Chinese article between portal furniture.
TEST(ReadArticle, CorpusPages) {
  // The phrases are compared with squashed text byte for byte, so a new one needs single spaces
  // and the page's own quotation marks.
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
    // Stops here because ReadFile would turn a missing fixture into an empty page, and the failure
    // would then look like one of extraction. An ASSERT ends the whole test, so later pages are
    // not tried.
    ASSERT_TRUE(fs::exists(source)) << source;
    Read r = ReadHTML(ReadFile(source));
    ASSERT_NE(r.result.content, nullptr) << c.page;
    EXPECT_EQ(r.result.content->Parent(), nullptr);
    for (const std::string& s : c.kept) EXPECT_NE(r.text.find(s), std::string::npos) << c.page << ": " << s;
    for (const std::string& s : c.dropped)
      EXPECT_EQ(r.text.find(s), std::string::npos) << c.page << ": " << s;
  }
}

// The sources compete with different values, so each result shows which one won: the title has
// three candidates and the site name two, and structured data wins both. The description is given
// by a meta tag alone. The article object is also awkward to reach: it sits in "@graph" behind a
// WebSite, its "@type" is an array, and its second author has a name but no type.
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
  // The hour stays 22 as written with the "Z", not shifted to the machine's zone, and the 40
  // seconds are not printed.
  EXPECT_EQ(FmtTime(*r.result.published), "2024-12-06 22:00");

  // Without structured data: meta tags, then the document title without its site name.
  Read plain = ReadHTML(
      "<title>How the parser reads deeply nested pages - The Blog</title>"
      "<body><p class=byline>By Someone Writing</p><div><p>First paragraph of the story, with a "
      "comma.</p></div>");
  EXPECT_EQ(plain.result.title, "How the parser reads deeply nested pages");
  EXPECT_EQ(plain.result.byline, "By Someone Writing");
  // With no description to use, the excerpt is the first paragraph of the story, even though the
  // byline paragraph stands before it in the page.
  EXPECT_EQ(plain.result.excerpt, "First paragraph of the story, with a comma.");
  EXPECT_EQ(plain.text.find("Someone"), std::string::npos);  // the byline is not body text
}

// Structured data nested far beyond any real page's is not read (a page of 50,000 "[" once
// overflowed the stack), nor data larger than any real page's (megabytes of "{}," took many times
// their size to parse); a modestly nested article object and author list still are.
TEST(ReadArticle, OutsizedStructuredData) {
  // Title and body are the same whatever the structured data holds, so "Doc title" in a result
  // means that the data was not used.
  auto page = [](const std::string& ld) {
    return "<html><head><title>Doc title</title><script type=\"application/ld+json\">" + ld +
           "</script></head><body><article><p>Body text of the article, long enough to count as a paragraph "
           "here.</p></article></body></html>";
  };
  // Wraps a value in arrays: nested(2, "x") is "[[x]]". The brackets balance, so the result is
  // well formed and depth is the only thing unusual about it.
  auto nested = [](int levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  // Left open after the author key: each use appends the author's value and the closing brace.
  const std::string article = R"({"@type":"Article","headline":"Deep headline","author":)";
  std::string graphs;
  // The same depth made of objects instead of arrays, through the "@graph" key that a reader has
  // reason to follow. The 50,000 closing braces below match these openings.
  for (int i = 0; i < 50000; ++i) graphs += R"({"@graph":)";
  graphs += "null" + std::string(50000, '}');
  std::string empties;
  // Shallow but large: 200,000 times 3 bytes is 600,000 bytes. Each element brings its own comma,
  // so the article must come last in the array.
  for (int i = 0; i < 200000; ++i) empties += "{},";
  // The first case passes with 100 arrays around the article and 100 around the author. When only
  // the author is nested too deep, the headline is expected to go as well, so the block is
  // rejected as a whole. The last case cuts the filler at 30,000 bytes, which is 10,000 whole
  // "{}," elements, and must still be read; the full 600,000 bytes must not. A change to the
  // limits has to stay between these sizes.
  struct Case {
    std::string ld;
    std::string title, byline;
  } cases[] = {
      {nested(100, article + nested(100, R"("Ann")") + "}"), "Deep headline", "Ann"},
      {nested(50000, ""), "Doc title", ""},
      {nested(50000, article + R"("Ann"})"), "Doc title", ""},
      {article + nested(50000, R"("Ann")") + "}", "Doc title", ""},
      {graphs, "Doc title", ""},
      {"[" + empties + article + R"("Ann"}])", "Doc title", ""},
      {"[" + empties.substr(0, 30000) + article + R"("Ann"}])", "Deep headline", "Ann"},
  };
  for (const auto& c : cases) {
    Read r = ReadHTML(page(c.ld));
    // The data can run to hundreds of thousands of bytes, so a failure prints just its start.
    EXPECT_EQ(r.result.title, c.title) << c.ld.substr(0, 40);
    EXPECT_EQ(r.result.byline, c.byline) << c.ld.substr(0, 40);
    EXPECT_NE(r.text.find("Body text"), std::string::npos);
  }
}

TEST(ReadArticle, LeavesThePageTreeAlone) {
  std::string page = "<body><nav><a href=/>Home</a></nav><div class=content>";
  for (int i = 0; i < 10; ++i)
    page += "<p>A paragraph of the article, with commas, clauses, and enough words to count.</p>";
  page +=
      "</div><div class=comments><p>A comment, which is not the article at all, but long "
      "enough.</p></div></body>";
  // Parses by itself instead of through ReadHTML, because the page has to be serialized before
  // ReadArticle sees it.
  auto doc = html::Parse(page);
  ASSERT_TRUE(doc.has_value());
  std::string before = (*doc)->Root()->OuterHTML();
  Readable r = ReadArticle(*(*doc)->Root());
  ASSERT_NE(r.content, nullptr);
  std::string text = Squashed(r.content->Text());
  EXPECT_NE(text.find("A paragraph of the article"), std::string::npos);
  EXPECT_EQ(text.find("Home"), std::string::npos);
  EXPECT_EQ(text.find("A comment"), std::string::npos);
  // Comparing the whole serialized page would show a node moved out of it, a removed comment
  // section or a changed attribute.
  EXPECT_EQ((*doc)->Root()->OuterHTML(), before);
}

// What news and blog pages put inside the article container that is not the article. Each case
// is one widget inside an otherwise plain article; the article's prose stays whole.
TEST(ReadArticle, BoilerplateInsideTheArticleIsDropped) {
  // The phrase in gone must not occur in the prose around the widget. The "Read more" case looks
  // for "last winter" because "harbour froze" is in every paragraph of the prose.
  struct Case {
    const char* widget;
    const char* gone;  // text of the widget that must not survive
  };
  const Case cases[] = {
      {"<section id=comments><h3>12 Comments</h3><ol class=commentlist><li><p>Great post, thanks, really.</p>"
       "</li></ol></section>",
       "Great post"},
      {"<div class=\"comments-area\"><p>Reader Joe said, at length, that he disagrees, strongly.</p></div>",
       "Reader Joe"},
      {"<figure><img src=a.jpg><figcaption>The harbour at dawn. Photo: Ann Lee/Agency</figcaption></figure>",
       "harbour at dawn"},
      {"<div class=wp-caption><img src=b.jpg alt=x><p class=wp-caption-text>A caption in a "
       "paragraph</p></div>",
       "caption in a paragraph"},
      {"<p><span class=credit>Getty Images</span></p>", "Getty Images"},
      {"<p>(Photo: Someone Else/Wire)</p>", "Someone Else"},
      {"<div class=byline>By Jane Doe and Rob Roe</div>", "Jane Doe"},
      {"<p>Updated 3:45 PM ET, Mon March 5, 2018</p>", "3:45 PM"},
      {"<p>Researched and written by Kim Park</p>", "Kim Park"},
      {"<p>Posted on 2019-10-15 by editor</p>", "2019-10-15"},
      {"<h2>You may also like</h2><ul><li><a href=/a>Another story entirely</a></li><li><a href=/b>And one "
       "more</a>"
       "</li></ul>",
       "Another story"},
      {"<div class=related-stories><a href=/c>Ten things about cheese</a></div>", "Ten things"},
      {"<p><strong>Read more:</strong> <a href=/d>Why the harbour froze over last winter</a></p>",
       "last winter"},
      {"<div class=\"share-bar\"><a href=#>Facebook</a><a href=#>Twitter</a><span>1.2k</span></div>",
       "Facebook"},
      {"<p>Share 312 Tweet Email</p>", "Tweet"},
      {"<div class=newsletter-signup><p>Get the best stories, every morning, delivered.</p></div>",
       "every morning"},
      {"<p>Sign up for our daily newsletter to get stories like this in your inbox.</p>", "daily newsletter"},
      {"<p><a href=#main>Skip to main content</a></p>", "Skip to"},
  };
  std::string prose;
  for (int i = 0; i < 6; ++i) {
    // The number at the end makes each paragraph findable by itself, so losing a single one is
    // noticed.
    prose +=
        "<p>The harbour froze, the ferries stopped, and the town, for once, had nothing to do but talk about "
        "the weather, the ice and the long wait for spring " +
        std::to_string(i) + ".</p>";
  }
  for (const Case& c : cases) {
    // The widget lands exactly between the third and fourth paragraphs. All six have the same
    // length, as their numbers are single digits, so half the string is three whole paragraphs. An
    // odd count or a two-digit number would put the cut inside a paragraph.
    Read r = ReadHTML("<body><article>" + prose.substr(0, prose.size() / 2) + c.widget +
                      prose.substr(prose.size() / 2) + "</article></body>");
    ASSERT_NE(r.result.content, nullptr) << c.widget;
    EXPECT_EQ(r.text.find(c.gone), std::string::npos) << c.widget;
    for (int i = 0; i < 6; ++i) {
      EXPECT_NE(r.text.find("long wait for spring " + std::to_string(i) + "."), std::string::npos)
          << c.widget;
    }
  }
}

// Sentences and names that look like widgets at a glance stay in the article.
TEST(ReadArticle, ArticleTextThatResemblesBoilerplateStays) {
  // Near misses of the widgets dropped in the test above: "By the end" opens like a byline, "Share
  // prices" like a share bar, the class no_caption contains "caption", and the "Tools" heading
  // with its list of links has the shape of "You may also like".
  const char* kept[] = {
      "<p>By the end of the year, the harbour had frozen twice.</p>",
      "<p><span class=dateline>OSLO —</span> The harbour froze again on Monday, officials said.</p>",
      "<p>Share prices fell by a third.</p>",
      "<div class=\"post-content no_caption\"><h2>A heading of the story</h2><p>Its paragraph.</p></div>",
      "<p>For the whole report, <a href=/report>read more</a> on the council's site, where it is kept.</p>",
      "<h2>Tools</h2><ul><li><a href=/a>Harbour charts</a></li><li><a href=/b>Tide tables</a></li></ul>",
      "<table><tr><th>F</th></tr><tr><td><p><a href=/f>Up</a> · <a href=/g>Down</a></p></td></tr></table>",
      "<p>Sources: <a href=/x>Harbour office</a>, <a href=/y>Weather service</a>.</p>",
  };
  std::string prose;
  for (int i = 0; i < 6; ++i) {
    prose +=
        "<p>The harbour froze, the ferries stopped, and the town, for once, had nothing to do but talk about "
        "the weather, the ice and the long wait for spring.</p>";
  }
  for (const char* markup : kept) {
    Read r = ReadHTML(std::string("<body><article>") + prose + markup + "</article></body>");
    ASSERT_NE(r.result.content, nullptr) << markup;
    // The expected text is that of the markup parsed as a page of its own, taken from the root and
    // not from the extracted content, so extraction has no say in it. The entry must then appear
    // in the article as one unbroken run.
    auto text = Squashed(ReadHTML(markup).doc->Root()->Text());
    EXPECT_NE(r.text.find(text), std::string::npos) << markup << "\n" << r.text;
  }
}

// Around an article, what readers skip: teasers of other articles (a summary and a link to the
// rest), the other posts of a listing, the breadcrumb trail and the category line under the
// title. Each page is the article's six paragraphs with one kind of furniture in its layout.
TEST(ReadArticle, WhatReadersSkipAroundTheArticle) {
  std::string article;
  for (int i = 0; i < 6; ++i) {
    article +=
        "<p>The council met on Tuesday evening to discuss the plan, and after a long debate, with many "
        "residents speaking for and against it, the members voted to delay it, part " +
        std::to_string(i) + ".</p>";
  }
  // Every summary contains "of another story", the phrase the cases look for, and the article
  // never does. It must end in "</p>", because the loop below cuts off those four characters.
  auto summary = [](int i) {
    return "<p>Summary " + std::to_string(i) +
           " of another story, written to tempt readers, with a few commas, some details, and a hook "
           "that promises more.</p>";
  };
  // The same four teasers in different layouts: each in a block of its own, as loose siblings with
  // no container, as single paragraphs ending in their link, and as complete posts.
  std::string wrapped, flat, inlined, listing;
  for (int i = 0; i < 4; ++i) {
    std::string href = "/story-" + std::to_string(i);
    wrapped += "<div class=\"post-preview\"><h3><a href=\"" + href + "\">Other story</a></h3>" + summary(i) +
               "<a class=\"button\" href=\"" + href + "\">Read More</a></div>";
    flat += "<h3><a href=\"" + href + "\">Other story</a></h3>" + summary(i) + "<p><a href=\"" + href +
            "\">Read more »</a></p>";
    // Drops the closing "</p>" so that the link falls inside the summary's paragraph, then closes
    // it again.
    inlined +=
        summary(i).substr(0, summary(i).size() - 4) + " <a href=\"" + href + "\">Continue reading</a></p>";
    // These posts use the same classes as the real article in the listing case and hold three
    // paragraphs each against its six, so class names alone cannot tell them apart. The offsets 10
    // and 20 keep the summaries distinct: post 1 has 1, 11 and 21.
    listing += "<article class=\"post entry\"><h2 class=\"entry-title\"><a href=\"/p" + std::to_string(i) +
               "\">Another post</a></h2><div class=\"entry-content\">" + summary(i) + summary(i + 10) +
               summary(i + 20) + "</div></article>";
  }
  struct Case {
    std::string name, page, gone;
  };
  const Case cases[] = {
      {"teaser blocks after the article",
       "<div class=\"wrapper\"><div class=\"story\"><h1>Council delays plan</h1>" + article + "</div>" +
           wrapped + "</div>",
       "of another story"},
      {"teasers laid out flat under a heading",
       "<main><h1>Council delays plan</h1>" + article + "<hr><h2>From the paper</h2>" + flat + "</main>",
       "of another story"},
      {"teasers ending in their link",
       "<div class=\"story\"><h1>Council delays plan</h1>" + article + "<h3>Elsewhere</h3>" + inlined +
           "</div>",
       "of another story"},
      {"the other posts of a listing",
       "<div id=\"main\"><article class=\"post entry\"><h1 class=\"entry-title\"><a "
       "href=\"/council\">Council "
       "delays plan</a></h1><div class=\"entry-content\">" +
           article + "</div></article>" + listing + "</div>",
       "of another story"},
      {"a breadcrumb trail ending in the title",
       "<article><div class=\"top\"><a href=\"/\">Home</a> › <a href=\"/news\">News</a> › Council delays "
       "plan</div><h1>Council delays plan</h1>" +
           article + "</article>",
       "Home"},
      {"a breadcrumb list",
       "<article><ol class=\"crumbs\"><li><a href=\"/\">Home</a></li><li><a href=\"/news\">"
       "News</a></li></ol><h1>Council delays plan</h1>" +
           article + "</article>",
       "Home"},
      {"a category line under the title",
       "<article><h1>Council delays plan</h1><p><a href=\"/cat/politics\">Politics</a></p>" + article +
           "</article>",
       "Politics"},
      {"a named category list",
       "<article><h1>Council delays plan</h1><ul class=\"post-categories\"><li><a href=\"/c/a\">Politics</a>"
       "</li><li><a href=\"/c/b\">Local</a></li></ul>" +
           article + "</article>",
       "Politics"},
      {"a filed-under line",
       "<article><h1>Council delays plan</h1>" + article +
           "<p>Filed under: <a href=\"/c/a\">Politics</a>, <a href=\"/c/b\">Local</a></p>"
           "</article>",
       "Politics"},
  };
  for (const Case& c : cases) {
    // The page title equals the article's heading in every case, as well as the last step of the
    // first breadcrumb trail.
    Read r =
        ReadHTML("<html><head><title>Council delays plan</title></head><body>" + c.page + "</body></html>");
    ASSERT_NE(r.result.content, nullptr) << c.name;
    EXPECT_EQ(r.text.find(c.gone), std::string::npos) << c.name << "\n" << r.text;
    // Dropping the furniture must not cost a paragraph, including the first and last, which stand
    // right beside it.
    for (int i = 0; i < 6; ++i) {
      EXPECT_NE(r.text.find("delay it, part " + std::to_string(i) + "."), std::string::npos) << c.name;
    }
  }
}

// A caption leaves the text but stays with its picture.
TEST(ReadArticle, CaptionBecomesTheImageText) {
  std::string page = "<body><article>";
  for (int i = 0; i < 6; ++i)
    page += "<p>A paragraph of the article, with commas, clauses, and enough words to count.</p>";
  page += "<figure><img src=a.jpg><figcaption>The harbour at dawn</figcaption></figure></article></body>";
  Read r = ReadHTML(page);
  ASSERT_NE(r.result.content, nullptr);
  // The picture has no alt text of its own in the markup, so the value checked below can come from
  // the caption alone.
  const html::Node* img = r.result.content->FindTag("img");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Attr("alt"), "The harbour at dawn");
  EXPECT_EQ(r.text.find("harbour at dawn"), std::string::npos);
}

// Passing mostly means finishing without a crash. Whether content is found is left open; if there
// is any, it must be detached.
TEST(ReadArticle, HostileMarkup) {
  std::string deep;
  // None of the divs is closed, so by HTML's rules each opens inside the one before, while the
  // open paragraph is ended by the next div. This tries depth; the next page tries 20,000
  // siblings.
  for (int i = 0; i < 20000; ++i) deep += "<div class=content><p>nested, text";
  std::string wide = "<body>";
  for (int i = 0; i < 20000; ++i) wide += "<p>short, one</p>";
  // The rest are an unclosed table cell with 1,048,576 characters and no space, an empty page, and
  // bytes that are not valid UTF-8 before a tag that is cut off.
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
