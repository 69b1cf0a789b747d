/*
 * Keeps one WebSocket to the service per run and matches answers to requests by their request id.
 * Run dials, starts the reader thread, subscribes, then pings on a ticker until the connection
 * ends or the context is cancelled. ReadLoop hands user messages to the host and completes the
 * calls waiting in pending_, while Send goes through Call, as the subscription does. The reader
 * must therefore be running before the first waited call, since it is what delivers the answers.
 * mu_ guards the connection and the pending calls, which Run clears when it ends.
 */
#include "connector/wecom.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "connector/kindutil.h"
#include "connector/ticker.h"
#include "connector/util.h"
#include "connector/ws.h"
#include "guard/guard.h"

namespace orvane::connector {
namespace {

using JSON = nlohmann::json;

constexpr Duration kCallLimit = std::chrono::seconds(12);
constexpr Duration kTick = std::chrono::seconds(30);
// Idleness is checked only on ticks, so silence is noticed at the first tick past the limit: with
// nothing heard since second 0, the ticks at 30, 60 and 90 pass and the one at 120 ends the run.
constexpr Duration kIdleLimit = std::chrono::seconds(100);
constexpr int64_t kReplyWindow = 82800;  // the service takes stream answers for 23 hours

// Builds a request frame with its keys in the order cmd, headers, body. The body is of the sorted
// JSON type, so it is converted through its text. A null body leaves the key out altogether, as
// for a ping.
std::string Encode(std::string_view cmd, std::string_view reqID, const JSON* body) {
  nlohmann::ordered_json f = {{"cmd", std::string(cmd)}, {"headers", {{"req_id", std::string(reqID)}}}};
  if (body) f["body"] = nlohmann::ordered_json::parse(body->dump());
  return JSONText(f);
}

// The one answer a waiting call gets.
struct Slot {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result GUARDED_BY(mu);
  // The first result stays. An answer, the time-out and the end of the connection may all try to
  // fill the slot, and the later ones change nothing.
  void Put(Status st) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!result) result = std::move(st);
    cv.notify_all();
  }
};

class WeCom final : public Connector {
 public:
  WeCom(Instance inst, std::shared_ptr<Clock> clock, std::string url)
      : inst_(std::move(inst)), clock_(std::move(clock)), url_(std::move(url)) {}

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Hands out a shared copy, so a sender can go on using the connection object after Run has let
  // go of it. Null means that no run is active.
  std::shared_ptr<WSConn> Conn() {
    MutexLock lock(mu_);
    return ws_;
  }
  Status Call(const Context& ctx, WSConn& ws, std::string_view cmd, const JSON* body, bool wait,
              std::string reqID = "");
  Status ReadLoop(const Context& ctx, Host& host, const std::shared_ptr<WSConn>& ws,
                  std::atomic<int64_t>& lastRead);

  Instance inst_;
  std::shared_ptr<Clock> clock_;
  std::string url_;
  Mutex mu_;
  std::shared_ptr<WSConn> ws_ GUARDED_BY(mu_);
  // Waiting calls by request id. An entry goes when its answer arrives, its write fails, its time
  // runs out or the run ends.
  std::map<std::string, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
  Mutex callMu_;  // one waiting call at a time
};

