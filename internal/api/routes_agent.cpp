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

namespace orvane::api {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

struct conversationsIn {
  std::string origin;
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("origin", origin), f("limit", limit);
  }
};

struct conversationsOut {
  std::vector<json::Value> conversations;
  template <typename F>
  void fields(F&& f) {
    f("conversations", conversations);
  }
};

struct messagesIn {
  std::string convId;
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("conv_id", convId), f("limit", limit);
  }
};

struct messagesOut {
  json::Value conversation;
  std::vector<json::Value> messages;
  template <typename F>
  void fields(F&& f) {
    f("conversation", conversation), f("messages", messages);
  }
};

struct renameIn {
  std::string convId;
  std::string title;
  template <typename F>
  void fields(F&& f) {
    f("conv_id", convId), f("title", title);
  }
};

struct convIDIn {
  std::string convId;
  template <typename F>
  void fields(F&& f) {
    f("conv_id", convId);
  }
};

struct connectorLogsIn {
  std::string id;
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("limit", limit);
  }
};

struct connectorLogsOut {
  std::vector<json::Value> logs;
  template <typename F>
  void fields(F&& f) {
    f("logs", logs);
  }
};

struct usageIn {
  int64_t days = 0;
  template <typename F>
  void fields(F&& f) {
    f("days", days);
  }
};

struct chatIn {
  std::string convId;
  std::string message;
  int64_t maxSteps = 0;
  std::string mode;
  std::vector<std::string> kinds;
  template <typename F>
  void fields(F&& f) {
    f("conv_id", convId), f("message", message), f("max_steps", maxSteps), f("mode", mode), f("kinds", kinds);
  }
};

struct toolInfo {
  std::string name;
  std::string description;
  json::Value schema;
  template <typename F>
  void fields(F&& f) {
    f("name", name), f("description", description), f("schema", schema);
  }
};

struct toolsOut {
  std::vector<toolInfo> tools;
  template <typename F>
  void fields(F&& f) {
    f("tools", tools);
  }
};

struct callToolIn {
  std::string name;
  json::Value args;
  template <typename F>
  void fields(F&& f) {
    f("name", name), f("args", args);
  }
};

struct callToolOut {
  bool ok = false;
  json::Value result;
  std::string error;
  template <typename F>
  void fields(F&& f) {
    f("ok", ok), f("result", result), f("error", error);
  }
};

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

toolsOut agentTools(const agent::Registry& reg) {
  toolsOut out;
  for (const auto& t : reg.Tools()) {
    out.tools.push_back({t.Name, t.Description, json::Value::parse(t.Schema, nullptr, false)});
  }
  return out;
}

// A direct run: the user's own call, so no consent check and no size limit.
Result<callToolOut> agentCallTool(const agent::Registry& reg, const Context& ctx, const callToolIn& in) {
  if (!reg.Find(in.name)) return std::unexpected(notFound("没有这个工具：{}", in.name));
  std::string args = in.args.is_null() ? "" : in.args.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  auto value = reg.Run(ctx, in.name, args);
  if (!value) return callToolOut{.ok = false, .result = nullptr, .error = value.error().Text()};
  return callToolOut{.ok = true, .result = *value, .error = ""};
}

// One assistant turn as a line stream. Every refusal that can be known before the turn starts is
// an ordinary error answer; once the stream is open, failures can only be lines.
void agentChat(const Server& server, core::App& app, httpx::ResponseWriter& w, const httpx::Request& r) {
  chatIn in;
  if (auto decoded = decodeBody(r, in); !decoded) return server.writeErr(w, decoded.error());
  bool health = in.mode == "health_fix";
  if (!health && !in.mode.empty()) return server.writeErr(w, badRequest("不支持的 mode：{}", in.mode));
  if (health && !in.convId.empty()) {
    return server.writeErr(w, badRequest("体检修复会话里继续对话不需要 mode，直接带 conv_id 发消息"));
  }
  if (!health && textutil::runes::TrimSpace(in.message).empty()) return server.writeErr(w, badRequest("消息不能为空"));
  if (!app.Agent() || !app.Agent()->Available()) {
    return server.writeErr(w, codedError(ErrNoModel, std::string(agent::ErrNoModel.Text())));
  }
  if (!in.convId.empty()) {
    if (auto conv = app.DB()->GetConversation(in.convId); !conv) return server.writeErr(w, conv.error());
  }

  auto out = newNDJSON(w);
  auto sendError = [&](const std::string& message) {
    if (auto line = agent::EventLine({.type = "error", .message = message})) (void)out->sendLine(*line);
  };
  agent::ChatInput turn{.convId = in.convId, .message = in.message, .origin = "app", .maxSteps = in.maxSteps};
  if (health) {
    auto brief = app.Agent()->HealthBrief(r.context, in.kinds, in.message);
    if (!brief) {
      if (!r.context.Done()) sendError(brief.error().Text());
      return;
    }
    turn.message = std::move(*brief);
    turn.title = "体检修复 " + localTime("%m-%d %H:%M");
    turn.origin = "health";
  }
  bool errorSent = false;
  auto reply = app.Agent()->Chat(r.context, [&](const agent::Event& e) {
    if (e.type == "error") errorSent = true;
    // A line whose arguments are not JSON cannot be written; the call's result still follows.
    if (auto line = agent::EventLine(e)) (void)out->sendLine(*line);
  }, turn);
  if (reply || errorSent || r.context.Done()) return;
  sendError(reply.error().Text());
}

