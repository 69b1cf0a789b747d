/*
 * Exercises article image downloading as a whole and its parts on their own: type detection,
 * address canonicalization, placeholder rewriting, re-encoding in worker processes and the JSON
 * form of an item. Network tests run inside InOwnNetwork, where an ImageServer or StallingServer
 * plays the remote host and a Waits object supplies a Runtime that resolves fixture names and
 * records retry delays instead of sleeping. Such a test then compares several views of one run:
 * the returned items and Markdown, the files left on disk, and the requests the server received.
 * Where no private network can be made, these tests are skipped; the remaining ones need no
 * server.
 */
#include "images/images.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "httpx/server.h"
#include "images/internal.h"
#include "images/json.h"
#include "images/testutil.h"
#include "testkit/testkit.h"

namespace orvane::images {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using testing::HasSubstr;
// The machine's proxy settings must not reroute the fixture traffic.
using testkit::ProxyEnv;

constexpr const char* kPublicHost = "198.51.100.10";  // documentation range: public, exists nowhere
constexpr const char* kPrivateHost = "10.9.9.9";

// Runs fn in a private network whose loopback device also carries the public-class and the
// private-class host. The guard refuses loopback, so this is how the images reach it from a "real"
// host. False without the rights to make one.
bool InOwnNetwork(const std::function<void()>& fn) {
  return testkit::InOwnNetwork({kPublicHost, kPrivateHost}, fn);
}

// One scripted reply. The defaults make {.body = png} a plain 200, and {.status = 503} a failure
// with an empty body.
struct Answer {
  int status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the size shows only while reading
  // Runs on the serving side after the request is recorded and before anything is sent, so it can
  // hold the reply back or act while the client is waiting.
  std::function<void(const httpx::Request&)> before;
};

// Serves answers by request target (path and query); a target with several answers gives them in
// turn, the last repeating. Everything else is 404.
class ImageServer {
 public:
  explicit ImageServer(std::map<std::string, std::vector<Answer>> routes) : routes_(std::move(routes)) {
    auto server = httpx::Server::Listen(
        "0.0.0.0", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); });
    EXPECT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  std::string URL(std::string_view host, std::string_view target) const {
    return fmt::format("http://{}:{}{}", host, server_->Port(), target);
  }
  uint16_t Port() const { return server_->Port(); }

  // Matches the whole target, query included, so /a.png and /a.png?v=2 are counted apart. Copies
  // are handed out because seen_ may grow as soon as the lock is released.
  std::vector<httpx::Request> Seen(std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<httpx::Request> out;
    for (const auto& r : seen_) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

 private:
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
    // Stays in force when no route matches, so a test gets a 404 simply by leaving a target out of
    // the map.
    Answer answer{.status = 404, .body = "not here"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      if (auto it = routes_.find(r.target); it != routes_.end()) {
        // n is the number of earlier requests for this target. With the three answers of /flaky,
        // requests get indexes 0, 1, 2 and then 2 again. A route needs at least one answer, or
        // size() - 1 would wrap around.
        size_t n = served_[r.target]++;
        answer = it->second[std::min(n, it->second.size() - 1)];
      }
    }
    // Called with the lock released: a callback may block for seconds, as the one for /hang does,
    // and would otherwise hold up Seen and the other requests.
    if (answer.before) answer.before(r);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
    if (answer.chunked) (void)w.Flush();
  }

  std::map<std::string, std::vector<Answer>> routes_;
  // Guards served_ and seen_, which change with the requests; routes_ is fixed after construction.
  // Mutable so that the const Seen can lock it.
  mutable std::mutex mu_;
  std::map<std::string, size_t> served_;
  std::vector<httpx::Request> seen_;
  // Declared last and so destroyed first, while the maps and the mutex its handler uses still
  // exist.
  std::unique_ptr<httpx::Server> server_;
};

// Names the tests use, all on the namespace's public address.
netguard::Resolver FixtureNames() {
  return [](const Context&, const std::string& host) {
    // news.example serves only as a referer, the field that decides the network policy, so it
    // needs a public address although nothing is fetched from it. Other names get an empty list.
    if (host == "mmbiz.qpic.cn" || host == "news.example") return std::vector<std::string>{kPublicHost};
    return std::vector<std::string>{};
  };
}

// Retries wait for nothing; the waits asked for are kept.
struct Waits {
  // Guards asked, because downloads running side by side may call wait at the same time.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> asked;
  Runtime Make() {
    Runtime rt;
    rt.resolve = FixtureNames();
    // Captures this, so the Waits object must outlive the download that uses the Runtime. The
    // delay is recorded even when ctx has already ended; only the returned value tells the two
    // cases apart.
    rt.wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      asked.push_back(d);
      return !ctx.Done();
    };
    return rt;
  }
};

