// Unicode character classes and small text helpers for the converter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace orvane::htmlmd {

// The first and the last code point; 0 for an empty text.
char32_t headRune(std::string_view s);
char32_t lastRune(std::string_view s);

bool isSpace(char32_t c);   // Unicode white space
bool isLetter(char32_t c);  // category L
bool isDigit(char32_t c);   // category Nd
bool isPunct(char32_t c);   // category P
bool isSymbol(char32_t c);  // category S

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// Trims U+0020 only.
std::string_view trimSpaces(std::string_view s);
bool isBlank(std::string_view s);
std::string lowerASCII(std::string_view s);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// A decimal integer with an optional sign, as the whole text; nullopt-like false on failure.
bool parseInt(std::string_view s, long long& out);

}  // namespace orvane::htmlmd
