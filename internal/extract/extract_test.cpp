/*
 * Checks extraction at two levels. The text helpers and Finish are called directly with literal
 * strings, while the Jina, web and WeChat paths run through Extract on fetch::Page objects built
 * from literal bodies. Repeat, JinaBody and Paragraphs generate those bodies, often sized to land
 * exactly on a length limit. Results of Extract are guarded by ASSERT before they are read, so a
 * failed extraction ends the test instead of reading a missing article. The expectations include
 * the Chinese texts shown to the user, so rewording a warning or a default title means changing it
 * here too.
 */
#include "extract/extract.h"

#include <gtest/gtest.h>

#include "extract/internal.h"
#include "fetch/fetch.h"
#include "html/node.h"

namespace orvane::extract {
namespace {

// Joins n copies of s, so n counts copies and not bytes: Repeat("名", 25) is 25 characters but 75
// bytes, which tells a limit in characters from one in bytes. An n of zero or less gives "".
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// With no title given, Finish falls back to a heading in the body, to the link's host with its
// case kept, or to 未命名 when there is neither. An author of only spaces counts as unknown, and a
// byline in the body then goes before the account: " " with account "Site" and "By: Alpha Beta"
// gives "Alpha".
TEST(Finish, BylineTitleAndBody) {
  struct Case {
    std::string kind, author, account, markdown, url;
    std::string wantAuthor, wantTitle;
  };
  const Case cases[] = {
      // A byline in the body wins for WeChat, even over a named author.
      {"wechat", "Page Author", "", "intro\n\n作者：ABC\n\ntext", "https://mp.weixin.qq.com/s/x", "ABC",
       "mp.weixin.qq.com"},
      // Other kinds keep the author they have.
      {"web", "Kept", "", "作者：ABC", "https://Example.org/a", "Kept", "Example.org"},
      {"web", " ", "Site", "By: Alpha Beta", "https://e.org/", "Alpha", "e.org"},
      {"web", "", "Site", "# Heading Title\ntext", "not a url", "Site", "Heading Title"},
      {"web", "", "", "text", "not a url", "", "未命名"},
  };
  for (const Case& c : cases) {
    Article a;
    a.kind = c.kind;
    a.author = c.author;
    a.account = c.account;
    // The added newlines must vanish from both ends, with exactly one put back at the end.
    a.markdown = "\n\n" + c.markdown + "\n\n\n";
    Finish(a, c.url);
    EXPECT_EQ(a.author, c.wantAuthor) << c.markdown;
    EXPECT_EQ(a.title, c.wantTitle) << c.markdown;
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.originalURL, c.url);
    // The heading that supplied a title is still in the body: Finish only reads it, and removing
    // it is left to StripLeadingTitle.
    EXPECT_EQ(a.markdown, c.markdown + "\n");
  }
}

TEST(Finish, TitleIsCleanedAndKeyDerived) {
  Article a;
  // Both control characters become spaces and merge with the real space after them, so a single
  // space remains between the words.
  a.title = "  A\x01\x02 title\t\n here ";
  Finish(a, "https://www.example.org/post/1/");
  EXPECT_EQ(a.title, "A title here");
  EXPECT_EQ(a.sourceKey, "example.org/post/1");
}

// A name ends at the first separator, space or bracket, so "张三，李四" gives only 张三 and "x(y)" gives
// "x". Markdown marks around the line are ignored. The search covers eight text lines: after seven
// others the byline is still found, after eight it is not.
TEST(BylineFromMarkdown, Rules) {
  const std::pair<std::string, std::string> cases[] = {
      {"作者：ABC", "ABC"},
      {"**作者｜张三，李四**", "张三"},
      {"> By: Alpha Beta", "Alpha"},
      {"![img](x)\n# Head\n\n文 / 某人", "某人"},
      {Repeat("line\n", 8) + "作者：ABC", ""},  // after eight text lines
      {Repeat("line\n", 7) + "作者：ABC", "ABC"},
      {"作者：" + Repeat("名", 25), ""},  // too long a name
      {"Author: x(y)", "x"},
      {"no byline here", ""},
  };
  for (const auto& [markdown, want] : cases) EXPECT_EQ(BylineFromMarkdown(markdown), want) << markdown;
}

// Heading and title match when either contains the other. An empty title needs a rule of its own,
// since it is contained in every heading and would otherwise cost the body its first line. Blank
// lines after a removed heading go with it.
TEST(StripLeadingTitle, Rules) {
  struct Case {
    std::string markdown, title, want;
  };
  const Case cases[] = {
      {"# The Title\n\n\nBody", "The Title", "Body"},
      {"## Title\nBody line", "The Title of It", "Body line"},  // heading inside the title
      {"# The Title: more\n\nBody", "The Title", "Body"},       // title inside the heading
      {"# Other\n\nBody", "The Title", "# Other\n\nBody"},
      {"# The Title\n\nBody", "", "# The Title\n\nBody"},
      {"The Title\n\nBody", "The Title", "The Title\n\nBody"},  // not a heading
      {"# The Title", "The Title", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripLeadingTitle(c.markdown, c.title), c.want) << c.markdown;
}

// Prefixes can be stacked: "by 作者：张三" loses both. The limit of 60 is in characters, as 60 copies
// of 名 pass although they take 180 bytes, while 61 letters give "".
TEST(CleanByline, Prefixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"  By Jane Doe ", "Jane Doe"}, {"by 作者：张三", "张三"}, {"文/李四", "李四"},
      {"文 / 王五", "王五"},          {Repeat("x", 61), ""},     {Repeat("名", 60), Repeat("名", 60)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanByline(in), want) << in;
}

// The clock time is kept as written and the zone offset is dropped without conversion, so 22:10 at
// +08:00 stays 22:10. Seconds are cut, and a time of exactly midnight is left out, leaving the
// date alone. Impossible dates such as February 30 and month names give "".
TEST(ParseLooseTime, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-03-05T22:10:00+08:00", "2024-03-05 22:10"},
      {"2024-03-05T22:10:00.123Z", "2024-03-05 22:10"},
      {"2024-03-05T00:00:00", "2024-03-05"},
      {" 2024-03-05 09:07:30 ", "2024-03-05 09:07"},
      {"2024-03-05 09:07", "2024-03-05 09:07"},
      {"2024-03-05", "2024-03-05"},
      {"2024/03/05", "2024-03-05"},
      {"2024-03-05 and more words", "2024-03-05"},
      {"March 5, 2024", ""},
      {"2024-02-30", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseLooseTime(in), want) << in;
}

// A short first line followed by more text becomes the title and leaves the body, so it is not
// shown twice.
TEST(FromText, TitlesAndBody) {
  Article two = FromText("First line\r\n\r\n  Second line  \n", "");
  EXPECT_EQ(two.title, "First line");
  EXPECT_EQ(two.markdown, "Second line\n");
  EXPECT_EQ(two.kind, "text");
  EXPECT_EQ(two.url, "未知（正文输入）");
  EXPECT_EQ(two.source, "用户手动输入");

  // A single line cannot be given up as the title, since no body would remain. The title is its
  // first sentence without the full stop, and the body keeps the whole line.
  Article one = FromText("今天天气很好，我们去公园散步吧。然后回家。", "");
  EXPECT_EQ(one.title, "今天天气很好，我们去公园散步吧");
  EXPECT_EQ(one.markdown, "今天天气很好，我们去公园散步吧。然后回家。\n");

  // At 61 characters the first line is too long for a title. It stays in the body, and its first
  // 30 characters serve as the title. The single line break becomes a blank line, making two
  // Markdown paragraphs.
  std::string longLine = Repeat("a", 61);
  Article kept = FromText(longLine + "\nnext", "");
  EXPECT_EQ(kept.title, Repeat("a", 30));
  EXPECT_EQ(kept.markdown, longLine + "\n\nnext\n");

  Article blank = FromText(" \n\t\n", "");
  EXPECT_EQ(blank.title, "未命名笔记");
  EXPECT_EQ(blank.markdown, "\n");

  // A title passed by the caller wins over the first line and is cleaned too: the control
  // character turns into a space and is trimmed away.
  EXPECT_EQ(FromText("a\nb", "Given\x01").title, "Given");
}

TEST(Document, OneBlankLineAfterTitle) {
  Article a;
  a.title = "T";
  // Leading newlines of the body are skipped, so the gap under the title does not depend on how
  // the body starts.
  a.markdown = "\n\n\nBody\n";
  EXPECT_EQ(a.Document(), "# T\n\nBody\n");
}

// Builds a reader-service reply with each header field that ReadHeader knows, then the marker
// line, then the given body.
std::string JinaBody(std::string_view markdown) {
  return "Title: The Page\nURL Source: https://x.org/\nPublished Time: 2024-01-02T03:04:05Z\n"
         "Author: By Someone\nDescription: About it\nMarkdown Content:\n" +
         std::string(markdown);
}

TEST(Jina, HeaderImagesAndSource) {
  // Six copies of 22 characters make 132, which is above the minimum of 100.
  std::string text = Repeat("Words of the article. ", 6);
  fetch::Page page("https://r.jina.ai/x", "jina",
                   JinaBody("# The Page\n\n" + text +
                            "\n![Image 1: A cat](https://img.org/cat.png \"t\") "
                            "![image](https://img.org/2.png) ![rel](/local.png) ![x](htt)"),
                   true);
  auto a = Extract(page, "https://www.Example.org/post?utm_source=x");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, "jina");
  EXPECT_EQ(a->title, "The Page");
  EXPECT_EQ(a->author, "Someone");
  EXPECT_EQ(a->description, "About it");
  EXPECT_EQ(a->published, "2024-01-02 03:04");
  EXPECT_EQ(a->source, "example.org");
  // The heading that repeats the title is gone. Two remote images are numbered, while "/local.png"
  // and "htt" do not begin with "http" and stay as they were.
  EXPECT_EQ(a->markdown, text + "\n![A cat](orvane-img:1) ![](orvane-img:2) ![rel](/local.png) ![x](htt)\n");
  ASSERT_EQ(a->images.size(), 2u);
  EXPECT_EQ(a->images[0].url, "https://img.org/cat.png");
  EXPECT_EQ(a->images[0].alt, "A cat");
  EXPECT_EQ(a->images[1].alt, "");
  EXPECT_EQ(a->stats.imageRefs, 2);
  EXPECT_EQ(a->warnings, std::vector<std::string>{"内容来自 Jina Reader，排版可能不完整"});

