// A bare repository served over git's smart HTTP protocol by `git http-backend`, run per request
// as a web server's CGI support would, behind an optional Basic login.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

 private:
  std::filesystem::path root_;
  std::string user_;
  std::string login_;
  std::string address_;
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace orvane::testkit
