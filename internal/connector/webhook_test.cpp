/*
 * Drives the webhook connector over real local sockets and checks statuses, error texts, delivered
 * messages and replies, then does the same for the shared HTTP client. WebhookTest runs the kind
 * under the manager: a request posted to port_ passes the token and body checks, turns up in
 * Inbounds, and a reply goes out to the callback on sink_. The WebhookKindTest cases work without
 * the manager, calling New, Run and Send on small Host stubs, or just the body decoder. The
 * HTTPClientTest cases use fixture servers to fix error wording and which redirects are followed.
 * Response bodies are compared as whole strings, so key order and the final newline count too.
 */
#include "connector/webhook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "connector/test_util.h"
#include "connector/util.h"

namespace orvane::connector::testing {
namespace {

using namespace std::chrono_literals;

using testkit::FreePort;

// The value goes in verbatim, without adding a "Bearer " prefix, so that a case can send a bare
// token or a prefix in the wrong case.
httpx::Headers Bearer(std::string_view value) {
  httpx::Headers h;
  h.Set("Authorization", value);
  return h;
}

// Starts one enabled webhook connector with the token "tok-123" and a callback on a local server.
// SetUp returns only once the connector is connected, so a test can post at once.
class WebhookTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // The kind gets the test's clock, which lets a test bring back failed-token credits with
    // Advance instead of waiting. The refill time stays at its default of 6s.
    RegisterKind(NewWebhookKind(clock_));
    auto sink = testkit::FixtureServer::Start({{"/cb", {.status = 200, .body = "ok"}}});
    ASSERT_TRUE(sink);
    sink_ = std::move(*sink);
    port_ = FreePort();
    mgr_->Start();
    auto v = mgr_->Save({.kind = "webhook",
                         .enabled = true,
                         .settings = {{"port", std::to_string(port_)}, {"callback_url", sink_->URL("/cb")}},
                         .secrets = {{"token", "tok-123"}}});
    // The id is needed by the status and event checks, so a failed Save has to stop the test here.
    ASSERT_TRUE(v) << v.error().Text();
    id_ = v->status.id;
    ASSERT_TRUE(WaitState(id_, State::Connected));
  }

  // A transport failure is recorded as a test failure and yields a default response, so the
  // caller's own status check still runs instead of reading an empty result.
  testkit::HTTPResponse Post(const httpx::Headers& h, std::string_view body, std::string_view target = "/") {
    auto r = testkit::Do(port_, "POST", target, h, body);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testkit::HTTPResponse{};
  }

  std::unique_ptr<testkit::FixtureServer> sink_;
  uint16_t port_ = 0;
  std::string id_;
};

