/*
 * Runs a Factory over HTTP against a scripted local server and checks four things: what was sent,
 * what the caller got back, what was recorded and what was logged. The fixture stores provider "p"
 * and role "default" in a config manager; tests change that config between calls and the factory
 * works from the new values on its next call. Replies are queued or set as the server's default
 * before the call that uses them, and request counts then show whether a call was repeated. Retry
 * waits and the idle watchdog run on fake clocks, so schedules are compared as lists of waits
 * instead of being slept through. Tests that need the memory of failed providers, a smaller reply
 * cap or short limits build their own Factory on the same config.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/nesting.h"
#include "config/config.h"
#include "llm/backend.h"
#include "llm/llm.h"
#include "llm/test_util.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace orvane::llm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::FakeReply;
using testkit::FakeToolCall;

// AddProvider stores this as the provider's key and TearDown searches the captured log for it, so
// it must be text that no ordinary log line would contain.
constexpr std::string_view kKey = "sk-live-7f3c9a1e55d04b2b9c8e";

class FactoryTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the server's URL goes into the provider, and the
  // provider and role go into the config that the factory is built on.
  void SetUp() override {
    fake_ = testkit::FakeLLM::Start().value();
    cfg_ = config::Manager::Load(dir_ / "config.toml", secret::NewBox(std::string(32, 'k'))).value();
    // ProviderTest passes a blank model name and expects "m1", so keep it first in this list.
    AddProvider(
        {.id = "p", .name = "P", .kind = "openai", .baseURL = fake_->URL("/v1"), .models = {"m1", "m2"}});
    // No temperature is given, so a body built from this role must lack the field, while 500 must
    // show up as its token limit.
    SetRole("default", {.provider = "p", .model = "m1", .maxTokens = 500});
    factory_ = std::make_unique<Factory>(
        *cfg_,
        [this](const Record& r) {
          // Some tests run a call on another thread, so the recorder and Records() may meet on
          // this vector.
          MutexLock lock(mu_);
          records_.push_back(r);
        },
        // These tests look at one call at a time; the memory of failed providers has its own.
        FactoryOptions{.clock = clock_, .idleClock = idleClock_, .downFor = 0s});
    factory_->SetLogger(logx::Log(logs_));
  }

  // Whatever a test did, the key reached the provider only: never a log record or an error.
  void TearDown() override {
    // ProviderTest makes the server quote the key in its own error message, so this also covers
    // text that came from outside.
    for (const auto& line : logs_->Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  // Replaces any provider with the same id, so calling it again with "p" sends the "default" role
  // to another server or kind without touching the role. The new entry starts from nothing: models
  // or headers set earlier are gone unless given again. With withKey false the key stays as the
  // caller set it, which lets a test supply its own authorization header.
  void AddProvider(config::ProviderConfig p, bool withKey = true) {
    if (withKey) p.apiKey = std::string(kKey);
    // A failed ASSERT leaves this helper but not the test that called it, so the test would run
    // on.
    ASSERT_TRUE(cfg_->Update([&](config::Config& c) -> orvane::Status {
      std::erase_if(c.llm.providers, [&](const auto& q) { return q.id == p.id; });
      c.llm.providers.push_back(p);
      return Ok();
    }));
  }
  // The whole entry is overwritten: fields left out of the argument take RoleConfig's defaults and
  // do not keep what an earlier call set.
  void SetRole(const std::string& name, config::RoleConfig role) {
    ASSERT_TRUE(cfg_->Update([&](config::Config& c) -> orvane::Status {
      c.llm.roles[name] = role;
      return Ok();
    }));
  }
  // Hands out a copy made under the lock. A reference into the result dies with the full
  // expression, so keep a copy of any record needed longer.
  std::vector<Record> Records() {
    MutexLock lock(mu_);
    return records_;
  }
  // Parses the body of each request since the server started, in order, so indexes count from the
  // start of the test and back() is the latest one. Parsing does not throw: a body that is not
  // JSON becomes a discarded value.
  std::vector<json> Bodies() {
    std::vector<json> out;
    for (const auto& r : fake_->Requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  // Leaves onText unset, which makes the call a plain one; a test that wants a stream sets the
  // callback on the result.
  static Request Ask(std::string text = "hello") {
    return {.messages = {{.role = "user", .content = std::move(text)}}};
  }
  // Builds the nested error object the backends read their message from: Err(503, "overloaded")
  // has the body {"error":{"message":"overloaded"}}.
  static FakeReply Err(int status, std::string message) {
    return {.status = status, .body = json({{"error", {{"message", message}}}}).dump()};
  }

  testkit::ProxyEnv noProxy_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::FakeLLM> fake_;
  std::unique_ptr<config::Manager> cfg_;
  // Waits on this clock end without a call to Advance, and Waits() lists what was asked for, so a
  // schedule of 2 s and 4 s costs the test no such time.
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  // Moves only when a test calls Advance, so a slow machine cannot make the idle watchdog end a
  // stream by accident.
  std::shared_ptr<test::FakeClock> idleClock_ = std::make_shared<test::FakeClock>(/*manual=*/true);
  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  // Declared after cfg_, which it works from, so that it is destroyed before it.
  std::unique_ptr<Factory> factory_;
  Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

