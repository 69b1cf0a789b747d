// Telegram, Slack, Discord and Matrix adapters against fakes of their services that speak the
// real wire formats: Bot API long polls, Socket Mode envelopes, the Discord gateway with its
// heartbeats and close codes, Matrix sync with its query parameters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "connector/chat_fakes_test.h"
#include "connector/chat_test_util.h"
#include "connector/discord.h"
#include "connector/matrix.h"
#include "connector/slack.h"
#include "connector/telegram.h"
#include "httpx/server.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::BackgroundRun;
using testing::FakeGateway;
using testing::RecordingHost;
using testing::WaitFor;
using testing::WSPeer;

struct Answer {
  int status = 200;
  std::string body;
};

// An HTTP service whose answers the test's function gives; every request is recorded.
class FakeREST {
 public:
  using Fn = std::function<Answer(const httpx::Request&)>;
  // Port 0 lets the system pick a free port, so tests can run side by side; Base reports the one
  // chosen.
  explicit FakeREST(Fn fn) : fn_(std::move(fn)) {
    auto server =
        httpx::Server::Listen("127.0.0.1", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) {
          {
            // The lock covers only the recording. It is released before fn_ runs, so a handler
            // that holds a long poll does not block Requests or other calls.
            MutexLock lock(mu_);
            requests_.push_back(r);
          }
          // fn_ runs without a lock on the server's side, so test functions that share state with
          // the test body guard it themselves.
          Answer a = fn_(r);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        });
    EXPECT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  // The handler uses fn_, mu_ and requests_, so the server is stopped while they still exist.
  ~FakeREST() { server_->Stop(1s); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<httpx::Request> Requests(std::string_view pathPart = "") {
    MutexLock lock(mu_);
    std::vector<httpx::Request> out;
    for (const auto& r : requests_) {
      // Matches any part of the path, and the empty default matches every request. The result is a
      // copy, in order of arrival, that later requests do not change.
      if (r.path.find(pathPart) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  Fn fn_;
  Mutex mu_;
  std::vector<httpx::Request> requests_ GUARDED_BY(mu_);
  std::unique_ptr<httpx::Server> server_;
};

// ---- Telegram ----

class TelegramFake {
 public:
  TelegramFake() : rest_([this](const httpx::Request& r) { return Serve(r); }) {}
  void Queue(json update) {
    MutexLock lock(mu_);
    updates_.push_back(std::move(update));
    // Wakes a getUpdates call that is already being held, so a queued update is not delayed until
    // the wait runs out.
    cv_.notify_all();
  }
  FakeREST& REST() { return rest_; }
  std::vector<json> Polls() {
    std::vector<json> out;
    // Returns the request bodies, which is where the adapter puts the offset it asks for.
    for (const auto& r : rest_.Requests("/getUpdates")) out.push_back(json::parse(r.body));
    return out;
  }

 private:
  Answer Serve(const httpx::Request& r) {
    // The token is part of the path, so "good" is the only one accepted and any other gets the 401
    // answer of the Bot API.
    if (!r.path.starts_with("/botgood/")) {
      return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
    }
    // "/botgood/" has 9 characters; what follows is the method name.
    std::string method = r.path.substr(9);
    if (method == "getMe")
      return {200, R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"Orvane_Bot"}})"};
    if (method == "deleteWebhook") return {200, R"({"ok":true,"result":true})"};
    if (method == "sendMessage") {
      json body = json::parse(r.body);
      // Chat 404 is the agreed way for a test to make sending fail.
      if (body["chat_id"] == "404")
        return {400, R"({"ok":false,"error_code":400,"description":"chat not found"})"};
      return {200, R"({"ok":true,"result":{"message_id":77}})"};
    }
    if (method == "getUpdates") {
      int64_t offset = json::parse(r.body).value("offset", int64_t{0});
      // wait_for gives the mutex up while it waits, so Queue can add an update during a held poll.
      // After 2 seconds without one the answer is an empty list.
      MutexLock lock(mu_);
      // A long poll: held until something is there or the client goes away.
      cv_.wait_for(lock, 2s, [&]() REQUIRES(mu_) { return !updates_.empty() || r.context.Done(); });
      json result = json::array();
      for (auto it = updates_.begin(); it != updates_.end();) {
        // Hands out updates at or above the offset, plus those marked stale whatever their number.
        // An update is erased once handed out, so it is not sent twice even if the client repeats
        // an offset.
        if ((*it)["update_id"].get<int64_t>() >= offset || (*it).value("stale", false)) {
          json u = *it;
          // The mark is meant for this fake only and must not reach the adapter.
          u.erase("stale");
          result.push_back(u);
          it = updates_.erase(it);
        } else {
          ++it;
        }
      }
      return {200, json{{"ok", true}, {"result", result}}.dump()};
    }
    return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<json> updates_ GUARDED_BY(mu_);
  // Declared last so that the mutex, the condition and the queue exist before the server can call
  // Serve, and so that the server is destroyed before them.
  FakeREST rest_;
};

json TgMessage(int64_t updateID, int64_t messageID, json chat, std::string text,
               json entities = json::array()) {
  // The last name is empty, so the test also shows that the user name comes out as "Ann" without a
  // trailing space.
  return {{"update_id", updateID},
          {"message",
           {{"message_id", messageID},
            {"from",
             {{"id", 5}, {"is_bot", false}, {"first_name", "Ann"}, {"last_name", ""}, {"username", "ann"}}},
            {"chat", chat},
            {"text", text},
            {"entities", entities}}}};
}

TEST(TelegramAdapter, PollsDeliversKeepsTheOffsetAndReplies) {
  TelegramFake fake;
  auto kind = NewTelegramKind({.apiBase = fake.REST().Base()});
  // A missing token is refused when the connector is made, before any request is sent.
  EXPECT_EQ(kind->New({}).error().Text(), "请填写 Bot Token");

  RecordingHost host;
  // A wrong token can be noticed only by asking the service, so it comes out of Run, as a fatal
  // error.
  auto bad = (*kind->New({.secrets = {{"bot_token", "bad"}}}))->Run(Context(), host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(FatalMessage(bad.error()).value_or(""), "Telegram 拒绝了 Bot Token，请检查");

  auto conn = *kind->New({.secrets = {{"bot_token", "good"}}});
  // Sending needs a running connection; before Run has connected it fails with its own message.
  EXPECT_EQ(conn->Send(Context(), "1", "", "x").error().Text(), "Telegram 未连接");
  // A stored offset from an earlier run: the first poll must ask for 10 and not start from the
  // beginning.
  host.Set("offset", "10");
  json priv = {{"id", 5}, {"type", "private"}};
  json group = {{"id", -100}, {"type", "supergroup"}};
  // Telegram counts entity offsets in UTF-16 units. The emoji takes 2, so the link starts at 8;
  // counting code points would give 7 and counting UTF-8 bytes 10, and either would cut the link
  // wrongly.
  fake.Queue(TgMessage(10, 1, priv, "😀 look https://e.org/x",
                       json::array({{{"type", "url"}, {"offset", 8}, {"length", 15}}})));
  // Group talk that does not address the bot is not delivered, but update 11 still has to count
  // towards the offset.
  fake.Queue(TgMessage(11, 2, group, "chatter without the bot"));
  fake.Queue(TgMessage(12, 3, group, "/recent@Orvane_Bot 5"));
  // The mention differs in case from the bot's own name, Orvane_Bot, and must still be recognised.
  fake.Queue(TgMessage(13, 4, group, "hey @orvane_bot https://e.org/y"));
  // Update 3 lies below the offset. It must be delivered without pulling the stored offset back to
  // 4.
  json stale = TgMessage(3, 5, priv, "late");
  stale["stale"] = true;
  fake.Queue(stale);

  BackgroundRun run(*conn, host);
  // Five updates are queued and four are expected, as the chatter in the group is dropped.
  ASSERT_TRUE(WaitFor([&] { return host.Delivered().size() >= 4; }));
  // All updates were queued before the run began, so the first poll takes them together. The new
  // offset shows only in the next request, hence the wait for a second poll.
  ASSERT_TRUE(WaitFor([&] { return fake.Polls().size() >= 2; }));
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{"connected|@Orvane_Bot"});
  auto got = host.Delivered();
  EXPECT_EQ(got[0].chatID, "5");
  EXPECT_EQ(got[0].userID, "5");
  EXPECT_EQ(got[0].userName, "Ann");
  // The message id is joined with the chat id, giving "5:1" for message 1 in chat 5.
  EXPECT_EQ(got[0].messageID, "5:1");
  EXPECT_EQ(got[0].urls, std::vector<std::string>{"https://e.org/x"});
  EXPECT_FALSE(got[0].isGroup);
  // The bot's name is cut out of the command, so the command reads the same as in a private chat.
  EXPECT_EQ(got[1].text, "/recent 5");
  EXPECT_TRUE(got[1].isGroup);
  // Only the mention itself is removed, so the spaces on both sides of it remain, which gives two
  // in a row.
  EXPECT_EQ(got[2].text, "hey  https://e.org/y");
  EXPECT_EQ(got[3].text, "late");  // handled, but the offset stays where it was
  // One past the highest update seen: 13 + 1.
  EXPECT_EQ(host.Get("offset"), "14");
  auto polls = fake.Polls();
  EXPECT_EQ(polls[0], (json{{"offset", 10}, {"timeout", 50}, {"allowed_updates", {"message"}}}));
  EXPECT_EQ(polls.back()["offset"], 14);

  ASSERT_TRUE(conn->Send(Context(), "5", "1", "✅ 已收藏"));
  auto sent = fake.REST().Requests("/sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so it also shows that the reply reference "1" is not sent to
  // Telegram.
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"chat_id", "5"}, {"text", "✅ 已收藏"}, {"disable_web_page_preview", true}}));
  EXPECT_EQ(conn->Send(Context(), "404", "", "x").error().Text().substr(0, 8), "HTTP 400");
  // Stopping is reported as a cancellation, which sets it apart from a lost connection.
  EXPECT_TRUE(run.Stop().error().Is(ErrCanceled));
}

