/*
 * Runs a Telegram bot by long polling. Run checks the token with getMe, then repeats getUpdates,
 * decodes each update and lets Handle decide whether its message goes to the host. The next offset
 * is kept in the host's storage, so a restart continues where the last run stopped. Send posts
 * through the same Call helper, using the host that Run places in host_. Link entities are cut out
 * of the text with UTF16Slice, as Telegram counts in UTF-16 units while the text is UTF-8.
 */
#include "connector/telegram.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "connector/kindutil.h"
#include "connector/util.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

using json = nlohmann::json;
using textutil::runes::Lower;

// Missing members leave zeros and empty strings instead of an error; Handle later drops a message
// whose ID is 0.
TelegramMessage DecodeMessage(const json& m) {
  TelegramMessage msg;
  if (!m.is_object()) return msg;
  msg.messageID = JSONInt(m, "message_id");
  const json& from = JSONMember(m, "from");
  msg.fromID = JSONInt(from, "id");
  msg.fromBot = JSONBool(from, "is_bot");
  msg.userName = std::string(TrimSpace(JSONStr(from, "first_name") + " " + JSONStr(from, "last_name")));
  if (msg.userName.empty()) msg.userName = JSONStr(from, "username");
  const json& chat = JSONMember(m, "chat");
  msg.chatID = JSONInt(chat, "id");
  msg.chatType = JSONStr(chat, "type");
  msg.text = JSONStr(m, "text");
  const char* entitiesKey = "entities";
  // Media messages carry a caption instead of a text. The entity key has to change with it,
  // because the offsets count within the string they belong to.
  if (msg.text.empty()) {
    msg.text = JSONStr(m, "caption");
    entitiesKey = "caption_entities";
  }
  auto entities = m.find(entitiesKey);
  if (entities != m.end() && entities->is_array()) {
    for (const auto& e : *entities) {
      if (!e.is_object()) continue;
      std::string type = JSONStr(e, "type");
      // A "url" entity only marks a range of the visible text, while "text_link" carries an
      // address the text does not show. A range that cannot be cut out is skipped.
      if (type == "url") {
        if (auto link = UTF16Slice(msg.text, JSONInt(e, "offset"), JSONInt(e, "length")))
          msg.links.push_back(*link);
      } else if (type == "text_link") {
        std::string url = JSONStr(e, "url");
        if (!url.empty()) msg.links.push_back(url);
      }
    }
  }
  return msg;
}

// An update without a message still yields its ID, so that the polling loop can move past it.
TelegramUpdate DecodeUpdate(const json& u) {
  TelegramUpdate up;
  if (!u.is_object()) return up;
  up.updateID = JSONInt(u, "update_id");
  auto m = u.find("message");
  if (m != u.end() && m->is_object()) {
    up.hasMessage = true;
    up.message = DecodeMessage(*m);
  }
  return up;
}

class Telegram final : public Connector {
 public:
  Telegram(Instance inst, TelegramOptions opt) : inst_(std::move(inst)), opt_(std::move(opt)) {}

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // One Bot API method; the "result" of a successful answer.
  Result<json> Call(const Context& ctx, const Client& client, std::string_view method,
                    const json& body) const;
  void Handle(Host& host, const std::string& botName, const TelegramMessage& m);
  std::string Token() const { return SettingOf(inst_.secrets, "bot_token"); }

  Instance inst_;
  TelegramOptions opt_;
  HostSlot host_;
  Mutex mu_;
  std::string username_ GUARDED_BY(mu_);
};

// Unlike a bare HTTP call, this also checks "ok", so callers get either the result or an error.
// The token is part of the URL; the error text built here names just the method.
Result<json> Telegram::Call(const Context& ctx, const Client& client, std::string_view method,
                            const json& body) const {
  json answer;
  auto res = DoJSON(ctx, client,
                    {.method = "POST",
                     .url = opt_.apiBase + "/bot" + Token() + "/" + std::string(method),
                     .body = &body,
                     .into = &answer});
  if (res.error) return Fail(*res.error);
  if (!answer.is_object()) return Fail(Error("响应解析失败：" + Preview(answer.dump(), 160)));
  if (!JSONBool(answer, "ok")) {
    std::string text = fmt::format("Telegram {} 失败：{} {}", method, JSONInt(answer, "error_code"),
                                   JSONStr(answer, "description"));
    // Code 401 gets its own error kind, by which Run recognises a refused token and makes the
    // failure fatal.
    return Fail(JSONInt(answer, "error_code") == 401 ? Error(ErrUnauthorized, std::move(text))
                                                     : Error(std::move(text)));
  }
  auto result = answer.find("result");
  // A successful answer without a result gives a JSON null, which Run's array check then skips.
  return result == answer.end() ? json() : *result;
}