TEST_F(FactoryTest, RolesResolveToProviders) {
  // "summary" is absent: "default" serves it, but the record names the role that was asked for.
  auto r = factory_->Complete(Context(), "summary", Ask());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "OK");
  auto body = Bodies().at(0);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["max_tokens"], 500);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(fake_->Requests()[0].headers.Get("Authorization"), "Bearer " + std::string(kKey));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].role, "summary");
  EXPECT_EQ(Records()[0].model, "m1");
  EXPECT_TRUE(Records()[0].ok);

  // A role without a model is no role; one naming a missing provider is an error, not "default".
  SetRole("summary", {.provider = "p", .model = ""});
  // Still configured, because the unusable entry counts as absent and "default" takes over.
  EXPECT_TRUE(factory_->Configured("summary"));
  SetRole("agent", {.provider = "gone", .model = "x", .temperature = 0.3});
  EXPECT_FALSE(factory_->Configured("agent"));
  auto missing = factory_->Complete(Context(), "agent", Ask());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrNotConfigured));
  EXPECT_EQ(missing.error().Text(), "llm not configured: provider \"gone\" not found");

  SetRole("agent", {.provider = "p", .model = "m2", .temperature = 0.3});
  ASSERT_TRUE(factory_->Complete(Context(), "agent", Ask()));
  EXPECT_EQ(Bodies().back()["temperature"], 0.3);
  // Zero is a value and not "unset": it must replace the role's 0.3 in the body. A check for a
  // non-zero temperature would send 0.3 here.
  Request zero = Ask();
  zero.temperature = 0;
  ASSERT_TRUE(factory_->Complete(Context(), "agent", zero));
  EXPECT_EQ(Bodies().back()["temperature"], 0);

  // With "default" gone too there is nothing to fall back to, so the error names no provider.
  ASSERT_TRUE(cfg_->Update([](config::Config& c) -> orvane::Status {
    c.llm.roles.clear();
    return Ok();
  }));
  auto none = factory_->Complete(Context(), "summary", Ask());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "llm not configured");
  // The three are the first "summary" call and the two answered "agent" calls. The missing
  // provider and the emptied role map each left a log line instead, which makes the two below.
  EXPECT_EQ(Records().size(), 3u);  // unresolved calls leave no record
  EXPECT_EQ(logs_->All("llm unavailable").size(), 2u);
}

// A call has one retry schedule: statuses that say the service is busy or failing are tried
// three times at most, 429 after the wait its Retry-After asks for, unless that wait is long.
TEST_F(FactoryTest, StatusRetriesHaveOneSchedule) {
  using Waits = std::vector<std::chrono::milliseconds>;
  auto with = [](FakeReply r, std::string after) {
    r.headers = {{"Retry-After", std::move(after)}};
    return r;
  };
  // The queued replies are the failures; once they are used up the server answers with success. A
  // wait lies between two tries, so 3 requests go with 2 waits. lastNext comes from the last
  // failed try, which in a call that succeeds is the one before the success.
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;  // then success
    bool ok;
    size_t requests;
    Waits waits;
    std::string lastNext;
  };
  // In the first case try 1 fails and waits 2 s, try 2 fails and waits 4 s, and try 3 succeeds, so
  // the last failure logged says "retry in 4s". With a Retry-After of 3 both waits are 3 s in
  // place of 2 s and 4 s. A wait of 60 s or 3600 s is not begun at all, so there is one request
  // and an empty list.
  const Case cases[] = {
      {"503 twice", {Err(503, "overloaded"), Err(503, "overloaded")}, true, 3, {2s, 4s}, "retry in 4s"},
      {"503 three times", std::vector(3, Err(503, "overloaded")), false, 3, {2s, 4s}, "give up"},
      {"429 with a short Retry-After",
       std::vector(2, with(Err(429, "slow down"), "3")),
       true,
       3,
       {3s, 3s},
       "retry in 3s"},
      {"429 without Retry-After", std::vector(3, Err(429, "slow down")), false, 3, {2s, 4s}, "give up"},
      {"429 with a long Retry-After",
       {with(Err(429, "slow down"), "60")},
       false,
       1,
       {},
       "give up: retry after 60s"},
      {"503 with a long Retry-After",
       {with(Err(503, "maintenance"), "3600")},
       false,
       1,
       {},
       "give up: retry after 3600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Clear();
    // The server's request list grows over the whole test, so each case compares against the count
    // before it.
    size_t before = fake_->Requests().size();
    // Each case must use up its queue, or a leftover failure would answer the next case's call.
    // The request counts check this: replies plus one where the call succeeds, exactly the replies
    // where it fails.
    for (const auto& r : c.replies) fake_->Push(r);
    auto r = factory_->Complete(Context(), "default", Ask());
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(fake_->Requests().size() - before, c.requests);
    EXPECT_EQ(clock_->Waits(), c.waits);
    EXPECT_EQ(test::Attr(logs_->All("llm attempt failed").back(), "next"), c.lastNext);
  }
  EXPECT_TRUE(logs_->All("llm call failed, retrying").empty()) << "no second loop around the backend's";
}

