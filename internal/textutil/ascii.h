// ASCII-only text helpers for fields whose format is ASCII by definition (setting words, header
// values, command output), where Unicode rules would be wrong or wasted.
#pragma once

#include <string>
#include <string_view>

namespace orvane::textutil {

// The white space of the C locale: space, tab, newline, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Whether c is a byte of kAsciiSpace.
inline constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Whether c is a letter A-Z or a-z.
inline constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// c lowered when it is A-Z; every other byte as it is.
inline constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether every byte of s is below 0x80.
bool IsAscii(std::string_view s);
// The text without ASCII white space at either end.
std::string_view TrimAscii(std::string_view s);
// The text with A-Z lowered; every other byte kept as it is.
std::string AsciiLower(std::string_view s);
// Whether a and b are the same once A-Z are lowered in both; other bytes must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);
// Every "%" followed by two hexadecimal digits becomes the byte they spell; everything else,
// a stray "%" included, stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace orvane::textutil
