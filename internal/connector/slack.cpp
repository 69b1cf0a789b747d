/*
 * Connects a bot to Slack over Socket Mode and turns its events into inbound messages. Run checks
 * the bot token, asks for a WebSocket address with the app token, then reads envelopes until the
 * connection ends, while a second thread sends pings. Events pass through SlackEventInbound, which
 * filters them and cleans their text with SlackText, and go on to the host. Send posts over plain
 * HTTP instead of the socket, but needs the host that Run places in host_.
 */
#include "connector/slack.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/scope_exit.h"
#include "connector/kindutil.h"
#include "connector/util.h"
#include "connector/ws.h"
#include "guard/guard.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

using json = nlohmann::json;

// One configured Slack app. Run and Send share host_: Run holds its host there, and Send refuses
// to work when the slot is empty.
class Slack final : public Connector {
 public:
  explicit Slack(Instance inst, SlackOptions opt) : inst_(std::move(inst)), opt_(std::move(opt)) {}
  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Covers the transport and the shape of the answer only. Slack reports a refused call inside the
  // JSON with "ok" false, so each caller has to test that itself.
  Result<json> Call(const Context& ctx, const Client& client, std::string_view path, const std::string& token,
                    const json* body) const {
    json answer = json::object();
    auto res = DoJSON(ctx, client,
                      {.method = "POST",
                       .url = opt_.apiBase + std::string(path),
                       .headers = {{"Authorization", "Bearer " + token}},
                       .body = body,
                       .into = &answer});
    if (res.error) return Fail(*res.error);
    if (!answer.is_object()) return Fail(Error("响应解析失败：" + Preview(answer.dump(), 160)));
    return answer;
  }
  std::string Secret(const char* key) const { return SettingOf(inst_.secrets, key); }

  Instance inst_;
  SlackOptions opt_;
  HostSlot host_;
};

Status Slack::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Client client = host.HTTPClient(20s);

  json auth = TRY(Call(ctx, client, "/api/auth.test", Secret("bot_token"), nullptr));
  // A refusal here is fatal whatever the code, whereas the next call is fatal only for three token
  // errors and otherwise returns an ordinary error.
  if (!JSONBool(auth, "ok")) return Fail(FatalError("Slack 拒绝了 Bot Token：" + JSONStr(auth, "error")));
  json open = TRY(Call(ctx, client, "/api/apps.connections.open", Secret("app_token"), nullptr));
  std::string url = JSONStr(open, "url");
  // An answer without an address is of no use for dialing, so it counts as a failure even when
  // "ok" is true.
  if (!JSONBool(open, "ok") || url.empty()) {
    std::string code = JSONStr(open, "error");
    if (code == "invalid_auth" || code == "not_authed" || code == "token_revoked") {
      return Fail(FatalError("Slack 拒绝了 App-Level Token：" + code));
    }
    return Fail("Slack 打开 Socket Mode 失败：{}", code);
  }
  auto dialed = DialWS(ctx, client, url);
  if (!dialed) return Fail(Prefixed("Slack 连接失败：", dialed.error()));
  // Shared because the ping thread and the scope exit below each keep their own copy.
  std::shared_ptr<WSConn> ws = std::move(*dialed);
  host.Status(State::Connected, JSONStr(auth, "team"));

  // A separate context lets the end of this run stop the ping thread without cancelling the
  // caller's ctx.
  Context child = ctx.WithCancel();
  auto pingError = std::make_shared<std::atomic<std::shared_ptr<Error>>>();
  // Declared before the thread and its guard, so it runs after them: the ping thread is already
  // joined when the final close happens.
  ScopeExit end([child, ws] {
    child.Cancel();
    ws->Close();
  });
  std::jthread keepAlive = guard::Go("slack ping", [child, ws, pingError](std::stop_token) {
    while (child.SleepFor(std::chrono::seconds(30))) {
      auto st = ws->Ping(child.WithTimeout(std::chrono::seconds(15)));
      // A ping that fails because the run is ending is not a heartbeat failure and must not
      // replace the real reason.
      if (!st && !child.Done()) {
        // Stored before the close, so that a Read failing because of that close finds the reason
        // already in place.
        pingError->store(std::make_shared<Error>(Prefixed("心跳失败：", st.error())));
        ws->Close();
        return;
      }
    }
  });
  // Cancel comes before join; the other way round, the join could wait out a sleep of up to 30
  // seconds.
  ScopeExit stopKeepAlive([child, &keepAlive] {
    child.Cancel();
    if (keepAlive.joinable()) keepAlive.join();
  });

  while (true) {
    auto msg = ws->Read(child);
    if (!msg) {
      // The heartbeat failure is the cause and the read error merely its result, so it takes
      // precedence.
      if (auto e = pingError->load()) return Fail(*e);
      return Fail(msg.error());
    }
    if (msg->type != MessageType::Text) continue;
    json env = ParseJSON(msg->data);
    if (env.is_discarded() || !env.is_object()) continue;
    std::string envelopeID = JSONStr(env, "envelope_id");
    // Acknowledged before the event is handled, and for any envelope type, since Slack sends
    // unacknowledged envelopes again. A slow Deliver thus cannot delay the answer. If the write
    // fails, Run ends and this event is not delivered.
    if (!envelopeID.empty()) {
      TRY(ws->Write(child, MessageType::Text, json{{"envelope_id", envelopeID}}.dump()));
    }
    std::string type = JSONStr(env, "type");
    // Slack announces that it will drop this connection, so the run ends without an error.
    if (type == "disconnect") return Ok();
    if (type == "events_api") {
      auto payload = env.find("payload");
      if (payload != env.end()) {
        if (auto in = SlackEventInbound(payload->dump())) host.Deliver(std::move(*in));
      }
    }
  }
}

