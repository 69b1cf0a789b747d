#include "textutil/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::textutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One table of links as users paste them: the cleaned link and the de-duplication key must be
// exact to the byte, since keys written by other tools are matched against them.
TEST(Links, CleanAndSourceKey) {
  struct Case {
    std::string link, clean, key;
  } cases[] = {
      // scheme, case, default port, fragment, tracking parameters
      {"  HTTPS://Site.EXAMPLE:443/a/b?utm_source=x&id=7#section  ", "https://site.example/a/b?id=7",
       "site.example/a/b?id=7"},
      {"site.example/x#/route", "https://site.example/x#/route", "site.example/x#/route"},
      {"www.Site.example/path/", "https://www.site.example/path/", "site.example/path"},
      {"http://www.site.example/a/", "http://www.site.example/a/", "site.example/a"},
      {"https://site.example/a", "https://site.example/a", "site.example/a"},
      {"https://site.example/app#!/x", "https://site.example/app#!/x", "site.example/app#!/x"},
      {"https://site.example/p#top", "https://site.example/p", "site.example/p"},
      {"https://app.example/#/list?id=1", "https://app.example/#/list?id=1", "app.example#/list?id=1"},
      {"https://Site.example:8080/a/", "https://site.example:8080/a/", "site.example:8080/a"},
      {"http://site.example:443/", "http://site.example:443/", "site.example:443"},
      // query: a removal re-sorts and re-encodes what is left; otherwise the query stays as typed
      {"https://site.example/p?z=1&utm_medium=m&a=2", "https://site.example/p?a=2&z=1",
       "site.example/p?a=2&z=1"},
      {"https://site.example/p?z=1&a=2", "https://site.example/p?z=1&a=2", "site.example/p?z=1&a=2"},
      {"https://news.example/story?from=timeline&id=3", "https://news.example/story?id=3",
       "news.example/story?id=3"},
      {"https://news.example/story?id=3&from=home", "https://news.example/story?id=3&from=home",
       "news.example/story?id=3&from=home"},
      {"https://s.example/p?tag=b&UTM_Campaign=c&tag=a&Ref=1", "https://s.example/p?Ref=1&tag=b&tag=a",
       "s.example/p?Ref=1&tag=b&tag=a"},
      {"https://s.example/p?utm_source=feed&fbclid=1&spm_id_from=2", "https://s.example/p", "s.example/p"},
      {"https://shop.example/item?id=42&name=%E4%B8%AD&gclid=abc",
       "https://shop.example/item?id=42&name=%E4%B8%AD", "shop.example/item?id=42&name=%E4%B8%AD"},
      {"https://s.example/search?q=中文&spm=a.b.c", "https://s.example/search?q=%E4%B8%AD%E6%96%87",
       "s.example/search?q=%E4%B8%AD%E6%96%87"},
      {"https://s.example/p?a=1;b=2&flag&utm_source=x",
       "https://s.example/p?a=1%3Bb%3D2&flag=", "s.example/p?a=1%3Bb%3D2&flag="},
      // non-ASCII paths, spaces and escapes: the link keeps valid escaping, the key is decoded
      {"https://blog.example/文章/第一篇",
       "https://blog.example/%E6%96%87%E7%AB%A0/%E7%AC%AC%E4%B8%80%E7%AF%87", "blog.example/文章/第一篇"},
      {"https://blog.example/%E6%96%87%E7%AB%A0/%E7%AC%AC%E4%B8%80%E7%AF%87",
       "https://blog.example/%E6%96%87%E7%AB%A0/%E7%AC%AC%E4%B8%80%E7%AF%87", "blog.example/文章/第一篇"},
      {"https://blog.example/%e6%96%87%e7%ab%a0/", "https://blog.example/%e6%96%87%e7%ab%a0/",
       "blog.example/文章"},
      {"https://site.example/my page?q=a b", "https://site.example/my%20page?q=a b",
       "site.example/my page?q=a b"},
      {"https://site.example/my page?q=a b&utm_source=x", "https://site.example/my%20page?q=a+b",
       "site.example/my page?q=a+b"},
      {"https://site.example/a%2Fb/c", "https://site.example/a%2Fb/c", "site.example/a/b/c"},
      {"https://例子.测试/a", "https://例子.测试/a", "例子.测试/a"},
      {"https://user:p%40ss@site.example/x", "https://user:p%40ss@site.example/x", "site.example/x"},
      // IPv6 hosts keep their brackets; only the scheme's default port goes
      {"http://[2001:DB8::1]:80/path?x=1", "http://[2001:db8::1]/path?x=1", "[2001:db8::1]/path?x=1"},
      {"https://[::1]:8443/a", "https://[::1]:8443/a", "[::1]:8443/a"},
      // punctuation after a link
      {"https://wiki.example/wiki/Foo_(bar)).", "https://wiki.example/wiki/Foo_(bar)",
       "wiki.example/wiki/Foo_(bar)"},
      {"https://site.example/a。", "https://site.example/a", "site.example/a"},
      {"https://site.example/q?x=[1]\"", "https://site.example/q?x=[1]", "site.example/q?x=[1]"},
      // WeChat articles: the slug form, the four-parameter form, and the rest left as it is
      {"https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv?scene=1#rd",
       "https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv", "wx:s:AbCdEfGhIjKlMnOpQrStUv"},
      {"http://weixin.qq.com/s/Slug1234567890abcd/", "https://mp.weixin.qq.com/s/Slug1234567890abcd",
       "wx:s:Slug1234567890abcd"},
      {"https://mp.weixin.qq.com/"
       "s?__biz=MzA5NDIzNzY1OQ==&mid=2650000001&idx=1&sn=abcdef&chksm=xyz&scene=21#wechat_redirect",
       "https://mp.weixin.qq.com/s?__biz=MzA5NDIzNzY1OQ==&mid=2650000001&idx=1&sn=abcdef",
       "wx:MzA5NDIzNzY1OQ==:2650000001:1"},
      {"https://mp.weixin.qq.com/s?__biz=MzA5%3D%3D&mid=1&idx=1&sn=x",
       "https://mp.weixin.qq.com/s?__biz=MzA5==&mid=1&idx=1&sn=x", "wx:MzA5==:1:1"},
      {"https://MP.weixin.qq.com/s?idx=2&__biz=MzA5==&mid=1&utm_source=x#frag",
       "https://mp.weixin.qq.com/s?idx=2&__biz=MzA5==&mid=1&utm_source=x", "wx:MzA5==:1:2"},
      {"https://mp.weixin.qq.com/mp/profile?id=1", "https://mp.weixin.qq.com/mp/profile?id=1",
       "mp.weixin.qq.com/mp/profile?id=1"},
      // nothing usable
      {"", "", ""},
      {"...", "", ""},
      {"https://", "", ""},
      {"https:///path", "", ""},
      {"http://exa mple.example/", "", ""},
      {"https://site.example/%zz", "", ""},
      {"https://site.example:80x/", "", ""},
      {"https://site.example/a\tb", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanURL(c.link), c.clean) << c.link;
    EXPECT_EQ(SourceKey(c.link), c.key) << c.link;
  }
}

