// Small UTF-8 helpers the library's readers and writers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::library::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it. A byte that does not start a valid
// sequence yields U+FFFD and advances by one byte.
char32_t Next(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of c.
void Append(std::string& out, char32_t c);

// Unicode white space, as trimming and splitting use it.
bool IsSpace(char32_t c);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::library::utf8
