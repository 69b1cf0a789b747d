/*
 * Carries each API call from the HTTP server to its handler and back. Serve wraps the writer in a
 * StatusWriter, Dispatch checks host, token, method, path and size before it runs the handler, and
 * LogCall reports what the recorder saw, also after a throw. Errors leave through WriteErr, which
 * shares one JSON envelope and notes the error for the log. HTTPOptions hands the server the same
 * checks as a yes or no, along with the limits on concurrent work.
 */
#include "api/frame.h"

#include <boost/stacktrace.hpp>
#include <charconv>

#include "api/calllog.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::api {
namespace {

// Go-style host:port split; false when the value has no port to split off.
bool SplitHostPort(std::string_view hostport, std::string_view& host) {
  // A bracketed IPv6 address counts as split only when a port follows: "[::1]:8080" gives "::1",
  // while "[::1]" alone returns false.
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return false;
    host = hostport.substr(1, close - 1);
    return true;
  }
  auto colon = hostport.rfind(':');
  // More than one colon means a bare IPv6 address such as "::1", whose last group must not be
  // taken for a port.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return false;
  host = hostport.substr(0, colon);
  return true;
}

// Compares in a time that depends on the length only, never on where the first difference is.
bool SameToken(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  // volatile keeps the compiler from turning the loop into one that stops early; diff gathers the
  // differing bits of all bytes and stays 0 only when every pair is equal.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff = diff | static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

}  // namespace

// Compares text and looks nothing up, so a name that merely resolves to this machine is refused,
// as is a missing Host header. The port is ignored.
bool LoopbackHost(std::string_view value) {
  std::string_view host = value;
  if (!SplitHostPort(value, host)) host = value;
  // Strips the brackets left on when there was no port to split off, so "[::1]" becomes "::1". A
  // value of brackets alone becomes empty and matches nothing.
  auto first = host.find_first_not_of("[]");
  host = first == std::string_view::npos ? std::string_view()
                                         : host.substr(first, host.find_last_not_of("[]") - first + 1);
  std::string lower(host);
  // std::tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "::1" || lower == "127.0.0.1" || lower == "localhost";
}

// Has three outcomes: an error for an unreadable or malformed body, nullopt for an empty or blank
// one, and otherwise the parsed value. Callers must tell nullopt from a value before using it.
Result<std::optional<json::Value>> ReadBody(const httpx::Request& r) {
  if (r.bodyStatus != httpx::BodyStatus::Complete) return std::unexpected(BadRequest("请求体读取失败或过大"));
  std::string_view body = textutil::TrimAscii(r.body);
  if (body.empty()) return std::optional<json::Value>();
  auto value = json::Parse(body);
  if (!value) return std::unexpected(BadRequest("JSON 格式错误：{}", value.error().Text()));
  return std::optional<json::Value>(std::move(*value));
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header is set before WriteHeader sends the status. A failed write is ignored, because by
// then no other answer can take the place of this one.
void WriteEncoded(httpx::ResponseWriter& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
}

Server::Server(Services services, std::string token, std::function<void()> shutdown)
    : app_(std::move(services)), token_(std::move(token)), shutdown_(std::move(shutdown)) {
  // Appended behind the caller's rules: the first match wins, so the caller can override how a
  // core error is answered.
  for (auto& rule : CoreErrors()) app_.errors.push_back(std::move(rule));
  Routes();
}

// The handler holds a bare `this`, so the Server must stay alive and in place for as long as the
// handler is in use.
httpx::Handler Server::Handler() const {
  return [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); };
}

// Registering a name again replaces its route. Nothing locks mux_ here or in FindRoute, so
// registration has to be over before calls are served.
void Server::Register(std::string_view name, RawHandler handler, size_t maxBody) {
  mux_.insert_or_assign("/v1/" + std::string(name), Route{std::move(handler), maxBody});
}

const Server::Route* Server::FindRoute(std::string_view path) const {
  auto route = mux_.find(path);
  return route == mux_.end() ? nullptr : &route->second;
}

