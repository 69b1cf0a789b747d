// The assistant's chat stream, its tools and stored conversations, the connectors' message logs
// and the model-usage report.
#include <atomic>
#include <ctime>

#include "agent/agent.h"
#include "api/ndjson.h"
#include "api/routes.h"
#include "core/core.h"
#include "store/json.h"
#include "store/store.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::api {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

struct ConversationsIn {
  std::string origin;
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("origin", origin), f("limit", limit);
  }
};

struct ConversationsOut {
  std::vector<json::Value> conversations;
  template <typename F>
  void Fields(F&& f) {
    f("conversations", conversations);
  }
};

struct MessagesIn {
  std::string convID;
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("conv_id", convID), f("limit", limit);
  }
};

struct MessagesOut {
  json::Value conversation;
  std::vector<json::Value> messages;
  template <typename F>
  void Fields(F&& f) {
    f("conversation", conversation), f("messages", messages);
  }
};

struct RenameIn {
  std::string convID;
  std::string title;
  template <typename F>
  void Fields(F&& f) {
    f("conv_id", convID), f("title", title);
  }
};

struct ConvIDIn {
  std::string convID;
  template <typename F>
  void Fields(F&& f) {
    f("conv_id", convID);
  }
};

struct ConnectorLogsIn {
  std::string id;
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("limit", limit);
  }
};

struct ConnectorLogsOut {
  std::vector<json::Value> logs;
  template <typename F>
  void Fields(F&& f) {
    f("logs", logs);
  }
};

struct UsageIn {
  int64_t days = 0;
  template <typename F>
  void Fields(F&& f) {
    f("days", days);
  }
};

// `kinds` is read only when `mode` is "health_fix"; an ordinary turn ignores it. `maxSteps` is
// handed to the agent as sent, 0 included.
struct ChatIn {
  std::string convID;
  std::string message;
  int64_t maxSteps = 0;
  std::string mode;
  std::vector<std::string> kinds;
  template <typename F>
  void Fields(F&& f) {
    f("conv_id", convID), f("message", message), f("max_steps", maxSteps), f("mode", mode), f("kinds", kinds);
  }
};

struct ToolInfo {
  std::string name;
  std::string description;
  json::Value schema;
  template <typename F>
  void Fields(F&& f) {
    f("name", name), f("description", description), f("schema", schema);
  }
};

struct ToolsOut {
  std::vector<ToolInfo> tools;
  template <typename F>
  void Fields(F&& f) {
    f("tools", tools);
  }
};

struct CallToolIn {
  std::string name;
  json::Value args;
  template <typename F>
  void Fields(F&& f) {
    f("name", name), f("args", args);
  }
};

// A tool that ran and failed is still a 200 answer, with `ok` false and the reason in `error`. No
// field is listed with `kOmitEmpty`, so `result` is present as null on failure and `error` as ""
// on success.
struct CallToolOut {
  bool ok = false;
  json::Value result;
  std::string error;
  template <typename F>
  void Fields(F&& f) {
    f("ok", ok), f("result", result), f("error", error);
  }
};

// `localtime_r` fills a local struct, so concurrent requests share no buffer. The result must fit
// 64 bytes with its terminator, as `strftime` leaves the buffer unspecified otherwise; "%m-%d
// %H:%M" yields 11 characters, such as "03-09 14:05".
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

ToolsOut AgentTools(const agent::Registry& reg) {
  ToolsOut out;
  for (const auto& t : reg.Tools()) {
    // Exceptions are off for this parse: schema text that is not JSON gives a discarded value
    // instead of throwing out of the handler.
    out.tools.push_back({t.name, t.description, json::Value::parse(t.schema, nullptr, false)});
  }
  return out;
}

// A direct run: the user's own call, so no consent check and no size limit.
Result<CallToolOut> AgentCallTool(const agent::Registry& reg, const Context& ctx, const CallToolIn& in) {
  // Looked up before the run so that an unknown name becomes an error answer, while a failing run
  // is reported inside `CallToolOut`.
  if (!reg.Find(in.name)) return std::unexpected(NotFound("没有这个工具：{}", in.name));
  // Arguments left out or null reach the tool as an empty string, not as "null". Invalid UTF-8 is
  // replaced, because a plain dump would throw on it.
  std::string args =
      in.args.is_null() ? "" : in.args.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  auto value = reg.Run(ctx, in.name, args);
  if (!value) return CallToolOut{.ok = false, .result = nullptr, .error = value.error().Text()};
  return CallToolOut{.ok = true, .result = *value, .error = ""};
}

