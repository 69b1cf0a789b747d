/*
 * Byte-by-byte ASCII helpers that ignore the locale and leave bytes from 0x80 up unchanged, so
 * UTF-8 text passes through intact.
 */
#include "textutil/ascii.h"

namespace orvane::textutil {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, such bytes are negative, and without the cast the comparison would
    // never be true.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view TrimAscii(std::string_view s) {
  size_t first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  // A non-space byte exists here, so the second search cannot fail. For " ab " the positions are 1
  // and 2, giving length 2.
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside s, so a trailing "%4" is copied as it is. "%41" gives 4 * 16 + 1
    // = 65, "A". Decoded bytes are not scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orvane::textutil
