// Test helpers: a completer that plays back scripted replies and records what it was asked, and
// the log handler of testkit that keeps records. Header-only; tests include it.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "logx/log.h"
#include "summarize/completer.h"
#include "testkit/log_capture.h"

namespace orvane::summarize::test {

class ScriptedCompleter : public Completer {
 public:
  // A reply with the given text and finish reason and some token counts.
  static orvane::Result<Response> Reply(std::string text, std::string finish = "stop", int64_t prompt = 100,
                                        int64_t completion = 50) {
    Response r;
    r.text = std::move(text);
    r.finishReason = std::move(finish);
    r.usage = {prompt, completion, 0};
    return r;
  }
  static orvane::Result<Response> Failure(std::string message) {
    return std::unexpected(Error(std::move(message)));
  }

  void Push(orvane::Result<Response> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }

  orvane::Result<Response> Complete(const Context&, std::string_view role, const Request& req) override {
    std::lock_guard lock(mu_);
    requests.push_back(req);
    roles.emplace_back(role);
    if (replies_.empty()) return std::unexpected(Error("script ran out of replies"));
    orvane::Result<Response> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  bool Configured(std::string_view) const override { return configured; }

  bool configured = true;
  std::vector<Request> requests;
  std::vector<std::string> roles;

 private:
  std::mutex mu_;
  std::deque<orvane::Result<Response>> replies_;
};

using CaptureHandler = testkit::LogCapture;

}  // namespace orvane::summarize::test