// Placeholders(2) gives "![p1](orvane-img:1)" and "![p2](orvane-img:2)", each ending in a newline.
// The pN label lets a test tell which placeholder a rewritten line came from.
std::string Placeholders(size_t n) {
  std::string md;
  for (size_t i = 1; i <= n; ++i) md += fmt::format("![p{0}](orvane-img:{0})\n", i);
  return md;
}

std::vector<htmlmd::Image> List(const std::vector<std::string>& urls) {
  std::vector<htmlmd::Image> out;
  // size() is read before the push, so numbering starts at 1 and image i pairs with the i-th line
  // of Placeholders. Repeated addresses keep separate numbers here; merging them is the download's
  // work.
  for (const auto& u : urls) out.push_back({int(out.size()) + 1, u, ""});
  return out;
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // A missing folder counts as empty, since directory_iterator would throw on it.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified, so sorting makes lists comparable. The order is by text:
  // image_11.png comes before image_2.png.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Detect, TellsImageTypesByTheirFirstBytes) {
  // 1021 blanks followed by "<svg>" leave just "<sv" within the first 1024 bytes, so the case sits
  // right on the limit rather than far beyond it.
  std::string s1024(1021, ' ');
  // Heads containing a zero byte carry an explicit length, as a plain literal would end at the
  // first one. "\x1c" and "ftyp" are separate literals because f is a hex digit and would be read
  // as part of the escape.
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {std::string("\x89PNG\r\n\x1a", 7), ""},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"\xFF\xD8", ""},
      {"GIF87a", "gif"},
      {"GIF89a...", "gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "webp"},
      {"RIFF....WEBX", ""},
      {"BM", "bmp"},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "avif"},
      {std::string("\0\0\0\x1c"
                   "ftypavis",
                   12),
       "avif"},
      {std::string("\0\0\0\x1c"
                   "ftypheix",
                   12),
       "heic"},
      {std::string("\0\0\0\x1c"
                   "ftypmif1",
                   12),
       "heic"},
      {std::string("\0\0\0\x1c"
                   "ftypisom",
                   12),
       ""},
      {std::string("II*\0", 4), "tiff"},
      {std::string("MM\0*", 4), "tiff"},
      {"<?xml version=\"1.0\"?>\n<SVG xmlns=\"http://www.w3.org/2000/svg\">", "svg"},
      {"<!doctype html><HTML><body><svg></svg>", ""},
      {s1024 + "<svg>", ""},  // past the first 1024 bytes
      {"<html>", ""},
      {"", ""},
  };
  // PrintToString escapes the unprintable bytes, so a failing row can be recognized in the log.
  for (const auto& c : cases) EXPECT_EQ(DetectExt(c.head), c.want) << testing::PrintToString(c.head);
}

// Addresses with the same key count as one picture. The /640 and /0 rows for mmbiz_png/abc share a
// key, so an article holding both downloads it once. On ordinary hosts a fragment is dropped from
// the key but a query is kept, because ?v=2 may be another picture.
TEST(Canonical, OneKeyPerPicture) {
  struct Case {
    const char* url;
    // On WeChat hosts: the host in lower case, the path with a final 640 turned into 0, then "?"
    // and the wx_fmt value, with nothing after "?" when there is none. The scheme and other
    // parameters are left out. A final 12345 is no size and stays.
    const char* key;
    // The address to ask for first. It keeps the scheme and the host's spelling, and of the query
    // only wx_fmt, encoded again: "a b" becomes a+b here but stays plain in the key. On other
    // hosts it is the address unchanged.
    const char* preferred;
  } cases[] = {
      {"https://mmbiz.qpic.cn/mmbiz_png/abc/640?wx_fmt=png&tp=webp", "mmbiz.qpic.cn/mmbiz_png/abc/0?png",
       "https://mmbiz.qpic.cn/mmbiz_png/abc/0?wx_fmt=png"},
      {"https://mmbiz.qpic.cn/mmbiz_png/abc/0?wx_fmt=png", "mmbiz.qpic.cn/mmbiz_png/abc/0?png",
       "https://mmbiz.qpic.cn/mmbiz_png/abc/0?wx_fmt=png"},
      {"https://MMBIZ.qpic.cn/mmbiz_jpg/abc/640", "mmbiz.qpic.cn/mmbiz_jpg/abc/0?",
       "https://MMBIZ.qpic.cn/mmbiz_jpg/abc/0"},
      {"https://wx.qlogo.cn/mmhead/abc/b.png?wx_fmt=a b&x=1", "wx.qlogo.cn/mmhead/abc/b.png?a b",
       "https://wx.qlogo.cn/mmhead/abc/b.png?wx_fmt=a+b"},
      {"https://mmbiz.qpic.cn/a/12345?wx_fmt=gif", "mmbiz.qpic.cn/a/12345?gif",
       "https://mmbiz.qpic.cn/a/12345?wx_fmt=gif"},
      {"https://ex.com/a.png#top", "https://ex.com/a.png", "https://ex.com/a.png#top"},
      {"https://ex.com/a.png?v=2", "https://ex.com/a.png?v=2", "https://ex.com/a.png?v=2"},
      {"https://qpic.cn.evil.example/a/640?wx_fmt=png", "https://qpic.cn.evil.example/a/640?wx_fmt=png",
       "https://qpic.cn.evil.example/a/640?wx_fmt=png"},
      {"http://bad host/%zz", "http://bad host/%zz", "http://bad host/%zz"},
  };
  for (const auto& c : cases) {
    Canonical got = Canonicalize(c.url);
    EXPECT_EQ(got.key, c.key) << c.url;
    EXPECT_EQ(got.preferred, c.preferred) << c.url;
  }
  EXPECT_TRUE(WechatHost("https://mmbiz.qpic.cn/x"));
  EXPECT_TRUE(WechatHost("https://mp.weixin.qq.com/s/x"));
  EXPECT_FALSE(WechatHost("https://example.org/x"));
  // An address that does not parse belongs to no host; above, it is likewise its own key and its
  // own preferred form.
  EXPECT_FALSE(WechatHost("http://bad host/%zz"));
}

