/*
 * Connects a WeChat bot over HTTP: it long-polls for messages, sends texts and handles login by QR
 * code. WeChatKind runs the login through LoginStart and LoginPoll, whose confirmed result
 * supplies the bot_token that New insists on. WeChat::Run then polls, turns each entry into an
 * Inbound through WeChatInbound and delivers it to the host. Run also keeps the poll cursor and
 * the latest context token per user in the host's store. Send reads that token back, so a reply
 * normally needs an earlier message from the same user.
 */
#include "connector/wechat.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "connector/kindutil.h"
#include "connector/util.h"
#include "secret/secret.h"
#include "textutil/uri.h"

namespace orvane::connector {
namespace {

using JSON = nlohmann::json;

// An empty setting means the default address. Trailing slashes go because the request paths are
// appended with a leading slash.
std::string BaseOf(const Instance& inst) {
  std::string b = SettingOf(inst.settings, "base_url");
  return TrimTrailingSlashes(b.empty() ? std::string(kWeChatBase) : b);
}

uint32_t RandU32() {
  std::string hex = RandHex(4);
  uint32_t v = 0;
  // from_chars leaves v untouched when it cannot parse, so v starts at zero.
  std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  return v;
}

// A client number made fresh for every request.
std::string WeChatUIN() { return secret::EncodeBase64(std::to_string(RandU32())); }

// Built once on first use and shared by polling and sending; each request body takes its own copy.
const JSON& BaseInfo() {
  static const JSON kInfo = {{"channel_version", "1.0.0"}};
  return kInfo;
}

// The service's answer envelope; -14 means the login is gone.
struct Resp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  explicit Resp(const JSON& j)
      : ret(JSONInt(j, "ret")), errcode(JSONInt(j, "errcode")), errmsg(JSONStr(j, "errmsg")) {}
  // The code may arrive in either field, so both are checked.
  bool Expired() const { return ret == -14 || errcode == -14; }
  // Both codes must be zero for success. With op "微信发送", ret 0 and errcode 5 the text starts
  // "微信发送失败：ret=0 errcode=5".
  std::optional<Error> Err(std::string_view op) const {
    if (ret == 0 && errcode == 0) return std::nullopt;
    return Error(fmt::format("{}失败：ret={} errcode={} {}", op, ret, errcode, errmsg));
  }
};

// Our client's time-outs give these texts; a long poll that times out is an empty poll.
bool IsTimeout(const Error& err) {
  // The match is on wording, so these texts must stay in step with the client's. If they drift
  // apart, an idle poll ends the run as a failure.
  std::string t = err.Text();
  return t.find("timed out") != std::string::npos ||
         t.find("timeout awaiting response headers") != std::string::npos;
}

// One logged-in bot. Run owns the polling loop, and Send works through the host that Run puts into
// host_, so it fails while there is none.
class WeChat final : public Connector {
 public:
  WeChat(Instance inst, std::shared_ptr<Clock> clock)
      : inst_(std::move(inst)), clock_(std::move(clock)), base_(BaseOf(inst_)) {}

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Built anew for each request because X-WECHAT-UIN must differ: a random number is written in
  // decimal and then base64 encoded, so 123 becomes "MTIz".
  std::map<std::string, std::string> BotHeaders() const {
    return {{"AuthorizationType", "ilink_bot_token"},
            {"Authorization", "Bearer " + SettingOf(inst_.secrets, "bot_token")},
            {"X-WECHAT-UIN", WeChatUIN()}};
  }

