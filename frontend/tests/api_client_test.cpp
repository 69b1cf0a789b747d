/*
 * Checks the API client's calls and line streams, first against a real core process and then
 * against a small local server with scripted answers. The client is asynchronous, so Await() and
 * Follow() start a request and wait until its callback has stored a result, which lets the tests
 * read from top to bottom. The real core shows that its answers decode into the client's types.
 * The scripted server produces stalls, bursts, oversized errors and malformed bodies. Both servers
 * listen on a port chosen at start, which the client is then given.
 */
#include "Core/api_client.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"
#include "httpx/server.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

constexpr const char* kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Turns a call with a callback into one with a return value. The given function receives the
// callback and must pass it to the call it starts.
template <typename T>
CallResult<T> Await(std::function<void(std::function<void(CallResult<T>)>)> start) {
  std::optional<CallResult<T>> out;
  start([&](CallResult<T> r) { out = std::move(r); });
  EXPECT_TRUE(WaitFor([&] { return out.has_value(); }));
  // If no answer came in time, the expectation above has failed already; the caller gets a failure
  // marked as cancelled instead of an empty optional to trip over.
  return out.value_or(std::unexpected(CallFailure{true, {}}));
}

struct StreamResult {
  std::vector<std::string> lines;
  // The outer optional is empty until the stream has ended. The inner one then holds the error, or
  // nothing for a normal end.
  std::optional<std::optional<APIError>> end;
};

// Collects lines until the stream ends; a stopAfter of 0 sets no limit. Both callbacks share
// ownership of the result, so it lives as long as either of them is kept.
StreamResult Follow(LineStream* s, size_t stopAfter = 0) {
  auto out = std::make_shared<StreamResult>();
  s->onLine = [out, s, stopAfter](const QByteArray& line) {
    out->lines.push_back(line.toStdString());
    // Equality rather than "at least" makes this cancel once, even if more lines follow. The wait
    // below still needs onEnd to be called after it.
    if (stopAfter > 0 && out->lines.size() == stopAfter) s->Cancel();
  };
  s->onEnd = [out](const std::optional<APIError>& e) { out->end = e; };
  EXPECT_TRUE(WaitFor([&] { return out->end.has_value(); }));
  return *out;
}

// The real core, started the way the app starts it, with its own data folder.
class RealCore : public ::testing::Test {
 protected:
  // Port 0 leaves the choice to the core, which reports the port and the token in the first line
  // it prints. Home and configuration folder both point into the temporary folder, away from the
  // user's own.
  void SetUp() override {
    auto child = testkit::Child::Start(
        {ORVANED_PATH, "--home", home_.Path().string(), "--port", "0", "--watch-stdin"},
        {{"ORVANE_MASTER_KEY", kMasterKey}, {"XDG_CONFIG_HOME", home_.Path().string()}});
    ASSERT_TRUE(child) << child.error().Text();
    core_ = std::make_unique<testkit::Child>(std::move(*child));
    auto line = core_->ReadLine();
    ASSERT_TRUE(line) << "no handshake line";
    auto hs = Decode<Handshake>(*line);
    ASSERT_TRUE(hs) << hs.error().Describe() << ": " << *line;
    hs_ = *hs;
  }
  // Also runs when SetUp() failed, so there may be no child. Closing its input is what tells the
  // core to end; waiting first would hang.
  void TearDown() override {
    if (core_) {
      core_->CloseStdin();
      core_->Wait();
    }
  }

  // Declared before the child and so destroyed after it: the folder outlasts the process object
  // that uses it.
  testkit::TempDir home_;
  std::unique_ptr<testkit::Child> core_;
  Handshake hs_;
};