TEST(RemoteOnly, RewritesEveryPlaceholderInOnePass) {
  // Number 1 is listed twice and the first entry wins. The address of number 2 contains
  // placeholder text for 12, which a second pass over the output could take for a real
  // placeholder.
  std::vector<htmlmd::Image> images = {{1, "https://a/1.png", ""},
                                       {12, "https://a/my pic (2).png", ""},
                                       {1, "https://a/other.png", ""},
                                       {2, "https://a/x)(orvane-img:12)", ""}};
  // Number 3 has no image, and 01 is not the way a placeholder writes 1, so both must come out
  // untouched.
  std::string md =
      "![](orvane-img:1) ![x](orvane-img:12) [](orvane-img:3) ![](orvane-img:01) ![](orvane-img:2)";
  // The remote addresses are link destinations: blanks and parentheses must not end them.
  EXPECT_EQ(RemoteOnly(md, images),
            "![](https://a/1.png) ![x](https://a/my%20pic%20%282%29.png) [](orvane-img:3) ![](orvane-img:01) "
            "![](https://a/x%29%28orvane-img:12%29)");
  EXPECT_EQ(RemoteOnly(md, {}), md);
}

// Each case sets one limit to zero and expects both images to be skipped with that limit's reason.
// No server is running, so an attempted fetch would show up as some other error.
TEST(Download, NothingIsFetchedPastTheBudgets) {
  testkit::TempDir dir;
  auto images = List({"http://198.51.100.10:1/a.png", "http://198.51.100.10:1/b.png"});
  std::string md = Placeholders(2);
  std::string remote = "![p1](http://198.51.100.10:1/a.png)\n![p2](http://198.51.100.10:1/b.png)\n";
  struct Case {
    const char* want;
    std::function<void(Runtime&)> tune;
  } cases[] = {
      {"skipped: time_budget", [](Runtime& rt) { rt.budget = 0ms; }},
      {"skipped: too_many_images", [](Runtime& rt) { rt.maxImages = 0; }},
      {"skipped: size_budget", [](Runtime& rt) { rt.maxTotalBytes = 0; }},
  };
  for (const auto& c : cases) {
    // A fresh Runtime for each case keeps the limits from adding up; otherwise the second case
    // could still report time_budget.
    Runtime rt;
    c.tune(rt);
    auto res = Download(Context(), md, images, dir.Path(), {}, rt);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->markdown, remote) << c.want;
    ASSERT_EQ(res->items.size(), 2u);
    for (const auto& item : res->items) EXPECT_EQ(item.err, c.want);
    EXPECT_EQ(res->saved, 0);
    EXPECT_EQ(res->failed, 2);
    EXPECT_TRUE(res->dir.empty());
    // With nothing saved, no empty images folder may be left beside the article.
    EXPECT_FALSE(std::filesystem::exists(dir / "images")) << c.want;
  }

  // Without images the text comes back as it is, even though it holds a placeholder, and the call
  // still succeeds.
  auto none = Download(Context(), "text ![](orvane-img:1)", {}, dir.Path(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->markdown, "text ![](orvane-img:1)");
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "images"));

  // A regular file stands where the article's folder should be, so "images" cannot be created
  // below it. This is an error of the whole call, unlike a failed image.
  testutil::WriteFile(dir / "file", "x");
  EXPECT_FALSE(Download(Context(), md, images, dir / "file", {}));  // the folder cannot be made
}

