/*
 * Connects a DingTalk robot in Stream mode. A run asks the gateway over HTTP for an endpoint and a
 * ticket, opens a WebSocket with them, and then reads frames on a second thread while its own
 * thread sends pings. Frames are decoded, acknowledged and, if they carry a bot message, turned
 * into an Inbound for the host. Replies do not use the socket: they go by HTTP to the session
 * webhook noted in the message's reply reference, or else to the robot API with a cached token.
 * The chat id prefixes and the reply reference are written on the inbound side and taken apart
 * again when sending, so both sides must change together.
 */
#include "connector/dingtalk.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "connector/kindutil.h"
#include "connector/ticker.h"
#include "connector/token_cache.h"
#include "connector/util.h"
#include "connector/wechat.h"
#include "connector/ws.h"
#include "guard/guard.h"
#include "textutil/ascii.h"
#include "textutil/uri.h"

namespace orvane::connector {
namespace {

using JSON = nlohmann::json;

// The same topic is used to subscribe, to pick the action and to choose the acknowledgement. It is
// compared exactly, including case.
constexpr std::string_view kBotTopic = "/v1.0/im/bot/messages/get";

bool IsCallback(const DingFrame& f) { return textutil::AsciiLower(f.type) == "callback"; }
bool IsSystem(const DingFrame& f) { return textutil::AsciiLower(f.type) == "system"; }

class DingTalk final : public Connector {
 public:
  // clock is moved into clock_, so tokens_ must be built from the member and not from the emptied
  // parameter.
  DingTalk(Instance inst, std::shared_ptr<Clock> clock, std::string api)
      : inst_(std::move(inst)), clock_(std::move(clock)), api_(std::move(api)), tokens_(clock_) {}

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Trimmed at each use because the setting is kept as entered, and a stray blank would make it a
  // different id for the service.
  std::string ClientID() const { return std::string(TrimSpace(SettingOf(inst_.settings, "client_id"))); }
  Status ReadLoop(const Context& ctx, Host& host, WSConn& ws);
  Status ViaWebhook(const Context& ctx, const Client& client, const std::string& address,
                    std::string_view text);
  Result<std::string> AccessToken(const Context& ctx, const Client& client);
  Status ViaAPI(const Context& ctx, const Client& client, std::string_view chatID, std::string_view text);

  Instance inst_;
  std::shared_ptr<Clock> clock_;
  std::string api_;
  // Filled for the time of Run and read by Send, which takes null to mean that no run is active.
  HostSlot host_;
  // Must stay declared after clock_: members are initialised in the order of declaration, and this
  // one is built from it.
  TokenCache tokens_;
};

// Returns when the context is cancelled, the reader ends or a ping fails. A disconnect frame ends
// it with Ok, anything else with an error, and only rejected credentials give a fatal one.
Status DingTalk::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Client client = host.HTTPClient(std::chrono::seconds(20));
  JSON body = {{"clientId", ClientID()},
               {"clientSecret", SettingOf(inst_.secrets, "client_secret")},
               {"subscriptions", JSON::array({{{"type", "CALLBACK"}, {"topic", kBotTopic}}})},
               {"ua", "orvane/1.0"}};
  JSON answer;
  auto res = DoJSON(ctx, client,
                    {.method = "POST",
                     .url = api_ + "/v1.0/gateway/connections/open",
                     .headers = {{"Accept", "application/json"}},
                     .body = &body,
                     .into = &answer});
  if (res.error) {
    // Only a refusal of the credentials stops the connector; a 400 may come from a proxy or a
    // passing fault on the service's side, and trying again later can help.
    if (res.status == 401) {
      return Fail(FatalError("钉钉拒绝了凭据，请检查 Client ID / Secret：" + res.error->Text()));
    }
    return Fail(Prefixed("获取钉钉 Stream 地址失败：", *res.error));
  }
  std::string endpoint = JSONStr(answer, "endpoint"), ticket = JSONStr(answer, "ticket");
  // A successful HTTP status does not guarantee usable content, so the code and message of the
  // answer are put into the error.
  if (endpoint.empty() || ticket.empty()) {
    // The code may be a string or a number. A string is shown without quotes, another value as
    // JSON and a missing one as nothing.
    auto code = answer.is_object() && answer.contains("code") ? answer["code"] : JSON();
    return Fail("钉钉没有返回 endpoint/ticket：{} {}",
                code.is_string() ? code.get<std::string>() : (code.is_null() ? "" : code.dump()),
                JSONStr(answer, "message"));
  }
  auto dialed = DialWS(ctx, client, endpoint + "?" + textutil::uri::EncodeQuery({{"ticket", {ticket}}}));
  if (!dialed) return Fail(Prefixed("钉钉 Stream 握手失败：", dialed.error()));
  std::unique_ptr<WSConn> ws = std::move(*dialed);
  // Reported only after the handshake, so a refused ticket or a failed dial does not show as
  // connected.
  host.Status(State::Connected, "");