// ---- Slack ----

TEST(SlackAdapter, AcknowledgesEveryEnvelopeDeliversMentionsAndRepliesInThreads) {
  Mutex mu;
  std::vector<std::string> acks;
  // The script for one connection: greeting, two envelopes, their acknowledgements, then a request
  // to reconnect.
  FakeGateway gateway([&](WSPeer& peer, int) {
    peer.Send(R"({"type":"hello","num_connections":1})");
    peer.Send(
        R"({"type":"events_api","envelope_id":"e1","payload":{"event":{"type":"app_mention","user":"U2",)"
        R"("text":"<@U1> read <https://e.org/a?b=1&amp;c=2|this>","channel":"C1","channel_type":"channel","ts":"1.5"}}})");
    // Slack reports one message in a channel twice, as a mention and as a plain message, with the
    // same ts. Both envelopes need an acknowledgement, but only one may be delivered.
    peer.Send(R"({"type":"events_api","envelope_id":"e2","payload":{"event":{"type":"message","user":"U2",)"
              R"("text":"<@U1> read","channel":"C1","channel_type":"channel","ts":"1.5"}}})");
    // Both acknowledgements are read before the disconnect goes out, so the run cannot end before
    // they arrive.
    for (int i = 0; i < 2; ++i) {
      auto ack = peer.Read();
      if (!ack) return;
      MutexLock lock(mu);
      acks.push_back(*ack);
    }
    peer.Send(R"({"type":"disconnect","reason":"refresh_requested"})");
    (void)peer.Read();
  });
  // Set between runs to make opening the socket fail with a given error.
  std::string openError;
  FakeREST rest([&](const httpx::Request& r) -> Answer {
    std::string auth(r.headers.Get("Authorization"));
    // Slack answers 200 even when it refuses, with ok set to false, so the adapter has to read the
    // body. This call is checked with the bot token, the next with the app-level token.
    if (r.path == "/api/auth.test") {
      return {200, auth == "Bearer xoxb-good" ? R"({"ok":true,"team":"Team A","user_id":"U1"})"
                                              : R"({"ok":false,"error":"invalid_auth"})"};
    }
    if (r.path == "/api/apps.connections.open") {
      if (auth != "Bearer xapp-good") return {200, R"({"ok":false,"error":"invalid_auth"})"};
      if (!openError.empty()) return {200, json{{"ok", false}, {"error", openError}}.dump()};
      // The address carries a query, so the test can see that the adapter connects to it
      // unchanged.
      return {200, json{{"ok", true}, {"url", gateway.URL("/link?ticket=1")}}.dump()};
    }
    if (r.path == "/api/chat.postMessage") return {200, R"({"ok":true,"ts":"9.9"})"};
    return {404, "{}"};
  });
  auto kind = NewSlackKind({.apiBase = rest.Base()});
  // One token alone is not enough, and the message names both.
  EXPECT_EQ(kind->New({.secrets = {{"bot_token", "x"}}}).error().Text(),
            "请填写 App-Level Token 和 Bot Token");

  RecordingHost host;
  // Makes a new connector for each pair of tokens and runs it to its end in this thread.
  auto runOnce = [&](std::string app, std::string bot) {
    return (*kind->New({.secrets = {{"app_token", app}, {"bot_token", bot}}}))->Run(Context(), host);
  };
  EXPECT_EQ(FatalMessage(runOnce("xapp-good", "xoxb-bad").error()).value_or(""),
            "Slack 拒绝了 Bot Token：invalid_auth");
  EXPECT_EQ(FatalMessage(runOnce("xapp-bad", "xoxb-good").error()).value_or(""),
            "Slack 拒绝了 App-Level Token：invalid_auth");
  // The call is refused as with a bad token, but rate limiting passes with time, so the error must
  // not be fatal.
  openError = "ratelimited";
  auto limited = runOnce("xapp-good", "xoxb-good");
  EXPECT_FALSE(FatalMessage(limited.error()));
  EXPECT_EQ(limited.error().Text(), "Slack 打开 Socket Mode 失败：ratelimited");
  openError.clear();

  auto conn = *kind->New({.secrets = {{"app_token", "xapp-good"}, {"bot_token", "xoxb-good"}}});
  // The disconnect envelope ends the run cleanly; the runner opens a fresh address.
  EXPECT_TRUE(conn->Run(Context().WithTimeout(testkit::kPatience), host));
  EXPECT_EQ(host.Statuses().back(), "connected|Team A");
  // The texts are compared as sent: an acknowledgement holds the envelope id and nothing else.
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"envelope_id":"e1"})", R"({"envelope_id":"e2"})"}));
  auto got = host.Delivered();
  ASSERT_EQ(got.size(), 1u);  // the plain channel message is the same mention, not delivered twice
  // The mention is removed, <address|label> is reduced to the address, and &amp; is turned back
  // into &.
  EXPECT_EQ(got[0].text, "read https://e.org/a?b=1&c=2");
  EXPECT_EQ(got[0].replyRef, "1.5");
  EXPECT_EQ(got[0].chatID, "C1");
  // Only one socket was opened, so the runs that were refused earlier stopped before connecting.
  EXPECT_EQ(gateway.Targets(), std::vector<std::string>{"/link?ticket=1"});

  // Run has returned, so the connector counts as disconnected again.
  EXPECT_EQ(conn->Send(Context(), "C1", "1.5", "x").error().Text(), "Slack 未连接");
}

