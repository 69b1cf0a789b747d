// The DingTalk adapter against a fake open API and stream endpoint.
#include "connector/dingtalk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/fake_peer_test.h"
#include "connector/test_util.h"

namespace orvane::connector {
namespace {

using namespace peer;
using JSON = nlohmann::json;

// Builds a robot callback frame. The message is dumped first, so data arrives as a string holding
// JSON, which has to be parsed a second time after the frame itself. An empty messageID leaves the
// header out entirely instead of sending an empty one.
std::string Callback(const std::string& messageID, const JSON& msg) {
  JSON headers = {{"topic", "/v1.0/im/bot/messages/get"}};
  if (!messageID.empty()) headers["messageId"] = messageID;
  return JSON{{"type", "CALLBACK"}, {"headers", headers}, {"data", msg.dump()}}.dump();
}

class DingTalkTest : public ::testing::Test {
 protected:
  // The client id has spaces around it on purpose: the requests checked further down must carry
  // plain "ding1", which shows that settings are trimmed.
  std::unique_ptr<Connector> Make() {
    auto c = NewDingTalkKind({.clock = clock_, .apiBase = svc_.Base()})
                 ->New({.id = "dt",
                        .kind = "dingtalk",
                        .settings = {{"client_id", " ding1 "}},
                        .secrets = {{"client_secret", "s"}}});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  FakeService svc_;
  RecordingHost host_;
  // Shared with the kind, so advancing it here moves the time the connector sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(DingTalkTest, AcknowledgesFramesDeliversMessagesRepliesAndPings) {
  // Both hooks answer HTTP 200; the refusal of /hook/bad shows only in its nonzero errcode, so the
  // adapter has to read the body to notice it.
  svc_.OnHTTP([&](const Request& r) -> Answer {
    if (r.target == "/v1.0/gateway/connections/open") {
      return {200, JSON{{"endpoint", svc_.WSBase() + "/stream"}, {"ticket", "t k"}}.dump()};
    }
    if (r.target == "/v1.0/oauth2/accessToken") return {200, R"({"accessToken":"at1","expireIn":7200})"};
    if (r.target == "/hook/ok") return {200, R"({"errcode":0,"errmsg":"ok"})"};
    if (r.target == "/hook/bad") return {200, R"({"errcode":310000,"errmsg":"expired"})"};
    if (r.target.starts_with("/v1.0/robot/")) return {200, "{}"};
    return {404, "{}"};
  });
  auto conn = Make();
  // Declared after conn and therefore destroyed before it, so the task never outlives the
  // connector it was given.
  RunTask run(*conn, host_);
  auto ws = svc_.WaitWS(0);
  ASSERT_TRUE(ws);
  // The ticket "t k" contains a space to check that it is query-encoded, here as "t+k".
  EXPECT_EQ(ws->Target(), "/stream?ticket=t+k");
  auto open = svc_.Requests("/v1.0/gateway/connections/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Header("accept"), "application/json");
  EXPECT_EQ(JSON::parse(open[0].body),
            (JSON{{"clientId", "ding1"},
                  {"clientSecret", "s"},
                  {"ua", "orvane/1.0"},
                  {"subscriptions",
                   JSON::array({{{"type", "CALLBACK"}, {"topic", "/v1.0/im/bot/messages/get"}}})}}));

  // The ack of a ping returns the frame's own data, so "abc" must come back. The next frame has
  // the topic in capitals and empty data, which must still be taken for a ping and be answered
  // with "{}".
  ws->SendText(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m1"},"data":"abc"})");
  ws->SendText(R"({"type":"SYSTEM","headers":{"topic":"PING","messageId":"m2"},"data":""})");
  // Text that does not parse gets no ack and must not end the run; the frames after it prove that
  // reading goes on.
  ws->SendText("not json");
  // Carries both sender ids, and the staff id is the one expected in the chat and user ids. The
  // leading mention must be cut from the text. The expiry of 0 stands for a webhook without a
  // known end: the first reply below still uses it.
  ws->SendText(Callback("m3", {{"msgId", "msg3"},
                               {"conversationId", "cid1"},
                               {"conversationType", "1"},
                               {"senderId", "$:x"},
                               {"senderStaffId", "staff1"},
                               {"senderNick", "小王"},
                               {"msgtype", "text"},
                               {"text", {{"content", "@机器人 https://a.example/1"}}},
                               {"sessionWebhook", svc_.Base() + "/hook/ok"},
                               {"sessionWebhookExpiredTime", 0}}));
  // Without a message id the frame is handled but not acknowledged.
  ws->SendText(
      Callback("", {{"msgId", "msg4"},
                    {"conversationId", "cid2"},
                    {"conversationType", "2"},
                    {"senderId", "u2"},
                    {"msgtype", "richText"},
                    {"content",
                     {{"richText", JSON::array({{{"text", "a"}},
                                                {{"text", " "}},
                                                {{"text", "b"}, {"link", " https://b.example/2 "}}})}}}}));
  ASSERT_TRUE(WaitFor([&] { return host_.Delivered().size() == 2; }));
  // Five frames went out but only three acks are due: the unparsable text and the callback without
  // a message id get none.
  ASSERT_TRUE(ws->WaitFrame(2));
  auto acks = ws->Received();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(
      acks[0].data,
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},"message":"OK","data":"abc"})");
  EXPECT_EQ(
      acks[1].data,
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"m2"},"message":"OK","data":"{}"})");
  EXPECT_EQ(
      acks[2].data,
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"m3"},"message":"OK","data":"{\"response\": null}"})");
  auto in = host_.Delivered();
  EXPECT_EQ(in[0].chatID, "u:staff1");
  EXPECT_EQ(in[0].userID, "staff1");
  EXPECT_EQ(in[0].userName, "小王");
  EXPECT_EQ(in[0].messageID, "msg3");
  EXPECT_EQ(in[0].text, "https://a.example/1");
  // The reply reference is the webhook address and its expiry in milliseconds, joined by "|". Send
  // takes it apart again, which is why the tests below can build their own.
  EXPECT_EQ(in[0].replyRef, svc_.Base() + "/hook/ok|0");
  EXPECT_FALSE(in[0].isGroup);
  EXPECT_EQ(in[1].chatID, "g:cid2");
  EXPECT_TRUE(in[1].isGroup);
  // The three rich text pieces "a", " " and "b" give "ab", so the blank piece adds nothing. The
  // link goes to urls, trimmed, and not into the text.
  EXPECT_EQ(in[1].text, "ab");
  EXPECT_EQ(in[1].urls, std::vector<std::string>{"https://b.example/2"});

  // Replies: a valid session webhook; a refusing one falls back to the robot API; one with
  // less than a minute left is not tried.
  ASSERT_TRUE(conn->Send(Context(), "u:staff1", in[0].replyRef, "收到"));
  auto hook = svc_.Requests("/hook/ok");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(JSON::parse(hook[0].body), (JSON{{"msgtype", "text"}, {"text", {{"content", "收到"}}}}));
  // Taken from the manual clock and not from the system's, because the adapter measures the
  // webhook's remaining time on that clock.
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  // An hour is left, so this webhook is tried; its errcode 310000 then sends the text through the
  // robot API to the single user.
  ASSERT_TRUE(conn->Send(Context(), "u:staff1",
                         svc_.Base() + "/hook/bad|" + std::to_string(nowMs + 3'600'000), "一"));
  // With 59,000 ms left, one second short of the minute, the webhook must be skipped, so the count
  // for /hook/ok stays at 1 and the group API gets the text.
  ASSERT_TRUE(
      conn->Send(Context(), "g:cid2", svc_.Base() + "/hook/ok|" + std::to_string(nowMs + 59'000), "二"));
  EXPECT_EQ(svc_.Requests("/hook/ok").size(), 1u);
  auto single = svc_.Requests("/v1.0/robot/oToMessages/batchSend");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].Header("x-acs-dingtalk-access-token"), "at1");
  // The robot code is the client id, the "u:" prefix is gone from the user id, and msgParam is
  // JSON inside a string, not a nested object.
  EXPECT_EQ(JSON::parse(single[0].body), (JSON{{"robotCode", "ding1"},
                                               {"userIds", {"staff1"}},
                                               {"msgKey", "sampleText"},
                                               {"msgParam", R"({"content":"一"})"}}));
  auto group = svc_.Requests("/v1.0/robot/groupMessages/send");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(JSON::parse(group[0].body)["openConversationId"], "cid2");
  // Two sends went through the robot API with one token request: the token is kept between sends
  // while its 7200 seconds last.
  EXPECT_EQ(svc_.Requests("/v1.0/oauth2/accessToken").size(), 1u);
  EXPECT_EQ(JSON::parse(svc_.Requests("/v1.0/oauth2/accessToken")[0].body),
            (JSON{{"appKey", "ding1"}, {"appSecret", "s"}}));

  // A WebSocket ping every minute; the service's disconnect ends the run cleanly.
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(60)));
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitFor([&] { return ws->Pings() == 1; }));
  // Type and topic use different letter case from the earlier frames and data is absent, so the
  // disconnect must be recognised regardless of case and without data.
  ws->SendText(R"({"type":"system","headers":{"topic":"Disconnect","messageId":"m9"}})");
  auto st = run.Wait();
  // The outer value tells whether the run finished in time, the inner one is the status it
  // returned.
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().Text();
  EXPECT_EQ(conn->Send(Context(), "u:staff1", "", "x").error().Text(), "钉钉未连接");
}

