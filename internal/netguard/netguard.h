// Outbound HTTP that cannot be turned against the machine it runs on.
//
// Links come from users and chat messages, so a link, a name it resolves to or a redirect it
// answers with must never make the core talk to this computer, to link-local and cloud-metadata
// endpoints, or (where the caller says so) to the private network. The rules are enforced on the
// link, on every redirect target, and on the numeric address of every direct connection, so a
// name that resolves differently at connect time than at check time is still caught.
//
//   auto client = NewClient(settings.proxy, 60s, 30s, Policy::DenyPrivate);
//   auto res = client.Do({.url = link, .ctx = ctx, .maxBody = 12 << 20});
//   if (!res && IsError(res.error(), ErrBlocked)) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::netguard {

// Every refusal, wherever it happens; recognised by identity also inside a wrapped error.
inline constexpr ErrorKind ErrBlocked{"目标地址指向本机、内网或链路本地地址，已拒绝访问"};
inline constexpr ErrorKind ErrScheme{"只支持 http / https 链接"};
inline constexpr ErrorKind ErrNoHost{"链接缺少主机名"};
inline constexpr ErrorKind ErrTooManyRedirects{"重定向次数过多"};
// The server did not answer in time: no headers within the client's header limit, the whole
// request over its limit, or a body that went silent for the request's idle limit.
inline constexpr ErrorKind ErrTimeout{"timeout"};
// The host name has no address: no such name, or no way to ask for it.
inline constexpr ErrorKind ErrNoSuchHost{"no such host"};
// No connection could be made to the host's addresses: refused, or no route to them.
inline constexpr ErrorKind ErrCannotConnect{"cannot connect"};

enum class Policy : int {
  AllowPrivate = 0,  // a link that itself points into the private network may be fetched
  DenyPrivate = 1,   // private targets are refused like blocked ones
  // Any address at all, this machine included. Only for services the user configured by hand (a
  // model server on this computer or the home network), never for links that come from outside.
  AnyAddress = 2,
};

enum class Redirects : int {
  Follow,  // up to nine redirects, each target checked like the first link
  // Only to the same scheme, host and port, and at most four of them; any other redirect is
  // answered as it came (its 3xx status is the response), so a key or a prompt never travels to
  // another host or from https down to http.
  SameOrigin,
};

// Resolves a host name to numeric addresses ("192.0.2.1", "2001:db8::1"); an empty list when it
// cannot. Every name the client looks up goes through one, so tests can give their own.
using Resolver = std::function<std::vector<std::string>(const Context& ctx, const std::string& host)>;

// The system resolver; it gives up when the context ends.
const Resolver& SystemResolver();

// Ok for a public or private target; ErrScheme, ErrNoHost, or ErrBlocked for a blocked one.
Status CheckURL(const Context& ctx, std::string_view link, const Resolver& resolve = SystemResolver());

// True when the link is http(s) and its host is private or resolves only to private addresses.
bool IsPrivateURL(const Context& ctx, std::string_view link, const Resolver& resolve = SystemResolver());

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string url;  // where the last redirect led
  Headers headers;
  std::string body;
  bool truncated = false;
  bool cutShort = false;  // the connection ended before the whole body came (see Request::keepPartial)
  std::chrono::steady_clock::time_point headersAt;  // when the final answer's headers were complete

  // The first value of the header, matched without regard to case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Context ctx;
  // The body is cut after this many bytes (Response::truncated tells); 0 keeps all of it.
  size_t maxBody = 0;
  Redirects redirects = Redirects::Follow;
  // A body that breaks off (the server closes before its announced length, a read error) is
  // returned as far as it came, with Response::cutShort; a failure only when nothing came.
  bool keepPartial = false;
  // For a body that should not be held in memory. onHead sees the final response's status and
  // headers (no body) before a byte of its body is read; onBody then gets the body piece by piece
  // instead of Response::body when the answer is a 2xx (any other answer is kept whole in
  // Response::body, so its error text can be read). A failure of either ends the transfer at once
  // and is what Do returns, as it is.
  std::function<Status(const Response& head)> onHead;
  std::function<Status(std::string_view piece)> onBody;
  // For a request body that should not be held in memory, sent in place of `body`: bodySize
  // bytes in all, read piece by piece; each call fills at most `room` bytes of `into` and says
  // how many it wrote (0 only at the end). Such a request follows no redirect, since its body
  // cannot be sent a second time: the redirect is the answer.
  std::function<Result<size_t>(char* into, size_t room)> bodySource;
  int64_t bodySize = 0;
  // Once the headers came, the transfer ends with ErrTimeout when no byte of the body arrives
  // for this long; 0 waits as long as the other limits allow.
  std::chrono::milliseconds idleTimeout{0};
};

class CookieJar;

// Safe for concurrent use; copies share their connections.
class Client {
 public:
  Result<Response> Do(const Request& req) const;
  // A copy that shares this client's connections and keeps the cookies its responses set in a
  // fresh jar of its own, sending them back on later requests and redirects to the hosts and
  // paths they were set for. The jar lives in memory as long as the copy and its copies do.
  Client WithCookieJar() const;
  // Closes connections kept for reuse; requests in flight finish on theirs.
  void CloseIdleConnections() const;

 private:
  Client() = default;  // only NewClient makes one
  friend Client NewClient(std::string_view, std::chrono::milliseconds, std::chrono::milliseconds, Policy,
                          Resolver);
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<CookieJar> jar_;
};

// Sets libcurl up for the process; every user of libcurl calls it before its first transfer,
// and only the first call does anything.
void CurlGlobalInit();

// Whether an HTTP status sends the client on to the address in its Location header.
bool IsRedirect(long status);

// proxy: the configured proxy; when it is not a link with a host, each request takes the proxy the
// environment names for it, if any. timeout bounds a whole request with its redirects and body,
// headerTimeout the wait for response headers; zero means no limit.
Client NewClient(std::string_view proxy, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds headerTimeout, Policy policy, Resolver resolve = SystemResolver());

}  // namespace orvane::netguard