TEST(Links, WeChatHelpersReadTheLinkAsGiven) {
  EXPECT_TRUE(IsWeChatArticle("https://mp.weixin.qq.com/s/AbC"));
  EXPECT_TRUE(IsWeChatArticle("https://weixin.qq.com/s?__biz=x"));
  EXPECT_FALSE(IsWeChatArticle("https://mp.weixin.qq.com/sx"));
  EXPECT_FALSE(IsWeChatArticle("https://evilmp.weixin.qq.com.example/s/AbC"));  // exact hosts, never suffixes
  EXPECT_FALSE(IsWeChatArticle("https://a.mp.weixin.qq.com/s/AbC"));
  EXPECT_FALSE(IsWeChatArticle("mp.weixin.qq.com/s/AbC"));  // no scheme, no host

  EXPECT_EQ(WeChatSlug("https://mp.weixin.qq.com/s//AbC/"), "AbC");
  EXPECT_EQ(WeChatSlug("https://mp.weixin.qq.com/s/"), "");
  EXPECT_EQ(WeChatSlug("https://site.example/s/AbC"), "");
  EXPECT_EQ(WeChatKey("https://mp.weixin.qq.com/s?__biz=B&mid=M&idx=I"), "wx:B:M:I");
  EXPECT_EQ(WeChatKey("https://mp.weixin.qq.com/s?__biz=B&mid=M&idx="), "");
}