// Only the 401 counts as fatal. Other HTTP errors, and a 200 answer that lacks endpoint and
// ticket, are reported as ordinary failures.
TEST_F(DingTalkTest, StreamEndpointFailures) {
  struct Case {
    Answer answer;
    std::string error;
    bool fatal;
  };
  std::vector<Case> cases = {
      {{401, R"({"code":"InvalidAuthentication"})"},
       R"(钉钉拒绝了凭据，请检查 Client ID / Secret：HTTP 401: {"code":"InvalidAuthentication"})",
       true},
      {{400, "bad"}, "获取钉钉 Stream 地址失败：HTTP 400: bad", false},
      {{500, "busy"}, "获取钉钉 Stream 地址失败：HTTP 500: busy", false},
      {{200, R"({"code":"Throttled","message":"slow down"})"},
       "钉钉没有返回 endpoint/ticket：Throttled slow down",
       false},
  };
  for (const auto& c : cases) {
    svc_.OnHTTP([&](const Request&) { return c.answer; });
    // Run can be called directly on the test's thread, since each of these answers makes it return
    // before a stream is opened.
    auto st = Make()->Run(Context(), host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(FatalMessage(st.error()).has_value(), c.fatal) << c.error;
  }
  // A client id of blanks counts as missing, so the kind refuses to create the connector before
  // any request is made.
  EXPECT_EQ(NewDingTalkKind()
                ->New({.settings = {{"client_id", " "}}, .secrets = {{"client_secret", "s"}}})
                .error()
                .Text(),
            "请填写 Client ID 和 Client Secret");
}

// Under the manager: the service's disconnect brings a new connection after a second (no
// failure counted); a later refusal of the credentials stops the connector.
class DingTalkManagerTest : public testing::ManagerTest {
 protected:
  // The test registers a kind that points at its own fake service, which is gone once the test
  // body ends. Registering the default kind again keeps later tests from looking that one up.
  void TearDown() override {
    ManagerTest::TearDown();
    RegisterKind(NewDingTalkKind());
  }
};

TEST_F(DingTalkManagerTest, ReconnectsAfterDisconnectAndStopsOnRefusal) {
  FakeService svc;
  // The connector gets a clock of its own, so its ping sleeps do not appear among the manager's
  // sleeps, which are compared exactly below.
  auto connClock = std::make_shared<ManualClock>();
  RegisterKind(NewDingTalkKind({.clock = connClock, .apiBase = svc.Base()}));
  std::atomic<int> opens = 0;
  svc.OnHTTP([&](const Request& r) -> Answer {
    if (r.target != "/v1.0/gateway/connections/open") return {404, "{}"};
    // Opens 1 and 2 succeed, for the first connection and the reconnect; open 3 is refused.
    if (++opens > 2) return {401, R"({"code":"InvalidAuthentication"})"};
    return {200, JSON{{"endpoint", svc.WSBase() + "/stream"}, {"ticket", "t"}}.dump()};
  });
  // The config holds secrets in sealed form, so the plain "s" has to be encrypted before it is
  // stored.
  auto sealed = box_.Encrypt("s");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(cfg_->Update([&](config::Config& c) -> Status {
    c.connectors.push_back({.id = "dt",
                            .kind = "dingtalk",
                            .name = "钉钉",
                            .enabled = true,
                            .settings = {{"client_id", "ding1"}},
                            .secrets = {{"client_secret", *sealed}}});
    return Ok();
  }));
  mgr_->Start();
  auto first = svc.WaitWS(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitState("dt", State::Connected));
  first->SendText(R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"d1"}})");
  auto second = svc.WaitWS(1);
  ASSERT_TRUE(second);
  // Connected alone could still be the state left by the first connection, so its socket must be
  // closed too.
  ASSERT_TRUE(WaitFor([&] { return StatusOf("dt").state == State::Connected && first->Closed(); }));
  EXPECT_EQ(clock_->Sleeps(), std::vector<Duration>{std::chrono::seconds(1)});
  // Dropping the socket forces a third open, which gets the 401 and leaves the connector in the
  // error state.
  second->Drop();
  ASSERT_TRUE(WaitState("dt", State::Error));
  EXPECT_EQ(StatusOf("dt").lastError,
            R"(钉钉拒绝了凭据，请检查 Client ID / Secret：HTTP 401: {"code":"InvalidAuthentication"})");
}

}  // namespace
}  // namespace orvane::connector