TEST(Download, ArticleImages) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    std::string png = PNG(Gradient(16, 16));
    std::string png2 = PNG(Gradient(20, 10));
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    // The limit below is 3000 bytes: /big and /stream are padded to 3001, one with a declared
    // length and one without, and /fits to exactly 3000. The zeros go after the PNG, so its type
    // is still recognized. png itself must be shorter than 3000 bytes, or the subtraction would
    // wrap.
    ImageServer server({
        {"/a.png", {{.body = png}}},
        {"/a.png?v=2", {{.body = png2}}},
        {"/mmbiz_png/pic/0?wx_fmt=png", {{.body = png2}}},
        {"/page.html", {{.body = "<!doctype html><html><body><svg></svg></body></html>"}}},
        {"/pic.svg", {{.body = svg}}},
        {"/big", {{.body = png + std::string(3001 - png.size(), '\0')}}},
        {"/stream", {{.body = png + std::string(3001 - png.size(), '\0'), .chunked = true}}},
        {"/fits", {{.body = png + std::string(3000 - png.size(), '\0'), .chunked = true}}},
    });
    auto pub = [&](std::string_view target) { return server.URL(kPublicHost, target); };
    // Only the /0 target has a route, so saving this picture depends on the /640 address being
    // rewritten before the request.
    std::string wechat = server.URL("mmbiz.qpic.cn", "/mmbiz_png/pic/640?wx_fmt=png&tp=webp");
    // Thirteen entries, eleven pictures: the second repeats the first apart from its fragment, and
    // the fifth is the canonical form of the fourth. Files carry the picture's number, so the
    // placeholder p13 ends up at image_11.
    auto images = List({
        pub("/a.png"),
        pub("/a.png#top"),
        pub("/a.png?v=2"),
        wechat,
        server.URL("mmbiz.qpic.cn", "/mmbiz_png/pic/0?wx_fmt=png"),
        pub("/page.html"),
        pub("/pic.svg"),
        pub("/big"),
        pub("/stream"),
        server.URL("127.0.0.1", "/a.png"),
        "ftp://198.51.100.10/a.png",
        pub("/gone"),
        pub("/fits"),
    });
    Waits waits;
    testkit::TempDir dir;
    // Compression is off so that extensions and contents stay those of the served bytes and can be
    // compared directly.
    Options opts{.maxBytes = 3000, .referer = "https://news.example/post", .disableCompress = true};
    auto res = Download(Context(), Placeholders(images.size()), images, dir.Path(), opts, waits.Make());
    // ASSERT_ macros return from the lambda, not from the test, so a failure here skips only the
    // checks up to the lambda's end.
    ASSERT_TRUE(res) << res.error().Text();

    // One row for each distinct picture; an empty file means it was not saved. The Chinese texts
    // say that access was refused and that only http / https links are supported.
    struct Want {
      const char* file;
      const char* err;
    } want[] = {
        {"image_1.png", ""},          {"image_2.png", ""},  {"image_3.png", ""},
        {"", "permanent: not_image"}, {"image_5.svg", ""},  {"", "permanent: too_large"},
        {"", "permanent: too_large"}, {"", "已拒绝访问"},   {"", "只支持 http / https 链接"},
        {"", "permanent: http_404"},  {"image_11.png", ""},
    };
    ASSERT_EQ(res->items.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
      const Item& item = res->items[i];
      EXPECT_EQ(item.n, int(i) + 1);
      EXPECT_EQ(item.file, want[i].file) << item.url;
      // An empty expectation needs its own branch, because HasSubstr("") would accept any error.
      if (*want[i].err) {
        EXPECT_THAT(item.err, HasSubstr(want[i].err)) << item.url;
      } else {
        EXPECT_EQ(item.err, "") << item.url;
        EXPECT_EQ(uint64_t(item.bytes), std::filesystem::file_size(dir / "images" / item.file));
      }
    }
    EXPECT_EQ(res->items[2].url, wechat);  // as it first appeared
    EXPECT_EQ(res->saved, 5);
    EXPECT_EQ(res->failed, 6);
    EXPECT_EQ(res->dir, dir / "images");
    EXPECT_EQ(FilesIn(dir / "images"), (std::vector<std::string>{"image_1.png", "image_11.png", "image_2.png",
                                                                 "image_3.png", "image_5.svg"}));
    // Same bytes as served, which also shows that item 3 did not get the contents of another
    // picture.
    EXPECT_EQ(ReadAll(dir / "images/image_3.png"), png2);

    std::string md = res->markdown;
    EXPECT_THAT(md,
                HasSubstr("![p1](images/image_1.png)\n![p2](images/image_1.png)\n![p3](images/image_2.png)\n"
                          "![p4](images/image_3.png)\n![p5](images/image_3.png)\n"));
    EXPECT_THAT(md, HasSubstr("![p6](" + pub("/page.html") + ")\n![p7](images/image_5.svg)\n"));
    EXPECT_THAT(md, HasSubstr("![p12](" + pub("/gone") + ")\n![p13](images/image_11.png)\n"));

    // Each picture was asked for once, the WeChat one at its original size and the way the
    // WeChat app asks; nothing reached the server through loopback.
    auto plain = server.Seen("/a.png");
    // One request stands for p1 and p2 together. The loopback entry asks for the same target, so a
    // count of two would also reveal that it got through.
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_THAT(std::string(plain[0].headers.Get("User-Agent")), HasSubstr("Chrome/124"));
    EXPECT_EQ(plain[0].headers.Get("Referer"), "https://news.example/post");
    auto wx = server.Seen("/mmbiz_png/pic/0?wx_fmt=png");
    ASSERT_EQ(wx.size(), 1u);
    EXPECT_THAT(std::string(wx[0].headers.Get("User-Agent")), HasSubstr("MicroMessenger"));
    EXPECT_EQ(wx[0].headers.Get("Referer"), "https://mp.weixin.qq.com/");
    EXPECT_TRUE(server.Seen("/mmbiz_png/pic/640?wx_fmt=png&tp=webp").empty());
    EXPECT_EQ(server.Seen("/gone").size(), 1u);
    EXPECT_EQ(server.Seen("/page.html").size(), 1u);
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

