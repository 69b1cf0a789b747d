/*
 * Checks link classification, the HTTP client and the cookie code against small servers that the
 * tests run themselves. FakeResolver supplies the addresses that the checks judge, and RawServer
 * records what the client really sent, so a test can compare the client's result with the server's
 * record. Many client tests use the server as the client's proxy: names with public addresses can
 * then be fetched without dialling those addresses. Handlers run on the server's thread, so a test
 * changes what they capture between requests, not during one.
 */
#include "netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "netguard/internal.h"
#include "testkit/testkit.h"

namespace orvane::netguard {
namespace {

using namespace std::chrono_literals;

// What the test server saw of one request.
struct Seen {
  std::string method;
  std::string target;  // as on the request line: a path, or a whole link when sent to a proxy
  // What came along with the head, then reads up to Content-Length; shorter when the client stops
  // sending early.
  std::string body;
  std::string head;  // the request line and headers as sent
};

// Content-Length is counted from the body, so a handler that wants a wrong length has to write its
// answer by hand. Each line in extraHeaders must end in its own CRLF, because the blank line that
// closes the head follows directly.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extraHeaders, body);
}

// The location goes out unchanged, so it may be a path such as "/landing" or a whole link.
std::string RedirectTo(std::string_view location, int status = 302) {
  return Reply(status, "", fmt::format("Location: {}\r\n", location));
}

// A minimal HTTP/1.1 responder on raw sockets: one connection at a time, answered by the handler
// and closed. It serves both as a web server and, for absolute-form requests, as a proxy.
class RawServer {
 public:
  using Handler = std::function<std::string(const Seen&)>;

  // Binds to port 0, so the kernel picks a free port and servers in one test do not collide. The
  // socket listens before the constructor returns, so a client may connect at once, even if the
  // thread has not reached its first poll.
  explicit RawServer(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    // After the bind, getsockname tells which port the kernel chose; it comes in network byte
    // order.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The byte the destructor writes here wakes the poll in Serve, which otherwise waits without a
    // time limit.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    // Started last, because Serve uses the listener and the pipe straight away.
    thread_ = std::thread([this] { Serve(); });
  }

  ~RawServer() {
    ::write(stop_[1], "x", 1);
    // Joined before the descriptors are closed, so the thread cannot poll or accept on a closed
    // one. The join also waits for a handler that is still running, so a handler has to end
    // without help from the destructor.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<Seen> Requests() const {
    // The copy is made under the lock because the server's thread may be appending at the same
    // time.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Looked at before the listener, so a stop wins even when a connection is waiting too.
      if (fds[1].revents) return;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Counted before anything is read, so a client that connects and sends nothing still shows
      // in Connections().
      ++connections_;
      if (auto seen = ReadRequest(conn)) {
        {
          // Recorded before the answer goes out, so a test that holds the response also finds its
          // request in Requests().
          std::lock_guard lock(mu_);
          seen_.push_back(*seen);
        }
        // Runs without the lock, so a handler that waits does not hold up Requests(). MSG_NOSIGNAL
        // keeps a client that has already hung up from ending the test process with SIGPIPE.
        std::string out = handler_(*seen);
        ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  // Gives nullopt when the client closes or the read fails before the head is complete; Serve then
  // closes the connection without calling the handler.
  std::optional<Seen> ReadRequest(int conn) {
    std::string data;
    char buf[4096];
    size_t end;
    // Searches all the data after each read, since the blank line may be split between two of
    // them.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, size_t(n));
    }
    Seen seen;
    auto firstSpace = data.find(' ');
    seen.method = data.substr(0, firstSpace);
    // Takes what lies between the first two spaces. In "GET /a HTTP/1.1" they are at 3 and 6, so 6
    // - 3 - 1 = 2 characters from position 4 give "/a".
    seen.target = data.substr(firstSpace + 1, data.find(' ', firstSpace + 1) - firstSpace - 1);
    size_t length = 0;
    // A match past the head's end belongs to the body and does not count. The 16 below is the
    // length of "Content-Length: ", and stoul stops at the CR after the digits.
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::stoul(data.substr(at + 16));
    }
    seen.head = data.substr(0, end);
    // The read that completed the head may already have brought part of the body; end + 4 steps
    // over the two CRLFs.
    seen.body = data.substr(end + 4);
    while (seen.body.size() < length) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // A client that stops early leaves a short body, which is still recorded and answered.
      if (n <= 0) break;
      seen.body.append(buf, size_t(n));
    }
    return seen;
  }

