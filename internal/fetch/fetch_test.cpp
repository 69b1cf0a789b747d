/*
 * Checks page fetching from its small text helpers up to whole fetches. The helper tests compare
 * results with tables of inputs and wanted values. Tests that need a site start a real HTTP server
 * inside a private network, point the fetcher's resolver at it and compare the Outcome: verdict,
 * user-facing message and list of attempts. A scenario there is a path in the server's handler, so
 * a handler branch and the expectations for its path must change together. Article lengths are
 * picked against the page judge's character limits. Where the network cannot be made, those tests
 * are skipped.
 */
#include "fetch/fetch.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <atomic>

#include "fetch/fetch_test_util.h"
#include "fetch/internal.h"

namespace orvane::fetch {
namespace {

using namespace std::chrono_literals;
using testing::kTestHost;
using testing::MapResolver;
using testing::Serve;

// Here n counts copies of the unit, not bytes: 300 copies of "文" are 300 characters but 900 bytes
// of UTF-8.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Turns UTF-8 test text into the bytes a site in another encoding would send. ICU is called twice:
// first with no buffer, to learn the length, then with a buffer of exactly that size. The filled
// buffer has no room for a terminating zero, which ICU reports as a warning, so U_FAILURE stays
// false.
std::string Encode(std::string_view utf8, const char* to) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = ucnv_convert(to, "UTF-8", nullptr, 0, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  std::string out(static_cast<size_t>(need), '\0');
  // The measuring call leaves a buffer-overflow error behind, and ICU functions return at once
  // when handed a failed code. Without this reset the second call would write nothing.
  err = U_ZERO_ERROR;
  ucnv_convert(to, "UTF-8", out.data(), need, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  EXPECT_FALSE(U_FAILURE(err)) << u_errorName(err);
  return out;
}

// ---- pure helpers ----

TEST(ShortErr, KeepsTheLabelAndTheTailOfLongMessages) {
  // 80 + 2 + 18 = 100 bytes: too long to be kept whole, so the part after the last ": " is what
  // remains.
  std::string long100 = Repeat("x", 80) + ": " + Repeat("y", 18);
  // There is no ": " to cut at, so the 160-byte limit applies and 40 of the 200 bytes are lost.
  std::string long200 = Repeat("z", 200);
  // 30 + 2 + 28 = 60 bytes: short enough to stay whole although it has a ": ".
  std::string short60 = Repeat("a", 30) + ": " + Repeat("b", 28);
  EXPECT_EQ(ShortErr(Error(long100)), Repeat("y", 18));
  EXPECT_EQ(ShortErr(Error(short60)), short60);
  EXPECT_EQ(ShortErr(Error(long200)), Repeat("z", 160));
  EXPECT_EQ(ShortErr(Wrap(Error("refused"), "Get \"{}\"", Repeat("u", 90))), "refused");
  // The step's own label stays in front of the cause, however long the path between them.
  EXPECT_EQ(ShortErr(Error("chrome: start /" + Repeat("t", 90) + "/browser: No such file or directory")),
            "chrome: No such file or directory");
  // At 108 bytes this is longer than the 100-byte message above, yet nothing goes: the label and
  // the tail meet at the sole ": ", and the whole is still under 160 bytes.
  EXPECT_EQ(ShortErr(Error("chrome: " + Repeat("e", 100))), "chrome: " + Repeat("e", 100));
}

// The two checks are independent, so a link can pass one and fail the other. Text that is no link
// at all gets the refusing answer from both: not public, and carrying credentials.
TEST(ReaderService, OnlyPublicLinksWithoutCredentials) {
  struct Case {
    std::string link;
    bool isPublic;
    bool credentials;
  };
  std::vector<Case> cases = {
      {"https://news.example.com/a?id=1", true, false},
      {"https://news.example.com./a", true, false},
      {"https://x.example.com/?access_token=1", true, true},
      {"https://x.example.com/?Sig=1", true, true},
      {"https://x.example.com/?my%5Fapi_key=1", true, true},
      {"https://x.example.com/?q=token", true, false},
      {"https://user@x.example.com/", true, true},
      {"https://user:pw@x.example.com/", true, true},
      {"http://router.corp/", false, false},
      {"http://nas/", false, false},
      {"http://printer.LOCAL./", false, false},
      {"http://192.168.1.1/", false, false},
      {"http://10.1.2.3/", false, false},
      {"http://100.64.0.1/", true, false},
      {"http://8.8.8.8/", true, false},
      {"http://[fd00::1]/", false, false},
      {"http://[2001:db8::1]/", true, false},
      {"http://[::ffff:127.0.0.1]/", false, false},
      {"http://[::10.1.2.3]/", false, false},
      {"http://[64:ff9b::192.168.1.1]/", false, false},
      {"http://[64:ff9b::8.8.8.8]/", true, false},
      {"http://[::]/", false, false},
      {"not a link", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicURL(c.link), c.isPublic) << c.link;
    EXPECT_EQ(CarriesCredentials(c.link), c.credentials) << c.link;
  }
}

// Walks the order in which DecodeBody trusts its hints: byte-order mark, header, meta, then the
// bytes themselves. A wanted value is the whole document, so markup around the text has to survive
// decoding too.
TEST(Charset, DecodesDeclaredAndUndeclaredPages) {
  std::string zh =
      "这是一篇关于城市交通发展的文章，作者在文中讨论了地铁、公交和共享单车之间的关系，并且提出了自己的看法"
      "。";
  std::string tw =
      "這是一篇關於城市交通發展的文章，作者在文中討論了捷運、公車和共享單車之間的關係，並且提出了自己的看法"
      "。";
  std::string ja =
      "これは都市交通の発展についての記事です。著者は地下鉄とバスと自転車の関係について論じ、自分の考えを述べ"
      "ています。";
  // The extra head markup comes before the title, which keeps a meta declaration well within the
  // first 1024 bytes that are scanned for one.
  auto page = [](std::string_view head, std::string_view text) {
    return "<html><head>" + std::string(head) + "<title>t</title></head><body><p>" + std::string(text) +
           "</p></body></html>";
  };
  struct Case {
    std::string name;
    // The bytes as they would come off the wire, mostly built by Encode from the same page that is
    // wanted back.
    std::string raw;
    // An empty value stands for a response that has no content type.
    std::string contentType;
    std::string want;  // UTF-8
  };
  // Rows without a declaration double the sample text, which gives detection more to work with. A
  // decoded page keeps its old meta tag, so charset=gbk still stands in the wanted UTF-8 text. A
  // byte-order mark is dropped from the result. In the last row 0x93 and 0x94 are curly quotes in
  // windows-1252 but control codes in real ISO-8859-1, which shows which table was used.
  std::vector<Case> cases = {
      {"gbk by header", Encode(page("", zh), "GBK"), "text/html; charset=GBK", page("", zh)},
      {"gb2312 quoted in header", Encode(page("", zh), "GBK"), "text/plain; charset=\"gb2312\"",
       page("", zh)},
      {"gbk by meta charset", Encode(page("<meta charset=gbk>", zh), "GBK"), "text/html",
       page("<meta charset=gbk>", zh)},
      {"big5 by http-equiv",
       Encode(page("<meta http-equiv=Content-Type content='text/html; charset=big5'>", tw), "Big5"), "",
       page("<meta http-equiv=Content-Type content='text/html; charset=big5'>", tw)},
      {"shift_jis by meta", Encode(page("<meta charset=\"Shift_JIS\">", ja), "Shift_JIS"), "",
       page("<meta charset=\"Shift_JIS\">", ja)},
      {"undeclared gbk", Encode(page("", zh + zh), "GBK"), "", page("", zh + zh)},
      {"undeclared big5", Encode(page("", tw + tw), "Big5"), "", page("", tw + tw)},
      {"undeclared shift_jis", Encode(page("", ja + ja), "Shift_JIS"), "", page("", ja + ja)},
      {"undeclared utf-8", page("", zh), "", page("", zh)},
      {"header beats meta", page("<meta charset=gbk>", zh), "text/html; charset=utf-8",
       page("<meta charset=gbk>", zh)},
      {"unknown header label falls through", Encode(page("<meta charset=gbk>", zh), "GBK"),
       "text/html; charset=bogus", page("<meta charset=gbk>", zh)},
      {"bom beats header", "\xEF\xBB\xBF" + page("", zh), "text/html; charset=gbk", page("", zh)},
      {"utf-16le bom", Encode("\uFEFF" + page("", zh), "UTF-16LE"), "", page("", zh)},
      {"latin-1 means windows-1252", "caf\xE9 \x93q\x94", "text/html; charset=iso-8859-1",
       "caf\u00E9 \u201Cq\u201D"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBody(c.raw, c.contentType), c.want) << c.name;
}

TEST(Charset, PrescanFollowsTheByteRules) {
  struct Case {
    std::string html;
    // The converter name rather than the label in the page: gbk comes back as GB18030. Empty means
    // no usable declaration.
    std::string want;
  };
  // A declaration inside a comment or inside another attribute's value does not count, and of two
  // charset attributes the first wins. A utf-16le label gives UTF-8, because a tag that can be
  // read byte by byte cannot be in UTF-16. After 1020 spaces just the four bytes "<met" fall
  // within the first 1024, so that tag is not seen. An unfinished tag at the end of input gives an
  // empty answer.
  std::vector<Case> cases = {
      {"<meta charset=gbk>", "GB18030"},
      {"<META CHARSET='Big5'>", "Big5-HKSCS"},
      {"<!-- <meta charset=gbk> --><meta charset=euc-jp>", "EUC-JP"},
      {"<meta content='text/html; charset=gbk'>", ""},  // content needs the http-equiv pragma
      {"<meta content=\"text/html;charset=gbk\" http-equiv=\"content-type\">", "GB18030"},
      {"<meta charset=utf-16le>", "UTF-8"},
      {"<div title='<meta charset=gbk>'><meta charset=koi8-r>", "KOI8-R"},
      {"<meta charset=gbk charset=big5>", "GB18030"},
      {Repeat(" ", 1020) + "<meta charset=gbk>", ""},  // past the first kilobyte
      {"<meta charset=x-unknown>", ""},
      {"<meta", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrescanMeta(c.html), c.want) << c.html;
}

// ---- the ladder against a test host ----

struct Site {
  // Owns the running server. Set it before calling Base(), which asks it for the port.
  std::unique_ptr<httpx::Server> server;
  // The host is a name, not an address, so that requests go through the resolver given in the
  // options. Serve listens on port 0, so the system picks the port and it has to be read back
  // here.
  std::string Base() const { return fmt::format("http://news.example:{}", server->Port()); }
};

// One name leads to the test host and one to loopback; other names resolve to nothing. The second
// lets a test check that a harmless-looking name is judged by the address behind it.
Options TestOptions() {
  Options opt;
  opt.resolve = MapResolver({{"news.example", {kTestHost}}, {"inside.example", {"127.0.0.1"}}});
  opt.timeout = testkit::kPatience;
  return opt;
}

// The judge counts characters of the body and wants at least 200 for an article: 300 gives a
// readable page, 10 gives too_short. The title is outside the body and does not add to that count,
// but it is searched for challenge phrases.
std::string Article(std::string_view title, size_t chars) {
  return fmt::format("<html><head><title>{}</title></head><body><article><p>{}</p></article></body></html>",
                     title, Repeat("文", chars));
}

TEST(Fetch, RefusesUnsupportedLinksWithoutAttempts) {
  auto fetcher = New(TestOptions());
  // Covers a wrong scheme, a loopback address, an empty host, a name that resolves to loopback,
  // localhost itself and text that is no link.
  for (std::string link : {"ftp://news.example/a", "http://127.0.0.1/", "http:///nohost",
                           "http://inside.example/", "http://localhost:8080/", "not a link"}) {
    int reports = 0;
    Outcome out = fetcher.Fetch(Context(), link, [&](const Attempt&) { ++reports; });
    EXPECT_EQ(ToText(out.verdict), "error") << link;
    EXPECT_EQ(out.message, "不支持这个链接：只能抓取 http / https 的外部网页，不能指向本机或链路本地地址")
        << link;
    // The refusal comes before the first step of the ladder, so there is an error verdict but no
    // attempt, and the callback below is never called.
    EXPECT_TRUE(out.attempts.empty()) << link;
    EXPECT_EQ(reports, 0) << link;
  }
}

TEST(Fetch, PlainHTTPLadder) {
  // The braces become the body of a lambda. A failed ASSERT therefore leaves that lambda, which is
  // enough to end the scenario.
  ORVANE_IN_OWN_NETWORK({
    std::atomic<int> loopbackHits{0};
    auto loopback = Serve("127.0.0.1", [&](httpx::ResponseWriter& w, const httpx::Request&) {
      // A hit means that a redirect got through to loopback. The /home case ends by expecting
      // zero.
      ++loopbackHits;
      (void)w.Write("secret");
    });
    // Made before the server starts: building 20 MiB inside the handler can outlast the
    // fetcher's wait for headers on a busy machine.
    const std::string hugePage =
        Repeat("<p>" + Repeat("x", 1020) + "</p>", 20 << 10);  // 20 MiB, no content type
    Site site;
    site.server = Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& r) {
      // Lets /walls give the two plain steps different pages, so that their attempts end with
      // different reasons.
      bool desktop = r.headers.Get("User-Agent") == kDesktopUserAgent;
      // The Location is relative. The fetched page must report the absolute address it ended at,
      // not the one asked for.
      if (r.path == "/moved") {
        w.Header().Set("Location", "/article");
        w.WriteHeader(302);
      } else if (r.path == "/article") {
        // The charset stands in the header alone, since Article writes no meta tag. Finding the
        // 300 characters again shows that the header reached the decoder.
        w.Header().Set("Content-Type", "text/html; charset=gbk");
        (void)w.Write(Encode(Article("好文章", 300), "GBK"));
      } else if (r.path == "/deleted") {
        w.WriteHeader(404);
      } else if (r.path == "/pdf") {
        // The parameter after the media type must not show up in the reason or the message, which
        // name just application/pdf.
        w.Header().Set("Content-Type", "application/pdf; name=x");
        (void)w.Write("%PDF");
      } else if (r.path == "/walls") {
        // An empty shell for the desktop agent, a challenge for the phone.
        w.Header().Set("Content-Type", "text/html");
        (void)w.Write(desktop ? Article("shell", 10) : Article("Just a moment...", 10));
      } else if (r.path == "/broken") {
        w.WriteHeader(503);
      } else if (r.path == "/home") {
        // Points at a server that really listens, so a followed redirect would be counted rather
        // than fail unnoticed.
        w.Header().Set("Location", fmt::format("http://127.0.0.1:{}/", loopback->Port()));
        w.WriteHeader(302);
      } else if (r.path == "/login") {
        // A session cookie set by the redirect and checked by the page it leads to.
        w.Header().Add("Set-Cookie", "session=s1; Path=/; HttpOnly");
        // A cookie for a foreign domain, which the client has to reject.
        w.Header().Add("Set-Cookie", "other=x; Domain=elsewhere.example");
        w.Header().Set("Location", "/members");
        w.WriteHeader(302);
      } else if (r.path == "/members") {
        // The comparison is exact: a missing session cookie fails it, and so would the foreign
        // cookie sent along with it.
        if (r.headers.Get("Cookie") != "session=s1") {
          w.WriteHeader(403);
        } else {
          w.Header().Set("Content-Type", "text/html");
          (void)w.Write(Article("会员文章", 300));
        }
      } else if (r.path == "/huge") {
        (void)w.Write(hugePage);
      }
    });
    auto fetcher = New(TestOptions());
    std::vector<Attempt> reported;
    auto fetch = [&](std::string_view path, const Context& ctx = Context()) {
      // Starting from an empty list makes the size of reported the number of callbacks of this one
      // call. The fetcher itself is shared by all calls, which is what lets /members show that
      // cookies are not kept.
      reported.clear();
      return fetcher.Fetch(ctx, site.Base() + std::string(path),
                           [&](const Attempt& a) { reported.push_back(a); });
    };
    auto methods = [](const Outcome& out) {
      // Renders the attempts for failure output, such as "desktop_ua=gone(http_404) ".
      std::string s;
      for (const Attempt& a : out.attempts)
        s += a.method + "=" + std::string(ToText(a.verdict)) + "(" + a.reason + ") ";
      return s;
    };

    Outcome ok = fetch("/moved");
    ASSERT_TRUE(ok.OK()) << methods(ok);
    EXPECT_EQ(ToText(ok.kind), "web");
    EXPECT_EQ(ok.page->url, site.Base() + "/article");
    EXPECT_EQ(ok.page->method, "http");
    EXPECT_NE(ok.page->html.find(Repeat("文", 300)), std::string::npos);
    ASSERT_EQ(ok.attempts.size(), 1u);
    EXPECT_EQ(ok.attempts[0].method, "desktop_ua");
    EXPECT_EQ(ok.attempts[0].bytes, static_cast<int64_t>(ok.page->html.size()));
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(ok.message, "");

    Outcome member = fetch("/login");
    ASSERT_TRUE(member.OK()) << methods(member);
    EXPECT_EQ(member.page->url, site.Base() + "/members");
    EXPECT_EQ(member.attempts.size(), 1u);
    // Nothing is kept between calls: the page alone is refused on both plain steps.
    Outcome stranger = fetch("/members");
    EXPECT_EQ(stranger.message, "抓取失败：网站拒绝了请求（HTTP 403）") << methods(stranger);
    EXPECT_EQ(stranger.attempts.size(), 2u);

    Outcome gone = fetch("/deleted");
    EXPECT_EQ(ToText(gone.verdict), "gone");
    EXPECT_EQ(gone.message, "内容已被删除或无法访问（网页不存在，HTTP 404）");
    ASSERT_EQ(gone.attempts.size(), 1u);
    EXPECT_EQ(gone.attempts[0].reason, "http_404");
    EXPECT_FALSE(gone.page.has_value());

    Outcome pdf = fetch("/pdf");
    EXPECT_EQ(ToText(pdf.verdict), "error");
    EXPECT_EQ(pdf.message, "链接指向的不是网页，而是一个 PDF 文件（application/pdf），没法当文章收藏")
        << methods(pdf);
    EXPECT_EQ(pdf.attempts[0].reason, "not_html:application/pdf");
    EXPECT_TRUE(pdf.notAPage);

    Outcome walls = fetch("/walls");
    EXPECT_EQ(ToText(walls.verdict), "blocked") << methods(walls);
    EXPECT_EQ(walls.message, "页面被验证/反爬拦截");
    ASSERT_EQ(walls.attempts.size(), 2u);
    EXPECT_EQ(walls.attempts[0].reason, "too_short");
    EXPECT_EQ(walls.attempts[1].reason, "challenge:just a moment");
    EXPECT_EQ(reported.size(), 2u);

    Outcome broken = fetch("/broken");
    EXPECT_EQ(broken.message, "抓取失败：网站出错了（HTTP 503）");
    EXPECT_EQ(broken.attempts.size(), 2u);

    Outcome home = fetch("/home");
    EXPECT_EQ(ToText(home.verdict), "error");
    EXPECT_EQ(home.message, "页面把请求重定向到了本机或链路本地地址，已拒绝访问");
    EXPECT_EQ(home.attempts.size(), 1u);
    EXPECT_EQ(loopbackHits, 0);

    Outcome huge = fetch("/huge");
    ASSERT_TRUE(huge.OK()) << methods(huge);
    EXPECT_EQ(huge.page->html.size(), kMaxBody);

    Context cancelled = Context().WithCancel();
    cancelled.Cancel();
    Outcome stopped = fetch("/article", cancelled);
    EXPECT_EQ(stopped.message, "已取消");
    EXPECT_TRUE(stopped.attempts.empty());
  });
}

// Each way a capture fails ends in a reason the user can act on, in Chinese: a file rather than a
// page (which kind, by its media type or by its first bytes), a refused address however it is
// spelt, a name without an address, a site that does not answer. None of these is any better to
// the browser or the reader service, so the first attempt ends the climb.
TEST(Fetch, FailuresSayWhyInWordsTheUserKnows) {
  ORVANE_IN_OWN_NETWORK({
    Site site;
    site.server = Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& r) {
      // An empty type leaves the header unset, so the kind of file has to be told from the first
      // bytes.
      auto send = [&](std::string_view type, std::string body) {
        if (!type.empty()) w.Header().Set("Content-Type", std::string(type));
        (void)w.Write(body);
      };
      std::string noise;
      // 7919 is odd, so any 256 steps in a row give all 256 byte values. The result looks like
      // binary data but is the same on each run, and the largest product, about 15.8 million, fits
      // an int.
      for (int i = 0; i < 2000; ++i) noise += static_cast<char>((i * 7919) % 256);
      if (r.path == "/photo.jpg") send("image/jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF" + noise);
      if (r.path == "/clip") send("video/mp4", noise);
      if (r.path == "/untyped.pdf") send("", "%PDF-1.7\n" + noise);
      if (r.path == "/untyped.png") send("", "\x89PNG\r\n\x1a\n" + noise);
      if (r.path == "/blob") send("", noise);
      // Far longer than the 1 s limit of the impatient fetcher, the one used for this path.
      if (r.path == "/slow") r.context.SleepFor(10s);
      if (r.path == "/limited") w.WriteHeader(429);
      if (r.path == "/private") w.WriteHeader(401);
    });
    Options opt = TestOptions();
    // A browser that cannot start and a reader service out of reach: any step past the first
    // would show in the attempts.
    opt.headlessBrowser = true;
    opt.chromePath = "/nonexistent/browser";
    opt.jinaFallback = true;
    auto fetcher = New(opt);
    // Only the site that does not answer meets a short limit: the others answer at once, however
    // busy the machine.
    opt.timeout = 1s;
    auto impatient = New(opt);
    struct Case {
      std::string link;
      std::string message;
      // Set where the answer was a file. It stays false for refusals and network failures, where
      // the link might still lead to a page.
      bool notAPage = false;
      // Shows how far the climb went: 0 when the link is refused up front, 1 when the first
      // attempt settles it, and 4 when both plain steps, the browser and the reader service were
      // tried.
      size_t attempts = 1;
    } cases[] = {
        {site.Base() + "/photo.jpg", "链接指向的不是网页，而是一张图片（image/jpeg），没法当文章收藏", true},
        {site.Base() + "/clip", "链接指向的不是网页，而是一段视频（video/mp4），没法当文章收藏", true},
        {site.Base() + "/untyped.pdf", "链接指向的不是网页，而是一个 PDF 文件，没法当文章收藏", true},
        {site.Base() + "/untyped.png", "链接指向的不是网页，而是一张图片，没法当文章收藏", true},
        {site.Base() + "/blob", "链接指向的不是网页，而是一个文件，没法当文章收藏", true},
        {site.Base() + "/slow", "抓取失败：网站 1 秒内没有响应"},
        {"http://nowhere.invalid/a", "抓取失败：找不到这个网站（域名无法解析）"},
        // A refusal may be the agent's: the later steps still run, and the first one's words stay.
        {site.Base() + "/limited", "抓取失败：网站限制了访问频率（HTTP 429）", false, 4},
        {site.Base() + "/private", "抓取失败：网站要求先登录（HTTP 401）", false, 4},
        {fmt::format("http://１２７.０.０.１:{}/", site.server->Port()),
         "不支持这个链接：只能抓取 http / https 的外部网页，不能指向本机或链路本地地址", false, 0},
        {fmt::format("http://１２７．０．０．１:{}/", site.server->Port()),
         "不支持这个链接：只能抓取 http / https 的外部网页，不能指向本机或链路本地地址", false, 0},
    };
    for (const auto& c : cases) {
      bool slow = c.link.ends_with("/slow");
      Outcome out = (slow ? impatient : fetcher).Fetch(Context(), c.link, nullptr);
      EXPECT_EQ(out.message, c.message) << c.link;
      EXPECT_FALSE(out.OK()) << c.link;
      EXPECT_EQ(out.notAPage, c.notAPage) << c.link;
      EXPECT_EQ(out.attempts.size(), c.attempts) << c.link;
    }
  });
}

// A link whose host resolves only to addresses of the local network never goes to the reader
// service, even when every other step failed.
TEST(Fetch, PrivateHostsStayOffTheReaderService) {
  // A private address rather than loopback: the guard lets the plain steps reach it, so the climb
  // can get as far as the reader service.
  constexpr const char* kIntranet = "10.20.30.40";
  // Called directly because ORVANE_IN_OWN_NETWORK sets up kTestHost alone, and this test needs
  // another address.
  bool ran = testkit::InOwnNetwork({kIntranet}, [&] {
    // A server that answers, but with nothing to take: the climb goes on to its last step.
    auto server =
        Serve(kIntranet, [](httpx::ResponseWriter& w, const httpx::Request&) { w.WriteHeader(503); });
    ASSERT_TRUE(server);
    Options opt = TestOptions();
    opt.jinaFallback = true;
    // Replaces the resolver from TestOptions, so news.example has no address in this test.
    opt.resolve = MapResolver({{"intranet.example", {kIntranet}}});
    auto fetcher = New(opt);
    Outcome out = fetcher.Fetch(Context(),
                                fmt::format("http://intranet.example:{}/wiki/page", server->Port()), nullptr);
    EXPECT_FALSE(out.OK());
    // Has to be an ASSERT: back() on an empty list is undefined.
    ASSERT_FALSE(out.attempts.empty());
    EXPECT_EQ(out.attempts.back().method, "jina");
    // The refused step is still recorded as an attempt, with a reason that tells it apart from a
    // failed request to the service.
    EXPECT_EQ(out.attempts.back().reason, "jina_private_host");
  });
  // Stands outside the lambda, because GTEST_SKIP returns from the function it is in and has to
  // end the test itself.
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";
}

TEST(Fetch, AttemptAsJSON) {
  // An empty reason is left out, while bytes and ms are written even when zero, as the second case
  // shows. The comparison is on text, so key order matters as well.
  EXPECT_EQ(ToJSON({.method = "chrome", .verdict = Verdict::Ok, .bytes = 12, .ms = 3}),
            R"({"method":"chrome","verdict":"ok","bytes":12,"ms":3})");
  EXPECT_EQ(ToJSON({.method = "jina", .verdict = Verdict::Error, .reason = "jina_http_502"}),
            R"({"method":"jina","verdict":"error","reason":"jina_http_502","bytes":0,"ms":0})");
}

}  // namespace
}  // namespace orvane::fetch