// Sends one command and, if asked to wait, blocks until the reader, the timer or the end of the
// run fills its slot, or ctx is cancelled. An empty reqID gets a random one; a given one lets a
// reply reuse the id of the callback it answers.
Status WeCom::Call(const Context& ctx, WSConn& ws, std::string_view cmd, const JSON* body, bool wait,
                   std::string reqID) {
  if (reqID.empty()) reqID = RandHex(8);
  std::string frame = Encode(cmd, reqID, body);
  // Returns before taking callMu_, so a ping is not held up by a reply still waiting for its
  // answer. Nothing is registered for it, and an answer to it is dropped by the reader.
  if (!wait) return ws.Write(ctx, MessageType::Text, frame);

  MutexLock call(callMu_);
  auto slot = std::make_shared<Slot>();
  {
    MutexLock lock(mu_);
    // Registered before the write, because the answer may reach the reader before Write has even
    // returned.
    pending_[reqID] = slot;
  }
  if (auto st = ws.Write(ctx, MessageType::Text, frame); !st) {
    MutexLock lock(mu_);
    pending_.erase(reqID);
    return st;
  }
  // The time limit runs on the connector's clock.
  Context timer = ctx.WithCancel();
  // The thread uses this function's locals by reference, so every path from here on has to reach
  // the join below.
  std::thread limit([&] {
    if (clock_->Sleep(timer, kCallLimit)) {
      {
        MutexLock lock(mu_);
        auto it = pending_.find(reqID);
        // Only this call's own slot is removed; the reader may have taken the entry out already.
        if (it != pending_.end() && it->second == slot) pending_.erase(it);
      }
      // If the answer got in first, Put keeps it and the time-out has no effect.
      slot->Put(Fail("等待响应超时"));
    }
  });
  Status result = Ok();
  {
    // Registered outside the lock, which the callback takes on the cancelling thread.
    std::stop_callback wake(ctx.Token(), [&] {
      // Taking the lock keeps the wake-up from falling between the waiter's check and its wait. If
      // the token is already cancelled, this runs inside the constructor on the calling thread,
      // which would block on itself if it held the lock.
      MutexLock l(slot->mu);
      slot->cv.notify_all();
    });
    // Declared after the callback and so released before it: the callback's destructor may have to
    // wait for a callback that still needs this lock.
    MutexLock lock(slot->mu);
    while (!slot->result && !ctx.Done()) slot->cv.wait_for(lock, std::chrono::milliseconds(200));
    // Cancelled: the registration stays until its answer or the end of the connection.
    result = slot->result ? *slot->result : ctx.Err();
  }
  // Ends the sleep early; otherwise the join could take the rest of the 12 seconds.
  timer.Cancel();
  limit.join();
  return result;
}

// Owns the connection from dialing to closing. It returns an error when the dial, the subscription
// or a ping fails, the line falls silent, the reader stops or ctx is cancelled.
Status WeCom::Run(const Context& ctx, Host& host) {
  Client client = host.HTTPClient(std::chrono::seconds(20));
  auto dialed = DialWS(ctx, client, url_);
  if (!dialed) return Fail(Prefixed("连接企业微信失败：", dialed.error()));
  std::shared_ptr<WSConn> ws(std::move(*dialed));
  {
    MutexLock lock(mu_);
    ws_ = ws;
  }
  // Starts at the current time, so silence is measured from the connection's start until the first
  // frame arrives.
  std::atomic<int64_t> lastRead = UnixNanos(clock_->Now());
  ConnSignals signals;
  // Can be cancelled apart from ctx, so the reader and the ticker also stop when the run ends for
  // a reason of its own.
  Context child = ctx.WithCancel();
  std::thread reader([&] {
    signals.Finish(guard::Call("wecom read", [&] { return ReadLoop(child, host, ws, lastRead); }));
  });
  std::optional<Ticker> ticker;
  // Wrapped in a lambda so that each return inside it still passes through the cleanup below.
  Status result = [&]() -> Status {
    JSON sub = {{"bot_id", std::string(TrimSpace(SettingOf(inst_.settings, "bot_id")))},
                {"secret", SettingOf(inst_.secrets, "secret")}};
    if (auto st = Call(ctx, *ws, "aibot_subscribe", &sub, true); !st)
      return Fail(Prefixed("订阅失败：", st.error()));
    host.Status(State::Connected, "");
    ticker.emplace(clock_, child, kTick, signals);
    while (true) {
      auto ev = signals.Wait(ctx);
      if (ev == ConnSignals::Event::Cancelled) return ctx.Err();
      if (ev == ConnSignals::Event::Finished) return signals.Result();
      if (ev != ConnSignals::Event::Tick) continue;
      auto idle = clock_->Now() - Clock::TimePoint(std::chrono::nanoseconds(lastRead.load()));
      if (idle > kIdleLimit) {
        return Fail("连接无响应（{} 秒没有收到任何数据）",
                    std::chrono::duration_cast<std::chrono::seconds>(idle).count());
      }
      // Sent without waiting. Whatever the service sends back counts as a sign of life, because
      // the reader notes the time of every message.
      if (auto st = Call(ctx, *ws, "ping", nullptr, false); !st)
        return Fail(Prefixed("心跳失败：", st.error()));
    }
  }();
  // The read loop may have ended the run before the subscription was answered.
  if (!result) {
    // A zero time limit only looks whether the reader has finished. If it stopped with a fatal
    // error, such as the take-over by another connection, that replaces the vaguer failure of the
    // subscription or ping.
    if (signals.Wait(Context().WithTimeout(std::chrono::seconds(0))) == ConnSignals::Event::Finished) {
      if (auto rs = signals.Result(); !rs && FatalMessage(rs.error())) result = rs;
    }
  }
  ticker.reset();
  child.Cancel();
  {
    MutexLock lock(mu_);
    ws_.reset();
    // Releases the senders still waiting, in the same locked step that withdraws the connection.
    for (auto& [id, slot] : pending_) slot->Put(Fail("连接已断开"));
    pending_.clear();
  }
  // The reader may be blocked in a read, so the cancel and the close come before the join. The
  // join stays outside mu_, which the reader takes to look up answers.
  ws->Close();
  reader.join();
  return result;
}