  ConnSignals signals;
  // A context of its own lets Run stop the reader and the ticker after a failed ping, when the
  // caller's context is still live.
  Context child = ctx.WithCancel();
  // The reader refers to child, host, ws and signals in this stack frame, so each path from here
  // on has to reach the join before returning.
  std::thread reader(
      [&] { signals.Finish(guard::Call("dingtalk read", [&] { return ReadLoop(child, host, *ws); })); });
  Status result = Ok();
  {
    // The inner block ends the ticker before the reader is shut down. It posts into signals, which
    // is declared earlier and so outlives it.
    Ticker ticker(clock_, child, std::chrono::seconds(60), signals);
    while (true) {
      // Waits on the caller's context, not on child, so that a stop from outside arrives as
      // Cancelled and its error is what Run returns.
      auto ev = signals.Wait(ctx);
      if (ev == ConnSignals::Event::Cancelled) {
        result = ctx.Err();
        break;
      }
      if (ev == ConnSignals::Event::Finished) {
        result = signals.Result();
        break;
      }
      if (ev != ConnSignals::Event::Tick) continue;
      if (auto st = ws->Ping(ctx); !st) {
        result = Fail(Prefixed("心跳失败：", st.error()));
        break;
      }
    }
  }
  // Cancelling and closing come first because the reader may be blocked in Read; joining before
  // that could wait without end. Leaving without the join would destroy a joinable thread, which
  // terminates the process.
  child.Cancel();
  ws->Close();
  reader.join();
  return result;
}

// Runs on the reader thread. It returns Ok only for a disconnect frame; a failed read or a failed
// acknowledgement ends it with an error.
Status DingTalk::ReadLoop(const Context& ctx, Host& host, WSConn& ws) {
  while (true) {
    auto msg = ws.Read(ctx);
    if (!msg) return Fail(msg.error());
    auto frame = DecodeDingFrame(msg->data);
    // A message that is not a JSON object is skipped without an answer and does not end the
    // connection.
    if (!frame) continue;
    DingAction action = DingActionOf(*frame);
    // Checked before the acknowledgement, so a disconnect is not answered. Ok makes it a clean end
    // of the run and not a failure.
    if (action == DingAction::Disconnect) return Ok();
    // Acknowledged before the message is handled, so slow handling does not hold back the answer.
    // The price is that a message whose payload turns out unusable has already been confirmed.
    if (std::string ack = DingAck(*frame); !ack.empty()) {
      if (auto st = ws.Write(ctx, MessageType::Text, ack); !st)
        return Fail(Prefixed("发送钉钉 ACK 失败：", st.error()));
    }
    if (action == DingAction::AckAndHandle) {
      if (auto in = DingInbound(*frame)) host.Deliver(std::move(*in));
    }
  }
}

// Tries the session webhook first and falls back to the robot API. The reply reference has the
// form "address|expiry", with the expiry in milliseconds since the epoch.
Status DingTalk::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                      std::string_view text) {
  Host* host = host_.Get();
  if (host == nullptr) return Fail("钉钉未连接");
  Client client = host->HTTPClient(std::chrono::seconds(25));
  // A reference that starts with the bar has no address, as happens for a message without a
  // session webhook, and goes straight to the API.
  if (size_t bar = replyRef.find('|'); bar != std::string_view::npos && bar > 0) {
    std::string address(replyRef.substr(0, bar));
    std::string_view expText = replyRef.substr(bar + 1);
    int64_t expiry = 0;
    auto [end, ec] = std::from_chars(expText.data(), expText.data() + expText.size(), expiry);
    // The whole rest must be a number. Something like "123x" becomes 0, which stands for an
    // unknown expiry, and the webhook is still tried.
    if (ec != std::errc() || end != expText.data() + expText.size()) expiry = 0;
    auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
    // A webhook in its last minute is treated as expired, so it does not run out during the
    // request. With an expiry of 1000000 it is used up to 939999.
    if (expiry == 0 || nowMs < expiry - 60000) {
      // An error here is dropped on purpose of the fallback: the caller sees only the result of
      // the API call that follows.
      if (ViaWebhook(ctx, client, address, text)) return Ok();
    }
  }
  return ViaAPI(ctx, client, chatID, text);
}