  // Must stay declared before base_: members are initialised in this order, and base_ is computed
  // from inst_ after the constructor argument has been moved away.
  Instance inst_;
  std::shared_ptr<Clock> clock_;
  std::string base_;
  HostSlot host_;
};

// Loops until the context ends, the login expires or a request fails for a reason other than a
// time-out. It has no successful return.
Status WeChat::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Client client = host.HTTPClient(std::chrono::seconds(55));
  // Picks up where the previous run stopped, as the cursor is stored each time it changes.
  std::string cursor = host.Get("updates_buf");
  bool reported = false;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // Taken before the request, so that PollGuard can tell how long a timed-out poll lasted.
    auto started = clock_->Now();
    JSON body = {{"get_updates_buf", cursor}, {"base_info", BaseInfo()}};
    JSON answer;
    auto res = DoJSON(ctx, client,
                      {.method = "POST",
                       .url = base_ + "/ilink/bot/getupdates",
                       .headers = BotHeaders(),
                       .body = &body,
                       .into = &answer});
    if (res.error) {
      // Cancelling also surfaces as a request error, so the context is checked first. Otherwise a
      // normal stop would be reported as a polling failure.
      if (ctx.Done()) return ctx.Err();
      if (IsTimeout(*res.error)) {
        if (!PollGuard(*clock_, ctx, started)) return ctx.Err();
        continue;
      }
      return Fail(Prefixed("微信长轮询：", *res.error));
    }
    Resp resp(answer);
    // Has to come before the general check: -14 is nonzero, so Err would turn a lost login into an
    // ordinary failure instead of a fatal one.
    if (resp.Expired()) return Fail(FatalError("微信会话已过期，请重新扫码登录"));
    if (auto e = resp.Err("微信长轮询")) return Fail(*e);
    // Connected is reported once per run, after the first answer without an error code. A poll
    // that timed out does not count.
    if (!reported) {
      host.Status(State::Connected, "");
      reported = true;
    }
    std::string next = JSONStr(answer, "get_updates_buf");
    // An answer without a cursor keeps the old one, and an unchanged cursor is not written again.
    if (!next.empty() && next != cursor) {
      cursor = next;
      host.Set("updates_buf", cursor);
    }
    if (answer.contains("msgs") && answer["msgs"].is_array()) {
      for (const auto& m : answer["msgs"]) {
        auto in = WeChatInbound(m);
        if (!in) continue;
        // Stored before Deliver for two reasons: a reply sent while the message is being handled
        // finds the fresh token, and Deliver moves the message away.
        host.Set("ctx:" + in->userID, in->replyRef);
        host.Deliver(std::move(*in));
      }
    }
    // Spaces out answered polls, so a service that replies at once is not asked in a tight loop.
    if (!SleepCtx(*clock_, ctx, std::chrono::milliseconds(500))) return ctx.Err();
  }
}

Status WeChat::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                    std::string_view text) {
  Host* host = host_.Get();
  if (host == nullptr) return Fail("微信未连接");
  // WeChatInbound sets the chat id to the user id, so this key is the one Run wrote. The stored
  // token belongs to the user's latest message and wins over replyRef, which is only the fallback.
  std::string token = host->Get("ctx:" + std::string(chatID));
  if (token.empty()) token = replyRef;
  if (token.empty()) return Fail("缺少 context_token：请先在微信里给机器人发一条消息");
  Client client = host->HTTPClient(std::chrono::seconds(25));
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  // The client_id joins the time in milliseconds with eight hex digits, as in
  // "orvane:1700000000000-000000ff", so two sends in the same millisecond still differ. Type 2 is
  // the message type that WeChatInbound skips, and item type 1 is the text item it reads.
  JSON msg = {{"from_user_id", ""},
              {"to_user_id", std::string(chatID)},
              {"client_id", fmt::format("orvane:{}-{:08x}", millis, RandU32())},
              {"message_type", 2},
              {"message_state", 2},
              {"context_token", token},
              {"item_list", JSON::array({{{"type", 1}, {"text_item", {{"text", std::string(text)}}}}})}};
  JSON body = {{"msg", msg}, {"base_info", BaseInfo()}};
  JSON answer;
  auto res = DoJSON(ctx, client,
                    {.method = "POST",
                     .url = base_ + "/ilink/bot/sendmessage",
                     .headers = BotHeaders(),
                     .body = &body,
                     .into = &answer});
  if (res.error) return Fail(*res.error);
  Resp resp(answer);
  // Fails just this send. The fatal form of the error is raised by Run when its own poll gets the
  // same code.
  if (resp.Expired()) return Fail("微信会话已过期，需要重新扫码登录");
  if (auto e = resp.Err("微信发送")) return Fail(*e);
  return Ok();
}

