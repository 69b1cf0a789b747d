// Unicode character classes and small text helpers for the converter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "textutil/text.h"

namespace orvane::htmlmd {

// The first and the last code point; 0 for an empty text.
char32_t HeadRune(std::string_view s);
char32_t LastRune(std::string_view s);

bool IsSpace(char32_t c);   // Unicode white space
bool IsLetter(char32_t c);  // category L
bool IsDigit(char32_t c);   // category Nd
bool IsPunct(char32_t c);   // category P
bool IsSymbol(char32_t c);  // category S

// Trimming is the shared one: Unicode white space off both ends.
using textutil::TrimSpace;
bool IsBlank(std::string_view s);
std::string LowerASCII(std::string_view s);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// A decimal integer with an optional sign, as the whole text; nullopt-like false on failure.
bool ParseInt(std::string_view s, long long& out);

}  // namespace orvane::htmlmd