Status DingTalk::ViaWebhook(const Context& ctx, const Client& client, const std::string& address,
                            std::string_view text) {
  JSON body = {{"msgtype", "text"}, {"text", {{"content", std::string(text)}}}};
  JSON answer;
  auto res = DoJSON(
      ctx, client,
      {.method = "POST", .url = address, .headers = {{"Accept", "*/*"}}, .body = &body, .into = &answer});
  if (res.error) return Fail(*res.error);
  if (answer.is_object()) {
    auto code = answer.find("errcode");
    // The webhook can report a failure inside a successful HTTP answer. A missing or non-numeric
    // errcode counts as success.
    if (code != answer.end() && code->is_number() && *code != 0) {
      auto msg = answer.contains("errmsg") ? answer["errmsg"] : JSON();
      std::string m = msg.is_string() ? msg.get<std::string>() : (msg.is_null() ? "<nil>" : msg.dump());
      return Fail("钉钉会话 Webhook 返回 errcode={} {}", code->dump(), m);
    }
  }
  return Ok();
}

Result<std::string> DingTalk::AccessToken(const Context& ctx, const Client& client) {
  // The callback fetches a new token for the cache; a failed request or an empty token is passed
  // on as an error.
  return tokens_.Get([&]() -> Result<FetchedToken> {
    JSON body = {{"appKey", ClientID()}, {"appSecret", SettingOf(inst_.secrets, "client_secret")}};
    JSON answer;
    auto res =
        DoJSON(ctx, client,
               {.method = "POST", .url = api_ + "/v1.0/oauth2/accessToken", .body = &body, .into = &answer});
    if (res.error) return Fail(*res.error);
    std::string token = JSONStr(answer, "accessToken");
    if (token.empty()) return Fail("钉钉没有返回 accessToken");
    return FetchedToken{token,
                        std::chrono::seconds(std::max<int64_t>(JSONInt(answer, "expireIn"), 300) - 120)};
  });
}

