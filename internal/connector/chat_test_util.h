// What the chat-service adapter tests share: a host that records what the adapter does, a run
// of the adapter on a thread of its own, and testkit's certificate authority and free ports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "connector/connector.h"
#include "base/file.h"
#include "connector/test_util.h"
#include "testkit/testkit.h"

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

using testkit::Accepting;
using testkit::FreePort;
using testkit::TestCA;

// The whole file, "" when it cannot be read (for failure messages and fixtures' outputs).
inline std::string ReadFile(const std::filesystem::path& p) { return orvane::ReadFile(p).value_or(""); }

}  // namespace orvane::connector::testing
