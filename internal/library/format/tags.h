// Tag lists as the cache stores them: a compact JSON array of strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::library::format {

// One JSON string: non-ASCII text kept as it is, "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028 and \u2029, invalid UTF-8 replaced by U+FFFD. The tag filter
// of List matches stored lists through this exact spelling.
std::string JSONString(std::string_view s);

// ["a","b"]; "[]" for none.
std::string EncodeTags(const std::vector<std::string>& tags);

// The list back; anything that is not a JSON list of strings gives no tags.
std::vector<std::string> DecodeTags(std::string_view json);

}  // namespace orvane::library::format