Status DingTalk::ViaAPI(const Context& ctx, const Client& client, std::string_view chatID,
                        std::string_view text) {
  std::string token = TRY(AccessToken(ctx, client));
  // msgParam is a string that itself holds JSON, so the text is serialised here and escaped once
  // more when the body is built.
  std::string param = JSONText(JSON{{"content", std::string(text)}});
  JSON body;
  std::string path;
  // The "g:" prefix comes from DingInbound and selects the group endpoint. It is cut off because
  // the service knows only the bare conversation id.
  if (chatID.starts_with("g:")) {
    path = "/v1.0/robot/groupMessages/send";
    body = {{"robotCode", ClientID()},
            {"openConversationId", std::string(chatID.substr(2))},
            {"msgKey", "sampleText"},
            {"msgParam", param}};
  } else {
    // An id without a prefix is taken as a user id, so one entered without "u:" works too.
    if (chatID.starts_with("u:")) chatID.remove_prefix(2);
    path = "/v1.0/robot/oToMessages/batchSend";
    body = {{"robotCode", ClientID()},
            {"userIds", JSON::array({std::string(chatID)})},
            {"msgKey", "sampleText"},
            {"msgParam", param}};
  }
  auto res = DoJSON(ctx, client,
                    {.method = "POST",
                     .url = api_ + path,
                     .headers = {{"x-acs-dingtalk-access-token", token}},
                     .body = &body});
  if (res.error) return Fail(*res.error);
  return Ok();
}

// Holds the clock and the API base and hands both to each connector it creates.
class DingTalkKind final : public Kind {
 public:
  DingTalkKind(std::shared_ptr<Clock> clock, std::string api)
      : clock_(std::move(clock)), api_(std::move(api)) {}
  // The field keys must match the names that New, ClientID and the requests look up, or the
  // entered values would not be found.
  KindInfo Info() const override {
    return KindInfo{.id = "dingtalk",
                    .name = "钉钉",
                    .region = "cn",
                    .description = "钉钉企业内部应用机器人，Stream 模式长连接，无需公网地址。",
                    .setup =
                        "钉钉开放平台创建企业内部应用 → 添加「机器人」能力，消息接收模式选择「Stream 模式」→ "
                        "发布。复制 Client "
                        "ID（AppKey）和 Client Secret（AppSecret）。",
                    .fields = {{.key = "client_id",
                                .label = "Client ID（AppKey）",
                                .type = FieldType::Text,
                                .required = true},
                               {.key = "client_secret",
                                .label = "Client Secret（AppSecret）",
                                .type = FieldType::Secret,
                                .required = true,
                                .secret = true}},
                    .qrLogin = false,
                    .noOwner = false,
                    .maxChars = 3000,
                    .proxy = false};
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    // Refuses incomplete credentials before a connector exists, so no request is made for them.
    if (TrimSpace(SettingOf(inst.settings, "client_id")).empty() ||
        SettingOf(inst.secrets, "client_secret").empty()) {
      return Fail("请填写 Client ID 和 Client Secret");
    }
    return std::unique_ptr<Connector>(std::make_unique<DingTalk>(inst, clock_, api_));
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::string api_;
};

}  // namespace

// Gives nullopt for anything but a JSON object. Missing parts stay empty, and the later steps
// decide what an empty topic or message id means.
std::optional<DingFrame> DecodeDingFrame(std::string_view message) {
  JSON doc = ParseJSON(message);
  if (!doc.is_object()) return std::nullopt;
  DingFrame f;
  f.type = JSONStr(doc, "type");
  if (auto h = doc.find("headers"); h != doc.end() && h->is_object()) {
    f.topic = std::string(TrimSpace(JSONStr(*h, "topic")));
    f.messageID = std::string(TrimSpace(JSONStr(*h, "messageId")));
  }
  // The payload may arrive as a string or as nested JSON. The latter is serialised, so DingInbound
  // can parse f.data the same way in both cases.
  if (auto d = doc.find("data"); d != doc.end() && !d->is_null()) {
    if (d->is_string())
      f.data = d->get<std::string>();
    else
      f.data = d->dump();
  }
  return f;
}

// Pings, other system frames and callbacks of other topics all fall through to a plain
// acknowledgement.
DingAction DingActionOf(const DingFrame& f) {
  if (IsSystem(f) && textutil::AsciiLower(f.topic) == "disconnect") return DingAction::Disconnect;
  if (IsCallback(f) && f.topic == kBotTopic) return DingAction::AckAndHandle;
  return DingAction::Ack;
}