// Covers replies where asking again would bring the same answer. A 429 is otherwise retried, but
// not when its message speaks of an exceeded quota, and a 400 is sent again only when its message
// matches a known change to the body.
TEST_F(FactoryTest, CallsThatAreNeverRepeated) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string next;
  };
  const Case cases[] = {
      {"exhausted quota", Err(429, "You Exceeded Your Current Quota"), "give up: quota exhausted"},
      {"not found", Err(404, "no such model"), "give up"},
      {"bad request without a fix", Err(400, "messages too long"), "give up"},
  };
  for (const auto& c : cases) {
    size_t before = fake_->Requests().size();
    fake_->Push(c.reply);
    auto r = factory_->Complete(Context(), "default", Ask());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(fake_->Requests().size(), before + 1) << c.name;
    EXPECT_EQ(test::Attr(logs_->All("llm attempt failed").back(), "next"), c.next) << c.name;
    EXPECT_EQ(AsAPIError(r.error())->status, c.reply.status) << c.name;
  }
  // None of the three cases may have waited; the clock is not cleared between them, so this one
  // check covers the loop.
  EXPECT_TRUE(clock_->Waits().empty());
  auto rec = Records().back();
  EXPECT_FALSE(rec.ok);
  EXPECT_EQ(rec.error, "llm api error 400: messages too long");
}

// Each rejection names a field, and the next body has that one field renamed or dropped while
// keeping the earlier changes. Starting with max_tokens, temperature and response_format, the
// second body renames the first, the third loses temperature and the fourth loses response_format.
TEST_F(FactoryTest, CompatibilityFixesChangeTheBody) {
  fake_->Push(Err(400, "Unsupported parameter: 'max_tokens'; use 'max_completion_tokens' instead"));
  fake_->Push(Err(400, "temperature is not supported with this model"));
  fake_->Push(Err(422, "response_format json_object unsupported"));
  // This message names a field whose fix is already in place. Applying a fix a second time would
  // resend the same body, so the call must end here.
  fake_->Push(Err(400, "max_completion_tokens still wrong"));
  Request req = Ask();
  req.temperature = 0.5;
  // This is what puts response_format into the body, so that there is something to drop.
  req.json = true;
  auto r = factory_->Complete(Context(), "default", req);
  ASSERT_FALSE(r);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0].contains("max_tokens") && bodies[0].contains("temperature") &&
              bodies[0].contains("response_format"));
  EXPECT_TRUE(bodies[1].contains("max_completion_tokens") && !bodies[1].contains("max_tokens"));
  EXPECT_TRUE(bodies[1].contains("temperature"));
  EXPECT_FALSE(bodies[2].contains("temperature"));
  EXPECT_TRUE(bodies[2].contains("response_format"));
  EXPECT_FALSE(bodies[3].contains("response_format"));
  auto attempts = logs_->All("llm attempt failed");
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(test::Attr(attempts[0], "next"), "retry with compat fix: max_completion_tokens");
  EXPECT_EQ(test::Attr(attempts[1], "next"), "retry with compat fix: drop temperature");
  EXPECT_EQ(test::Attr(attempts[2], "next"), "retry with compat fix: drop response_format");
  EXPECT_EQ(test::Attr(attempts[3], "next"), "give up");
  // A changed body goes out at once, without a wait. Four requests in one call also show that
  // these repeats are not held to the three tries of the status schedule.
  EXPECT_TRUE(clock_->Waits().empty());
}

// A port that refuses is known at once, plain or streamed, whatever the provider kind.
TEST_F(FactoryTest, ARefusedConnectionIsNotRetried) {
  for (const std::string kind : {"openai", "anthropic"}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(kind + (stream ? " streamed" : " plain"));
      clock_->Clear();
      // Nothing is expected to listen on port 1, so the connection is refused at once instead of
      // timing out. Replacing "p" sends the "default" role there.
      AddProvider({.id = "p", .kind = kind, .baseURL = "http://127.0.0.1:1/v1"});
      Request req = Ask();
      // An empty callback is enough to make the call a stream.
      if (stream) req.onText = [](std::string_view) {};
      auto r = factory_->Complete(Context(), "default", req);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrUnreachable)) << r.error().Text();
      EXPECT_EQ(Reason(r.error()), "连不上模型服务");
      EXPECT_TRUE(clock_->Waits().empty());
      EXPECT_EQ(test::Attr(logs_->All("llm attempt failed").back(), "attempt"), "1");
    }
  }
}