// Answers every connection with a header that promises a large picture, sends its first bytes and
// then goes silent until the client hangs up; counts the connections.
class StallingServer {
 public:
  StallingServer(const char* address, int64_t declared, std::string firstBytes)
      : declared_(declared), firstBytes_(std::move(firstBytes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    // sa left the port at 0, so bind chose one; getsockname writes it back into sa for the next
    // lines, in network byte order.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    // Started last, since Serve uses the listener and the stop pipe as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // The byte in the pipe wakes poll, which has no time limit. The descriptors are closed only
  // after the join, as Serve may be polling them until then.
  ~StallingServer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  int HungUp() const { return hungUp_; }

 private:
  void Serve() {
    // Slot 0 is the stop pipe, slot 1 the listener, and from slot 2 on come the open connections.
    // One thread serves them all, so the list needs no lock.
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (;;) {
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents) break;
      if (fds[1].revents) {
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          ++connections_;
          char buf[4096];
          (void)::recv(conn, buf, sizeof buf, 0);  // the request: one small packet
          // Content-Length states declared_ whatever the size of firstBytes_. The gap between the
          // two is what keeps the client waiting.
          std::string head =
              fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n{}",
                          declared_, firstBytes_);
          (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
          // The connection stays open and is watched for its end. Its revents is 0, so the loop
          // below passes over it until the next poll.
          fds.push_back({conn, POLLIN, 0});
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[512];
        // Zero means an orderly close and a negative value an error such as a reset; both end the
        // connection. Anything else the client sends is read and dropped.
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {  // the client hung up
          ++hungUp_;
          ::close(fds[i].fd);
          // Erasing moves the next entry into slot i, so i steps back and the loop's ++i visits
          // it: after erasing slot 2, i goes to 1 and then to 2 again. Starting at 2 keeps i from
          // wrapping.
          fds.erase(fds.begin() + long(i--));
        }
      }
    }
    // Closes what clients still hold open when the server is told to stop.
    for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int64_t declared_;
  std::string firstBytes_;
  int listener_ = -1;
  int port_ = 0;
  // The destructor writes to stop_[1]; Serve polls stop_[0].
  int stop_[2] = {-1, -1};
  // Atomic because Serve's thread counts while the test's thread reads.
  std::atomic<int> connections_{0};
  std::atomic<int> hungUp_{0};
  std::thread thread_;
};

TEST(Download, DeclaredOversizeIsRefusedFromTheHeaders) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    // 30 MB promised, a few bytes sent, then silence: waiting for the body would take until the
    // request's time limit, and a retry would ask again.
    StallingServer server(kPublicHost, 30'000'000, JPEG(Gradient(8, 8)).substr(0, 100));
    auto images = List({fmt::format("http://{}:{}/huge.jpg", kPublicHost, server.Port())});
    Waits waits;
    testkit::TempDir dir;
    // 25 << 20 is 26,214,400 bytes, below the 30,000,000 declared. The ten-minute time limit keeps
    // a timeout from standing in for the early refusal.
    Options opts{.maxBytes = 25 << 20, .timeout = std::chrono::minutes(10), .disableCompress = true};
    auto res = Download(Context(), Placeholders(1), images, dir.Path(), opts, waits.Make());
    ASSERT_TRUE(res) << res.error().Text();
    // The bytes sent are the start of a genuine JPEG, so the declared size is the only ground for
    // refusal.
    EXPECT_EQ(res->items[0].err, "permanent: too_large");
    EXPECT_EQ(server.Connections(), 1);
    // No wait was asked for, so no retry was even planned.
    EXPECT_TRUE(waits.asked.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "images"));
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

// Re-encoding in worker processes for one test; in this process again afterwards.
struct WorkerProcesses {
  // The setting holds for the whole process, so it is tied to this object's lifetime: a test that
  // left it behind would change how later tests re-encode.
  WorkerProcesses() { SetWorker({IMAGES_TEST_WORKER}); }
  ~WorkerProcesses() { SetWorker({}); }
};

TEST(Workers, AFaultEndsOnlyItsWorker) {
  testkit::TempDir dir;
  std::string png = PNG(Gradient(300, 200));
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "webp", or what the error says
    Context ctx = Context();
  } cases[] = {
      {"good.png", png, "webp"},
      {"hostile.png", png + "abort-in-the-decoder", "decoder_crashed: signal: Aborted"},
      {"after.png", png, "webp"},
      {"broken.png", png.substr(0, png.size() / 2), ""},  // the decoder's own words: not a fault
      // A worker that never answers is killed when the caller's time is up.
      {"stuck.png", png + "hang-in-the-decoder", std::string(ErrDeadlineExceeded.Text()),
       Context().WithTimeout(200ms)},
      {"last.png", png, "webp"},
  };
  // One pool serves the cases in order. The good pictures that follow a failure show that the pool
  // still works after it.
  WorkerPool pool({IMAGES_TEST_WORKER});
  Options opts = WithDefaults({});
  for (const auto& c : cases) {
    WriteFile(dir / c.name, c.bytes);
    auto webp = pool.Reencode(c.ctx, dir / c.name, opts);
    if (c.want == "webp") {
      ASSERT_TRUE(webp) << c.name << ": " << webp.error().Text();
      // A WebP file is a RIFF container: "RIFF", four bytes of size, then "WEBP" at offset 8.
      EXPECT_EQ(webp->substr(8, 4), "WEBP") << c.name;
    } else {
      ASSERT_FALSE(webp) << c.name;
      // Only the start of the text is compared, and an empty want matches any text, so for
      // broken.png it matters just that an error came back.
      EXPECT_THAT(webp.error().Text(), testing::StartsWith(c.want)) << c.name;
      // Only a crash carries kErrDecoderFault. An undecodable picture and an expired deadline must
      // not, since Download treats a crash and a plain decoding error differently.
      EXPECT_EQ(IsError(webp.error(), kErrDecoderFault), c.want.starts_with("decoder_crashed")) << c.name;
    }
  }
}