// Creates connectors and performs the QR login. It keeps no login state itself: what LoginPoll
// needs travels in the session's priv map.
class WeChatKind final : public Kind, public QRLogin {
 public:
  explicit WeChatKind(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  KindInfo Info() const override {
    return KindInfo{.id = "wechat",
                    .name = "微信",
                    .region = "cn",
                    .description = "通过微信 iLink 机器人接入，个人微信里直接给机器人发文章链接即可收藏。",
                    .setup =
                        "保存后点「扫码登录」，用微信扫描二维码并确认；之后在微信里私聊机器人，发送这个连接器"
                        "卡片上显示的 6 "
                        "位配对码完成绑定。",
                    .fields = {{.key = "base_url",
                                .label = "iLink 服务地址",
                                .type = FieldType::URL,
                                .help = "一般无需修改",
                                .defaultValue = kWeChatBase},
                               {.key = "bot_token",
                                .label = "机器人令牌",
                                .type = FieldType::Secret,
                                .secret = true,
                                .help = "扫码登录后自动填写"}},
                    .qrLogin = true,
                    .noOwner = false,
                    .maxChars = 3000,
                    .proxy = false};
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    // The token is filled in by a confirmed login, so an instance that was saved but never logged
    // in stops here.
    if (SettingOf(inst.secrets, "bot_token").empty()) return Fail("还没有登录，请先扫码登录");
    return std::unique_ptr<Connector>(std::make_unique<WeChat>(inst, clock_));
  }

  Result<LoginSession> LoginStart(const Context& ctx, const Instance& inst,
                                  const Client& client) const override {
    std::string base = BaseOf(inst);
    JSON answer;
    auto res =
        DoJSON(ctx, client,
               {.method = "GET", .url = base + "/ilink/bot/get_bot_qrcode?bot_type=3", .into = &answer});
    if (res.error) return Fail(Prefixed("获取微信登录二维码失败：", *res.error));
    std::string code(TrimSpace(JSONStr(answer, "qrcode")));
    std::string img(TrimSpace(JSONStr(answer, "qrcode_img_content")));
    // Both parts are needed: the image content is what the user scans, and the code is what
    // LoginPoll asks about.
    if (code.empty() || img.empty()) return Fail("微信没有返回二维码");
    // The session lasts 300 seconds by our clock. The base address is stored with it, so the polls
    // go to the service that issued the code even if the setting changes meanwhile.
    return LoginSession{.id = RandHex(8),
                        .qrContent = img,
                        .expiresAt = clock_->Unix() + 300,
                        .priv = {{"qrcode", code}, {"base_url", base}}};
  }

  Result<LoginStatus> LoginPoll(const Context& ctx, const Instance&, const Client& client,
                                const LoginSession& session) const override {
    std::string base = SettingOf(session.priv, "base_url");
    // The code comes from the service and may hold characters such as "&" or "=", so it is encoded
    // before it joins the URL.
    std::string query = textutil::uri::EncodeQuery({{"qrcode", {SettingOf(session.priv, "qrcode")}}});
    JSON answer;
    auto res = DoJSON(ctx, client,
                      {.method = "GET",
                       .url = base + "/ilink/bot/get_qrcode_status?" + query,
                       .headers = {{"iLink-App-ClientVersion", "1"}},
                       .into = &answer});
    if (res.error) {
      // A time-out only means that nobody has scanned yet. A cancelled context is excluded, so it
      // still comes back as an error.
      if (!ctx.Done() && IsTimeout(*res.error))
        return LoginStatus{.state = LoginState::Wait, .message = "等待扫码"};
      return Fail(*res.error);
    }
    return WeChatLoginStatus(answer);
  }

 private:
  std::shared_ptr<Clock> clock_;
};

// Walks the value depth first and keeps strings that, once trimmed, start with a web scheme. A
// link in the middle of a sentence is not found, and object keys are not looked at.
void Collect(const JSON& v, std::vector<std::string>& out, int depth) {
  // Service JSON nests a few levels; the bound keeps a hostile document from exhausting the stack.
  if (depth > 64) return;
  if (v.is_string()) {
    std::string_view t = TrimSpace(v.get_ref<const std::string&>());
    if (t.starts_with("http://") || t.starts_with("https://")) out.emplace_back(t);
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) Collect(e, out, depth + 1);
  }
}

}  // namespace

