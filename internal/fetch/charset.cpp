// Character sets of fetched pages. The choice follows what browsers do: a byte-order mark, then
// the charset of the content type, then a <meta> declaration found by the byte prescan, then
// UTF-8 when the first kilobyte is UTF-8. Pages that declare nothing and are not UTF-8 are common
// among older Chinese and Japanese sites, so before settling on windows-1252 the text itself is
// asked which multi-byte encoding it is written in.
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "fetch/internal.h"
#include "textutil/ascii.h"

namespace orvane::fetch {
namespace {

using textutil::AsciiLower;
using textutil::IsAsciiAlpha;

constexpr size_t kPrescanBytes = 1024;
constexpr size_t kDetectBytes = 64 << 10;
// Below this the detector is guessing.
constexpr int32_t kDetectConfidence = 25;

struct Family {
  std::string_view converter;  // the ICU converter that decodes it
  std::initializer_list<std::string_view> labels;
};

// Labels as pages write them, for the encodings the web uses. Several labels name one decoder:
// every GB label is decoded as GB18030, every Latin-1 label as windows-1252, as browsers do.
const std::array<Family, 23>& Families() {
  static const std::array<Family, 23> kFamilies = {{
      {"UTF-8", {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}},
      {"GB18030",
       {"gbk", "gb2312", "gb18030", "chinese", "csgb2312", "csiso58gb231280", "gb_2312", "gb_2312-80",
        "iso-ir-58", "x-gbk", "cp936", "ms936", "windows-936", "euc-cn"}},
      {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"windows-31j",
       {"shift_jis", "shift-jis", "sjis", "csshiftjis", "ms932", "ms_kanji", "windows-31j", "x-sjis"}},
      {"EUC-JP", {"euc-jp", "cseucpkdfmtjapanese", "x-euc-jp"}},
      {"ISO-2022-JP", {"iso-2022-jp", "csiso2022jp"}},
      {"windows-949",
       {"euc-kr", "cseuckr", "csksc56011987", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"windows-1252",
       {"windows-1252", "ascii", "us-ascii", "iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591", "latin1",
        "l1", "cp1252", "cp819", "ibm819", "csisolatin1", "iso-ir-100", "x-cp1252", "iso_8859-1:1987",
        "x-user-defined"}},
      {"windows-1250", {"windows-1250", "cp1250", "x-cp1250"}},
      {"windows-1251", {"windows-1251", "cp1251", "x-cp1251"}},
      {"windows-1253", {"windows-1253", "cp1253", "x-cp1253"}},
      {"windows-1254", {"windows-1254", "cp1254", "x-cp1254", "iso-8859-9", "iso8859-9", "latin5", "l5"}},
      {"windows-1255", {"windows-1255", "cp1255", "x-cp1255"}},
      {"windows-1256", {"windows-1256", "cp1256", "x-cp1256"}},
      {"windows-1257", {"windows-1257", "cp1257", "x-cp1257"}},
      {"windows-1258", {"windows-1258", "cp1258", "x-cp1258"}},
      {"windows-874", {"windows-874", "tis-620", "iso-8859-11", "dos-874"}},
      {"ISO-8859-2", {"iso-8859-2", "iso8859-2", "latin2", "l2"}},
      {"ISO-8859-5", {"iso-8859-5", "iso8859-5", "cyrillic"}},
      {"ISO-8859-15", {"iso-8859-15", "iso8859-15", "latin9"}},
      {"KOI8-R", {"koi8-r", "koi8", "koi", "cskoi8r"}},
      {"UTF-16LE", {"utf-16", "utf-16le", "unicode", "ucs-2", "csunicode", "iso-10646-ucs-2", "unicodefeff"}},
      {"UTF-16BE", {"utf-16be", "unicodefffe"}},
  }};
  return kFamilies;
}

bool IsHTMLSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view TrimHTMLSpace(std::string_view s) {
  while (!s.empty() && IsHTMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHTMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The converter for a label, "" for a label we do not decode.
std::string Lookup(std::string_view label) {
  std::string key = AsciiLower(TrimHTMLSpace(label));
  for (const Family& f : Families()) {
    for (std::string_view l : f.labels) {
      if (l == key) return std::string(f.converter);
    }
  }
  return "";
}

// ---- the charset parameter of a content type ----

std::string ContentTypeCharset(std::string_view contentType) {
  size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = contentType.substr(at + 1);
    size_t next = rest.find(';');
    std::string_view param = TrimHTMLSpace(rest.substr(0, next));
    at = next == std::string_view::npos ? next : at + 1 + next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || AsciiLower(TrimHTMLSpace(param.substr(0, eq))) != "charset") continue;
    std::string_view value = TrimHTMLSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

// ---- the prescan of the first kilobyte ----

// A cursor over the prescanned bytes; reading past the end yields 0, which matches nothing the
// scan looks for.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void Advance(size_t n = 1) { pos_ += n; }
  bool StartsWithFold(std::string_view word) const {
    if (pos_ + word.size() > s_.size()) return false;
    return AsciiLower(s_.substr(pos_, word.size())) == word;
  }
  // Moves just past the next occurrence of text; to the end when there is none.
  void SkipPast(std::string_view text) {
    size_t at = s_.find(text, pos_);
    pos_ = at == std::string_view::npos ? s_.size() : at + text.size();
  }
  void SkipWhile(bool (*pred)(char)) {
    while (!AtEnd() && pred(Peek())) Advance();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool IsSpaceOrSlash(char c) { return IsHTMLSpace(c) || c == '/'; }

struct Attr {
  std::string name;
  std::string value;
};

// One attribute of a tag, names and values lower-cased; nullopt at the tag's end.
std::optional<Attr> NextAttribute(Scanner& sc) {
  sc.SkipWhile(IsSpaceOrSlash);
  if (sc.AtEnd() || sc.Peek() == '>') return std::nullopt;
  Attr attr;
  for (;;) {
    if (sc.AtEnd()) return std::nullopt;
    char c = sc.Peek();
    if (c == '=' && !attr.name.empty()) break;
    if (IsHTMLSpace(c)) {
      sc.SkipWhile(IsHTMLSpace);
      if (sc.Peek() != '=') return attr;
      break;
    }
    if (c == '/' || c == '>') return attr;
    attr.name += AsciiLower(c);
    sc.Advance();
  }
  sc.Advance();  // the '='
  sc.SkipWhile(IsHTMLSpace);
  if (sc.AtEnd()) return std::nullopt;
  char quote = sc.Peek();
  if (quote == '"' || quote == '\'') {
    for (sc.Advance(); !sc.AtEnd(); sc.Advance()) {
      if (sc.Peek() == quote) {
        sc.Advance();
        return attr;
      }
      attr.value += AsciiLower(sc.Peek());
    }
    return std::nullopt;
  }
  if (quote == '>') return attr;
  for (; !sc.AtEnd(); sc.Advance()) {
    char c = sc.Peek();
    if (IsHTMLSpace(c) || c == '>') return attr;
    attr.value += AsciiLower(c);
  }
  return std::nullopt;
}

// The charset named in a content attribute such as "text/html; charset=gbk".
std::string CharsetFromContent(std::string_view content) {
  size_t pos = 0;
  for (;;) {
    size_t at = content.find("charset", pos);
    if (at == std::string_view::npos) return "";
    pos = at + 7;
    while (pos < content.size() && IsHTMLSpace(content[pos])) ++pos;
    if (pos >= content.size() || content[pos] != '=') continue;
    ++pos;
    while (pos < content.size() && IsHTMLSpace(content[pos])) ++pos;
    if (pos >= content.size()) return "";
    char quote = content[pos];
    if (quote == '"' || quote == '\'') {
      size_t end = content.find(quote, pos + 1);
      return end == std::string_view::npos ? "" : std::string(content.substr(pos + 1, end - pos - 1));
    }
    size_t end = pos;
    while (end < content.size() && !IsHTMLSpace(content[end]) && content[end] != ';') ++end;
    return std::string(content.substr(pos, end - pos));
  }
}

// A <meta> tag, the scanner just past "<meta" and the byte after it: the converter it declares.
std::string MetaCharset(Scanner& sc) {
  bool gotPragma = false;
  std::optional<bool> needPragma;
  std::string charset;
  std::vector<std::string> seen;
  while (auto attr = NextAttribute(sc)) {
    if (std::find(seen.begin(), seen.end(), attr->name) != seen.end()) continue;
    seen.push_back(attr->name);
    if (attr->name == "http-equiv") {
      gotPragma = gotPragma || attr->value == "content-type";
    } else if (attr->name == "content" && charset.empty()) {
      if (std::string label = CharsetFromContent(attr->value); !label.empty()) {
        charset = Lookup(label);
        needPragma = true;
      }
    } else if (attr->name == "charset") {
      charset = Lookup(attr->value);
      needPragma = false;
    }
  }
  if (!needPragma || (*needPragma && !gotPragma) || charset.empty()) return "";
  // A document that reached us as bytes cannot be UTF-16 by its own say-so.
  if (charset == "UTF-16LE" || charset == "UTF-16BE") return "UTF-8";
  return charset;
}

// ---- detection and conversion ----

std::string Detect(std::string_view raw) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&err), ucsdet_close);
  if (U_FAILURE(err)) return "";
  std::string_view sample = raw.substr(0, kDetectBytes);
  ucsdet_setText(det.get(), sample.data(), static_cast<int32_t>(sample.size()), &err);
  const UCharsetMatch* match = ucsdet_detect(det.get(), &err);
  if (U_FAILURE(err) || match == nullptr || ucsdet_getConfidence(match, &err) < kDetectConfidence) return "";
  const char* name = ucsdet_getName(match, &err);
  return U_FAILURE(err) || name == nullptr ? "" : Lookup(name);
}

// nullopt when no converter can be made for the name.
std::optional<std::string> Convert(std::string_view raw, const std::string& from) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need =
      ucnv_convert("UTF-8", from.c_str(), nullptr, 0, raw.data(), static_cast<int32_t>(raw.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<size_t>(need), '\0');
  err = U_ZERO_ERROR;
  ucnv_convert("UTF-8", from.c_str(), out.data(), need, raw.data(), static_cast<int32_t>(raw.size()), &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

struct Bom {
  std::string_view bytes;
  std::string_view converter;
};
constexpr std::array<Bom, 3> kBoms = {
    {{"\xEF\xBB\xBF", "UTF-8"}, {"\xFE\xFF", "UTF-16BE"}, {"\xFF\xFE", "UTF-16LE"}}};

}  // namespace

std::string PrescanMeta(std::string_view raw) {
  Scanner sc(raw.substr(0, kPrescanBytes));
  while (!sc.AtEnd()) {
    if (sc.StartsWithFold("<!--")) {
      sc.Advance(2);
      sc.SkipPast("-->");
      continue;
    }
    if (sc.StartsWithFold("<meta") && IsSpaceOrSlash(sc.Peek(5))) {
      sc.Advance(6);
      if (std::string cs = MetaCharset(sc); !cs.empty()) return cs;
      continue;
    }
    if (sc.Peek() == '<' && (IsAsciiAlpha(sc.Peek(1)) || (sc.Peek(1) == '/' && IsAsciiAlpha(sc.Peek(2))))) {
      while (!sc.AtEnd() && !IsHTMLSpace(sc.Peek()) && sc.Peek() != '>') sc.Advance();
      while (NextAttribute(sc)) {
      }
      continue;
    }
    if (sc.Peek() == '<' && (sc.Peek(1) == '!' || sc.Peek(1) == '/' || sc.Peek(1) == '?')) {
      sc.SkipPast(">");
      continue;
    }
    sc.Advance();
  }
  return "";
}

std::string SniffEncoding(std::string_view raw, std::string_view contentType) {
  for (const Bom& bom : kBoms) {
    if (raw.starts_with(bom.bytes)) return std::string(bom.converter);
  }
  if (std::string cs = Lookup(ContentTypeCharset(contentType)); !cs.empty()) return cs;
  if (std::string cs = PrescanMeta(raw); !cs.empty()) return cs;
  if (ValidUTF8Prefix(raw.substr(0, kPrescanBytes))) return "UTF-8";
  if (std::string cs = Detect(raw); !cs.empty()) return cs;
  return "windows-1252";
}

std::string DecodeBody(std::string_view raw, std::string_view contentType) {
  std::string from = SniffEncoding(raw, contentType);
  for (const Bom& bom : kBoms) {
    if (bom.converter == from && raw.starts_with(bom.bytes)) raw.remove_prefix(bom.bytes.size());
  }
  if (raw.empty() || (from == "UTF-8" && ValidUTF8Prefix(raw))) return std::string(raw);
  return Convert(raw, from).value_or(std::string(raw));
}

}  // namespace orvane::fetch
