// Reading request bodies and writing answers; used by the typed routes and the raw handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/json.h"
#include "api/server.h"
#include "httpx/server.h"

namespace orvane::api {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The body as JSON, or nullopt when it is blank. Errors are the answers to give.
Result<std::optional<json::Value>> ReadBody(const httpx::Request& r);

// Fills `dest` from the body. A blank body or null leaves it as it is.
template <typename T>
Status DecodeBody(const httpx::Request& r, T& dest) {
  auto value = TRY(ReadBody(r));
  if (!value) return Ok();
  auto decoded = json::Decode(*value, dest);
  if (!decoded) return std::unexpected(BadRequest("JSON 格式错误：{}", decoded.error().Text()));
  return Ok();
}

// Unix seconds now, as answers and stream lines carry the time.
int64_t UnixNow();

// Sends an encoded answer and its trailing newline in one write.
void WriteEncoded(httpx::ResponseWriter& w, int status, const std::string& text);

// Writes `value` as the whole answer. When it cannot be encoded the caller gets the error to
// answer instead, and nothing is sent.
template <typename T>
Status WriteJSON(httpx::ResponseWriter& w, int status, const T& value) {
  auto text = json::Encode(value);
  if (!text) return std::unexpected(Error(fmt::format("encode response: {}", text.error().Text())));
  WriteEncoded(w, status, *text);
  return Ok();
}

}  // namespace orvane::api