Status Slack::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                   std::string_view text) {
  Host* host = host_.Get();
  if (!host) return Fail("Slack 未连接");
  json body = {{"channel", std::string(chatID)},
               {"text", std::string(text)},
               {"unfurl_links", false},
               {"unfurl_media", false}};
  // With a reference the answer goes into that thread. SlackEventInbound leaves it empty for
  // direct messages, which are answered in the channel itself.
  if (!replyRef.empty()) body["thread_ts"] = std::string(replyRef);
  json answer = TRY(Call(ctx, host->HTTPClient(25s), "/api/chat.postMessage", Secret("bot_token"), &body));
  if (!JSONBool(answer, "ok")) return Fail("Slack 发送失败：{}", JSONStr(answer, "error"));
  return Ok();
}

// Describes the settings form and builds connectors, passing each one a copy of the same options.
class SlackKind final : public Kind {
 public:
  explicit SlackKind(SlackOptions opt) : opt_(std::move(opt)) {}
  KindInfo Info() const override {
    return KindInfo{
        .id = "slack",
        .name = "Slack",
        .region = "global",
        .description = "Slack 应用（Socket Mode），私聊或 @机器人 发链接即可收藏。",
        .setup =
            "https://api.slack.com/apps 创建应用 → 开启 Socket Mode 并生成 App-Level Token（scope: "
            "connections:write）→ 添加 Bot Token Scopes：chat:write、im:history、app_mentions:read → Event "
            "Subscriptions 订阅 message.im 与 app_mention → 安装到工作区后复制 Bot Token。",
        .fields = {{.key = "app_token",
                    .label = "App-Level Token",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true,
                    .placeholder = "xapp-…"},
                   {.key = "bot_token",
                    .label = "Bot Token",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true,
                    .placeholder = "xoxb-…"},
                   {.key = "use_proxy",
                    .label = "通过全局代理访问",
                    .type = FieldType::Bool,
                    .defaultValue = "true"}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 3500,
        .proxy = true,
    };
  }
  // Both tokens are required up front because Run needs the app token for the socket and the bot
  // token for the Web API.
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    if (SettingOf(inst.secrets, "app_token").empty() || SettingOf(inst.secrets, "bot_token").empty()) {
      return Fail("请填写 App-Level Token 和 Bot Token");
    }
    return std::make_unique<Slack>(inst, opt_);
  }