// ---- Discord ----

TEST(DiscordAdapter, IdentifiesBeatsDeliversAndEndsAsTheGatewaySays) {
  Mutex mu;
  std::vector<json> received;
  // Called on the gateway's side while the test body runs, hence the lock; the test takes the same
  // one before it looks.
  auto record = [&](const std::string& text) {
    MutexLock lock(mu);
    received.push_back(json::parse(text));
  };
  // n tells the connections apart. The second is closed with a code and the third is asked to
  // reconnect; the first goes on to the full script below.
  FakeGateway gateway([&](WSPeer& peer, int n) {
    peer.Send(R"({"op":10,"d":{"heartbeat_interval":1000},"s":null,"t":null})");
    // The client has to identify itself after the hello, so nothing more is sent until that frame
    // has been read.
    auto identify = peer.Read();
    if (!identify) return;
    record(*identify);
    if (n == 2) return peer.Close(4014);
    if (n == 3) {
      peer.Send(R"({"op":7,"d":null})");
      (void)peer.Read();
      return;
    }
    peer.Send(R"({"op":0,"s":1,"t":"READY","d":{"user":{"id":"42","username":"orvane"}}})");
    // A server message that mentions the bot in the <@!id> form. The id matches the one given in
    // READY, which is how the adapter knows it is meant.
    peer.Send(
        R"({"op":0,"s":2,"t":"MESSAGE_CREATE","d":{"id":"m1","channel_id":"c1","guild_id":"g1",)"
        R"("content":"<@!42> https://e.org","author":{"id":"7","username":"ann"},"mentions":[{"id":"42"}]}})");
    // Has a guild_id but no mention, so it must not be delivered.
    peer.Send(R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"id":"m2","channel_id":"c1","guild_id":"g1",)"
              R"("content":"no mention","author":{"id":"7","username":"ann"},"mentions":[]}})");
    // Without a guild_id it is a direct message, which needs no mention to be delivered.
    peer.Send(R"({"op":0,"s":4,"t":"MESSAGE_CREATE","d":{"id":"m3","channel_id":"d1",)"
              R"("content":"dm","author":{"id":"7","username":"ann"}}})");
    // The first heartbeat is answered, the second is not: the client must give up.
    auto beat = peer.Read();
    if (!beat) return;
    record(*beat);
    peer.Send(R"({"op":11})");
    while (auto more = peer.Read()) record(*more);
  });
  FakeREST rest([&](const httpx::Request& r) -> Answer {
    // Every REST call must carry the token with the "Bot" scheme; anything else gets a 401.
    if (r.headers.Get("Authorization") != "Bot good")
      return {401, R"({"message":"401: Unauthorized","code":0})"};
    if (r.path == "/api/v10/gateway/bot") return {200, json{{"url", gateway.URL("")}}.dump()};
    if (r.path == "/api/v10/channels/c1/messages") return {200, R"({"id":"r1"})"};
    return {404, "{}"};
  });
  auto kind = NewDiscordKind({.apiBase = rest.Base(), .heartbeatFloor = 300ms});
  RecordingHost host;
  auto unauthorized = (*kind->New({.secrets = {{"bot_token", "bad"}}}))->Run(Context(), host);
  EXPECT_EQ(FatalMessage(unauthorized.error()).value_or(""), "Discord 拒绝了 Bot Token，请检查");

  auto conn = *kind->New({.secrets = {{"bot_token", "good"}}});
  auto first = conn->Run(Context().WithTimeout(testkit::kPatience), host);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "Discord 心跳无响应");
  // A silent gateway is a passing fault, so the error must not be fatal.
  EXPECT_FALSE(FatalMessage(first.error()));
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{"connected|orvane"});
  auto got = host.Delivered();
  // m1 and m3; m2 has no mention and is left out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "https://e.org");
  EXPECT_TRUE(got[0].isGroup);
  EXPECT_EQ(got[0].userName, "ann");
  EXPECT_EQ(got[1].chatID, "d1");
  EXPECT_FALSE(got[1].isGroup);
  {
    MutexLock lock(mu);
    // The identify frame and two heartbeats, the answered one and the one left without an answer.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0]["op"], 2);
    EXPECT_EQ(received[0]["d"]["token"], "good");
    EXPECT_EQ(received[0]["d"]["intents"], 37376);
    // A heartbeat carries the last sequence seen (none yet: null); how far the reader had got
    // when the random first beat fired is up to the scheduler.
    for (size_t i : {1, 2}) {
      // The script sends sequences 1 to 4, so null or any of these is right here.
      EXPECT_EQ(received[i]["op"], 1);
      EXPECT_TRUE(received[i]["d"].is_null() || (received[i]["d"] >= 1 && received[i]["d"] <= 4))
          << received[i];
    }
  }
  // The fake hands out a bare address; the adapter adds the path and the protocol version.
  EXPECT_EQ(gateway.Targets()[0], "/?v=10&encoding=json");

  // The second connection is closed with 4014. Trying again would not help until the user changes
  // a setting, so this has to be fatal and say what to change.
  auto intents = conn->Run(Context().WithTimeout(testkit::kPatience), host);
  ASSERT_FALSE(intents);
  EXPECT_EQ(FatalMessage(intents.error()).value_or(""),
            "Discord 拒绝了所需的 Intents：请在开发者后台开启 Message Content Intent");
  EXPECT_TRUE(conn->Run(Context().WithTimeout(testkit::kPatience), host));  // op 7: a clean end, run again

  EXPECT_EQ(conn->Send(Context(), "c1", "", "x").error().Text(), "Discord 未连接");
}

