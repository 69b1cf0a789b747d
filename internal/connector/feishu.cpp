/*
 * Connects a Feishu or Lark app bot: events arrive over a long-lived WebSocket, while replies go
 * out as plain HTTPS calls. Run asks the service for a socket address, dials it, then splits the
 * work: a reader thread decodes, acknowledges and delivers events, and the calling thread sends
 * heartbeats and watches for silence. The two meet in a signals object and an atomic time of the
 * last read. Send works only while Run has its host in the shared slot, and uses a cached tenant
 * token that is renewed once if the service rejects it.
 */
#include "connector/feishu.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "connector/feishu_wire.h"
#include "connector/kindutil.h"
#include "connector/pbframe.h"
#include "connector/ticker.h"
#include "connector/token_cache.h"
#include "connector/util.h"
#include "connector/ws.h"
#include "guard/guard.h"
#include "textutil/uri.h"

namespace orvane::connector {
namespace {

using JSON = nlohmann::json;

// Used when the service names no positive ping interval.
constexpr Duration kDefaultPing = std::chrono::seconds(120);

// One path segment, percent-encoded so it cannot leave its place in the path.
std::string EscapeSegment(std::string_view s) {
  // The empty key yields "=value", and substr drops the equals sign. Query encoding writes a space
  // as a plus, which a path would take literally, so "a b" goes from "a+b" to "a%20b".
  std::string q = textutil::uri::EncodeQuery({{"", {std::string(s)}}}).substr(1);
  std::string out;
  for (char c : q) out += c == '+' ? std::string("%20") : std::string(1, c);
  return out;
}

// Codes of the message API that mean the tenant token is invalid or expired.
bool TokenRejected(int64_t code) {
  switch (code) {
    case 99991661:
    case 99991663:
    case 99991664:
    case 99991668:
    case 99991677:
      return true;
    default:
      return false;
  }
}

class Feishu final : public Connector {
 public:
  // The token cache is built from the member clock, not the parameter, which has been moved from
  // by then; the clock member must therefore stay declared before the cache.
  Feishu(Instance inst, std::shared_ptr<Clock> clock)
      : inst_(std::move(inst)), clock_(std::move(clock)), tokens_(clock_) {
    std::string domain = SettingOf(inst_.settings, "domain");
    // Paths are appended with their own leading slash, so trailing ones are removed here.
    base_ = TrimTrailingSlashes(domain.empty() ? std::string(kFeishuBase) : domain);
  }

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Trimmed in the same way as the check in FeishuKind::New, so an ID accepted there is not empty
  // here. The secret is used exactly as stored.
  std::string AppID() const { return std::string(TrimSpace(SettingOf(inst_.settings, "app_id"))); }
  std::string AppSecret() const { return SettingOf(inst_.secrets, "app_secret"); }
  Status ReadLoop(const Context& ctx, Host& host, WSConn& ws, ConnSignals& signals,
                  std::atomic<int64_t>& lastRead);
  Result<std::string> TenantToken(const Context& ctx, const Client& client, bool force);
  Status API(const Context& ctx, const Client& client, const std::string& path, const JSON& body);

