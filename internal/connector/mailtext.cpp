/*
 * Turns a raw mail into its sender, subject, message ID and readable text. ParseMail lets GMime
 * split the message and parse the sender, but takes the subject raw and decodes its encoded words
 * here; ReadEntity then walks the part tree and gathers plain and HTML text separately. Body
 * charsets and encoded words both go through DecodeCharset, which ends in UTF-8. HTMLToText is a
 * separate step for the caller: one forward scan that drops markup, keeps line breaks and collects
 * web links, with CollapseBlank tidying the result. Apart from GMime's one-time start and constant
 * tables, nothing is kept between calls.
 */
#include "connector/mailtext.h"

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "connector/util.h"
#include "textutil/ascii.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

using textutil::HexValue;

// The top part has depth 0, so multiparts at depths 0 to 5 are opened and one at depth 6 gives no
// text.
constexpr int kMaxDepth = 6;
// 2 << 20 is 2 MiB, applied to each text part after its charset conversion, not to the joined
// text.
constexpr size_t kMaxText = 2 << 20;
// GMime descends into nested parts recursively; a message declaring more parts than any real
// mail does is refused rather than risking the stack.
constexpr size_t kMaxContentTypes = 1000;

// GMime must be started before any other call to it. Both public functions that use GMime call
// this first, and the once flag makes concurrent first calls wait for a single start.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops one GObject reference. Wrap only objects this code owns a reference to; those GMime merely
// lends, such as a message's part or an address in a list, must stay plain pointers or they would
// be released twice.
template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

using textutil::AsciiLower;
using textutil::OneOf;
using textutil::TrimAscii;

struct Family {
  const char* converter;
  std::vector<std::string_view> labels;
};

// The labels of the encodings the web knows and the ICU converter for each. Every GBK label is
// read as GB18030 (a superset), Latin-1 and ASCII as windows-1252, as browsers do.
const std::vector<Family>& Families() {
  // Labels must be written in lower case, because ConverterFor lowers its key and then compares
  // exactly. A label listed in two families would resolve to the earlier one.
  static const std::vector<Family> kFamilies = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
        "l2", "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
        "l3", "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
        "l4", "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
        "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GB18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
        "x-gbk", "gb18030"}},
      {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"windows-31j",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
  };
  return kFamilies;
}

// Linear search after trimming and lowering, so " UTF-8 " finds "utf-8". Null means the label is
// not in the table. The returned pointer is a string literal and stays valid.
const char* ConverterFor(std::string_view label) {
  std::string key = AsciiLower(TrimAscii(label));
  for (const auto& f : Families()) {
    for (auto l : f.labels) {
      if (l == key) return f.converter;
    }
  }
  return nullptr;
}

// Empty parts add no separator, so "a", "" and "b" join to "a\nb" without a blank line.
void Join(std::string& into, const std::string& part) {
  if (part.empty()) return;
  if (!into.empty()) into += '\n';
  into += part;
}

// The text of one part, or of a whole subtree once its children are joined. Keeping the two kinds
// apart lets a mail that carries both versions offer the caller a choice.
struct Texts {
  std::string plain, html;
};

