/*
 * Reads arbitrary JSON into JSONValue trees, writes, shortens and hashes those trees, converts
 * wire keys and words decode failures for display. JSONValue::Parse checks nesting, parses, then
 * lets ReadValue walk the document recursively through a Reader. The Reader keeps the path and
 * throws DecodeFailure, which Parse turns into an error result, so no exception of that type
 * leaves it.
 */
#include "Core/decoder.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "Core/decode_impl.h"
#include "ojson/ojson.h"
#include "textutil/graphemes.h"

namespace orvane::app {

// For a missing field, path names the container: path "data" and key "title" give "缺少字段
// data.title".
std::string DecodeError::Describe() const {
  switch (kind) {
    case DecodeErrorKind::TypeMismatch:
      return "类型不符 " + path;
    case DecodeErrorKind::KeyNotFound:
      return "缺少字段 " + path + "." + key;
    case DecodeErrorKind::Corrupted:
      return "数据损坏 " + path;
  }
  return "数据损坏 " + path;
}

// Walks whole graphemes, so a character of several code points is raised as one. Runs of
// underscores act as one and a trailing one is dropped: "_base__url_" gives "baseUrl".
std::string Camel(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  bool raise = false;
  for (const std::string& g : textutil::Graphemes(key)) {
    if (g == "_") {
      if (!out.empty()) raise = true;
      continue;
    }
    out += raise ? textutil::UpperFull(g) : g;
    raise = false;
  }
  return out;
}

// ---- JSONValue ----

namespace detail {

// Null is an ordinary value here, unlike in the typed readers, and object keys are stored as sent
// because ConvertKey is not called. Every number becomes a double, so integers are sure to be
// exact only up to 2^53.
void ReadValue(Reader& r, const JSON& j, JSONValue& out) {
  switch (j.type()) {
    case JSON::value_t::null:
      out = JSONValue();
      return;
    case JSON::value_t::boolean:
      out = JSONValue::Bool(j.get<bool>());
      return;
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      out = JSONValue::Number(j.get<double>());
      return;
    case JSON::value_t::string:
      out = JSONValue::String(j.get<std::string>());
      return;
    case JSON::value_t::array: {
      JSONValue::Array arr;
      arr.reserve(j.size());
      size_t i = 0;
      for (const JSON& e : j) {
        r.Under(PathElem{std::to_string(i++), true}, [&] {
          JSONValue v;
          ReadValue(r, e, v);
          arr.push_back(std::move(v));
        });
      }
      out = JSONValue::MakeArray(std::move(arr));
      return;
    }
    case JSON::value_t::object: {
      JSONValue::Object obj;
      for (auto it = j.begin(); it != j.end(); ++it) {
        r.Under(PathElem{it.key(), false}, [&] {
          JSONValue v;
          ReadValue(r, it.value(), v);
          obj.emplace(it.key(), std::move(v));
        });
      }
      out = JSONValue::MakeObject(std::move(obj));
      return;
    }
    default:
      r.Fail(DecodeErrorKind::TypeMismatch);
  }
}

}  // namespace detail

Decoded<JSONValue> JSONValue::Parse(std::string_view json) {
  if (!CheckJSONNesting(json)) return std::unexpected(DecodeError{DecodeErrorKind::Corrupted, "", ""});
  // The false turns off the library's parse exceptions; bad text comes back as a discarded value
  // instead.
  detail::JSON doc = detail::JSON::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return std::unexpected(DecodeError{DecodeErrorKind::Corrupted, "", ""});
  detail::Reader r(false);
  try {
    JSONValue v;
    detail::ReadValue(r, doc, v);
    return v;
  } catch (const detail::DecodeFailure& f) {
    return std::unexpected(f.error);
  }
}

namespace {

void WriteJSON(std::string& out, const JSONValue& v) {
  if (v.IsNull()) {
    out += "null";
  } else if (const bool* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (const double* d = v.AsNumber()) {
    out += fmt::format("{}", *d);  // shortest form that reads back; a whole number without fraction
  } else if (const std::string* s = v.AsString()) {
    out += ojson::QuoteString(*s);
  } else if (const JSONValue::Array* a = v.AsArray()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      WriteJSON(out, (*a)[i]);
    }
    out += ']';
  } else if (const JSONValue::Object* o = v.AsObject()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : *o) {  // the map keeps its keys in ascending order
      if (!first) out += ',';
      first = false;
      out += ojson::QuoteString(k);
      out += ':';
      WriteJSON(out, e);
    }
    out += '}';
  }
}

size_t Mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

std::string JSONValue::ToJSON() const {
  std::string out;
  WriteJSON(out, *this);
  return out;
}

std::string JSONValue::Compact(size_t limit) const {
  std::string text;
  if (AsArray() != nullptr || AsObject() != nullptr) {
    text = ToJSON();
  } else if (const std::string* s = AsString()) {
    text = *s;
  } else if (const double* d = AsNumber()) {
    // The plain description of a double always shows a fraction or an exponent (3.0).
    text = fmt::format("{}", *d);
    // 1e+20 already has an exponent and stays as it is, and inf or nan gets no suffix.
    if (text.find_first_of(".eE") == std::string::npos && std::isfinite(*d)) text += ".0";
  } else if (const bool* b = AsBool()) {
    text = *b ? "true" : "false";
  } else {
    text = "<null>";
  }
  // Counting graphemes keeps the cut from splitting a character. The mark comes on top of the
  // limit: "abcd" with limit 3 gives "abc…".
  if (textutil::GraphemeCount(text) <= limit) return text;
  std::vector<std::string> chars = textutil::Graphemes(text);
  std::string out;
  for (size_t i = 0; i < limit; ++i) out += chars[i];
  return out + "…";
}

// The first argument to Mix tags the kind, so false and 0 start from different seeds. -0 is hashed
// as 0 because the two compare equal.
size_t JSONValue::Hash() const {
  if (IsNull()) return Mix(0, 0);
  if (const bool* b = AsBool()) return Mix(1, *b ? 1 : 0);
  if (const double* d = AsNumber()) return Mix(2, std::hash<double>{}(*d == 0 ? 0.0 : *d));
  if (const std::string* s = AsString()) return Mix(3, std::hash<std::string>{}(*s));
  if (const Array* a = AsArray()) {
    size_t h = Mix(4, a->size());
    for (const JSONValue& e : *a) h = Mix(h, e.Hash());
    return h;
  }
  size_t sum = 0;  // members combine without regard to their order
  // Every other kind has returned by now, so AsObject() is not null here.
  for (const auto& [k, e] : *AsObject()) sum += Mix(std::hash<std::string>{}(k), e.Hash());
  return Mix(5, sum);
}

// The variants compare kind first, then value: Bool(false) never equals Number(0).
bool operator==(const JSONValue& a, const JSONValue& b) { return a.v_ == b.v_; }

}  // namespace orvane::app
