// Code-point helpers shared by the text functions of this package. Not part of its interface.
//
// Text arrives as UTF-8 that may be broken; every byte that does not start a valid sequence
// counts as one character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::textutil::runes {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t len;  // bytes taken from the input (1 for an invalid byte)
};

// The character starting at s[i] (i < s.size()).
Rune DecodeAt(std::string_view s, size_t i);
// The character ending at the end of s (s not empty).
Rune DecodeLast(std::string_view s);
void Append(std::string& out, char32_t c);
size_t Count(std::string_view s);
// Byte offset where character n starts (s.size() when s has n characters or fewer).
size_t OffsetOf(std::string_view s, size_t n);

// Unicode properties, as the platform's character database gives them.
bool IsSpace(char32_t c);  // the White_Space property
bool IsLetter(char32_t c);  // general category L
bool IsDecimalDigit(char32_t c);  // general category Nd
bool IsHan(char32_t c);
char32_t ToLower(char32_t c);  // simple one-to-one mappings
char32_t ToUpper(char32_t c);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Lower-cases every character; broken bytes become U+FFFD, pure ASCII stays byte for byte.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// The text in compatibility composed form (NFKC), as code points.
std::u32string NFKC(std::string_view s);

}  // namespace orvane::textutil::runes