TEST(Download, ADecoderThatCrashesEndsOnlyItsPicture) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    // Must exist before Download runs and until it returns; the destructor then restores
    // re-encoding in this process, even after a failed ASSERT.
    WorkerProcesses workers;
    std::string png = PNG(Gradient(800, 600));
    std::string broken = png.substr(0, png.size() / 2);  // the header reads, the pixels do not
    // Trailing bytes after the picture's end are ignored by decoders; this worker aborts on them.
    std::string hostile = png + "abort-in-the-decoder";
    ImageServer server({{"/a.png", {{.body = png}}},
                        {"/hostile.png", {{.body = hostile}}},
                        {"/broken.png", {{.body = broken}}},
                        {"/b.png", {{.body = png}}}});
    auto pub = [&](std::string_view target) { return server.URL(kPublicHost, target); };
    auto images = List({pub("/a.png"), pub("/hostile.png"), pub("/broken.png"), pub("/b.png")});
    Waits waits;
    testkit::TempDir dir;
    auto res = Download(Context(), Placeholders(4), images, dir.Path(), {.concurrency = 2}, waits.Make());
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->items.size(), 4u);
    EXPECT_EQ(res->items[0].file, "image_1.webp") << res->items[0].err;
    EXPECT_EQ(res->items[1].file, "");
    // After a crash the picture is dropped, not kept as downloaded, and the "permanent" mark rules
    // out a retry.
    EXPECT_EQ(res->items[1].err, "permanent: decoder_crashed");
    EXPECT_EQ(res->items[2].file, "image_3.png");  // a picture that fails to decode stays as it came
    EXPECT_EQ(res->items[3].file, "image_4.webp") << res->items[3].err;
    EXPECT_EQ(server.Seen("/hostile.png").size(), 1u);  // not asked for again
    // Numbers are not closed up after a failure: image_2 is missing and the later pictures keep
    // theirs.
    EXPECT_EQ(FilesIn(dir / "images"),
              (std::vector<std::string>{"image_1.webp", "image_3.png", "image_4.webp"}));
    EXPECT_EQ(res->markdown, fmt::format("![p1](images/image_1.webp)\n![p2]({})\n![p3](images/image_3.png)\n"
                                         "![p4](images/image_4.webp)\n",
                                         pub("/hostile.png")));
    // The half picture is stored byte for byte: failing to decode it loses nothing that was
    // downloaded.
    EXPECT_EQ(ReadAll(dir / "images/image_3.png"), broken);
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

