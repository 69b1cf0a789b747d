// Request and answer records of the API and their JSON form.
//
// A record lists its fields once, and that list drives both directions:
//
//   struct eventsIn {
//     int64_t since = 0;
//     template <typename F> void Fields(F&& f) { f("since", since); }
//   };
//
// Decoding follows the rules clients rely on: keys match exactly, else without regard to ASCII
// case; unknown keys are ignored; null leaves a field as it was; a value of the wrong type is an
// error. Encoding writes fields in the listed order; lists and maps are never null (an empty one
// is [] or {}); fields listed with `kOmitEmpty` are left out when empty, false or 0.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/nesting.h"

namespace orvane::api::json {

using Value = nlohmann::ordered_json;

struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// Deeper nesting is refused before parsing, which keeps every later walk of a value shallow.
inline constexpr int kMaxDepth = kMaxNesting;

namespace detail {

struct Probe {
  template <typename T>
  void operator()(std::string_view, T&, OmitEmpty = {}) {}
};

template <typename T>
concept Record = std::is_class_v<T> && requires(T& t, Probe& p) { t.Fields(p); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Thrown inside the walk and turned into an Error at its entry.
struct Mismatch {
  std::string text;
};

std::string_view KindName(const Value& v);
bool SameKey(std::string_view a, std::string_view b);

template <typename T>
[[noreturn]] void Refuse(const Value& v, std::string_view where, std::string_view want) {
  throw Mismatch{fmt::format("cannot decode {} into {} of type {}", KindName(v),
                             where.empty() ? std::string("the request") : fmt::format("field \"{}\"", where),
                             want)};
}

template <typename T>
void DecodeInto(const Value& v, T& out, std::string_view where);

template <Record T>
void DecodeRecord(const Value& v, T& out, std::string_view where) {
  if (!v.is_object()) Refuse<T>(v, where, "object");
  for (const auto& [key, item] : v.items()) {
    bool exact = false;
    out.Fields([&](std::string_view name, auto& field, OmitEmpty = {}) {
      if (!exact && name == key) {
        exact = true;
        DecodeInto(item, field, name);
      }
    });
    if (exact) continue;
    bool folded = false;
    out.Fields([&](std::string_view name, auto& field, OmitEmpty = {}) {
      if (!folded && SameKey(name, key)) {
        folded = true;
        DecodeInto(item, field, name);
      }
    });
  }
}

template <typename T>
void DecodeInto(const Value& v, T& out, std::string_view where) {
  if (v.is_null()) return;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Refuse<T>(v, where, "boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        Refuse<T>(v, where, "integer (out of range)");
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        Refuse<T>(v, where, "integer (out of range)");
      }
      out = static_cast<T>(n);
    } else {
      Refuse<T>(v, where, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Refuse<T>(v, where, "number");
    out = v.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) Refuse<T>(v, where, "string");
    out = v.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    DecodeInto(v, inner, where);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) Refuse<T>(v, where, "list");
    T items;
    for (const auto& item : v) DecodeInto(item, items.emplace_back(), where);
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) Refuse<T>(v, where, "map");
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type value{};
      DecodeInto(item, value, where);
      out[key] = std::move(value);
    }
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    DecodeRecord(v, out, where);
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (Record<T>)
    return false;
  else
    return v.empty();
}

template <typename T>
Value EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) throw Mismatch{fmt::format("unsupported value: {}", v)};
    return v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : Value();
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(EncodeValue(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Value out = Value::object();
    for (const auto& [key, item] : v) out[key] = EncodeValue(item);
    return out;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    Value out = Value::object();
    // Fields() is not const: it hands out references for decoding too.
    const_cast<T&>(v).Fields([&](std::string_view name, const auto& field, auto... tag) {
      if constexpr (sizeof...(tag) > 0) {
        if (IsEmpty(field)) return;
      }
      out[std::string(name)] = EncodeValue(field);
    });
    return out;
  }
}

// The text of a value: no HTML escaping, invalid UTF-8 replaced, U+2028 and U+2029 escaped so
// that the text is also safe inside a script.
std::string Dump(const Value& v);

}  // namespace detail

// Checks the nesting and parses one JSON text; the error text is the parser's, without prefixes.
Result<Value> Parse(std::string_view text);

// Fills `out` from a parsed value; a null value leaves `out` unchanged.
template <typename T>
Status Decode(const Value& v, T& out) {
  try {
    detail::DecodeInto(v, out, "");
    return Ok();
  } catch (const detail::Mismatch& m) {
    return Fail("{}", m.text);
  }
}

// The compact JSON text of a record or value, without a trailing newline.
template <typename T>
Result<std::string> Encode(const T& v) {
  try {
    return detail::Dump(detail::EncodeValue(v));
  } catch (const detail::Mismatch& m) {
    return Fail("json: {}", m.text);
  }
}

}  // namespace orvane::api::json
