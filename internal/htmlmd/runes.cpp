/*
 * Classifies single code points and does small text jobs for the converter. The letter, digit and
 * space tests settle ASCII by plain comparison and ask ICU about the rest, while the punctuation
 * and symbol tests go straight to ICU's general categories. The string helpers work on UTF-8
 * bytes.
 */
#include "htmlmd/runes.h"

#include <unicode/uchar.h>

#include <limits>

namespace orvane::htmlmd {

char32_t HeadRune(std::string_view s) { return s.empty() ? 0 : utf8::DecodeAt(s, 0).cp; }

char32_t LastRune(std::string_view s) { return s.empty() ? 0 : utf8::DecodeLast(s).cp; }

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Category P leaves out some ASCII marks: '$', '+' and '~' are category S and answer to IsSymbol
// instead.
bool IsPunct(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool IsSymbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of a multi-byte UTF-8 sequence lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // The search resumes after the match, so inserted text is not searched again: "aaa" with "aa"
  // replaced by "b" gives "ba".
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// A lone sign, a second sign or a stray character fails, and out is then left untouched.
bool ParseInt(std::string_view s, long long& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  }
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

}  // namespace orvane::htmlmd