  // A WeChat link read through the reader service, and a body without the header marker.
  fetch::Page wechat("https://r.jina.ai/x", "jina", Repeat("文", 100), true);
  auto w = Extract(wechat, "https://mp.weixin.qq.com/s/abcdefgh");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->source, "微信公众号");
  EXPECT_EQ(w->title, "mp.weixin.qq.com");

  // One character below the limit. The header lines do not count towards it, because only the text
  // after the marker is measured.
  fetch::Page tooShort("https://r.jina.ai/x", "jina", JinaBody(Repeat("文", 99)), true);
  auto none = Extract(tooShort, "https://x.org/");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsError(none.error(), ErrNoContent));
}

// Each paragraph with a one-digit number has 102 characters and four commas, so the
// readable-content search scores it 1 + 4 + 1 = 6. Eight of them hold 816 characters, above the
// 500 at which the search accepts its first attempt.
std::string Paragraphs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "<p>This is paragraph number " + std::to_string(i) +
           " of the story, which goes on for a while, with commas, clauses, and a point.</p>";
  }
  return out;
}

TEST(Web, MetadataAndSource) {
  struct Case {
    std::string site, want;
  };
  // The host is added in brackets only when the site name says something else. A name equal to the
  // host, ignoring case, would merely repeat it.
  const Case cases[] = {
      {"Example News", "Example News（example.org）"},
      {"EXAMPLE.org", "example.org"},
      {"", "example.org"},
  };
  for (const Case& c : cases) {
    std::string head =
        "<title>Doc title</title><meta property=\"og:title\" content=\" The Story \">"
        "<meta name=\"author\" content=\"By Jane Roe\">"
        "<meta property=\"article:published_time\" content=\"2023-05-06T07:08:09+02:00\">";
    if (!c.site.empty()) head += "<meta property=\"og:site_name\" content=\"" + c.site + "\">";
    fetch::Page page("https://www.example.org/story", "http",
                     "<html><head>" + head +
                         "</head><body><nav><a href=/>Home</a></nav><article><h1>The Story</h1>" +
                         Paragraphs(8) + "</article><footer>Copyright</footer></body></html>");
    auto a = Extract(page, "https://www.example.org/story");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->kind, "web");
    EXPECT_EQ(a->source, c.want);
    EXPECT_EQ(a->account, c.site);
    // The og:title wins over the title element, and its outer spaces are trimmed.
    EXPECT_EQ(a->title, "The Story");
    EXPECT_EQ(a->author, "Jane Roe");
    EXPECT_EQ(a->published, "2023-05-06 07:08");
    // The h1 repeats the title, so the body starts with the first paragraph.
    EXPECT_TRUE(a->markdown.starts_with("This is paragraph number 0")) << a->markdown;
    EXPECT_EQ(a->markdown.find("Home"), std::string::npos);
    EXPECT_EQ(a->markdown.find("Copyright"), std::string::npos);
    EXPECT_TRUE(a->warnings.empty());
  }
}