// A provider that keeps answering 429 costs the first call its few tries and is then left alone:
// the calls after it fall back at once, and those already waiting to try again stop waiting.
TEST_F(FactoryTest, ARateLimitedProviderIsLeftAloneOnceMarkedDown) {
  // The factory below keeps the default period for failed providers, which the fixture's factory
  // sets to zero. This clock is manual, so a call that begins to wait on it can end only by being
  // woken for another reason.
  auto waits = std::make_shared<test::FakeClock>(/*manual=*/true);
  Factory factory(*cfg_, nullptr, {.clock = waits});
  factory.SetLogger(logx::Log(logs_));
  // The order of the two replies matters: the first call must get the 5 s it is willing to wait
  // for, and the second call the 90 s that makes it give up.
  fake_->Push({.status = 429, .headers = {{"Retry-After", "5"}}, .body = R"({"error":{"message":"slow"}})"});
  fake_->Push({.status = 429, .headers = {{"Retry-After", "90"}}, .body = R"({"error":{"message":"slow"}})"});
  // The first call waits its five seconds on a clock that does not move...
  auto waiting =
      std::async(std::launch::async, [&] { return factory.Complete(Context(), "default", Ask()); });
  // The second call may start only after the first has taken its reply, or the two could swap
  // replies. The request shows that the first call has asked, and the log line below that it has
  // read the 429.
  ASSERT_TRUE(fake_->WaitRequests(1));
  ASSERT_TRUE(logs_->Await("llm attempt failed"));
  // ...while a second call gives up on the long wait it is told, and marks the provider down.
  auto second = factory.Complete(Context(), "default", Ask());
  ASSERT_FALSE(second);
  ASSERT_EQ(waiting.wait_for(testkit::kPatience), std::future_status::ready)
      << "the waiting call kept waiting";
  auto first = waiting.get();
  ASSERT_FALSE(first);
  // The call that was waiting reports the 429 it received itself, not that the provider is down.
  EXPECT_EQ(AsAPIError(first.error())->status, 429);
  EXPECT_EQ(test::Attr(logs_->All("llm retry dropped").at(0), "why"), "provider marked down");

  for (int link = 0; link < 3; ++link) {
    auto later = factory.Complete(Context(), "default", Ask());
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is(ErrProviderDown));
    // A result of 0 means the text starts with this: the refusal carries the failure that marked
    // the provider down, so the user still sees the cause.
    EXPECT_EQ(Reason(later.error()).find("模型服务暂时不可用（模型服务的请求太频繁（HTTP 429））"), 0u)
        << Reason(later.error());
  }
  // One request for each of the first two calls; the three later ones were refused without asking
  // the server.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_F(FactoryTest, StreamsReassembleTextAndToolCalls) {
  // calls are listed in the order they arrive and want in the order the result must have, which
  // follows their index.
  struct Case {
    std::string kind;
    std::vector<FakeToolCall> calls;
    std::vector<ToolCall> want;
    Usage usage;
  };
  // In the first case index 1 arrives before index 0 and the result swaps them back. The pieces
  // {"id" and :7} join to {"id":7}, and the call that came without an id is given "call_0" from
  // its index. The second case leaves a gap between indexes 0 and 2, which must not produce an
  // empty call, and arguments made of empty pieces become {}.
  const Case cases[] = {
      {"openai",
       {{.index = 1, .id = "b", .name = "search", .argPieces = {"{\"q\":", "\"x\"}"}},
        {.index = 0, .name = "open", .argPieces = {"{\"id\"", ":7}"}}},
       {{"call_0", "open", "{\"id\":7}"}, {"b", "search", "{\"q\":\"x\"}"}},
       {12, 3, 0}},
      {"anthropic",
       {{.index = 2, .id = "t2", .name = "search", .argPieces = {"{\"q\":", "1}"}},
        {.index = 0, .id = "t0", .name = "open", .argPieces = {"", ""}}},
       {{"t0", "open", "{}"}, {"t2", "search", "{\"q\":1}"}},
       {12, 3, 0}},
  };
  for (const auto& c : cases) {
    AddProvider({.id = "p", .kind = c.kind, .baseURL = fake_->URL("/v1")});
    fake_->Push(
        {.deltas = {"Hel", "lo", "!"}, .toolCalls = c.calls, .finish = "tool_calls", .usage = {{12, 3}}});
    std::vector<std::string> pieces;
    Request req = Ask();
    req.onText = [&](std::string_view p) { pieces.emplace_back(p); };
    auto r = factory_->Complete(Context(), "default", req);
    ASSERT_TRUE(r) << c.kind << ": " << r.error().Text();
    EXPECT_EQ(r->text, "Hello!") << c.kind;
    // The callback gets the pieces as they were sent, neither merged nor repeated, while the
    // result holds the joined text.
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo", "!"})) << c.kind;
    EXPECT_EQ(r->toolCalls, c.want) << c.kind;
    EXPECT_EQ(r->usage, c.usage) << c.kind;
    EXPECT_EQ(r->finishReason, "tool_calls") << c.kind;
    EXPECT_EQ(Bodies().back()["stream"], true) << c.kind;
  }
  // Without usage in the stream the counts are estimated.
  AddProvider({.id = "p", .kind = "openai", .baseURL = fake_->URL("/v1")});
  fake_->Push({.deltas = {"abcdefgh"}});
  Request req = Ask("abcd");
  req.onText = [](std::string_view) {};
  auto r = factory_->Complete(Context(), "default", req);
  ASSERT_TRUE(r);
  // The estimate gives 3 and 3 for a question of 4 characters and an answer of 8; changing how it
  // is worked out changes these numbers.
  EXPECT_EQ(r->usage, (Usage{3, 3, 0}));
}

