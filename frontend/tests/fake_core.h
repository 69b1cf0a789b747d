// A stand-in core on 127.0.0.1 for the screens' tests: it records every request body, answers
// from a function the test gives, holds chosen requests until the test releases them, and runs an
// event stream so an app model can attach to it through the handshake file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "httpx/server.h"

namespace orvane::app::test {

class FakeCore {
 public:
  struct Call {
    std::string route;  // without "/v1/"
    nlohmann::json body;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Responder = std::function<Answer(const std::string& route, const nlohmann::json& body)>;

  explicit FakeCore(Responder responder) : responder_(std::move(responder)) {
    auto server = httpx::Server::Listen(
        "127.0.0.1", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }
  ~FakeCore() { server_.reset(); }

  int64_t Port() const { return server_->Port(); }

  // Requests of a route from now on wait until released (by their number among that route's calls).
  void Hold(const std::string& route) {
    std::lock_guard lock(mu_);
    holdRoutes_.insert(route);
  }
  void Unhold(const std::string& route) {
    std::lock_guard lock(mu_);
    holdRoutes_.erase(route);
  }
  void Release(size_t callIndex) {
    std::lock_guard lock(mu_);
    released_.insert(callIndex);
  }
  std::vector<Call> Calls(const std::string& route) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.route == route) out.push_back(c);
    }
    return out;
  }
  // Index of the n-th call (0-based) of the route in the list of all calls.
  size_t IndexOf(const std::string& route, size_t n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].route == route && n-- == 0) return i;
    }
    return static_cast<size_t>(-1);
  }
  // Index of the first call of the route whose body satisfies pred (requests sent together may
  // arrive in any order, so tests pick them by content).
  size_t IndexWhere(const std::string& route, const std::function<bool(const nlohmann::json&)>& pred) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].route == route && pred(calls_[i].body)) return i;
    }
    return static_cast<size_t>(-1);
  }
  bool Any(const std::string& route, const std::function<bool(const nlohmann::json&)>& pred) {
    return IndexWhere(route, pred) != static_cast<size_t>(-1);
  }
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(line));
  }
  void WriteHandshake(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "run");
    nlohmann::json hs = {
        {"pid", 4242}, {"port", Port()}, {"token", "t"}, {"version", "fake"}, {"started_at", 1}};
    EXPECT_TRUE(WriteFileAtomic(home / "run" / "daemon.json", hs.dump()));
  }
  void SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }

 private:
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
    std::string route = r.path.rfind("/v1/", 0) == 0 ? r.path.substr(4) : r.path;
    if (route == "system/events") {
      (void)w.Write("{\"type\":\"hello\",\"seq\":1,\"ts\":1}\n");
      (void)w.Flush();
      while (!r.context.Done()) {
        std::deque<std::string> out;
        {
          std::lock_guard lock(mu_);
          out.swap(events_);
        }
        for (const std::string& l : out) (void)w.Write(l + "\n");
        if (!out.empty()) (void)w.Flush();
        r.context.SleepFor(std::chrono::milliseconds(10));
      }
      return;
    }
    nlohmann::json body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    size_t index;
    bool hold;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({route, body});
      hold = holdRoutes_.count(route) > 0;
      responder = responder_;
    }
    while (hold && !r.context.Done()) {
      {
        std::lock_guard lock(mu_);
        if (released_.count(index)) break;
      }
      r.context.SleepFor(std::chrono::milliseconds(5));
    }
    if (r.context.Done()) return;
    Answer a = responder ? responder(route, body) : Answer{404, ""};
    if (a.status == 404 && a.body.empty())
      a.body = R"({"error":{"code":"not_found","message":"没有这个接口"}})";
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::unique_ptr<httpx::Server> server_;
  std::mutex mu_;
  Responder responder_;
  std::vector<Call> calls_;
  std::set<std::string> holdRoutes_;
  std::set<size_t> released_;
  std::deque<std::string> events_;
};

}  // namespace orvane::app::test
