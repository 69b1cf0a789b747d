// The chat connectors: the kinds on offer, the configured connectors with their live status,
// saving, deleting, restarting, releasing the owner, a test message and QR-code logins.
#include "api/routes.h"
#include "connector/json.h"
#include "connector/manager.h"
#include "textutil/text.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// The request to save a connector. enabled is optional so that leaving it out can be told from
// sending false. Secrets to set and secrets to clear travel in separate fields, so the caller does
// not have to send an empty value to mean removal.
struct ConnectorSaveIn {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<bool> enabled;
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> secrets;
  std::vector<std::string> clearSecrets;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("kind", kind), f("name", name), f("enabled", enabled), f("settings", settings),
        f("secrets", secrets), f("clear_secrets", clearSecrets);
  }
};

// Polling goes by the id of the login session, not by the connector's id as the other calls do.
struct LoginPollIn {
  std::string sessionID;
  template <typename F>
  void Fields(F&& f) {
    f("session_id", sessionID);
  }
};

// A test message that could not be sent is a normal answer with ok false and the reason, so the
// client can tell it from a request that was itself refused.
struct TestOut {
  bool ok = false;
  std::string error;
  template <typename F>
  void Fields(F&& f) {
    f("ok", ok), f("error", error);
  }
};

// Puts a value under a single key, so that answers are objects: an empty list goes out as
// {"connectors": []} and not as a bare array.
json::Value Wrapped(std::string_view key, json::Value value) {
  json::Value out = json::Value::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// The connector must exist before anything is done to it.
Status MustExist(connector::Manager& m, std::string_view id) {
  if (!m.ViewOf(id)) return std::unexpected(NotFound("连接器 {} 不存在", textutil::Quote(id)));
  return Ok();
}

}  // namespace

// Registers nothing when there is no core or no connector manager. The handlers keep a reference
// to the manager, which therefore has to live as long as the routes can be called.
void Server::ConnectorRoutes() {
  if (!app_.core || !app_.core->Conn()) return;
  connector::Manager& m = *app_.core->Conn();
  Register("connectors/kinds", Handle<Empty>([](const Context&, const Empty&) -> Result<json::Value> {
             json::Value kinds = json::Value::array();
             for (const auto& k : connector::Kinds()) kinds.push_back(connector::ToJSON(k));
             return Wrapped("kinds", std::move(kinds));
           }));
  Register("connectors/list", Handle<Empty>([&m](const Context&, const Empty&) -> Result<json::Value> {
             json::Value list = json::Value::array();
             for (const auto& v : m.Views()) list.push_back(connector::ToJSON(v));
             return Wrapped("connectors", std::move(list));
           }));
  Register("connectors/save",
           Handle<ConnectorSaveIn>([&m](const Context&, const ConnectorSaveIn& in) -> Result<json::Value> {
             auto view = m.Save({.id = in.id,
                                 .kind = in.kind,
                                 .name = in.name,
                                 .enabled = in.enabled,
                                 .settings = in.settings,
                                 .secrets = in.secrets,
                                 .clearSecrets = in.clearSecrets});
             // The text is passed as an argument to "{}" and not as the format itself, so braces
             // in a connector's message cannot be taken for placeholders.
             if (!view) return std::unexpected(BadRequest("{}", view.error().Text()));
             return Wrapped("connector", connector::ToJSON(*view));
           }),
           kLongBody);
  Register("connectors/delete", Handle<IDIn>([&m](const Context&, const IDIn& in) -> Result<OkOut> {
             TRY(MustExist(m, in.id));
             TRY(m.Delete(in.id));
             return OkOut{};
           }));
  Register("connectors/restart", Handle<IDIn>([&m](const Context&, const IDIn& in) -> Result<OkOut> {
             TRY(MustExist(m, in.id));
             TRY(m.Restart(in.id));
             return OkOut{};
           }));
  Register("connectors/reset_owner", Handle<IDIn>([&m](const Context&, const IDIn& in) -> Result<OkOut> {
             TRY(MustExist(m, in.id));
             TRY(m.ResetOwner(in.id));
             return OkOut{};
           }));
  Register("connectors/test", Handle<IDIn>([&m](const Context& ctx, const IDIn& in) -> Result<TestOut> {
             TRY(MustExist(m, in.id));
             // The send gets at most 30 seconds within the request's own context, so an
             // unresponsive chat service cannot hold the request open indefinitely.
             auto st = m.SendTest(ctx.WithTimeout(30s), in.id);
             if (!st) return TestOut{.ok = false, .error = st.error().Text()};
             return TestOut{.ok = true};
           }));
  Register("connectors/login_start",
           Handle<IDIn>([&m](const Context& ctx, const IDIn& in) -> Result<json::Value> {
             // There is no MustExist here: whatever LoginStart refuses, including an id it does
             // not accept, is answered as a bad request with its text.
             auto sess = m.LoginStart(ctx, in.id);
             if (!sess) return std::unexpected(BadRequest("{}", sess.error().Text()));
             return Wrapped("session", connector::ToJSON(*sess));
           }));
  Register("connectors/login_poll",
           Handle<LoginPollIn>([&m](const Context& ctx, const LoginPollIn& in) -> Result<json::Value> {
             // The limit is longer than for a test message, 60 seconds against 30.
             auto st = m.LoginPoll(ctx.WithTimeout(60s), in.sessionID);
             if (!st) return std::unexpected(BadRequest("{}", st.error().Text()));
             return Wrapped("status", connector::ToJSON(*st));
           }));
}

}  // namespace orvane::api