// Tool input nested far beyond what any reader walks safely (once a stack overflow when written
// out again) ends the call with a clear error, plain or streamed, whatever the provider kind.
TEST_F(FactoryTest, DeeplyNestedToolInputIsRefused) {
  // The brackets balance, so this is valid JSON of 100,000 characters and 50,000 levels. It must
  // be refused for its depth and not for its syntax.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // Written out by hand because in this plain format the input is part of the body's own JSON, so
  // the depth is met while the reply itself is parsed.
  const std::string anthropicPlain =
      R"({"model":"m1","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t","name":"search","input":)" +
      deep + "}]}";
  struct Case {
    std::string kind;
    bool stream;
    FakeReply reply;
  };
  // The streamed cases cut the input after 7 brackets, so neither piece is complete JSON and the
  // depth shows only in the joined text. The last case puts the nesting into an event's own data,
  // before any tool call has begun.
  const Case cases[] = {
      {"openai", false, {.toolCalls = {{.id = "c", .name = "search", .argPieces = {deep}}}}},
      {"openai",
       true,
       {.toolCalls = {{.id = "c", .name = "search", .argPieces = {deep.substr(0, 7), deep.substr(7)}}}}},
      {"anthropic", false, {.body = anthropicPlain}},
      {"anthropic",
       true,
       {.toolCalls = {{.id = "t", .name = "search", .argPieces = {deep.substr(0, 7), deep.substr(7)}}}}},
      {"anthropic", true, {.events = {"event: message_start\ndata: " + deep + "\n\n"}}},
  };
  for (const auto& c : cases) {
    auto fake = testkit::FakeLLM::Start().value();
    fake->Push(c.reply);
    // This server lives for one round of the loop, so "p" has to be pointed back at the fixture's
    // server before it is used after the loop.
    AddProvider({.id = "p", .kind = c.kind, .baseURL = fake->URL("/v1")});
    Request req = Ask();
    if (c.stream) req.onText = [](std::string_view) {};
    auto r = factory_->Complete(Context(), "default", req);
    ASSERT_FALSE(r) << c.kind << " stream=" << c.stream;
    EXPECT_TRUE(IsError(r.error(), ErrTooDeep)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("nested too deeply"), std::string::npos) << r.error().Text();
    EXPECT_EQ(fake->Requests().size(), 1u);  // the same reply again would be refused again
  }

  // Arguments stored from an earlier reply go out again as an empty input rather than overflowing.
  AddProvider({.id = "p", .kind = "anthropic", .baseURL = fake_->URL("/v1")});
  Request req = Ask();
  req.messages.push_back(
      {.role = "assistant", .toolCalls = {{.id = "t", .name = "search", .arguments = deep}}});
  req.messages.push_back({.role = "tool", .content = "none", .toolCallID = "t"});
  ASSERT_TRUE(factory_->Complete(Context(), "default", req));
  // Ask() supplied messages[0], so messages[1] is the assistant's turn. It has no text, which
  // makes the tool call its first content block.
  EXPECT_EQ(Bodies().back()["messages"][1]["content"][0]["input"], json::object());
}

// A reply beyond the cap, streamed or plain, ends with a clear error instead of growing without
// end. The cap is set small here; the default of 32 MiB is named the same way.
TEST_F(FactoryTest, OversizedRepliesAreRefused) {
  EXPECT_EQ(detail::ReplyTooLarge(kMaxReply).Text(), "model reply too large (over 32 MiB)");
  // 48 << 10 is 49,152 bytes, which the error text gives as 48 KiB.
  const size_t cap = 48 << 10;
  Factory factory(*cfg_, {},
                  FactoryOptions{.clock = clock_, .idleClock = idleClock_, .downFor = 0s, .maxReply = cap});
  factory.SetLogger(logx::Log(logs_));
  // A piece is 3,072 bytes, so 16 of them are exactly the cap. The 20 sent below make 61,440
  // bytes, and the limit is passed while the stream is still running.
  const std::string piece(cap / 16, 'x');
  for (std::string kind : {"openai", "anthropic"}) {
    auto fake = testkit::FakeLLM::Start().value();
    AddProvider({.id = "p", .kind = kind, .baseURL = fake->URL("/v1")});
    fake->Push({.deltas = std::vector<std::string>(20, piece)});
    size_t streamed = 0;
    Request req = Ask();
    req.onText = [&](std::string_view p) { streamed += p.size(); };
    auto r = factory.Complete(Context(), "default", req);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Text(), "model reply too large (over 48 KiB)") << kind;
    // Text may already have reached the callback when the call fails, but never more than the cap.
    EXPECT_LE(streamed, cap);
  }
  auto fake = testkit::FakeLLM::Start().value();
  AddProvider({.id = "p", .kind = "openai", .baseURL = fake->URL("/v1")});
  // A plain reply of 50,176 bytes, 1,024 over the cap in its text alone.
  fake->Push({.text = std::string(cap + 1024, 'y')});
  auto r = factory.Complete(Context(), "default", Ask());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "model reply too large (over 48 KiB)");
  EXPECT_EQ(fake->Requests().size(), 1u);
}

// Once text has reached the callback the call cannot start over, since a second try would show
// "partial" twice. The error arrives inside a stream that has already begun and is reported as a
// 502.
TEST_F(FactoryTest, StreamErrorAfterTextIsNotRepeated) {
  for (std::string kind : {"openai", "anthropic"}) {
    AddProvider({.id = "p", .kind = kind, .baseURL = fake_->URL("/v1")});
    size_t before = fake_->Requests().size();
    fake_->Push({.deltas = {"partial"}, .streamError = "upstream overloaded"});
    std::string seen;
    Request req = Ask();
    req.onText = [&](std::string_view p) { seen += p; };
    auto r = factory_->Complete(Context(), "default", req);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(seen, "partial");
    auto api = AsAPIError(r.error());
    ASSERT_TRUE(api) << kind;
    EXPECT_EQ(api->status, 502);
    EXPECT_EQ(api->message, "upstream overloaded");
    EXPECT_EQ(fake_->Requests().size(), before + 1) << kind;
    EXPECT_EQ(test::Attr(logs_->All("llm attempt failed").back(), "next"),
              "give up: text already streamed to the UI");
  }
}