// The length the client gives or the body read, against the route's limit. A route that takes
// the server's whole limit leaves it to the server, which reads up to it.
bool Server::OverLimit(const Route& route, const httpx::Request& r) const {
  if (route.maxBody >= kLongBody) return false;
  if (r.body.size() > route.maxBody) return true;
  // The announced length allows a refusal before any body is there. It counts only if the whole
  // header is a decimal number; a missing or malformed one refuses nothing. With a limit of 1000,
  // "1000" passes and "1001" does not.
  std::string_view given = r.headers.Get("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), length);
  return ec == std::errc() && end == given.data() + given.size() && length > route.maxBody;
}

std::chrono::steady_clock::time_point Server::Now() const {
  return app_.clock ? app_.clock() : std::chrono::steady_clock::now();
}

void Server::Serve(httpx::ResponseWriter& w, const httpx::Request& r) const {
  auto start = Now();
  StatusWriter recorder(w);
  try {
    Dispatch(recorder, r);
  } catch (const std::exception& e) {
    RecoverCall(recorder, r, e.what());
  } catch (...) {
    RecoverCall(recorder, r, "unknown exception");
  }
  LogCall(recorder, r, start);
}

// The checks run before the routing, so an unknown path without a token is 401, not 404.
void Server::Dispatch(StatusWriter& w, const httpx::Request& r) const {
  // Set before the checks, so that refusals carry these headers too.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (!LoopbackHost(r.headers.Get("Host"))) return WriteErr(w, CodedError(ErrBadHost, "只接受本机地址访问"));
  if (!Authorized(r)) return WriteErr(w, CodedError(ErrUnauthorized, "缺少或错误的访问令牌"));
  if (r.method != "POST") {
    // Must come before WriteErr, which sends the status and the headers with it.
    w.Header().Set("Allow", "POST");
    return WriteErr(w, CodedError(ErrMethodNotAllowed, "所有接口都使用 POST"));
  }
  const Route* route = FindRoute(r.path);
  if (route == nullptr) return WriteErr(w, NotFound("没有这个接口：{}", r.path));
  if (OverLimit(*route, r)) return WriteErr(w, CodedError(ErrTooLarge, "请求体过大"));
  route->handler(w, r);
}

// Mirrors the checks of Dispatch without writing an answer; a change to one belongs in the other.
// An unknown path passes, as it has no limit to be held to, and Dispatch answers it with 404.
bool Server::Admits(const httpx::Request& r) const {
  if (!LoopbackHost(r.headers.Get("Host")) || !Authorized(r) || r.method != "POST") return false;
  const Route* route = FindRoute(r.path);
  return route == nullptr || !OverLimit(*route, r);
}

httpx::Options Server::HTTPOptions() const {
  return {
      .admit = [this](const httpx::Request& r) { return Admits(r); },
      .maxBodyReaders = kMaxBodyReaders,
      .maxHandlers = kMaxCalls,
      .isStream = [](const httpx::Request& r) { return IsStream(CallName(r.path)); },
      .maxStreams = kMaxStreams,
      .full =
          [this](httpx::ResponseWriter& w, const httpx::Request&) {
            // This answer does not go through Serve, so it sets the common headers itself and
            // LogCall never sees it.
            w.Header().Set("Cache-Control", "no-store");
            w.Header().Set("X-Content-Type-Options", "nosniff");
            WriteErr(w, CodedError(ErrOverloaded, "服务繁忙，请稍后再试"));
          },
  };
}

bool Server::Authorized(const httpx::Request& r) const {
  // Without a configured token everyone is refused; otherwise a bare "Bearer " would match the
  // empty token.
  if (token_.empty()) return false;
  std::string_view value = r.headers.Get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme must match exactly, including case and the single space.
  if (!value.starts_with(kScheme)) return false;
  return SameToken(value.substr(kScheme.size()), token_);
}

void Server::WriteErr(httpx::ResponseWriter& w, const Error& err) const {
  APIError answer = ToAPIError(err);
  // Handlers see a plain ResponseWriter, so the recorder is found by its type. Storing the error
  // is what makes LogCall report the call as failed; any other writer is simply answered.
  if (auto* recorder = dynamic_cast<StatusWriter*>(&w)) recorder->err = answer;
  json::Value envelope;
  envelope["error"]["code"] = answer.code;
  envelope["error"]["message"] = answer.message;
  WriteEncoded(w, answer.status, textutil::EscapeJSONForHTML(json::detail::Dump(envelope)));
}

// A handler that throws must not take the server down: the call ends with a 500 if nothing was
// sent yet, and the failure is logged with where it was caught.
void Server::RecoverCall(StatusWriter& w, const httpx::Request& r, std::string_view what) const {
  app_.log.Error("api handler panic",
                 {{"path", CallName(r.path)},
                  {"recover", what},
                  {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
  // Once a status is out it can't be changed, and an error envelope would end up inside the body
  // already begun. The client gets a general message; the exception text goes to the log only.
  if (w.status == 0) WriteErr(w, CodedError(ErrInternal, "内部错误，详情见日志"));
}

}  // namespace orvane::api