TEST_F(WebhookTest, ViewShowsOnlySecretNamesAndStatesConnectingThenConnected) {
  auto v = mgr_->ViewOf(id_);
  ASSERT_TRUE(v);
  // The view may name the secret but must not carry its value, neither here nor among the
  // settings.
  EXPECT_EQ(v->secretKeys, std::vector<std::string>{"token"});
  EXPECT_FALSE(v->settings.contains("token"));
  EXPECT_EQ(v->status.detail, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(v->status.pairCode, "");
  // The state is live before its event reaches the bus; wait for the event itself.
  std::vector<std::string> states;
  // The list is rebuilt from all events on each try, and repeats in a row count once: connecting,
  // connecting, connected becomes connecting, connected. Waiting for the last entry to be
  // "connected" keeps the comparison below from running on a half-finished list.
  WaitFor([&] {
    states.clear();
    for (const auto& ev : StatusEvents(id_)) {
      std::string s = ev["state"];
      if (states.empty() || states.back() != s) states.push_back(s);
    }
    return !states.empty() && states.back() == "connected";
  });
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(WebhookTest, TokenSourcesAndBodies) {
  // The request carries no token and an arbitrary path, yet the answer is 405 and not 401: the
  // method is judged before the token.
  auto get = testkit::Do(port_, "GET", "/anything");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "{\"error\":\"请使用 POST\",\"ok\":false}\n");
  EXPECT_EQ(get->headers.Get("Content-Type"), "application/json; charset=utf-8");

  struct AuthCase {
    std::string name;
    httpx::Headers headers;
    std::string target;
    int want;
  };
  httpx::Headers xToken;
  xToken.Set("X-Token", "tok-123");
  httpx::Headers lowerName;
  lowerName.Set("authorization", "Bearer tok-123");
  // Each case that expects 200 also delivers one message, which the count of inbounds at the end
  // relies on. The three refusals stay below the ten failures that lock the endpoint, so the later
  // cases are still judged on their own merits.
  std::vector<AuthCase> auth = {
      {"bearer with trailing blanks", Bearer("Bearer tok-123   "), "/", 200},
      {"bare token", Bearer("tok-123"), "/", 200},
      {"header name in any case", lowerName, "/", 200},
      {"x-token", xToken, "/", 200},
      {"query", {}, "/hook?token=tok-123", 200},
      {"lower-case prefix is part of the token", Bearer("bearer tok-123"), "/", 401},
      {"query ignored when a header gives a token", Bearer("wrong"), "/?token=tok-123", 401},
      {"nothing", {}, "/", 401},
  };
  for (const auto& c : auth) {
    auto r = Post(c.headers, R"({"url":"https://a.example/x"})", c.target);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
  }

  struct BodyCase {
    std::string body;
    int want;
    std::string error;
  };
  // The blank body is 1,048,577 bytes, one more than 1 MiB, and gets the same 400 as malformed
  // JSON. The two accepted bodies cover keys in mixed case, an ignored unknown key, and "urls"
  // used together with "url".
  std::vector<BodyCase> bodies = {
      {"{}", 400, "需要 text 或 url"},
      {R"({"text":"   "})", 400, "需要 text 或 url"},
      {R"({"urls":[1]})", 400, "请求体不是有效的 JSON"},
      {"not json", 400, "请求体不是有效的 JSON"},
      {std::string((1 << 20) + 1, ' '), 400, "请求体不是有效的 JSON"},
      {R"({"TEXT":"hello <b>","Chat_ID":"c9","message_id":"m1","other":5})", 200, ""},
      {R"({"urls":["https://a.example/1"],"url":"https://a.example/2"})", 200, ""},
  };
  for (const auto& c : bodies) {
    auto r = Post(Bearer("Bearer tok-123"), c.body);
    EXPECT_EQ(r.status, c.want) << c.body.substr(0, 60);
    // Accepted bodies leave the error empty, and their answer text is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\",\"ok\":false}\n");
    }
  }

  auto in = Inbounds();
  ASSERT_EQ(in.size(), 7u);  // five accepted tokens and two accepted bodies
  // Entries 0 to 4 come from the token cases, which name no chat, so chat and user both fall back
  // to "webhook".
  EXPECT_EQ(in[0].chatID, "webhook");
  EXPECT_EQ(in[0].userID, "webhook");
  // A request without message_id gets a generated one of 16 characters, and two requests with the
  // same content must not share it.
  EXPECT_EQ(in[0].messageID.size(), 16u);
  EXPECT_NE(in[0].messageID, in[1].messageID);
  EXPECT_EQ(in[0].connectorID, id_);
  // The text arrives as sent: markup is neither stripped nor escaped on the way in.
  EXPECT_EQ(in[5].text, "hello <b>");
  EXPECT_EQ(in[5].chatID, "c9");
  EXPECT_EQ(in[5].messageID, "m1");
  // Links from "urls" come first and the single "url" is added after them.
  EXPECT_EQ(in[6].urls, (std::vector<std::string>{"https://a.example/1", "https://a.example/2"}));
  // Refused requests do not count as received, only the seven delivered ones.
  EXPECT_EQ(StatusOf(id_).received, 7);
}

// Ten failures use up all credits, after which even the right token is refused with 429. Advancing
// the clock by 6s returns exactly one credit: the next wrong token is judged again and spends it,
// so the right token that follows meets the lock once more.
TEST_F(WebhookTest, WrongTokensLockTheEndpoint) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Post(Bearer("nope"), "{}").status, 401) << i;
  auto locked = Post(Bearer("tok-123"), R"({"text":"x"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"令牌错误次数过多，请稍后再试\",\"ok\":false}\n");
  clock_->Advance(6s);
  EXPECT_EQ(Post(Bearer("nope"), "{}").status, 401);
  EXPECT_EQ(Post(Bearer("tok-123"), R"({"text":"x"})").status, 429);
}

