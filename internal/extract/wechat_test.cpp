/*
 * Checks DecodeJS and CoverageWarning directly, and the article reader through Extract on small
 * pages built in memory. Page wraps script variables and body markup in a shell with its own title
 * and account, so a test can leave a variable out and see which fallback takes over. The expected
 * values are those Extract returns, which can differ from what FromWeChat fills in, as with the
 * author and the key.
 */
#include <gtest/gtest.h>

#include "extract/extract.h"
#include "extract/internal.h"
#include "fetch/fetch.h"

namespace orvane::extract {
namespace {

TEST(DecodeJS, Escapes) {
  // Pairs of input and expected text. Raw strings keep the backslashes for DecodeJS to see;
  // "end\\" is an ordinary literal and ends in a single one. \xE4 is read as a code point, so it
  // comes out as the two UTF-8 bytes of ä.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},         {R"(a\'b\"c\\d\/e)", "a'b\"c\\d/e"},
      {R"(\n\r\t)", "\n\r\t"},    {R"(\u4e2d\u6587)", "中文"},
      {R"(\x41\xE4)", "A\u00e4"}, {R"(\ud83d\ude00)", "\ufffd\ufffd"},  // each half of a pair stands alone
      {R"(\u12)", "u12"},  // incomplete escape: the letter, then the rest
      {R"(\xZ1)", "xZ1"},         {R"(\b\0)", "b0"},
      {"end\\", "end\\"},         {R"(Tom &amp; Jerry \u0026lt;3)", "Tom & Jerry <3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeJS(in), want) << in;
}

// The shell has an og:title, a visible heading and a visible account name, but no js_content; a
// test that wants an ordinary article must pass that element in body.
std::string Page(std::string_view scripts, std::string_view body) {
  return "<html><head><meta property=\"og:title\" content=\"OG title\"></head><body>"
         "<h1 id=\"activity-name\"> Visible title </h1><a id=\"js_name\">Visible account</a>" +
         std::string(body) + "<script>" + std::string(scripts) + "</script></body></html>";
}

const char* kContent = "<div id=\"js_content\"><p>第一段正文，内容很充实。</p><p>第二段正文。</p></div>";

TEST(WeChat, ScriptMetadata) {
  // biz and mid start with an empty alternative, so the key comes out right only if the search
  // goes on to the second literal. idx is absent, hence the ":1" at the end of the expected key.
  std::string scripts = R"(
    var msg_title = 'It\'s \u4e2d &amp; more';
    var nickname = htmlDecode("Account");
    var author = "Account";
    var msg_desc = htmlDecode("Desc");
    var ct = "1700006400";
    var msg_link = "http://mp.weixin.qq.com/s/AbCdEfGhIjKl#rd";
    var biz = "" || "MzA5NDIzNzY1OQ==";
    var mid = "" || "2650000001";
  )";
  fetch::Page page("https://mp.weixin.qq.com/s?__biz=x", "http", Page(scripts, kContent));
  auto a = Extract(page, "https://mp.weixin.qq.com/s?__biz=x");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->kind, "wechat");
  EXPECT_EQ(a->title, "It's 中 & more");
  EXPECT_EQ(a->account, "Account");
  EXPECT_EQ(a->author, "Account");  // left out as the account's name, then filled from it
  EXPECT_EQ(a->description, "Desc");
  EXPECT_EQ(a->source, "微信公众号：Account");
  EXPECT_EQ(a->published, "2023-11-15 08:00");  // a whole UTC day shows 08:00 in China
  EXPECT_EQ(a->url, "https://mp.weixin.qq.com/s/AbCdEfGhIjKl");
  EXPECT_EQ(a->sourceKey, "wx:MzA5NDIzNzY1OQ==:2650000001:1");
  EXPECT_NE(a->markdown.find("第一段正文"), std::string::npos);
}

TEST(WeChat, FallbacksFromThePage) {
  std::string scripts = R"(
    var createTime = '2024-01-02 03:04';
    var ct = "17000064";
    var author = "Writer";
    var msg_link = "https://mp.weixin.qq.com/s?__biz=a&mid=1&idx=1";
    var biz = "MzA5NDIzNzY1OQ==";
  )";
  // With no msg_title or nickname in the scripts, the title comes from og:title, ahead of the
  // visible heading, and the account from js_name.
  fetch::Page page("https://mp.weixin.qq.com/s/x", "http", Page(scripts, kContent));
  auto a = Extract(page, "https://mp.weixin.qq.com/s/x");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->title, "OG title");
  EXPECT_EQ(a->account, "Visible account");
  EXPECT_EQ(a->author, "Writer");
  EXPECT_EQ(a->published, "2024-01-02 03:04");        // kept as the page wrote it
  EXPECT_EQ(a->url, "https://mp.weixin.qq.com/s/x");  // a link without a slug is ignored
  EXPECT_EQ(a->sourceKey, "wx:s:x");                  // no message id: no key of its own

  // Built without Page, because its og:title would hide the last title fallback, the activity-name
  // heading.
  fetch::Page bare("https://mp.weixin.qq.com/s/y", "http",
                   "<body><h1 id=\"activity-name\">Seen</h1>" + std::string(kContent) +
                       "<script>var ct = '17000064';</script></body>");
  auto b = Extract(bare, "https://mp.weixin.qq.com/s/y");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->title, "Seen");
  EXPECT_EQ(b->published, "");  // eight digits are not a time
}