// Handles frames one by one until a read fails or the service reports a take-over; it has no
// successful end.
Status WeCom::ReadLoop(const Context& ctx, Host& host, const std::shared_ptr<WSConn>& ws,
                       std::atomic<int64_t>& lastRead) {
  while (true) {
    auto msg = ws->Read(ctx);
    if (!msg) return Fail(msg.error());
    // Noted before decoding, so even a frame that cannot be understood shows that the line is
    // alive.
    lastRead = UnixNanos(clock_->Now());
    auto frame = DecodeWeComFrame(msg->data);
    if (!frame) continue;
    if (frame->cmd == "aibot_msg_callback") {
      if (auto in = WeComInbound(frame->body, frame->reqID, clock_->Unix())) host.Deliver(std::move(*in));
      continue;
    }
    if (frame->cmd == "aibot_event_callback") {
      std::string event = WeComEventType(frame->body);
      if (event == "enter_chat") {
        // Not waited for: the welcome must not hold up the reads.
        std::thread([ws, ctx, reqID = frame->reqID] {
          // The thread is detached and may outlive this loop, so it holds its own copies of the
          // connection, the context and the request id.
          guard::Recover("wecom welcome", [&] {
            JSON body = {{"msgtype", "text"}, {"text", {{"content", kWeComWelcome}}}};
            (void)ws->Write(ctx, MessageType::Text, Encode("aibot_respond_welcome_msg", reqID, &body));
          });
        }).detach();
      } else if (event == "disconnected_event") {
        return Fail(FatalError("同一个机器人在别处建立了新的长连接，本连接已被踢下线"));
      }
      continue;
    }
    if (!frame->isAnswer) continue;
    std::shared_ptr<Slot> slot;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(frame->reqID);
      // No entry means an answer to a ping, or one that came after its call had timed out.
      if (it == pending_.end()) continue;
      slot = it->second;
      pending_.erase(it);
    }
    if (frame->errcode != 0)
      slot->Put(Fail("errcode={} {}", frame->errcode, frame->errmsg));
    else
      slot->Put(Ok());
  }
}

// Prefers a stream answer tied to the callback in the reply reference. If the reference is
// unusable or too old, or that call fails, the text goes to the chat as a Markdown message
// instead.
Status WeCom::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                   std::string_view text) {
  auto ws = Conn();
  if (!ws) return Fail("企业微信未连接");
  if (size_t bar = replyRef.find('|'); bar != std::string_view::npos && bar > 0) {
    std::string_view t = replyRef.substr(bar + 1);
    int64_t at = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    // The whole part after the bar must be a number, so "r1|soon" is refused. A message 22 hours
    // old (79200 s) is inside the window, one of 24 hours (86400 s) is not.
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && clock_->Unix() - at < kReplyWindow) {
      JSON body = {{"msgtype", "stream"},
                   {"stream", {{"id", RandHex(8)}, {"finish", true}, {"content", std::string(text)}}}};
      if (Call(ctx, *ws, "aibot_respond_msg", &body, true, std::string(replyRef.substr(0, bar)))) return Ok();
    }
  }
  // The "g:" and "u:" prefixes are the ones WeComInbound puts on chat ids. An id with neither is
  // sent unchanged as a private chat.
  int chatType = 1;
  std::string id(chatID);
  if (chatID.starts_with("g:")) {
    chatType = 2;
    id = chatID.substr(2);
  } else if (chatID.starts_with("u:")) {
    id = chatID.substr(2);
  }
  JSON body = {{"chatid", id},
               {"chat_type", chatType},
               {"msgtype", "markdown"},
               {"markdown", {{"content", std::string(text)}}}};
  return Call(ctx, *ws, "aibot_send_msg", &body, true);
}

