// JSON as a tree that keeps the order of object keys and the exact spelling of numbers, so a
// file shared with other tools can be loaded, changed in a few places and written back with
// everything else (unknown keys, 1.50 and 1E+03) exactly where and as it was.
//
//   auto root = TRY(ojson::Parse(bytes));
//   root->obj->Set("updated_at", ojson::Str("2024-05-01"));
//   std::string out = ojson::Marshal(root);
//
// Nodes are shared by reference: changing a node changes every tree that holds it. A tree has no
// lock; one task may change it, or any number may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::ojson {

enum class Kind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct Value;
class Obj;
using ValuePtr = std::shared_ptr<Value>;
using ObjPtr = std::shared_ptr<Obj>;

// One node. Only the fields of its kind are set: str for strings (decoded bytes, any bytes),
// raw for bools and numbers (the literal text), arr for arrays, obj for objects.
struct Value {
  Kind kind = Kind::Null;
  std::string str;
  std::string raw;
  std::vector<ValuePtr> arr;
  ObjPtr obj;
};

// The members of one object: every key once, in document order or order of first setting.
class Obj {
 public:
  const std::vector<std::string>& Keys() const { return keys_; }
  // The members' values, Values()[i] being the value of Keys()[i].
  const std::vector<ValuePtr>& Values() const { return vals_; }
  size_t Len() const { return keys_.size(); }
  // Changes with every Set and Delete, to a number no object of the process had before, so a
  // text made of an object may be kept under its revision while that stays. Changes made inside
  // a member's value do not change it.
  uint64_t Revision() const { return revision_; }
  // A revision no object of the process had, for whoever keeps a text in place of an object.
  static uint64_t NewRevision();
  // The member's value, or null when the key is absent.
  ValuePtr Get(std::string_view key) const;
  // A new key goes to the end; an existing key keeps its place and takes the new value.
  void Set(std::string key, ValuePtr value);
  // Removes the key when present; the other keys keep their order.
  void Delete(std::string_view key);
  // AsString / AsInt of the member (empty text / 0 when absent).
  std::string Str(std::string_view key) const;
  int64_t Int(std::string_view key) const;

 private:
  friend class Parser;
  template <typename Sink>
  friend class Writer;
  long Find(std::string_view key) const;
  void Index(size_t position);
  void Reindex();

  std::vector<std::string> keys_;
  std::vector<ValuePtr> vals_;  // vals_[i] is the value of keys_[i]
  // Open-addressed positions + 1 (0 is a free slot); kept only for objects with many keys, so
  // that a catalogue's URL index is not searched key by key.
  std::vector<uint32_t> slots_;
  uint64_t revision_ = NewRevision();
};

// Nesting deeper than this is refused by Parse; real documents stay far below it.
inline constexpr int kMaxDepth = 1000;

// The root of the document, or an error "json: <what> at offset <byte offset>".
Result<ValuePtr> Parse(std::string_view bytes);

// What Parse does with the elements of one array of a large document instead of keeping them in
// the tree: the array that is the member `member` of the top-level object. As such an array opens
// begin is called (a key that repeats starts again). Each element is then offered to accept with
// the input from its first byte on: accept answers the length of text it took as it stands (text
// the reader would read as a value), or 0, and the element is read and handed to take. The array
// itself stays empty in the tree. Errors are those of Parse.
struct Elements {
  std::string_view member;
  std::function<void()> begin;
  std::function<size_t(std::string_view rest)> accept;
  std::function<void(ValuePtr element)> take;
};
Result<ValuePtr> Parse(std::string_view bytes, const Elements& elements);

// The tree as indented JSON (two spaces per level, one member or element per line), without a
// final line end.
std::string Marshal(const ValuePtr& value);
std::string Marshal(const Value& value);

// The text of value as it stands nested depth levels deep in a document: its inner lines are
// indented for that depth, its first line not at all.
std::string MarshalAt(const Value& value, int depth);
// The length of MarshalAt's text, without making it.
size_t MarshalledSizeAt(const Value& value, int depth);

// text as a JSON string, as Marshal writes every string: only the quote, the backslash and control
// characters are escaped (\b \t \n \f \r by name, the others as \u00xx); every other byte goes out
// as it came in, so what is written reads back byte for byte.
std::string QuoteString(std::string_view text);

ObjPtr NewObj();
ValuePtr ObjValue(ObjPtr obj);
ValuePtr Str(std::string text);
ValuePtr Int(int64_t n);

// The text of a string, the raw text of a number; empty for anything else or no value.
std::string AsString(const ValuePtr& value);
// A number as a signed 64-bit integer: integers exactly, other numbers truncated toward zero and
// clamped to the integer range; 0 for numbers out of the float range, other kinds or no value.
int64_t AsInt(const ValuePtr& value);
// AsInt of a number node with this raw text.
int64_t NumberToInt(std::string_view raw);

}  // namespace orvane::ojson
