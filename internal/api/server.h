// The local HTTP API: every call is a POST to /v1/<area>/<action> on the loopback address with a
// bearer token and a JSON body, answered with JSON or with the error envelope
//   {"error":{"code":"...","message":"..."}}
//
// The daemon builds one Server, registers nothing itself, and serves Handler() on 127.0.0.1:
//
//   api::Services services{.log = app->Log(), .events = feed.get(), .core = app.get()};
//   api::Server api(services, token, shutdown);
//   auto http = TRY(httpx::Server::Listen("127.0.0.1", port, api.Handler(), options));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpx/server.h"
#include "logx/log.h"

namespace orvane::core {
class App;
}

namespace orvane::api {

// One event as the event stream forwards it.
struct Event {
  int64_t seq = 0;
  std::string type;
  int64_t ts = 0;    // Unix seconds
  std::string data;  // the payload as JSON text; empty when the event has none
};

// One subscriber's queue on the core's event bus. Dropping it cancels the subscription.
class EventQueue {
 public:
  enum class Wait { Event, Closed, TimedOut };
  virtual ~EventQueue() = default;
  // Waits for the next event until `until`. Closed once the bus dropped the subscriber and every
  // queued event was taken; TimedOut also when `ctx` ended first.
  virtual Wait Next(const Context& ctx, std::chrono::steady_clock::time_point until, Event& out) = 0;
};

// What the event stream needs of the core's event bus.
class EventFeed {
 public:
  virtual ~EventFeed() = default;
  // A queue that first holds the remembered events newer than `since` (none for since <= 0).
  virtual std::unique_ptr<EventQueue> Subscribe(int64_t since) = 0;
  virtual int64_t LastSeq() = 0;
};

// How an error of another component is answered. The first rule whose `match` is found in the
// error's chain decides; rules are tried in the order given.
struct ErrorRule {
  enum class Message {
    Whole,     // the error's full text, wrapping prefixes included
    Own,       // the matched error's own message, without prefixes or causes
    NotFound,  // "不存在或已被删除"
  };
  const ErrorKind* match = nullptr;
  int status = 500;
  std::string code;
  Message message = Message::Whole;
};

// What the API uses of the core. The core fills it in; everything but `log` may stay empty until
// the component behind it exists.
struct Services {
  logx::Log log;
  EventFeed* events = nullptr;    // not owned; must outlive the Server
  std::vector<ErrorRule> errors;  // errors of other components the API recognises
  std::chrono::milliseconds pingEvery{std::chrono::seconds(15)};  // event stream keep-alive
  std::function<std::chrono::steady_clock::time_point()> clock;   // call durations; steady_clock by default

  // The core object, not owned; it must outlive the Server. The routes that work on its
  // components are registered only when it is given.
  core::App* core = nullptr;
};

class StatusWriter;

// The body limits of routes: most take a few short fields; those that take texts, lists or
// settings may be given up to the server's whole limit.
inline constexpr size_t kShortBody = 64 << 10;
inline constexpr size_t kLongBody = 16 << 20;

// The answer a failed call gets.
struct APIError {
  int status = 500;
  std::string code;
  std::string message;
};

class Server {
 public:
  using RawHandler = std::function<void(httpx::ResponseWriter&, const httpx::Request&)>;

  // Builds the server and registers its routes. An empty token refuses every call; `shutdown`
  // (may be empty) asks the daemon to stop and must not block.
  Server(Services services, std::string token, std::function<void()> shutdown);

  // The entry handler every request passes.
  httpx::Handler Handler() const;
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) const;

  // Adds a route under "/v1/" + name. Routes are registered before serving and never change
  // while the server runs. A body longer than `maxBody` is refused with 413 before it is
  // parsed (and, when the client says its length, before it is read).
  void Register(std::string_view name, RawHandler handler, size_t maxBody = kShortBody);

  // A typed route: decodes the body into In, runs the operation and answers its result as JSON,
  // or its error as the envelope. Defined in api/handle.h.
  template <typename In, typename Op>
  RawHandler Handle(Op op) const;

  // The checks every call must pass, made on the headers alone (Host, token, method, and the
  // route's body limit against the length the client gives): a request that fails them is
  // answered without its body being read. For httpx::Options::admit.
  bool Admits(const httpx::Request& r) const;
  // The options the API is served with: callers checked on their headers, a few bodies read at a
  // time, calls and open streams bounded apart, and the envelope for a call that finds them all
  // taken.
  httpx::Options HTTPOptions() const;

  APIError ToAPIError(const Error& err) const;
  void WriteErr(httpx::ResponseWriter& w, const Error& err) const;
  bool Authorized(const httpx::Request& r) const;

 private:
  void Routes();
  void Dispatch(StatusWriter& w, const httpx::Request& r) const;
  void RecoverCall(StatusWriter& w, const httpx::Request& r, std::string_view what) const;
  void LogCall(StatusWriter& w, const httpx::Request& r, std::chrono::steady_clock::time_point start) const;
  void EventStream(httpx::ResponseWriter& w, const httpx::Request& r) const;
  // Route groups, each registering the routes of one area (routes_<area>.cpp).
  void SystemRoutes();
  void SettingsRoutes();
  void ProviderRoutes();
  void JobRoutes();
  void SyncRoutes();
  void AgentRoutes();
  void ConnectorRoutes();
  void LibraryRoutes();
  void LibraryGitRoutes();
  std::chrono::steady_clock::time_point Now() const;

  Services app_;
  std::string token_;
  std::function<void()> shutdown_;
  struct Route {
    RawHandler handler;
    size_t maxBody = 0;
  };
  const Route* FindRoute(std::string_view path) const;
  bool OverLimit(const Route& route, const httpx::Request& r) const;

  std::map<std::string, Route, std::less<>> mux_;  // keyed by the full path
};

// How many calls may read their bodies (up to 16 MiB each) at once; the rest wait their turn.
inline constexpr int kMaxBodyReaders = 4;
// How many calls, and apart from them how many open streams (events, chat), run at once; a call
// past either gets 503 "overloaded".
inline constexpr int kMaxCalls = 64;
inline constexpr int kMaxStreams = 32;

// True for the Host values of this machine's loopback: localhost, 127.0.0.1 and ::1, with or
// without a port.
bool LoopbackHost(std::string_view host);

// The route name of a request path: the path without its leading "/v1/".
std::string_view CallName(std::string_view path);

// True for the routes that answer with a stream of lines for as long as the client wants.
bool IsStream(std::string_view name);

}  // namespace orvane::api
