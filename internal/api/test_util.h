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
#include "testkit/log_capture.h"

namespace orvane::api {

using testkit::LogCapture;

// Looks up one attribute by key and renders it for a plain string comparison; if a key repeats,
// the first one wins. Text, true/false and whole numbers are written out, other value types give
// "?" and a missing key "<absent>".
inline std::string AttrText(const logx::Record& record, std::string_view key) {
  for (const auto& attr : record.attrs) {
    if (attr.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          // bool has to be tested before the integral branch: it counts as an integral type too,
          // and true would come out as "1".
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

// Keeps the record's order and any repeated keys.
inline std::vector<std::string> AttrKeys(const logx::Record& record) {
  std::vector<std::string> keys;
  for (const auto& attr : record.attrs) keys.push_back(attr.key);
  return keys;
}

}  // namespace orvane::api
