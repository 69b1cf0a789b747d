#include "library/format/tags.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "library/format/utf8.h"

namespace orvane::library::format {

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::Next(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
        else
          utf8::Append(out, c);
    }
  }
  out += '"';
  return out;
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
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const auto& elem : parsed) {
    if (!elem.is_string()) return {};
    tags.push_back(elem.get<std::string>());
  }
  return tags;
}

}  // namespace orvane::library::format
