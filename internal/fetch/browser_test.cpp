// The headless browser step and the guarding proxy it talks through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "fetch/fetch.h"
#include "fetch/fetch_test_util.h"
#include "fetch/internal.h"

namespace orvane::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kTestHost;
using testing::MapResolver;
using testing::Serve;

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Sends the bytes to 127.0.0.1:port and reads until the other side closes.
std::string Exchange(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// TMPDIR names the folder for the scope; the folder goes with it.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(fs::path dir) : dir_(std::move(dir)) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// A stand-in for the user's own proxy on 127.0.0.1: it keeps each request head and answers
// every request with one canned reply.
class UpstreamProxy {
 public:
  explicit UpstreamProxy(std::string reply) : reply_(std::move(reply)) {
    server_ = Serve("127.0.0.1", [this](httpx::ResponseWriter& w, const httpx::Request& r) {
      std::lock_guard lock(mu_);
      heads_.push_back(r.method + " " + r.target + "|" + std::string(r.headers.Get("Proxy-Authorization")));
      w.WriteHeader(407);
      (void)w.Write(reply_);
    });
  }
  int Port() const { return server_->Port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  std::string reply_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::unique_ptr<httpx::Server> server_;
};

TEST(GuardProxy, ChecksEveryConnection) {
  ORVANE_IN_OWN_NETWORK({
    std::atomic<int> loopbackHits{0};
    auto loopback = Serve("127.0.0.1", [&](httpx::ResponseWriter& w, const httpx::Request&) {
      ++loopbackHits;
      (void)w.Write("secret");
    });
    std::vector<std::string> seen;
    std::mutex mu;
    auto site = Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& r) {
      std::lock_guard lock(mu);
      seen.push_back(r.target + "|" + std::string(r.headers.Get("Connection")) + "|" +
                     std::string(r.headers.Get("Proxy-Connection")));
      w.Header().Set("Connection", "keep-alive");
      (void)w.Write("page");
    });
    auto resolve = MapResolver({{"news.example", {kTestHost}},
                                {"rebind.example", {kTestHost, "127.0.0.1"}},
                                {"nas.example", {"10.0.0.1"}}});
    auto proxy = GuardProxy::Start({.resolve = resolve});
    ASSERT_TRUE(proxy) << proxy.error().Text();
    int port = (*proxy)->Port();

    std::string lp = std::to_string(loopback->Port());
    for (const std::string& request : std::vector<std::string>{
             "CONNECT 127.0.0.1:" + lp + " HTTP/1.1\r\n\r\n",
             "GET http://127.0.0.1:" + lp + "/ HTTP/1.1\r\n\r\n",
             "GET http://localhost:" + lp + "/ HTTP/1.1\r\n\r\n",
             "GET http://[::ffff:127.0.0.1]:" + lp + "/ HTTP/1.1\r\n\r\n",
             "CONNECT rebind.example:" + lp + " HTTP/1.1\r\n\r\n",
             "CONNECT 169.254.169.254:80 HTTP/1.1\r\n\r\n",
             "CONNECT nas.example:80 HTTP/1.1\r\n\r\n",
         }) {
      std::string answer = Exchange(port, request);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << request << answer;
      EXPECT_NE(answer.find(std::string(netguard::ErrBlocked.Text())), std::string::npos);
    }
    EXPECT_EQ((*proxy)->Refused(), 7);
    EXPECT_EQ(loopbackHits, 0);
    EXPECT_TRUE(Exchange(port, "GET /relative HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));

    // A public host is reached, one request per connection, with the proxy's own fields gone.
    std::string answer =
        Exchange(port, fmt::format("GET http://news.example:{}/a?b=1 HTTP/1.1\r\nHost: news.example\r\n"
                                   "Proxy-Connection: keep-alive\r\n\r\n",
                                   site->Port()));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("page"));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, std::vector<std::string>{"/a?b=1|close|"});
    }

    // A tunnel to a public host carries bytes both ways.
    answer =
        Exchange(port, fmt::format("CONNECT news.example:{} HTTP/1.1\r\n\r\nGET /t HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n",
                                   site->Port()));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << answer;

    // The private network is open only when the page itself lives there; then the dial fails
    // for want of a route instead of being refused.
    auto open = GuardProxy::Start({.allowPrivate = true, .resolve = resolve});
    ASSERT_TRUE(open);
    EXPECT_TRUE(
        Exchange((*open)->Port(), "CONNECT nas.example:80 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 502"));
    EXPECT_TRUE(Exchange((*open)->Port(), "CONNECT 127.0.0.1:" + lp + " HTTP/1.1\r\n\r\n")
                    .starts_with("HTTP/1.1 403"));
  });
}

