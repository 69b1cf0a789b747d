/*
 * Turns UTF-8 text into the forms that comparison, search, display and file output need. Fold and
 * Tokens share one notion of a word character and work on NFKC text; Tokens feeds code points to a
 * Tokenizer, and FTSText joins what comes out. Truncation and sentence splitting decode characters
 * to find byte offsets, so a cut does not fall inside one. The trimming functions return views
 * into the caller's text, which must outlive them. Quote and QuoteTOML share two small escape
 * writers but choose for themselves what to escape.
 */
#include "textutil/text.h"

#include "textutil/ascii.h"
#include "textutil/runes.h"

namespace orvane::textutil {

namespace {

// Combining marks are not word characters, so an accent is kept only where NFKC has joined it to
// its letter.
bool IsWordChar(char32_t c) { return runes::IsLetter(c) || runes::IsDecimalDigit(c); }

// Collects word runs and Han runs into tokens.
class Tokenizer {
 public:
  // Room for the tokens of text of size bytes: a token takes at least three of them (a Han
  // character, or two word characters and what ends them), so nothing grows on the way.
  explicit Tokenizer(size_t size) {
    word_.reserve(size);
    han_.reserve(size / 3);
    // The extra place is for a last word that nothing ends: "ab" has 2 bytes, and 2 / 3 is 0, yet
    // it yields a token.
    tokens_.reserve(size / 3 + 1);
  }

  // At most one of word_ and han_ holds characters after a call, because each branch flushes the
  // other run before it extends its own. That keeps tokens in text order: in "Web语言" the first Han
  // character emits "web" before its own run starts.
  void Feed(char32_t c) {
    // ASCII is answered here, as the character database would, without asking it.
    if (c < 0x80) {
      auto a = static_cast<char>(c);
      if (IsAsciiAlpha(a) || (a >= '0' && a <= '9')) {
        FlushHan();
        word_ += static_cast<char32_t>(AsciiLower(a));
      } else {
        EmitWord();
        FlushHan();
      }
      return;
    }
    // Han is tested first because Han characters are mostly letters as well and would otherwise
    // join the word run.
    if (runes::IsHan(c)) {
      EmitWord();
      han_ += c;
    } else if (IsWordChar(c)) {
      FlushHan();
      word_ += runes::ToLower(c);
    } else {
      EmitWord();
      FlushHan();
    }
  }

  // Must come after the last Feed: a run that reaches the end of the text has met no boundary to
  // emit it. The token list is moved out, so the tokenizer is done after this.
  std::vector<std::string> Finish() {
    EmitWord();
    FlushHan();
    return std::move(tokens_);
  }

 private:
  // A one-character word (the "A" of "A股") says too little to search by.
  void EmitWord() {
    if (word_.size() >= 2) tokens_.push_back(Encode(word_));
    word_.clear();
  }

  void FlushHan() {
    if (han_.size() == 1) tokens_.push_back(Encode(han_));
    // "语言编" gives "语言" and "言编". Writing the bound as i + 1 keeps an empty run from wrapping
    // around, as size() - 1 would.
    for (size_t i = 0; i + 1 < han_.size(); ++i) tokens_.push_back(Encode(han_.substr(i, 2)));
    han_.clear();
  }

  static std::string Encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) runes::Append(out, c);
    return out;
  }

  std::u32string word_;
  std::u32string han_;
  std::vector<std::string> tokens_;
};

// The full stop is missing here because it depends on the next character, which SplitSentences
// checks itself.
bool EndsSentence(char32_t c) {
  return std::u32string_view(U"!;?\u3002\uFF01\uFF1B\uFF1F").find(c) != std::u32string_view::npos;
}

}  // namespace

// Normalising comes before the filter: "①" is no decimal digit, but its NFKC form "1" is, and so
// it is kept.
std::string Fold(std::string_view text) {
  std::string out;
  for (char32_t c : runes::NFKC(text))
    if (IsWordChar(c)) runes::Append(out, runes::ToLower(c));
  return out;
}

std::vector<std::string> Tokens(std::string_view text) {
  Tokenizer tokenizer(text.size());
  // Most text is in normal form already and is read as it stands, without a normalised copy.
  if (runes::IsNFKC(text))
    for (size_t i = 0; i < text.size();) tokenizer.Feed(utf8::Next(text, i));
  else
    for (char32_t c : runes::NFKC(text)) tokenizer.Feed(c);
  return tokenizer.Finish();
}

std::string FTSText(std::string_view text) {
  std::string out;
  for (const std::string& token : Tokens(text)) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

std::string TruncateRaw(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  return std::string(text.substr(0, runes::OffsetOf(text, static_cast<size_t>(n))));
}

std::string Truncate(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  size_t cut = runes::OffsetOf(text, static_cast<size_t>(n));
  // Nothing was left out, so a text of exactly n characters gets no "…". Otherwise the mark comes
  // on top of n: "你好世界" cut to 3 gives "你好世…", four characters.
  if (cut == text.size()) return std::string(text);
  std::string out(runes::TrimRightSpace(text.substr(0, cut)));
  out += "…";
  return out;
}

// Narrower than runes::IsHan: "々" (U+3005) lies below the range and is not counted.
int CountCJK(std::string_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8::Next(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) ++n;
  }
  return n;
}

