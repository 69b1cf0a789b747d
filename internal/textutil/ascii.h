// ASCII-only text helpers for fields whose format is ASCII by definition (setting words, header
// values, command output), where Unicode rules would be wrong or wasted.
#pragma once

#include <string>
#include <string_view>

namespace orvane::textutil {

// The white space of the C locale: space, tab, newline, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without ASCII white space at either end.
std::string_view TrimAscii(std::string_view s);
// The text with A-Z lowered; every other byte kept as it is.
std::string AsciiLower(std::string_view s);
// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);
// Every "%" followed by two hexadecimal digits becomes the byte they spell; everything else,
// a stray "%" included, stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace orvane::textutil
