/*
 * Pins down how fetched pages are judged and how their visible text, title and nodes are found.
 * The judging tests are tables: a helper wraps each input in a Page, Judge returns a verdict and a
 * reason, and both are compared with the row. One helper builds pages as fetched HTML, the other
 * as reader markdown, and some limits and priorities differ between the two. Several rows come in
 * pairs on either side of a limit, so a shifted limit fails under the row's name. The remaining
 * tests call the text and search helpers directly.
 */
#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "fetch/internal.h"
#include "html/node.h"

namespace orvane::fetch {
namespace {

// Counts units, not bytes: Repeat("字", 199) is 199 characters but 597 bytes, so a judge that
// measured bytes would fail the limit rows.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

Judgement JudgeHTML(Kind kind, std::string html) {
  return Judge(kind, Page("https://x.example/", "http", std::move(html)));
}

Judgement JudgeMD(Kind kind, std::string md) {
  return Judge(kind, Page("https://x.example/", "jina", std::move(md), true));
}

struct Case {
  std::string name;
  std::string input;
  std::string verdict;
  std::string reason;
};

// Nine characters are too few and ten are enough, while an image with a source passes without
// text. When a page holds both a removal notice and a verification notice, the removal notice must
// win here; the reader markdown table expects the reverse.
TEST(Judge, WeChatPages) {
  std::vector<Case> cases = {
      {"image only", "<div id=js_content><img data-src='' src='a.png'></div>", "ok", ""},
      {"nine characters", "<div id=js_content>一二三四五六七八九</div>", "empty", "no_js_content"},
      {"ten characters", "<div id=js_content>一二三四五六七八九十</div>", "ok", ""},
      {"image without a source", "<div id=js_content><img data-src=''>短</div>", "empty", "no_js_content"},
      {"hidden text does not count", "<div id=js_content><script>一二三四五六七八九十</script></div>",
       "empty", "no_js_content"},
      {"picture post", "<script>var picture_page_info_list = [{cdn_url: 'x'}]</script>", "ok",
       "picture_post"},
      {"gone before verify", "<p>该内容已被删除</p><p>环境异常</p>", "gone", "该内容已被删除"},
      {"longest marker first", "<p>此内容因违规无法查看</p>", "gone", "此内容因违规无法查看"},
      {"verification", "<p>当前环境异常，完成验证后即可继续访问</p>", "blocked", "wechat_verify"},
  };
  for (const auto& c : cases) {
    Judgement j = JudgeHTML(Kind::WeChat, c.input);
    EXPECT_EQ(ToText(j.verdict), c.verdict) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
  }
}

// Bytes that are no text, as a server may send them under text/html: raw, or after a
// single-byte decoder turned them into valid UTF-8.
std::string Noise(bool latin1) {
  std::string out = "<html><body><p>";
  // The fixed start value gives the same bytes on each run, so a failure can be repeated. Unsigned
  // arithmetic wraps, which the generator relies on.
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short cycles.
    auto b = static_cast<unsigned char>(x >> 24);
    if (!latin1 || b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Two-byte UTF-8 form of a value from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

TEST(Judge, WebPages) {
  // The title is page text that must not be counted: 199 characters plus the seven of "Article"
  // would make 206 and pass the limit of 200, yet that row expects too_short.
  auto body = [](std::string text, std::string title = "Article") {
    return "<html><head><title>" + title + "</title></head><body><p>" + text + "</p></body></html>";
  };
  std::string filler = Repeat("a", 1000);
  // The captcha rows fix two conditions. The word blocks a page of 1400 characters that starts
  // with it, but not one of 1600, and not one of 1399 where it comes after 700 others.
  std::vector<Case> cases = {
      {"challenge title", body(Repeat("x", 40), "Just a moment..."), "blocked", "challenge:just a moment"},
      {"chinese challenge", body("请完成验证后继续"), "blocked", "challenge:请完成验证"},
      {"long page mentions captcha", body("captcha " + Repeat("b", 1592)), "ok", ""},
      {"short page, captcha early", body("captcha " + Repeat("b", 1392)), "blocked", "challenge:captcha"},
      {"short page, captcha late", body(Repeat("b", 700) + " captcha " + Repeat("b", 690)), "ok", ""},
      {"199 characters", body(Repeat("字", 199)), "empty", "too_short"},
      {"200 characters", body(Repeat("字", 200)), "ok", ""},
      {"spaces count one each", body(Repeat("字", 197) + " \t" + "字"), "ok", ""},
      {"hidden elements do not count",
       "<body>" + Repeat("字", 150) + "<script>" + filler + "</script><style>" + filler +
           "</style><noscript>" + filler + "</noscript><template>" + filler + "</template><svg><text>" +
           filler + "</text></svg></body>",
       "empty", "too_short"},
      {"zero-width marks do not count", body(Repeat("字\u200B\uFEFF", 150)), "empty", "too_short"},
      {"a stray control character", body(Repeat("字", 300) + "\x01\x02"), "ok", ""},
      {"random bytes", Noise(false), "empty", "not_text"},
      {"random bytes read as Latin-1", Noise(true), "empty", "not_text"},
  };
  for (const auto& c : cases) {
    Judgement j = JudgeHTML(Kind::Web, c.input);
    EXPECT_EQ(ToText(j.verdict), c.verdict) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
  }
}

TEST(Judge, ReaderMarkdown) {
  std::string header = "Title: T\nURL Source: https://x.example/\n";
  // The text before the filler is 31 characters long, so the reason, cut to 80, keeps 49 of the
  // 100 added letters.
  std::string longWarning = "Target URL returned Error 403: " + Repeat("w", 100);
  struct MDCase {
    std::string name;
    std::string kind;
    std::string input;
    std::string verdict;
    std::string reason;
  };
  // Only what follows "Markdown Content:" counts towards the length, here with a limit of 150
  // instead of 200: the 500 letters before it do not rescue a row with 149.
  std::vector<MDCase> cases = {
      {"warning with error", "web",
       header + "Warning: " + longWarning + "\nMarkdown Content:\n" + Repeat("m", 300), "blocked",
       "jina:" + longWarning.substr(0, 80)},
      {"only the first warning counts", "web",
       header + "Warning: This page maybe slow\nWarning: an ERROR\nMarkdown Content:\n" + Repeat("m", 150),
       "ok", ""},
      {"149 characters of content", "web", Repeat("h", 500) + "\nMarkdown Content:\n" + Repeat("文", 149),
       "empty", "too_short"},
      {"150 characters of content", "web", header + "Markdown Content:\n" + Repeat("文", 150), "ok", ""},
      {"wechat: verify before gone", "wechat", "Markdown Content:\n该内容已被删除 环境异常", "blocked",
       "wechat_verify"},
      {"wechat: gone", "wechat", "Markdown Content:\n此内容因违规无法查看", "gone", "此内容因违规无法查看"},
      {"web ignores wechat markers", "web", "Markdown Content:\n该内容已被删除", "empty", "too_short"},
  };
  for (const auto& c : cases) {
    Judgement j = JudgeMD(c.kind == "wechat" ? Kind::WeChat : Kind::Web, c.input);
    EXPECT_EQ(ToText(j.verdict), c.verdict) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
  }
}

TEST(VisibleText, BreaksBlocksAndMapsSpaces) {
  Page page(
      "u", "http",
      "<body><div>a<p>b</p>c</div><span>d\te</span><br><ul><li>f</li></ul><table><tr><td>g</td></tr></table>"
      "<h2>h</h2>\u00A0i\u200Bj</body>");
  auto doc = page.Doc();
  // Stops the test here on a failed parse, since the lines below dereference doc.
  ASSERT_TRUE(doc);
  // A block adds its space after its end and none before its start, hence "ab c". The two spaces
  // before "ij" come from the closing heading and the no-break space, so runs are not merged; the
  // zero-width mark vanishes.
  EXPECT_EQ(VisibleText(FindTag(*doc, "body")), "ab c d e f g h  ij");
  EXPECT_EQ(VisibleText(nullptr), "");
}

TEST(VisibleText, SurvivesDeepMarkup) {
  // Built by hand: the parser itself is slow on such trees, and the walk is what is tested here.
  html::Document doc;
  // Wraps the text from the inside out, one span per turn. A walk that called itself for each
  // level would need a million stack frames here.
  html::Node* n = doc.CreateText("x");
  for (int i = 0; i < 1000000; ++i) {
    html::Node* parent = doc.CreateElement("span");
    parent->AppendChild(n);
    n = parent;
  }
  doc.Root()->AppendChild(n);
  EXPECT_EQ(VisibleText(doc.Root()), "x");
}

TEST(Helpers, TitleAndSearch) {
  Page page("u", "http",
            "<head><title>\n  Hello  </title></head><body><p id=a>1</p><div><p id=A>2</p></div></body>");
  auto doc = page.Doc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(TitleOf(*doc), "Hello");
  // Ids are compared with their case: the paragraph with id "a" comes first but must not match.
  EXPECT_EQ(FindByID(*doc, "A")->Text(), "2");
  EXPECT_EQ(FindByID(*doc, "missing"), nullptr);
  EXPECT_EQ(FindTag(*doc, "p")->Text(), "1");
  // The title lies in the head, so a search that starts at the body finds none and gives an empty
  // string.
  EXPECT_EQ(TitleOf(FindTag(*doc, "body")), "");

  // Copies share one parse.
  Page copy = page;
  EXPECT_EQ(*copy.Doc(), *doc);
}

}  // namespace
}  // namespace orvane::fetch
