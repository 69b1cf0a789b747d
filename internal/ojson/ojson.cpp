/*
 * Holds JSON as a tree of shared nodes, reading it from text and writing it back indented, with
 * key order and number spelling kept. The parser walks the input once by recursive descent and
 * remembers its first failure, which its entry point turns into the returned error. Finished
 * members go through the object's own setter, so keys stay unique and larger objects gain a hash
 * index over two parallel vectors. Writing runs one tree walk against two interchangeable sinks,
 * the first counting bytes and the second filling a buffer reserved at that count.
 */
#include "ojson/ojson.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "textutil/ascii.h"

namespace orvane::ojson {

// ---- Obj ----------------------------------------------------------------------------------

namespace {

using textutil::HexValue;

// Small objects (every catalogue entry) are searched key by key; larger ones get a hash index.
constexpr size_t kIndexAbove = 8;

size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Returns the key's position in keys_, or -1. An empty slots_ means there is no index, so the keys
// are compared in turn.
long Obj::Find(std::string_view key) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return static_cast<long>(i);
    return -1;
  }
  // The table size is a power of two, so the mask stands in for a modulo. Probing ends at a free
  // slot, and there is always one because Set rebuilds the table before it gets more than half
  // full.
  size_t mask = slots_.size() - 1;
  for (size_t h = HashKey(key) & mask; slots_[h] != 0; h = (h + 1) & mask)
    if (keys_[slots_[h] - 1] == key) return static_cast<long>(slots_[h] - 1);
  return -1;
}

// Adds one position to the table. It needs a table with a free slot and a key that is not indexed
// yet, since it looks for room without comparing keys.
void Obj::Index(size_t position) {
  size_t mask = slots_.size() - 1;
  size_t h = HashKey(keys_[position]) & mask;
  while (slots_[h] != 0) h = (h + 1) & mask;
  // The stored number is one higher than the position, so the key at position 0 is stored as 1 and
  // cannot be mistaken for a free slot.
  slots_[h] = static_cast<uint32_t>(position + 1);
}

// Rebuilds the index from keys_ alone, or leaves slots_ empty when there are few enough keys for
// the plain search.
void Obj::Reindex() {
  slots_.clear();
  if (keys_.size() <= kIndexAbove) return;
  // The table starts at no more than a quarter full. With 9 keys it must reach 36, so it grows 16,
  // 32, 64; the 33rd key then passes half of 64, and the rebuild for 132 gives 256 slots.
  size_t size = 16;
  while (size < 4 * keys_.size()) size *= 2;
  slots_.assign(size, 0);
  for (size_t i = 0; i < keys_.size(); ++i) Index(i);
}

uint64_t Obj::NewRevision() {
  // Callers need only distinct numbers, not an ordering of other memory, so relaxed order is
  // enough. The first number handed out is 1.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ValuePtr Obj::Get(std::string_view key) const {
  long at = Find(key);
  return at < 0 ? nullptr : vals_[static_cast<size_t>(at)];
}

