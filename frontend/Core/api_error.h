// The one failure of every call to the core, with the text the app shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::app {

struct APIError {
  int64_t status = 0;  // HTTP status of the answer; 0 when no HTTP answer was involved
  std::string code;
  std::string message;

  // The core cannot be reached (or no client exists); the detail goes in full-width parentheses.
  static APIError Unreachable(std::string_view detail);
  // A line stream that stayed silent for that many seconds.
  static APIError Stalled(int64_t seconds);
  static APIError BadURL(std::string_view path);
  static APIError BadParams(std::string_view path);
  // A typed answer that did not decode; detail from DecodeError::Describe.
  static APIError Decode(std::string_view path, std::string_view detail);
  // An error answer: the core's envelope when it has a usable one, else the status fallback.
  static APIError FromAnswer(int64_t status, std::string_view body);

  friend bool operator==(const APIError&, const APIError&) = default;
};

// The detail the app model uses when it has no client.
inline constexpr std::string_view kCoreNotReady = "核心尚未就绪";

}  // namespace orvane::app
