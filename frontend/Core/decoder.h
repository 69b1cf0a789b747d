// The one decoder of everything the core sends the app: API answers, stream lines and the
// handshake. The core writes snake_case keys; records name their fields in camelCase, and the
// decoder converts every key of a record object on the way in, except keys that are data (job
// counts, provider headers, connector settings, tool-call arguments), which arrive as sent.
//
// Reading is strict: a required field that is missing, null or of another JSON kind fails the
// whole document, and nothing of it is used. The failure names the kind of problem and the path of
// the failing key, in the field names of the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::app {

enum class DecodeErrorKind {
  TypeMismatch,  // a value of another kind, or null where a value is required
  KeyNotFound,   // a required key is missing
  Corrupted,     // not JSON, or a value that cannot be taken (a number out of range)
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Corrupted;
  std::string path;  // keys from the root to the failing value (or container), joined with "."
  std::string key;   // the missing key, for KeyNotFound
  // The text the app shows after the path of the call.
  std::string Describe() const;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// snake_case to camelCase: underscores dropped, the character after one raised (leading
// underscores raise nothing; nothing is lowered).
std::string Camel(std::string_view key);

// JSON whose shape the app does not fix (tool-call arguments).
class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };

  JSONValue() = default;
  static JSONValue Bool(bool b) { return JSONValue(b); }
  static JSONValue Number(double d) { return JSONValue(d); }
  static JSONValue String(std::string s) { return JSONValue(std::move(s)); }
  static JSONValue MakeArray(Array a) { return JSONValue(std::move(a)); }
  static JSONValue MakeObject(Object o) { return JSONValue(std::move(o)); }
  // Reads any JSON document; never fails on well-formed JSON.
  static Decoded<JSONValue> Parse(std::string_view json);

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const double* AsNumber() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }

  // One line for display: containers as compact JSON with sorted keys, a top-level scalar as
  // plain text; more than `limit` characters are cut to `limit` and "…".
  std::string Compact(size_t limit) const;
  // The value written back as JSON.
  std::string ToJSON() const;
  size_t Hash() const;
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  template <typename V>
  explicit JSONValue(V v) : v_(std::move(v)) {}
  std::variant<Null, bool, double, std::string, Array, Object> v_;
};

// Decodes one record from one JSON document. Declared for every record in records.h.
template <typename T>
Decoded<T> Decode(std::string_view json);

}  // namespace orvane::app
