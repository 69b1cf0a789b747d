// The stored assistant conversations, the connectors' message logs and the model-usage report:
// the routes of the assistant, connector and usage areas that read and edit the store.
#include "api/routes.h"
#include "store/json.h"
#include "store/store.h"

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
  store::DB& db = *app_.core->DB;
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
