/*
 * Decodes, scans and builds UTF-8 one character at a time over text that may be malformed.
 * DecodeAt holds the validation; counting, offsets, stepping forward and stepping back from the
 * end go through it, so they agree on what one character is. An invalid byte has length 1, which
 * keeps the forward loops advancing. No state is kept between calls.
 */
#include "base/utf8.h"

namespace orvane::utf8 {

Rune DecodeAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const Rune invalid{kReplacement, 1};
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return invalid;
  }
  // i + need is the index of the last byte, so a three-byte form at i = 0 needs a size of at least
  // 3. This check keeps the loop below inside s.
  if (i + need >= s.size()) return invalid;  // cut short by the end of the text
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return invalid;
    // Each continuation byte adds six bits: E4 BD A0 starts with cp = 4, then gives 0x13D and
    // finally 0x4F60.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

Rune DecodeLast(std::string_view s) {
  size_t end = s.size();
  size_t start = end - 1;
  // Walk back over continuation bytes to the byte that may start the last character.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeAt(s, start);
  // The sequence found may stop before end: for "a" followed by 0x80 it is only the "a", so the
  // stray last byte is reported alone as invalid.
  if (start + r.len != end) return {kReplacement, 1};
  return r;
}

char32_t Next(std::string_view s, size_t& i) {
  Rune r = DecodeAt(s, i);
  i += r.len;
  return r.cp;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeAt(s, i).len) ++n;
  return n;
}

size_t OffsetOf(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += DecodeAt(s, i).len;
  return i;
}

}  // namespace orvane::utf8