// deleteWebhook runs before the first poll because Telegram refuses getUpdates while a webhook is
// set. Its result is ignored; if it mattered, the first poll fails and reports it.
Status Telegram::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Clock& clock = *opt_.clock;
  // Has to be longer than the 50 seconds getUpdates may hold the request open, or quiet polls
  // would be cut off by the client.
  Client client = host.HTTPClient(70s);

  auto me = Call(ctx, client, "getMe", json::object());
  if (!me) {
    if (IsError(me.error(), ErrUnauthorized)) return Fail(FatalError("Telegram 拒绝了 Bot Token，请检查"));
    return Fail(me.error());
  }
  std::string botName = JSONStr(*me, "username");
  {
    MutexLock lock(mu_);
    username_ = botName;
  }
  (void)Call(ctx, client, "deleteWebhook", json::object());
  host.Status(State::Connected, "@" + botName);

  int64_t offset = 0;
  {
    // stoll throws for text without a number and for one out of range, and it stops early at
    // trailing characters: "12x" uses 2 of 3 characters. All of these fall back to 0, which asks
    // for the earliest update not yet confirmed.
    std::string stored = host.Get("offset");
    try {
      size_t used = 0;
      offset = stored.empty() ? 0 : std::stoll(stored, &used);
      if (used != stored.size()) offset = 0;
    } catch (const std::exception&) {
      offset = 0;
    }
  }

  while (!ctx.Done()) {
    auto start = clock.Now();
    // Sending an offset confirms all updates with lower IDs, and Telegram does not return those
    // again.
    json body = {{"offset", offset}, {"timeout", 50}, {"allowed_updates", json::array({"message"})}};
    auto updates = Call(ctx, client, "getUpdates", body);
    if (!updates) {
      // Checked first, so that a poll broken off by cancellation is reported as the end of the
      // context and not as a network error.
      if (ctx.Done()) return ctx.Err();
      // A poll that timed out is part of normal operation and is repeated; other errors end the
      // run.
      if (IsPollTimeout(updates.error())) {
        if (!PollGuard(clock, ctx, start)) return ctx.Err();
        continue;
      }
      return Fail(updates.error());
    }
    if (!updates->is_array()) continue;
    for (const auto& u : *updates) {
      TelegramUpdate up = DecodeUpdate(u);
      // With offset 10, update 12 stores 13. The new offset is saved before the message is
      // handled, so a crash in between loses that message instead of delivering it twice.
      if (up.updateID >= offset) {
        offset = up.updateID + 1;
        host.Set("offset", std::to_string(offset));
      }
      if (up.hasMessage) Handle(host, botName, up.message);
    }
  }
  return ctx.Err();
}

// Any chat type other than "private" is treated as a group. There a message must mention the bot,
// in any letter case, or begin with "/"; private messages pass unchanged.
void Telegram::Handle(Host& host, const std::string& botName, const TelegramMessage& m) {
  if (m.messageID == 0 || m.fromBot) return;
  std::string text = m.text;
  bool group = m.chatType != "private";
  if (group) {
    std::string mention = "@" + botName;
    std::string lowerMention = Lower(mention);
    if (Lower(text).find(lowerMention) == std::string::npos && !TrimSpace(text).starts_with("/")) return;
    // Takes out the name as getMe spells it and in lower case, so "/add@MyBot x" is delivered as
    // "/add x".
    textutil::ReplaceAll(text, mention, "");
    textutil::ReplaceAll(text, lowerMention, "");
    text = std::string(TrimSpace(text));
  }
  // Message IDs are counted per chat, so the chat ID is put in front: chat 5, message 7 gives
  // "5:7".
  std::string chat = std::to_string(m.chatID);
  host.Deliver(Inbound{.chatID = chat,
                       .userID = std::to_string(m.fromID),
                       .userName = m.userName,
                       .messageID = chat + ":" + std::to_string(m.messageID),
                       .text = text,
                       .urls = m.links,
                       .replyRef = std::to_string(m.messageID),
                       .isGroup = group});
}

