/*
 * Runs a Discord bot on the gateway's WebSocket and posts replies through the REST API. Run
 * fetches the gateway address, dials it and reads frames in one loop: the hello is answered with
 * an identify and starts the heartbeat task, READY supplies the bot's own id, and message events
 * pass through DiscordMessageInbound to the host. Reader and heartbeat share a Session with the
 * last sequence number, the ack flag and the heartbeat's failure; a missed ack cancels the context
 * the reader waits on. Send does not use the socket, but it works only while Run holds the host in
 * host_.
 */
#include "connector/discord.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/scope_exit.h"
#include "connector/kindutil.h"
#include "connector/util.h"
#include "connector/ws.h"
#include "guard/guard.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

using json = nlohmann::json;

// The sum of three intent bits: 512 + 4096 + 32768 = 37376, in the order named here.
constexpr int kIntents = 37376;  // server messages, direct messages, message content

// What one gateway connection shares between its reader and its heartbeat task.
struct Session {
  // The last sequence number received; -1 means none yet.
  std::atomic<int64_t> seq{-1};
  // Starts true so that the first heartbeat is not mistaken for one that follows a missed ack.
  std::atomic<bool> acked{true};
  // Null until the heartbeat fails. It is set before the context is cancelled, so the reader can
  // report the real cause.
  std::atomic<std::shared_ptr<Error>> heartbeatError;
};

// Before any sequence number has arrived, -1 becomes {"d":null,"op":1}; after number 42 it is
// {"d":42,"op":1}.
std::string Heartbeat(int64_t seq) {
  json hb = {{"op", 1}, {"d", seq < 0 ? json(nullptr) : json(seq)}};
  return hb.dump();
}

class Discord final : public Connector {
 public:
  Discord(Instance inst, DiscordOptions opt) : inst_(std::move(inst)), opt_(std::move(opt)) {}
  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  std::string Token() const { return SettingOf(inst_.secrets, "bot_token"); }

  Instance inst_;
  DiscordOptions opt_;
  // Filled by Run for as long as it lasts; Send finds it empty at other times and refuses.
  HostSlot host_;
};