  // Called on the server's thread, so what it captures has to outlive the server.
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  // Read end first, write end second.
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  // Guards seen_; connections_ is atomic and is read without it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Answers names from a table. A name with several answers gives them in turn (the last one
// repeating), which is how a name that changes between check and connect is staged.
class FakeResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::vector<std::string>>> answers)
      : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
  }

  // The resolver holds the state and not this object, so it may outlive the FakeResolver.
  // Resolvers made from one FakeResolver share their turns and their log: a lookup by one client
  // moves the answer on for the next.
  operator Resolver() const {
    return [state = state_](const Context&, const std::string& host) {
      std::lock_guard lock(state->mu);
      // Logged before the table is searched, so unknown names show in Asked() too.
      state->asked.push_back(host);
      auto it = state->answers.find(host);
      if (it == state->answers.end()) return std::vector<std::string>{};
      int& turn = state->turns[host];
      // With two answers, turns 0, 1 and 2 pick entries 0, 1 and 1. A listed name needs at least
      // one answer, as size() - 1 would wrap around for none.
      auto answer = it->second[std::min<size_t>(turn, it->second.size() - 1)];
      ++turn;
      return answer;
    };
  }

  std::vector<std::string> Asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> turns;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state_;
};

using testkit::ProxyEnv;

// Puts success and failure into one string, so a table can hold "ok" or an error text in the same
// column.
std::string Text(const Status& st) { return st ? "ok" : st.error().Text(); }

template <typename T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

// Compared on its own it means a bare refusal; the tables put "Get \"link\": " in front of it
// where the refusal should come wrapped.
const std::string kBlocked(ErrBlocked.Text());

TEST(CheckURL, ClassifiesLinks) {
  FakeResolver dns({
      {"mixed.example", {{"198.51.100.1", "10.0.0.1"}}},
      {"lan.example", {{"10.0.0.1", "fd12::5"}}},
      {"evil.example", {{"198.51.100.1", "127.0.0.1"}}},
      {"metadata.example", {{"169.254.169.254"}}},
      {"upper.example", {{"192.168.0.9"}}},
      {"nat64.example", {{"198.51.100.1", "64:ff9b::a9fe:a9fe"}}},
  });
  // Each link goes through both functions. A private link passes CheckURL and is private; a
  // blocked one fails the first and is not private either. A name with no address at all, such as
  // nowhere.example, passes and is not private.
  struct Case {
    const char* link;
    std::string check;  // "ok" or the error
    // False for blocked links and for text that is no web link, not just for public targets.
    bool isPrivate;
  } cases[] = {
      // blocked addresses, in every spelling
      {"http://127.0.0.1/", kBlocked, false},
      {"http://127.8.9.10:8080/x", kBlocked, false},
      {"http://[::1]/", kBlocked, false},
      {"http://[::ffff:127.0.0.1]/", kBlocked, false},
      {"http://localhost/", kBlocked, false},
      {"https://LocalHost./", kBlocked, false},
      {"http://app.localhost/", kBlocked, false},
      {"http://0.0.0.0/", kBlocked, false},
      {"http://[::]/", kBlocked, false},
      {"http://0.1.2.3/", kBlocked, false},
      {"http://169.254.169.254/latest/meta-data", kBlocked, false},
      {"http://[fe80::1%25en0]/", kBlocked, false},
      {"http://224.0.0.1/", kBlocked, false},
      {"http://[ff02::1]/", kBlocked, false},
      {"http://100.100.100.200/", kBlocked, false},
      {"http://[fd00:ec2::254]/", kBlocked, false},
      // full-width spellings, which the connection maps to the same addresses
      {"http://１２７.０.０.１/", kBlocked, false},
      {"http://１２７．０．０．１:8080/", kBlocked, false},
      {"http://ＬＯＣＡＬＨＯＳＴ/", kBlocked, false},
      {"http://１６９.２５４.１６９.２５４/", kBlocked, false},
      {"http://１０.０.０.５/", "ok", true},
      // private ones pass the check
      {"http://10.0.0.5/", "ok", true},
      {"http://192.168.1.2/", "ok", true},
      {"http://172.31.255.255/", "ok", true},
      {"http://100.64.0.1/", "ok", true},
      {"http://[fd12::1]/", "ok", true},
      {"http://[::ffff:10.0.0.1]/", "ok", true},
      // IPv4 carried inside IPv6 is judged by the IPv4 address: mapped, compatible and NAT64
      {"http://[::127.0.0.1]/", kBlocked, false},
      {"http://[::169.254.169.254]/", kBlocked, false},
      {"http://[::a9fe:a9fe]/", kBlocked, false},
      {"http://[::100.100.100.200]/", kBlocked, false},
      {"http://[::10.0.0.1]/", "ok", true},
      {"http://[::198.51.100.1]/", "ok", false},
      {"http://[64:ff9b::127.0.0.1]/", kBlocked, false},
      {"http://[64:ff9b::7f00:1]/", kBlocked, false},
      {"http://[64:ff9b::a9fe:a9fe]/", kBlocked, false},
      {"http://[64:ff9b::0.0.0.0]/", kBlocked, false},
      {"http://[64:ff9b::192.168.1.2]/", "ok", true},
      {"http://[64:ff9b::100.64.0.1]/", "ok", true},
      {"http://[64:ff9b::198.51.100.1]/", "ok", false},
      {"http://[64:ff9b:1::7f00:1]/", "ok", false},  // outside the /96: an ordinary address
      {"http://[::1:7f00:1]/", "ok", false},         // not all-zero before the last 32 bits
      // public, right beside the ranges
      {"http://100.128.0.1/", "ok", false},
      {"http://172.32.0.1/", "ok", false},
      {"http://169.255.0.1/", "ok", false},
      {"https://[2001:db8::1]:8443/", "ok", false},
      // names, by what they resolve to
      {"http://mixed.example/", "ok", false},
      {"http://lan.example/", "ok", true},
      {"http://evil.example/", kBlocked, false},
      {"http://metadata.example/", kBlocked, false},
      {"http://nat64.example/", kBlocked, false},
      {"http://nowhere.example/", "ok", false},
      {"HTTP://UPPER.EXAMPLE./", "ok", true},
      // not a web link
      {"ftp://example.com/file", std::string(ErrScheme.Text()), false},
      {"file:///etc/passwd", std::string(ErrScheme.Text()), false},
      {"example.com/page", std::string(ErrScheme.Text()), false},
      {"", std::string(ErrScheme.Text()), false},
      {"http://", std::string(ErrNoHost.Text()), false},
      {"http:///path", std::string(ErrNoHost.Text()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(CheckURL(Context(), c.link, dns)), c.check) << c.link;
    EXPECT_EQ(IsPrivateURL(Context(), c.link, dns), c.isPrivate) << c.link;
  }
  auto asked = dns.Asked();
  // One lookup comes from CheckURL and one from IsPrivateURL, both with the normalised name:
  // "UPPER.EXAMPLE." was asked as "upper.example".
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "upper.example"), 2);
  // localhost and the names under it are refused by their spelling, without asking the resolver.
  for (const auto& host : asked) EXPECT_EQ(host.find("localhost"), std::string::npos) << host;
}

