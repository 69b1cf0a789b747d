#include "api/calllog.h"

#include <set>
#include <string>

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// Routes that only read: a success is logged at DEBUG, so INFO shows what changed things.
const std::set<std::string_view> kQuiet = {
    "system/ping",        "system/info",          "system/logs",     "system/log_files",
    "system/events",      "settings/get",         "providers/list",  "library/detect",
    "library/info",       "library/categories",   "library/list",    "library/get",
    "library/asset",      "library/search",       "library/stats",   "library/tags",
    "library/classifier", "library/pick",         "library/plan",    "library/git_status",
    "library/git_log",    "library/clone_status", "jobs/list",       "jobs/get",
    "jobs/peek",          "agent/conversations",  "agent/messages",  "agent/tools",
    "connectors/kinds",   "connectors/list",      "connectors/logs", "connectors/login_poll",
    "usage/summary",
};

constexpr auto kSlow = 3s;

}  // namespace

std::string_view CallName(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

// Streams stay open as long as their client wants: their length says nothing about speed.
bool IsStream(std::string_view name) { return name == "system/events" || name == "agent/chat"; }

logx::Level LogLevel(std::string_view code) {
  if (code == "busy" || code == "offline" || code == "duplicate" || code == "not_found")
    return logx::Level::Info;
  if (code == "internal" || code == "not_committed") return logx::Level::Error;
  return logx::Level::Warn;
}

void Server::LogCall(StatusWriter& w, const httpx::Request& r,
                     std::chrono::steady_clock::time_point start) const {
  std::string_view name = CallName(r.path);
  auto elapsed = Now() - start;
  std::vector<logx::Attr> attrs = {
      {"path", name},
      {"status", w.status != 0 ? w.status : 200},
      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
  };
  if (w.bytes > 0) attrs.emplace_back("bytes", w.bytes);

  std::string_view message;
  logx::Level level;
  if (w.err) {
    attrs.emplace_back("code", w.err->code);
    attrs.emplace_back("err", w.err->message);
    message = "api call failed";
    level = LogLevel(w.err->code);
  } else {
    message = "api call";
    level = kQuiet.contains(name) ? logx::Level::Debug : logx::Level::Info;
  }
  if (w.err && r.context.Done() && level > logx::Level::Info) {
    // Nobody reads the answer of a client that left (a search typed over, a window closed): its
    // failure, most often the cancellation itself, is no fault of the core.
    level = logx::Level::Info;
    message = "api call ended, client gone";
  }
  if (elapsed >= kSlow && !IsStream(name) && level < logx::Level::Warn) {
    level = logx::Level::Warn;
    message = "api call slow";
  }
  if (r.context.Done()) attrs.emplace_back("client_gone", true);
  app_.log.Write(level, message, std::move(attrs));
}

}  // namespace orvane::api
