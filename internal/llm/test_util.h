// Test helpers of the model client: a clock that never sleeps and a log that keeps every record.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "llm/llm.h"
#include "logx/log.h"
#include "testkit/log_capture.h"

namespace orvane::llm::test {

// Automatic: every wait is noted and passes at once, moving the clock on by its length.
// Manual: a wait passes once Advance has moved the clock far enough (or its context ends).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool manual = false) : manual_(manual) {}

  std::chrono::steady_clock::time_point Now() const override {
    MutexLock lock(mu_);
    return std::chrono::steady_clock::time_point() + std::chrono::hours(1) + offset_;
  }
  bool Sleep(const Context& ctx, std::chrono::steady_clock::duration d) const override {
    MutexLock lock(mu_);
    if (!manual_) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      offset_ += d;
      return !ctx.Done();
    }
    auto until = offset_ + d;
    while (offset_ < until) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));  // also notices the context ending
    }
    return !ctx.Done();
  }
  void Advance(std::chrono::steady_clock::duration d) {
    MutexLock lock(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    MutexLock lock(mu_);
    return waits_;
  }
  void Clear() {
    MutexLock lock(mu_);
    waits_.clear();
  }

 private:
  const bool manual_;
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::chrono::steady_clock::duration offset_ GUARDED_BY(mu_){0};
  mutable std::vector<std::chrono::milliseconds> waits_ GUARDED_BY(mu_);
};

using testkit::ValueText;

inline std::string Attr(const logx::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return ValueText(a.value);
  }
  return "<absent>";
}

using testkit::LogCapture;

}  // namespace orvane::llm::test