TEST_F(WebhookTest, FloodIsLimited) {
  // A thousand wrong tokens over kept-alive connections: ten are judged, the rest refused before
  // the token is even looked at.
  std::atomic<int> unauthorized = 0, limited = 0, other = 0;
  // Eight clients with 125 requests each make the thousand. The test never advances clock_, so no
  // credit comes back midway and the split must be exactly 10 and 990, however the threads
  // interleave.
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      auto conn = testkit::HTTPConn::Dial(port_);
      // A client that cannot connect counts its whole share of 125 as other, while a failure
      // midway adds one and ends that client. Either way the final check for zero fails.
      if (!conn) return (void)other.fetch_add(125);
      for (int i = 0; i < 125; ++i) {
        if (!conn->Send("POST", "/", Bearer("nope"), "{}")) return (void)other++;
        auto r = conn->Read();
        if (!r) return (void)other++;
        (r->status == 401 ? unauthorized : r->status == 429 ? limited : other)++;
      }
    });
  }
  // The counters are final only after all clients have joined.
  for (auto& c : clients) c.join();
  EXPECT_EQ(unauthorized.load(), 10);
  EXPECT_EQ(limited.load(), 990);
  EXPECT_EQ(other.load(), 0);
}

// SendTest is given no chat, yet the callback must name "phone", the chat of the message posted
// just before. That post therefore has to come first.
TEST_F(WebhookTest, RepliesReachTheCallback) {
  ASSERT_EQ(Post(Bearer("tok-123"), R"({"text":"hi","chat_id":"phone"})").status, 200);
  ASSERT_TRUE(mgr_->SendTest(Context().WithTimeout(testkit::kPatience), id_));
  // The requests are read without waiting, so SendTest must not return before the callback has
  // been made.
  auto reqs = sink_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["chat_id"], "phone");
  EXPECT_EQ(body["text"], "✅ Orvane 连接正常。发送链接即可收藏，/help 查看用法。");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
}

// New checks the token rules without opening a socket, so no port is needed. An empty listen
// setting counts as local, as does the whole 127 range, while a host name other than localhost
// does not. The limit is inclusive: 15 characters are refused and 16 accepted.
TEST(WebhookKindTest, TokenRulesAndLoopbackListens) {
  auto kind = NewWebhookKind();
  struct Case {
    std::string listen;
    std::string token;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"", "", "请设置访问令牌"},
      {"0.0.0.0", std::string(15, 'x'), "监听的不是本机地址时，访问令牌至少需要 16 个字符"},
      {"0.0.0.0", std::string(16, 'x'), ""},
      {"example.com", "x", "监听的不是本机地址时，访问令牌至少需要 16 个字符"},
      {"localhost", "x", ""},
      {"127.9.9.9", "x", ""},
      {"[::1]", "x", ""},
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    Instance inst{.id = "w", .kind = "webhook", .settings = {{"listen", c.listen}}};
    // With an empty token the key is left out altogether, so the first case covers a secret that
    // was never set.
    if (!c.token.empty()) inst.secrets["token"] = c.token;
    auto made = kind->New(inst);
    EXPECT_EQ(made ? "" : made.error().Text(), c.error) << c.listen;
  }
}

