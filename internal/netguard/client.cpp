// The guarded HTTP client on libcurl. Redirects are followed here, not by curl, so that every
// target is classified before anything is sent to it; direct connections are pinned to addresses
// from our own resolver and inspected again when their socket is opened.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "netguard/curl_share.h"
#include "netguard/internal.h"
#include "textutil/ascii.h"

namespace orvane::netguard {
namespace {

using textutil::AsciiEqualFold;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// curl counts the TLS handshake in its connect phase: the dial's 20 seconds plus the handshake's 12.
constexpr auto kConnectLimit = 20s + 12s;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 30;
// A chain is at most this many requests: the first and nine redirects.
constexpr int kMaxRequests = 10;
// A chain that stays on its origin: the first request and four redirects.
constexpr int kMaxSameOriginRequests = 5;

enum class Route { Direct, Strict, Proxied };

// "Get", "Post": how an HTTP client names the request in front of its errors.
std::string Op(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

void DropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return AsciiEqualFold(h.first, n); });
  });
}

// One request and its response, without redirects.
struct Exchange {
  std::string method;
  Target target;
  Headers headers;
  std::string body;
  size_t maxBody = 0;
  bool keepPartial = false;
  const std::function<Status(const Response&)>* onHead = nullptr;
  const std::function<Status(std::string_view)>* onBody = nullptr;
  const std::function<Result<size_t>(char*, size_t)>* bodySource = nullptr;
  int64_t bodySize = 0;
  std::chrono::milliseconds idleTimeout{0};
  Route route = Route::Strict;
  bool anyAddress = false;
  std::string proxy;
  std::optional<Clock::time_point> deadline;
};

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;
  bool cutShort = false;
  std::string location;  // the absolute redirect target, when the reply is a redirect
  Clock::time_point headersAt;
};

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one curl transfer, reached from its callbacks.
class Transfer {
 public:
  Transfer(const Context& ctx, const Exchange& ex, std::chrono::milliseconds headerTimeout)
      : ctx_(ctx), ex_(ex), headerTimeout_(headerTimeout) {}

  Result<Reply> Run(std::shared_ptr<CurlShare> pool, const Resolver& resolve);
  // True when the transfer failed because the caller's onHead or onBody said stop.
  bool StoppedByCaller() const { return callerError_.has_value(); }