TEST(Web, ContainerFallbackAndNoContent) {
  // Too little prose for the search: the containers are tried, their boilerplate pruned.
  fetch::Page page("https://example.org/", "http",
                   "<body><nav>Menu</nav><article><div>Short note.</div><form>Login</form></article>"
                   "<aside>Side</aside></body>");
  // "Short note." has 11 characters, below the 25 that a paragraph needs to be scored, so no
  // container stands out in the search.
  auto a = Extract(page, "https://example.org/");
  ASSERT_TRUE(a.has_value());
  EXPECT_NE(a->markdown.find("Short note."), std::string::npos);
  EXPECT_EQ(a->warnings, std::vector<std::string>{"正文识别置信度较低"});
  auto doc = page.Doc();
  EXPECT_EQ((*doc)->FindTag("nav"), nullptr);  // the pruning changed the page's own tree
  EXPECT_EQ((*doc)->FindTag("form"), nullptr);

  fetch::Page empty("https://example.org/", "http", "<body><script>x()</script><div> </div></body>");
  auto none = Extract(empty, "https://example.org/");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsError(none.error(), ErrNoContent));
}

// What a reader sees of a page stays, whatever the markup hides from screen readers or names
// for its widgets: formulas drawn as pictures beside a hidden MathML copy, MathJax markup whose
// menu class sounds like navigation, and figures whose class says they can be shared.
TEST(Web, FormulasAndFiguresAReaderSees) {
  const std::string prose =
      "<p>Matrices of this kind have real eigenvalues, which is why they appear, again and again, in "
      "physics, statistics and the theory of quadratic forms.</p>";
  // A formula picture: alt text is the TeX source; the MathML copy is hidden from the eye.
  auto picture = [](std::string_view cls, std::string_view tex) {
    // The class decides the first case: the alt text "A" holds no TeX command, so only the word
    // "math" in the class marks the picture as a formula and spares it from the aria-hidden rule.
    return "<span class=\"formula-wrap\"><span style=\"display:none\"><math><mi>x</mi></math></span>"
           "<img src=\"/render/1.svg\" class=\"" +
           std::string(cls) + "\" aria-hidden=\"true\" alt=\"" + std::string(tex) + "\"></span>";
  };
  const std::string math =
      "<article><h1>Self-adjoint matrices</h1>" + prose + "<p>If the conjugate transpose of a matrix " +
      picture("math-fallback-inline skin-invert", "A") + " is denoted by " +
      picture("math-fallback-inline", "{\\displaystyle A^{H}}") +
      ", the property reads as follows, for every entry of the matrix and every index pair.</p>"
      "<div class=\"equation-box\"><p>" +
      picture("math-fallback-display", "A = A^{\\mathsf{H}}") + "</p></div>" +
      "<p>When <mjx-container class=\"MathJax CtxtMenu_Attached_0\"><mjx-math aria-hidden=\"true\">"
      "<mjx-mi></mjx-mi></mjx-math><mjx-assistive-mml><math><mi>a</mi><mo>≠</mo><mn>0</mn></math>"
      "</mjx-assistive-mml></mjx-container>, there are two solutions, and both of them are real.</p>" +
      prose + prose + "</article>";
  fetch::Page mathPage("https://example.org/hermitian", "http", "<html><body>" + math + "</body></html>");
  auto m = Extract(mathPage, "https://example.org/hermitian");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_NE(m->markdown.find("of a matrix $A$ is denoted by ${\\displaystyle A^{H}}$, the property"),
            std::string::npos)
      << m->markdown;
  EXPECT_NE(m->markdown.find("$A = A^{\\mathsf{H}}$"), std::string::npos) << m->markdown;
  // The container's class contains "menu", which would count as clutter if it did not also name a
  // formula. The drawn mjx-math is empty and hidden, so the text comes once, from the assistive
  // MathML.
  EXPECT_NE(m->markdown.find("When a≠0, there are two solutions"), std::string::npos) << m->markdown;
  // Formula pictures become text between dollar signs and take no image number.
  EXPECT_TRUE(m->images.empty());
  EXPECT_TRUE(m->warnings.empty());

  // A photo essay: every figure carries a class that mentions shares, beside a real share bar.
  std::string essay = "<article><h1>On the whale coast</h1>";
  for (int i = 1; i <= 4; ++i) {
    essay += prose + "<figure class=\"element-image fig--has-shares photo-essay\"><a href=\"#img-" +
             std::to_string(i) + "\"><picture><img src=\"/photos/" + std::to_string(i) +
             ".jpg\" alt=\"Photo " + std::to_string(i) +
             "\"></picture></a>"
             "<figcaption>Caption " +
             std::to_string(i) + "</figcaption></figure>";
  }
  essay +=
      "<div class=\"social share-bar\"><a href=\"https://social.example/share?u=x\">"
      "<img src=\"/icons/share.png\" alt=\"Share\"></a> Share</div></article>";
  fetch::Page essayPage("https://example.org/essay", "http", "<html><body>" + essay + "</body></html>");
  auto e = Extract(essayPage, "https://example.org/essay");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // Four photos and not five: the share icon sits inside a link that leads off the page.
  ASSERT_EQ(e->images.size(), 4u) << e->markdown;
  EXPECT_EQ(e->images[3].url, "https://example.org/photos/4.jpg");
  EXPECT_EQ(e->markdown.find("Share"), std::string::npos) << e->markdown;
  EXPECT_TRUE(e->warnings.empty());
}

