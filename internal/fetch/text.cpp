// Small UTF-8 helpers. Page text may hold broken bytes; each such byte counts as one character.
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "fetch/internal.h"

namespace orvane::fetch {
namespace {

using utf8::DecodeAt;
using utf8::Rune;

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string_view FirstRunes(std::string_view s, size_t n) { return s.substr(0, utf8::OffsetOf(s, n)); }

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeAt(s, start);
    if (!IsSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    Rune r = DecodeAt(s, i);
    i += r.len;
    if (!IsSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string FlattenSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    if (r.cp == 0x200B || r.cp == 0xFEFF) {
      // zero-width marks carry no text
    } else if (IsSpace(r.cp)) {
      out += ' ';
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidUTF8Prefix(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    if (r.cp == utf8::kReplacement && r.len == 1) {
      // A sequence that merely runs past the end is a cut, not an error.
      std::string_view rest = s.substr(i);
      unsigned char c = static_cast<unsigned char>(rest[0]);
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (want == 0 || c > 0xF4 || rest.size() >= want) return false;
      for (size_t k = 1; k < rest.size(); ++k) {
        if ((static_cast<unsigned char>(rest[k]) & 0xC0) != 0x80) return false;
      }
      return true;
    }
    i += r.len;
  }
  return true;
}

}  // namespace orvane::fetch