void Obj::Set(std::string key, ValuePtr value) {
  // Taken before the lookup, so replacing a value changes the revision too, even when the new
  // value equals the old one.
  revision_ = NewRevision();
  if (long at = Find(key); at >= 0) {
    vals_[static_cast<size_t>(at)] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  vals_.push_back(std::move(value));
  // An empty table covers both the small object, where Reindex returns early, and the ninth key,
  // where it builds the first index.
  if (slots_.empty() || 2 * keys_.size() > slots_.size()) {
    Reindex();
  } else {
    Index(keys_.size() - 1);
  }
}

void Obj::Delete(std::string_view key) {
  long at = Find(key);
  // Deleting an absent key leaves the revision alone, so a text kept under it remains usable.
  if (at < 0) return;
  revision_ = NewRevision();
  keys_.erase(keys_.begin() + at);
  vals_.erase(vals_.begin() + at);
  // Erasing moves every later key down by one, which makes their stored positions stale, so the
  // whole index is rebuilt. Each Delete therefore costs time in proportion to the size of the
  // object.
  Reindex();
}

std::string Obj::Str(std::string_view key) const { return AsString(Get(key)); }

int64_t Obj::Int(std::string_view key) const { return AsInt(Get(key)); }

// ---- Builders and readers -----------------------------------------------------------------

ObjPtr NewObj() { return std::make_shared<Obj>(); }

ValuePtr ObjValue(ObjPtr obj) {
  auto v = std::make_shared<Value>();
  v->kind = Kind::Object;
  // A null obj is stored as it is; the writer shows such a node as {}.
  v->obj = std::move(obj);
  return v;
}

ValuePtr Str(std::string text) {
  auto v = std::make_shared<Value>();
  v->kind = Kind::String;
  v->str = std::move(text);
  return v;
}

ValuePtr Int(int64_t n) {
  auto v = std::make_shared<Value>();
  v->kind = Kind::Number;
  v->raw = fmt::format("{}", n);
  return v;
}

std::string AsString(const ValuePtr& value) {
  if (!value) return {};
  if (value->kind == Kind::String) return value->str;
  if (value->kind == Kind::Number) return value->raw;
  return {};
}

namespace {

// from_chars takes no leading "+", which the number grammar of the input allows.
std::string_view WithoutPlus(std::string_view s) {
  // Only a plus before something other than a sign is dropped. "+5" becomes "5", but "+-5" stays
  // whole and fails to convert instead of turning into -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') return s.substr(1);
  return s;
}

}  // namespace

int64_t AsInt(const ValuePtr& value) {
  if (!value || value->kind != Kind::Number) return 0;
  return NumberToInt(value->raw);
}

// Tries an exact integer first, because going through a double would lose digits of large values
// such as 9007199254740993. Everything else takes the floating-point route.
int64_t NumberToInt(std::string_view raw) {
  std::string_view text = WithoutPlus(raw);
  const char* end = text.data() + text.size();

  int64_t n = 0;
  auto asInt = std::from_chars(text.data(), end, n);
  // The whole text must be consumed. "1.5" stops at the point and "1E+03" at the E, so both go on
  // to the double and give 1 and 1000.
  if (asInt.ec == std::errc() && asInt.ptr == end) return n;

  double d = 0;
  auto asFloat = std::from_chars(text.data(), end, d);
  // Text left over, as in "1-2", gives 0, and so does a value such as 1e400 that no double holds.
  // The finite check covers "inf" and "nan", which from_chars accepts.
  if (asFloat.ec != std::errc() || asFloat.ptr != end || !std::isfinite(d)) return 0;
  // A whole number beyond the integer range (1e19) saturates rather than wrapping.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The lowest integer is exactly a double and may be cast, hence the strict comparison here. The
  // upper bound is one past the highest integer, so equality already saturates there. Casting a
  // double outside the range would be undefined.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// ---- Parse --------------------------------------------------------------------------------

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// A byte shown as a quoted character literal of the code point with its number: ']' as ']',
// 0xC3 as 'Ã', a NUL as '\x00'.
std::string QuoteByte(unsigned char b) {
  std::string body;
  switch (b) {
    case '\'':
      body = "\\'";
      break;
    case '\\':
      body = "\\\\";
      break;
    case '\a':
      body = "\\a";
      break;
    case '\b':
      body = "\\b";
      break;
    case '\f':
      body = "\\f";
      break;
    case '\n':
      body = "\\n";
      break;
    case '\r':
      body = "\\r";
      break;
    case '\t':
      body = "\\t";
      break;
    case '\v':
      body = "\\v";
      break;
    default:
      if (b < 0x20 || b == 0x7F) {
        body = fmt::format("\\x{:02x}", b);
      } else if ((b >= 0x80 && b <= 0xA0) || b == 0xAD) {  // C1 controls, no-break space, soft hyphen
        body = fmt::format("\\u{:04x}", b);
      } else {
        // The byte is taken as a code point, so one from 0xA1 up is encoded as two bytes and the
        // message stays valid UTF-8.
        utf8::Append(body, b);
      }
  }
  return "'" + body + "'";
}

}  // namespace

// Reads one document. Elements and members of the containers being read wait on two stacks
// shared by all levels, so each container is built once at its final size.
class Parser {
 public:
  // Neither the input nor elements is copied, so both must outlive the parser.
  explicit Parser(std::string_view in, const Elements* elements = nullptr) : in_(in), elements_(elements) {}

  // Works once per parser, as the position and the failure state are not reset.
  Result<ValuePtr> Run() {
    SkipSpace();
    ValuePtr root = ReadValue(0);
    if (root) {
      SkipSpace();
      if (pos_ < in_.size()) Stop("trailing data", pos_);
    }
    // Checks failed_ and not root, because trailing data is found when a root already exists.
    if (failed_) return Fail("json: {} at offset {}", message_, offset_);
    return root;
  }

 private:
  // Keeps the first failure only. The null result lets a reader record the error and return an
  // empty ValuePtr in one statement.
  std::nullptr_t Stop(std::string message, size_t offset) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      offset_ = offset;
    }
    return nullptr;
  }

  // For the string readers, which report success as a bool.
  bool Refuse(std::string message, size_t offset) {
    Stop(std::move(message), offset);
    return false;
  }

  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Expects pos_ at the value's first byte, with spaces already skipped. A null result means
  // failure; a JSON null is a real node of Kind::Null.
  ValuePtr ReadValue(int depth) {
    if (AtEnd()) return Stop("unexpected end", pos_);
    char c = in_[pos_];
    switch (c) {
      case '"': {
        auto v = std::make_shared<Value>();
        v->kind = Kind::String;
        if (!ReadString(v->str)) return nullptr;
        return v;
      }
      case '[':
      case '{':
        // Limits the recursion. The root is read at depth 0, so 1000 containers inside one another
        // are accepted and the next one is refused.
        if (depth >= kMaxDepth) return Stop("nesting too deep", pos_);
        return c == '[' ? ReadArray(depth + 1) : ReadObject(depth + 1);
      case 't':
        return ReadLiteral("true", Kind::Bool);
      case 'f':
        return ReadLiteral("false", Kind::Bool);
      case 'n':
        return ReadLiteral("null", Kind::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
        return Stop(fmt::format("unexpected character {}", QuoteByte(static_cast<unsigned char>(c))), pos_);
    }
  }

  ValuePtr ReadLiteral(std::string_view word, Kind kind) {
    // substr shortens itself near the end of the input, so a cut-off "tru" simply does not match.
    // What follows the word is left to the caller: "truex" fails there on the x.
    if (in_.substr(pos_, word.size()) != word) return Stop("invalid literal", pos_);
    pos_ += word.size();
    auto v = std::make_shared<Value>();
    v->kind = kind;
    if (kind == Kind::Bool) v->raw = word;
    return v;
  }

  // The number's text is kept as written; nothing checks its grammar, so spellings survive.
  ValuePtr ReadNumber() {
    size_t start = pos_;
    while (pos_ < in_.size() && IsNumberByte(in_[pos_])) ++pos_;
    auto v = std::make_shared<Value>();
    v->kind = Kind::Number;
    v->raw = in_.substr(start, pos_ - start);
    return v;
  }

  // depth is the level of the elements: 1 in a root array, 2 in an array that is directly a member
  // of the root object.
  ValuePtr ReadArray(int depth) {
    auto v = std::make_shared<Value>();
    v->kind = Kind::Array;
    // The elements of an array the caller takes go to it one by one.
    const bool handOver = elements_ && inTop_ && depth == 2 && topKey_ == elements_->member;
    // inTop_ is set only by a root object, so arrays inside a root array are never handed over.
    // begin runs before the check for an empty array, so an empty one announces itself too.
    if (handOver && elements_->begin) elements_->begin();
    ++pos_;
    SkipSpace();
    if (!AtEnd() && in_[pos_] == ']') {
      ++pos_;
      return v;
    }
    // Elements of the outer arrays lie below base. For [1,[2,3]] the inner array starts at base 1,
    // pushes 2 and 3, takes those two and cuts the stack back to 1 before it is pushed itself.
    size_t base = items_.size();
    while (true) {
      SkipSpace();
      if (handOver) {
        // The count is added to pos_ as it is, so it must stay within the rest of the input and
        // end where the element ends, since a comma or bracket is expected next.
        size_t taken = elements_->accept ? elements_->accept(in_.substr(pos_)) : 0;
        if (taken > 0) {
          pos_ += taken;
        } else {
          ValuePtr element = ReadValue(depth);
          if (!element) return nullptr;
          // take must be set, unlike begin and accept, which may be empty. Elements already handed
          // over are not withdrawn if the document fails further on.
          elements_->take(std::move(element));
        }
      } else {
        ValuePtr element = ReadValue(depth);
        if (!element) return nullptr;
        items_.push_back(std::move(element));
      }
      SkipSpace();
      if (AtEnd()) return Stop("unterminated array", pos_);
      char c = in_[pos_];
      if (c == ']') {
        ++pos_;
        // For a handed-over array nothing was pushed above base, so this range is empty and so is
        // arr.
        v->arr.assign(std::make_move_iterator(items_.begin() + static_cast<long>(base)),
                      std::make_move_iterator(items_.end()));
        items_.resize(base);
        return v;
      }
      if (c != ',') return Stop("expected ',' or ']'", pos_);
      // After a comma the loop demands another value, so "[1,]" is refused at the bracket.
      ++pos_;
    }
  }

  ValuePtr ReadObject(int depth) {
    auto obj = NewObj();
    ++pos_;
    SkipSpace();
    if (!AtEnd() && in_[pos_] == '}') {
      ++pos_;
      return ObjValue(std::move(obj));
    }
    size_t base = members_.size();
    while (true) {
      SkipSpace();
      if (AtEnd() || in_[pos_] != '"') return Stop("expected object key", pos_);
      std::string key;
      if (!ReadString(key)) return nullptr;
      SkipSpace();
      if (AtEnd() || in_[pos_] != ':') return Stop("expected ':'", pos_);
      ++pos_;
      SkipSpace();
      // Only the root object reads its members at depth 1, so nested objects leave topKey_
      // untouched.
      if (depth == 1) {
        inTop_ = true;
        topKey_ = key;  // read only while the member's value is read, when key is still here
      }
      ValuePtr value = ReadValue(depth);
      if (!value) return nullptr;
      members_.emplace_back(std::move(key), std::move(value));
      SkipSpace();
      if (AtEnd()) return Stop("unterminated object", pos_);
      char c = in_[pos_];
      if (c == '}') {
        ++pos_;
        // Repeated keys make this an upper bound. {"a":1,"b":2,"a":3} reserves three places and
        // ends as a: 3, b: 2.
        obj->keys_.reserve(members_.size() - base);
        obj->vals_.reserve(members_.size() - base);
        // A repeated key keeps its first place and takes its last value.
        for (size_t i = base; i < members_.size(); ++i)
          obj->Set(std::move(members_[i].first), std::move(members_[i].second));
        members_.resize(base);
        return ObjValue(std::move(obj));
      }
      if (c != ',') return Stop("expected ',' or '}'", pos_);
      ++pos_;
    }
  }

  // pos_ is at the opening quote. Bytes other than escapes are taken as they are, control
  // characters and broken UTF-8 included.
  bool ReadString(std::string& out) {
    ++pos_;
    while (true) {
      size_t run = pos_;
      while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\') ++pos_;
      // Copies the whole stretch up to the next quote or backslash at once.
      out.append(in_.data() + run, pos_ - run);
      if (AtEnd()) return Refuse("unterminated string", pos_);
      if (in_[pos_] == '"') {
        ++pos_;
        return true;
      }
      if (pos_ + 1 >= in_.size()) return Refuse("bad escape", in_.size());
      char e = in_[pos_ + 1];
      // Steps over the backslash and its letter first, so the offset of a bad escape points just
      // past that letter.
      pos_ += 2;
      switch (e) {
        case '"':
        case '/':
        case '\\':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!ReadUnicodeEscape(out)) return false;
          break;
        default: {
          std::string shown;
          utf8::Append(shown, static_cast<unsigned char>(e));
          return Refuse("bad escape \\" + shown, pos_);
        }
      }
    }
  }

  // Four hex digits at pos_, or -1.
  int HexQuad(size_t at) const {
    // The first test keeps the subtraction from wrapping around when at lies beyond the end.
    if (at > in_.size() || in_.size() - at < 4) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      int d = HexValue(in_[i]);
      if (d < 0) return -1;
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 233.
      v = v << 4 | d;
    }
    return v;
  }

  // pos_ is at the first digit after "\u". A surrogate half that does not pair up becomes U+FFFD
  // and whatever follows it is read on its own.
  bool ReadUnicodeEscape(std::string& out) {
    int first = HexQuad(pos_);
    if (first < 0) return Refuse("bad unicode escape", pos_);
    pos_ += 4;
    if (first < 0xD800 || first > 0xDFFF) {
      utf8::Append(out, static_cast<uint32_t>(first));
      return true;
    }
    // Only a high half can open a pair. A low half that comes first falls through to the
    // replacement character.
    if (first <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      int second = HexQuad(pos_ + 2);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        utf8::Append(out, 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) +
                              (static_cast<uint32_t>(second) - 0xDC00));
        pos_ += 6;
        return true;
      }
    }
    utf8::Append(out, utf8::kReplacement);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string message_;
  size_t offset_ = 0;
  const Elements* elements_;
  bool inTop_ = false;       // the top-level value is an object
  std::string_view topKey_;  // the key of the top-level member being read
  std::vector<ValuePtr> items_;
  std::vector<std::pair<std::string, ValuePtr>> members_;
};