TEST(GuardProxy, ForwardsThroughTheUsersProxy) {
  ORVANE_IN_OWN_NETWORK({
    UpstreamProxy upstream("login first");
    auto resolve = MapResolver({{"news.example", {kTestHost}}});
    auto proxy = GuardProxy::Start(
        {.upstream = fmt::format("http://u%40x:p%3Aw@127.0.0.1:{}", upstream.Port()), .resolve = resolve});
    ASSERT_TRUE(proxy) << proxy.error().Text();

    std::string answer = Exchange((*proxy)->Port(),
                                  "GET http://news.example/a HTTP/1.1\r\nHost: news.example\r\n"
                                  "Proxy-Authorization: Basic browser\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("login first")) << answer;
    answer = Exchange((*proxy)->Port(), "CONNECT news.example:443 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 407")) << answer;
    // Still checked before the user's proxy is asked.
    EXPECT_TRUE(
        Exchange((*proxy)->Port(), "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 403"));

    std::string auth = "Basic dUB4OnA6dw==";  // "u@x:p:w"
    EXPECT_EQ(upstream.Heads(), (std::vector<std::string>{"GET http://news.example/a|" + auth,
                                                          "CONNECT news.example:443|" + auth}));
  });
  EXPECT_FALSE(GuardProxy::Start({.upstream = "https://proxy.example:8443"}));
}

// A stand-in browser: records its command line, prints a page, then hangs like a browser that
// never exits after dumping the DOM.
std::string FakeBrowser(const fs::path& dir) {
  fs::path script = dir / "fake-browser";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << (dir / "args").string() << "'\n"
                        << "echo '<html><body><p>" << Repeat("字", 300) << "</p></body></html>'\n"
                        << "exec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

TEST(Chrome, KeepsTheDOMOfABrowserThatHangs) {
  ORVANE_IN_OWN_NETWORK({
    auto work = fs::temp_directory_path() / fmt::format("fetch-test-{}", ::getpid());
    fs::create_directories(work / "profiles");
    Options opt;
    opt.headlessBrowser = true;
    opt.chromePath = " " + FakeBrowser(work) + " ";
    opt.tempDir = (work / "profiles").string();
    opt.proxy = "http://user:hunter2@127.0.0.1:9";
    opt.resolve = MapResolver({{"news.example", {kTestHost}}});
    auto fetcher = New(opt);

    // Nothing listens on the test host, so the plain steps fail at once and the browser runs
    // until the caller's time is up.
    Outcome out = fetcher.Fetch(Context().WithTimeout(4s), "http://news.example:1/spa");
    ASSERT_TRUE(out.OK()) << out.message;
    ASSERT_EQ(out.attempts.size(), 3u);
    EXPECT_EQ(out.attempts[2].method, "chrome");
    EXPECT_EQ(out.page->method, "chrome");
    EXPECT_EQ(out.page->url, "http://news.example:1/spa");
    EXPECT_TRUE(fs::is_empty(work / "profiles"));

    std::string args = ReadFile(work / "args").value_or("");
    EXPECT_NE(args.find("--proxy-bypass-list=<-loopback>\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--proxy-server=http://127.0.0.1:"), std::string::npos) << args;
    EXPECT_NE(args.find("--user-agent=" + std::string(kDesktopUserAgent) + "\n"), std::string::npos);
    EXPECT_TRUE(args.ends_with("\nhttp://news.example:1/spa\n")) << args;
    EXPECT_EQ(args.find("hunter2"), std::string::npos) << args;

    opt.chromePath = (work / "missing-browser").string();
    Outcome failed = New(opt).Fetch(Context(), "http://news.example:1/spa");
    ASSERT_EQ(failed.attempts.size(), 3u);
    EXPECT_EQ(ToText(failed.attempts[2].verdict), "error");
    EXPECT_TRUE(failed.attempts[2].reason.starts_with("chrome: ")) << failed.attempts[2].reason;
    fs::remove_all(work);
  });
}

TEST(Chrome, AtMostTwoBrowsersAtOnce) {
  ORVANE_IN_OWN_NETWORK({
    auto work = fs::temp_directory_path() / fmt::format("fetch-slots-{}", ::getpid());
    fs::create_directories(work);
    fs::path log = work / "log";
    fs::path script = work / "slow-browser";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$$ start $(date +%s%N)\" >> '" << log.string() << "'\n"
                          << "sleep 1\n"
                          << "echo \"$$ end $(date +%s%N)\" >> '" << log.string() << "'\n"
                          << "echo '<html><body><p>" << Repeat("字", 300) << "</p></body></html>'\n";
    fs::permissions(script, fs::perms::owner_all);
    Options opt;
    opt.headlessBrowser = true;
    opt.chromePath = script.string();
    opt.tempDir = work.string();
    opt.resolve = MapResolver({{"news.example", {kTestHost}}});
    auto fetcher = New(opt);

    std::vector<std::thread> fetches;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      fetches.emplace_back([&] { ok += fetcher.Fetch(Context(), "http://news.example:1/").OK(); });
    }
    for (auto& t : fetches) t.join();
    EXPECT_EQ(ok, 3);

    // Each run's start and end; no start may find two other runs still going.
    std::map<std::string, std::pair<int64_t, int64_t>> runs;
    std::istringstream lines(ReadFile(log).value_or(""));
    std::string pid, what;
    int64_t at = 0;
    while (lines >> pid >> what >> at) (what == "start" ? runs[pid].first : runs[pid].second) = at;
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& [p, run] : runs) {
      int busy = 0;
      for (const auto& [q, other] : runs)
        busy += q != p && other.first <= run.first && run.first < other.second;
      EXPECT_LT(busy, 2) << p;
    }
    fs::remove_all(work);
  });
}