// Repeated links are kept, and a value without links gives an empty list.
std::vector<std::string> CollectURLs(const JSON& value) {
  std::vector<std::string> out;
  Collect(value, out, 0);
  return out;
}

// Gives nothing for entries that are no objects, have message type 2, or lack a sender, context
// token or numeric id. An entry that passes is returned even when it holds neither text nor links.
std::optional<Inbound> WeChatInbound(const JSON& msg) {
  if (!msg.is_object()) return std::nullopt;
  if (JSONInt(msg, "message_type") == 2) return std::nullopt;
  std::string id;
  // The number is kept as its JSON text, so 42 becomes "42". An id sent as a string leaves this
  // empty and the message is dropped.
  if (auto it = msg.find("message_id"); it != msg.end() && it->is_number()) id = it->dump();
  Inbound in;
  in.userID = JSONStr(msg, "from_user_id");
  in.replyRef = JSONStr(msg, "context_token");
  if (in.userID.empty() || in.replyRef.empty() || id.empty()) return std::nullopt;
  std::vector<std::string> lines;
  if (auto items = msg.find("item_list"); items != msg.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type != item.end() && !type->is_number_integer()) continue;
      // A missing type counts as 0. Type 1 gives a line of text, types 2 to 5 are ignored, and
      // anything else, such as 0 or 6, is searched for links.
      int64_t t = type == item.end() ? 0 : type->get<int64_t>();
      if (t == 1) {
        auto ti = item.find("text_item");
        if (ti == item.end() || !ti->is_object()) continue;
        std::string text(TrimSpace(JSONStr(*ti, "text")));
        if (!text.empty()) lines.emplace_back(text);
      } else if (t < 2 || t > 5) {
        for (auto& u : CollectURLs(item)) in.urls.push_back(std::move(u));
      }
    }
  }
  // Text items are joined by line breaks without one at the end: "a" and "b" give "a\nb".
  for (size_t i = 0; i < lines.size(); ++i) in.text += (i ? "\n" : "") + lines[i];
  in.chatID = in.userID;
  in.messageID = id;
  in.isGroup = false;
  return in;
}

// Unknown or missing states fall through to Wait, so the caller keeps polling.
LoginStatus WeChatLoginStatus(const JSON& answer) {
  std::string status(TrimSpace(JSONStr(answer, "status")));
  if (status == "expired") return {.state = LoginState::Expired, .message = "二维码已过期，请重新获取"};
  // Both spellings are accepted as the same state.
  if (status == "scanned" || status == "scaned")
    return {.state = LoginState::Scanned, .message = "已扫码，请在手机上确认"};
  if (status == "confirmed") {
    std::string token(TrimSpace(JSONStr(answer, "bot_token")));
    // A confirmation without a token is an error, because New would refuse the resulting instance.
    if (token.empty()) return {.state = LoginState::Error, .message = "微信没有返回 bot_token"};
    LoginStatus st{.state = LoginState::Confirmed, .message = "登录成功"};
    st.settings["ilink_bot_id"] = JSONStr(answer, "ilink_bot_id");
    st.settings["ilink_user_id"] = JSONStr(answer, "ilink_user_id");
    std::string base = TrimTrailingSlashes(std::string(TrimSpace(JSONStr(answer, "baseurl"))));
    // The service may name another address for this bot. Without one the key is left out, so the
    // result carries no empty base_url.
    if (!base.empty()) st.settings["base_url"] = base;
    st.secrets["bot_token"] = token;
    return st;
  }
  return {.state = LoginState::Wait, .message = "等待扫码"};
}

// Without a clock in the options the kind runs on the system clock.
std::shared_ptr<const Kind> NewWeChatKind(WeChatKindOptions options) {
  return std::make_shared<WeChatKind>(options.clock ? options.clock : SystemClock());
}

}  // namespace orvane::connector