TEST(CheckURL, SystemResolver) {
  auto local = SystemResolver()(Context(), "localhost");  // from the hosts file, no network
  ASSERT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  // The name resolved just above, so an empty list here can come only from the ended context.
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(SystemResolver()(cancelled, "localhost").empty());
}

TEST(Client, RefusesLoopbackLinksBeforeSending) {
  ProxyEnv env;
  RawServer server([](const Seen&) { return Reply(200, "secret"); });
  // AllowPrivate opens the private network but not this machine, so both policies must refuse the
  // same links.
  for (Policy policy : {Policy::AllowPrivate, Policy::DenyPrivate}) {
    auto client = NewClient("", testkit::kPatience, 0ms, policy);
    for (auto link : {fmt::format("http://127.0.0.1:{}/", server.Port()),
                      fmt::format("http://localhost:{}/", server.Port()),
                      fmt::format("http://[::ffff:127.0.0.1]:{}/", server.Port())}) {
      auto res = client.Do({.url = link});
      EXPECT_EQ(Text(res), kBlocked) << link;  // refused up front: not wrapped
    }
  }
  EXPECT_EQ(server.Connections(), 0);
}

// A service the user configured (a model server on this machine) may be on loopback; its
// redirects stay on the first origin and a streamed body goes to the caller piece by piece.
TEST(Client, ConfiguredServicesReachAnyAddressAndKeepTheirOrigin) {
  ProxyEnv env;
  // Listens on the same address as the other server, so its port alone makes it another origin.
  RawServer elsewhere([](const Seen&) { return Reply(200, "leaked"); });
  RawServer server([&](const Seen& seen) {
    if (seen.target == "/away")
      return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(elsewhere.Port()) +
             "/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A 307 keeps the method and the body, and the relative Location keeps the origin, so
    // SameOrigin follows it.
    if (seen.target == "/here")
      return std::string(
          "HTTP/1.1 307 Temporary Redirect\r\nLocation: /body\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
    return Reply(200, "streamed body");
  });
  auto client = NewClient("", testkit::kPatience, testkit::kPatience, Policy::AnyAddress);
  auto base = fmt::format("http://127.0.0.1:{}", server.Port());

  auto away = client.Do({.url = base + "/away", .redirects = Redirects::SameOrigin});
  ASSERT_TRUE(away) << away.error().Text();
  // The redirect itself is the answer, and no connection to the other port was made.
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(elsewhere.Connections(), 0);

  std::string pieces;
  auto here = client.Do({.method = "POST",
                         .url = base + "/here",
                         .body = "{}",
                         .redirects = Redirects::SameOrigin,
                         .onBody = [&](std::string_view chunk) -> Status {
                           // Appends, because the body may arrive in more than one call.
                           pieces += chunk;
                           return Ok();
                         }});
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_EQ(here->status, 200);
  EXPECT_EQ(pieces, "streamed body");
  EXPECT_EQ(here->body, "");

  // The hook refuses the first piece it gets; its error must come back with its own text and
  // without a "Get" prefix.
  auto stopped =
      client.Do({.url = base + "/body", .onBody = [](std::string_view) -> Status { return Fail("enough"); }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "enough");
}

TEST(Client, ProxyOnLoopbackCarriesRequests) {
  ProxyEnv env;
  RawServer proxy([](const Seen& seen) {
    // A request sent to a proxy carries the whole link on its request line, so the path is matched
    // at the end and not by equality.
    if (seen.target.ends_with("/form")) return RedirectTo("/landing", 303);
    return Reply(200, "hello " + seen.target, "X-Served-By: test\r\n");
  });
  // Gives the link check a public address to judge; nothing dials it, since the requests go to the
  // proxy.
  FakeResolver dns({{"site.example", {{"198.51.100.20"}}}});
  std::string proxyLink = fmt::format("http://127.0.0.1:{}", proxy.Port());

  auto fixed = NewClient(proxyLink, testkit::kPatience, testkit::kPatience, Policy::DenyPrivate, dns);
  auto res = fixed.Do({.url = "http://site.example/page?q=1", .headers = {{"X-Test", "1"}}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello http://site.example/page?q=1");
  EXPECT_EQ(res->HeaderValue("x-served-by"), "test");

  // A form answered with 303 is followed with GET and no body.
  auto form = fixed.Do({.method = "POST", .url = "http://site.example/form", .body = "a=1"});
  ASSERT_TRUE(form) << form.error().Text();
  // The relative Location is resolved against the requested link, not against the proxy's address.
  EXPECT_EQ(form->url, "http://site.example/landing");
  auto seen = proxy.Requests();
  // One request for the page, one for the form and one for /landing, in that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "a=1");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");

  // Without a configured proxy the environment's applies.
  env.Set("http_proxy", proxyLink);
  auto fromEnv = NewClient("", testkit::kPatience, testkit::kPatience, Policy::DenyPrivate, dns)
                     .Do({.url = "http://site.example/env"});
  ASSERT_TRUE(fromEnv) << fromEnv.error().Text();
  EXPECT_EQ(fromEnv->body, "hello http://site.example/env");
}

TEST(Client, RedirectTargetsAreChecked) {
  ProxyEnv env;
  // Read by the handler on the server's thread; the loop sets it before it sends the case's
  // request.
  std::string location;
  RawServer proxy([&](const Seen& seen) {
    if (seen.target.ends_with("/r")) return RedirectTo(location);
    return Reply(200, "landed");
  });
  FakeResolver dns({{"site.example", {{"198.51.100.20"}}}, {"nas.example", {{"192.168.1.10"}}}});
  std::string loopback = fmt::format("http://127.0.0.1:{}/x", proxy.Port());
  struct Case {
    Policy policy;
    std::string link;
    std::string location;
    // A refused redirect target is wrapped with the target's link, while a refused first link
    // gives the bare text, as in the last case.
    std::string want;
    // 0 when the first link is refused, 1 when the redirect came but its target was refused, 2
    // when it was followed.
    size_t requests;
  } cases[] = {
      {Policy::DenyPrivate, "http://site.example/r", loopback,
       fmt::format("Get \"{}\": {}", loopback, kBlocked), 1},
      {Policy::AllowPrivate, "http://site.example/r", "http://10.0.0.5/x",
       "Get \"http://10.0.0.5/x\": " + kBlocked, 1},
      {Policy::AllowPrivate, "http://site.example/r", "http://nas.example/x",
       "Get \"http://nas.example/x\": " + kBlocked, 1},
      {Policy::AllowPrivate, "http://nas.example/r", "http://10.0.0.5/x", "ok", 2},
      {Policy::AllowPrivate, "http://nas.example/r", "http://site.example/x", "ok", 2},
      {Policy::AllowPrivate, "http://nas.example/r", "http://localhost/x",
       "Get \"http://localhost/x\": " + kBlocked, 1},
      {Policy::DenyPrivate, "http://nas.example/r", "http://10.0.0.5/x", kBlocked, 0},
  };
  // The proxy's log grows through all the cases, so each case counts the difference.
  size_t before = 0;
  for (const auto& c : cases) {
    location = c.location;
    auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                            testkit::kPatience, c.policy, dns);
    auto res = client.Do({.url = c.link});
    EXPECT_EQ(Text(res), c.want) << c.link << " -> " << c.location;
    if (res) {
      EXPECT_EQ(res->body, "landed");
    } else {
      // The kind must be found whether the refusal is bare or wrapped.
      EXPECT_TRUE(IsError(res.error(), ErrBlocked));
    }
    auto seen = proxy.Requests().size();
    EXPECT_EQ(seen - before, c.requests) << c.link << " -> " << c.location;
    before = seen;
  }
}

TEST(Client, TenthRedirectFails) {
  ProxyEnv env;
  // Hops below this number answer with a redirect, so starting from hop 0 it is also the number of
  // redirects.
  int last = 0;
  RawServer proxy([&](const Seen& seen) {
    int hop = std::stoi(seen.target.substr(seen.target.rfind('/') + 1));
    if (hop < last) return RedirectTo(fmt::format("/hop/{}", hop + 1));
    return Reply(200, "end");
  });
  FakeResolver dns({{"site.example", {{"198.51.100.20"}}}});
  auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                          testkit::kPatience, Policy::DenyPrivate, dns);

  last = 9;  // nine redirects: ten requests in all
  auto res = client.Do({.url = "http://site.example/hop/0"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->url, "http://site.example/hop/9");

  // Now hop 9 redirects as well, which makes the tenth redirect.
  last = 10;
  res = client.Do({.url = "http://site.example/hop/0"});
  EXPECT_EQ(Text(res), "Get \"http://site.example/hop/10\": 重定向次数过多");
  EXPECT_TRUE(IsError(res.error(), ErrTooManyRedirects));
  // Each run asked for hops 0 to 9, ten requests. Hop 10 is named in the error but was never
  // requested.
  EXPECT_EQ(proxy.Requests().size(), 20u);
}

TEST(Client, ConnectTimeCheckCatchesChangedNames) {
  RawServer server([](const Seen&) { return Reply(200, "secret"); });
  // Each name looks harmless when the link is checked and points at this machine when dialled.
  FakeResolver dns({
      {"rebind.example", {{"198.51.100.7"}, {"127.0.0.1"}}},
      {"lan.example", {{"10.0.0.7"}, {"::1", "127.0.0.1"}}},
      {"bypass.example", {{"198.51.100.8"}, {"127.0.0.1"}}},
  });
  struct Case {
    Policy policy;
    const char* host;
    bool envProxy;  // a proxy the name is excluded from, so the request still goes direct
  } cases[] = {{Policy::DenyPrivate, "rebind.example", false},
               {Policy::AllowPrivate, "lan.example", false},
               {Policy::DenyPrivate, "bypass.example", true}};
  for (const auto& c : cases) {
    ProxyEnv env;
    if (c.envProxy) {
      // The server doubles as this proxy, so a request that wrongly went through it would show in
      // the connection count.
      env.Set("http_proxy", fmt::format("http://127.0.0.1:{}", server.Port()));
      // The name stands in a list with another host and uneven spacing; if it were not matched
      // there, the request would go to the proxy.
      env.Set("no_proxy", "other.example, .bypass.example,bypass.example");
    }
    std::string link = fmt::format("http://{}:{}/", c.host, server.Port());
    auto res = NewClient("", testkit::kPatience, testkit::kPatience, c.policy, dns).Do({.url = link});
    // The refusal comes wrapped, unlike the bare one for a link refused before sending, so the
    // link check let the name pass and the later check caught it.
    EXPECT_EQ(Text(res), fmt::format("Get \"{}\": {}", link, kBlocked));
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(Client, WaitsEndOnTimeOrCancel) {
  ProxyEnv env;
  // Declared before the server, whose thread reads it until the server's destructor has joined
  // that thread.
  std::atomic<bool> release{false};
  RawServer proxy([&](const Seen&) {
    // Waits at most 500 times 10 ms, about five seconds, so a client that fails to give up still
    // gets an answer and the test fails instead of hanging.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return Reply(200, "late");
  });
  FakeResolver dns({{"slow.example", {{"198.51.100.30"}}}});
  std::string proxyLink = fmt::format("http://127.0.0.1:{}", proxy.Port());

  // No limit on the whole request, so the 100 ms for the headers must be what ends it.
  auto headers =
      NewClient(proxyLink, 0ms, 100ms, Policy::DenyPrivate, dns).Do({.url = "http://slow.example/a"});
  EXPECT_EQ(Text(headers), "Get \"http://slow.example/a\": timeout awaiting response headers");

  Context ctx = Context().WithCancel();
  // Declared after ctx, so the thread is joined before ctx goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // Both limits are zero, so the wait has to end by the cancel. The server is still busy with the
  // first request, and this one waits in its listen queue.
  auto cancelled = NewClient(proxyLink, 0ms, 0ms, Policy::DenyPrivate, dns)
                       .Do({.url = "http://slow.example/b", .ctx = ctx});
  EXPECT_TRUE(IsError(cancelled.error(), ErrCanceled)) << Text(cancelled);
  // Frees the handler, so the server's destructor need not wait out the five seconds.
  release = true;
}

TEST(Client, BodyIsCappedWithoutError) {
  ProxyEnv env;
  RawServer proxy([](const Seen&) { return Reply(200, std::string(100000, 'b')); });
  FakeResolver dns({{"big.example", {{"198.51.100.40"}}}});
  auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                          testkit::kPatience, Policy::DenyPrivate, dns);
  // Cutting at maxBody counts as success: of the 100000 bytes announced, 1000 are kept and
  // truncated is set.
  auto res = client.Do({.url = "http://big.example/", .maxBody = 1000});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_TRUE(res->truncated);
}

TEST(Client, BodyCutShortByTheServer) {
  ProxyEnv env;
  // The server announces more than it sends, then closes.
  RawServer proxy([](const Seen&) {
    return std::string("HTTP/1.1 200 X\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n") +
           std::string(3000, 'c');
  });
  FakeResolver dns({{"short.example", {{"198.51.100.41"}}}});
  auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                          testkit::kPatience, Policy::DenyPrivate, dns);

  // Without keepPartial the 2000 missing bytes make the whole request a failure, although the
  // status and 3000 bytes came.
  auto strict = client.Do({.url = "http://short.example/"});
  EXPECT_FALSE(strict);
  auto kept = client.Do({.url = "http://short.example/", .keepPartial = true});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, std::string(3000, 'c'));
  EXPECT_TRUE(kept->cutShort);

  // Nothing at all came: still a failure.
  RawServer empty([](const Seen&) {
    return std::string("HTTP/1.1 200 X\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
  });
  // The head arrives complete but no byte of the body does, so keepPartial has nothing to return.
  auto none = NewClient(fmt::format("http://127.0.0.1:{}", empty.Port()), testkit::kPatience,
                        testkit::kPatience, Policy::DenyPrivate, dns)
                  .Do({.url = "http://short.example/", .keepPartial = true});
  EXPECT_FALSE(none);
}

TEST(Client, StreamedBodiesAndEarlyRefusal) {
  ProxyEnv env;
  RawServer proxy([](const Seen& seen) {
    // This redirect has a body of its own, which must not reach the hooks: the stream below has to
    // equal the image bytes alone.
    if (seen.target.ends_with("/r")) return Reply(302, "moved elsewhere", "Location: /img\r\n");
    return Reply(200, "0123456789", "Content-Type: image/png\r\n");
  });
  FakeResolver dns({{"img.example", {{"198.51.100.20"}}}});
  auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                          testkit::kPatience, Policy::DenyPrivate, dns);

  std::vector<std::string> heads;
  std::string streamed;
  Request req{.url = "http://img.example/r"};
  // Adds one entry per call, so a second call, or one for the redirect, would show as an extra
  // line.
  req.onHead = [&](const Response& head) -> Status {
    heads.push_back(fmt::format("{} {} {}", head.status, head.url, head.HeaderValue("content-type")));
    return Ok();
  };
  req.onBody = [&](std::string_view piece) -> Status {
    streamed += piece;
    return Ok();
  };
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(heads,
            std::vector<std::string>{"200 http://img.example/img image/png"});  // the redirect is not shown
  EXPECT_EQ(streamed, "0123456789");
  EXPECT_EQ(res->body, "");

  // A refusal from either hook is what Do returns, unwrapped.
  req.onHead = [](const Response&) -> Status { return Fail("too large"); };
  res = client.Do(req);
  EXPECT_EQ(Text(res), "too large");
  // Cleared so that the next failure can come only from onBody.
  req.onHead = nullptr;
  req.onBody = [](std::string_view) -> Status { return Fail("disk full"); };
  res = client.Do(req);
  EXPECT_EQ(Text(res), "disk full");
}

// A request body read piece by piece from its source arrives whole; a redirect after it is the
// answer (the body cannot be sent twice); a failing source ends the request with its error.
TEST(Client, RequestBodiesAreReadFromTheirSource) {
  ProxyEnv env;
  RawServer server([](const Seen& seen) {
    if (seen.target == "/moved") return RedirectTo("/elsewhere", 307);
    return Reply(200, fmt::format("got {}", seen.body.size()));
  });
  auto client = NewClient("", testkit::kPatience, testkit::kPatience, Policy::AnyAddress);
  auto base = fmt::format("http://127.0.0.1:{}", server.Port());
  std::string body;
  // Each line carries its number, so a piece that is lost, repeated or out of order changes the
  // comparison. The loop stops at 300002 bytes, far more than one read of the server's 4096-byte
  // buffer.
  for (int i = 0; body.size() < 300000; ++i) body += fmt::format("piece {}\n", i);
  // Makes a source that reads on from `at`. The position is the caller's own variable, held by
  // reference so the test can rewind it; `most` is copied, because the parameter is gone once this
  // lambda returns.
  auto from = [&](size_t& at, size_t most) {
    return [&, most](char* into, size_t room) -> Result<size_t> {
      // With most = 1000 and enough room, the 300002 bytes come as 300 full pieces, one of 2
      // bytes, and then 0, which marks the end.
      size_t n = std::min({room, most, body.size() - at});
      std::memcpy(into, body.data() + at, n);
      at += n;
      return n;
    };
  };

  size_t at = 0;
  Request req{.method = "POST", .url = base + "/upload"};
  req.bodySource = from(at, 1000);
  // Has to match what the source delivers in all, since the size is fixed before the first piece
  // is read.
  req.bodySize = static_cast<int64_t>(body.size());
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, fmt::format("got {}", body.size()));
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests().back().body, body);

  // The upload left the position at the end of the body; without this the new source would report
  // the end at once.
  at = 0;
  req.url = base + "/moved";
  // This limit is larger than the body, so the room offered decides the size of each piece.
  req.bodySource = from(at, 1 << 20);
  res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 307);
  // The newest request is still /moved, so nothing was sent to /elsewhere.
  EXPECT_EQ(server.Requests().back().target, "/moved");

  req.url = base + "/upload";
  req.bodySource = [](char*, size_t) -> Result<size_t> { return Fail("pack unreadable"); };
  res = client.Do(req);
  EXPECT_EQ(Text(res), "pack unreadable");
}