// One assistant turn as a line stream. Every refusal that can be known before the turn starts is
// an ordinary error answer; once the stream is open, failures can only be lines.
void AgentChat(const Server& server, core::App& app, httpx::ResponseWriter& w, const httpx::Request& r) {
  ChatIn in;
  if (auto decoded = DecodeBody(r, in); !decoded) return server.WriteErr(w, decoded.error());
  bool health = in.mode == "health_fix";
  if (!health && !in.mode.empty()) return server.WriteErr(w, BadRequest("不支持的 mode：{}", in.mode));
  // A health run takes no existing conversation, so a `conv_id` alongside the mode is refused.
  if (health && !in.convID.empty()) {
    return server.WriteErr(w, BadRequest("体检修复会话里继续对话不需要 mode，直接带 conv_id 发消息"));
  }
  // Trimming only decides whether the message is blank; the turn gets it as sent. A health run may
  // come without a message, since its text is built by `HealthBrief` below.
  if (!health && textutil::TrimSpace(in.message).empty())
    return server.WriteErr(w, BadRequest("消息不能为空"));
  if (!app.Agent() || !app.Agent()->Available()) {
    return server.WriteErr(w, CodedError(ErrNoModel, std::string(agent::ErrNoModel.Text())));
  }
  // Only the lookup's failure matters here: a bad id has to be reported before the stream opens.
  if (!in.convID.empty()) {
    if (auto conv = app.DB()->GetConversation(in.convID); !conv) return server.WriteErr(w, conv.error());
  }

  auto out = NewNDJSON(w);
  auto sendError = [&](const std::string& message) {
    // Results of sending are dropped on purpose: with the stream open there is no other way left
    // to report a failure.
    if (auto line = agent::EventLine({.type = "error", .message = message})) (void)out->SendLine(*line);
  };
  agent::ChatInput turn{.convID = in.convID, .message = in.message, .origin = "app", .maxSteps = in.maxSteps};
  if (health) {
    // The brief is made after the stream opens, so its failure goes out as an error line, or not
    // at all when the request's context is already done.
    auto brief = app.Agent()->HealthBrief(r.context, in.kinds, in.message);
    if (!brief) {
      if (!r.context.Done()) sendError(brief.error().Text());
      return;
    }
    turn.message = std::move(*brief);
    turn.title = "体检修复 " + LocalTime("%m-%d %H:%M");
    turn.origin = "health";
  }
  // Set by the callback during the turn and read after it, so that a failure the agent already
  // reported as an event is not sent a second time.
  bool errorSent = false;
  auto reply = app.Agent()->Chat(
      r.context,
      [&](const agent::Event& e) {
        if (e.type == "error") errorSent = true;
        // A line whose arguments are not JSON cannot be written; the call's result still follows.
        if (auto line = agent::EventLine(e)) (void)out->SendLine(*line);
      },
      turn);
  // The closing error line is sent only if the turn failed, no error event was seen and the
  // request is still live.
  if (reply || errorSent || r.context.Done()) return;
  sendError(reply.error().Text());
}

// Each item is converted by constructing a `json::Value` from it, so T needs a JSON conversion. No
// items give an empty list, encoded as [].
template <typename T>
std::vector<json::Value> ToJSON(const std::vector<T>& items) {
  return {items.begin(), items.end()};
}

// The app's own conversations unless the client asks for another origin, or "all".
Result<ConversationsOut> AgentConversations(store::DB& db, const ConversationsIn& in) {
  // "" becomes "app", "all" becomes the empty filter, and another value such as "health" passes
  // unchanged. The view may point into `in`, which outlives the call.
  std::string_view origin = in.origin.empty() ? "app" : in.origin == "all" ? "" : std::string_view(in.origin);
  return ConversationsOut{ToJSON(TRY(db.ListConversations(origin, in.limit)))};
}

