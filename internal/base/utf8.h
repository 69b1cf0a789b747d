// UTF-8 decoding and encoding for text that may be broken.
//
// Only well-formed sequences decode to their code point: no overlong forms, no surrogates,
// nothing above U+10FFFF. Every byte that does not start a well-formed sequence reads as one
// character, U+FFFD, one byte long, so a scan always moves forward and never loses bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t len;  // bytes taken from the input (1 for an invalid byte)
};

// The character starting at s[i] (i < s.size()).
Rune DecodeAt(std::string_view s, size_t i);
// The character ending at the end of s (s not empty).
Rune DecodeLast(std::string_view s);
// The character starting at s[i] (i < s.size()), advancing i past it.
char32_t Next(std::string_view s, size_t& i);
// Appends the encoding of c.
void Append(std::string& out, char32_t c);
// The number of characters in s.
size_t Count(std::string_view s);
// Byte offset where character n starts (s.size() when s has n characters or fewer).
size_t OffsetOf(std::string_view s, size_t n);

}  // namespace orvane::utf8
