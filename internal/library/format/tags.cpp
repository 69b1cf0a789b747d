/*
 * Writes tag lists as compact JSON arrays and reads them back, with JSONString fixing how each tag
 * is spelled.
 */
#include "library/format/tags.h"

#include <nlohmann/json.hpp>

#include "library/format/utf8.h"
#include "ojson/ojson.h"
#include "textutil/text.h"

namespace orvane::library::format {

std::string JSONString(std::string_view s) {
  std::string valid;
  valid.reserve(s.size());
  // Next moves i past what it decoded, so the loop has no increment.
  for (size_t i = 0; i < s.size();) utf8::Append(valid, utf8::Next(s, i));
  return textutil::EscapeJSONForHTML(ojson::QuoteString(valid));
}

std::string EncodeTags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += JSONString(tags[i]);
  }
  return out + "]";
}

std::vector<std::string> DecodeTags(std::string_view json) {
  std::vector<std::string> tags;
  if (json.empty() || json == "[]") return tags;
  // With exceptions off, broken JSON gives a discarded value, which the array check below turns
  // away.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const auto& elem : parsed) {
    // One non-string drops the whole list.
    if (!elem.is_string()) return {};
    tags.push_back(elem.get<std::string>());
  }
  return tags;
}

}  // namespace orvane::library::format