// One core serves the whole walk, so the order counts: the library has to be unready at the start
// and is set up further down.
TEST_F(RealCore, HandshakeCallsErrorsAndTheEventStream) {
  EXPECT_EQ(hs_.token.size(), 64u);
  EXPECT_GT(hs_.port, 0);
  APIClient client(hs_.port, hs_.token);

  auto info =
      Await<SystemInfo>([&](auto done) { client.Post<SystemInfo>("system/info", {}, std::nullopt, done); });
  ASSERT_TRUE(info) << info.error().error.message;
  EXPECT_EQ(info->pid, hs_.pid);
  EXPECT_FALSE(info->libraryReady);

  // As long as the real token, so the refusal is due to its content and not to its length.
  APIClient wrong(hs_.port, std::string(64, '0'));
  auto denied =
      Await<SystemInfo>([&](auto done) { wrong.Post<SystemInfo>("system/info", {}, std::nullopt, done); });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().error.status, 401);
  EXPECT_EQ(denied.error().error.code, "unauthorized");
  EXPECT_FALSE(denied.error().error.message.empty());

  // Request building fails before anything is sent.
  auto badPath =
      Await<QByteArray>([&](auto done) { client.RoundTrip("system/ping me", {}, std::nullopt, done); });
  // The space makes the path invalid. Status 0 marks a failure without any HTTP answer.
  EXPECT_EQ(badPath.error().error, (APIError{0, "bad_request", "接口地址无效：system/ping me"}));
  auto badParams = Await<QByteArray>([&](auto done) {
    // NaN has no form in JSON, so these parameters cannot be encoded.
    client.RoundTrip("system/ping", QJsonObject{{"x", std::numeric_limits<double>::quiet_NaN()}},
                     std::nullopt, done);
  });
  EXPECT_EQ(badParams.error().error, (APIError{0, "bad_request", "请求参数无法编码：system/ping"}));

  // The event stream stays open by itself, so the test stops it after the first line.
  StreamResult events = Follow(client.Lines("system/events", QJsonObject{{"since", 0}}, 45.0), 1);
  ASSERT_EQ(events.lines.size(), 1u);
  auto hello = Decode<EventEnvelope>(events.lines[0]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, "hello");
  EXPECT_TRUE(hello->seq);
  EXPECT_EQ(*events.end, std::nullopt);  // the consumer stopped: a normal end

  // A library set up with init, then the answer decodes as library information.
  std::string root = (home_.Path() / "notes").string();
  // The test does not create the notes folder itself; it relies on init for that.
  auto lib = Await<LibraryInfo>([&](auto done) {
    client.Post<LibraryInfo>("library/set_root",
                             QJsonObject{{"root", QString::fromStdString(root)}, {"init", true}},
                             std::nullopt, done);
  });
  ASSERT_TRUE(lib) << lib.error().error.message;
  EXPECT_TRUE(lib->configured);
  auto cats = Await<CategoriesOut>(
      [&](auto done) { client.Post<CategoriesOut>("library/categories", {}, std::nullopt, done); });
  EXPECT_TRUE(cats) << cats.error().error.message;
  auto settings = Await<CoreSettings>(
      [&](auto done) { client.Post<CoreSettings>("settings/get", {}, std::nullopt, done); });
  EXPECT_TRUE(settings) << settings.error().error.message;
  // Two levels again: the result tells whether the call worked, the optional inside whether the
  // answer held a value.
  auto jobs = Await<std::optional<JobListOut>>([&](auto done) {
    client.PostOptional<JobListOut>("jobs/list", QJsonObject{{"limit", 200}}, std::nullopt, done);
  });
  EXPECT_TRUE(jobs) << jobs.error().error.message;
  auto providers = Await<ProvidersOut>(
      [&](auto done) { client.Post<ProvidersOut>("providers/list", {}, std::nullopt, done); });
  EXPECT_TRUE(providers) << providers.error().error.message;
  auto kinds =
      Await<KindsOut>([&](auto done) { client.Post<KindsOut>("connectors/kinds", {}, std::nullopt, done); });
  // This call is allowed to fail here, but not with "decode": an answer that does arrive must fit
  // the type.
  if (!kinds) {
    EXPECT_NE(kinds.error().error.code, "decode") << kinds.error().error.message;
  }
  auto logFiles = Await<std::optional<LogFilesOut>>(
      [&](auto done) { client.PostOptional<LogFilesOut>("system/log_files", {}, std::nullopt, done); });
  EXPECT_TRUE(logFiles) << logFiles.error().error.message;
}