// The tree holds its own copies of all text, so bytes may be released once this returns.
Result<ValuePtr> Parse(std::string_view bytes) { return Parser(bytes).Run(); }

Result<ValuePtr> Parse(std::string_view bytes, const Elements& elements) {
  return Parser(bytes, &elements).Run();
}

// ---- Marshal ------------------------------------------------------------------------------

namespace {

// A catalogue is tens of megabytes: the writer first measures the text, then writes it into a
// buffer of exactly that size, instead of growing (and copying) a buffer as it goes.
class Measure {
 public:
  // Each method must count exactly the bytes its namesake in Append writes, or the reserved size
  // will not match the text.
  void Put(char) { ++size_; }
  void Put(std::string_view s) { size_ += s.size(); }
  void Spaces(size_t n) { size_ += n; }
  size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
};

class Append {
 public:
  explicit Append(std::string& out) : out_(out) {}
  void Put(char c) { out_ += c; }
  void Put(std::string_view s) { out_ += s; }
  void Spaces(size_t n) { out_.append(n, ' '); }

 private:
  std::string& out_;
};

// Only the quote, the backslash and control characters are escaped: non-ASCII text, "<", "&",
// U+2028 and broken UTF-8 go out as they came in, so the file stays byte-stable.
template <typename Sink>
void PutQuoted(Sink& sink, std::string_view s) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  sink.Put('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and look like a control character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the pending plain stretch before the escape; run then restarts after the escaped
    // byte.
    sink.Put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        sink.Put("\\\"");
        break;
      case '\\':
        sink.Put("\\\\");
        break;
      case '\b':
        sink.Put("\\b");
        break;
      case '\t':
        sink.Put("\\t");
        break;
      case '\n':
        sink.Put("\\n");
        break;
      case '\f':
        sink.Put("\\f");
        break;
      case '\r':
        sink.Put("\\r");
        break;
      default:
        sink.Put("\\u00");
        sink.Put(kHex[c >> 4]);
        sink.Put(kHex[c & 15]);
    }
  }
  sink.Put(s.substr(run));
  sink.Put('"');
}

}  // namespace