  Instance inst_;
  std::shared_ptr<Clock> clock_;
  std::string base_;
  HostSlot host_;
  TokenCache tokens_;
};

Status Feishu::Run(const Context& ctx, Host& host) {
  // Send takes its host from this slot, so it can work before the socket is up.
  HostSlot::Hold hold(host_, host);
  Client client = host.HTTPClient(std::chrono::seconds(20));

  JSON body = {{"AppID", AppID()}, {"AppSecret", AppSecret()}};
  JSON answer;
  auto res = DoJSON(ctx, client,
                    {.method = "POST",
                     .url = base_ + "/callback/ws/endpoint",
                     .headers = {{"locale", "zh"}},
                     .body = &body,
                     .into = &answer});
  if (res.error) return Fail(Prefixed("获取飞书长连接地址失败：", *res.error));
  // A nonzero code is an answer about the credentials and is returned as a fatal error, unlike the
  // transport failure above.
  if (int64_t code = JSONInt(answer, "code"); code != 0) {
    return Fail(FatalError(fmt::format("飞书拒绝了凭据：code={} {}", code, JSONStr(answer, "msg"))));
  }
  // Points into the answer, which must outlive it. Missing or malformed data gives null, then an
  // empty URL and a failure.
  const JSON* data =
      answer.is_object() && answer.contains("data") && answer["data"].is_object() ? &answer["data"] : nullptr;
  std::string url = data ? JSONStr(*data, "URL") : "";
  if (url.empty()) return Fail("飞书没有返回长连接地址");
  auto parsed = textutil::uri::Parse(url);
  if (!parsed) return Fail("parse {}: invalid URL", Quote(HideURLQueries(url)));
  // Goes into every heartbeat frame. It stays 0 unless the whole parameter is a number that fits
  // 32 bits: "12x" parses only two of its three characters, and empty or huge text makes stoll
  // throw.
  int32_t service = 0;
  {
    std::string sid = textutil::uri::FirstValue(textutil::uri::ParseQuery(parsed->rawQuery), "service_id");
    try {
      size_t used = 0;
      long long v = std::stoll(sid, &used);
      if (used == sid.size() && v >= INT32_MIN && v <= INT32_MAX) service = static_cast<int32_t>(v);
    } catch (const std::exception&) {
    }
  }
  Duration ping = kDefaultPing;
  if (data && data->contains("ClientConfig")) {
    int64_t v = JSONInt((*data)["ClientConfig"], "PingInterval");
    if (v > 0) ping = std::chrono::seconds(ClampFeishuPing(v));
  }
  // With the default of 120 seconds this is 390. Silence is checked only on a tick, so a
  // connection that never sends anything passes at 360 seconds and is given up at 480.
  const Duration idleLimit = 3 * ping + std::chrono::seconds(30);

  auto dialed = DialWS(ctx, client, url);
  if (!dialed) return Fail(Prefixed("飞书长连接握手失败：", dialed.error()));
  std::unique_ptr<WSConn> ws = std::move(*dialed);
  host.Status(State::Connected, "");

  // Starts at the present, or the first tick would measure silence since the epoch. Atomic because
  // the reader thread writes it while this one reads it.
  std::atomic<int64_t> lastRead = UnixNanos(clock_->Now());
  ConnSignals signals;
  // A child context lets this call stop the reader and ticker without cancelling the caller's
  // context.
  Context child = ctx.WithCancel();
  std::thread reader([&] {
    signals.Finish(guard::Call("feishu read", [&] { return ReadLoop(child, host, *ws, signals, lastRead); }));
  });
  Status result = Ok();
  {
    Ticker ticker(clock_, child, ping, signals);
    while (true) {
      // The one place this thread waits: for cancellation, the reader's end, a new ping interval
      // or, when none of the branches below match, a tick.
      auto ev = signals.Wait(ctx);
      if (ev == ConnSignals::Event::Cancelled) {
        result = ctx.Err();
        break;
      }
      if (ev == ConnSignals::Event::Finished) {
        result = signals.Result();
        break;
      }
      if (ev == ConnSignals::Event::Value) {
        ticker.Reset(std::chrono::seconds(signals.Value()));
        continue;
      }
      auto idle = clock_->Now() - Clock::TimePoint(std::chrono::nanoseconds(lastRead.load()));
      if (idle > idleLimit) {
        result = Fail("连接无响应（{} 秒没有收到任何数据）",
                      std::chrono::duration_cast<std::chrono::seconds>(idle).count());
        break;
      }
      PbFrame frame{.service = service, .method = 0, .headers = {{"type", "ping"}}};
      if (auto st = ws->Write(ctx, MessageType::Binary, Marshal(frame)); !st) {
        result = Fail(Prefixed("发送心跳失败：", st.error()));
        break;
      }
    }
  }  // the ticker stops first
  // The reader holds references to locals of this call, so it must be joined before returning.
  // Cancelling and closing come first so that its blocked read can end.
  child.Cancel();
  ws->Close();
  reader.join();
  return result;
}

// Leaves the loop only with a failure, which Run returns as its own result if the reader is the
// first to end.
Status Feishu::ReadLoop(const Context& ctx, Host& host, WSConn& ws, ConnSignals& signals,
                        std::atomic<int64_t>& lastRead) {
  // Lives as long as the connection, so a half-received event is forgotten on reconnect.
  FeishuParts parts;
  while (true) {
    auto msg = ws.Read(ctx);
    if (!msg) return Fail(msg.error());
    // Set before the type check, so a message that is then skipped still counts as a sign of life.
    lastRead = UnixNanos(clock_->Now());
    if (msg->type != MessageType::Binary) continue;
    PbFrame frame;
    if (auto st = Unmarshal(msg->data, frame); !st) return Fail(Prefixed("解析飞书帧失败：", st.error()));
    if (frame.method == 0) {
      // The ticker belongs to Run's thread, so a new interval is handed over instead of applied
      // here.
      if (auto interval = FeishuPongInterval(frame)) signals.Offer(*interval);
      continue;
    }
    if (frame.method != 1 || !IsFeishuEventFrame(frame)) continue;
    // Real elapsed time for the acknowledgement, independent of the injected clock that the part
    // store uses.
    auto start = std::chrono::steady_clock::now();
    auto whole = parts.Add(frame, clock_->Now());
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Every event frame is acknowledged, including single parts of a larger event, and before
    // delivery, so a slow host does not hold up the reply. If this write fails, the event is not
    // delivered.
    if (auto st = ws.Write(ctx, MessageType::Binary, Marshal(FeishuAck(frame, took.count()))); !st) {
      return Fail(Prefixed("发送事件 ACK 失败：", st.error()));
    }
    if (!whole) continue;
    if (auto in = FeishuEventInbound(*whole)) host.Deliver(std::move(*in));
  }
}

Result<std::string> Feishu::TenantToken(const Context& ctx, const Client& client, bool force) {
  return tokens_.Get(
      [&]() -> Result<FetchedToken> {
        JSON body = {{"app_id", AppID()}, {"app_secret", AppSecret()}};
        JSON answer;
        auto res = DoJSON(ctx, client,
                          {.method = "POST",
                           .url = base_ + "/open-apis/auth/v3/tenant_access_token/internal",
                           .body = &body,
                           .into = &answer});
        if (res.error) return Fail(*res.error);
        int64_t code = JSONInt(answer, "code");
        std::string token = JSONStr(answer, "tenant_access_token");
        // A zero code without a token is a failure too, so an empty token is never cached.
        if (code != 0 || token.empty()) {
          return Fail("获取 tenant_access_token 失败：code={} {}", code, JSONStr(answer, "msg"));
        }
        // An expiry of 7200 is kept for 7140 seconds, so the token is replaced a minute early. The
        // floor of 120 keeps small values from going to zero or below: 30 gives 60.
        return FetchedToken{token,
                            std::chrono::seconds(std::max<int64_t>(JSONInt(answer, "expire"), 120) - 60)};
      },
      force);
}

// Makes at most two attempts. The second forces a fresh token and happens only after HTTP 401 or a
// token code in the body; other failures return at once. Both attempts send the same body, so its
// uuid does not change.
Status Feishu::API(const Context& ctx, const Client& client, const std::string& path, const JSON& body) {
  for (int attempt = 1;; ++attempt) {
    std::string token = TRY(TenantToken(ctx, client, attempt > 1));
    JSON answer;
    auto res = DoJSON(ctx, client,
                      {.method = "POST",
                       .url = base_ + path,
                       .headers = {{"Authorization", "Bearer " + token}},
                       .body = &body,
                       .into = &answer});
    bool retry = false;
    Error failure("");
    if (res.error) {
      failure = *res.error;
      retry = res.status == 401;
    } else {
      int64_t code = JSONInt(answer, "code");
      if (code == 0) return Ok();
      failure = Error(fmt::format("飞书接口失败：code={} {}", code, JSONStr(answer, "msg")));
      retry = TokenRejected(code);
    }
    if (!retry || attempt >= 2) return Fail(failure);
  }
}

Status Feishu::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                    std::string_view text) {
  Host* host = host_.Get();
  if (host == nullptr) return Fail("飞书未连接");
  Client client = host->HTTPClient(std::chrono::seconds(25));
  // The message body carries its content as a string that itself holds JSON, so the text is
  // serialized here and escaped again with the body.
  std::string content = JSONText(JSON{{"text", std::string(text)}});
  if (!replyRef.empty()) {
    JSON body = {
        {"msg_type", "text"}, {"content", content}, {"reply_in_thread", false}, {"uuid", RandHex(16)}};
    // A failed reply is not reported; the text then goes to the chat as an ordinary message with a
    // new uuid, and that result is what the caller gets.
    if (API(ctx, client, "/open-apis/im/v1/messages/" + EscapeSegment(replyRef) + "/reply", body))
      return Ok();
  }
  JSON body = {
      {"receive_id", std::string(chatID)}, {"msg_type", "text"}, {"content", content}, {"uuid", RandHex(16)}};
  return API(ctx, client, "/open-apis/im/v1/messages?receive_id_type=chat_id", body);
}

class FeishuKind final : public Kind {
 public:
  explicit FeishuKind(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // The field keys must match the names the connector looks up; app_secret is read from the
  // secrets, the others from the settings. The site is optional because an empty one falls back to
  // the Feishu address.
  KindInfo Info() const override {
    return KindInfo{
        .id = "feishu",
        .name = "飞书 / Lark",
        .region = "cn",
        .description = "飞书自建应用机器人，长连接接收消息，无需公网地址。",
        .setup =
            "飞书开放平台创建企业自建应用 → 开启「机器人」能力 → 事件订阅选择「使用长连接接收事件」并添加 "
            "im.message.receive_v1 → 权限开通 im:message、im:message:send_as_bot → 发布版本。复制 App ID / "
            "App Secret。",
        .fields = {{.key = "app_id", .label = "App ID", .type = FieldType::Text, .required = true},
                   {.key = "app_secret",
                    .label = "App Secret",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true},
                   {.key = "domain",
                    .label = "站点",
                    .type = FieldType::Select,
                    .defaultValue = kFeishuBase,
                    .options = {{kFeishuBase, "飞书（中国大陆）"}, {kLarkBase, "Lark（国际版）"}}}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 3200,
        .proxy = false};
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    if (TrimSpace(SettingOf(inst.settings, "app_id")).empty() ||
        SettingOf(inst.secrets, "app_secret").empty()) {
      return Fail("请填写 App ID 和 App Secret");
    }
    return std::unique_ptr<Connector>(std::make_unique<Feishu>(inst, clock_));
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

// Without a clock in the options the system clock is used; a given one drives heartbeats, silence
// checks and token expiry in every connector this kind makes.
std::shared_ptr<const Kind> NewFeishuKind(FeishuKindOptions options) {
  return std::make_shared<FeishuKind>(options.clock ? options.clock : SystemClock());
}

}  // namespace orvane::connector