 private:
  void SetRequest(CURL* c);
  static size_t OnRead(char* into, size_t size, size_t n, void* self);
  void PinAddresses(CURL* c, const Resolver& resolve);
  Error Failure(CURLcode rc) const;

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr);

  const Context& ctx_;
  const Exchange& ex_;
  std::chrono::milliseconds headerTimeout_;
  Clock::time_point start_ = Clock::now();
  std::unique_ptr<curl_slist, CurlFree> headerList_;
  std::unique_ptr<curl_slist, CurlFree> resolveList_;
  char errorText_[CURL_ERROR_SIZE] = {};

  Reply reply_;
  int lineStatus_ = 0;
  bool headersDone_ = false;
  bool headerTimedOut_ = false;
  bool idleTimedOut_ = false;
  Clock::time_point lastByte_;  // the last body byte, or the end of the headers
  bool refused_ = false;
  bool final_ = false;  // the headers read are the final answer's, not a redirect's
  std::optional<Error> callerError_;
};

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response: an interim one may have come before
    t.reply_.headers.clear();
    auto space = line.find(' ');
    t.lineStatus_ =
        space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (textutil::TrimAscii(line).empty()) {
    if (t.lineStatus_ >= 200 && !t.headersDone_) {
      t.headersDone_ = true;
      t.reply_.headersAt = Clock::now();
      t.lastByte_ = t.reply_.headersAt;
      bool hasLocation = std::any_of(t.reply_.headers.begin(), t.reply_.headers.end(), [](const auto& h) {
        return AsciiEqualFold(h.first, "Location") && !h.second.empty();
      });
      t.final_ = !(IsRedirect(t.lineStatus_) && hasLocation);
      if (t.final_ && t.ex_.onHead) {
        Response head{.status = t.lineStatus_, .url = t.ex_.target.url, .headers = t.reply_.headers};
        if (auto st = (*t.ex_.onHead)(head); !st) {
          t.callerError_ = st.error();
          return 0;  // stops the transfer before its body
        }
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.reply_.headers.emplace_back(textutil::TrimAscii(line.substr(0, colon)),
                                  textutil::TrimAscii(line.substr(colon + 1)));
  }
  return size * n;
}

size_t Transfer::OnRead(char* into, size_t size, size_t n, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  auto got = (*t.ex_.bodySource)(into, size * n);
  if (!got) {
    t.callerError_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  std::string_view chunk(data, size * n);
  t.lastByte_ = Clock::now();
  if (t.ex_.onBody) {
    if (!t.final_) return chunk.size();  // a redirect's own body is of no use
    if (t.lineStatus_ >= 200 && t.lineStatus_ < 300) {
      if (auto st = (*t.ex_.onBody)(chunk); !st) {
        t.callerError_ = st.error();
        return 0;
      }
      return chunk.size();
    }
    // Any other answer is kept whole below, so its error text can be read.
  }
  size_t limit = t.ex_.maxBody;
  if (limit > 0 && t.reply_.body.size() + chunk.size() > limit) {
    t.reply_.body.append(chunk.substr(0, limit - t.reply_.body.size()));
    t.reply_.truncated = true;
    return 0;  // stops the transfer; what was kept is the answer
  }
  t.reply_.body.append(chunk);
  return chunk.size();
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(self);
  if (t.ctx_.Done()) return 1;
  if (t.headerTimeout_.count() > 0 && !t.headersDone_ && Clock::now() - t.start_ > t.headerTimeout_) {
    t.headerTimedOut_ = true;
    return 1;
  }
  if (t.ex_.idleTimeout.count() > 0 && t.headersDone_ && Clock::now() - t.lastByte_ > t.ex_.idleTimeout) {
    t.idleTimedOut_ = true;
    return 1;
  }
  return 0;
}

// The last word on a direct connection: the numeric address curl is about to dial.
curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(self);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (addr->family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr;
  if (addr->family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr;
  AddrClass c =
      raw && inet_ntop(addr->family, raw, text, sizeof text) ? ClassifyIP(text) : AddrClass::Blocked;
  if (!t.ex_.anyAddress &&
      (c == AddrClass::Blocked || (c == AddrClass::Private && t.ex_.route == Route::Strict))) {
    t.refused_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void Transfer::SetRequest(CURL* c) {
  curl_slist* list = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : ex_.headers) {
    hasContentType = hasContentType || AsciiEqualFold(name, "Content-Type");
    // "Name;" is how curl is told to send a header with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  if (ex_.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (ex_.bodySource) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex_.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex_.bodySize));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  } else if (ex_.method != "GET" || !ex_.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex_.method.c_str());
    if (!ex_.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex_.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex_.body.data());
      // curl would otherwise claim a form; the body is what the caller says it is.
      if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    }
  }
  headerList_.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
}

// Connects to exactly the addresses our resolver gives now; the socket check then sees them.
void Transfer::PinAddresses(CURL* c, const Resolver& resolve) {
  if (ex_.target.hostIsIP || ex_.anyAddress) return;
  auto addresses = resolve(ctx_.WithTimeout(kConnectLimit), ex_.target.host);
  if (addresses.empty()) return;  // curl looks the name up itself; the socket check still applies
  std::string entry = ex_.target.host + ":" + ex_.target.port + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  }
  resolveList_.reset(curl_slist_append(nullptr, entry.c_str()));
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolveList_.get());
}

Error Transfer::Failure(CURLcode rc) const {
  if (callerError_) return *callerError_;
  if (refused_) return Error(ErrBlocked);
  if (headerTimedOut_) return Error(ErrTimeout, "timeout awaiting response headers");
  if (idleTimedOut_)
    return Error(ErrTimeout,
                 fmt::format("no data for {} ms after the response headers", ex_.idleTimeout.count()));
  if (auto st = ctx_.Err(); !st) return st.error();
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error(ErrTimeout, "request timed out");
  std::string text = errorText_[0] ? errorText_ : curl_easy_strerror(rc);
  if (rc == CURLE_COULDNT_RESOLVE_HOST) return Error(ErrNoSuchHost, std::move(text));
  if (rc == CURLE_COULDNT_CONNECT) return Error(ErrCannotConnect, std::move(text));
  return Error(std::move(text));
}

Result<Reply> Transfer::Run(std::shared_ptr<CurlShare> pool, const Resolver& resolve) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return Fail("cannot make an HTTP transfer");
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, ex_.target.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(c, CURLOPT_SHARE, pool->Handle());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // The route is decided here, never by curl's own reading of the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_PROXY, ex_.route == Route::Proxied ? ex_.proxy.c_str() : "");
  if (ex_.route != Route::Proxied) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    PinAddresses(c, resolve);
  }
  if (ex_.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ex_.deadline - Clock::now());
    if (left.count() <= 0)
      return Fail(ctx_.Expired() ? Error(ErrDeadlineExceeded) : Error(ErrTimeout, "request timed out"));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
  }
  SetRequest(c);

  CURLcode rc = curl_easy_perform(c);
  bool broken = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2_STREAM ||
                rc == CURLE_BAD_CONTENT_ENCODING;
  if (ex_.keepPartial && broken && !reply_.body.empty() && !callerError_ && !refused_ && ctx_.Err()) {
    reply_.cutShort = true;
  } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply_.truncated)) {
    return Fail(Failure(rc));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply_.status = static_cast<int>(status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    reply_.location = location;
  return std::move(reply_);
}

// The exchange with the jar's cookies for its target added to any the caller set.
Exchange WithCookies(const Exchange& ex, const CookieJar& jar) {
  std::string cookies = jar.HeaderFor(ex.target, std::chrono::system_clock::now());
  if (cookies.empty()) return ex;
  Exchange hop = ex;
  auto given = std::find_if(hop.headers.begin(), hop.headers.end(),
                            [](const auto& h) { return AsciiEqualFold(h.first, "Cookie"); });
  if (given == hop.headers.end()) {
    hop.headers.emplace_back("Cookie", std::move(cookies));
  } else {
    given->second += (given->second.empty() ? "" : "; ") + cookies;
  }
  return hop;
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

struct Client::State {
  Policy policy = Policy::DenyPrivate;
  std::string fixedProxy;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds headerTimeout{0};
  Resolver resolve;

  mutable Mutex mu;
  // The kept connections of each route, shared by its concurrent transfers. Addresses are
  // resolved and pinned here, so the shares keep no name lookups.
  mutable std::array<std::shared_ptr<CurlShare>, 3> pools GUARDED_BY(mu);

  std::shared_ptr<CurlShare> PoolFor(Route route) const {
    MutexLock lock(mu);
    auto& pool = pools[static_cast<size_t>(route)];
    if (!pool) pool = std::make_shared<CurlShare>();
    return pool;
  }

  std::string ProxyFor(const Target& target) const {
    return fixedProxy.empty() ? EnvironmentProxy(target) : fixedProxy;
  }

  // Ok when the chain may go on to next; strict requests may not enter the private network.
  Status CheckRedirect(const Context& ctx, const Target& next, bool strict, int requestsMade) const {
    if (requestsMade >= kMaxRequests) return Fail(ErrTooManyRedirects);
    if (policy == Policy::AnyAddress) return Ok();
    AddrClass c = ClassifyTarget(ctx, next, resolve);
    if (c == AddrClass::Blocked || (c == AddrClass::Private && strict)) return Fail(ErrBlocked);
    return Ok();
  }
};

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Client NewClient(std::string_view proxy, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds headerTimeout, Policy policy, Resolver resolve) {
  CurlGlobalInit();
  Client client;
  client.state_ = std::make_shared<Client::State>();
  auto& s = *client.state_;
  s.policy = policy;
  s.timeout = timeout;
  s.headerTimeout = headerTimeout;
  s.resolve = std::move(resolve);

  // A fixed proxy is any link with a host, whatever its scheme (http, https, socks5, ...).
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!proxy.empty() &&
      curl_url_set(u.get(), CURLUPART_URL, std::string(proxy).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (host && *host) s.fixedProxy = proxy;
  }
  curl_free(host);
  return client;
}

Client Client::WithCookieJar() const {
  Client copy = *this;
  copy.jar_ = std::make_shared<CookieJar>();
  return copy;
}

void Client::CloseIdleConnections() const {
  MutexLock lock(state_->mu);
  for (auto& pool : state_->pools) pool.reset();  // transfers in flight keep theirs alive
}

Result<Response> Client::Do(const Request& req) const {
  const State& s = *state_;
  const Context& ctx = req.ctx;
  // Parsed before the exchange is made: a failure returns from the middle of no initialiser.
  Target target = TRY(ParseTarget(req.url));
  Exchange ex{.method = req.method,
              .target = std::move(target),
              .headers = req.headers,
              .body = req.body,
              .maxBody = req.maxBody,
              .keepPartial = req.keepPartial,
              .onHead = req.onHead ? &req.onHead : nullptr,
              .onBody = req.onBody ? &req.onBody : nullptr,
              .bodySource = req.bodySource ? &req.bodySource : nullptr,
              .bodySize = req.bodySize,
              .idleTimeout = req.idleTimeout,
              .anyAddress = s.policy == Policy::AnyAddress};
  const Target first = ex.target;
  bool strict = false;
  if (!ex.anyAddress) {
    AddrClass c = ClassifyTarget(ctx, ex.target, s.resolve);
    if (c == AddrClass::Blocked || (c == AddrClass::Private && s.policy == Policy::DenyPrivate))
      return Fail(ErrBlocked);
    // Only a private link the policy allows is relaxed; everything else may not reach private hosts.
    strict = !(c == AddrClass::Private && s.policy == Policy::AllowPrivate);
  }
  ex.deadline = ctx.Deadline();
  if (s.timeout.count() > 0)
    ex.deadline = std::min(ex.deadline.value_or(Clock::time_point::max()), Clock::now() + s.timeout);
  auto fail = [&](Error err, const Target& at) {
    return WrapFail(std::move(err), "{} \"{}\"", Op(req.method), at.url);
  };

  for (int made = 1;; ++made) {
    ex.proxy = s.ProxyFor(ex.target);
    ex.route = !ex.proxy.empty() ? Route::Proxied : strict ? Route::Strict : Route::Direct;
    Exchange hop = jar_ ? WithCookies(ex, *jar_) : ex;
    Transfer transfer(ctx, hop, s.headerTimeout);
    auto reply = transfer.Run(s.PoolFor(ex.route), s.resolve);
    if (!reply) return transfer.StoppedByCaller() ? Fail(reply.error()) : fail(reply.error(), ex.target);
    if (jar_) jar_->Store(reply->headers, ex.target, std::chrono::system_clock::now());
    auto answer = [&] {
      return Response{.status = reply->status,
                      .url = ex.target.url,
                      .headers = std::move(reply->headers),
                      .body = std::move(reply->body),
                      .truncated = reply->truncated,
                      .cutShort = reply->cutShort,
                      .headersAt = reply->headersAt};
    };
    if (!IsRedirect(reply->status) || reply->location.empty() || req.bodySource) return answer();

    auto next = ParseTarget(reply->location);
    if (req.redirects == Redirects::SameOrigin &&
        (!next || made >= kMaxSameOriginRequests || next->scheme != first.scheme ||
         next->host != first.host || next->port != first.port)) {
      return answer();
    }
    if (!next) return fail(next.error(), ex.target);
    if (auto st = s.CheckRedirect(ctx, *next, strict, made); !st) return fail(st.error(), *next);

    // A redirect after a form is fetched with GET, as browsers do; 307 and 308 repeat the request.
    if (reply->status <= 303 && ex.method != "GET" && ex.method != "HEAD") {
      ex.method = "GET";
      ex.body.clear();
      DropHeaders(ex.headers, {"Content-Type", "Content-Length"});
    }
    // Credentials are for the host they were given to.
    if (next->host != ex.target.host)
      DropHeaders(ex.headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    ex.target = std::move(*next);
  }
}

}  // namespace orvane::netguard
