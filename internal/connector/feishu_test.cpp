// The Feishu/Lark adapter against a fake open platform and long connection (TLS with a
// certificate authority made for the run).
#include "connector/feishu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/fake_peer_test.h"
#include "connector/pbframe.h"
#include "testkit/testkit.h"

namespace orvane::connector {
namespace {

using namespace peer;
using JSON = nlohmann::json;

// The headers carry the total and the zero-based index as decimal text, and FeishuParts::Add
// parses both back. The log and service numbers are fixed so that a comparison with the
// acknowledgement also covers fields the adapter has no reason to change.
PbFrame EventPart(uint64_t seq, const std::string& id, int sum, int part, std::string payload) {
  PbFrame f{.seqID = seq,
            .logID = 9,
            .service = 77,
            .method = 1,
            .payloadType = "event",
            .payload = std::move(payload)};
  f.headers = {
      {"type", "event"}, {"message_id", id}, {"sum", std::to_string(sum)}, {"seq", std::to_string(part)}};
  return f;
}

// The checks here are EXPECTs, so a frame that does not decode marks the test failed but still
// comes back, and the caller's comparisons show what differed.
PbFrame Decode(const Frame& f) {
  PbFrame out;
  EXPECT_TRUE(f.binary);
  EXPECT_TRUE(Unmarshal(f.data, out));
  return out;
}

// SetUp fills the optionals in dependency order: the authority works in the temporary directory,
// the service holds a pointer to the authority, and the host needs its CA file. Members are
// destroyed in reverse order of declaration, so the service goes before the authority and the
// directory goes last. Keep the declarations in this order.
class FeishuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.emplace(dir_.Path());
    // The skip returns from SetUp at once and the test body does not run, so nothing dereferences
    // the service and host that are still empty.
    if (!ca_->ok) GTEST_SKIP() << "openssl could not make a test certificate authority";
    svc_.emplace(&*ca_);
    host_.emplace(ca_->CAFile());
  }

