// Test helpers of the model client: a clock that never sleeps and a log that keeps every record.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "llm/llm.h"
#include "logx/log.h"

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

inline std::string ValueText(const logx::Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, orvane::Error>) {
          return x.Text();
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return fmt::format("{}ns", x.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return fmt::format("{}", x.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, logx::AttrGroup>) {
          std::string out;
          if (x) {
            for (const auto& a : *x) out += a.key + "=" + ValueText(a.value) + " ";
          }
          return out;
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

inline std::string Attr(const logx::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return ValueText(a.value);
  }
  return "<absent>";
}

class LogCapture final : public logx::Handler {
 public:
  bool Enabled(logx::Level) const override { return true; }
  void Handle(const logx::Record& r) override {
    MutexLock lock(mu_);
    records_.push_back(r);
  }
  std::vector<logx::Record> All(std::string_view message) const {
    MutexLock lock(mu_);
    std::vector<logx::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Every record as one unredacted line.
  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      std::string line = r.message;
      for (const auto& a : r.attrs) line += " " + a.key + "=" + ValueText(a.value);
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<logx::Record> records_ GUARDED_BY(mu_);
};

}  // namespace orvane::llm::test
