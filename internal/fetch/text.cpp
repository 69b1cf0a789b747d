// Small UTF-8 helpers. Page text may hold broken bytes; each such byte counts as one character.
#include "base/utf8.h"
#include "fetch/internal.h"
#include "textutil/runes.h"

namespace orvane::fetch {
namespace {

using utf8::DecodeAt;
using utf8::Rune;

}  // namespace

std::string_view FirstRunes(std::string_view s, size_t n) { return s.substr(0, utf8::OffsetOf(s, n)); }

std::string FlattenSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    if (r.cp == 0x200B || r.cp == 0xFEFF) {
      // zero-width marks carry no text
    } else if (textutil::runes::IsSpace(r.cp)) {
      out += ' ';
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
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