// Only content keeps a stream alive: one that goes on sending comments or keep-alive events
// after its last text is given up like a silent one.
TEST_F(FactoryTest, IdleWatchdogEndsAStreamThatOnlyKeepsTheLineBusy) {
  struct Case {
    std::string kind;
    std::string trickle;
  };
  // The trickles are a comment line, a text event whose content is empty and a ping. The second
  // one matters most: it has the shape of content, so the watchdog must be reset by text and not
  // by the kind of event.
  const Case cases[] = {
      {"openai", ": keep-alive\n\n"},
      {"openai", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"},
      {"anthropic", "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.trickle);
    auto fake = testkit::FakeLLM::Start().value();
    AddProvider({.id = "p", .kind = c.kind, .baseURL = fake->URL("/v1")});
    // The two numbers stop both kinds at the same place, after "Hel" and before "lo". An Anthropic
    // stream opens with events that carry no text, hence the higher number.
    fake->Push({.deltas = {"Hel", "lo"}, .stallAfter = c.kind == "openai" ? 1 : 3, .trickle = c.trickle});
    std::string seen;
    std::promise<void> firstText;
    Request req = Ask();
    req.onText = [&](std::string_view p) {
      // A promise can be set once and a second set_value throws, so the first piece alone sets it.
      if (seen.empty()) firstText.set_value();
      seen += p;
    };
    // The call blocks until the clock is moved, so it needs its own thread. The future is declared
    // after the state the call uses; its destructor waits for the thread, so that state outlives
    // the call even if an assertion ends the test early.
    auto call = std::async(std::launch::async, [&] { return factory_->Complete(Context(), "default", req); });
    ASSERT_TRUE(fake->WaitStalled());
    // The last content arrived (and touched the watchdog) before the clock moves on.
    ASSERT_EQ(firstText.get_future().wait_for(testkit::kPatience), std::future_status::ready);
    // The watchdog looks every 22.5 s: the clock moves on in steps of 30 s while the trickle goes
    // on. Before 90 s have passed nothing ends the stream; the first look past them does.
    int steps = 0;
    // The pause of 100 ms lets the other threads run between steps. The bound of 20 steps, 600 s
    // on the fake clock, turns a stream that never ends into a failed check instead of an endless
    // loop.
    while (steps < 20 && call.wait_for(100ms) != std::future_status::ready) {
      idleClock_->Advance(30s);
      ++steps;
    }
    ASSERT_EQ(call.wait_for(testkit::kPatience), std::future_status::ready)
        << "the trickle kept the stream alive";
    // Three steps make exactly 90 s, which is not yet past the limit; the fourth makes 120 s.
    // Fewer than four would mean the stream was cut too early.
    EXPECT_GE(steps, 4) << "given up before 90 s without content";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsError(r.error(), ErrTimeout)) << r.error().Text();
    EXPECT_EQ(Reason(r.error()), "模型服务没有及时回应");
    EXPECT_EQ(seen, "Hel");
    EXPECT_FALSE(Records().back().ok);
    EXPECT_EQ(fake->Requests().size(), 1u);
  }
}

// An exchange that never ends, streamed or plain, is given up at the exchange limit however
// steadily it trickles (the limit is short here; four minutes by default).
TEST_F(FactoryTest, AnExchangeEndsAtItsLimitHoweverItTrickles) {
  // Both cases share this factory, so a down period of zero is needed: otherwise the timeout in
  // the first would have the second refused without a request.
  Factory factory(*cfg_, nullptr, {.clock = clock_, .downFor = 0s, .exchangeLimit = 500ms});
  struct Case {
    std::string name;
    bool stream;
    FakeReply reply;
  };
  // The first trickle is text, so an idle check would never end that stream. The second is blanks,
  // which JSON allows around a value, so the body just goes on without finishing.
  const Case cases[] = {
      {"stream of text",
       true,
       {.stallAfter = 0, .trickle = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}},
      {"plain body of blanks", false, {.body = "{}", .stallAfter = 0, .trickle = " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_->Requests().size();
    fake_->Push(c.reply);
    Request req = Ask();
    if (c.stream) req.onText = [](std::string_view) {};
    auto r = factory.Complete(Context(), "default", req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsError(r.error(), ErrTimeout)) << r.error().Text();
    // One request, because each further try could take the whole limit again.
    EXPECT_EQ(fake_->Requests().size() - before, 1u);
  }
}

// A provider that hangs, goes silent or answers what cannot be read is asked once, not on the
// network schedule, and then left alone until one probe finds it back; a request it refused
// says nothing about its health.
TEST_F(FactoryTest, FailedProvidersAreLeftAloneUntilAProbeFindsThemBack) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool down;
    const ErrorKind* kind;
    std::string reason;
  };
  Case cases[] = {
      {"not JSON", {.body = "<html>502 Bad Gateway</html>"}, true, &ErrBadReply, "模型服务的回复无法解析"},
      {"no choices", {.body = R"({"choices":[]})"}, true, &ErrBadReply, "模型服务的回复无法解析"},
      {"no headers", {.hang = true}, true, &ErrTimeout, "模型服务没有及时回应"},
      {"silent after the headers",
       {.body = "{}", .stallAfter = 0},
       true,
       &ErrTimeout,
       "模型服务没有及时回应"},
      {"silent stream", {.deltas = {"x"}, .stallAfter = 0}, true, &ErrTimeout, "模型服务没有及时回应"},
      {"bad request", Err(400, "unknown parameter"), false, &ErrAPI, "模型服务拒绝了请求（HTTP 400）"},
      {"bad key", Err(401, "invalid key"), false, &ErrAPI,
       "模型服务拒绝了请求，请检查密钥和权限（HTTP 401）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and factory for each case, so that a provider marked down in one is not still
    // down in the next.
    auto clock = std::make_shared<test::FakeClock>();
    Factory factory(*cfg_, nullptr, {.clock = clock, .headerLimit = 300ms, .idleLimit = 300ms});
    // The mode hangs on the case's name: renaming that case here or in the table alone would
    // quietly turn it into a plain call.
    const bool stream = c.name == "silent stream";
    auto call = [&] {
      Request req = Ask();
      if (stream) req.onText = [](std::string_view) {};
      return factory.Complete(Context(), "default", req);
    };
    auto requests = [&] { return fake_->Requests().size(); };
    size_t before = requests();
    // Set as the default and not queued once, so a repeated request would fail again and be
    // counted instead of meeting a success.
    fake_->SetDefault(c.reply);
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().Text();
    EXPECT_EQ(Reason(r.error()), c.reason);
    EXPECT_EQ(requests() - before, 1u) << "asked once, never on the network schedule";

    // The server is well again from here on, so if the next call is refused, that comes from the
    // factory's memory and not from the server.
    fake_->SetDefault({.text = "back", .usage = {{3, 1}}});
    before = requests();
    auto next = call();
    if (!c.down) {
      EXPECT_TRUE(next) << next.error().Text();
      EXPECT_EQ(requests() - before, 1u);
      continue;
    }
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().Is(ErrProviderDown));
    EXPECT_EQ(requests(), before) << "a provider known down is not asked";
    EXPECT_EQ(Reason(next.error()), next.error().Message());
    EXPECT_NE(Reason(next.error()).find(c.reason), std::string::npos) << Reason(next.error());

    // Once the period is over the next call is the probe: a failed probe starts it again...
    clock->Advance(kProviderDownFor);
    // The first of the two calls is the probe and reaches the server. Its failure starts the
    // period anew, so the second is refused and the count stays at 1.
    fake_->SetDefault(c.reply);
    ASSERT_FALSE(call());
    EXPECT_EQ(requests() - before, 1u);
    ASSERT_FALSE(call());
    EXPECT_EQ(requests() - before, 1u);
    // ...and one that answers lets every call through again.
    clock->Advance(kProviderDownFor);
    fake_->SetDefault({.text = "back", .usage = {{3, 1}}});
    EXPECT_TRUE(call());
    EXPECT_TRUE(call());
    // The failed probe, the probe that was answered and the call after it make three. The calls
    // refused in between added nothing.
    EXPECT_EQ(requests() - before, 3u);
  }
}

// Statuses that say the service is in trouble are repeated on their schedule first; the provider
// is then left alone, and a passing provider test forgets that at once.
TEST_F(FactoryTest, ProvidersThatKeepFailingAreLeftAloneAfterTheirRetries) {
  Factory factory(*cfg_, nullptr, {.clock = clock_});
  fake_->SetDefault(Err(503, "overloaded"));
  auto r = factory.Complete(Context(), "default", Ask());
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "模型服务出错（HTTP 503）");
  size_t asked = fake_->Requests().size();
  // The exact number of tries is checked with the schedule; here it matters only that the provider
  // was asked again before it was marked down.
  EXPECT_GT(asked, 1u);
  auto skipped = factory.Complete(Context(), "default", Ask());
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().Is(ErrProviderDown));
  EXPECT_EQ(fake_->Requests().size(), asked);

  fake_->SetDefault({.text = "OK"});
  // The provider test reaches the server although the provider is marked down. Nothing moves the
  // clock on before the last call, so it is the passing test that lets that call through.
  EXPECT_TRUE(factory.Test(Context(), "p", "m1").status);
  EXPECT_TRUE(factory.Complete(Context(), "default", Ask()));
}