// Walks a tree and sends its text to a sink. Sharing the walk between both sinks keeps the
// measured size equal to the written one. It recurses into every child, so a tree must not contain
// itself.
template <typename Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  // The first line gets no indent, since the caller has already placed it; depth governs the inner
  // lines and the closing bracket.
  void Write(const Value& v, int depth) {
    switch (v.kind) {
      case Kind::Null:
        sink_.Put("null");
        break;
      case Kind::Bool:
      case Kind::Number:
        // The text goes out unchecked, so a bool or number node built by hand needs its raw set.
        sink_.Put(v.raw);
        break;
      case Kind::String:
        PutQuoted(sink_, v.str);
        break;
      case Kind::Array:
        WriteArray(v.arr, depth);
        break;
      case Kind::Object:
        WriteObject(v.obj.get(), depth);
        break;
    }
  }

 private:
  void WriteNode(const ValuePtr& v, int depth) {
    if (v) {
      Write(*v, depth);
    } else {
      sink_.Put("null");  // a member set to no value at all
    }
  }

  void WriteArray(const std::vector<ValuePtr>& arr, int depth) {
    if (arr.empty()) {
      sink_.Put("[]");
      return;
    }
    sink_.Put("[\n");
    for (size_t i = 0; i < arr.size(); ++i) {
      Indent(depth + 1);
      WriteNode(arr[i], depth + 1);
      if (i + 1 < arr.size()) sink_.Put(',');
      sink_.Put('\n');
    }
    Indent(depth);
    sink_.Put(']');
  }

  void WriteObject(const Obj* obj, int depth) {
    if (!obj || obj->keys_.empty()) {
      sink_.Put("{}");
      return;
    }
    sink_.Put("{\n");
    for (size_t i = 0; i < obj->keys_.size(); ++i) {
      Indent(depth + 1);
      PutQuoted(sink_, obj->keys_[i]);
      sink_.Put(": ");
      WriteNode(obj->vals_[i], depth + 1);
      if (i + 1 < obj->keys_.size()) sink_.Put(',');
      sink_.Put('\n');
    }
    Indent(depth);
    sink_.Put('}');
  }

  // depth must not be negative, as the cast would turn it into an enormous count.
  void Indent(int depth) { sink_.Spaces(2 * static_cast<size_t>(depth)); }

  Sink& sink_;
};

// Walks the tree twice, so it must not change in between. {"a":1} at depth 1 measures 16 bytes:
// the brace and line end, four spaces, "a": 1 and its line end, two spaces, the closing brace.
std::string MarshalAt(const Value& value, int depth) {
  Measure measure;
  Writer<Measure>(measure).Write(value, depth);
  std::string out;
  out.reserve(measure.Size());
  Append append(out);
  Writer<Append>(append).Write(value, depth);
  return out;
}

size_t MarshalledSizeAt(const Value& value, int depth) {
  Measure measure;
  Writer<Measure>(measure).Write(value, depth);
  return measure.Size();
}

std::string Marshal(const Value& value) { return MarshalAt(value, 0); }

std::string QuoteString(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the buffer grow beyond that.
  out.reserve(text.size() + 2);
  Append append(out);
  PutQuoted(append, text);
  return out;
}

// A null pointer is written as null, just like an element or member without a value.
std::string Marshal(const ValuePtr& value) { return value ? Marshal(*value) : "null"; }

}  // namespace orvane::ojson