TEST(Client, DirectFetchOfAPublicHost) {
  ProxyEnv env;
  bool ran = testkit::InOwnNetwork({"198.51.100.10"}, [] {
    // The handler needs the port for its Location, but the port is known only after the server
    // exists. It is captured by reference and set before the first request.
    int port = 0;
    RawServer server(
        [&](const Seen& seen) {
          if (seen.target == "/a") return RedirectTo(fmt::format("http://198.51.100.10:{}/b", port));
          return Reply(200, "direct " + seen.target);
        },
        "198.51.100.10");
    port = server.Port();
    FakeResolver dns({
        {"pub.example", {{"198.51.100.10"}}},
        {"turncoat.example", {{"198.51.100.10"}, {"10.0.0.7"}}},
    });
    auto client = NewClient("", testkit::kPatience, testkit::kPatience, Policy::DenyPrivate, dns);
    auto res = client.Do({.url = fmt::format("http://pub.example:{}/a", port)});
    ASSERT_TRUE(res) << res.error().Text();
    // The request line held just the path, as in a direct request; through a proxy it would have
    // been the whole link.
    EXPECT_EQ(res->body, "direct /b");
    EXPECT_EQ(res->url, fmt::format("http://198.51.100.10:{}/b", port));
    EXPECT_EQ(server.Requests().size(), 2u);

    // A public name that turns private when dialled is refused by the strict route.
    auto turned = client.Do({.url = fmt::format("http://turncoat.example:{}/", port)});
    EXPECT_TRUE(IsError(turned.error(), ErrBlocked)) << Text(turned);
  });
  if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
}

