// The machinery behind Decode<T>: a reading context that tracks the coding path, the key
// conversion with its verbatim rules, and readers for every kind of field. Only the decoder's own
// sources include this header (it brings in the JSON library).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Core/decoder.h"
#include "Core/term.h"
#include "base/nesting.h"

namespace orvane::app::detail {

using JSON = nlohmann::json;

// Deeper documents are refused as corrupt: the readers recurse once per level.
inline constexpr int kMaxDepth = 256;

struct DecodeFailure {
  DecodeError error;
};

struct PathElem {
  std::string text;
  bool index = false;
};

class Reader {
 public:
  explicit Reader(bool convertKeys) : convertKeys_(convertKeys) {}

  [[noreturn]] void Fail(DecodeErrorKind kind, std::string key = {}) const {
    throw DecodeFailure{DecodeError{kind, PathText(), std::move(key)}};
  }

  std::string PathText() const {
    std::string out;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) out += '.';
      out += path_[i].text;
    }
    return out;
  }

  // Runs fn with one more element on the path.
  template <typename F>
  void Under(PathElem elem, F&& fn) {
    if (static_cast<int>(path_.size()) >= kMaxDepth) Fail(DecodeErrorKind::Corrupted);
    path_.push_back(std::move(elem));
    fn();
    path_.pop_back();
  }

  // The key a record field is found under: converted unless the object sits directly under a
  // verbatim parent or anywhere below a verbatim ancestor.
  std::string ConvertKey(const std::string& key) const {
    if (!convertKeys_) return key;
    if (!path_.empty()) {
      const PathElem& parent = path_.back();
      if (!parent.index && (parent.text == "settings" || parent.text == "counts" ||
                            parent.text == "headers" || parent.text == "extra")) {
        return key;
      }
      for (const PathElem& e : path_) {
        if (!e.index && (e.text == "args" || e.text == "schema")) return key;
      }
    }
    if (key.find('_') == std::string::npos) return key;
    return Camel(key);
  }

 private:
  bool convertKeys_;
  std::vector<PathElem> path_;
};

// ---- readers of single values ----

inline void ReadValue(Reader& r, const JSON& j, std::string& out) {
  if (!j.is_string()) r.Fail(DecodeErrorKind::TypeMismatch);
  out = j.get_ref<const std::string&>();
}

inline void ReadValue(Reader& r, const JSON& j, bool& out) {
  if (!j.is_boolean()) r.Fail(DecodeErrorKind::TypeMismatch);
  out = j.get<bool>();
}

inline void ReadValue(Reader& r, const JSON& j, int64_t& out) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) r.Fail(DecodeErrorKind::Corrupted);
    out = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<int64_t>();
  } else if (j.is_number_float()) {
    // A number written with a fraction or exponent is taken only when it is a whole number that fits.
    double d = j.get<double>();
    if (!(std::trunc(d) == d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      r.Fail(DecodeErrorKind::Corrupted);
    }
    out = static_cast<int64_t>(d);
  } else {
    r.Fail(DecodeErrorKind::TypeMismatch);
  }
}

inline void ReadValue(Reader& r, const JSON& j, double& out) {
  if (!j.is_number()) r.Fail(DecodeErrorKind::TypeMismatch);
  out = j.get<double>();
}

void ReadValue(Reader& r, const JSON& j, JSONValue& out);

// A vocabulary word is read as text and parsed here, once.
template <typename E>
void ReadValue(Reader& r, const JSON& j, Term<E>& out) {
  if (!j.is_string()) r.Fail(DecodeErrorKind::TypeMismatch);
  out = Term<E>::FromText(j.get_ref<const std::string&>());
}

template <typename T>
void ReadValue(Reader& r, const JSON& j, std::vector<T>& out);
template <typename T>
void ReadValue(Reader& r, const JSON& j, std::map<std::string, T>& out);
template <typename E, typename T>
  requires std::is_enum_v<E>
void ReadValue(Reader& r, const JSON& j, std::map<E, T>& out);
// The field table of a record, specialised next to each record's decoding.
template <typename T>
struct Schema;
template <typename T>
concept HasSchema = requires { Schema<T>::kFields; };

template <typename T>
  requires HasSchema<T>
void ReadValue(Reader& r, const JSON& j, T& out);

template <typename T>
void ReadValue(Reader& r, const JSON& j, std::vector<T>& out) {
  if (!j.is_array()) r.Fail(DecodeErrorKind::TypeMismatch);
  out.clear();
  out.reserve(j.size());
  size_t i = 0;
  for (const JSON& e : j) {
    r.Under(PathElem{std::to_string(i), true}, [&] {
      if (e.is_null()) r.Fail(DecodeErrorKind::TypeMismatch);
      T v{};
      ReadValue(r, e, v);
      out.push_back(std::move(v));
    });
    ++i;
  }
}