std::string Squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    if (runes::IsSpace(r.cp)) {
      gap = true;
    } else {
      // A gap is written only once a later character needs it, so trailing white space leaves no
      // trace, and the test for an empty out drops leading white space.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::vector<std::string> SplitSentences(std::string_view text) {
  std::vector<std::string> sentences;
  size_t start = 0;  // the current sentence is text[start, i)
  auto end = [&](size_t stop) {
    std::string_view sentence = TrimSpace(text.substr(start, stop - start));
    if (!sentence.empty()) sentences.emplace_back(sentence);
  };
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    size_t next = i + r.len;
    if (r.cp == '\n') {
      end(i);
      start = next;
    } else if (EndsSentence(r.cp) ||
               (r.cp == '.' && (next == text.size() || text[next] == ' ' || text[next] == '\n'))) {
      // The mark stays with the sentence it ends. A second mark stands alone: "Really?!" gives
      // "Really?" and "!".
      end(next);
      start = next;
    }
    i = next;
  }
  // Takes up the rest after the last terminator; when that is empty or white space, the helper
  // adds nothing.
  end(text.size());
  return sentences;
}

size_t Chars(std::string_view text) { return runes::Count(text); }

// Text that is all white space is used up by the right-hand trim, so the loop below does not run
// for it.
std::string_view TrimSpace(std::string_view text) {
  text = runes::TrimRightSpace(text);
  while (!text.empty()) {
    runes::Rune r = runes::DecodeAt(text, 0);
    if (!runes::IsSpace(r.cp)) break;
    text.remove_prefix(r.len);
  }
  return text;
}

std::string_view TrimBlank(std::string_view text) {
  while (!text.empty()) {
    runes::Rune r = runes::DecodeLast(text);
    if (!runes::IsBlank(r.cp)) break;
    text.remove_suffix(r.len);
  }
  while (!text.empty()) {
    runes::Rune r = runes::DecodeAt(text, 0);
    if (!runes::IsBlank(r.cp)) break;
    text.remove_prefix(r.len);
  }
  return text;
}

std::string_view TrimSpacesAndTabs(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string_view TrimPlainSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// from and to must not point into text, whose buffer changes while they are still being read.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty from is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // Searching on from behind the inserted text lets to contain from: "a" replaced by "aa" turns
  // "aa" into "aaaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

namespace {

// Writes c as a backslash and a letter when it is one of `named`, the letter standing at the same
// place in `letters`; false for any other character.
bool AppendNamedEscape(std::string& out, char32_t c, std::string_view named, std::string_view letters) {
  // The range check must precede the cast: U+0122 cut down to one byte would be 0x22, a double
  // quote.
  size_t at = c < 0x80 ? named.find(static_cast<char>(c)) : std::string_view::npos;
  if (at == std::string_view::npos) return false;
  out += '\\';
  out += letters[at];
  return true;
}

// Writes prefix and the two hexadecimal digits of b (below 0x100).
void AppendHexByte(std::string& out, std::string_view prefix, char32_t b, std::string_view digits) {
  out += prefix;
  out += digits[(b >> 4) & 15];
  out += digits[b & 15];
}

}  // namespace

std::string Quote(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    // A real U+FFFD in the text decodes to the same code point but is three bytes long; the length
    // tells it from a broken byte.
    bool broken = r.cp == runes::kReplacement && r.len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    if (broken) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(text[i]), kHex);
    } else if (!AppendNamedEscape(out, r.cp, "\"\\\a\b\f\n\r\t\v", "\"\\abfnrtv")) {
      // Named escapes were tried first, so a line feed is already written as \n and only controls
      // without a letter come here, such as 0x1b as \x1b.
      if (r.cp < 0x20 || r.cp == 0x7f)
        AppendHexByte(out, "\\x", r.cp, kHex);
      else if (r.cp >= 0x80 && r.cp < 0xa0)  // the C1 controls
        AppendHexByte(out, "\\u00", r.cp, kHex);
      else
        out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out + "\"";
}

std::string QuoteTOML(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = orvane::utf8::Next(text, i);
    // Next has already moved i past the character, so continuing here skips nothing.
    if (AppendNamedEscape(out, c, "\"\\\b\t\n\f\r", "\"\\btnfr")) continue;
    if (c < 0x20 || c == 0x7F)
      AppendHexByte(out, "\\u00", c, "0123456789ABCDEF");
    else
      runes::Append(out, c);
  }
  return out + "\"";
}

std::string TOMLKey(std::string_view key) {
  // TOML allows an empty key only in quotes, so it starts out as not bare.
  bool bare = !key.empty();
  for (char c : key) bare = bare && (IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return bare ? std::string(key) : QuoteTOML(key);
}

std::string EscapeJSONForHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; those bytes in a row are never anything else.
    if (json.substr(i, 2) == "\xE2\x80" && i + 2 < json.size() &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two here and one from the loop header pass all three bytes of the separator.
      i += 2;
      continue;
    }
    // Comparing single bytes is enough, as no byte of a multi-byte UTF-8 character equals "<", ">"
    // or "&". Escaping "<" keeps a "</script>" inside a string from closing the script element
    // around it.
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orvane::textutil