TEST(WebhookKindTest, ListenFailureIsARetriedRun) {
  // Another listener holds the port: the run fails with the address in the message.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero in the cleared address, so the system picks a free one and getsockname
  // reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  auto conn = NewWebhookKind()->New({.id = "w",
                                     .settings = {{"port", port}, {"callback_url", "http://127.0.0.1:1/cb"}},
                                     .secrets = {{"token", "t"}}});
  // Without a callback_url a reply has nowhere to go and Send succeeds even though Run was never
  // called. The other instance has one, so its Send does depend on a run.
  auto quiet = NewWebhookKind()->New({.id = "q", .secrets = {{"token", "t"}}});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->Send(Context(), "c", "", "x"));  // no callback: nothing to do
  ASSERT_TRUE(conn);
  // Run needs a host, but this test only looks at its result, so everything reported is dropped.
  struct NullHost final : Host {
    void Deliver(Inbound) override {}
    std::string Get(std::string_view) override { return ""; }
    Client HTTPClient(Duration) override { return {}; }
    void Logf(Direction, std::string_view, std::string_view) override {}
    void Set(std::string_view, std::string_view) override {}
    void Status(State, std::string_view) override {}
  } host;
  auto st = (*conn)->Run(Context(), host);
  ::close(fd);
  ASSERT_FALSE(st);
  // Only the start of the message is fixed, since the reason after the colon comes from the failed
  // listen.
  EXPECT_TRUE(st.error().Text().starts_with("监听 127.0.0.1:" + port + " 失败：")) << st.error().Text();
  // The run is over, so a connector with a callback must refuse to send instead of reporting
  // success.
  auto sent = (*conn)->Send(Context(), "c", "", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "Webhook 未就绪");
}

// The listening socket breaking under the server ends the run with an error (the runner then
// shows the connector as not connected and retries) instead of a run that claims to listen.
TEST(WebhookKindTest, ServerStoppingOnItsOwnEndsTheRun) {
  uint16_t port = FreePort();
  auto conn = NewWebhookKind()->New(
      {.id = "w", .settings = {{"port", std::to_string(port)}}, .secrets = {{"token", "t"}}});
  ASSERT_TRUE(conn);
  // Turns the Connected state into a future the test can wait on. A promise can be set only once
  // and throws on a second call, so the connector has to report Connected a single time per run.
  struct StateHost final : Host {
    void Deliver(Inbound) override {}
    std::string Get(std::string_view) override { return ""; }
    Client HTTPClient(Duration) override { return {}; }
    void Logf(Direction, std::string_view, std::string_view) override {}
    void Set(std::string_view, std::string_view) override {}
    void Status(State s, std::string_view) override {
      if (s == State::Connected) connected.set_value();
    }
    std::promise<void> connected;
  } host;
  auto connected = host.connected.get_future();
  // Run blocks while the server listens, so it gets its own thread. The test never cancels its
  // Context, which leaves the broken listener as the reason for Run to return.
  auto run = std::async(std::launch::async, [&] { return (*conn)->Run(Context(), host); });
  ASSERT_EQ(connected.wait_for(testkit::kPatience), std::future_status::ready);

  // Find the listener among this process's sockets and shut it down: accept fails from then on.
  int listener = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int accepting = 0;
    socklen_t optLen = sizeof accepting;
    // Most descriptors can be ruled out here: getsockname fails on those that are not sockets, and
    // other address families are skipped before sin_port is read.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    // SO_ACCEPTCONN is nonzero only for a listening socket, so a connection that happens to use
    // the same port is not mistaken for the listener.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) != 0 || !accepting) continue;
    if (ntohs(a.sin_port) == port) listener = fd;
  }
  ASSERT_GE(listener, 0);
  // Shutdown breaks the socket but leaves the descriptor open, so the server still owns a valid
  // number. Closing it here would free the number for reuse while the server still holds it.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

  ASSERT_EQ(run.wait_for(testkit::kPatience), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("http: accept"), std::string::npos) << st.error().Text();
}

// A null body or a null member counts as absent. A known key with the wrong type fails, while an
// unknown key may hold anything. An empty body and text after the object are both refused.
TEST(WebhookKindTest, DecodesRequestsLikeAStrictJSONReader) {
  struct Case {
    std::string body;
    bool ok;
  };
  std::vector<Case> cases = {{"null", true},
                             {R"({"text":null})", true},
                             {"[]", false},
                             {R"({"text":1})", false},
                             {R"({"urls":"x"})", false},
                             {R"({"x":[1,{}]})", true},
                             {"", false},
                             {R"({"text":"a"} trailing)", false}};
  for (const auto& c : cases) EXPECT_EQ(DecodeWebhookRequest(c.body).has_value(), c.ok) << c.body;
}