// String-keyed maps keep their keys as sent.
template <typename T>
void ReadValue(Reader& r, const JSON& j, std::map<std::string, T>& out) {
  if (!j.is_object()) r.Fail(DecodeErrorKind::TypeMismatch);
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    r.Under(PathElem{it.key(), false}, [&] {
      if (it.value().is_null()) r.Fail(DecodeErrorKind::TypeMismatch);
      T v{};
      ReadValue(r, it.value(), v);
      out.emplace(it.key(), std::move(v));
    });
  }
}

// Maps keyed by a vocabulary: a key outside it is left out, its value still read.
template <typename E, typename T>
  requires std::is_enum_v<E>
void ReadValue(Reader& r, const JSON& j, std::map<E, T>& out) {
  if (!j.is_object()) r.Fail(DecodeErrorKind::TypeMismatch);
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    r.Under(PathElem{it.key(), false}, [&] {
      if (it.value().is_null()) r.Fail(DecodeErrorKind::TypeMismatch);
      T v{};
      ReadValue(r, it.value(), v);
      if (auto key = ParseTerm<E>(it.key())) out.emplace(*key, std::move(v));
    });
  }
}

// ---- records ----

enum class Mode { Required, Optional, Defaulted };

template <typename R, typename M>
struct Field {
  const char* name;  // the field name the converted key must equal
  M R::*member;
  Mode mode;
};

template <typename R, typename M>
constexpr Field<R, M> Req(const char* name, M R::*m) {
  return {name, m, Mode::Required};
}
template <typename R, typename M>
constexpr Field<R, M> Opt(const char* name, M R::*m) {
  return {name, m, Mode::Optional};
}
template <typename R, typename M>
constexpr Field<R, M> Def(const char* name, M R::*m) {
  return {name, m, Mode::Defaulted};
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads a record object: its keys pass through the conversion, then the fields are read in the
// order of the record's table; the first failure ends the reading.
template <typename T>
  requires HasSchema<T>
void ReadValue(Reader& r, const JSON& j, T& out) {
  if (!j.is_object()) r.Fail(DecodeErrorKind::TypeMismatch);
  std::unordered_map<std::string, const JSON*> members;
  members.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    members.emplace(r.ConvertKey(it.key()), &it.value());  // of two keys that convert alike, the first wins
  }
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(out.*(field.member))>;
              auto found = members.find(field.name);
              const JSON* v = found == members.end() ? nullptr : found->second;
              M& dst = out.*(field.member);
              if constexpr (IsOptional<M>::value) {
                if (v == nullptr || v->is_null()) {
                  dst.reset();
                  return;
                }
                r.Under(PathElem{field.name, false}, [&] {
                  typename M::value_type inner{};
                  ReadValue(r, *v, inner);
                  dst = std::move(inner);
                });
              } else {
                if (v == nullptr) {
                  if (field.mode == Mode::Defaulted) return;
                  r.Fail(DecodeErrorKind::KeyNotFound, field.name);
                }
                if (v->is_null()) {
                  if (field.mode == Mode::Defaulted) return;
                  r.Under(PathElem{field.name, false}, [&] { r.Fail(DecodeErrorKind::TypeMismatch); });
                }
                r.Under(PathElem{field.name, false}, [&] { ReadValue(r, *v, dst); });
              }
            }(),
            ...);
      },
      Schema<T>::kFields);
}

// Parses one document; the JSON library's own failures are "corrupted at the root".
inline Decoded<JSON> ParseDocument(std::string_view json) {
  // Values are read by recursion; nesting beyond the shared bound reads as a broken document.
  if (!CheckJSONNesting(json)) return std::unexpected(DecodeError{DecodeErrorKind::Corrupted, "", ""});
  JSON doc = JSON::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return std::unexpected(DecodeError{DecodeErrorKind::Corrupted, "", ""});
  return doc;
}

// Reads one record from a parsed document (several records may be read from the same one).
template <typename T>
Decoded<T> ReadDocument(const JSON& doc, bool convertKeys = true) {
  Reader r(convertKeys);
  try {
    if (doc.is_null()) r.Fail(DecodeErrorKind::TypeMismatch);
    T out{};
    ReadValue(r, doc, out);
    return out;
  } catch (const DecodeFailure& f) {
    return std::unexpected(f.error);
  }
}

// Parses and reads one document.
template <typename T>
Decoded<T> DecodeDocument(std::string_view json, bool convertKeys = true) {
  auto doc = ParseDocument(json);
  if (!doc) return std::unexpected(doc.error());
  return ReadDocument<T>(*doc, convertKeys);
}

}  // namespace orvane::app::detail