  std::unique_ptr<Connector> Make() {
    auto kind = NewFeishuKind({.clock = clock_});
    // The app id has spaces around it and the domain ends in a slash on purpose. The tests expect
    // "cli_a" in the endpoint request and compare request targets exactly, so untrimmed settings
    // would make them fail.
    auto c = kind->New({.id = "fs",
                        .kind = "feishu",
                        .settings = {{"app_id", " cli_a "}, {"domain", svc_->Base() + "/"}},
                        .secrets = {{"app_secret", "sec"}}});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  testkit::TempDir dir_;
  std::optional<TestCA> ca_;
  std::optional<FakeService> svc_;
  std::optional<RecordingHost> host_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(FeishuTest, ReceivesSplitEventsAcksEachPartRepliesAndPings) {
  // Numbers the tokens t1, t2 and so on, so an authorization header tells which token request it
  // came from.
  int tokens = 0;
  svc_->OnHTTP([&](const Request& r) -> Answer {
    if (r.target == "/callback/ws/endpoint") {
      return {200, JSON{{"code", 0},
                        {"data",
                         {{"URL", svc_->WSBase() + "/ws?device_id=1&service_id=77"},
                          {"ClientConfig", {{"PingInterval", 30}}}}}}
                       .dump()};
    }
    if (r.target == "/open-apis/auth/v3/tenant_access_token/internal") {
      return {200,
              JSON{{"code", 0}, {"tenant_access_token", "t" + std::to_string(++tokens)}, {"expire", 7200}}
                  .dump()};
    }
    if (r.target == "/open-apis/im/v1/messages/om_1/reply") {
      // Only the first token is refused, so the retry can succeed only with a newly fetched one.
      if (r.Header("authorization") == "Bearer t1")
        return {401, R"({"code":99991663,"msg":"token expired"})"};
      return {200, R"({"code":0})"};
    }
    // The reference "om/gone" has to arrive percent-encoded. A raw slash would split it into two
    // path segments and fall through to the 404 below.
    if (r.target == "/open-apis/im/v1/messages/om%2Fgone/reply")
      return {200, R"({"code":230011,"msg":"withdrawn"})"};
    if (r.target == "/open-apis/im/v1/messages?receive_id_type=chat_id") return {200, R"({"code":0})"};
    return {404, "{}"};
  });
  auto conn = Make();
  RunTask run(*conn, *host_);
  auto ws = svc_->WaitWS(0);
  ASSERT_TRUE(ws);
  auto endpoint = svc_->Requests("/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0].Header("locale"), "zh");
  EXPECT_EQ(JSON::parse(endpoint[0].body), (JSON{{"AppID", "cli_a"}, {"AppSecret", "sec"}}));
  ASSERT_TRUE(WaitFor([&] { return host_->Connected() == 1; }));

  std::string event = JSON{{"header", {{"event_type", "im.message.receive_v1"}}},
                           {"event",
                            {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}, {"sender_type", "user"}}},
                             {"message",
                              {{"message_id", "om_1"},
                               {"chat_id", "oc_9"},
                               {"chat_type", "group"},
                               {"message_type", "text"},
                               {"content", R"({"text":"@_user_1 看看 https://a.example/x"})"}}}}}}
                          .dump();
  // Neither half of a cut JSON object parses alone, so a delivered message proves that the parts
  // were joined, and in slot order.
  std::string first = event.substr(0, 40), second = event.substr(40);
  // A card frame is neither acknowledged nor handled; the parts arrive last part first.
  PbFrame card = EventPart(1, "c", 1, 0, "{}");
  // Relies on EventPart putting "type" first among the headers.
  card.headers[0].value = "card";
  ws->SendBinary(Marshal(card));
  PbFrame p1 = EventPart(2, "m1", 2, 1, second), p0 = EventPart(3, "m1", 2, 0, first);
  ws->SendBinary(Marshal(p1));
  ws->SendBinary(Marshal(p0));
  // Frame indexes start at 0, so this waits for two frames from the adapter. An acknowledged card
  // would take index 0 and break the comparison with p1 below.
  ASSERT_TRUE(ws->WaitFrame(1));
  // Acknowledgements follow arrival, not part order: p1 was sent first, so it is acknowledged
  // first, before the event is complete.
  for (auto [i, sent] : {std::pair{0, p1}, std::pair{1, p0}}) {
    PbFrame ack = Decode(ws->Received()[i]);
    EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
    ASSERT_EQ(ack.headers.size(), sent.headers.size() + 1);
    EXPECT_EQ(ack.headers.back().key, "biz_rt");
    // The handling time varies between runs, so the expected frame borrows that header from the
    // acknowledgement. Everything else must equal the frame that was sent.
    PbFrame expect = sent;
    expect.headers.push_back(ack.headers.back());
    expect.payload = ack.payload;
    EXPECT_EQ(ack, expect);
  }
  ASSERT_TRUE(WaitFor([&] { return host_->Delivered().size() == 1; }));
  auto in = host_->Delivered()[0];
  EXPECT_EQ(in.chatID, "oc_9");
  EXPECT_EQ(in.userID, "ou_1");
  EXPECT_EQ(in.messageID, "om_1");
  EXPECT_EQ(in.replyRef, "om_1");
  // The mention placeholder is gone, and so is the space that followed it.
  EXPECT_EQ(in.text, "看看 https://a.example/x");
  EXPECT_TRUE(in.isGroup);

  // The reply meets an expired token: one refresh, the same request again with the same uuid.
  ASSERT_TRUE(conn->Send(Context(), "oc_9", "om_1", "好的"));
  auto replies = svc_->Requests("/open-apis/im/v1/messages/om_1/reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].Header("authorization"), "Bearer t2");
  JSON b0 = JSON::parse(replies[0].body), b1 = JSON::parse(replies[1].body);
  // Equal bodies include equal uuids, which marks the second request as a repeat of the first and
  // not another message.
  EXPECT_EQ(b0, b1);
  EXPECT_EQ(b0["content"], R"({"text":"好的"})");
  EXPECT_EQ(b0["reply_in_thread"], false);
  EXPECT_EQ(b0["uuid"].get<std::string>().size(), 32u);
  // A reply the service refuses goes to the chat as a new message, with a new uuid.
  ASSERT_TRUE(conn->Send(Context(), "oc_9", "om/gone", "再见"));
  auto chat = svc_->Requests("/open-apis/im/v1/messages?receive_id_type=chat_id");
  ASSERT_EQ(chat.size(), 1u);
  JSON c = JSON::parse(chat[0].body);
  EXPECT_EQ(c["receive_id"], "oc_9");
  EXPECT_NE(c["uuid"],
            JSON::parse(svc_->Requests("/open-apis/im/v1/messages/om%2Fgone/reply")[0].body)["uuid"]);
  // Two token requests in total: t1 and its replacement t2. The second Send reused t2 for both its
  // reply and its chat message.
  EXPECT_EQ(svc_->Requests("/open-apis/auth/v3/tenant_access_token/internal").size(), 2u);

  // Pings on the service's interval; a pong's new interval resets the ticker.
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(30)));
  clock_->Advance(std::chrono::seconds(30));
  // Indexes 0 and 1 were the two acknowledgements, so the ping is frame 2.
  auto ping = ws->WaitFrame(2);
  ASSERT_TRUE(ping);
  PbFrame pf = Decode(*ping);
  // Service 77 comes from the service_id in the URL that the endpoint request returned.
  EXPECT_EQ(pf, (PbFrame{.service = 77, .method = 0, .headers = {{"type", "ping"}}}));
  ws->SendBinary(
      Marshal(PbFrame{.method = 0, .headers = {{"type", "pong"}}, .payload = R"({"PingInterval":15})"}));
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(15)));
  // Silence past three intervals of the first answer plus half a minute ends the connection.
  clock_->Advance(std::chrono::seconds(200));
  auto st = run.Wait();
  ASSERT_TRUE(st && !*st);
  // The silence limit is 3 × 30 + 30 = 120 seconds, and the clock jumped 200, which is the figure
  // the message reports.
  EXPECT_EQ(st->error().Text(), "连接无响应（200 秒没有收到任何数据）");
  EXPECT_FALSE(FatalMessage(st->error()));
  EXPECT_EQ(host_->Delivered().size(), 1u);
  // Once Run has ended, Send fails at once with its own error.
  EXPECT_EQ(conn->Send(Context(), "oc_9", "", "x").error().Text(), "飞书未连接");
}

TEST_F(FeishuTest, EndpointFailuresAndPeerClose) {
  struct Case {
    Answer answer;
    std::string error;
    bool fatal;
  };
  // Only the service's refusal of the credentials is fatal. An HTTP failure and an answer without
  // a URL leave the error non-fatal.
  std::vector<Case> cases = {
      {{200, R"({"code":1000040345,"msg":"app secret invalid"})"},
       "飞书拒绝了凭据：code=1000040345 app secret invalid",
       true},
      {{500, "busy"}, "获取飞书长连接地址失败：HTTP 500: busy", false},
      {{200, R"({"code":0,"data":{}})"}, "飞书没有返回长连接地址", false},
  };
  for (const auto& c : cases) {
    svc_->OnHTTP([&](const Request&) { return c.answer; });
    auto conn = Make();
    // Each answer fails before there is a connection, so Run returns by itself and can be called
    // on the test's own thread.
    auto st = conn->Run(Context(), *host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(FatalMessage(st.error()).has_value(), c.fatal) << c.error;
  }
  // The service closing the connection ends the run with an error, so the runner reconnects.
  svc_->OnHTTP([&](const Request&) {
    return Answer{200, JSON{{"code", 0}, {"data", {{"URL", svc_->WSBase() + "/ws"}}}}.dump()};
  });
  auto conn = Make();
  RunTask run(*conn, *host_);
  auto ws = svc_->WaitWS(0);
  ASSERT_TRUE(ws);
  // Reaching this sleep also shows that the connection is up and its ticker running before the
  // peer drops it.
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(120)));  // no ClientConfig: the default interval
  ws->Drop();
  auto st = run.Wait();
  // The first condition says that the run ended, the second that it ended with an error.
  ASSERT_TRUE(st && !*st);
  EXPECT_FALSE(FatalMessage(st->error()));
}

}  // namespace
}  // namespace orvane::connector