Status Discord::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Client client = host.HTTPClient(20s);

  json gateway = json::object();
  auto res = DoJSON(ctx, client,
                    {.method = "GET",
                     .url = opt_.apiBase + "/api/v10/gateway/bot",
                     .headers = {{"Authorization", "Bot " + Token()}},
                     .into = &gateway});
  if (res.error) {
    // A refused token is fatal because trying again with the same one cannot succeed. Other
    // failures are passed on as they came.
    if (res.status == 401) {
      return Fail(FatalError("Discord 拒绝了 Bot Token，请检查"));
    }
    return Fail(*res.error);
  }
  std::string url = JSONStr(gateway, "url");
  if (url.empty()) url = opt_.defaultGateway;
  auto dialed = DialWS(ctx, client, url + "/?v=10&encoding=json");
  if (!dialed) return Fail(Prefixed("Discord 网关连接失败：", dialed.error()));
  std::shared_ptr<WSConn> ws = std::move(*dialed);

  // One cancel on this child stops both the read loop and the heartbeat's sleep without touching
  // the caller's context.
  Context child = ctx.WithCancel();
  auto session = std::make_shared<Session>();
  std::jthread heartbeat;
  // Runs on every return path, before the jthread itself is destroyed. The cancel and the close
  // come first because the heartbeat may be sleeping or writing; joining first could block for a
  // whole interval or longer.
  ScopeExit end([child, ws, &heartbeat] {
    child.Cancel();
    ws->Close();
    if (heartbeat.joinable()) heartbeat.join();
  });

  // Empty until READY arrives. Until then no mention can match, so server messages are dropped.
  std::string ownID;
  while (true) {
    auto msg = ws->Read(child);
    if (!msg) {
      // Checked before the read error, which after a failed heartbeat would only say that the read
      // was cancelled.
      if (auto e = session->heartbeatError.load()) return Fail(*e);
      return Fail(DiscordCloseError(msg.error()));
    }
    if (msg->type != MessageType::Text) continue;
    json frame = ParseJSON(msg->data);
    if (frame.is_discarded() || !frame.is_object()) continue;
    auto s = frame.find("s");
    // Frames outside the event stream carry a null here and must not overwrite the last number.
    if (s != frame.end() && s->is_number_integer()) session->seq.store(s->get<int64_t>());
    auto opIt = frame.find("op");
    if (opIt == frame.end() || !opIt->is_number_integer()) continue;
    int op = opIt->get<int>();
    const json d = frame.contains("d") ? frame["d"] : json();
    switch (op) {
      case 0: {
        std::string t = JSONStr(frame, "t");
        if (t == "READY" && d.is_object() && d.contains("user") && d["user"].is_object()) {
          ownID = JSONStr(d["user"], "id");
          host.Status(State::Connected, JSONStr(d["user"], "username"));
        } else if (t == "MESSAGE_CREATE") {
          if (auto in = DiscordMessageInbound(d.dump(), ownID)) host.Deliver(std::move(*in));
        }
        break;
      }
      // The gateway asks for a heartbeat at once. This extra one leaves the ack flag alone, so the
      // task's own bookkeeping is not disturbed.
      case 1:
        (void)ws->Write(child, MessageType::Text, Heartbeat(session->seq.load()));
        break;
      // The gateway wants a reconnect (7) or has dropped the session (9). Both end the run without
      // an error; nothing is kept for a resume, so the next Run identifies from scratch.
      case 7:
      case 9:
        return Ok();
      case 10: {
        json identify = {{"op", 2},
                         {"d",
                          {{"token", Token()},
                           {"intents", kIntents},
                           {"properties", {{"os", "orvane"}, {"browser", "orvane"}, {"device", "orvane"}}}}}};
        TRY(ws->Write(child, MessageType::Text, identify.dump()));
        int64_t ms = 0;
        if (d.is_object() && d.contains("heartbeat_interval") && d["heartbeat_interval"].is_number()) {
          ms = static_cast<int64_t>(d["heartbeat_interval"].get<double>());
        }
        // An interval of 41250 ms is used as it is; a missing one counts as 0 and is raised to the
        // floor, 5 s by default, so the task cannot spin.
        Duration interval = std::max<Duration>(std::chrono::milliseconds(ms), opt_.heartbeatFloor);
        // Assigning over a running jthread would join it, and the task ignores its stop token, so
        // a second hello would hang the reader.
        if (heartbeat.joinable()) break;  // one heartbeat task per connection
        heartbeat = guard::Go("discord heartbeat", [child, ws, session, interval](std::stop_token) {
          std::mt19937_64 rng(std::random_device{}());
          // Only the first wait is shortened by a random fraction, which spreads out the beats of
          // many clients: 0.5 of 41250 ms gives 20625 ms. Later waits are full intervals.
          double fraction = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
          auto wait = std::chrono::duration_cast<Context::Clock::duration>(interval * fraction);
          while (child.SleepFor(wait)) {
            // Clears the flag for the beat about to be sent and, in the same step, tells whether
            // the previous one was acknowledged by an op 11. If not, the connection is taken for
            // dead.
            if (!session->acked.exchange(false)) {
              session->heartbeatError.store(std::make_shared<Error>("Discord 心跳无响应"));
              child.Cancel();
              return;
            }
            if (!ws->Write(child, MessageType::Text, Heartbeat(session->seq.load()))) return;
            wait = std::chrono::duration_cast<Context::Clock::duration>(interval);
          }
        });
        break;
      }
      case 11:
        session->acked.store(true);
        break;
      default:
        break;
    }
  }
}

Status Discord::Send(const Context& ctx, std::string_view chatID, std::string_view, std::string_view text) {
  Host* host = host_.Get();
  if (!host) return Fail("Discord 未连接");
  // The empty parse list keeps text such as "@everyone" in a reply from notifying anyone.
  json body = {{"content", std::string(text)}, {"allowed_mentions", {{"parse", json::array()}}}};
  auto res = DoJSON(ctx, host->HTTPClient(25s),
                    {.method = "POST",
                     .url = opt_.apiBase + "/api/v10/channels/" + std::string(chatID) + "/messages",
                     .headers = {{"Authorization", "Bot " + Token()}},
                     .body = &body});
  if (res.error) return Fail(*res.error);
  return Ok();
}

