// What the chat-service adapter tests share: a host that records what the adapter does, a run
// of the adapter on a thread of its own, and testkit's certificate authority and free ports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/test_util.h"
#include "testkit/testkit.h"

namespace orvane::connector::testing {

// Records deliveries, log lines, status reports and the key/value state of one connector.
class RecordingHost final : public Host {
 public:
  explicit RecordingHost(std::string extraCA = "") : extraCA_(std::move(extraCA)) {}
  void Deliver(Inbound msg) override {
    MutexLock lock(mu_);
    delivered_.push_back(std::move(msg));
  }
  std::string Get(std::string_view key) override {
    MutexLock lock(mu_);
    auto it = kv_.find(std::string(key));
    return it == kv_.end() ? "" : it->second;
  }
  Client HTTPClient(Duration timeout) override { return NewClient("", timeout, extraCA_); }
  void Logf(Direction dir, std::string_view chatID, std::string_view text) override {
    MutexLock lock(mu_);
    logs_.push_back(std::string(DirectionName(dir)) + "|" + std::string(chatID) + "|" + std::string(text));
  }
  void Set(std::string_view key, std::string_view value) override {
    MutexLock lock(mu_);
    kv_[std::string(key)] = std::string(value);
  }
  void Status(State state, std::string_view detail) override {
    MutexLock lock(mu_);
    statuses_.push_back(std::string(StateName(state)) + "|" + std::string(detail));
  }

  std::vector<Inbound> Delivered() {
    MutexLock lock(mu_);
    return delivered_;
  }
  std::vector<std::string> Logs() {
    MutexLock lock(mu_);
    return logs_;
  }
  std::vector<std::string> Statuses() {
    MutexLock lock(mu_);
    return statuses_;
  }

 private:
  std::string extraCA_;
  Mutex mu_;
  std::vector<Inbound> delivered_ GUARDED_BY(mu_);
  std::vector<std::string> logs_ GUARDED_BY(mu_);
  std::vector<std::string> statuses_ GUARDED_BY(mu_);
  std::map<std::string, std::string> kv_;
};

// Run of an adapter on its own thread; Stop cancels it and gives back how it ended.
class BackgroundRun {
 public:
  BackgroundRun(Connector& conn, Host& host) : ctx_(Context().WithCancel()) {
    thread_ = std::thread([this, &conn, &host] {
      auto st = conn.Run(ctx_, host);
      MutexLock lock(mu_);
      result_ = st;
    });
  }
  ~BackgroundRun() { (void)Stop(); }
  // The run's end, once it has ended by itself.
  std::optional<Status> Result() {
    MutexLock lock(mu_);
    return result_;
  }
  bool WaitEnded() {
    return WaitFor([&] { return Result().has_value(); });
  }
  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    return result_.value_or(Ok());
  }

 private:
  Context ctx_;
  std::thread thread_;
  Mutex mu_;
  std::optional<Status> result_ GUARDED_BY(mu_);
};

using testkit::Accepting;
using testkit::FreePort;
using testkit::TestCA;

// The whole file, "" when it cannot be read (for failure messages and fixtures' outputs).
inline std::string ReadFile(const std::filesystem::path& p) { return orvane::ReadFile(p).value_or(""); }

}  // namespace orvane::connector::testing
