// The connectors' HTTP client on libcurl. Unlike the guarded client for collected links, it may
// reach this machine: a webhook's callback or a self-hosted chat server is configured by the
// user, not taken from a message.
#include "connector/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/nesting.h"
#include "connector/util.h"
#include "netguard/curl_share.h"
#include "netguard/netguard.h"
#include "textutil/ascii.h"

namespace orvane::connector {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRequests = 5;  // the first and at most four redirects
constexpr long kMaxIdleConnections = 4;
constexpr long kIdleSeconds = 60;
// curl has a single limit for dialing and handshake together, so the two add up to 45 s. Do's own
// deadline can be shorter: a header time-out of 30 s gives the whole request 40 s.
constexpr auto kConnectLimit = std::chrono::seconds(30) + std::chrono::seconds(15);  // dial and TLS handshake
constexpr auto kWholeExtra = std::chrono::seconds(10);
constexpr size_t kJSONAnswerLimit = 8 << 20;

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  // Letters after the first of each part are lowered, so "X-API-KEY" becomes "X-Api-Key". DoJSON
  // relies on this one spelling when it compares names.
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string Op(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

struct URLParts {
  std::string scheme;
  std::string host;      // as written, without brackets for IPv6
  std::string hostPort;  // host and port as written
};

std::optional<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  URLParts parts{.scheme = part(CURLUPART_SCHEME), .host = part(CURLUPART_HOST)};
  if (parts.host.empty()) return std::nullopt;
  std::string port = part(CURLUPART_PORT);
  parts.hostPort = port.empty() ? parts.host : parts.host + ":" + port;
  if (parts.host.starts_with("[")) parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

enum class ProxyMode { Direct, Env, Fixed };

// What all copies of a Client share. options and mode are set in NewClient before the client is
// handed out and are just read afterwards, so they need no lock; share can be replaced while
// requests run.
struct Client::State {
  ClientOptions options;
  ProxyMode mode = ProxyMode::Direct;
  Mutex shareMu;
  std::shared_ptr<netguard::CurlShare> share GUARDED_BY(shareMu);

  // Makes the share on first use and again after CloseIdleConnections dropped it. Each caller
  // holds its own reference.
  std::shared_ptr<netguard::CurlShare> Share() EXCLUDES(shareMu) {
    MutexLock lock(shareMu);
    if (!share) share = std::make_shared<netguard::CurlShare>(netguard::CurlShareOptions{.dns = true});
    return share;
  }
};

namespace {

// What curl's callbacks know about one request. Each redirect step gets a new one, so the header
// time-out starts again per step. It counts from construction and so includes name lookup, dialing
// and TLS.
struct Transfer {
  const Context& ctx;
  Duration headerTimeout;
  size_t maxBody = 0;
  SteadyClock::time_point start = SteadyClock::now();
  HTTPResponse res;
  int lineStatus = 0;
  bool headersDone = false;
  bool headerTimedOut = false;
  bool truncated = false;

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // curl passes on the headers of interim answers too. A new status line drops what came
      // before, so after "HTTP/1.1 100 Continue" and then "HTTP/1.1 200 OK" just the second set
      // remains.
      t.res.headers.clear();
      auto space = line.find(' ');
      t.lineStatus =
          space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (TrimSpace(line).empty()) {
      // The blank line after a 1xx answer does not end the wait, as the real headers are still to
      // come.
      if (t.lineStatus >= 200) t.headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.res.headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view chunk(data, size * n);
    // With maxBody 10 and 8 bytes held, a chunk of 5 adds 2 and stops the transfer. Returning 0
    // makes curl report a write error, and truncated tells Do to take that as success. A body of
    // exactly maxBody bytes is not cut.
    if (t.maxBody > 0 && t.res.body.size() + chunk.size() > t.maxBody) {
      t.res.body.append(chunk.substr(0, t.maxBody - t.res.body.size()));
      t.truncated = true;
      return 0;  // the rest is never read
    }
    t.res.body.append(chunk);
    return chunk.size();
  }

  // curl calls this about once a second when no data moves, so a cancelled context or late headers
  // may be noticed a little afterwards. A non-zero return aborts the transfer, and headerTimedOut
  // records which of the two reasons it was.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.ctx.Done()) return 1;
    if (!t.headersDone && SteadyClock::now() - t.start > t.headerTimeout) {
      t.headerTimedOut = true;
      return 1;
    }
    return 0;
  }
};

}  // namespace

Client NewClient(ClientOptions options) {
  netguard::CurlGlobalInit();
  Client c;
  c.state_ = std::make_shared<Client::State>();
  auto& s = *c.state_;
  if (options.proxy.empty()) {
    s.mode = ProxyMode::Direct;
  } else if (options.proxy == "env") {
    s.mode = ProxyMode::Env;
  } else {
    s.mode = ParseURL(options.proxy) ? ProxyMode::Fixed : ProxyMode::Direct;
  }
  s.options = std::move(options);
  return c;
}

const ClientOptions& Client::Options() const { return state_->options; }

void Client::CloseIdleConnections() const {
  MutexLock lock(state_->shareMu);
  state_->share.reset();  // transfers in flight keep theirs
}

// Follows redirects in its own loop, with a new curl handle for each step. An answer with any
// status, 404 or 500 too, is a success; errors are for requests that got no usable answer. state_
// is used unchecked, so the client must come from NewClient.
Result<HTTPResponse> Client::Do(const Context& ctx, const HTTPRequest& req) const {
  State& s = *state_;
  auto first = ParseURL(req.url);
  if (!first) return Fail("invalid URL");
  // One deadline for all steps together, or the context's if that is earlier.
  auto deadline = SteadyClock::now() +
                  std::chrono::duration_cast<SteadyClock::duration>(s.options.headerTimeout) + kWholeExtra;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);

