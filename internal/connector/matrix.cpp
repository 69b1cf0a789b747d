/*
 * Links a bot account to a Matrix homeserver over the client-server HTTP API. Run checks the
 * token, then repeats /sync: each answer goes through DecodeMatrixSync, the rooms it lists are
 * joined, its messages are delivered, and the position to resume from is stored. Send posts text
 * on its own and reaches the host through the slot that Run fills, so it fails when that slot is
 * empty. The decoder and its text helpers keep no state and work from their arguments alone.
 */
#include "connector/matrix.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "connector/kindutil.h"
#include "connector/util.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/uri.h"

namespace orvane::connector {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPermalinkHost = "matrix.to/";

// A room id as one path segment.
std::string PathSegment(std::string_view s) {
  // The room id !abc:example.org becomes %21abc:example.org. A slash or question mark in an id is
  // escaped too, otherwise it would end the segment and change the request path.
  return textutil::uri::PercentEncode(s, [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The instance, options and base address stay as the constructor left them, so Run and Send read
// them without a lock; mu_ is there for the send counter.
class Matrix final : public Connector {
 public:
  Matrix(Instance inst, MatrixOptions opt) : inst_(std::move(inst)), opt_(std::move(opt)) {
    base_ = TrimTrailingSlashes(TrimSpace(SettingOf(inst_.settings, "homeserver")));
  }
  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  // Holds exactly one entry; Run depends on that when it takes the first value for the sync
  // request.
  std::map<std::string, std::string> Auth() const {
    return {{"Authorization", "Bearer " + SettingOf(inst_.secrets, "access_token")}};
  }

  Instance inst_;
  MatrixOptions opt_;
  std::string base_;
  HostSlot host_;
  Mutex mu_;
  // Keeps transaction ids apart when two sends fall into the same millisecond.
  int64_t seq_ GUARDED_BY(mu_) = 0;
};

Status Matrix::Run(const Context& ctx, Host& host) {
  HostSlot::Hold hold(host_, host);
  Clock& clock = *opt_.clock;
  // Longer than the 30 seconds the server may hold a sync open, so a quiet poll can end with an
  // answer instead of a client time-out.
  Client client = host.HTTPClient(60s);
  const Error refused = FatalError("Matrix 拒绝了 Access Token（可能已失效）");

  // Proves the token before Connected is reported and learns the bot's own user id, which the
  // decoder needs to skip the bot's messages and to recognise its invitations.
  json who = json::object();
  auto res = DoJSON(
      ctx, client,
      {.method = "GET", .url = base_ + "/_matrix/client/v3/account/whoami", .headers = Auth(), .into = &who});
  if (res.error) {
    if (res.status == 401) return Fail(refused);
    return Fail(*res.error);
  }
  std::string botID = JSONStr(who, "user_id");
  host.Status(State::Connected, botID);
  std::string owner(TrimSpace(SettingOf(inst_.settings, "owner")));
  // Blank on the first run; otherwise the position of the last handled answer, so a restart picks
  // up what arrived meanwhile.
  std::string since = host.Get("since");

  while (!ctx.Done()) {
    auto start = clock.Now();
    textutil::uri::Query q;
    if (!since.empty()) {
      q["timeout"] = {"30000"};
      q["since"] = {since};
    } else {
      // With no position yet, the sync returns at once and the timeline limit of 0 keeps old
      // history from being delivered as new. Invitations in this first answer are still handled.
      q["timeout"] = {"0"};
      q["filter"] = {R"({"room":{"timeline":{"limit":0}}})"};
    }
    auto answer =
        client.Do(ctx, HTTPRequest{.method = "GET",
                                   .url = base_ + "/_matrix/client/v3/sync?" + textutil::uri::EncodeQuery(q),
                                   .headers = {{"Authorization", Auth().begin()->second}},
                                   .maxBody = 32 << 20});
    std::optional<Error> failure;
    if (!answer) {
      failure = RedactURLError("GET", base_, answer.error());
    } else if (answer->status >= 400) {
      failure = HTTPStatusError(answer->status, answer->body);
    }
    if (failure) {
      // Stopping the connector can also surface as a failed request, so the context is checked
      // first and a normal stop is not reported as a connection error.
      if (ctx.Done()) return ctx.Err();
      // A long poll that runs out of time is ordinary. The position is unchanged, so the next
      // round asks for the same span again; PollGuard is given the start of this round and ends
      // Run when it returns false.
      if (IsPollTimeout(*failure)) {
        if (!PollGuard(clock, ctx, start)) return ctx.Err();
        continue;
      }
      // A token can be revoked while the loop runs, so this gives the same fatal error as a 401 at
      // the start.
      if (IsError(*failure, ErrUnauthorized)) return Fail(refused);
      return Fail(*failure);
    }
    auto sync = DecodeMatrixSync(answer->body, botID, owner);
    if (!sync) return Fail(Prefixed("响应解析失败：", sync.error()));
    for (const auto& room : sync->joinRooms) {
      json empty = json::object();
      (void)DoJSON(ctx, client,
                   {.method = "POST",
                    .url = base_ + "/_matrix/client/v3/join/" + PathSegment(room),
                    .headers = Auth(),
                    .body = &empty});
      host.Logf(Direction::Sys, room, "已接受所有者的房间邀请");
    }
    for (auto& msg : sync->messages) host.Deliver(std::move(msg));
    // Saved only after the messages were delivered: a stop in between brings the same answer again
    // instead of losing it. A blank or unchanged position causes no write.
    if (!sync->nextBatch.empty() && sync->nextBatch != since) {
      since = sync->nextBatch;
      host.Set("since", since);
    }
  }
  return ctx.Err();
}

Status Matrix::Send(const Context& ctx, std::string_view chatID, std::string_view, std::string_view text) {
  Host* host = host_.Get();
  if (!host) return Fail("Matrix 未连接");
  std::string txn;
  {
    // A homeserver takes a repeated transaction id for a retry of the same message, so each send
    // needs a new one. The time separates runs and the counter separates sends: the third send at
    // 1700000000123 ms gets orvane-1700000000123-3.
    MutexLock lock(mu_);
    ++seq_;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(opt_.clock->Now().time_since_epoch()).count();
    txn = fmt::format("orvane-{}-{}", ms, seq_);
  }
  json body = {{"msgtype", "m.text"}, {"body", std::string(text)}};
  auto res = DoJSON(
      ctx, host->HTTPClient(30s),
      {.method = "PUT",
       .url = base_ + "/_matrix/client/v3/rooms/" + PathSegment(chatID) + "/send/m.room.message/" + txn,
       .headers = Auth(),
       .body = &body});
  if (res.error) return Fail(*res.error);
  return Ok();
}

class MatrixKind final : public Kind {
 public:
  explicit MatrixKind(MatrixOptions opt) : opt_(std::move(opt)) {
    // Run and Send dereference the clock without a check, so it must be filled before an adapter
    // is built from these options.
    if (!opt_.clock) opt_.clock = SystemClock();
  }
  // The owner is a required field because the decoder accepts invitations from that user alone.
  // Send does not split text itself, so replies have to be cut to maxChars before they reach it.
  KindInfo Info() const override {
    return KindInfo{
        .id = "matrix",
        .name = "Matrix",
        .region = "global",
        .description =
            "Matrix 机器人账号，邀请它进入房间（或私聊）后发链接即可收藏。暂不支持端到端加密房间。",
        .setup =
            "为机器人注册一个 Matrix 账号，登录后在客户端的「设置 → 帮助与关于 → 高级」复制 Access Token；"
            "填入服务器地址、Token 和你自己的 Matrix ID，然后从你的账号邀请机器人。",
        .fields = {{.key = "homeserver",
                    .label = "服务器地址",
                    .type = FieldType::URL,
                    .required = true,
                    .placeholder = "https://matrix.org"},
                   {.key = "access_token",
                    .label = "Access Token",
                    .type = FieldType::Secret,
                    .required = true,
                    .secret = true},
                   {.key = "owner",
                    .label = "你的 Matrix ID",
                    .type = FieldType::Text,
                    .required = true,
                    .placeholder = "@me:matrix.org",
                    .help = "只有你可以使用机器人"},
                   {.key = "use_proxy",
                    .label = "通过全局代理访问",
                    .type = FieldType::Bool,
                    .defaultValue = "true"}},
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 6000,
        .proxy = true,
    };
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    // An address of spaces alone counts as missing, since the constructor would trim it to
    // nothing.
    if (TrimSpace(SettingOf(inst.settings, "homeserver")).empty() ||
        SettingOf(inst.secrets, "access_token").empty()) {
      return Fail("请填写服务器地址和 Access Token");
    }
    return std::make_unique<Matrix>(inst, opt_);
  }

 private:
  MatrixOptions opt_;
};

}  // namespace

namespace detail {
std::shared_ptr<const Kind> NewMatrixKind() { return connector::NewMatrixKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewMatrixKind(MatrixOptions options) {
  return std::make_shared<MatrixKind>(std::move(options));
}

// Drops the leading lines that start with ">" and the blank lines after them: "> earlier text", a
// blank line and "my answer" give "my answer". Quotes further down stay, and a body made only of
// quotes gives an empty string.
std::string MatrixPlain(std::string_view body) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i].starts_with(">")) ++i;
  if (i > 0) {
    while (i < lines.size() && TrimSpace(lines[i]).empty()) ++i;
  }
  std::string out;
  for (size_t k = i; k < lines.size(); ++k) {
    if (k > i) out += '\n';
    out.append(lines[k]);
  }
  return std::string(TrimSpace(out));
}

// Looks for double-quoted href attributes instead of parsing the HTML, so other quoting styles are
// not picked up.
std::vector<std::string> MatrixLinks(std::string_view formatted) {
  std::vector<std::string> links;
  constexpr std::string_view kAttr = "href=\"";
  // The search moves on from at + 1 after a skipped link as well, so the loop advances each time.
  for (size_t at = formatted.find(kAttr); at != std::string_view::npos; at = formatted.find(kAttr, at + 1)) {
    size_t start = at + kAttr.size();
    size_t end = formatted.find('"', start);
    // An unclosed attribute ends the scan, and the links found so far are kept.
    if (end == std::string_view::npos) break;
    std::string_view value = formatted.substr(start, end - start);
    if (!value.starts_with("http://") && !value.starts_with("https://")) continue;
    if (value.find(kPermalinkHost) != std::string_view::npos) continue;
    std::string link(value);
    // Attribute values are HTML-escaped: "?a=1&amp;b=2" must become "?a=1&b=2" to be the real
    // address. Other entities are left as they are.
    textutil::ReplaceAll(link, "&amp;", "&");
    links.push_back(std::move(link));
  }
  return links;
}

// Each level is checked for its type before it is walked, so a missing or odd part is skipped and
// does not cost the rest of the answer.
Result<MatrixSyncResult> DecodeMatrixSync(std::string_view body, std::string_view botID,
                                          std::string_view owner) {
  json s = ParseJSON(body);
  if (s.is_discarded() || !s.is_object()) return Fail("not an object");
  MatrixSyncResult out;
  out.nextBatch = JSONStr(s, "next_batch");
  const json& rooms = JSONMember(s, "rooms");
  const json& invite = JSONMember(rooms, "invite");
  if (invite.is_object()) {
    for (const auto& [roomID, room] : invite.items()) {
      const json& events = JSONMember(JSONMember(room, "invite_state"), "events");
      if (!events.is_array()) continue;
      for (const auto& e : events) {
        if (!e.is_object()) continue;
        // An invitation can carry several member events; state_key picks the one about the bot. An
        // invitation from someone other than the owner is not listed, so it is left unanswered.
        if (JSONStr(e, "type") == "m.room.member" && JSONStr(e, "state_key") == botID &&
            JSONStr(JSONMember(e, "content"), "membership") == "invite" &&
            SameUser(JSONStr(e, "sender"), owner)) {
          out.joinRooms.push_back(roomID);
          // One match is enough; going on could list the room twice.
          break;
        }
      }
    }
  }
  const json& join = JSONMember(rooms, "join");
  if (join.is_object()) {
    for (const auto& [roomID, room] : join.items()) {
      const json& events = JSONMember(JSONMember(room, "timeline"), "events");
      if (!events.is_array()) continue;
      for (const auto& e : events) {
        if (!e.is_object() || JSONStr(e, "type") != "m.room.message") continue;
        std::string sender = JSONStr(e, "sender"), eventID = JSONStr(e, "event_id");
        // The bot's own replies come back through sync and would otherwise be handled as new
        // input.
        if (sender == botID || eventID.empty()) continue;
        const json& content = JSONMember(e, "content");
        std::string msgtype = JSONStr(content, "msgtype");
        if (msgtype != "m.text" && msgtype != "m.notice") continue;
        // A link behind a word shows up only in formatted_body, so links travel apart from the
        // plain text. The sender's rights are not judged here; the host does that on delivery.
        out.messages.push_back(Inbound{.chatID = roomID,
                                       .userID = sender,
                                       .messageID = eventID,
                                       .text = MatrixPlain(JSONStr(content, "body")),
                                       .urls = MatrixLinks(JSONStr(content, "formatted_body")),
                                       .replyRef = eventID,
                                       .isGroup = false});
      }
    }
  }
  return out;
}

}  // namespace orvane::connector
