// The HTTP side of the chat adapters: clients made per proxy choice and time-out, and one JSON
// call whose errors never show a URL's path or query (tokens travel there).
//
//   auto client = NewClient("env", 30s);
//   Reply reply;
//   int status = TRY(DoJSON(ctx, client, {.method = "POST", .url = url, .body = payload, .into = &reply}));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connector/timing.h"

namespace orvane::connector {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBody = 0;  // 0: keep all; otherwise the rest is never read
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientOptions {
  // "" direct (the environment is ignored), "env" the environment's proxy, else a proxy URL
  // (http://, socks5://, socks5h://); a text that is no URL with a host means direct.
  std::string proxy;
  Duration headerTimeout{30s};
  // A certificate file trusted besides the system's; tests hand their own authority here.
  std::string extraCA;
};

// A shared HTTP client; copies share their connections. Safe for concurrent use.
class Client {
 public:
  Client() = default;
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) const;
  void CloseIdleConnections() const;
  const ClientOptions& Options() const;
  bool Valid() const { return state_ != nullptr; }

 private:
  friend Client NewClient(ClientOptions options);
  struct State;
  std::shared_ptr<State> state_;
};

// At most 4 idle connections, TLS handshake within 15 s, response headers within the time-out,
// the whole request within the time-out plus 10 s; redirects followed only to the same host and
// for fewer than 5 requests, else the redirect is the answer.
Client NewClient(ClientOptions options);
inline Client NewClient(std::string proxy, Duration headerTimeout, std::string extraCA = "") {
  return NewClient(ClientOptions{std::move(proxy), headerTimeout, std::move(extraCA)});
}

// The proxy a connector's clients use: "use_proxy" decides ("1"/"yes"/"true" on,
// "0"/"no"/"false" off, in any case), else the kind's flag; on means the configured proxy or "env".
std::string ProxyChoice(std::string_view useProxySetting, bool kindProxy, std::string_view configuredProxy);

struct JSONCall {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  const nlohmann::json* body = nullptr;  // sent as JSON when given
  nlohmann::json* into = nullptr;        // the decoded answer, when given and not blank
};

// A service answered 401: it refused the credentials the request carried. Adapters decide by
// this identity (or the status), never by the error's text.
inline constexpr ErrorKind ErrUnauthorized{"unauthorized"};

// One JSON exchange: status below 400 succeeds (decoding into `into`), 400 and above fails with
// "HTTP <status>: <preview>" (carrying ErrUnauthorized for 401). The status comes back with the
// error too (0 when nothing was sent).
struct JSONResult {
  int status = 0;
  std::optional<Error> error;
};
JSONResult DoJSON(const Context& ctx, const Client& client, const JSONCall& call);

// The error of an answer with a status of 400 or more: "HTTP <status>: <preview of the body>".
Error HTTPStatusError(int status, std::string_view body);

// The error of a failed exchange with the URL reduced to scheme and host:
// "<Op> <scheme>://<host>: <cause>".
Error RedactURLError(std::string_view method, std::string_view url, const Error& cause);

}  // namespace orvane::connector
