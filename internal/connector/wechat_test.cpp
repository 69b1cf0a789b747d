// The WeChat adapter against a fake iLink bot API: long polls with the stored cursor, context
// tokens for replies, the end of the login session, and the QR login driven by the manager.
#include "connector/wechat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/mutex.h"
#include "connector/fake_peer_test.h"
#include "connector/json.h"
#include "connector/test_util.h"
#include "secret/secret.h"

namespace orvane::connector {
namespace {

using peer::Answer;
using peer::FakeService;
using peer::Request;
using JSON = nlohmann::json;

// Answers of the update poll, one per poll; the last one repeats.
struct Polls {
  // Next runs inside the fake's HTTP handler, so the lock keeps two requests from popping the
  // queue at once.
  Mutex mu;
  std::deque<std::string> answers;  // set before the fake serves
  // Gives the front answer and drops it only while another is left: with {A, B} the calls yield A,
  // B, B and so on. The queue must hold at least one answer, because front() on an empty deque is
  // undefined.
  std::string Next() {
    MutexLock lock(mu);
    std::string a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

// Plays one whole run against scripted answers: three polls that end in a dead session, with four
// replies sent between the first and the second. Both queues are consumed strictly in order, so a
// step added here that sends or polls shifts every answer after it.
TEST(WeChat, PollsWithTheCursorKeepsContextTokensAndStopsWhenTheSessionEnds) {
  FakeService svc;
  peer::RecordingHost host;
  auto clock = std::make_shared<peer::ManualClock>();
  // Set before the run starts, so the first poll has to carry this cursor rather than an empty
  // one.
  host.Set("updates_buf", "c0");
  // Message 101 has padded text and a padded link nested two levels deep, 102 has the bot's own
  // message type, and 103 holds only a picture. Together they check trimming, the search for
  // links, skipping, and delivery of a message without text.
  JSON msgs = JSON::array({
      {{"message_id", 101},
       {"from_user_id", "wx_u"},
       {"message_type", 1},
       {"context_token", "ctx1"},
       {"item_list",
        JSON::array({{{"type", 1}, {"text_item", {{"text", "  你好  "}}}},
                     {{"type", 49}, {"app_item", {{"inner", {{"url", " https://mp.example/s/1 "}}}}}}})}},
      {{"message_id", 102},
       {"from_user_id", "wx_u"},
       {"message_type", 2},
       {"context_token", "own"},
       {"item_list", JSON::array()}},
      {{"message_id", 103},
       {"from_user_id", "wx_v"},
       {"message_type", 1},
       {"context_token", "ctx2"},
       {"item_list", JSON::array({{{"type", 2}, {"image_item", {{"url", "https://img.example/1"}}}}})}},
  });
  Polls polls;
  // The first answer moves the cursor to c1, the second gives an empty one, and the third ends the
  // session with ret -14.
  polls.answers = {JSON{{"ret", 0}, {"get_updates_buf", "c1"}, {"msgs", msgs}}.dump(),
                   JSON{{"ret", 0}, {"get_updates_buf", ""}, {"msgs", JSON::array()}}.dump(),
                   R"({"ret":-14,"errmsg":"session"})"};
  Polls sends;
  // The second answer has ret 0 and must still fail because of its errcode. The third has no ret
  // at all, so errcode -14 alone has to be enough to recognise the ended session.
  sends.answers = {R"({"ret":0})", R"({"ret":0,"errcode":-3,"errmsg":"bad"})", R"({"errcode":-14})"};
  svc.OnHTTP([&](const Request& r) -> Answer {
    if (r.target == "/ilink/bot/getupdates") return {200, polls.Next()};
    if (r.target == "/ilink/bot/sendmessage") return {200, sends.Next()};
    return {404, "{}"};
  });
  // The address gets two extra slashes at its end. The handler compares targets exactly and
  // answers 404 otherwise, so the polls succeed only if the adapter strips them.
  auto conn = NewWeChatKind({.clock = clock})
                  ->New({.id = "wx",
                         .kind = "wechat",
                         .settings = {{"base_url", svc.Base() + "//"}},
                         .secrets = {{"bot_token", "tok"}}});
  ASSERT_TRUE(conn) << conn.error().Text();
  // Before the run there is no connection, and the send fails without a request. The first
  // scripted send answer is therefore still there for the reply below.
  EXPECT_EQ((*conn)->Send(Context(), "wx_u", "r", "x").error().Text(), "微信未连接");
  peer::RunTask run(**conn, host);

  // First poll: the stored cursor; two messages delivered, the bot's own one skipped.
  ASSERT_TRUE(peer::WaitFor([&] { return host.Delivered().size() == 2; }));
  auto in = host.Delivered();
  EXPECT_EQ(in[0].chatID, "wx_u");
  EXPECT_EQ(in[0].userID, "wx_u");
  EXPECT_EQ(in[0].messageID, "101");
  EXPECT_EQ(in[0].text, "你好");
  EXPECT_EQ(in[0].urls, std::vector<std::string>{"https://mp.example/s/1"});
  EXPECT_EQ(in[0].replyRef, "ctx1");
  EXPECT_FALSE(in[0].isGroup);
  // The picture's address is not reported as a link, yet the message still reaches the host with
  // empty text.
  EXPECT_EQ(in[1].text, "");
  EXPECT_TRUE(in[1].urls.empty());
  // The context token is kept in the host's store under "ctx:" plus the user id, next to the
  // cursor.
  EXPECT_EQ(host.Get("ctx:wx_u"), "ctx1");
  EXPECT_EQ(host.Get("updates_buf"), "c1");
  EXPECT_EQ(host.Connected(), 1);
  auto first = svc.Requests("/ilink/bot/getupdates")[0];
  EXPECT_EQ(JSON::parse(first.body),
            (JSON{{"get_updates_buf", "c0"}, {"base_info", {{"channel_version", "1.0.0"}}}}));
  EXPECT_EQ(first.Header("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(first.Header("authorization"), "Bearer tok");
  // The header is the Base64 form of a decimal number. Decoding has to succeed before the pattern
  // check may dereference the result.
  auto uin = secret::DecodeBase64(first.Header("x-wechat-uin"));
  ASSERT_TRUE(uin);
  EXPECT_TRUE(std::regex_match(*uin, std::regex("[0-9]+"))) << *uin;

  // Replies: the stored token wins over the reply reference; a user who never wrote has none.
  ASSERT_TRUE((*conn)->Send(Context(), "wx_u", "older", "收到"));
  auto sent = JSON::parse(svc.Requests("/ilink/bot/sendmessage")[0].body);
  EXPECT_EQ(sent["base_info"], (JSON{{"channel_version", "1.0.0"}}));
  JSON msg = sent["msg"];
  // The id differs from send to send, so only its shape is checked: digits, a dash and eight hex
  // digits. It is then erased so that the rest of the message can be compared as a whole.
  EXPECT_TRUE(std::regex_match(msg["client_id"].get<std::string>(), std::regex("orvane:[0-9]+-[0-9a-f]{8}")));
  msg.erase("client_id");
  EXPECT_EQ(msg, (JSON{{"from_user_id", ""},
                       {"to_user_id", "wx_u"},
                       {"message_type", 2},
                       {"message_state", 2},
                       {"context_token", "ctx1"},
                       {"item_list", JSON::array({{{"type", 1}, {"text_item", {{"text", "收到"}}}}})}}));
  // No token is stored for wx_w and the reference is empty, so the send is refused without using
  // up a scripted answer. The next call passes "ref", which serves as the token and lets the
  // request go out.
  EXPECT_EQ((*conn)->Send(Context(), "wx_w", "", "x").error().Text(),
            "缺少 context_token：请先在微信里给机器人发一条消息");
  EXPECT_EQ((*conn)->Send(Context(), "wx_w", "ref", "x").error().Text(),
            "微信发送失败：ret=0 errcode=-3 bad");
  EXPECT_EQ((*conn)->Send(Context(), "wx_w", "ref", "x").error().Text(), "微信会话已过期，需要重新扫码登录");

  // Next poll after half a second: an empty cursor keeps the old one.
  ASSERT_TRUE(clock->WaitSleeper(std::chrono::milliseconds(500)));
  // The clock is moved only once the adapter is known to sleep on it, so the half second is sure
  // to count towards that sleep.
  clock->Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(peer::WaitFor([&] { return svc.Requests("/ilink/bot/getupdates").size() == 2; }));
  EXPECT_EQ(JSON::parse(svc.Requests("/ilink/bot/getupdates")[1].body)["get_updates_buf"], "c1");
  ASSERT_TRUE(clock->WaitSleeper(std::chrono::milliseconds(500)));
  clock->Advance(std::chrono::milliseconds(500));
  // No wait is needed here: whether the last request seen is the second poll or already the third,
  // it has to carry c1.
  EXPECT_EQ(JSON::parse(svc.Requests("/ilink/bot/getupdates").back().body)["get_updates_buf"], "c1");
  auto st = run.Wait();
  // The first half checks that the run ended at all, the second that it ended with an error.
  ASSERT_TRUE(st && !*st);
  EXPECT_EQ(FatalMessage(st->error()).value_or(""), "微信会话已过期，请重新扫码登录");
  // The end of the session leaves the stored cursor untouched.
  EXPECT_EQ(host.Get("updates_buf"), "c1");
}

// Failures of a single poll end the run with an ordinary error, not a fatal one. Run is called
// directly on the test thread, which works because the very first poll fails and makes it return.
TEST(WeChat, PollFailures) {
  struct Case {
    Answer answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {{502, "bad gateway"}, "微信长轮询：HTTP 502: bad gateway"},
      {{200, R"({"ret":-1,"errcode":0,"errmsg":"system"})"}, "微信长轮询失败：ret=-1 errcode=0 system"},
  };
  FakeService svc;
  for (const auto& c : cases) {
    svc.OnHTTP([&](const Request&) { return c.answer; });
    peer::RecordingHost host;
    auto conn =
        NewWeChatKind()->New({.settings = {{"base_url", svc.Base()}}, .secrets = {{"bot_token", "tok"}}});
    ASSERT_TRUE(conn);
    auto st = (*conn)->Run(Context(), host);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // This is what separates these errors from the ended session in the test above, which carries
    // a fatal message.
    EXPECT_FALSE(FatalMessage(st.error()));
  }
  // Without a bot token the connector is not even created, so the user is told to log in first.
  EXPECT_EQ(NewWeChatKind()->New({}).error().Text(), "还没有登录，请先扫码登录");
}

TEST(WeChat, LoginStatusAnswers) {
  struct Case {
    JSON answer;
    LoginState state;
    std::string message;
  };
  // An unknown status counts as still waiting, both spellings of the scanned state are accepted,
  // and blanks around a status are ignored. A confirmation whose token is blank is an error, not a
  // login.
  std::vector<Case> cases = {
      {{{"status", "wait"}}, LoginState::Wait, "等待扫码"},
      {{{"status", "odd"}}, LoginState::Wait, "等待扫码"},
      {{{"status", " scaned "}}, LoginState::Scanned, "已扫码，请在手机上确认"},
      {{{"status", "scanned"}}, LoginState::Scanned, "已扫码，请在手机上确认"},
      {{{"status", "expired"}}, LoginState::Expired, "二维码已过期，请重新获取"},
      {{{"status", "confirmed"}, {"bot_token", " "}}, LoginState::Error, "微信没有返回 bot_token"},
  };
  for (const auto& c : cases) {
    auto st = WeChatLoginStatus(c.answer);
    EXPECT_EQ(st.state, c.state) << c.answer;
    EXPECT_EQ(st.message, c.message);
  }
  // Without "baseurl" the connector keeps its address.
  auto st = WeChatLoginStatus(
      {{"status", "confirmed"}, {"bot_token", " t "}, {"ilink_bot_id", "b"}, {"ilink_user_id", "u"}});
  // The maps are compared whole, so a "base_url" entry, even an empty one, would fail the test.
  EXPECT_EQ(st.settings, (StringMap{{"ilink_bot_id", "b"}, {"ilink_user_id", "u"}}));
  // The token is trimmed and goes to the secrets, which the manager stores encrypted, not to the
  // settings.
  EXPECT_EQ(st.secrets, (StringMap{{"bot_token", "t"}}));
}

class WeChatLoginTest : public testing::ManagerTest {
 protected:
  // The test registers a kind that holds the fixture's clock. Once the base class has shut down, a
  // kind with default options takes its place, so later users of the registry do not get that
  // clock.
  void TearDown() override {
    ManagerTest::TearDown();
    RegisterKind(NewWeChatKind());
  }
};

// Drives a login through the manager from the QR code to a running connector, then a second one
// that expires. The four status answers are used in order: three for the first login and the last
// for the second.
TEST_F(WeChatLoginTest, ScanConfirmStoresTheTokenSealedAndStartsTheConnector) {
  FakeService svc;
  RegisterKind(NewWeChatKind({.clock = clock_}));
  Polls status;
  status.answers = {R"({"status":"wait"})", R"({"status":"scaned"})",
                    JSON{{"status", "confirmed"},
                         {"bot_token", "tok-1"},
                         {"ilink_bot_id", "bot@im"},
                         {"ilink_user_id", "me"},
                         {"baseurl", svc.Base() + "/"}}
                        .dump(),
                    R"({"status":"expired"})"};
  svc.OnHTTP([&](const Request& r) -> Answer {
    // Both values are padded with blanks; the checks below expect them trimmed in the session and
    // in the status query.
    if (r.target == "/ilink/bot/get_bot_qrcode?bot_type=3")
      return {200, R"({"qrcode":" q1 ","qrcode_img_content":" https://qr.example/q1 "})"};
    if (r.target.starts_with("/ilink/bot/get_qrcode_status?")) return {200, status.Next()};
    if (r.target == "/ilink/bot/getupdates") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(20));  // a poll that waits a little, like the service's
      return {200, R"({"ret":0})"};
    }
    return {404, "{}"};
  });
  ASSERT_TRUE(cfg_->Update([&](config::Config& c) -> Status {
    c.connectors.push_back(
        {.id = "wx", .kind = "wechat", .name = "微信", .settings = {{"base_url", svc.Base() + "/x"}}});
    return Ok();
  }));
  mgr_->Start();
  // The configured address is where the login starts; the service's answer moves the connector.
  ASSERT_TRUE(cfg_->Update([&](config::Config& c) -> Status {
    // The connector was added with an address ending in "/x", for which the fake has no routes.
    // The login can succeed only if it uses the address as changed after the manager started.
    c.connectors[0].settings["base_url"] = svc.Base();
    return Ok();
  }));
  auto sess = mgr_->LoginStart(Context(), "wx");
  ASSERT_TRUE(sess) << sess.error().Text();
  EXPECT_EQ(sess->qrContent, "https://qr.example/q1");
  EXPECT_EQ(sess->id.size(), 16u);
  // The session lives for 300 seconds on the fixture's clock.
  EXPECT_EQ(sess->expiresAt, clock_->Unix() + 300);
  for (auto [state, message] :
       {std::pair{LoginState::Wait, "等待扫码"}, std::pair{LoginState::Scanned, "已扫码，请在手机上确认"},
        std::pair{LoginState::Confirmed, "登录成功"}}) {
    auto st = mgr_->LoginPoll(Context(), sess->id);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->state, state);
    EXPECT_EQ(st->message, message);
  }
  auto polls = svc.Requests("/ilink/bot/get_qrcode_status");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].target, "/ilink/bot/get_qrcode_status?qrcode=q1");
  EXPECT_EQ(polls[0].Header("ilink-app-clientversion"), "1");

