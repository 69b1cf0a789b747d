/*
 * Builds the error values that calls to the core end with, each with a code and a Chinese text
 * ready to show. Failures that happen without an HTTP answer carry status 0, while FromAnswer
 * keeps the real status and prefers the core's own wording over its fallback.
 */
#include "Core/api_error.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace orvane::app {

APIError APIError::Unreachable(std::string_view detail) {
  std::string msg = "无法连接到 Orvane 核心进程";
  if (!detail.empty()) msg += "（" + std::string(detail) + "）";
  return {0, "unreachable", std::move(msg)};
}

APIError APIError::Stalled(int64_t seconds) {
  return {0, "stalled", "核心已经 " + std::to_string(seconds) + " 秒没有任何响应"};
}

APIError APIError::BadURL(std::string_view path) {
  return {0, "bad_request", "接口地址无效：" + std::string(path)};
}

APIError APIError::BadParams(std::string_view path) {
  return {0, "bad_request", "请求参数无法编码：" + std::string(path)};
}

APIError APIError::Decode(std::string_view path, std::string_view detail) {
  return {0, "decode", "核心返回的数据无法解析（" + std::string(path) + "）：" + std::string(detail)};
}

namespace {

struct Envelope {
  bool hasError = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// {"error": {"code": text?, "message": text?}?}; null and the empty text count as absent, any other
// kind fails.
std::optional<Envelope> ParseEnvelope(std::string_view body) {
  // The last argument turns exceptions off, so a malformed body comes back as a discarded value
  // instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Envelope env;
  auto err = doc.find("error");
  if (err == doc.end() || err->is_null()) return env;
  if (!err->is_object()) return std::nullopt;
  env.hasError = true;
  for (auto [name, slot] : {std::pair{"code", &env.code}, std::pair{"message", &env.message}}) {
    auto it = err->find(name);
    if (it == err->end() || it->is_null()) continue;
    // One field of the wrong kind rejects the whole envelope, even when the code was already read.
    if (!it->is_string()) return std::nullopt;
    if (std::string text = it->get<std::string>(); !text.empty()) *slot = std::move(text);
  }
  return env;
}

}  // namespace

APIError APIError::FromAnswer(int64_t status, std::string_view body) {
  std::string fallback = "请求失败（" + std::to_string(status) + "）";
  std::optional<Envelope> env = ParseEnvelope(body);
  // A 502 with an HTML body gives the code http_502. A 502 with an empty error object gets past
  // this line and gives the code "error" with the fallback text.
  if (!env || !env->hasError) return {status, "http_" + std::to_string(status), fallback};
  return {status, env->code.value_or("error"), env->message.value_or(fallback)};
}

}  // namespace orvane::app
