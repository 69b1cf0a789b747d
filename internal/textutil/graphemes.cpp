#include "textutil/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

#include "textutil/ascii.h"

namespace orvane::textutil {
namespace {

icu::UnicodeString FromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> Graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (IsAscii(text)) {
    // Only CR LF joins two ASCII characters into one cluster.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out.emplace_back("\r\n");
        ++i;
      } else {
        out.emplace_back(1, text[i]);
      }
    }
    return out;
  }
  icu::UnicodeString u = FromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break rules every code point stands alone.
    for (int32_t i = 0; i < u.length();) {
      int32_t next = u.moveIndex32(i, 1);
      out.push_back(ToUTF8(u.tempSubStringBetween(i, next)));
      i = next;
    }
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(ToUTF8(u.tempSubStringBetween(start, end)));
  }
  return out;
}

size_t GraphemeCount(std::string_view text) {
  if (IsAscii(text)) {
    size_t n = text.size();
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --n;
    }
    return n;
  }
  return Graphemes(text).size();
}

namespace {

// ICU builds its normaliser once, behind a once-flag of its own that instrumented code cannot
// see; taken once here through a function-local static, every later caller reads it after a
// hand-over the thread sanitizer sees too. Null when ICU lacks the data.
const icu::Normalizer2* NFCNormalizer() {
  static const icu::Normalizer2* const kInstance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_FAILURE(status) ? nullptr : n;
  }();
  return kInstance;
}

}  // namespace

std::string NFC(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = NFCNormalizer();
  if (nfc == nullptr) return std::string(text);
  icu::UnicodeString out = nfc->normalize(FromUTF8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return ToUTF8(out);
}

bool CanonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (IsAscii(a) && IsAscii(b)) return false;
  return NFC(a) == NFC(b);
}

std::string UpperFull(std::string_view text) {
  icu::UnicodeString u = FromUTF8(text);
  u.toUpper(icu::Locale::getRoot());
  return ToUTF8(u);
}

}  // namespace orvane::textutil