  // The connector was added without being enabled, so the confirmed login must have switched it
  // on. It also stored the address from the answer, without its trailing slash.
  auto cc = cfg_->Get().connectors[0];
  EXPECT_TRUE(cc.enabled);
  EXPECT_EQ(cc.settings["base_url"], svc.Base());
  EXPECT_EQ(cc.settings["ilink_bot_id"], "bot@im");
  EXPECT_TRUE(cc.secrets["bot_token"].starts_with("enc:v1:"));
  EXPECT_EQ(box_.Decrypt(cc.secrets["bot_token"]).value_or(""), "tok-1");
  EXPECT_TRUE(WaitState("wx", State::Connected));
  ASSERT_TRUE(peer::WaitFor([&] { return !svc.Requests("/ilink/bot/getupdates").empty(); }));
  // The poll carries the plain token, so the sealed value was decrypted before the connector was
  // started.
  EXPECT_EQ(svc.Requests("/ilink/bot/getupdates")[0].Header("authorization"), "Bearer tok-1");

  // A code left unscanned expires; the session is gone afterwards.
  auto again = mgr_->LoginStart(Context(), "wx");
  ASSERT_TRUE(again);
  EXPECT_EQ(mgr_->LoginPoll(Context(), again->id)->message, "二维码已过期，请重新获取");
  // The fake would go on answering "expired", so the different message shows that the manager
  // replied by itself, having already dropped the session.
  EXPECT_EQ(mgr_->LoginPoll(Context(), again->id)->message, "登录会话已过期，请重新获取二维码");
}

}  // namespace
}  // namespace orvane::connector