// An article whose pictures mostly did not survive the cleaning says so; thumbnails of links to
// other pages and icons are not the article's pictures and never call for it.
TEST(Web, WarnsWhenMostPicturesAreDropped) {
  const std::string prose =
      "<p>The harbour was quiet that morning, and the boats, painted in every colour of the coast, "
      "lay still on the water while the fishermen mended their nets.</p>";
  // Pictures in blocks that the cleaning takes for clutter: a gallery of pictures with no prose.
  std::string lost = "<article><h1>Harbour</h1>" + prose + prose + prose + "<div class=\"gallery\">";
  // The gallery ends up with four images and no paragraph. Since 0 is less than half of 4, the
  // cleaning removes it whole, which gives the 4 shown and 0 kept of the warning.
  for (int i = 1; i <= 4; ++i) lost += "<div><img src=\"/g/" + std::to_string(i) + ".jpg\"></div>";
  lost += "</div>" + prose + prose + "</article>";
  // The same prose beside teaser thumbnails and icons.
  std::string fine = "<article><h1>Harbour</h1>" + prose + prose + prose + "<ul class=\"more\">";
  // These links lead to other pages and not to picture files, and the icons declare 16, 24 and 20
  // pixels, within the limit of 48. The count of article pictures is therefore 0, and nothing can
  // be missing.
  for (int i = 1; i <= 4; ++i) {
    fine += "<li><a href=\"/other-" + std::to_string(i) + "\"><img src=\"/t/" + std::to_string(i) +
            ".jpg\"></a></li>";
  }
  fine +=
      "</ul><img src=\"/icons/a.png\" width=\"16\"><img src=\"/icons/b.png\" height=\"24\">"
      "<img src=\"/icons/c.png\" width=\"20\">" +
      prose + prose + "</article>";
  struct Case {
    std::string body;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {lost, {"正文图片可能不全：页面上的 4 张图片只保留了 0 张"}},
      {fine, {}},
  };
  for (const Case& c : cases) {
    fetch::Page page("https://example.org/harbour", "http", "<html><body>" + c.body + "</body></html>");
    auto a = Extract(page, "https://example.org/harbour");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->warnings, c.warnings) << a->markdown;
  }
}

