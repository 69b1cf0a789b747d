// Small readers the chat-service adapters share: an instance's settings and secrets, values of
// the expected type in the services' JSON answers, base addresses. Included only by adapters'
// source files (it brings the JSON library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connector/connector.h"

namespace orvane::connector {

// The value under key, "" when there is none.
std::string SettingOf(const StringMap& m, const std::string& key);
// Without any trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

// The JSON text of a value; broken UTF-8 in reply texts becomes U+FFFD instead of an exception.
std::string JSONText(const nlohmann::json& value);
std::string JSONText(const nlohmann::ordered_json& value);

// The string under key of an object; "" when absent or of another type.
std::string JSONStr(const nlohmann::json& obj, const char* key);
// The number under key of an object, fractions cut off; 0 when absent or of another type.
int64_t JSONInt(const nlohmann::json& obj, const char* key);
// The object under key of an object, or null.
const nlohmann::json* JSONObj(const nlohmann::json& obj, const char* key);

}  // namespace orvane::connector