TEST(Chrome, RealBrowserRendersScriptsButNeverReachesLoopback) {
  if (FindChrome().empty()) GTEST_SKIP() << "no Chromium-family browser installed";
  // Under a temporary folder deeper than the browser's socket path allows, too.
  auto deep = fs::temp_directory_path() / fmt::format("fetch-deep-{}-{}", ::getpid(), std::string(80, 'd'));
  fs::create_directories(deep);
  ScopedTmpDir scoped(deep);
  ORVANE_IN_OWN_NETWORK({
    std::atomic<int> loopbackHits{0};
    auto loopback = Serve("127.0.0.1", [&](httpx::ResponseWriter& w, const httpx::Request&) {
      ++loopbackHits;
      w.Header().Set("Access-Control-Allow-Origin", "*");
      (void)w.Write("LOOPBACK-SECRET");
    });
    std::string lp = std::to_string(loopback->Port());
    // The article text only appears once the script ran; the same script also tries to read
    // from this machine, directly and through a frame.
    std::string fill = "document.getElementById('app').textContent = '" + Repeat("正文", 150) + "';";
    std::string steal = "fetch('http://127.0.0.1:" + lp +
                        "/steal').then(r => r.text())"
                        ".then(t => { document.body.append(t); }).catch(() => {});";
    auto site = Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& r) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      if (r.path == "/spa") {
        (void)w.Write(
            "<html><head><title>app</title></head><body><div id=app></div><iframe src='http://127.0.0.1:" +
            lp + "/frame'></iframe><script>" + fill + steal + "</script></body></html>");
      } else if (r.path == "/away") {
        (void)w.Write("<html><body><script>location.href = 'http://127.0.0.1:" + lp +
                      "/';</script></body></html>");
      }
    });
    Options opt;
    opt.headlessBrowser = true;
    opt.resolve = MapResolver({{"news.example", {kTestHost}}});
    auto fetcher = New(opt);

    Outcome out = fetcher.Fetch(Context(), fmt::format("http://news.example:{}/spa", site->Port()));
    ASSERT_TRUE(out.OK()) << out.message;
    ASSERT_EQ(out.attempts.size(), 3u);
    EXPECT_EQ(out.attempts[0].reason, "too_short");
    EXPECT_EQ(out.attempts[2].method, "chrome");
    EXPECT_NE(out.page->html.find(Repeat("正文", 150)), std::string::npos);
    EXPECT_EQ(out.page->html.find("LOOPBACK-SECRET"), std::string::npos);

    Outcome away = fetcher.Fetch(Context(), fmt::format("http://news.example:{}/away", site->Port()));
    EXPECT_FALSE(away.OK());
    EXPECT_EQ(loopbackHits, 0);
  });
}

}  // namespace
}  // namespace orvane::fetch