TEST(Links, KeyVariants) {
  EXPECT_THAT(KeyVariants("AbCdEfGhIjKlMnOpQrSt"),
              ElementsAre("AbCdEfGhIjKlMnOpQrSt", "wx:s:AbCdEfGhIjKlMnOpQrSt"));
  EXPECT_THAT(KeyVariants(" https://site.example/a/ "),
              ElementsAre("https://site.example/a/", "site.example/a"));
  EXPECT_THAT(KeyVariants("HTTP://Site.example"), ElementsAre("http://site.example", "site.example"));
  EXPECT_THAT(KeyVariants("https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOp?x=1"),
              ElementsAre("https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOp", "AbCdEfGhIjKlMnOp",
                          "wx:s:AbCdEfGhIjKlMnOp", "mp.weixin.qq.com/s/AbCdEfGhIjKlMnOp"));
  EXPECT_THAT(KeyVariants("https://mp.weixin.qq.com/s?__biz=B&mid=M&idx=1&sn=S&scene=2"),
              ElementsAre("https://mp.weixin.qq.com/s?__biz=B&mid=M&idx=1&sn=S", "wx:B:M:1",
                          "mp.weixin.qq.com/s?__biz=B&mid=M&idx=1&sn=S"));
  for (const char* none : {"", "  ", "site.example/a", "word", "AbCdEfGhIjKlMnO",
                           "AbCdEfGhIjKlMnOpQrStUvWxYz0123456", "https://", "ftp://site.example/a"})
    EXPECT_THAT(KeyVariants(none), IsEmpty()) << none;
}

TEST(Links, ExtractFromFreeText) {
  EXPECT_THAT(ExtractURLs("(see https://wiki.example/wiki/Foo_(bar))."),
              ElementsAre("https://wiki.example/wiki/Foo_(bar)"));
  EXPECT_THAT(ExtractURLs("看这个：https://a.example/x，还有 www.b.example/y。https://a.example/x"),
              ElementsAre("https://a.example/x", "https://www.b.example/y"));
  EXPECT_THAT(ExtractURLs("<a href=\"https://x.example/?a=1&amp;b=2&amp;utm_source=z\">link</a>"),
              ElementsAre("https://x.example/?a=1&b=2"));
  EXPECT_THAT(ExtractURLs("mp.weixin.qq.com/s/AbCdEfGhIjKlMnOp 和 HTTPS://EXAMPLE.com/A"),
              ElementsAre("https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOp", "https://example.com/A"));
  EXPECT_THAT(ExtractURLs("glued:xhttps://glued.example/a 'http://q.example/x'"),
              ElementsAre("https://glued.example/a", "http://q.example/x"));
  EXPECT_THAT(ExtractURLs("https://a.example/x?utm_source=1\nhttps://a.example/x"),
              ElementsAre("https://a.example/x"));
  EXPECT_THAT(ExtractURLs("「https://c.example/路径」『www.d.example』"),
              ElementsAre("https://c.example/%E8%B7%AF%E5%BE%84", "https://www.d.example"));
  EXPECT_THAT(ExtractURLs("broken https://a.example/x\xffy byte"), ElementsAre("https://a.example/x%FFy"));
  EXPECT_THAT(ExtractURLs("no links, just https:// and www. and text"), IsEmpty());
}

}  // namespace
}  // namespace orvane::textutil
