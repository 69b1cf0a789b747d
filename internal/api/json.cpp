#include "api/json.h"

#include <cctype>

#include "textutil/text.h"

namespace orvane::api::json {
namespace detail {

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "list";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Dump(const Value& v) {
  std::string text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  // Both characters can only occur inside strings, where the escape means the same.
  textutil::ReplaceAll(text, "\xE2\x80\xA8", "\\u2028");
  textutil::ReplaceAll(text, "\xE2\x80\xA9", "\\u2029");
  return text;
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  if (JSONNesting(text) > kMaxDepth) return Fail("exceeded max depth");
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    // The parser's own words, without its tag and without the text it last read: that is the
    // caller's body, and an answer never hands a body back (it may hold what it should not).
    std::string_view what = e.what();
    if (auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    if (auto echo = what.find("; last read: "); echo != std::string_view::npos) what = what.substr(0, echo);
    return Fail("{}", what);
  }
}

}  // namespace orvane::api::json
