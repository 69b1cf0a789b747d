// A stand-in core for the window's tests: it answers each route with the JSON it was given,
// records what it was asked, and streams the event lines pushed to it. The model attaches to it
// through a handshake file in the test's data folder.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "httpx/server.h"

namespace orvane::app::test {

class RouteCore {
 public:
  RouteCore() {
    auto server = httpx::Server::Listen(
        "127.0.0.1", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    Answer("system/ping", R"({"ok":true})");
  }
  // The server goes first: its handler threads (an event stream, or a request the app gave up on
  // but the server had already taken) read the answers and write the calls below until it has
  // stopped, and members are destroyed before the server otherwise.
  ~RouteCore() { server_.reset(); }
  RouteCore(const RouteCore&) = delete;
  RouteCore& operator=(const RouteCore&) = delete;

  void WriteHandshake(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "run");
    nlohmann::json hs = {
        {"pid", 1}, {"port", server_->Port()}, {"token", "t"}, {"version", "fake"}, {"started_at", 1}};
    EXPECT_TRUE(WriteFileAtomic(home / "run" / "daemon.json", hs.dump()));
  }
  // The body every later call of the route gets.
  void Answer(const std::string& route, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[route] = std::move(body);
    statuses_[route] = status;
  }
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // The bodies the route was called with, in order.
  std::vector<std::string> Calls(const std::string& route) {
    std::lock_guard lock(mu_);
    return calls_[route];
  }

 private:
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
    std::string route = r.path.size() > 4 ? r.path.substr(4) : r.path;  // past "/v1/"
    if (route == "system/events") {
      (void)w.Write("{\"type\":\"hello\",\"seq\":1,\"ts\":1}\n");
      (void)w.Flush();
      while (!r.context.Done()) {
        std::deque<std::string> out;
        {
          std::lock_guard lock(mu_);
          out.swap(lines_);
        }
        for (const std::string& l : out) (void)w.Write(l + "\n");
        if (!out.empty()) (void)w.Flush();
        r.context.SleepFor(std::chrono::milliseconds(10));
      }
      return;
    }
    std::string body;
    int status = 200;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      calls_[route].push_back(r.body);
      if (auto it = answers_.find(route); it != answers_.end()) {
        body = it->second;
        status = statuses_[route];
        found = true;
      }
    }
    if (!found) {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":{"code":"not_found","message":"没有这个接口"}})");
      return;
    }
    if (status != 200) w.WriteHeader(status);
    (void)w.Write(body);
  }

  std::unique_ptr<httpx::Server> server_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::vector<std::string>> calls_;
  std::deque<std::string> lines_;
};

// A job as the core sends it: every field present, `extra` laid over it.
inline nlohmann::json JobJSON(const std::string& id, const std::string& state,
                              nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"id", id},
                      {"kind", "collect"},
                      {"state", state},
                      {"source", "ui"},
                      {"batch_id", "b"},
                      {"url", "https://www.example.com/posts/" + id},
                      {"text", ""},
                      {"options", nlohmann::json::object()},
                      {"connector_id", ""},
                      {"chat_id", ""},
                      {"user_id", ""},
                      {"message_id", ""},
                      {"reply_ref", ""},
                      {"title", ""},
                      {"steps", nlohmann::json::array()},
                      {"error", ""},
                      {"tokens_in", 0},
                      {"tokens_out", 0},
                      {"notified", false},
                      {"created_at", 1700000000},
                      {"started_at", 0},
                      {"finished_at", 0}};
  j.update(extra);
  return j;
}

}  // namespace orvane::app::test