// Collects the text below one MIME object, calling itself for the children of a multipart.
// Attachments, other media types and levels that are too deep give empty texts rather than an
// error, so one unusable part does not spoil the rest of the mail.
Texts ReadEntity(GMimeObject* obj, int depth) {
  Texts out;
  if (!obj) return out;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return out;
  char* mime = g_mime_content_type_get_mime_type(ct);
  std::string type = mime ? AsciiLower(mime) : "text/plain";
  // The type string was allocated for the caller, so it is freed once copied. Freeing null is
  // allowed.
  g_free(mime);
  const char* disposition = g_mime_object_get_header(obj, "Content-Disposition");
  // A prefix test, because parameters usually follow, as in "attachment; filename=a.txt". An
  // inline text part is still read.
  if (disposition && AsciiLower(disposition).starts_with("attachment")) return out;

  if (type.starts_with("multipart/")) {
    // The declared type alone does not prove what kind of object GMime built, so the object is
    // checked too before the cast.
    if (depth >= kMaxDepth || !GMIME_IS_MULTIPART(obj)) return out;
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    // The boundary is only read, never asked of the multipart: for a multipart without one,
    // g_mime_multipart_get_boundary makes one up and writes the whole Content-Type header anew.
    // GMime's header writer cuts a long or 8-bit parameter value into slices of 72 bytes less
    // the name's length and never splits a %XX escape, so a name of 70 to 72 bytes (as GMime
    // reads it: bytes that are not UTF-8 count twice) makes slices of nothing, and the writer appends the
    // name again and again until memory runs out.
    const char* boundary = g_mime_object_get_content_type_parameter(obj, "boundary");
    if (!boundary || !*boundary) return out;
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
      Texts part = ReadEntity(g_mime_multipart_get_part(mp, i), depth + 1);
      Join(out.plain, part.plain);
      Join(out.html, part.html);
    }
    return out;
  }
  if ((type != "text/plain" && type != "text/html") || !GMIME_IS_PART(obj)) return out;

  // GMime undoes base64 and quoted-printable; any other encoding leaves the bytes as they are.
  std::string bytes;
  // A part may have no content object; bytes then stays empty. The same happens when writing to
  // the memory stream fails.
  if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj))) {
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, mem.get()) >= 0) {
      GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      // The array belongs to the stream, so its bytes are copied before mem goes out of scope.
      if (arr && arr->len > 0) bytes.assign(reinterpret_cast<const char*>(arr->data), arr->len);
    }
  }
  const char* charset = g_mime_content_type_get_parameter(ct, "charset");
  if (charset) {
    // With an unknown charset or a failed conversion the bytes stay as they came. The same holds
    // when no charset is named.
    if (auto converted = DecodeCharset(bytes, charset)) bytes = std::move(*converted);
  }
  if (bytes.size() > kMaxText) bytes.resize(kMaxText);
  if (type == "text/html") {
    out.html = std::move(bytes);
  } else {
    out.plain = std::move(bytes);
  }
  return out;
}

// Estimates the number of parts by counting "content-type" in any letter case over the whole raw
// mail. Mentions inside body text count as well, so the result can exceed the true number of such
// headers. It stops at 1001, one past the limit, since the caller only needs to know that the
// limit was passed.
size_t CountContentTypes(std::string_view raw) {
  size_t n = 0;
  constexpr std::string_view kName = "content-type";
  for (size_t i = 0; i + kName.size() <= raw.size(); ++i) {
    // Setting bit 0x20 maps 'C' (0x43) to 'c' (0x63), a cheap test that rejects most positions
    // before the full comparison.
    if ((raw[i] | 0x20) != 'c') continue;
    bool match = true;
    for (size_t k = 1; k < kName.size() && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(raw[i + k])) == kName[k];
    }
    if (match && ++n > kMaxContentTypes) return n;
  }
  return n;
}

// Accepts a list only when it holds exactly one mailbox. Two addresses, a group or an empty
// address give nothing, so the caller never has to pick one of several senders. Name and address
// are copied because the list owns the originals.
std::optional<MailAddress> OneAddress(InternetAddressList* list) {
  if (!list || internet_address_list_length(list) != 1) return std::nullopt;
  InternetAddress* ia = internet_address_list_get_address(list, 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
  if (!addr || !*addr) return std::nullopt;
  const char* name = internet_address_get_name(ia);
  return MailAddress{.name = name ? name : "", .address = addr};
}

// Folded header lines joined back into one.
std::string Unfold(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Only the line ends go. The white space that opens a continuation line stays, so "a\r\n b"
    // becomes "a b".
    if (v[i] == '\r' || v[i] == '\n') continue;
    out += v[i];
  }
  return out;
}