TEST(DiscordAdapter, RepliesMentionNobody) {
  FakeGateway gateway([&](WSPeer& peer, int) {
    peer.Send(R"({"op":10,"d":{"heartbeat_interval":45000}})");
    (void)peer.Read();
    peer.Send(R"({"op":0,"s":1,"t":"READY","d":{"user":{"id":"42","username":"orvane"}}})");
    // Reads and drops heartbeats, which keeps the connection open until the client leaves.
    while (peer.Read()) {
    }
  });
  FakeREST rest([&](const httpx::Request& r) -> Answer {
    if (r.path == "/api/v10/gateway/bot") return {200, json{{"url", gateway.URL("")}}.dump()};
    // Accepts any other path, so the path is checked by the assertion further down.
    return {200, R"({"id":"r1"})"};
  });
  auto conn = *NewDiscordKind({.apiBase = rest.Base()})->New({.secrets = {{"bot_token", "good"}}});
  RecordingHost host;
  BackgroundRun run(*conn, host);
  // A status is reported once the bot is connected; sending before that would fail as not
  // connected.
  ASSERT_TRUE(WaitFor([&] { return !host.Statuses().empty(); }));
  ASSERT_TRUE(conn->Send(Context(), "c1", "", "hi <@7> @everyone"));
  auto posts = rest.Requests("/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v10/channels/c1/messages");
  // The text goes out as written, but the empty parse list tells Discord to notify nobody, even
  // for @everyone.
  EXPECT_EQ(json::parse(posts[0].body),
            (json{{"content", "hi <@7> @everyone"}, {"allowed_mentions", {{"parse", json::array()}}}}));
}