// A picture is kept as it came when it cannot be made smaller, unless its header declares more
// pixels than whoever shows the article can decode: such a picture (a few bytes that claim a
// giant size) is refused, placeholder and all, with or without re-encoding.
TEST(Download, PicturesDeclaringTooManyPixelsAreNotKept) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    std::string png = PNG(Gradient(40, 30));
    std::string giant = png;  // the header says 30000 × 30000
    // In a PNG, 8 bytes of signature and 8 of chunk length and type come before the width at
    // offset 16 and the height at 20, both big-endian. 0x7530 is 30000, so the header claims 900
    // million pixels while the file stays as small as png.
    for (size_t at : {16u, 20u}) giant.replace(at, 4, std::string("\0\0\x75\x30", 4));
    // A WebP canvas of 16384 × 16384 in 30 bytes.
    std::string bomb("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x3f\0\xff\x3f\0", 30);
    ImageServer server(
        {{"/giant.png", {{.body = giant}}}, {"/bomb.webp", {{.body = bomb}}}, {"/ok.png", {{.body = png}}}});
    auto pub = [&](std::string_view target) { return server.URL(kPublicHost, target); };
    auto images = List({pub("/giant.png"), pub("/bomb.webp"), pub("/ok.png")});
    // The limit has to hold in both modes: when images are kept as they are, no re-encoding step
    // is there to notice the size.
    for (bool keepAsIs : {false, true}) {
      Waits waits;
      // A new folder for each round, so that files of the first cannot satisfy or spoil the check
      // of the second.
      testkit::TempDir dir;
      auto res = Download(Context(), Placeholders(3), images, dir.Path(), {.disableCompress = keepAsIs},
                          waits.Make());
      ASSERT_TRUE(res) << res.error().Text();
      ASSERT_EQ(res->items.size(), 3u);
      std::string ok = keepAsIs ? "image_3.png" : "image_3.webp";
      EXPECT_EQ(res->items[0].err, "permanent: too_many_pixels") << keepAsIs;
      EXPECT_EQ(res->items[1].err, "permanent: too_many_pixels") << keepAsIs;
      EXPECT_EQ(res->items[2].file, ok) << res->items[2].err;
      EXPECT_EQ(FilesIn(dir / "images"), (std::vector<std::string>{ok}));
      EXPECT_EQ(res->markdown, fmt::format("![p1]({})\n![p2]({})\n![p3](images/{})\n", pub("/giant.png"),
                                           pub("/bomb.webp"), ok));
    }
    // The server outlives both rounds, so its count adds up over them.
    EXPECT_EQ(server.Seen("/giant.png").size(), 2u);  // once a download: not asked for again
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

TEST(Download, RetriesWhatMaySucceedLater) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    std::string png = PNG(Gradient(16, 16));
    ImageServer server({
        {"/flaky", {{.status = 503}, {.status = 503}, {.body = png}}},
        {"/down", {{.status = 500}}},
    });
    // Neither form of this address has a route, so the /0 form and then the /640 form both get a
    // 404.
    std::string gone = server.URL("mmbiz.qpic.cn", "/mmbiz_jpg/gone/640?wx_fmt=jpeg");
    auto images = List({server.URL(kPublicHost, "/flaky"), gone, server.URL(kPublicHost, "/down")});
    Waits waits;
    testkit::TempDir dir;
    auto res = Download(Context(), Placeholders(3), images, dir.Path(),
                        {.concurrency = 1, .disableCompress = true}, waits.Make());
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->items.size(), 3u);
    EXPECT_EQ(res->items[0].file, "image_1.png");
    // Two failures and the success: the third try is still allowed.
    EXPECT_EQ(server.Seen("/flaky").size(), 3u);
    // A 404 is not retried, but the address as the page gave it gets its own try.
    EXPECT_EQ(res->items[1].err, "permanent: http_404");
    EXPECT_EQ(server.Seen("/mmbiz_jpg/gone/0?wx_fmt=jpeg").size(), 1u);
    EXPECT_EQ(server.Seen("/mmbiz_jpg/gone/640?wx_fmt=jpeg").size(), 1u);
    // No "permanent" mark: a 500 might have passed later, but the tries ran out. The route's
    // single answer repeats for all three.
    EXPECT_EQ(res->items[2].err, "http_500");
    EXPECT_EQ(server.Seen("/down").size(), 3u);
    // /flaky waits 1200 ms and 2400 ms before its second and third tries, and /down does the same,
    // with no wait after the last. The 404 adds none. The fixed order relies on a concurrency of
    // 1.
    EXPECT_EQ(waits.asked, (std::vector<std::chrono::milliseconds>{1200ms, 2400ms, 1200ms, 2400ms}));
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

