/*
 * Wraps ICU's character properties, case mappings and NFKC normaliser for UTF-8 text and single
 * code points. The string functions decode one code point at a time, so a broken byte is handled
 * as U+FFFD and does not stop them. IsNFKC lets a caller find out cheaply whether it needs NFKC at
 * all; both use one shared normaliser instance.
 */
#include "textutil/runes.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <stdexcept>

#include "textutil/ascii.h"

namespace orvane::textutil::runes {

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool IsBlank(char32_t c) { return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool IsLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool IsDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Goes by script, not by block, so the marks "々" and "〇" count as Han too.
bool IsHan(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

char32_t ToLower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

char32_t ToUpper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

// Decodes from the end, so a multi-byte space such as U+3000 comes off whole. A broken byte reads
// as U+FFFD, which is not white space, and ends the loop.
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeLast(s);
    if (!IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

namespace {

// Rewrites s one code point at a time. The reserved size is only a first guess, because a mapped
// character may take more or fewer bytes than the one it replaces.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeAt(s, i);
    Append(out, map(r.cp));
    i += r.len;
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return MapRunes(s, ToLower);
}

std::string Upper(std::string_view s) { return MapRunes(s, ToUpper); }

namespace {

// ICU builds its normaliser once, behind a once-flag of its own that instrumented code cannot
// see; taken once here through a function-local static, every later caller reads it after a
// hand-over the thread sanitizer sees too. Null when ICU lacks the data (ICU keeps that failure
// for good as well).
const icu::Normalizer2* NFKCNormalizer() {
  static const icu::Normalizer2* const kInstance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    return U_FAILURE(status) ? nullptr : n;
  }();
  return kInstance;
}

}  // namespace

// False means "not known to be normal": broken input and missing ICU data give it too. A caller
// that then turns to NFKC gets the exception in the latter case.
bool IsNFKC(std::string_view s) {
  bool ascii = true;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    Rune r = DecodeAt(s, i);
    if (r.len == 1) return false;  // a broken byte: how the normaliser reads it decides
    i += r.len;
  }
  // ASCII is unchanged by NFKC, so such text, the empty one included, needs no ICU data.
  if (ascii) return true;
  const icu::Normalizer2* nfkc = NFKCNormalizer();
  if (nfkc == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool normal = nfkc->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), status);
  return U_SUCCESS(status) && normal;
}

std::u32string NFKC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = NFKCNormalizer();
  if (nfkc == nullptr) throw std::runtime_error("unicode normalisation data unavailable");
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString norm = nfkc->normalize(src, status);
  if (U_FAILURE(status)) throw std::runtime_error("unicode normalisation failed");
  std::u32string out;
  // Counted in UTF-16 units, which is never too small: a character beyond U+FFFF takes two units
  // but adds one code point.
  out.reserve(static_cast<size_t>(norm.length()));
  for (int32_t i = 0; i < norm.length();) {
    UChar32 c = norm.char32At(i);
    out += static_cast<char32_t>(c);
    // Steps over both halves of a surrogate pair; a step of one would read the second half as a
    // character of its own.
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace orvane::textutil::runes