std::string DingAck(const DingFrame& f) {
  // The answer refers to the frame by its message id, so without one there is nothing to
  // acknowledge, and ReadLoop writes nothing.
  if (f.messageID.empty()) return "";
  std::string data = "{}";
  if (IsSystem(f) && textutil::AsciiLower(f.topic) == "ping") {
    // A ping gets its own data back; if that is blank, the default empty object is sent.
    if (!TrimSpace(f.data).empty()) data = f.data;
  } else if (IsCallback(f) && f.topic == kBotTopic) {
    data = R"({"response": null})";
  }
  // ordered_json keeps the keys as written here, where plain json would sort them. data goes out
  // as a string containing JSON, not as a nested object.
  nlohmann::ordered_json ack = {
      {"code", 200},
      {"headers", {{"contentType", "application/json"}, {"messageId", f.messageID}}},
      {"message", "OK"},
      {"data", data}};
  return JSONText(ack);
}

// Needs a message id and a conversation id, otherwise nothing is delivered. Types other than text
// and richText still pass, with empty text.
std::optional<Inbound> DingInbound(const DingFrame& frame) {
  JSON m = ParseJSON(frame.data);
  if (!m.is_object()) return std::nullopt;
  Inbound in;
  in.messageID = JSONStr(m, "msgId");
  // Falls back to the id in the frame headers when the payload has none.
  if (in.messageID.empty()) in.messageID = frame.messageID;
  std::string conversation = JSONStr(m, "conversationId");
  if (in.messageID.empty() || conversation.empty()) return std::nullopt;
  std::string type = JSONStr(m, "msgtype");
  std::string text;
  if (type == "text") {
    if (auto t = m.find("text"); t != m.end()) text = JSONStr(*t, "content");
  } else if (type == "richText") {
    auto content = m.find("content");
    JSON rich;
    // Rich content can be an object or a string of JSON, and both are brought to the same form.
    if (content != m.end()) rich = content->is_string() ? ParseJSON(content->get<std::string>()) : *content;
    if (rich.is_object() && rich.contains("richText") && rich["richText"].is_array()) {
      for (const auto& el : rich["richText"]) {
        if (!el.is_object()) continue;
        // Text parts are joined without a separator and blank ones are dropped: "a", " ", "b"
        // gives "ab". URLs are collected from the whole element, even if it has no usable text.
        if (auto t = el.find("text");
            t != el.end() && t->is_string() && !TrimSpace(t->get_ref<const std::string&>()).empty()) {
          text += t->get<std::string>();
        }
        for (auto& u : CollectURLs(el)) in.urls.push_back(std::move(u));
      }
    }
  }
  in.userID = JSONStr(m, "senderStaffId");
  // The staff id is preferred, because ViaAPI sends the id from a private chat as a user id. The
  // sender id is used only if the staff id is empty.
  if (in.userID.empty()) in.userID = JSONStr(m, "senderId");
  in.isGroup = JSONStr(m, "conversationType") == "2";
  // The prefix tells ViaAPI which endpoint to use: a group chat is addressed by its conversation,
  // a private one by the user.
  in.chatID = in.isGroup ? "g:" + conversation : "u:" + in.userID;
  in.userName = JSONStr(m, "senderNick");
  in.text = StripMention(text);
  // The bar is written even when there is no webhook, and the empty part before it is what makes
  // Send skip that path.
  in.replyRef = JSONStr(m, "sessionWebhook") + "|" + std::to_string(JSONInt(m, "sessionWebhookExpiredTime"));
  return in;
}

// A missing clock or an empty API base is replaced by the system clock and the default address, so
// default options give a working kind.
std::shared_ptr<const Kind> NewDingTalkKind(DingTalkKindOptions options) {
  return std::make_shared<DingTalkKind>(
      options.clock ? options.clock : SystemClock(),
      options.apiBase.empty() ? std::string(kDingTalkAPI) : options.apiBase);
}

}  // namespace orvane::connector
