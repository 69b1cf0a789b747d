/*
 * Tests the API server in two ways: in process, by passing requests straight to Serve and reading
 * a recorder, and through a real HTTP server on a loopback port. One fixture registers small
 * handlers whose duration and failure are chosen by the request body, and gives the server a fake
 * clock, a captured log and an in-memory event feed. Tests make a call, then compare status, body,
 * headers and log records. The socket fixtures derive from the in-process one, so both kinds of
 * call can reach the same server, feed and log within one test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/bus_feed.h"
#include "api/calllog.h"
#include "api/handle.h"
#include "api/test_util.h"
#include "gitx/backend.h"
#include "library/sync/sync.h"
#include "library/write_tx.h"
#include "testkit/testkit.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- helpers ----

// An event bus with the subscription rules the stream relies on.
class TestFeed : public EventFeed {
 public:
  // One subscriber's state, shared by the feed's list and the Queue, so it lives until both have
  // let go of it. Its mutex guards events and closed.
  struct Sub {
    std::mutex mu;
    std::condition_variable_any ready;
    std::deque<Event> events;
    bool closed = false;
  };

  // The reading end of one subscription. It keeps a plain pointer to the feed, so the feed must
  // outlive every Queue it hands out.
  class Queue : public EventQueue {
   public:
    Queue(TestFeed* feed, std::shared_ptr<Sub> sub) : feed_(feed), sub_(std::move(sub)) {}
    // Unsubscribing here is what lets the tests use Subscribers() to see that a stream has really
    // ended.
    ~Queue() override { feed_->Cancel(sub_); }
    // Queued events go out before the close is reported: two events and a close read as Event,
    // Event, Closed. Cancelling ctx also ends the wait, and with nothing queued that comes back as
    // TimedOut, so the caller has to look at ctx itself.
    Wait Next(const Context& ctx, SteadyClock::time_point until, Event& out) override {
      std::unique_lock lock(sub_->mu);
      auto token = ctx.Token();
      // The predicate is tested before sleeping as well, so an event published before this call is
      // not missed.
      sub_->ready.wait_until(lock, token, until, [&] { return !sub_->events.empty() || sub_->closed; });
      if (!sub_->events.empty()) {
        out = sub_->events.front();
        sub_->events.pop_front();
        return Wait::Event;
      }
      return sub_->closed ? Wait::Closed : Wait::TimedOut;
    }

   private:
    TestFeed* feed_;
    std::shared_ptr<Sub> sub_;
  };

  // The history is copied and the subscriber added under one lock, so an event published meanwhile
  // can be neither lost nor queued twice. A since of 0 replays nothing; a since of 5 after ten
  // events queues 6 to 10.
  std::unique_ptr<EventQueue> Subscribe(int64_t since) override {
    std::lock_guard lock(mu_);
    auto sub = std::make_shared<Sub>();
    if (since > 0) {
      for (const auto& e : history_) {
        if (e.seq > since) sub->events.push_back(e);
      }
    }
    subs_.push_back(sub);
    return std::make_unique<Queue>(this, sub);
  }
  int64_t LastSeq() override {
    std::lock_guard lock(mu_);
    return history_.empty() ? 0 : history_.back().seq;
  }

  // Numbers events from 1 without gaps, keeps each one for later replay and wakes the subscribers.
  void Publish(std::string type, std::string data = "") {
    std::lock_guard lock(mu_);
    // LastSeqLocked is used because LastSeq would lock mu_ a second time, which std::mutex does
    // not allow. The fixed ts lets tests compare whole event lines.
    Event e{.seq = LastSeqLocked() + 1, .type = std::move(type), .ts = 1700000000, .data = std::move(data)};
    history_.push_back(e);
    for (auto& sub : subs_) {
      // Lock order is mu_ first, then the subscriber's mutex. Next holds only the latter and takes
      // no other lock, so the two cannot deadlock; keep it that way.
      std::lock_guard subLock(sub->mu);
      sub->events.push_back(e);
      sub->ready.notify_all();
    }
  }
  // What the bus does to a subscriber that fell behind.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (auto& sub : subs_) {
      std::lock_guard subLock(sub->mu);
      // Events already queued stay readable; Next reports Closed only once they are used up.
      sub->closed = true;
      sub->ready.notify_all();
    }
    subs_.clear();
  }
  size_t Subscribers() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  int64_t LastSeqLocked() const { return history_.empty() ? 0 : history_.back().seq; }
  void Cancel(const std::shared_ptr<Sub>& sub) {
    std::lock_guard lock(mu_);
    // Compares pointers, so just this subscription goes. After DropAll the list no longer holds it
    // and nothing is erased.
    std::erase(subs_, sub);
  }
  // Guards history_ and subs_.
  std::mutex mu_;
  std::vector<Event> history_;
  std::vector<std::shared_ptr<Sub>> subs_;
};

// Serves as both input and answer of the echo route, so a test sees what was decoded by reading
// what comes back. It has a string, an integer, a list, an optional and a map; the order of the f
// calls is the key order the expected answers use.
struct EchoIn {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<bool> flag;
  std::map<std::string, std::string> meta;
  template <typename F>
  void Fields(F&& f) {
    f("name", name), f("count", count), f("tags", tags), f("flag", flag), f("meta", meta);
  }
};

// A call that takes `ms` of the fake clock and fails with `fail` when it is set.
struct WorkIn {
  int64_t ms = 0;
  // "internal", "busy" and "panic" select a failure; any other value lets the call succeed.
  std::string fail;
  template <typename F>
  void Fields(F&& f) {
    f("ms", ms), f("fail", fail);
  }
};

inline constexpr ErrorKind kStoreNotFound{"not found"};
inline constexpr ErrorKind kCoreBusy{"有收藏任务正在运行，请等它结束后再切换笔记库"};
inline constexpr ErrorKind kCategoryError{"category"};

struct Answer {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

class APITest : public ::testing::Test {
 protected:
  // The route names matter as much as the handlers, because the log level depends on the path: the
  // tests expect system/ping to be logged quietly, library/update as a change and agent/chat never
  // as slow.
  APITest() : server_(MakeServices(), std::string(kToken), [] {}) {
    server_.Register("test/echo", server_.Handle<EchoIn>(
                                      [](const Context&, const EchoIn& in) -> Result<EchoIn> { return in; }));
    for (std::string name : {"system/ping", "library/update", "agent/chat", "jobs/delete"}) {
      server_.Register(name,
                       server_.Handle<WorkIn>([this](const Context&, const WorkIn& in) -> Result<OkOut> {
                         // The clock moves before the failure is chosen, so a failing call has a
                         // duration too. An ms of 4000 adds 4,000,000,000 nanoseconds and nothing
                         // really waits.
                         clock_ += std::chrono::nanoseconds(std::chrono::milliseconds(in.ms)).count();
                         if (in.fail == "internal") return std::unexpected(Error("disk on fire"));
                         if (in.fail == "busy") return std::unexpected(Conflict(ErrBusy, "有任务在运行"));
                         // Thrown instead of returned, to exercise the path for exceptions that
                         // escape a handler.
                         if (in.fail == "panic") throw std::runtime_error("handler exploded");
                         return OkOut{};
                       }),
                       name == "library/update" ? kLongBody : kShortBody);
    }
  }

  Services MakeServices() {
    Services s;
    s.log = logx::Log(log_);
    s.events = &feed_;
    // Short enough that an idle stream pings almost at once. The price is that pings can turn up
    // between the lines a test expects, which is why Line skips them.
    s.pingEvery = 20ms;
    // The server reads time through this, so a call's logged duration is exactly what its handler
    // added.
    s.clock = [this] { return SteadyClock::time_point(std::chrono::nanoseconds(clock_.load())); };
    // Each rule ties an error kind to an answer. Own sends the error's own message without its
    // wrapping, NotFound sends a fixed text, and a rule without a message keeps the whole text:
    // "set root: " stays in front of the busy message, while "set" is dropped from the category
    // one.
    s.errors = {
        {.match = &kCategoryError, .status = 400, .code = "bad_request", .message = ErrorRule::Message::Own},
        {.match = &kStoreNotFound,
         .status = 404,
         .code = "not_found",
         .message = ErrorRule::Message::NotFound},
        {.match = &kCoreBusy, .status = 409, .code = "busy"},
    };
    return s;
  }

  // The defaults make a call that passes every check, so a test changes only the part it is about.
  // An empty auth leaves the Authorization header out; an empty host still sets an empty Host
  // header.
  static httpx::Request Req(std::string path, std::string body = "", std::string host = "127.0.0.1:8181",
                            std::string auth = "Bearer " + std::string(kToken), std::string method = "POST") {
    httpx::Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    r.body = std::move(body);
    r.headers.Set("Host", host);
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    return r;
  }

  // Runs the request on the calling thread, without a socket. Tests rely on the call's log record
  // being there when this returns.
  Answer Call(const httpx::Request& r) {
    httpx::ResponseRecorder rec;
    server_.Serve(rec, r);
    return {rec.StatusCode(), rec.SentHeaders(), rec.Body()};
  }

  // The error body as sent, with its final newline. Nothing is escaped here, so code and message
  // must not hold quotes, backslashes or characters that the server escapes, such as < and &. The
  // doubled braces are how fmt writes single ones.
  static std::string Envelope(std::string_view code, std::string_view message) {
    return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message) + "\n";
  }

  // The log, feed and clock must stay declared before server_: its initializer calls MakeServices,
  // which uses log_ and takes the address of feed_. It is also destroyed before them.
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  TestFeed feed_;
  std::atomic<int64_t> clock_{0};  // nanoseconds of the fake clock
  Server server_;
};

// ---- frame ----

TEST_F(APITest, ChecksHostThenTokenThenMethodThenRoute) {
  struct Case {
    httpx::Request req;
    int status;
    std::string body;
  };
  const std::string ok = "{\"ok\":true}\n";
  const std::string badHost = Envelope("bad_host", "只接受本机地址访问");
  const std::string noToken = Envelope("unauthorized", "缺少或错误的访问令牌");
  const std::string bearer = "Bearer " + std::string(kToken);
  // Several cases break two checks at once, and the answer shows which comes first: a foreign host
  // without a token gets 403, an unknown route without a token 401, and an unknown route called
  // with GET 405. The token cases differ from the right header by its scheme's case, a second
  // space, or one character added, removed or changed.
  std::vector<Case> cases = {
      {Req("/v1/system/ping", "", "localhost:8181"), 200, ok},
      {Req("/v1/system/ping", "", "LOCALHOST"), 200, ok},
      {Req("/v1/system/ping", "", "127.0.0.1"), 200, ok},
      {Req("/v1/system/ping", "", "[::1]:8181"), 200, ok},
      {Req("/v1/system/ping", "", "::1"), 200, ok},
      {Req("/v1/system/ping", "", "127.0.0.2", ""), 403, badHost},
      {Req("/v1/system/ping", "", "0.0.0.0:80", ""), 403, badHost},
      {Req("/v1/system/ping", "", "192.168.1.5:8181", ""), 403, badHost},
      {Req("/v1/system/ping", "", "localhost.evil.com", ""), 403, badHost},
      {Req("/v1/system/ping", "", ""), 403, badHost},
      {Req("/v1/system/ping", "", "127.0.0.1", ""), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", "bearer " + std::string(kToken)), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", "Bearer  " + std::string(kToken)), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", bearer + "0"), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", bearer.substr(0, bearer.size() - 1)), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", bearer.substr(0, bearer.size() - 1) + "x"), 401, noToken},
      {Req("/v1/nothing/here", "", "127.0.0.1", ""), 401, noToken},
      {Req("/v1/system/ping", "", "127.0.0.1", bearer, "GET"), 405,
       Envelope("method_not_allowed", "所有接口都使用 POST")},
      {Req("/v1/nothing/here", "", "127.0.0.1", bearer, "GET"), 405,
       Envelope("method_not_allowed", "所有接口都使用 POST")},
      {Req("/v1/nothing/here"), 404, Envelope("not_found", "没有这个接口：/v1/nothing/here")},
      {Req("/v1/system/ping/"), 404, Envelope("not_found", "没有这个接口：/v1/system/ping/")},
      {Req("/v1/system"), 404, Envelope("not_found", "没有这个接口：/v1/system")},
      {Req("/system/ping"), 404, Envelope("not_found", "没有这个接口：/system/ping")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} host={} auth={}", c.req.method, c.req.path, c.req.headers.Get("Host"),
                             c.req.headers.Get("Authorization")));
    Answer a = Call(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The same checks on the headers alone decide whether the body is read at all; a refused
    // call gets the same answer without it.
    bool refused = c.status == 403 || c.status == 401 || c.status == 405;
    EXPECT_EQ(server_.Admits(c.req), !refused);
    if (refused) {
      httpx::Request unread = c.req;
      unread.body.clear();
      unread.bodyStatus = httpx::BodyStatus::Unread;
      EXPECT_EQ(Call(unread).body, c.body);
    }
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
    // Only the 405 answer is expected to name the method to use.
    EXPECT_EQ(a.headers.Get("Allow"), c.status == 405 ? "POST" : "");
  }
}

// The test registers no route on this server. The 401 does not depend on one, because the token is
// checked before the route is looked up.
TEST(APIToken, EmptyServerTokenRefusesEveryCall) {
  Server server(Services{}, "", {});
  httpx::ResponseRecorder rec;
  httpx::Request r;
  r.method = "POST";
  r.path = "/v1/system/events";
  r.headers.Set("Host", "127.0.0.1");
  r.headers.Set("Authorization", "Bearer ");
  server.Serve(rec, r);
  EXPECT_EQ(rec.StatusCode(), 401);
}

// Blank bodies, null and {} all give the zero values, a null field keeps its default, unknown keys
// are ignored and key names match in any letter case. Wrong types, fractions and numbers out of
// range are refused, not converted.
TEST_F(APITest, DecodesBodiesLikeClientsExpect) {
  // The newline sits in an ordinary literal because a raw string would keep \n as two characters.
  const std::string zero = R"({"name":"","count":0,"tags":[],"flag":null,"meta":{})"
                           "}\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;  // for 400: the start of the message after the prefix
  };
  // The meta keys go in as z, a and come back as a, z because std::map sorts them.
  // 99999999999999999999 is beyond the int64 maximum of about 9.2e18. The 20000 nested brackets
  // are balanced, so their depth is the only thing left to refuse before the type is looked at.
  std::vector<Case> cases = {
      {"", 200, zero},
      {" \n\t\r\n ", 200, zero},
      {"null", 200, zero},
      {"{}", 200, zero},
      {R"({"count":null,"tags":null})", 200, zero},
      {R"({"unknown":1,"state":"queued"})", 200, zero},
      {R"({"NAME":"x","Count":3})", 200,
       R"({"name":"x","count":3,"tags":[],"flag":null,"meta":{})"
       "}\n"},
      {R"({"name":"<a&b>","tags":["t"],"flag":false,"meta":{"z":"1","a":"2"}})", 200,
       R"({"name":"<a&b>","count":0,"tags":["t"],"flag":false,"meta":{"a":"2","z":"1"}})"
       "\n"},
      {"[]", 400, "cannot decode list"},
      {"{}x", 400, "syntax error"},
      {"{", 400, "syntax error"},
      {R"({"count":"20"})", 400, R"(cannot decode string into field "count" of type integer)"},
      {R"({"count":1.5})", 400, "cannot decode number"},
      {R"({"count":99999999999999999999})", 400, "cannot decode number"},
      {R"({"tags":"a"})", 400, "cannot decode string into field \"tags\""},
      {std::string(20000, '[') + std::string(20000, ']'), 400, "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, since one of the bodies is 40000 long.
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer a = Call(Req("/v1/test/echo", c.body));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      auto envelope = json::Value::parse(a.body);
      EXPECT_EQ(envelope["error"]["code"], "bad_request");
      std::string message = envelope["error"]["message"];
      EXPECT_TRUE(message.starts_with("JSON 格式错误：")) << message;
      // Only part of the decoder's text is compared, so the wording around it may change without
      // breaking the test.
      EXPECT_NE(message.find(c.answer), std::string::npos) << message;
    }
  }
}

TEST_F(APITest, BodyThatBrokeALimitIsOneMessage) {
  for (auto status : {httpx::BodyStatus::TooLarge, httpx::BodyStatus::Failed}) {
    // The body itself is valid JSON, so the 400 can only come from bodyStatus.
    auto r = Req("/v1/test/echo", "{}");
    r.bodyStatus = status;
    Answer a = Call(r);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, Envelope("bad_request", "请求体读取失败或过大"));
  }
}

TEST_F(APITest, MapsErrorsToStatusCodeAndMessage) {
  struct Case {
    std::string name;
    Error err;
    APIError want;
  };
  // Wrapping is what several cases are about: an error with its own code loses the context put
  // around it ("save" is gone from the first answer), while an unmatched one keeps it, as in
  // "write: disk full". The Git cases check that each failure the user can act on has a distinct
  // code.
  std::vector<Case> cases = {
      {"own code through a wrap",
       Wrap(BadRequest("名称不能为空"), "save"),
       {400, "bad_request", "名称不能为空"}},
      {"conflict code", Conflict(ErrNoURL, "没有链接"), {409, "no_url", "没有链接"}},
      {"offline", CodedError(ErrOffline, "无法连接"), {503, "offline", "无法连接"}},
      {"category keeps its own message",
       Wrap(Error(kCategoryError, "分类不存在：x"), "set"),
       {400, "bad_request", "分类不存在：x"}},
      {"store not found hides its text",
       Wrap(Error(kStoreNotFound), "get job 42"),
       {404, "not_found", "不存在或已被删除"}},
      {"busy keeps the whole text",
       Wrap(Error(kCoreBusy), "set root"),
       {409, "busy", "set root: 有收藏任务正在运行，请等它结束后再切换笔记库"}},
      // Sync failures the user has to act on, each with its own code.
      {"no remote", Error(gitx::ErrNoRemote), {409, "no_remote", "没有配置远端仓库"}},
      {"uncommitted edits",
       library::sync::DirtyError({"a.md"}),
       {409, "uncommitted", "本地有未提交的修改，会被这次同步覆盖（a.md）：请先提交或还原这些文件"}},
      {"push refused by the server",
       gitx::RefusedPush("pre-receive hook declined", {"no pushes today"}),
       {409, "push_refused", "远端拒绝了推送（pre-receive hook declined：no pushes today）"}},
      {"push refused every time",
       gitx::RefusedPush("fetch first", {}),
       {409, "push_rejected", "远端有新的提交，推送被拒绝（fetch first）"}},
      {"saved but not committed: one line, without git's words",
       Wrap(library::CommitFailed(
                Error("fatal: Unable to create '/home/u/lib/.git/index.lock': File exists.")),
            "update"),
       {500, "not_committed", "已保存，但没能提交到 Git：另一个 Git 操作正在使用这个笔记库"}},
      {"anything else", Wrap(Error("disk full"), "write"), {500, "internal", "write: disk full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIError got = server_.ToAPIError(c.err);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
  }
}

TEST_F(APITest, EnvelopeEscapesHTMLButAnswersDoNot) {
  httpx::ResponseRecorder rec;
  server_.WriteErr(rec, BadRequest("bad <b> & \"q\""));
  EXPECT_EQ(rec.Body(), R"({"error":{"code":"bad_request","message":"bad \u003cb\u003e \u0026 \"q\""}})"
                        "\n");

  Answer a = Call(Req("/v1/test/echo", R"({"name":"<b>&"})"));
  EXPECT_NE(a.body.find(R"("name":"<b>&")"), std::string::npos);
}

// The exception's text reaches only the log; the client gets a fixed message. Two records are
// expected: one for the exception with its stack, and the usual one for the failed call.
TEST_F(APITest, HandlerThatThrowsGetsA500AndIsLogged) {
  Answer a = Call(Req("/v1/jobs/delete", R"({"fail":"panic"})"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Envelope("internal", "内部错误，详情见日志"));
  auto panic = log_->Await("api handler panic");
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->level, logx::Level::Error);
  EXPECT_EQ(AttrText(*panic, "path"), "jobs/delete");
  EXPECT_EQ(AttrText(*panic, "recover"), "handler exploded");
  EXPECT_NE(AttrText(*panic, "stack"), "<absent>");

  auto call = log_->Await("api call failed");
  ASSERT_TRUE(call);
  EXPECT_EQ(AttrText(*call, "status"), "500");
  EXPECT_EQ(AttrText(*call, "code"), "internal");
  EXPECT_EQ(AttrText(*call, "err"), "内部错误，详情见日志");

  // The same route answers normally afterwards, so the exception left the server usable.
  EXPECT_EQ(Call(Req("/v1/jobs/delete", "{}")).status, 200);
}

// ---- call log ----

TEST_F(APITest, LogsEveryCallOnceWithItsLevel) {
  struct Case {
    std::string name;
    httpx::Request req;
    logx::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  // The 12 bytes are the 11 characters of {"ok":true} plus the newline. From 3000 ms on a call is
  // slow and is logged as a warning, at 2999 it is not. Slowness does not lower an internal
  // failure from Error, and an hour spent in agent/chat does not count as slow.
  std::vector<Case> cases = {
      {"quiet success",
       Req("/v1/system/ping", "{}"),
       logx::Level::Debug,
       "api call",
       {{"path", "system/ping"}, {"status", "200"}, {"ms", "0"}, {"bytes", "12"}, {"code", "<absent>"}}},
      {"changing success",
       Req("/v1/library/update"),
       logx::Level::Info,
       "api call",
       {{"path", "library/update"}}},
      {"refused token",
       Req("/v1/system/ping", "", "127.0.0.1", "Bearer x"),
       logx::Level::Warn,
       "api call failed",
       {{"status", "401"}, {"code", "unauthorized"}, {"err", "缺少或错误的访问令牌"}}},
      {"unknown route",
       Req("/v1/nothing/here"),
       logx::Level::Info,
       "api call failed",
       {{"path", "nothing/here"}, {"status", "404"}, {"code", "not_found"}}},
      {"slow internal stays an error",
       Req("/v1/jobs/delete", R"({"ms":4000,"fail":"internal"})"),
       logx::Level::Error,
       "api call failed",
       {{"ms", "4000"}, {"code", "internal"}, {"err", "disk on fire"}}},
      {"slow busy",
       Req("/v1/jobs/delete", R"({"ms":4000,"fail":"busy"})"),
       logx::Level::Warn,
       "api call slow",
       {{"code", "busy"}, {"err", "有任务在运行"}}},
      {"quiet at exactly 3 s",
       Req("/v1/system/ping", R"({"ms":3000})"),
       logx::Level::Warn,
       "api call slow",
       {}},
      {"quiet just under 3 s", Req("/v1/system/ping", R"({"ms":2999})"), logx::Level::Debug, "api call", {}},
      {"a stream is never slow",
       Req("/v1/agent/chat", R"({"ms":3600000})"),
       logx::Level::Info,
       "api call",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after proves that each call leaves exactly one record, refused calls
    // included.
    size_t before = log_->Records().size();
    Call(c.req);
    auto records = log_->Records();
    ASSERT_EQ(records.size(), before + 1);
    const auto& rec = records.back();
    EXPECT_EQ(rec.level, c.level);
    EXPECT_EQ(rec.message, c.message);
    for (const auto& [key, value] : c.attrs) EXPECT_EQ(AttrText(rec, key), value) << key;
    EXPECT_EQ(AttrText(rec, "client_gone"), "<absent>");
  }
}

// Nobody reads the answer of a client that left, so its failure is no error of the core's.
TEST_F(APITest, AFailedCallWhoseClientLeftIsLoggedAsInformation) {
  httpx::Request r = Req("/v1/jobs/delete", R"({"fail":"internal"})");
  // Cancelled before the call starts, so the handler still fails with a 500 but the log sees the
  // client as gone. The level drops from Error to Info.
  r.context = Context().WithCancel();
  r.context.Cancel();
  Call(r);
  auto records = log_->Records();
  ASSERT_FALSE(records.empty());
  const auto& rec = records.back();
  EXPECT_EQ(rec.level, logx::Level::Info);
  EXPECT_EQ(rec.message, "api call ended, client gone");
  EXPECT_EQ(AttrText(rec, "status"), "500");
  EXPECT_EQ(AttrText(rec, "client_gone"), "true");
}

TEST_F(APITest, CallLogAttributesComeInOrder) {
  // A failing call is used because a successful one has no code attribute, which would leave the
  // order only partly checked.
  Call(Req("/v1/jobs/delete", R"({"fail":"busy"})"));
  EXPECT_EQ(AttrKeys(log_->Records().back()),
            (std::vector<std::string>{"path", "status", "ms", "bytes", "code", "err"}));
}

// ---- over a real socket ----

class APIServerTest : public APITest {
 protected:
  // Port 0 lets the system pick a free port, so tests can run side by side; they ask http_->Port()
  // for the number.
  void SetUp() override {
    // As the daemon serves it: callers checked on their headers, a few bodies read at a time.
    auto http = httpx::Server::Listen("127.0.0.1", 0, server_.Handler(), Options());
    ASSERT_TRUE(http) << http.error().Text();
    http_ = std::move(*http);
  }
  // Called from SetUp, when the object is fully constructed, so an override in a derived fixture
  // takes effect. A call from the constructor would reach this version instead.
  virtual httpx::Options Options() const { return server_.HTTPOptions(); }
  httpx::Headers Auth() const {
    httpx::Headers h;
    h.Set("Authorization", "Bearer " + std::string(kToken));
    return h;
  }
  // Opens the event stream and reads its status and headers.
  testkit::HTTPConn OpenEvents(std::string_view body) {
    auto conn = testkit::HTTPConn::Dial(http_->Port());
    // These are EXPECT and not ASSERT because the ASSERT macros return without a value, and this
    // function has to return a connection.
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->Send("POST", "/v1/system/events", Auth(), body));
    auto head = conn->ReadHead();
    EXPECT_TRUE(head) << head.error().Text();
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.Get("Content-Type"), "application/x-ndjson; charset=utf-8");
      EXPECT_EQ(head->headers.Get("X-Accel-Buffering"), "no");
    }
    return std::move(*conn);
  }
  // Folds three outcomes into one string: the line, "<end>" when the stream ended, or "<error:
  // ...>". Stream lines are JSON objects and start with {, so the markers cannot be mistaken for
  // one.
  static std::string RawLine(testkit::HTTPConn& conn) {
    auto line = conn.ReadLine();
    if (!line) return "<error: " + line.error().Text() + ">";
    return line->value_or("<end>");
  }
  // The next line that is not a ping; the tests ping often.
  static std::string Line(testkit::HTTPConn& conn) {
    for (;;) {
      std::string line = RawLine(conn);
      // The marker test comes first, so an ended or failed connection leaves the loop instead of
      // being read for ever.
      if (line.starts_with("<") || Parsed(line)["type"] != "ping") return line;
    }
  }
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // then fails the comparison in the test.
  static json::Value Parsed(const std::string& line) { return json::Value::parse(line, nullptr, false); }

  // Belongs to the derived class, so it is destroyed before the server_ whose handler it calls.
  std::unique_ptr<httpx::Server> http_;
};

TEST_F(APIServerTest, BodyLimitIsExactlySixteenMebibytes) {
  const size_t limit = 16u << 20;
  for (size_t size : {limit, limit + 1}) {
    // Padding with spaces keeps both bodies valid JSON, so length alone separates them: 16777216
    // bytes pass and 16777217 do not. The ?x=1 in the target also shows that a query string does
    // not get in the way of finding the route.
    std::string body = "{}" + std::string(size - 2, ' ');
    auto res = testkit::Do(http_->Port(), "POST", "/v1/library/update?x=1", Auth(), body);
    ASSERT_TRUE(res) << res.error().Text();
    if (size == limit) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(res->body, Envelope("bad_request", "请求体读取失败或过大"));
    }
  }
}

// A route that takes short fields refuses a body far longer than it needs before parsing it, and
// before reading it when the client gives its length; a route that takes texts reads it.
TEST_F(APIServerTest, ShortRoutesRefuseLongBodiesBeforeParsingThem) {
  const std::string tooLarge = Envelope("too_large", "请求体过大");
  // The JSON takes 8 bytes and the spaces kShortBody more, so the body is just past the short
  // limit yet would decode without error.
  std::string body = R"({"ms":0})" + std::string(kShortBody, ' ');
  for (auto [path, status] : {std::pair{"/v1/system/ping", 413}, {"/v1/library/update", 200}}) {
    auto res = testkit::Do(http_->Port(), "POST", path, Auth(), body);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, status) << path;
    // Req sets no Content-Length, so here the refusal has to come from the size of the body that
    // arrived.
    EXPECT_EQ(Call(Req(path, body)).status, status) << path << ", its length not given";
  }
  EXPECT_EQ(Call(Req("/v1/system/ping", body)).body, tooLarge);

  auto conn = testkit::HTTPConn::Dial(http_->Port());
  ASSERT_TRUE(conn);
  // Announces 16000000 bytes and sends none. That is under the 16777216 limit for all bodies, so
  // the 413 comes from the route's own limit, and a server that waited for the body would leave
  // the Read below without an answer.
  ASSERT_TRUE(conn->SendRaw(
      fmt::format("POST /v1/system/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                  "Content-Length: 16000000\r\n\r\n",
                  kToken)));
  auto res = conn->Read();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, tooLarge);
}

// Forty callers without the token announcing 16 MiB each are all answered 401 at once, none of
// their bodies read (they never send them).
TEST_F(APIServerTest, CallersWithoutTheTokenAreAnsweredBeforeTheirBodies) {
  // All the requests are sent before the first answer is read, so the connections are pending
  // together. Each announces exactly 16 MiB, which is within the body limit, so size is no reason
  // to refuse them.
  std::vector<testkit::HTTPConn> conns;
  for (int i = 0; i < 40; ++i) {
    auto conn = testkit::HTTPConn::Dial(http_->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw(
        "POST /v1/system/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n"));
    conns.push_back(std::move(*conn));
  }
  for (auto& conn : conns) {
    auto res = conn.Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, Envelope("unauthorized", "缺少或错误的访问令牌"));
  }
}

TEST_F(APIServerTest, EventStreamSendsHelloThenEventsAsTheyHappen) {
  // Published before connecting: it makes hello carry seq 1, and without a since it is not
  // replayed.
  feed_.Publish("job.created", R"({"id":"a"})");
  auto conn = OpenEvents("");
  auto hello = Parsed(RawLine(conn));
  // The ts is copied from the line itself because hello carries the real time, unlike the events
  // with their fixed one. dump() sorts the keys, so this compares content and not the order on the
  // wire.
  EXPECT_EQ(hello.dump(), fmt::format(R"({{"seq":1,"ts":{},"type":"hello"}})", hello["ts"].get<int64_t>()));
  EXPECT_GT(hello["ts"].get<int64_t>(), 1700000000);
  auto connected = log_->Await("event stream connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(AttrText(*connected, "since"), "0");
  EXPECT_EQ(AttrText(*connected, "seq"), "1");

  feed_.Publish("settings.changed");
  // Compared as raw text, so the key order counts here. An event published without data has no
  // data key at all.
  EXPECT_EQ(Line(conn), R"({"seq":2,"type":"settings.changed","ts":1700000000})");
  feed_.Publish("job.updated", R"({"id":"a","steps":[]})");
  EXPECT_EQ(Line(conn), R"({"seq":3,"type":"job.updated","ts":1700000000,"data":{"id":"a","steps":[]}})");
}

TEST_F(APIServerTest, EventStreamReplaysWhatTheClientMissed) {
  for (int i = 0; i < 10; ++i) feed_.Publish("job.updated");
  struct Case {
    int64_t since;
    std::vector<int64_t> replayed;
  };
  // With since 5 the events 6 to 10 follow hello in order. 99 is past the last number, so nothing
  // is replayed and the call is still accepted.
  for (const auto& c : std::vector<Case>{{5, {6, 7, 8, 9, 10}}, {10, {}}, {99, {}}}) {
    SCOPED_TRACE(c.since);
    auto conn = OpenEvents(fmt::format(R"({{"since":{}}})", c.since));
    EXPECT_EQ(Parsed(Line(conn))["type"], "hello");
    for (int64_t seq : c.replayed) EXPECT_EQ(Parsed(Line(conn))["seq"], seq);
    // Nothing else was queued: the next event line is a new one.
    feed_.Publish("marker");
    EXPECT_EQ(Parsed(Line(conn))["type"], "marker");
  }
}

TEST_F(APIServerTest, EventStreamPingsWhileNothingHappens) {
  auto conn = OpenEvents("{}");
  EXPECT_EQ(Parsed(RawLine(conn))["type"], "hello");
  // RawLine and not Line, which would skip the very line this test waits for.
  auto ping = Parsed(RawLine(conn));
  EXPECT_EQ(ping.dump(), fmt::format(R"({{"ts":{},"type":"ping"}})", ping["ts"].get<int64_t>()));
}

TEST_F(APIServerTest, EventStreamRefusesABadBodyBeforeStreaming) {
  auto res = testkit::Do(http_->Port(), "POST", "/v1/system/events", Auth(), R"({"since":"abc"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.starts_with(R"({"error":{"code":"bad_request","message":"JSON 格式错误：)"));
  // The body is decoded before anything is subscribed, so the refusal is an ordinary JSON answer
  // and leaves no subscriber behind.
  EXPECT_EQ(feed_.Subscribers(), 0u);
  for (const auto& r : log_->Records()) EXPECT_NE(r.message, "event stream connected");
}

TEST_F(APIServerTest, EventStreamEndsWhenTheBusDropsIt) {
  auto conn = OpenEvents("");
  EXPECT_EQ(Parsed(Line(conn))["type"], "hello");
  // Hello has been read by now, so the subscription exists and there is something to drop. The
  // client sees a normal end of the stream, not a broken connection.
  feed_.DropAll();
  EXPECT_EQ(Line(conn), "<end>");
  auto call = log_->Await("api call");
  ASSERT_TRUE(call);
  EXPECT_EQ(AttrText(*call, "path"), "system/events");
  EXPECT_EQ(call->level, logx::Level::Debug);
}

TEST_F(APIServerTest, EventStreamNoticesAClientThatLeaves) {
  auto conn = OpenEvents("");
  EXPECT_EQ(Parsed(Line(conn))["type"], "hello");
  conn.Close();
  auto closed = log_->Await("event stream closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(AttrText(*closed, "client_gone"), "true");
  auto call = log_->Await("api call");
  ASSERT_TRUE(call);
  EXPECT_EQ(AttrText(*call, "client_gone"), "true");
  // Checked last, after the call has been logged: the subscriber goes when the handler's Queue is
  // destroyed, and the test counts on that having happened by then.
  EXPECT_EQ(feed_.Subscribers(), 0u);
}

TEST_F(APIServerTest, EventStreamEndsWhenTheServerStops) {
  auto conn = OpenEvents("");
  EXPECT_EQ(Parsed(Line(conn))["type"], "hello");
  // Stopping the server ends the stream cleanly for the client, yet the log marks it client_gone,
  // the same as when a client leaves.
  http_->Stop(5s);
  EXPECT_EQ(Line(conn), "<end>");
  auto closed = log_->Await("event stream closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(AttrText(*closed, "client_gone"), "true");
}

class APIServerFullTest : public APIServerTest {
 protected:
  httpx::Options Options() const override {
    httpx::Options options = server_.HTTPOptions();
    // Two is enough: the test fills both places and tries a third.
    options.maxStreams = 2;
    return options;
  }
};

// Open event streams take turns of their own: past their bound another one is answered 503 with
// the envelope, while calls still go through; a closed stream gives its turn back.
TEST_F(APIServerFullTest, EventStreamsAreBoundedApartFromCalls) {
  auto first = OpenEvents("");
  auto second = OpenEvents("");
  EXPECT_EQ(Parsed(Line(second))["type"], "hello");
  // OpenEvents has read a 200 head on both connections, so both places are taken before this third
  // attempt.
  auto refused = testkit::Do(http_->Port(), "POST", "/v1/system/events", Auth(), "");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, Envelope("overloaded", "服务繁忙，请稍后再试"));
  EXPECT_EQ(refused->headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto ping = testkit::Do(http_->Port(), "POST", "/v1/system/ping", Auth(), "");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  first.Close();
  ASSERT_TRUE(log_->Await("event stream closed"));
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  int status = 0;
  // The closed stream is logged before its place is sure to be free again, so a first attempt may
  // still get 503. Each round opens a new connection, until one is accepted or the time runs out.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    auto conn = testkit::HTTPConn::Dial(http_->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("POST", "/v1/system/events", Auth(), ""));
    auto head = conn->ReadHead();
    ASSERT_TRUE(head) << head.error().Text();
    status = head->status;
  }
  EXPECT_EQ(status, 200);
}

class APIServerSlowBodiesTest : public APIServerTest {
 protected:
  httpx::Options Options() const override {
    httpx::Options options = server_.HTTPOptions();
    options.bodyTimeout = 10min;  // the slow bodies stay held for as long as the test runs
    return options;
  }
};

// Callers whose bodies never end hold every body-reading turn: a ping still gets its answer at
// once, and a body queued behind them is told the server is busy instead of waiting on.
TEST_F(APIServerSlowBodiesTest, SlowBodiesDoNotHoldUpOtherCalls) {
  std::vector<testkit::HTTPConn> held;
  // Twice the number of turns: the first half takes them all and the second half has to queue.
  for (int i = 0; i < 2 * kMaxBodyReaders; ++i) {
    auto conn = testkit::HTTPConn::Dial(http_->Port());
    ASSERT_TRUE(conn);
    // The single chunk holds one byte, an opening brace, and the closing zero-length chunk never
    // follows, so the body stays unfinished. The doubled brace is fmt's way of writing one.
    ASSERT_TRUE(
        conn->SendRaw(fmt::format("POST /v1/jobs/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Authorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "1\r\n{{\r\n",
                                  kToken)));
    // Kept in the vector so the connections stay open; closing one would end its hold on a turn.
    held.push_back(std::move(*conn));
    // Each ping also lets the server take in the body sent before it, so the first few hold the
    // turns and the later ones queue.
    auto ping = testkit::Do(http_->Port(), "POST", "/v1/system/ping", Auth(), "{}");
    ASSERT_TRUE(ping) << ping.error().Text();
    EXPECT_EQ(ping->status, 200);
  }
  // Those past the turns are answered once their wait is over; the rest are still held.
  int busy = 0;
  // Starts at the second half. The first half is never answered while its bodies are unfinished,
  // so reading those connections would block.
  for (int i = kMaxBodyReaders; i < 2 * kMaxBodyReaders; ++i) {
    auto res = held[i].Read();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, Envelope("overloaded", "服务繁忙，请稍后再试"));
    ++busy;
  }
  EXPECT_EQ(busy, kMaxBodyReaders);
}

// Runs the stream on the real events::Bus through BusFeed, where the other tests use TestFeed.
TEST(APIBusFeed, StreamsTheCoreEventBus) {
  // The order of these objects matters: the feed reads the bus, the server uses the feed and the
  // HTTP server calls the server's handler. They are destroyed in reverse, each before what it
  // depends on.
  events::Bus bus([] { return int64_t{1700000000}; });
  auto feed = BusFeed(bus);
  Services services;
  services.events = feed.get();
  Server server(services, std::string(kToken), {});
  auto http = httpx::Server::Listen("127.0.0.1", 0, server.Handler());
  ASSERT_TRUE(http);
  bus.Publish("settings.changed");

  auto conn = testkit::HTTPConn::Dial((*http)->Port());
  ASSERT_TRUE(conn);
  httpx::Headers auth;
  auth.Set("Authorization", "Bearer " + std::string(kToken));
  ASSERT_TRUE(conn->Send("POST", "/v1/system/events", auth, R"({"since":0})"));
  ASSERT_TRUE(conn->ReadHead());
  auto hello = conn->ReadLine();
  // Two checks in one: that reading did not fail, and that it gave a line and not the end of the
  // stream.
  ASSERT_TRUE(hello && *hello);
  EXPECT_TRUE(hello->value().starts_with(R"({"seq":1,)"));

  bus.Publish("library.opened", events::Data({{"root", "/lib"}}));
  // Pings are not skipped here. This server keeps the default ping interval instead of the
  // fixture's 20 ms, and the event is already published when the line is read.
  auto line = conn->ReadLine();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(line->value(), R"({"seq":2,"type":"library.opened","ts":1700000000,"data":{"root":"/lib"}})");
  conn->Close();
  (*http)->Stop(5s);
}

}  // namespace
}  // namespace orvane::api