TEST(APIClient, UnreachableAndCancelled) {
  // A port nobody listens on: bind one and let it go.
  uint16_t port;
  {
    // Port 0 picks a free port. The server is destroyed at the end of the block, which leaves the
    // number without a listener.
    auto server = httpx::Server::Listen("127.0.0.1", 0, [](httpx::ResponseWriter&, const httpx::Request&) {});
    ASSERT_TRUE(server);
    port = (*server)->Port();
  }
  APIClient client(port, "t");
  auto r = Await<QByteArray>([&](auto done) { client.RoundTrip("system/ping", {}, std::nullopt, done); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().cancelled);
  EXPECT_EQ(r.error().error.status, 0);
  EXPECT_EQ(r.error().error.code, "unreachable");
  // Searching backwards from position 0 is a test for the prefix; what stands inside the bracket
  // is not checked.
  EXPECT_EQ(r.error().error.message.rfind("无法连接到 Orvane 核心进程（", 0), 0u) << r.error().error.message;
}

// A stand-in server for answers the real core does not give on demand.
class Fixture : public ::testing::Test {
 protected:
  // The path picks the behaviour: the client's "big" arrives here as "/v1/big". The open-ended
  // answers loop until the request's context is done, so a handler ends with its request.
  void SetUp() override {
    auto server =
        httpx::Server::Listen("127.0.0.1", 0, [](httpx::ResponseWriter& w, const httpx::Request& r) {
          // The body is a well-formed error envelope of more than 100,000 bytes. A plain call
          // reads it whole and finds code "x"; a stream reports the generic "http_500".
          if (r.path == "/v1/big") {
            w.WriteHeader(500);
            (void)w.Write(R"({"error":{"code":"x","message":")" + std::string(100000, 'a') + "\"}}");
          } else if (r.path == "/v1/denied") {
            w.WriteHeader(401);
            (void)w.Write(R"({"error":{"code":"unauthorized","message":"缺少或错误的访问令牌"}})");
          } else if (r.path == "/v1/silent") {
            (void)w.Write("{\"type\":\"hello\",\"seq\":1}\n");
            (void)w.Flush();
            while (!r.context.Done()) r.context.SleepFor(std::chrono::milliseconds(20));
          } else if (r.path == "/v1/blank") {
            (void)w.Flush();
            while (!r.context.Done()) {
              (void)w.Write("\n");
              (void)w.Flush();
              // Well below the 0.3 s limit the test sets, so blank lines keep arriving all through
              // the wait.
              r.context.SleepFor(std::chrono::milliseconds(20));
            }
          } else if (r.path == "/v1/burst") {
            // Far more than one read at a time takes, and the answer stays open.
            std::string lines;
            // About 665,000 bytes in all, with the index in each line so that a lost or swapped
            // one can be noticed.
            for (int i = 0; i < 3000; ++i)
              lines += R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + std::string(200, 'p') + "\"}\n";
            (void)w.Write(lines);
            (void)w.Flush();
            while (!r.context.Done()) r.context.SleepFor(std::chrono::milliseconds(20));
          } else if (r.path == "/v1/crlf") {
            (void)w.Write("a\r\n\r\nb\r\nlast");
          } else if (r.path == "/v1/slow") {
            // Longer than the time-out of 0.2 s used below, so the client gives up first.
            r.context.SleepFor(std::chrono::seconds(5));
            (void)w.Write("{}");
          } else if (r.path == "/v1/null") {
            (void)w.Write("null");
          } else if (r.path == "/v1/notjson") {
            (void)w.Write("<html>");
          } else if (r.path == "/v1/empty") {
          } else {
            w.WriteHeader(404);
            (void)w.Write(R"({"error":{"code":"not_found","message":"没有这个接口"}})");
          }
        });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    client_ = std::make_unique<APIClient>(server_->Port(), "t", ClientOptions{std::chrono::milliseconds(50)});
  }

  // Declared before the client, so the client is destroyed while its server still exists.
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<APIClient> client_;
};