TEST(Extract, ChoosesWeChatByContentMarker) {
  fetch::Page page("https://example.org/a", "http",
                   "<html><body><div id=\"js_content\"><p>微信文章的正文内容。</p></div>"
                   "<script>var msg_title = 'T';</script></body></html>");
  auto a = Extract(page, "https://example.org/a");
  ASSERT_TRUE(a.has_value());
  // The address is no WeChat link, so the js_content element alone selects this path. The title is
  // read from the script variable.
  EXPECT_EQ(a->kind, "wechat");
  EXPECT_EQ(a->title, "T");
}

// Nobody waits for an extraction whose context ended: it stops (in the parse, or in the search
// and conversion of a page parsed before) with the context's error, and says nothing else.
TEST(Web, AnEndedContextStopsTheWork) {
  std::string html =
      "<html><head><title>Long</title></head><body><article>" + Paragraphs(3000) + "</article></body></html>";
  Context ended = Context().WithCancel();
  ended.Cancel();

  fetch::Page unparsed("https://example.org/long", "http", html);
  auto stopped = Extract(ended, unparsed, "https://example.org/long");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(IsError(stopped.error(), ErrCanceled)) << stopped.error().Text();

  fetch::Page parsed("https://example.org/long", "http", html);
  // Parsing here, without the ended context, makes the next Extract start from a finished tree and
  // stop in a later stage.
  ASSERT_TRUE(parsed.Doc().has_value());
  stopped = Extract(ended, parsed, "https://example.org/long");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(IsError(stopped.error(), ErrCanceled)) << stopped.error().Text();
  // The converter reports no error of its own here; an ended context shows only as empty Markdown.
  EXPECT_TRUE(htmlmd::Convert(ended, **parsed.Doc(), "https://example.org/long").markdown.empty());

  // The page itself was fine all along.
  fetch::Page fresh("https://example.org/long", "http", html);
  auto whole = Extract(Context(), fresh, "https://example.org/long");
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  // Finding the last paragraph proves that the whole page was converted.
  EXPECT_NE(whole->markdown.find("paragraph number 2999"), std::string::npos);
}

}  // namespace
}  // namespace orvane::extract