// The value of the request's Cookie header; "-" when it has none.
std::string CookieSent(const Seen& seen) {
  // The CRLF in front makes the match start at a header line and not inside another header's text.
  auto at = seen.head.find("\r\nCookie: ");
  if (at == std::string::npos) return "-";
  // Steps over the ten characters of "\r\nCookie: ".
  at += 10;
  // When Cookie is the last header no CRLF follows, since the head was cut before its blank line;
  // find then gives npos and substr takes the rest.
  return seen.head.substr(at, seen.head.find("\r\n", at) - at);
}

TEST(Cookies, DatesAsBrowsersReadThem) {
  using namespace std::chrono;
  // Builds the time in UTC, since sys_days has no time zone.
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case {
    const char* text;
    // nullopt when no date can be read. A valid date the clock cannot hold is clamped instead, so
    // 1609 gives min() while the year 1600 is refused. Two-digit years split at 70: 69 is 2069 and
    // 70 is 1970.
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", at(2015, 10, 21, 7, 28, 0)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", at(2015, 10, 21, 7, 28, 0)},  // two-digit year, old style
      {"Thu Jan  1 00:00:00 1970", at(1970, 1, 1, 0, 0, 0)},              // asctime order
      {"21 october 2069 7:8:9", at(2069, 10, 21, 7, 8, 9)},
      {"1 Jan 69 00:00:00", at(2069, 1, 1, 0, 0, 0)},
      {"1 Jan 70 00:00:00", at(1970, 1, 1, 0, 0, 0)},
      {"29 Feb 2024 12:00:00", at(2024, 2, 29, 12, 0, 0)},
      {"1 Oct 3662 07:28:00", system_clock::time_point::max()},            // past the clock's end
      {"Wed, 16 Oct 1609 07:20:00 GMT", system_clock::time_point::min()},  // before the clock's start
      {"29 Feb 2023 12:00:00", std::nullopt},                              // no such day
      {"31 Apr 2030 12:00:00", std::nullopt},
      {"21 Oct 2015 24:00:00", std::nullopt},
      {"21 Oct 1600 10:00:00", std::nullopt},
      {"21 Oct 2015", std::nullopt},  // no time
      {"Oct 2015 07:28:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieDate(c.text), c.want) << c.text;
}

TEST(Cookies, JarScopesByHostDomainPathAndScheme) {
  using namespace std::chrono;
  // One fixed time for storing and reading, so expiry does not depend on how long the test takes.
  auto now = system_clock::now();
  // The result is used unchecked, so the links in these tables have to parse.
  auto target = [](const char* link) { return *ParseTarget(link); };
  CookieJar jar;
  // In later=11 the Max-Age of an hour beats the Expires in 1970. In forever=14 the number is too
  // large for an integer, and the cookie is kept. The spaces around "spaced" and "v w" are
  // trimmed, while the one inside the value stays.
  struct Set {
    const char* origin;
    const char* header;
  } sets[] = {
      {"https://www.site.example/a/b/page", "host=1"},  // host only, path /a/b
      {"https://www.site.example/a/b/page", "dom=2; Domain=.Site.Example; Path=/"},
      {"https://www.site.example/", "sec=3; Secure; path=/a"},
      {"http://www.site.example/", "plainsec=4; Secure"},              // secure from plain http: ignored
      {"https://www.site.example/", "other=5; Domain=other.example"},  // another host's domain
      {"https://www.site.example/", "tld=6; Domain=example"},          // a bare top-level domain
      {"https://shop.site.co.uk/", "reg=7; Domain=co.uk"},             // a registry
      {"https://shop.site.co.uk/", "sld=8; Domain=site.co.uk"},
      {"https://www.site.example/", "gone=9; Max-Age=0"},
      {"https://www.site.example/", "old=10; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {"https://www.site.example/", "later=11; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {"https://www.site.example/", "forever=14; Max-Age=99999999999999999999999; Path=/a/b/c"},
      {"https://www.site.example/", "bad=1\x01x"},
      {"https://www.site.example/", "nameless"},
      {"https://198.51.100.9/", "ip=12; Domain=100.9"},  // an address has no subdomains
      {"https://198.51.100.9/", "ipself=13; Domain=198.51.100.9"},
      {"https://www.site.example/", "  spaced  =  v w  ; path=/a/b"},
  };
  // The table's order becomes the order of first setting. The Store after this loop reaches the
  // same cookies by name, domain and path: it names /a/b because that was the default for
  // /a/b/page, and / because its own default would be /a/b.
  for (const auto& set : sets) jar.Store({{"Set-Cookie", set.header}}, target(set.origin), now);
  // A later answer replaces a cookie and an expired one removes it.
  jar.Store({{"set-cookie", "host=changed; path=/a/b"}, {"Set-Cookie", "nameless; Max-Age=-1; Path=/"}},
            target("https://www.site.example/a/b/x"), now);

  // Longer paths go first, and equal ones in order of first setting. For /a/b/c that puts forever
  // (/a/b/c) before host and spaced (/a/b), then sec (/a), then dom and later (/). The changed
  // host cookie keeps its old place ahead of spaced.
  struct Want {
    // A domain has to match at a dot: evilsite.example ends in "site.example" but gets nothing,
    // while img.site.example gets the domain cookie.
    const char* link;
    const char* cookies;
  } wants[] = {
      {"https://www.site.example/a/b/c", "forever=14; host=changed; spaced=v w; sec=3; dom=2; later=11"},
      {"https://www.site.example/a/bc", "sec=3; dom=2; later=11"},  // "/a/b" does not cover "/a/bc"
      {"http://www.site.example/a/b/c", "forever=14; host=changed; spaced=v w; dom=2; later=11"},
      {"https://img.site.example/x", "dom=2"},  // the domain cookie only
      {"https://site.example/", "dom=2"},
      {"https://evilsite.example/", ""},
      {"https://other.example/", ""},
      {"https://a.example/", ""},
      {"https://www.site.co.uk/", "sld=8"},
      {"https://uk.co/", ""},
      {"https://198.51.100.9/", "ipself=13"},
      {"https://9.198.51.100.9/", ""},
  };
  for (const auto& w : wants) EXPECT_EQ(jar.HeaderFor(target(w.link), now), w.cookies) << w.link;
  // Two hours later the cookie with Max-Age=3600 has expired and the others remain.
  EXPECT_EQ(jar.HeaderFor(target("https://www.site.example/a/b/c"), now + hours(2)),
            "forever=14; host=changed; spaced=v w; sec=3; dom=2");
}

TEST(Client, CookiesFollowOneRedirectChainOnly) {
  ProxyEnv env;
  RawServer proxy([](const Seen& seen) {
    if (seen.target.ends_with("/login")) {
      return Reply(302, "",
                   "Location: /members\r\nSet-Cookie: session=abc; Path=/\r\n"
                   "Set-Cookie: pref=1; Domain=site.example\r\n");
    }
    if (seen.target.ends_with("/members")) return RedirectTo("http://elsewhere.example/landing");
    return Reply(200, "ok");
  });
  FakeResolver dns({{"www.site.example", {{"198.51.100.20"}}}, {"elsewhere.example", {{"198.51.100.21"}}}});
  auto client = NewClient(fmt::format("http://127.0.0.1:{}", proxy.Port()), testkit::kPatience,
                          testkit::kPatience, Policy::DenyPrivate, dns);

  auto jarred = client.WithCookieJar();
  // The caller's own Cookie header is given along with the jar, to see how the two are combined
  // and where the header stops being sent.
  auto res = jarred.Do({.url = "http://www.site.example/login", .headers = {{"Cookie", "given=1"}}});
  ASSERT_TRUE(res) << res.error().Text();
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(CookieSent(seen[0]), "given=1");
  // The caller's cookies come first and the jar's follow in the same header.
  EXPECT_EQ(CookieSent(seen[1]), "given=1; session=abc; pref=1");
  EXPECT_EQ(CookieSent(seen[2]), "-");  // another host gets none of them

  // The client itself and a fresh jar start empty; the same jar goes on with what it holds.
  ASSERT_TRUE(client.Do({.url = "http://www.site.example/members"}));
  ASSERT_TRUE(client.WithCookieJar().Do({.url = "http://www.site.example/members"}));
  ASSERT_TRUE(jarred.Do({.url = "http://www.site.example/members"}));
  seen = proxy.Requests();
  // Each of the three calls asks for /members and is sent on to the landing page, so 3 + 3 × 2 =
  // 9, and the /members requests are at 3, 5 and 7.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(CookieSent(seen[3]), "-");
  EXPECT_EQ(CookieSent(seen[5]), "-");
  // given=1 is missing because it was a header of the first request and never went into the jar.
  EXPECT_EQ(CookieSent(seen[7]), "session=abc; pref=1");
}

}  // namespace
}  // namespace orvane::netguard