TEST_F(Fixture, StreamsEndAsTheyShould) {
  // One line comes and then nothing, while the connection stays open: after 1 s the client itself
  // has to end the stream as stalled, keeping the line it got.
  StreamResult silent = Follow(client_->Lines("silent", {}, 1.0));
  ASSERT_EQ(silent.lines, std::vector<std::string>{R"({"type":"hello","seq":1})"});
  ASSERT_TRUE(*silent.end);
  EXPECT_EQ((*silent.end)->code, "stalled");
  EXPECT_EQ((*silent.end)->message.rfind("核心已经 ", 0), 0u);

  StreamResult blank = Follow(client_->Lines("blank", {}, 0.3));  // empty lines keep nothing alive
  EXPECT_TRUE(blank.lines.empty());
  EXPECT_EQ((*blank.end)->code, "stalled");

  // The carriage returns are removed, the blank line is skipped, and "last" is delivered although
  // no line break follows it.
  StreamResult crlf = Follow(client_->Lines("crlf", {}, std::nullopt));
  EXPECT_EQ(crlf.lines, (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(*crlf.end, std::nullopt);

  // A burst arrives whole and in order while the answer stays open.
  StreamResult burst = Follow(client_->Lines("burst", {}, std::nullopt), 3000);
  ASSERT_EQ(burst.lines.size(), 3000u);
  // Every seventh line is checked, 429 of them. The comma after the number keeps index 7 from
  // matching a line numbered 70.
  for (size_t i = 0; i < burst.lines.size(); i += 7) {
    ASSERT_EQ(burst.lines[i].rfind(R"({"seq":)" + std::to_string(i) + ",", 0), 0u) << i;
  }
  EXPECT_EQ(*burst.end, std::nullopt);

  StreamResult big = Follow(client_->Lines("big", {}, std::nullopt));
  EXPECT_TRUE(big.lines.empty());
  // The status is known but the long envelope is not used, so code and message are built from the
  // number 500.
  EXPECT_EQ(*big.end, (APIError{500, "http_500", "请求失败（500）"}));

  StreamResult denied = Follow(client_->Lines("denied", {}, 45.0));
  EXPECT_EQ(*denied.end, (APIError{401, "unauthorized", "缺少或错误的访问令牌"}));
}

TEST_F(Fixture, TypedCallsDecodeOrFailWithTheDetail) {
  // An untyped call accepts an empty body as success.
  auto empty = Await<QByteArray>([&](auto done) { client_->RoundTrip("empty", {}, std::nullopt, done); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEmpty());

  // The same JSON null is a valid "no value" for PostOptional() and a decode failure for Post().
  auto none = Await<std::optional<SystemInfo>>(
      [&](auto done) { client_->PostOptional<SystemInfo>("null", {}, std::nullopt, done); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto nullPlain =
      Await<SystemInfo>([&](auto done) { client_->Post<SystemInfo>("null", {}, std::nullopt, done); });
  EXPECT_EQ(nullPlain.error().error.code, "decode");
  auto notJSON =
      Await<SystemInfo>([&](auto done) { client_->Post<SystemInfo>("notjson", {}, std::nullopt, done); });
  // The message names the path that was called; the trailing space is part of the comparison.
  EXPECT_EQ(notJSON.error().error.message, "核心返回的数据无法解析（notjson）：数据损坏 ");
  auto missing =
      Await<SystemInfo>([&](auto done) { client_->Post<SystemInfo>("nowhere", {}, std::nullopt, done); });
  EXPECT_EQ(missing.error().error, (APIError{404, "not_found", "没有这个接口"}));
  auto big = Await<QByteArray>([&](auto done) { client_->RoundTrip("big", {}, std::nullopt, done); });
  EXPECT_EQ(big.error().error.code, "x");  // a whole answer is read: the envelope parses

  // A call cancelled by its caller ends as a cancellation, not an error.
  std::optional<CallResult<QByteArray>> slow;
  auto handle =
      client_->RoundTrip("slow", {}, std::nullopt, [&](CallResult<QByteArray> r) { slow = std::move(r); });
  // Cancelled straight after the start, long before the server would answer. The callback still
  // has to come, and the wait depends on it.
  handle->Cancel();
  ASSERT_TRUE(WaitFor([&] { return slow.has_value(); }));
  ASSERT_FALSE(*slow);
  EXPECT_TRUE(slow->error().cancelled);

  // A shorter time-out than the answer takes: unreachable.
  auto timedOut = Await<QByteArray>([&](auto done) { client_->RoundTrip("slow", {}, 0.2, done); });
  ASSERT_FALSE(timedOut);
  // A time-out is the client's own doing, yet it counts as unreachable and not as cancelled.
  EXPECT_FALSE(timedOut.error().cancelled);
  EXPECT_EQ(timedOut.error().error.code, "unreachable");
}

}  // namespace
}  // namespace orvane::app