  // Working copies, since a redirect may change all three. body must also outlive each transfer,
  // because curl keeps just the pointer given as CURLOPT_POSTFIELDS.
  std::string method = req.method, url = req.url, body = req.body;
  for (int made = 1;; ++made) {
    // The share outlives the transfer: curl takes the share's locks while it cleans the transfer
    // up, and after CloseIdleConnections this may be the share's last holder.
    auto share = s.Share();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return Fail("cannot make an HTTP transfer");
    CURL* c = handle.get();
    Transfer t{.ctx = ctx, .headerTimeout = s.options.headerTimeout, .maxBody = req.maxBody};
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit).count()));
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(c, CURLOPT_SHARE, share->Handle());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // Otherwise a proxy's answer to CONNECT would reach OnHeader, and its "200" and blank line
    // would set headersDone before the server has said anything.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // CAINFO replaces curl's default bundle, so the system's certificate directory is named as
    // well to keep its authorities.
    if (!s.options.extraCA.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, s.options.extraCA.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    switch (s.mode) {
      case ProxyMode::Direct:
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment is not asked
        break;
      case ProxyMode::Env:
        break;  // curl reads the proxy variables itself
      case ProxyMode::Fixed:
        curl_easy_setopt(c, CURLOPT_PROXY, s.options.proxy.c_str());
        // An empty list overrides no_proxy from the environment, so the fixed proxy serves every
        // host.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // curl reads a time-out of 0 as no limit, so a spent deadline has to end here. Less than one
    // millisecond rounds down to 0 and counts as spent.
    if (left.count() <= 0)
      return Fail(ctx.Expired() ? Error(ErrDeadlineExceeded) : Error("request timed out"));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));

    std::unique_ptr<curl_slist, CurlFree> headerList;
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : req.headers) {
      hasContentType = hasContentType || textutil::AsciiEqualFold(name, "Content-Type");
      // curl wants a header with an empty value written as "Name;", since "Name:" would remove the
      // header instead.
      list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      // curl adds a form content type to such requests by itself; a name with nothing after the
      // colon takes it out.
      if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    }
    list = curl_slist_append(list, "Expect:");
    headerList.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
      // The header time-out is asked first, since curl reports it merely as an abort by callback.
      // Then the context's own error goes before curl's, so callers can recognise a cancellation.
      if (t.headerTimedOut) return Fail("timeout awaiting response headers");
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      if (rc == CURLE_OPERATION_TIMEDOUT) return Fail("request timed out");
      return Fail("{}", errorText[0] ? errorText : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = static_cast<int>(status);
    char* location = nullptr;
    std::string next;
    // curl resolves a relative Location against the current URL. The text belongs to the handle,
    // which ends with this round, hence the copy in next.
    if (netguard::IsRedirect(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
      next = location;
    }
    if (next.empty() || made >= kMaxRequests) return std::move(t.res);
    auto target = ParseURL(next);
    // Only the same host, as written, is followed; elsewhere the redirect itself is the answer.
    if (!target || target->hostPort != first->hostPort) return std::move(t.res);
    // A POST answered with 301, 302 or 303 goes on as a GET without a body; 307 and 308 keep
    // method and body.
    if (status <= 303 && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
    }
    url = next;
  }
}