 private:
  SlackOptions opt_;
};

}  // namespace

namespace detail {
std::shared_ptr<const Kind> NewSlackKind() { return connector::NewSlackKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewSlackKind(SlackOptions options) {
  return std::make_shared<SlackKind>(std::move(options));
}

std::string SlackText(std::string_view text) {
  // 1. Links in markup become their bare address.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      std::string_view rest = text.substr(i + 1);
      size_t schemeLen = rest.starts_with("http://") ? 7 : rest.starts_with("https://") ? 8 : 0;
      if (schemeLen > 0) {
        size_t j = schemeLen;
        while (j < rest.size() && rest[j] != '|' && rest[j] != '>' && !textutil::IsAsciiSpace(rest[j])) ++j;
        size_t end = std::string_view::npos;
        // A link needs at least one character after the scheme and a terminator before the text
        // ends. Whitespace inside the address, or a label without '>', leaves the '<' as ordinary
        // text.
        if (j > schemeLen && j < rest.size()) {
          if (rest[j] == '>') {
            end = j;
          } else if (rest[j] == '|') {
            size_t close = rest.find('>', j + 1);
            if (close != std::string_view::npos) end = close;
          }
        }
        if (end != std::string_view::npos) {
          out.append(rest.substr(0, j));
          i += 1 + end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  // 2. Mentions, channel references and special mentions go.
  std::string cleaned;
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '<' && i + 1 < out.size() &&
        (out[i + 1] == '@' || out[i + 1] == '#' || out[i + 1] == '!')) {
      // Without a closing '>' the character is copied as it stands, so an unfinished mention does
      // not swallow the rest of the message.
      size_t close = out.find('>', i + 2);
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    }
    cleaned += out[i++];
  }
  // 3. The entities the service escapes.
  textutil::ReplaceAll(cleaned, "&amp;", "&");
  textutil::ReplaceAll(cleaned, "&lt;", "<");
  textutil::ReplaceAll(cleaned, "&gt;", ">");
  return std::string(TrimSpace(cleaned));
}

std::optional<Inbound> SlackEventInbound(std::string_view payload) {
  json p = ParseJSON(payload);
  if (p.is_discarded() || !p.is_object()) return std::nullopt;
  auto it = p.find("event");
  if (it == p.end() || !it->is_object()) return std::nullopt;
  const json& e = *it;
  std::string user = JSONStr(e, "user"), channel = JSONStr(e, "channel"), ts = JSONStr(e, "ts");
  // Anything with a bot_id is dropped, which keeps the bot from answering its own posts in a loop.
  // Channel and ts are needed for the message ID and the reply.
  if (user.empty() || !JSONStr(e, "bot_id").empty() || channel.empty() || ts.empty()) return std::nullopt;
  std::string type = JSONStr(e, "type"), channelType = JSONStr(e, "channel_type");
  bool im = channelType == "im";
  // Plain messages count only in direct chats and without a subtype, which edits and joins carry.
  // Elsewhere the bot reacts to app_mention alone.
  if (type == "message") {
    if (!JSONStr(e, "subtype").empty() || !im) return std::nullopt;
  } else if (type != "app_mention") {
    return std::nullopt;
  }
  std::string replyRef;
  // Outside direct chats the reply goes into the existing thread, or opens one under the message:
  // with ts "1.2" and no thread_ts the reference is "1.2".
  if (!im) {
    replyRef = JSONStr(e, "thread_ts");
    if (replyRef.empty()) replyRef = ts;
  }
  // The channel is part of the ID because a ts identifies a message only within its channel.
  return Inbound{.chatID = channel,
                 .userID = user,
                 .messageID = channel + ":" + ts,
                 .text = SlackText(JSONStr(e, "text")),
                 .replyRef = replyRef,
                 .isGroup = !im};
}

}  // namespace orvane::connector