class WeComKind final : public Kind {
 public:
  WeComKind(std::shared_ptr<Clock> clock, std::string url) : clock_(std::move(clock)), url_(std::move(url)) {}
  KindInfo Info() const override {
    return KindInfo{
        .id = "wecom",
        .name = "企业微信",
        .region = "cn",
        .description = "企业微信「智能机器人」长连接，在企业微信里把文章链接发给机器人即可收藏。",
        .setup =
            "企业微信管理后台 → 应用管理 → 智能机器人 → 创建，选择「API 模式 / 长连接」，复制 BotID 和 "
            "Secret。保存后私聊机器人，发送这个连接器卡片上显示的 6 位配对码完成绑定。",
        .fields = {{.key = "bot_id", .label = "BotID", .type = FieldType::Text, .required = true},
                   {.key = "secret",
                    .label = "长连接 Secret",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 3000,
        .proxy = false};
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    if (TrimSpace(SettingOf(inst.settings, "bot_id")).empty() || SettingOf(inst.secrets, "secret").empty()) {
      return Fail("请填写 BotID 和 Secret");
    }
    return std::unique_ptr<Connector>(std::make_unique<WeCom>(inst, clock_, url_));
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::string url_;
};

}  // namespace

// Gives nothing for a message that is not a JSON object or whose errcode is not an integer. The
// presence of errcode, even 0, is what marks an answer.
std::optional<WeComFrame> DecodeWeComFrame(std::string_view message) {
  JSON doc = ParseJSON(message);
  if (!doc.is_object()) return std::nullopt;
  WeComFrame f;
  f.cmd = JSONStr(doc, "cmd");
  if (const JSON* h = JSONObj(doc, "headers")) f.reqID = JSONStr(*h, "req_id");
  if (auto b = doc.find("body"); b != doc.end()) f.body = b->dump();
  if (auto e = doc.find("errcode"); e != doc.end()) {
    if (!e->is_number_integer()) return std::nullopt;
    f.isAnswer = true;
    f.errcode = e->get<int64_t>();
    f.errmsg = JSONStr(doc, "errmsg");
  }
  return f;
}

std::optional<Inbound> WeComInbound(std::string_view body, std::string_view reqID, int64_t nowUnix) {
  JSON b = ParseJSON(body);
  if (!b.is_object()) return std::nullopt;
  Inbound in;
  in.messageID = JSONStr(b, "msgid");
  if (in.messageID.empty()) return std::nullopt;
  std::string type = JSONStr(b, "msgtype");
  std::string text;
  // The message type is also the name of the object that holds the content.
  if (type == "text" || type == "voice") {
    if (const JSON* t = JSONObj(b, type.c_str())) text = JSONStr(*t, "content");
  } else if (type == "mixed") {
    const JSON* mixed = JSONObj(b, "mixed");
    if (mixed && mixed->contains("msg_item") && (*mixed)["msg_item"].is_array()) {
      bool first = true;
      for (const auto& item : (*mixed)["msg_item"]) {
        const JSON* t = JSONObj(item, "text");
        if (JSONStr(item, "msgtype") != "text" || t == nullptr) continue;
        // A flag rather than a test for empty text, so an empty first part still gets its line
        // break. "@bot a" and "b" become "@bot a\nb", and other item types are skipped.
        if (!first) text += "\n";
        text += JSONStr(*t, "content");
        first = false;
      }
    }
  }
  if (const JSON* from = JSONObj(b, "from")) in.userID = JSONStr(*from, "userid");
  in.isGroup = JSONStr(b, "chattype") == "group";
  std::string chat = JSONStr(b, "chatid");
  // A group message without a chat id falls back to the sender's private chat, though isGroup
  // stays true.
  in.chatID = in.isGroup && !chat.empty() ? "g:" + chat : "u:" + in.userID;
  in.text = StripMention(text);
  // Send splits this again at the first bar to get the request id and the age of the message.
  in.replyRef = std::string(reqID) + "|" + std::to_string(nowUnix);
  return in;
}

std::string WeComEventType(std::string_view body) {
  JSON b = ParseJSON(body);
  if (const JSON* ev = JSONObj(b, "event")) return JSONStr(*ev, "eventtype");
  return "";
}

std::shared_ptr<const Kind> NewWeComKind(WeComKindOptions options) {
  return std::make_shared<WeComKind>(options.clock ? options.clock : SystemClock(),
                                     options.url.empty() ? std::string(kWeComURL) : options.url);
}

}  // namespace orvane::connector
