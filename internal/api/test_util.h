// Helpers the API's tests share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "logx/log.h"

namespace orvane::api {

// Keeps every record written to it.
class LogCapture : public logx::Handler {
 public:
  bool Enabled(logx::Level) const override { return true; }
  void Handle(const logx::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    changed_.notify_all();
  }
  std::vector<logx::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records with this message, oldest first.
  std::vector<logx::Record> All(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logx::Record> found;
    for (const auto& r : records_) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  }
  // The last record with this message, waiting for it up to a few seconds.
  std::optional<logx::Record> Await(std::string_view message) {
    std::unique_lock lock(mu_);
    std::optional<logx::Record> found;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& r : records_) {
        if (r.message == message) found = r;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<logx::Record> records_;
};

inline std::string AttrText(const logx::Record& record, std::string_view key) {
  for (const auto& attr : record.attrs) {
    if (attr.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>)
            return v;
          else if constexpr (std::is_same_v<V, bool>)
            return v ? "true" : "false";
          else if constexpr (std::is_integral_v<V>)
            return std::to_string(v);
          else
            return "?";
        },
        attr.value);
  }
  return "<absent>";
}

inline std::vector<std::string> AttrKeys(const logx::Record& record) {
  std::vector<std::string> keys;
  for (const auto& attr : record.attrs) keys.push_back(attr.key);
  return keys;
}

}  // namespace orvane::api
