// What the chat-service adapter tests share: a host that records what the adapter does, a run
// of the adapter on a thread of its own, a test certificate authority and free ports.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "connector/connector.h"
#include "connector/test_util.h"

namespace orvane::connector::testing {

// Records deliveries, log lines, status reports and the key/value state of one connector.
class RecordingHost final : public Host {
 public:
  explicit RecordingHost(std::string extraCA = "") : extraCA_(std::move(extraCA)) {}
  void Deliver(Inbound msg) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(std::move(msg));
  }
  std::string Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = kv_.find(std::string(key));
    return it == kv_.end() ? "" : it->second;
  }
  Client HTTPClient(Duration timeout) override { return NewClient("", timeout, extraCA_); }
  void Logf(Direction dir, std::string_view chatId, std::string_view text) override {
    std::lock_guard lock(mu_);
    logs_.push_back(std::string(DirectionName(dir)) + "|" + std::string(chatId) + "|" + std::string(text));
  }
  void Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    kv_[std::string(key)] = std::string(value);
  }
  void Status(State state, std::string_view detail) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::string(StateName(state)) + "|" + std::string(detail));
  }

  std::vector<Inbound> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  std::string extraCA_;
  std::mutex mu_;
  std::vector<Inbound> delivered_;
  std::vector<std::string> logs_;
  std::vector<std::string> statuses_;
  std::map<std::string, std::string> kv_;
};

// Run of an adapter on its own thread; Stop cancels it and gives back how it ended.
class BackgroundRun {
 public:
  BackgroundRun(Connector& conn, Host& host) : ctx_(Context().WithCancel()) {
    thread_ = std::thread([this, &conn, &host] {
      auto st = conn.Run(ctx_, host);
      std::lock_guard lock(mu_);
      result_ = st;
    });
  }
  ~BackgroundRun() { (void)Stop(); }
  // The run's end, once it has ended by itself.
  std::optional<Status> Result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  bool WaitEnded() {
    return WaitFor([&] { return Result().has_value(); });
  }
  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_.value_or(Ok());
  }

 private:
  Context ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<Status> result_;
};

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A certificate authority made for this run, and a server certificate for 127.0.0.1 and localhost.
struct TestCA {
  explicit TestCA(const std::filesystem::path& dir) : dir(dir) {
    std::string d = dir.string();
    std::ofstream(dir / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=orvane-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=localhost && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext";
    ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::filesystem::path dir;
  bool ok = false;
  std::string CAFile() const { return (dir / "ca.pem").string(); }
  std::string Cert() const { return (dir / "srv.pem").string(); }
  std::string Key() const { return (dir / "srv.key").string(); }
};

}  // namespace orvane::connector::testing