Status Telegram::Send(const Context& ctx, std::string_view chatID, std::string_view, std::string_view text) {
  Host* host = host_.Get();
  if (!host) return Fail("Telegram 未连接");
  json body = {
      {"chat_id", std::string(chatID)}, {"text", std::string(text)}, {"disable_web_page_preview", true}};
  // Call has already checked "ok", so an answer that gets past TRY means Telegram accepted the
  // message.
  TRY(Call(ctx, host->HTTPClient(30s), "sendMessage", body));
  return Ok();
}

class TelegramKind final : public Kind {
 public:
  explicit TelegramKind(TelegramOptions opt) : opt_(std::move(opt)) {
    // Run dereferences the clock without a check, so a null one has to be replaced here.
    if (!opt_.clock) opt_.clock = SystemClock();
  }
  KindInfo Info() const override {
    return KindInfo{
        .id = "telegram",
        .name = "Telegram",
        .region = "global",
        .description = "Telegram 机器人，长轮询接收消息。",
        .setup =
            "在 Telegram 里找 @BotFather → /newbot 创建机器人，复制 Bot Token。国内网络需要在「设置 → "
            "网络」里配置代理。"
            "保存后私聊机器人，发送这个连接器卡片上显示的 6 位配对码完成绑定。",
        .fields = {{.key = "bot_token",
                    .label = "Bot Token",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true,
                    .placeholder = "123456:ABC-DEF…"},
                   {.key = "use_proxy",
                    .label = "通过全局代理访问",
                    .type = FieldType::Bool,
                    .defaultValue = "true"}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 3800,
        .proxy = true,
    };
  }
  // Refuses an empty token when the connector is created, before any request is made with it.
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    if (SettingOf(inst.secrets, "bot_token").empty()) return Fail("请填写 Bot Token");
    return std::make_unique<Telegram>(inst, opt_);
  }

 private:
  TelegramOptions opt_;
};

}  // namespace

namespace detail {
std::shared_ptr<const Kind> NewTelegramKind() { return connector::NewTelegramKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewTelegramKind(TelegramOptions options) {
  return std::make_shared<TelegramKind>(std::move(options));
}

// Goes through the same DecodeUpdate as the polling loop, but reports text that is not a JSON
// object as an error instead of an empty update.
Result<TelegramUpdate> DecodeTelegramUpdate(std::string_view text) {
  json j = ParseJSON(text);
  if (j.is_discarded() || !j.is_object()) return Fail("not an update object");
  return DecodeUpdate(j);
}

// Walks the text once, counting UTF-16 units beside bytes. In "a😀b", offset 1 and length 2 cover
// the emoji: from is byte 1, to is byte 5. Offset 2 falls between its two units, so there is no
// result.
std::optional<std::string> UTF16Slice(std::string_view text, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return std::nullopt;
  // Byte position of every UTF-16 unit boundary; a unit inside a surrogate pair has none.
  int64_t units = 0;
  std::optional<size_t> from, to;
  size_t i = 0;
  while (true) {
    // Tested before the end, so a length of 0 finds both at the same place and gives an empty
    // string.
    if (units == offset) from = i;
    if (units == offset + length) {
      to = i;
      break;
    }
    // Stops when the text runs out or when the end was jumped over, which happens if it lies
    // inside a surrogate pair.
    if (i >= text.size() || units > offset + length) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && c < 0xC0) n = 1;  // a stray continuation byte stands for itself
    // A sequence cut off at the end of the text must not push i past its size.
    i = std::min(text.size(), i + n);
    // Only four-byte characters lie beyond U+FFFF and take two units; shorter ones take one.
    units += n == 4 ? 2 : 1;
  }
  if (!from || !to || *to < *from) return std::nullopt;
  return std::string(text.substr(*from, *to - *from));
}

}  // namespace orvane::connector