TEST(Download, PrivateImagesOnlyForPrivatePages) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    std::string png = PNG(Gradient(800, 600));
    ImageServer server({{"/a.png", {{.body = png}}}});
    auto images = List({server.URL(kPrivateHost, "/a.png")});
    Waits waits;

    testkit::TempDir home;
    // Page and image are both on the private host, the one combination in which it may be fetched
    // from.
    auto res = Download(Context(), Placeholders(1), images, home.Path(),
                        {.referer = server.URL(kPrivateHost, "/post")}, waits.Make());
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->saved, 1) << res->items[0].err;
    EXPECT_EQ(res->items[0].file, "image_1.webp");  // re-encoded: smaller than the PNG
    EXPECT_LT(res->items[0].bytes, int64_t(png.size()));
    EXPECT_EQ(res->markdown, "![p1](images/image_1.webp)\n");
    EXPECT_EQ(FilesIn(home / "images"), std::vector<std::string>{"image_1.webp"});

    testkit::TempDir pub;
    // Same image and server, but now the page is public, so the address is refused and the
    // placeholder keeps it.
    res = Download(Context(), Placeholders(1), images, pub.Path(), {.referer = "https://news.example/post"},
                   waits.Make());
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_THAT(res->items[0].err, HasSubstr(std::string(netguard::ErrBlocked.Text())));
    EXPECT_EQ(res->markdown, "![p1](" + images[0].url + ")\n");
    EXPECT_TRUE(res->dir.empty());
    EXPECT_FALSE(std::filesystem::exists(pub / "images"));
    // Still the single request of the first download: the second was refused before anything was
    // sent.
    EXPECT_EQ(server.Seen("/a.png").size(), 1u);
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

TEST(Download, CancelledCallerLeavesNoFolder) {
  ProxyEnv env;
  bool ran = InOwnNetwork([] {
    // Declared before the server, whose callback refers to it, so the server is gone before ctx
    // is.
    Context ctx = Context().WithCancel();
    ImageServer server({
        {"/a.png", {{.body = PNG(Gradient(16, 16))}}},
        {"/hang",
         {{.before =
               [&](const httpx::Request& r) {
                 // Cancelling from inside the handler makes sure the request is under way at that
                 // moment.
                 ctx.Cancel();
                 r.context.SleepFor(10s);  // ends when the client goes away
               }}}},
    });
    // With a concurrency of 1, /a.png is dealt with before /hang cancels, so the end comes midway
    // through the article, not before its first image.
    auto images = List({server.URL(kPublicHost, "/a.png"), server.URL(kPublicHost, "/hang")});
    Waits waits;
    testkit::TempDir dir;
    auto res = Download(ctx, Placeholders(2), images, dir.Path(), {.concurrency = 1}, waits.Make());
    ASSERT_FALSE(res);
    // The caller's own end fails the whole call rather than turning into an error on one item.
    EXPECT_TRUE(IsError(res.error(), ErrCanceled)) << res.error().Text();
    EXPECT_EQ(server.Seen("/a.png").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "images"));
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

TEST(Item, JSONLeavesOutAnEmptyError) {
  nlohmann::json j = std::vector<Item>{{1, "https://a/1.png", "image_1.webp", 10, ""},
                                       {2, "https://a/2.png", "", 0, "http_500"}};
  // Keys come out in alphabetical order because nlohmann::json keeps objects sorted by default.
  // Only the error is left out when empty: the failed item still shows "bytes":0 and "file":"".
  EXPECT_EQ(j.dump(), R"([{"bytes":10,"file":"image_1.webp","n":1,"url":"https://a/1.png"},)"
                      R"({"bytes":0,"error":"http_500","file":"","n":2,"url":"https://a/2.png"}])");
}

}  // namespace
}  // namespace orvane::images
