/*
 * Serves git over HTTP by running `git http-backend` once per request and turning its CGI output
 * back into an HTTP answer. The constructor listens on a port the system picks; its handler offers
 * each request to the intercept first, and a body from there is the whole answer, sent before any
 * login check. Otherwise Serve checks the login, runs git and copies headers, status and body.
 */
#include "testkit/git_http.h"

#include <fmt/format.h>

#include "base/process.h"
#include "httpx/server.h"

namespace orvane::testkit {
namespace {

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits, with '=' for each
// missing byte: "a:b" gives "YTpi", "a:" gives "YTo=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

void Serve(const std::filesystem::path& root, const std::string& user, const std::string& login,
           httpx::ResponseWriter& w, const httpx::Request& r) {
  if (!user.empty() && r.headers.Get("Authorization") != login) {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"library\"");
    w.WriteHeader(401);
    return;
  }
  auto q = r.target.find('?');
  // GIT_HTTP_EXPORT_ALL serves repositories that lack the git-daemon-export-ok file, and the two
  // config settings keep the machine's own git config out. REMOTE_USER is set even without a login
  // because http-backend by default accepts pushes only from a named user.
  ProcessSpec spec{
      .argv = {"git", "http-backend"},
      .env = {"GIT_PROJECT_ROOT=" + root.string(), "GIT_HTTP_EXPORT_ALL=1", "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null", "REQUEST_METHOD=" + r.method, "PATH_INFO=" + r.path,
              "QUERY_STRING=" + (q == std::string::npos ? "" : r.target.substr(q + 1)),
              "CONTENT_TYPE=" + std::string(r.headers.Get("Content-Type")),
              "CONTENT_LENGTH=" + std::to_string(r.body.size()),
              "REMOTE_USER=" + (user.empty() ? "anonymous" : user), "REMOTE_ADDR=127.0.0.1"},
      .input = r.body};
  // Git compresses larger request bodies; without this variable the backend would read the gzip
  // bytes as protocol data.
  if (auto enc = r.headers.Get("Content-Encoding"); !enc.empty()) {
    spec.env.push_back("HTTP_CONTENT_ENCODING=" + std::string(enc));
  }
  if (auto proto = r.headers.Get("Git-Protocol"); !proto.empty())
    spec.env.push_back("GIT_PROTOCOL=" + std::string(proto));
  auto res = RunProcess(r.context, spec);
  if (!res || !res->Success()) {
    w.WriteHeader(500);
    return;
  }
  // CGI output: header lines, an empty line, the body.
  std::string_view out = res->out;
  auto end = out.find("\r\n\r\n");
  size_t skip = 4;
  // With neither separator, end stays npos: all output is parsed as headers and no body is sent.
  if (end == std::string_view::npos) end = out.find("\n\n"), skip = 2;
  int status = 200;
  std::string_view head = out.substr(0, end);
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto colon = line.find(": "); colon != std::string_view::npos) {
      // CGI passes the status as a header: "Status: 404 Not Found" yields 404, and 200 stands when
      // there is none.
      if (line.substr(0, colon) == "Status") {
        status = std::atoi(std::string(line.substr(colon + 2, 3)).c_str());
      } else {
        w.Header().Set(line.substr(0, colon), line.substr(colon + 2));
      }
    }
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  w.WriteHeader(status);
  if (end != std::string_view::npos) (void)w.Write(out.substr(end + skip));
}

}  // namespace

// login_ is built from the member user_, since the parameter has already been moved from; this
// relies on user_ being declared before login_.
GitHTTPServer::GitHTTPServer(std::filesystem::path projectRoot, std::string user, std::string password,
                             const std::string& address)
    : root_(std::move(projectRoot)),
      user_(std::move(user)),
      login_("Basic " + Base64(user_ + ":" + password)),
      address_(address) {
  auto server = httpx::Server::Listen(address, 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) {
    Intercept intercept;
    {
      // The function is copied out so that it runs without the lock and may itself call
      // SetIntercept.
      MutexLock lock(mu_);
      intercept = intercept_;
    }
    if (intercept) {
      if (auto body = intercept(r.path, r.body)) {
        w.Header().Set("Content-Type", "application/x-git-upload-pack-result");
        w.WriteHeader(200);
        (void)w.Write(*body);
        return;
      }
    }
    Serve(root_, user_, login_, w, r);
  });
  if (server) server_ = std::move(*server);
}

GitHTTPServer::~GitHTTPServer() = default;

std::string GitHTTPServer::URL(std::string_view userinfo, std::string_view repo) const {
  return fmt::format("http://{}{}:{}/{}", userinfo, address_, server_ ? server_->Port() : 0, repo);
}

}  // namespace orvane::testkit