// The result has the form ClientOptions::proxy expects. "YES" with no configured proxy gives
// "env"; an unknown word such as "maybe" leaves the kind's flag in force.
std::string ProxyChoice(std::string_view useProxySetting, bool kindProxy, std::string_view configuredProxy) {
  std::string v = textutil::AsciiLower(useProxySetting);
  bool use = kindProxy;
  if (v == "1" || v == "yes" || v == "true") use = true;
  if (v == "0" || v == "no" || v == "false") use = false;
  if (!use) return "";
  return configuredProxy.empty() ? "env" : std::string(configuredProxy);
}

// hostPort leaves out a user name and password as well as path and query. A URL that does not
// parse leaves the place empty.
Error RedactURLError(std::string_view method, std::string_view url, const Error& cause) {
  auto parts = ParseURL(url);
  std::string host = parts ? parts->scheme + "://" + parts->hostPort : "";
  return Wrap(cause, "{} {}", Op(method), host);
}

Error HTTPStatusError(int status, std::string_view body) {
  std::string text = fmt::format("HTTP {}: {}", status, Preview(body, 160));
  return status == 401 ? Error(ErrUnauthorized, std::move(text)) : Error(std::move(text));
}

// Status 0 means that no answer came. Do cuts a body at 8 MiB without saying so, so a JSON object
// cut short shows up as a parse failure when into is set.
JSONResult DoJSON(const Context& ctx, const Client& client, const JSONCall& call) {
  HTTPRequest req{.method = call.method, .url = call.url, .maxBody = kJSONAnswerLimit};
  auto setHeader = [&](std::string name, std::string value) {
    name = CanonicalHeader(name);
    std::erase_if(req.headers, [&](const auto& h) { return h.first == name; });
    req.headers.emplace_back(std::move(name), std::move(value));
  };
  if (call.body) {
    try {
      req.body = call.body->dump();
    } catch (const std::exception& e) {
      return {0, Error(e.what())};
    }
    setHeader("Content-Type", "application/json");
  }
  // Applied after the default, so a caller's "content-type" replaces "application/json" instead of
  // being sent beside it.
  for (const auto& [k, v] : call.headers) setHeader(k, v);
  auto res = client.Do(ctx, req);
  if (!res) return {0, RedactURLError(call.method, call.url, res.error())};
  if (res->status >= 400) return {res->status, HTTPStatusError(res->status, res->body)};
  if (call.into && !TrimSpace(res->body).empty()) {
    // The nesting is checked before the parser runs. into is assigned only when parsing succeeds
    // and keeps its old value otherwise.
    if (!CheckJSONNesting(res->body)) return {res->status, Error("响应解析失败：" + Preview(res->body, 160))};
    try {
      *call.into = nlohmann::json::parse(res->body);
    } catch (const std::exception&) {
      return {res->status, Error("响应解析失败：" + Preview(res->body, 160))};
    }
  }
  return {res->status, std::nullopt};
}

}  // namespace orvane::connector