template <typename T>
std::vector<json::Value> toJSON(const std::vector<T>& items) {
  return {items.begin(), items.end()};
}

// The app's own conversations unless the client asks for another origin, or "all".
Result<conversationsOut> agentConversations(store::DB& db, const conversationsIn& in) {
  std::string_view origin = in.origin.empty() ? "app" : in.origin == "all" ? "" : std::string_view(in.origin);
  return conversationsOut{toJSON(TRY(db.ListConversations(origin, in.limit)))};
}

Result<messagesOut> agentMessages(store::DB& db, const messagesIn& in) {
  store::Conversation conv = TRY(db.GetConversation(in.convId));
  return messagesOut{conv, toJSON(TRY(db.ListMessages(in.convId, in.limit)))};
}

Result<okOut> agentRename(store::DB& db, const renameIn& in) {
  std::string_view title = textutil::TrimAscii(in.title);
  if (title.empty()) return std::unexpected(badRequest("标题不能为空"));
  TRY(db.GetConversation(in.convId));
  TRY(db.RenameConversation(in.convId, title));
  return okOut{};
}

Result<okOut> agentDeleteConversation(store::DB& db, const convIDIn& in) {
  TRY(db.GetConversation(in.convId));
  TRY(db.DeleteConversation(in.convId));
  return okOut{};
}

Result<connectorLogsOut> connectorLogs(store::DB& db, const connectorLogsIn& in) {
  int64_t limit = in.limit >= 1 && in.limit <= 500 ? in.limit : 100;
  return connectorLogsOut{toJSON(TRY(db.ListConnectorLogs(in.id, limit)))};
}

Result<json::Value> usageSummary(store::DB& db, const usageIn& in) {
  int64_t days = in.days <= 0 ? 30 : std::min<int64_t>(in.days, 3650);
  return json::Value(TRY(db.Usage(unixNow() - days * kSecondsPerDay)));
}

}  // namespace

void Server::agentRoutes() {
  if (!app_.core) return;
  store::DB& db = *app_.core->DB();
  if (app_.core->Agent() && app_.core->Tools()) {
    core::App& app = *app_.core;
    const agent::Registry& reg = *app.Tools();
    Register("agent/chat", [this, &app](httpx::ResponseWriter& w, const httpx::Request& r) { agentChat(*this, app, w, r); });
    Register("agent/tools", handle<empty>([&reg](const Context&, const empty&) -> Result<toolsOut> { return agentTools(reg); }));
    Register("agent/call_tool", handle<callToolIn>([&reg](const Context& ctx, const callToolIn& in) {
               return agentCallTool(reg, ctx, in);
             }));
  }
  Register("agent/conversations", handle<conversationsIn>([&db](const Context&, const conversationsIn& in) {
             return agentConversations(db, in);
           }));
  Register("agent/messages",
           handle<messagesIn>([&db](const Context&, const messagesIn& in) { return agentMessages(db, in); }));
  Register("agent/rename",
           handle<renameIn>([&db](const Context&, const renameIn& in) { return agentRename(db, in); }));
  Register("agent/delete_conversation", handle<convIDIn>([&db](const Context&, const convIDIn& in) {
             return agentDeleteConversation(db, in);
           }));
  Register("connectors/logs", handle<connectorLogsIn>([&db](const Context&, const connectorLogsIn& in) {
             return connectorLogs(db, in);
           }));
  Register("usage/summary",
           handle<usageIn>([&db](const Context&, const usageIn& in) { return usageSummary(db, in); }));
}

}  // namespace orvane::api