class DiscordKind final : public Kind {
 public:
  explicit DiscordKind(DiscordOptions opt) : opt_(std::move(opt)) {}
  // The limit of 1900 characters, by which the manager splits replies, stays below the 2000
  // Discord accepts in one message.
  KindInfo Info() const override {
    return KindInfo{
        .id = "discord",
        .name = "Discord",
        .region = "global",
        .description = "Discord 机器人，私聊或在服务器里 @机器人 发链接即可收藏。",
        .setup =
            "https://discord.com/developers/applications 创建应用 → Bot → 重置并复制 Token，并在 Privileged "
            "Gateway Intents 中开启 Message Content Intent → 用 OAuth2 "
            "邀请链接把机器人加到服务器（或直接私聊）。",
        .fields = {{.key = "bot_token",
                    .label = "Bot Token",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true},
                   {.key = "use_proxy",
                    .label = "通过全局代理访问",
                    .type = FieldType::Bool,
                    .defaultValue = "true"}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 1900,
        .proxy = true,
    };
  }
  // Checks only that a token is present; a wrong one shows up when Run gets a 401 or close code
  // 4004.
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    if (SettingOf(inst.secrets, "bot_token").empty()) return Fail("请填写 Bot Token");
    return std::make_unique<Discord>(inst, opt_);
  }

 private:
  DiscordOptions opt_;
};

}  // namespace

namespace detail {
// The connector:: qualifier is needed: without it the name would resolve to this very function and
// recurse without end.
std::shared_ptr<const Kind> NewDiscordKind() { return connector::NewDiscordKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewDiscordKind(DiscordOptions options) {
  return std::make_shared<DiscordKind>(std::move(options));
}

std::optional<Inbound> DiscordMessageInbound(std::string_view data, std::string_view ownID) {
  json m = ParseJSON(data);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  std::string id = JSONStr(m, "id");
  if (id.empty()) return std::nullopt;
  const json& author = JSONMember(m, "author");
  // Bots are ignored whoever they are, which prevents two bots from answering each other
  // endlessly.
  if (JSONBool(author, "bot")) return std::nullopt;
  std::string authorID = JSONStr(author, "id");
  if (!ownID.empty() && authorID == ownID) return std::nullopt;
  std::string guild = JSONStr(m, "guild_id");
  std::string content = JSONStr(m, "content");
  // A message without a guild id is a direct one and needs no mention; in a server the bot must be
  // named in the mentions list.
  if (!guild.empty()) {
    bool mentioned = false;
    auto mentions = m.find("mentions");
    if (mentions != m.end() && mentions->is_array()) {
      for (const auto& u : *mentions) {
        if (u.is_object() && !ownID.empty() && JSONStr(u, "id") == ownID) mentioned = true;
      }
    }
    if (!mentioned) return std::nullopt;
    textutil::ReplaceAll(content, "<@" + std::string(ownID) + ">", "");
    textutil::ReplaceAll(content, "<@!" + std::string(ownID) + ">", "");
  }
  return Inbound{.chatID = JSONStr(m, "channel_id"),
                 .userID = authorID,
                 .userName = JSONStr(author, "username"),
                 .messageID = id,
                 .text = std::string(TrimSpace(content)),
                 .isGroup = !guild.empty()};
}

Error DiscordCloseError(const Error& readError) {
  auto code = WSCloseCode(readError);
  if (code == 4004) return FatalError("Discord 拒绝了 Bot Token（认证失败）");
  // Invalid (4013) and disallowed (4014) intents share one text, since the user's remedy is the
  // developer console in either case.
  if (code == 4013 || code == 4014) {
    return FatalError("Discord 拒绝了所需的 Intents：请在开发者后台开启 Message Content Intent");
  }
  return readError;
}

}  // namespace orvane::connector