// ---- refused tokens ----

// A refused token is told by the answer's status (or Telegram's error_code), never by words in
// the error's text: a proxy's 502 that quotes an upstream "HTTP 401" is a passing fault.
TEST(ChatAdapters, RefusedTokenIsToldByTheStatus) {
  // The answer is given to every request, whatever its path; fatal says whether the error must
  // carry a fatal message.
  struct Case {
    std::string name;
    Answer answer;
    bool fatal;
  };
  // The last case arrives with HTTP status 200. Its 500 is the error_code in the body, and the 401
  // stands only in the description.
  std::vector<Case> cases = {
      {"401", {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}, true},
      {"error_code 401 in a 200",
       {200, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
       true},
      {"502 quoting a 401", {502, "upstream said HTTP 401 Unauthorized"}, false},
      {"500 with 401 in a description",
       {200, R"({"ok":false,"error_code":500,"description":"401 retries"})"},
       false},
  };
  for (const auto& c : cases) {
    // A new service and host for each case, so no state passes from one to the next.
    FakeREST rest([&](const httpx::Request&) { return c.answer; });
    RecordingHost host;
    auto telegram = (*NewTelegramKind({.apiBase = rest.Base()})->New({.secrets = {{"bot_token", "t"}}}))
                        ->Run(Context(), host);
    ASSERT_FALSE(telegram) << c.name;
    EXPECT_EQ(FatalMessage(telegram.error()).has_value(), c.fatal)
        << c.name << ": " << telegram.error().Text();
    // Discord and Matrix therefore run only with the real 401 and the 502.
    if (c.answer.status == 200) continue;  // the others read no error_code
    auto discord = (*NewDiscordKind({.apiBase = rest.Base()})->New({.secrets = {{"bot_token", "t"}}}))
                       ->Run(Context(), host);
    ASSERT_FALSE(discord) << c.name;
    EXPECT_EQ(FatalMessage(discord.error()).has_value(), c.fatal) << c.name << ": " << discord.error().Text();
    auto matrix = (*NewMatrixKind()->New(
                       {.settings = {{"homeserver", rest.Base()}}, .secrets = {{"access_token", "t"}}}))
                      ->Run(Context(), host);
    ASSERT_FALSE(matrix) << c.name;
    EXPECT_EQ(FatalMessage(matrix.error()).has_value(), c.fatal) << c.name << ": " << matrix.error().Text();
  }
}

// ---- Matrix ----

TEST(MatrixAdapter, SyncsJoinsTheOwnersInvitationsDeliversAndSendsWithDistinctIDs) {
  // Guards released, which the held sync request waits for and the test sets at its end.
  Mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  FakeREST rest([&](const httpx::Request& r) -> Answer {
    if (r.headers.Get("Authorization") != "Bearer tok") return {401, R"({"errcode":"M_UNKNOWN_TOKEN"})"};
    if (r.path == "/_matrix/client/v3/account/whoami") return {200, R"({"user_id":"@bot:x"})"};
    if (r.path == "/_matrix/client/v3/sync") {
      // The query is in target, not in path. Without since this is the first sync, which offers
      // one invitation from the owner.
      if (r.target.find("since=") == std::string::npos) {
        return {
            200,
            R"({"next_batch":"s1","rooms":{"invite":{"!inv:x":{"invite_state":{"events":[)"
            R"({"type":"m.room.member","state_key":"@bot:x","sender":"@owner:x","content":{"membership":"invite"}}]}}}}})"};
      }
      // The second sync brings a message with a quoted line before its text, and a formatted body
      // whose link differs from the plain one.
      if (r.target.find("since=s1") != std::string::npos) {
        return {
            200,
            R"({"next_batch":"s2","rooms":{"join":{"!room:x":{"timeline":{"events":[)"
            R"({"type":"m.room.message","sender":"@owner:x","event_id":"$e1","content":{"msgtype":"m.text",)"
            R"("body":"> <@bot:x> old\n\nhttps://e.org","formatted_body":"<a href=\"https://e.org/?a=1&amp;b=2\">x</a>"}}]}}}}})"};
      }
      // Later syncs are held like a real long poll, so the client does not spin. They end on
      // release, when the client goes away, or after 2 seconds.
      MutexLock lock(mu);
      cv.wait_for(lock, 2s, [&] { return released || r.context.Done(); });
      return {200, R"({"next_batch":"s2"})"};
    }
    return {200, "{}"};
  });
  auto kind = NewMatrixKind();
  // Without the server address the connector cannot be made.
  EXPECT_EQ(kind->New({.secrets = {{"access_token", "tok"}}}).error().Text(),
            "请填写服务器地址和 Access Token");
  RecordingHost host;
  auto refused = (*kind->New({.settings = {{"homeserver", rest.Base()}, {"owner", "@owner:x"}},
                              .secrets = {{"access_token", "old"}}}))
                     ->Run(Context(), host);
  // Falls back to the plain error text, so a failure of this check shows what came back when the
  // error was not fatal.
  EXPECT_EQ(FatalMessage(refused.error()).value_or(refused.error().Text()),
            "Matrix 拒绝了 Access Token（可能已失效）");

  // The address ends in extra slashes and the owner is written with a capital. The requests must
  // still have single slashes, and the invitation must still count as the owner's.
  auto conn = *kind->New({.settings = {{"homeserver", rest.Base() + "//"}, {"owner", "@Owner:x"}},
                          .secrets = {{"access_token", "tok"}}});
  {
    BackgroundRun run(*conn, host);
    // Waits for both: the stored token moves to s2 only with the sync that carried the message. On
    // a timeout the streamed text shows how far the run got.
    ASSERT_TRUE(WaitFor([&] { return host.Delivered().size() == 1 && host.Get("since") == "s2"; }))
        << (run.Result() && !*run.Result() ? run.Result()->error().Text() : "")
        << " since=" << host.Get("since") << " requests=" << rest.Requests().size();
    EXPECT_EQ(host.Statuses(), std::vector<std::string>{"connected|@bot:x"});
    auto syncs = rest.Requests("/sync");
    // The filter asks for no timeline events and the zero timeout for an instant answer, so
    // messages from before the start are not delivered.
    EXPECT_EQ(syncs[0].target,
              "/_matrix/client/v3/"
              "sync?filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A0%7D%7D%7D&timeout=0");
    // From here on the stored token is sent, without the filter and with a 30 second wait.
    EXPECT_EQ(syncs[1].target, "/_matrix/client/v3/sync?since=s1&timeout=30000");
    auto joins = rest.Requests("/join/");
    // The invitation is accepted once, and not again on later syncs.
    ASSERT_EQ(joins.size(), 1u);
    // The ! of the room id is escaped in the path while the colon stays.
    EXPECT_EQ(joins[0].target, "/_matrix/client/v3/join/%21inv:x");
    EXPECT_EQ(host.Logs(), std::vector<std::string>{"sys|!inv:x|已接受所有者的房间邀请"});
    auto got = host.Delivered()[0];
    // The quoted line and the blank line after it are cut off, leaving only what the sender wrote.
    EXPECT_EQ(got.text, "https://e.org");
    // The link comes from the href of the formatted body, with &amp; decoded, and not from the
    // plain text.
    EXPECT_EQ(got.urls, std::vector<std::string>{"https://e.org/?a=1&b=2"});
    EXPECT_EQ(got.chatID, "!room:x");
    EXPECT_EQ(got.replyRef, "$e1");

    ASSERT_TRUE(conn->Send(Context(), "!room:x", "$e1", "one"));
    ASSERT_TRUE(conn->Send(Context(), "!room:x", "$e1", "two"));
    auto puts = rest.Requests("/send/");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_TRUE(puts[0].path.starts_with("/_matrix/client/v3/rooms/%21room:x/send/m.room.message/orvane-"));
    // The path ends in a transaction id. A Matrix server takes a repeated id as a resend of the
    // same message, so two replies need different endings.
    EXPECT_TRUE(puts[0].path.ends_with("-1"));
    EXPECT_TRUE(puts[1].path.ends_with("-2"));
    EXPECT_EQ(json::parse(puts[1].body), (json{{"msgtype", "m.text"}, {"body", "two"}}));
    {
      // Set under the mutex so that the waiting handler cannot miss it between its check and its
      // wait.
      MutexLock lock(mu);
      released = true;
    }
    // Frees the held sync before the run is stopped at the end of this block, so the shutdown does
    // not wait for the poll.
    cv.notify_all();
  }
  // The background run has ended with its block, so the connector refuses to send again.
  EXPECT_EQ(conn->Send(Context(), "!room:x", "", "x").error().Text(), "Matrix 未连接");
}

}  // namespace
}  // namespace orvane::connector