TEST(WeChat, PictureMessageAndMissingBody) {
  // The \x26 in the first address must decode to "&". The empty second address must not use up a
  // number, so b.jpg is picture 2.
  std::string scripts = R"(
    var msg_desc = "Pictures of the day";
    window.picture_page_info_list = [{cdn_url: 'https://mmbiz.qpic.cn/a.jpg?x=1\x26y=2'}, {cdn_url: ''},
                                     {cdn_url: 'https://mmbiz.qpic.cn/b.jpg'}];
  )";
  fetch::Page page("https://mp.weixin.qq.com/s/p", "http", Page(scripts, ""));
  auto a = Extract(page, "https://mp.weixin.qq.com/s/p");
  ASSERT_TRUE(a.has_value());
  // Ends in one newline although ReadPictureMessage writes two after each picture: this is the
  // text as Extract hands it out.
  EXPECT_EQ(a->markdown, "Pictures of the day\n\n![](orvane-img:1)\n\n![](orvane-img:2)\n");
  ASSERT_EQ(a->images.size(), 2u);
  EXPECT_EQ(a->images[0].url, "https://mmbiz.qpic.cn/a.jpg?x=1&y=2");
  EXPECT_EQ(a->stats.imageRefs, 2);
  EXPECT_EQ(a->warnings, std::vector<std::string>{"图文消息：只保存了描述和图片"});

  // Two ways to have no content: the first page has neither js_content nor a picture list, so a
  // title alone is not enough; the second has the element, but it holds only a space.
  for (const std::string& html :
       {Page("var msg_title = 'x';", ""), Page("", "<div id=\"js_content\"> </div>")}) {
    fetch::Page none("https://mp.weixin.qq.com/s/n", "http", html);
    auto r = Extract(none, "https://mp.weixin.qq.com/s/n");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), ErrNoContent));
  }
}

TEST(WeChat, CoverageWarning) {
  // 0.965 shows the percentage being cut to 96, and 0.97 is the exact point where the warning
  // stops.
  const std::pair<double, std::string> cases[] = {
      {0.965, "正文覆盖率偏低：96%"}, {0.5, "正文覆盖率偏低：50%"}, {0.97, ""}, {1, ""}, {0, ""}};
  for (const auto& [coverage, want] : cases) EXPECT_EQ(CoverageWarning(coverage), want) << coverage;
}

}  // namespace
}  // namespace orvane::extract
