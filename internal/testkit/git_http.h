// A bare repository served over git's smart HTTP protocol by `git http-backend`, run per request
// as a web server's CGI support would, behind an optional Basic login.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace orvane::httpx {
class Server;
}

namespace orvane::testkit {

class GitHTTPServer {
 public:
  // Serves the repositories below projectRoot at http://<address>:<port>/<name>. An empty user
  // serves without a login.
  GitHTTPServer(std::filesystem::path projectRoot, std::string user, std::string password,
                const std::string& address = "127.0.0.1");
  ~GitHTTPServer();
  // http://<userinfo><address>:<port>/<repo>; userinfo like "alice:pw@" or empty.
  std::string URL(std::string_view userinfo, std::string_view repo = "remote.git") const;
  bool Listening() const { return server_ != nullptr; }
  // Answers a request itself (status 200, the returned body) instead of git, when the function
  // returns a body for the request's path and body; for servers stricter than git's own.
  using Intercept =
      std::function<std::optional<std::string>(const std::string& path, const std::string& body)>;
  void SetIntercept(Intercept f) {
    MutexLock lock(mu_);
    intercept_ = std::move(f);
  }

 private:
  std::filesystem::path root_;
  std::string user_;
  std::string login_;
  std::string address_;
  Mutex mu_;
  Intercept intercept_ GUARDED_BY(mu_);
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace orvane::testkit