// Following a redirect elsewhere would hand the key and the conversation to another server. The
// 307 is therefore returned as an error when it leads to another origin, and followed when it
// stays on the same one.
TEST_F(FactoryTest, RedirectsStayOnTheirOrigin) {
  auto other = testkit::FakeLLM::Start().value();
  fake_->Push({.status = 307, .headers = {{"Location", other->URL("/v1/chat/completions")}}, .body = ""});
  auto r = factory_->Complete(Context(), "default", Ask());
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAPIError(r.error())->status, 307);
  EXPECT_TRUE(other->Requests().empty());

  // A relative location stays on the same server. A 307 keeps the method and the body, so the
  // question must arrive again at the new path.
  fake_->Push({.status = 307, .headers = {{"Location", "/v2/chat/completions"}}, .body = ""});
  ASSERT_TRUE(factory_->Complete(Context(), "default", Ask()));
  auto reqs = fake_->Requests();
  EXPECT_EQ(reqs.back().target, "/v2/chat/completions");
  EXPECT_EQ(json::parse(reqs.back().body)["messages"][0]["content"], "hello");
}

TEST_F(FactoryTest, CompleteJSONDecodesTheObject) {
  fake_->Push({.text = "Here you go: {\"decisions\": [1, 2]} done."});
  std::vector<int> got;
  // Gets only the object cut out of the reply, without the words around it, and sets got only if
  // the shape is right.
  auto decode = [&](std::string_view object) -> orvane::Status {
    auto j = json::parse(object, nullptr, false);
    if (j.is_discarded() || !j.contains("decisions")) return Fail("bad shape");
    got = j["decisions"].get<std::vector<int>>();
    return Ok();
  };
  auto out = factory_->CompleteJSON(Context(), "default", Ask(), decode);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // Ask() did not request JSON; CompleteJSON turned it on itself.
  EXPECT_EQ(Bodies().back()["response_format"]["type"], "json_object");

  fake_->Push({.text = "no object at all"});
  out = factory_->CompleteJSON(Context(), "default", Ask(), decode);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(IsError(out.status.error(), ErrNoJSON));
  // The reply is kept although the call failed, so the caller can still see what the model said.
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->text, "no object at all");

  // Here an object is found but the callback rejects it, so its own error comes back behind a
  // prefix and not as ErrNoJSON.
  fake_->Push({.text = "{\"other\": 1}"});
  out = factory_->CompleteJSON(Context(), "default", Ask(), decode);
  EXPECT_EQ(out.status.error().Text(), "decode model JSON: bad shape");
}