// Returns the value before GMime decodes any encoded words. An absent header and an empty one both
// give "", and present tells them apart for a caller that cares.
std::string RawHeader(GMimeObject* obj, const char* name, bool* present = nullptr) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  if (present) *present = h != nullptr;
  if (!h) return "";
  const char* raw = g_mime_header_get_raw_value(h);
  return raw ? Unfold(raw) : "";
}

// Base64 decoding that needs no padding: it stops at the first "=" and drops leftover bits. Any
// other character outside the alphabet rejects the whole text.
std::optional<std::string> DecodeB(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte leaves as soon as 8 are there. For "QQ==" the two Qs
    // (16 each) give acc 1040 and 12 bits; 4 remain, and 1040 >> 4 is 65, "A". Bits already
    // written may overflow out of acc, as the mask keeps only the low 8.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The Q form of encoded words: "_" stands for the byte 0x20, "=41" for "A", and other characters
// for themselves. A "=" without two hex digits after it rejects the text.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out += ' ';
    } else if (s[i] == '=') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the "=".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One encoded word "=?charset?enc?text?=" at the start of s: its text and length.
std::optional<std::pair<std::string, size_t>> EncodedWord(std::string_view s) {
  if (!s.starts_with("=?")) return std::nullopt;
  size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  // The search starts behind the third "?", because a text that begins with "=" would otherwise
  // form a false "?=" with it. In "=?utf-8?Q?=41?=" q1 is 7, the text starts at 10, end is 13 and
  // the length returned is 15.
  size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view charset = s.substr(2, q1 - 2);
  if (size_t star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);  // language
  char enc = static_cast<char>(std::tolower(static_cast<unsigned char>(s[q1 + 1])));
  std::string_view text = s.substr(q1 + 3, end - q1 - 3);
  // An encoded word cannot contain a space, so this is ordinary text that merely looks like one.
  if (text.find(' ') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes = enc == 'b' ? DecodeB(text) : enc == 'q' ? DecodeQ(text) : std::nullopt;
  if (!bytes) return std::nullopt;
  auto utf8 = DecodeCharset(*bytes, charset);
  // On any failure the caller gets nothing and copies the characters literally, so an unreadable
  // word stays visible in its encoded form.
  if (!utf8) return std::nullopt;
  return std::make_pair(std::move(*utf8), end + 2);
}

bool IsEntityChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Zero, surrogates and values above 0x10FFFF are not valid text here and become U+FFFD. The
// branches then pick one to four bytes: 0x20AC takes the third and gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character references of HTML text decoded (numeric ones and the named ones mail uses).
std::string DecodeEntities(std::string_view s) {
  // Names match exactly, case included, so "&AMP;" stays as written.
  static const std::array<std::pair<std::string_view, uint32_t>, 30> kNamed = {{
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},      {"hellip", 0x2026}, {"mdash", 0x2014},
      {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
      {"middot", 0xB7},  {"bull", 0x2022},  {"trade", 0x2122},  {"euro", 0x20AC},   {"yen", 0xA5},
      {"laquo", 0xAB},   {"raquo", 0xBB},   {"times", 0xD7},    {"divide", 0xF7},   {"deg", 0xB0},
      {"ensp", 0x2002},  {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwsp", 0x200B},   {"shy", 0xAD},
  }};
  std::string out;
  // Each reference is decoded once and the output is not scanned again, so "&amp;lt;" becomes
  // "&lt;" and not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t cp = 0;
      size_t digits = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        // Capping at 0x110000, one above the last code point, keeps a long run of digits from
        // wrapping around to a valid character. Any such value ends as U+FFFD.
        cp = std::min<uint32_t>(0x110000, cp * (hex ? 16 : 10) + static_cast<uint32_t>(HexValue(s[j])));
        ++j;
        ++digits;
      }
      // The closing ";" is optional. Without a single digit, as in "&#;", nothing is consumed and
      // the "&" is copied as plain text below.
      if (digits > 0) {
        if (j < s.size() && s[j] == ';') ++j;
        AppendUTF8(out, cp);
        i = j;
        continue;
      }
    } else {
      size_t j = i + 1;
      while (j < s.size() && IsEntityChar(s[j]) && j - i < 12) ++j;
      std::string_view name = s.substr(i + 1, j - i - 1);
      bool semi = j < s.size() && s[j] == ';';
      bool found = false;
      for (const auto& [n, cp] : kNamed) {
        if (n == name) {
          AppendUTF8(out, cp);
          i = j + (semi ? 1 : 0);
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    out += s[i++];
  }
  return out;
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool BlockTag(std::string_view name) {
  return OneOf(name, {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote"});
}

}  // namespace

// Converts bytes to UTF-8 through UTF-16. Nothing comes back for a label missing from the table or
// a converter ICU cannot open, and callers then keep the original text.
std::optional<std::string> DecodeCharset(std::string_view bytes, std::string_view label) {
  const char* converter = ConverterFor(label);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  // Closed before the status is looked at, so a failed conversion does not leak the converter.
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Decodes the encoded words of a header value and copies everything else. White space between two
// encoded words is dropped, since a long text is split that way, but kept next to ordinary text:
// "=?utf-8?Q?a?= =?utf-8?Q?b?= c" gives "ab c".
std::string DecodeEncodedWords(std::string_view value) {
  std::string out;
  bool lastWasWord = false;
  size_t pendingSpace = 0;  // white space after an encoded word, dropped when another follows
  for (size_t i = 0; i < value.size();) {
    if (auto word = EncodedWord(value.substr(i))) {
      out.append(lastWasWord ? "" : std::string(value.substr(i - pendingSpace, pendingSpace)));
      out += word->first;
      i += word->second;
      lastWasWord = true;
      pendingSpace = 0;
      // The white space is stepped over but not written yet; whether it counts depends on what
      // comes next.
      size_t j = i;
      while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
      pendingSpace = j - i;
      i = j;
      continue;
    }
    // Ordinary text follows the encoded word, so the held white space belongs to the value after
    // all.
    if (pendingSpace > 0) out.append(value.substr(i - pendingSpace, pendingSpace));
    pendingSpace = 0;
    lastWasWord = false;
    out += value[i++];
  }
  // White space at the very end is still held when the loop stops; it is the last pendingSpace
  // characters.
  if (pendingSpace > 0) out.append(value.substr(value.size() - pendingSpace));
  return out;
}

// The text is copied first because GMime's parser needs a string ending in a zero byte, which a
// string_view does not promise.
Result<MailAddress> ParseMailAddress(std::string_view text) {
  InitGMime();
  std::string s(text);
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, s.c_str()));
  auto one = OneAddress(list.get());
  if (!one) return Fail("mail: no address");
  return *one;
}

// Fails only when the input is empty, declares too many parts or cannot be built into a message.
// Missing or unreadable headers just leave their fields at the defaults.
Result<ParsedMail> ParseMail(std::string_view raw) {
  InitGMime();
  if (raw.empty()) return Fail("mail: empty message");
  // This has to come before the parser runs, since the recursion it limits happens while the
  // message is being built.
  if (CountContentTypes(raw) > kMaxContentTypes) return Fail("mail: too many parts");
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return Fail("mail: not a message");
  GMimeObject* top = GMIME_OBJECT(msg.get());
  ParsedMail out;
  bool hasAuth = false;
  std::string auth = RawHeader(top, "Authentication-Results", &hasAuth);
  // Set whenever the header exists, even with an empty value, so presence is not judged by the
  // text.
  if (hasAuth) out.authResults = auth;
  std::string from = RawHeader(top, "From");
  if (!from.empty()) {
    // A sender that does not parse to exactly one mailbox leaves out.from untouched, and the mail
    // is still returned.
    if (auto addr = ParseMailAddress(from)) out.from = *addr;
  }
  bool hasSubject = false;
  std::string subject = RawHeader(top, "Subject", &hasSubject);
  out.subject = DecodeEncodedWords(TrimAscii(subject));
  out.messageID = std::string(TrimSpace(RawHeader(top, "Message-ID")));
  Texts texts = ReadEntity(g_mime_message_get_mime_part(msg.get()), 0);
  out.plain = std::move(texts.plain);
  out.html = std::move(texts.html);
  return out;
}

namespace {

// One start or end tag read from the mail's HTML: its name, its attributes and where it ends.
struct MailTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  size_t end = std::string_view::npos;  // the position of its ">", npos when the input ends first
};

// Reads the attributes of a tag whose name ends at j, up to the closing ">".
MailTag ReadAttributes(std::string_view html, size_t j, std::string name) {
  // Goes forward through names and values, lowering names and decoding character references in
  // values. Repeated attributes are all kept, in order. tag.end stays npos if the input stops
  // before the closing ">", including inside an open quote.
  MailTag tag{.name = std::move(name)};
  while (j < html.size() && html[j] != '>') {
    if (IsHTMLSpace(html[j]) || html[j] == '/') {
      ++j;
      continue;
    }
    size_t a = j;
    while (j < html.size() && !IsHTMLSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=')
      ++j;
    if (j == a) ++j;  // a stray "=" starts no name
    std::string attrName = AsciiLower(html.substr(a, j - a));
    while (j < html.size() && IsHTMLSpace(html[j])) ++j;
    std::string value;
    if (j < html.size() && html[j] == '=') {
      ++j;
      while (j < html.size() && IsHTMLSpace(html[j])) ++j;
      if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
        // Inside quotes only the same quote character ends the value, so title="a>b" keeps its ">"
        // and does not end the tag.
        char q = html[j++];
        size_t close = html.find(q, j);
        if (close == std::string_view::npos) close = html.size();
        value = DecodeEntities(html.substr(j, close - j));
        j = std::min(html.size(), close + 1);
      } else {
        // An unquoted value ends at white space or ">" but not at "/", so a path or web address
        // stays whole.
        size_t v = j;
        while (j < html.size() && !IsHTMLSpace(html[j]) && html[j] != '>') ++j;
        value = DecodeEntities(html.substr(v, j - v));
      }
    }
    tag.attrs.emplace_back(std::move(attrName), std::move(value));
  }
  if (j < html.size()) tag.end = j;
  return tag;
}

// Where the raw text of a "script", "style", "title" … element that starts at i ends: at its
// end tag, or at the end of the input ("plaintext" has none).
size_t RawTextEnd(std::string_view html, size_t i, const std::string& name) {
  if (name == "plaintext") return html.size();
  std::string close = "</" + name;
  for (size_t at = i; at < html.size(); ++at) {
    if (html[at] == '<' && at + close.size() <= html.size() &&
        AsciiLower(html.substr(at, close.size())) == close) {
      // The name must really end here: "</style >" closes a style element, "</styles>" does not.
      // The position of the "<" is returned, so the caller still reads the end tag itself.
      size_t after = at + close.size();
      if (after == html.size() || IsHTMLSpace(html[after]) || html[after] == '>' || html[after] == '/')
        return at;
    }
  }
  return html.size();
}

// Where markup that is not an element ends: a comment, a declaration or a processing
// instruction starting at i; npos when what starts at i is none of these.
size_t SkipNonElement(std::string_view html, size_t i) {
  std::string_view rest = html.substr(i);
  if (rest.starts_with("<!--")) {
    // An unclosed comment or declaration swallows the rest of the input.
    size_t end = html.find("-->", i + 4);
    return end == std::string_view::npos ? html.size() : end + 3;
  }
  if (rest.starts_with("<!") || rest.starts_with("<?")) {
    size_t end = html.find('>', i);
    return end == std::string_view::npos ? html.size() : end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Returns the visible text and the http and https targets of its "a" tags, in document order with
// repeats. Block tags and "br" become line breaks, and CollapseBlank later thins out the surplus.
std::pair<std::string, std::vector<std::string>> HTMLToText(std::string_view html) {
  std::string buf;
  std::vector<std::string> links;
  // Counts the open head, style and script elements; text is written only at 0. A style inside the
  // head raises it to 2, and both end tags are needed to return to 0.
  int skip = 0;
  auto text = [&](std::string_view t) {
    if (skip == 0) buf += DecodeEntities(t);
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      size_t next = html.find('<', i);
      if (next == std::string_view::npos) next = html.size();
      text(html.substr(i, next - i));
      i = next;
      continue;
    }
    if (size_t after = SkipNonElement(html, i); after != std::string_view::npos) {
      i = after;
      continue;
    }
    bool endTag = html.substr(i).starts_with("</");
    size_t nameStart = i + (endTag ? 2 : 1);
    // A "<" without a letter behind it starts no tag, so "a < b" keeps its sign. Only that one
    // character is written, and the scan goes on right after it.
    if (nameStart >= html.size() || !std::isalpha(static_cast<unsigned char>(html[nameStart]))) {
      if (endTag && nameStart < html.size() && html[nameStart] == '>') {
        i = nameStart + 1;  // "</>" is dropped
        continue;
      }
      text(html.substr(i, 1));
      ++i;
      continue;
    }
    size_t j = nameStart;
    while (j < html.size() && !IsHTMLSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    MailTag tag = ReadAttributes(html, j, AsciiLower(html.substr(nameStart, j - nameStart)));
    if (tag.end == std::string_view::npos) break;  // a tag cut off by the end of the input ends it
    const std::string& name = tag.name;
    i = tag.end + 1;
    if (endTag) {
      if (BlockTag(name)) buf += '\n';
      // The floor at 0 matters for a stray end tag: a negative count would no longer equal 0 and
      // would silence all later text.
      if (OneOf(name, {"head", "style", "script"})) skip = std::max(0, skip - 1);
      continue;
    }
    if (name == "a") {
      for (const auto& [k, v] : tag.attrs) {
        // Values are already decoded, so "&amp;" in a link is a plain "&" here. Links are
        // collected whether or not text is being skipped.
        if (k == "href" && (v.starts_with("http://") || v.starts_with("https://"))) links.push_back(v);
      }
    } else if (BlockTag(name) || name == "br") {
      buf += '\n';
    } else if (OneOf(name, {"head", "style", "script"})) {
      ++skip;
    }
    // Raw text: everything up to the element's end tag is one text, never markup.
    if (OneOf(name, {"script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes",
                     "noscript", "plaintext"})) {
      // Content such as "if (a < b)" in a script would otherwise be read as tags. The scan resumes
      // at the end tag, which lowers skip again for script and style.
      size_t end = RawTextEnd(html, i, name);
      std::string_view raw = html.substr(i, end - i);
      // Character references count in title and textarea only; the other raw elements are taken
      // literally.
      if (skip == 0) buf += (name == "title" || name == "textarea") ? DecodeEntities(raw) : std::string(raw);
      i = end;
    }
  }
  return {CollapseBlank(buf), std::move(links)};
}

// Trims every line, allows at most one blank line in a row and trims the whole. " a \n\n\n\n b"
// becomes "a\n\nb".
std::string CollapseBlank(std::string_view text) {
  std::string s(text);
  // Non-breaking spaces become plain ones before the trimming, so a line holding nothing else
  // counts as blank.
  for (size_t at = s.find("\xC2\xA0"); at != std::string::npos; at = s.find("\xC2\xA0", at))
    s.replace(at, 2, " ");
  std::string joined;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    std::string_view line =
        std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    joined.append(TrimSpace(line));
    if (nl == std::string::npos) break;
    joined += '\n';
    start = nl + 1;
  }
  std::string out;
  size_t run = 0;
  for (char c : joined) {
    if (c == '\n') {
      // The first "\n" ends a line and the second makes one blank line; further ones are dropped
      // until another character resets the run.
      if (++run <= 2) out += c;
    } else {
      run = 0;
      out += c;
    }
  }
  return std::string(TrimSpace(out));
}

}  // namespace orvane::connector
