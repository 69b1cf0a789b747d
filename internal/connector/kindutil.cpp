/*
 * Reads loosely typed JSON: a key that is missing or holds the wrong type gives an empty string,
 * zero, false or null. The readers test for an object first, so they also accept the discarded
 * value ParseJSON returns for bad text, and calls can be chained without a check after each step.
 */
#include "connector/kindutil.h"

#include "base/nesting.h"

namespace orvane::connector {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string JSONText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JSONText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Nesting is checked on the raw text first, so a value that is too deep is never built. The final
// false turns parse errors into a discarded value instead of an exception.
nlohmann::json ParseJSON(std::string_view text) {
  if (!CheckJSONNesting(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

std::string JSONStr(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() || !it->is_string() ? "" : it->get<std::string>();
}

int64_t JSONInt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // 2.9 gives 2 and -2.9 gives -2. The negated range test also catches NaN, which fails both
  // comparisons.
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Out-of-range values would be undefined to convert.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

// The pointer leads into obj, so it holds only while obj lives unchanged.
const nlohmann::json* JSONObj(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || !it->is_object() ? nullptr : &*it;
}

const nlohmann::json& JSONMember(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool JSONBool(const nlohmann::json& obj, const char* key) {
  const nlohmann::json& value = JSONMember(obj, key);
  return value.is_boolean() && value.get<bool>();
}

}  // namespace orvane::connector