Result<MessagesOut> AgentMessages(store::DB& db, const MessagesIn& in) {
  // Fetched first, so a failed lookup ends the request before messages are listed.
  store::Conversation conv = TRY(db.GetConversation(in.convID));
  return MessagesOut{conv, ToJSON(TRY(db.ListMessages(in.convID, in.limit)))};
}

Result<OkOut> AgentRename(store::DB& db, const RenameIn& in) {
  std::string_view title = textutil::TrimSpace(in.title);  // U+3000 and its kind are blank too
  if (title.empty()) return std::unexpected(BadRequest("标题不能为空"));
  // The lookup comes first so that its error is the answer for a bad id, and the rename is not
  // attempted.
  TRY(db.GetConversation(in.convID));
  TRY(db.RenameConversation(in.convID, title));
  return OkOut{};
}

Result<OkOut> AgentDeleteConversation(store::DB& db, const ConvIDIn& in) {
  TRY(db.GetConversation(in.convID));
  TRY(db.DeleteConversation(in.convID));
  return OkOut{};
}

Result<ConnectorLogsOut> ConnectorLogs(store::DB& db, const ConnectorLogsIn& in) {
  // A limit outside 1 to 500 falls back to 100 rather than to the nearest bound: 500 stays 500,
  // but 501 and 0 both give 100.
  int64_t limit = in.limit >= 1 && in.limit <= 500 ? in.limit : 100;
  return ConnectorLogsOut{ToJSON(TRY(db.ListConnectorLogs(in.id, limit)))};
}

Result<json::Value> UsageSummary(store::DB& db, const UsageIn& in) {
  // Unlike the log limit, too large a value is clamped: 5000 becomes 3650, while 0 or less means
  // 30. The cap also keeps the multiplication below far from overflow.
  int64_t days = in.days <= 0 ? 30 : std::min<int64_t>(in.days, 3650);
  // The window rolls back from this moment and does not start at midnight: 1 day means the last
  // 86400 seconds.
  return json::Value(TRY(db.Usage(UnixNow() - days * kSecondsPerDay)));
}

}  // namespace

// Without a core nothing is registered. The handlers keep references to the database, the app and
// the tool registry, so these must outlive the registered routes.
void Server::AgentRoutes() {
  if (!app_.core) return;
  store::DB& db = *app_.core->DB();
  // Decided once, at registration: an agent or registry that appears later adds no routes. The
  // stored conversations, logs and usage below need only the database and are registered either
  // way.
  if (app_.core->Agent() && app_.core->Tools()) {
    core::App& app = *app_.core;
    const agent::Registry& reg = *app.Tools();
    // Registered as a raw handler because `Handle` writes a single JSON answer, whereas a chat
    // turn sends many lines.
    Register(
        "agent/chat",
        [this, &app](httpx::ResponseWriter& w, const httpx::Request& r) { AgentChat(*this, app, w, r); },
        kLongBody);
    Register("agent/tools", Handle<Empty>([&reg](const Context&, const Empty&) -> Result<ToolsOut> {
               return AgentTools(reg);
             }));
    Register("agent/call_tool", Handle<CallToolIn>([&reg](const Context& ctx, const CallToolIn& in) {
               return AgentCallTool(reg, ctx, in);
             }),
             kLongBody);
  }
  Register("agent/conversations", Handle<ConversationsIn>([&db](const Context&, const ConversationsIn& in) {
             return AgentConversations(db, in);
           }));
  Register("agent/messages",
           Handle<MessagesIn>([&db](const Context&, const MessagesIn& in) { return AgentMessages(db, in); }));
  Register("agent/rename",
           Handle<RenameIn>([&db](const Context&, const RenameIn& in) { return AgentRename(db, in); }));
  Register("agent/delete_conversation", Handle<ConvIDIn>([&db](const Context&, const ConvIDIn& in) {
             return AgentDeleteConversation(db, in);
           }));
  Register("connectors/logs", Handle<ConnectorLogsIn>([&db](const Context&, const ConnectorLogsIn& in) {
             return ConnectorLogs(db, in);
           }));
  Register("usage/summary",
           Handle<UsageIn>([&db](const Context&, const UsageIn& in) { return UsageSummary(db, in); }));
}

}  // namespace orvane::api
