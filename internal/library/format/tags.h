// Tag lists as the cache stores them: a compact JSON array of strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::library::format {

// One JSON string as ojson writes it, made safe for HTML (textutil::EscapeJSONForHTML), invalid
// UTF-8 replaced by U+FFFD first. The tag filter
// of List matches stored lists through this exact spelling.
std::string JSONString(std::string_view s);

// ["a","b"]; "[]" for none.
std::string EncodeTags(const std::vector<std::string>& tags);

// The list back; anything that is not a JSON list of strings gives no tags.
std::vector<std::string> DecodeTags(std::string_view json);

}  // namespace orvane::library::format
