// The WeCom adapter against a fake long connection: subscription, callbacks, stream answers
// within the reply window and Markdown messages after it, pings, call time-outs and take-over.
#include "connector/wecom.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "connector/fake_peer_test.h"

namespace orvane::connector {
namespace {

using namespace peer;
using JSON = nlohmann::json;

// A missing frame is recorded as a failure and gives a null value, so the optional is not
// dereferenced.
JSON Parsed(const std::optional<Frame>& f) {
  EXPECT_TRUE(f);
  if (!f) return JSON();
  EXPECT_FALSE(f->binary);
  return JSON::parse(f->data);
}

// Echoes the request's id, which is what the adapter matches answers by.
std::string AnswerTo(const JSON& req, int code, const std::string& msg = "ok") {
  return JSON{{"headers", {{"req_id", req["headers"]["req_id"]}}}, {"errcode", code}, {"errmsg", msg}}.dump();
}

class WeComTest : public ::testing::Test {
 protected:
  // The bot id is padded with blanks so that the subscription can show it trimmed. The connector
  // runs on the manual clock, so pings and time-outs happen only when a test advances it.
  std::unique_ptr<Connector> Make() {
    auto c = NewWeComKind({.clock = clock_, .url = svc_.WSBase()})
                 ->New({.id = "wc",
                        .kind = "wecom",
                        .settings = {{"bot_id", " b1 "}},
                        .secrets = {{"secret", "s"}}});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  FakeService svc_;
  RecordingHost host_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Walks one connection through its life. Frames are read by their position, so each step depends
// on the adapter having written exactly the frames before it.
TEST_F(WeComTest, SubscribesDeliversRepliesPingsAndStopsWhenTakenOver) {
  auto conn = Make();
  RunTask run(*conn, host_);
  auto ws = svc_.WaitWS(0);
  ASSERT_TRUE(ws);
  JSON sub = Parsed(ws->WaitFrame(0));
  EXPECT_EQ(sub["cmd"], "aibot_subscribe");
  EXPECT_EQ(sub["body"], (JSON{{"bot_id", "b1"}, {"secret", "s"}}));
  // Eight random bytes in hex make 16 characters.
  EXPECT_EQ(sub["headers"]["req_id"].get<std::string>().size(), 16u);
  ws->SendText(AnswerTo(sub, 0));
  ASSERT_TRUE(WaitFor([&] { return host_.Connected() == 1; }));

  // A group message with an empty chat id and three parts, of which the picture must be left out
  // and the mention removed.
  JSON body = {{"msgid", "m1"},
               {"chatid", ""},
               {"chattype", "group"},
               {"from", {{"userid", "u1"}}},
               {"msgtype", "mixed"},
               {"mixed",
                {{"msg_item", JSON::array({{{"msgtype", "text"}, {"text", {{"content", "@bot a"}}}},
                                           {{"msgtype", "image"}, {"image", {{"url", "https://img"}}}},
                                           {{"msgtype", "text"}, {"text", {{"content", "b"}}}}})}}}};
  ws->SendText(JSON{{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", "r1"}}}, {"body", body}}.dump());
  ws->SendText(JSON{{"cmd", "aibot_event_callback"},
                    {"headers", {{"req_id", "e1"}}},
                    {"body", {{"event", {{"eventtype", "enter_chat"}}}}}}
                   .dump());
  ASSERT_TRUE(WaitFor([&] { return host_.Delivered().size() == 1; }));
  auto in = host_.Delivered()[0];
  EXPECT_EQ(in.chatID, "u:u1");  // a group without a chat id is answered privately
  EXPECT_TRUE(in.isGroup);
  EXPECT_EQ(in.userID, "u1");
  EXPECT_EQ(in.messageID, "m1");
  EXPECT_EQ(in.text, "a\nb");
  EXPECT_EQ(in.replyRef, "r1|" + std::to_string(clock_->Unix()));
  // Written by a thread of its own, but still frame 1: the clock has not moved, so no ping can
  // come before it.
  JSON welcome = Parsed(ws->WaitFrame(1));
  EXPECT_EQ(welcome, (JSON{{"cmd", "aibot_respond_welcome_msg"},
                           {"headers", {{"req_id", "e1"}}},
                           {"body", {{"msgtype", "text"}, {"text", {{"content", kWeComWelcome}}}}}}));

  // Send blocks until it is answered, so it runs on another thread while the test plays the
  // service. The chat and the reference are captured by value because the helper returns before
  // the call is done.
  auto send = [&](std::string chat, std::string ref) {
    return std::async(std::launch::async, [&, chat, ref] { return conn->Send(Context(), chat, ref, "好"); });
  };
  // Frames 0 and 1 were the subscription and the welcome.
  size_t next = 2;
  // 22 hours after the message: a finished stream answer to its callback.
  auto a = send("u:u1", "r1|" + std::to_string(clock_->Unix() - 22 * 3600));
  JSON stream = Parsed(ws->WaitFrame(next++));
  EXPECT_EQ(stream["cmd"], "aibot_respond_msg");
  // The answer goes out under the callback's own id instead of a fresh one.
  EXPECT_EQ(stream["headers"]["req_id"], "r1");
  EXPECT_EQ(stream["body"]["msgtype"], "stream");
  EXPECT_EQ(stream["body"]["stream"]["finish"], true);
  EXPECT_EQ(stream["body"]["stream"]["content"], "好");
  EXPECT_EQ(stream["body"]["stream"]["id"].get<std::string>().size(), 16u);
  ws->SendText(AnswerTo(stream, 0));
  EXPECT_TRUE(a.get());
  // 24 hours after, or a reference without a time: a Markdown message to the chat.
  for (std::string ref : {"r1|" + std::to_string(clock_->Unix() - 24 * 3600), std::string("r1|soon")}) {
    auto b = send("g:grp", ref);
    JSON md = Parsed(ws->WaitFrame(next++));
    EXPECT_EQ(md["cmd"], "aibot_send_msg");
    EXPECT_EQ(md["body"], (JSON{{"chatid", "grp"},
                                {"chat_type", 2},
                                {"msgtype", "markdown"},
                                {"markdown", {{"content", "好"}}}}));
    ws->SendText(AnswerTo(md, 40008, "invalid"));
    // The service's error code and text reach the caller of Send.
    EXPECT_EQ(b.get().error().Text(), "errcode=40008 invalid");
  }
  // No answer within 12 seconds; the late answer is dropped.
  auto c = send("u:u1", "");
  JSON late = Parsed(ws->WaitFrame(next++));
  EXPECT_EQ(late["body"]["chat_type"], 1);
  EXPECT_EQ(late["body"]["chatid"], "u1");
  // Waits until the call's timer sleeps, so that the advance is sure to run it out.
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(12)));
  clock_->Advance(std::chrono::seconds(12));
  EXPECT_EQ(c.get().error().Text(), "等待响应超时");
  // The time-out has already removed the pending entry, so the reader finds nothing to complete.
  ws->SendText(AnswerTo(late, 0));

  // A ping every 30 seconds, not waited for.
  ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(30)));
  // The 12 seconds spent on the time-out count as well: 12 + 18 makes the 30 of the first tick.
  clock_->Advance(std::chrono::seconds(18));
  JSON ping = Parsed(ws->WaitFrame(next++));
  EXPECT_EQ(ping["cmd"], "ping");
  EXPECT_FALSE(ping.contains("body"));

  ws->SendText(
      R"({"cmd":"aibot_event_callback","headers":{"req_id":"e2"},"body":{"event":{"eventtype":"disconnected_event"}}})");
  auto st = run.Wait();
  ASSERT_TRUE(st && !*st);
  EXPECT_EQ(FatalMessage(st->error()).value_or(""), "同一个机器人在别处建立了新的长连接，本连接已被踢下线");
  // The ended run has withdrawn its connection, so the send is refused at once.
  EXPECT_EQ(conn->Send(Context(), "u:u1", "", "x").error().Text(), "企业微信未连接");
}

// Runs three connectors in turn against the same fake and host, so the connection index rises from
// 0 to 2 and the host's count of connects carries over.
TEST_F(WeComTest, RefusedSubscriptionSilenceAndLostConnection) {
  {
    auto conn = Make();
    RunTask run(*conn, host_);
    auto ws = svc_.WaitWS(0);
    ASSERT_TRUE(ws);
    ws->SendText(AnswerTo(Parsed(ws->WaitFrame(0)), 40001, "invalid secret"));
    auto st = run.Wait();
    ASSERT_TRUE(st && !*st);
    EXPECT_EQ(st->error().Text(), "订阅失败：errcode=40001 invalid secret");
    // A refused subscription is an ordinary error, unlike the take-over in the test above.
    EXPECT_FALSE(FatalMessage(st->error()));
  }
  {
    // Nothing heard for more than 100 seconds.
    auto conn = Make();
    RunTask run(*conn, host_);
    auto ws = svc_.WaitWS(1);
    ASSERT_TRUE(ws);
    ws->SendText(AnswerTo(Parsed(ws->WaitFrame(0)), 0));
    ASSERT_TRUE(clock_->WaitSleeper(std::chrono::seconds(30)));
    // One jump past both limits: the tick due at 30 seconds finds 130 seconds of silence, more
    // than the 100 allowed.
    clock_->Advance(std::chrono::seconds(130));
    auto st = run.Wait();
    ASSERT_TRUE(st && !*st);
    EXPECT_EQ(st->error().Text(), "连接无响应（130 秒没有收到任何数据）");
  }
  {
    // The connection ends while a reply waits for its answer.
    auto conn = Make();
    RunTask run(*conn, host_);
    auto ws = svc_.WaitWS(2);
    ASSERT_TRUE(ws);
    ws->SendText(AnswerTo(Parsed(ws->WaitFrame(0)), 0));
    // The refused first connector never reported itself connected, so this third one brings the
    // count to 2.
    ASSERT_TRUE(WaitFor([&] { return host_.Connected() == 2; }));
    auto pending = std::async(std::launch::async, [&] { return conn->Send(Context(), "u:u1", "", "x"); });
    // Once the frame has arrived, the call is known to be registered, and the drop hits it while
    // it waits.
    ASSERT_TRUE(ws->WaitFrame(1));
    ws->Drop();
    EXPECT_EQ(pending.get().error().Text(), "连接已断开");
    auto st = run.Wait();
    ASSERT_TRUE(st && !*st);
    EXPECT_FALSE(FatalMessage(st->error()));
  }
}

}  // namespace
}  // namespace orvane::connector