// ---- the HTTP client and JSON calls ----

TEST(HTTPClientTest, JSONCallsErrorsAndRedirects) {
  testkit::FixtureServer* self = nullptr;
  auto server = testkit::FixtureServer::Start({
      {"/404", {.status = 404, .body = "line one\nline two\n" + std::string(300, 'z')}},
      {"/empty", {.status = 200}},
      {"/json", {.status = 200, .body = R"({"ok":1})"}},
      {"/bad", {.status = 200, .body = "not json"}},
      {"/same", {.status = 302, .headers = {}, .body = ""}},
  });
  ASSERT_TRUE(server);
  (void)self;
  auto& s = **server;
  Client client = NewClient("", testkit::kPatience);
  // Leaving out the target makes the call check only status and error, without storing an answer.
  auto call = [&](std::string path, nlohmann::json* into = nullptr) {
    return DoJSON(Context(), client, {.method = "GET", .url = s.URL(path), .into = into});
  };
  auto r = call("/404");
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(r.error);
  // Line breaks become blanks and the text is cut at 160 characters: "line one line two " takes
  // 18, which leaves room for 142 of the 300 z's before the ellipsis.
  EXPECT_EQ(r.error->Text(), "HTTP 404: line one line two " + std::string(142, 'z') + "…");

  // The marker value shows whether the target was written: an empty 200 answer is no error and
  // leaves it alone.
  nlohmann::json into = "untouched";
  r = call("/empty", &into);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(into, "untouched");
  r = call("/json", &into);
  EXPECT_EQ(into["ok"], 1);
  r = call("/bad", &into);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "响应解析失败：not json");

  auto failed =
      DoJSON(Context(), client, {.method = "POST", .url = "http://127.0.0.1:1/bot123/send?token=abc"});
  // Status 0 means no HTTP answer arrived. The error keeps just scheme, host and port, because
  // path and query can hold credentials, here "bot123" and the token.
  EXPECT_EQ(failed.status, 0);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->Text().starts_with("Post http://127.0.0.1:1: ")) << failed.error->Text();
  EXPECT_EQ(failed.error->Text().find("bot123"), std::string::npos);
}

TEST(HTTPClientTest, RedirectsOnlyToTheSameHost) {
  auto target = testkit::FixtureServer::Start({{"/x", {.status = 200, .body = "there"}}});
  ASSERT_TRUE(target);
  // The target is a separate server with its own port, reached under the name localhost, so the
  // redirect leaves the first server.
  std::string elsewhere = "http://localhost:" + std::to_string((*target)->Port()) + "/x";
  auto server = testkit::FixtureServer::Start({
      {"/other",
       {.status = 302,
        .headers =
            [&] {
              httpx::Headers h;
              h.Set("Location", elsewhere);
              return h;
            }()}},
      {"/same",
       {.status = 302,
        .headers =
            [] {
              httpx::Headers h;
              h.Set("Location", "/end");
              return h;
            }()}},
      {"/end", {.status = 200, .body = "end"}},
      {"/loop",
       {.status = 302,
        .headers =
            [] {
              httpx::Headers h;
              h.Set("Location", "/loop");
              return h;
            }()}},
  });
  ASSERT_TRUE(server);
  Client client = NewClient("", testkit::kPatience);
  auto other = client.Do(Context(), {.url = (*server)->URL("/other")});
  ASSERT_TRUE(other);
  // A redirect that is not followed comes back as an ordinary 302 response, not as an error.
  EXPECT_EQ(other->status, 302);
  auto same = client.Do(Context(), {.url = (*server)->URL("/same")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "end");
  auto loop = client.Do(Context(), {.url = (*server)->URL("/loop")});
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->status, 302);
  // The first request and four followed redirects make five, then the last 302 is handed back.
  size_t loops = 0;
  for (const auto& req : (*server)->Requests()) loops += req.path == "/loop";
  EXPECT_EQ(loops, 5u);
  // The status alone would not prove that the other server was left alone, so its request log is
  // checked too.
  EXPECT_TRUE((*target)->Requests().empty());
}

}  // namespace
}  // namespace orvane::connector::testing