TEST_F(FactoryTest, ProviderTest) {
  auto t = factory_->Test(Context(), "p", "  ");
  ASSERT_TRUE(t.status) << t.status.error().Text();
  EXPECT_EQ(t.response->text, "OK");
  auto body = Bodies().back();
  EXPECT_EQ(body["model"], "m1");
  // A provider test has its own small limit and does not take the 500 of the "default" role,
  // although the model is the same.
  EXPECT_EQ(body["max_tokens"], 32);
  EXPECT_EQ(body["messages"][1]["content"], "ping");
  EXPECT_EQ(Records().back().role, "test");
  EXPECT_TRUE(Records().back().ok);

  // The server repeats the key in its message; the error must show *** in its place.
  fake_->Push(Err(401, "Incorrect API key provided: " + std::string(kKey) + "."));
  t = factory_->Test(Context(), "p", "m2");
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error().Text(), "llm api error 401: Incorrect API key provided: ***.");

  fake_->Push(Err(401, std::string(1000, 'e')));
  t = factory_->Test(Context(), "p", "m2");
  ASSERT_FALSE(t.status);
  EXPECT_EQ(AsAPIError(t.status.error())->status, 401);
  EXPECT_FALSE(Records().back().ok);
  // The record holds the first 300 bytes of a longer error, while the error returned still carries
  // its status.
  EXPECT_EQ(Records().back().error.size(), 300u);
  EXPECT_EQ(logs_->All("provider test failed").size(), 2u);

  // The two calls below fail before anything is sent, one for want of a model to choose and one
  // for an unknown provider, so the number of records must not change.
  size_t records = Records().size();
  AddProvider({.id = "bare", .kind = "openai", .baseURL = fake_->URL()});
  EXPECT_EQ(factory_->Test(Context(), "bare", "").status.error().Text(), "请先选择一个模型");
  EXPECT_EQ(factory_->Test(Context(), "nope", "m").status.error().Text(), "供应商 \"nope\" 不存在");
  EXPECT_EQ(Records().size(), records);
}

TEST_F(FactoryTest, ModelListing) {
  auto ids = factory_->ListModels(Context(), "p");
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"fake-large", "fake-small"}));
  EXPECT_EQ(fake_->Requests().back().target, "/v1/models");

  // The base URL ends in the chat endpoint and a slash. Both must go before the listing path is
  // added, or the target would become /v1/messages/models.
  AddProvider({.id = "a",
               .kind = "anthropic",
               .baseURL = fake_->URL("/v1/messages/"),
               .headers = {{"X-Extra", "1"}}});
  ASSERT_TRUE(factory_->ListModels(Context(), "a"));
  auto req = fake_->Requests().back();
  EXPECT_EQ(req.target, "/v1/models?limit=200");
  EXPECT_EQ(req.headers.Get("x-api-key"), kKey);
  EXPECT_EQ(req.headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.headers.Get("X-Extra"), "1");

  // The entry has no key, and its own header in lower case must be sent as it is. The base URL
  // again ends in an endpoint that has to be removed.
  AddProvider({.id = "o",
               .kind = "openai",
               .baseURL = fake_->URL("/v1/chat/completions"),
               .headers = {{"authorization", "Token abc"}}},
              false);
  ASSERT_TRUE(factory_->ListModels(Context(), "o"));
  req = fake_->Requests().back();
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.headers.Get("Authorization"), "Token abc");

  fake_->SetModels({.status = 404, .body = R"({"error":{"message":"no listing"}})"});
  auto missing = factory_->ListModels(Context(), "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(AsAPIError(missing.error())->status, 404);

  AddProvider({.id = "down", .kind = "openai", .baseURL = "http://127.0.0.1:1/v1"});
  auto down = factory_->ListModels(Context(), "down");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("请求模型列表失败：")) << down.error().Text();
  // The 404 and the refused connection; the listings that worked logged no failure.
  EXPECT_EQ(logs_->All("list models failed").size(), 2u);
}

}  // namespace
}  // namespace orvane::llm
