// Code-point helpers shared by the text functions of this package. Not part of its interface.
//
// Text arrives as UTF-8 that may be broken; every byte that does not start a valid sequence
// counts as one character, U+FFFD (see base/utf8.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace orvane::textutil::runes {

using utf8::Append;
using utf8::Count;
using utf8::DecodeAt;
using utf8::DecodeLast;
using utf8::kReplacement;
using utf8::OffsetOf;
using utf8::Rune;

// Unicode properties, as the platform's character database gives them.
bool IsSpace(char32_t c);         // the White_Space property
bool IsBlank(char32_t c);         // tab or a space separator (general category Zs)
bool IsLetter(char32_t c);        // general category L
bool IsDecimalDigit(char32_t c);  // general category Nd
bool IsHan(char32_t c);
char32_t ToLower(char32_t c);  // simple one-to-one mappings
char32_t ToUpper(char32_t c);

std::string_view TrimRightSpace(std::string_view s);
// Lower-cases every character; broken bytes become U+FFFD, pure ASCII stays byte for byte.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// The text in compatibility composed form (NFKC), as code points.
std::u32string NFKC(std::string_view s);
// True when s is well-formed UTF-8 already in that form, so that NFKC(s) is its code points as
// they stand.
bool IsNFKC(std::string_view s);

}  // namespace orvane::textutil::runes
