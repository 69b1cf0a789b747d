// Helpers for tests only: temporary folders, an HTTP client for 127.0.0.1, a fixture server that
// serves canned answers, a child program whose standard output is read line by line, a private
// network with hosts of its own, free ports, a certificate authority made for the run, and a
// wait on a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpx/server.h"
#include "testkit/patience.h"

namespace orvane::testkit {

// A fresh private folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct HTTPResponse {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

// One client connection to 127.0.0.1. Every read gives up after the timeout, so a test that
// waits for something that never comes fails instead of hanging.
class HTTPConn {
 public:
  static Result<HTTPConn> Dial(uint16_t port, std::chrono::milliseconds timeout = kPatience);
  HTTPConn(HTTPConn&&) noexcept;
  HTTPConn& operator=(HTTPConn&&) noexcept;
  ~HTTPConn();

  // Sends bytes as they are.
  Status SendRaw(std::string_view bytes);
  // Sends an HTTP/1.1 request with a Content-Length; a Host is added when `headers` has none.
  Status Send(std::string_view method, std::string_view target, const httpx::Headers& headers,
              std::string_view body);
  // Reads one whole answer.
  Result<HTTPResponse> Read();
  // Reads an answer's status and headers only; its body then comes through ReadLine.
  Result<HTTPResponse> ReadHead();
  // The next line of the body, without its "\n"; nullopt once the body has ended.
  Result<std::optional<std::string>> ReadLine();
  // Closes the connection (the server sees the client go away).
  void Close();

 private:
  struct Impl;
  explicit HTTPConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<HTTPResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                        const httpx::Headers& headers = {}, std::string_view body = {});

// A canned answer of the fixture server.
struct FixtureAnswer {
  int status = 200;
  httpx::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the client leaves
};

// Serves fixed answers by path on 127.0.0.1; any other path gets 404.
class FixtureServer {
 public:
  static Result<std::unique_ptr<FixtureServer>> Start(std::map<std::string, FixtureAnswer> answers);
  uint16_t Port() const { return server_->Port(); }
  std::string URL(std::string_view path) const;
  // Requests served so far, oldest first.
  std::vector<httpx::Request> Requests() const;

 private:
  struct Log;
  FixtureServer(std::unique_ptr<httpx::Server> server, std::shared_ptr<Log> log)
      : server_(std::move(server)), log_(std::move(log)) {}
  std::unique_ptr<httpx::Server> server_;
  std::shared_ptr<Log> log_;
};

// A running child program with piped standard input and output; standard error is inherited.
class Child {
 public:
  static Result<Child> Start(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& extraEnv = {});
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the child if it still runs and reaps it.
  ~Child();

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its "\n"; nullopt at its end or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kPatience);
  void CloseStdin();
  void Signal(int sig);
  // The exit status (128 + signal when killed by one); nullopt when it has not ended in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPatience);

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
  void Release();
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// Clears the proxy variables for one test, so the machine's own settings play no part; the old
// values come back when the object goes.
class ProxyEnv {
 public:
  ProxyEnv();
  ~ProxyEnv();
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;
  void Set(const char* name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Runs fn on a thread inside a network namespace of its own whose loopback device is up and also
// carries each of `addresses` (IPv4, e.g. "198.51.100.10"). The outbound guard refuses loopback,
// so this is how a test serves pages from a host that looks real and exists nowhere else.
// Returns false, without running fn, when there are no rights to make the namespace
// (CAP_NET_ADMIN: root, or run under `unshare -rn`).
bool InOwnNetwork(const std::vector<std::string>& addresses, const std::function<void()>& fn);

// Checks cond every few milliseconds until it holds or limit has passed; the last check decides.
// Tests wait on a condition this way, never with a fixed sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience);

// A port on 127.0.0.1 that nobody listens on at the moment.
uint16_t FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool Accepting(uint16_t port);

// A certificate authority made with openssl for this run in dir (ca.pem), and a server
// certificate it signed for localhost and 127.0.0.1 (srv.pem, srv.key). ok is false when openssl
// failed.
struct TestCA {
  explicit TestCA(const std::filesystem::path& dir);
  std::filesystem::path dir;
  bool ok = false;
  std::string CAFile() const { return (dir / "ca.pem").string(); }
  std::string Cert() const { return (dir / "srv.pem").string(); }
  std::string Key() const { return (dir / "srv.key").string(); }
};

}  // namespace orvane::testkit
