// Cleaning model replies: reasoning blocks, code fences, and JSON objects that come wrapped in
// chatter or cut off at the output limit.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "summarize/completer.h"
#include "textutil/runes.h"

namespace orvane::summarize {

namespace runes = textutil::runes;

namespace {

const RE2& ThinkBlock() {
  static const RE2 re("(?is)<think(?:ing)?>.*?</think(?:ing)?>");
  return re;
}
const RE2& ThinkOpen() {
  static const RE2 re("(?i)(<think(?:ing)?>)");
  return re;
}
const RE2& ThinkClose() {
  static const RE2 re("(?i)(</think(?:ing)?>)");
  return re;
}

// The inside of the first code fence, or the trimmed text when there is none.
std::string Unfence(std::string_view text) {
  text = runes::TrimSpace(text);
  size_t fence = text.find("```");
  if (fence == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(fence + 3);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  if (size_t end = rest.find("```"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(runes::TrimSpace(rest));
}

std::string CleanReply(std::string_view reply) { return Unfence(StripThink(reply)); }

// A JSON token reader in the manner of a streaming decoder: delimiters, keys and scalars one at
// a time, colons and commas checked and consumed, failing at the first byte that breaks the
// grammar or at the end of the input.
class Tokens {
 public:
  enum class Kind { Open, Close, Scalar };
  struct Token {
    Kind kind;
    bool object;  // for Open/Close: braces, not brackets
  };

  explicit Tokens(std::string_view s) : s_(s) {}
  size_t Pos() const { return pos_; }

  // Reads the next token; false at the end of input or on a grammar error.
  bool Next(Token& tok) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    // Separators the grammar expects before the next token.
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      char c = s_[pos_];
      if (f.state == State::AfterValue) {
        if (c == ',') {
          ++pos_;
          f.state = f.object ? State::Key : State::Value;
          SkipSpace();
          if (pos_ >= s_.size()) return false;
        } else if (c != (f.object ? '}' : ']')) {
          return false;
        }
      } else if (f.state == State::Colon) {
        if (c != ':') return false;
        ++pos_;
        f.state = State::Value;
        SkipSpace();
        if (pos_ >= s_.size()) return false;
      }
    }
    char c = s_[pos_];
    State st = stack_.empty() ? State::Value : stack_.back().state;
    if (c == '}' || c == ']') {
      bool obj = c == '}';
      if (stack_.empty() || stack_.back().object != obj) return false;
      // Closing right after a comma is a grammar error; right after the opening is fine.
      if (st != State::AfterValue && st != State::First) return false;
      ++pos_;
      stack_.pop_back();
      ValueDone();
      tok = {Kind::Close, obj};
      return true;
    }
    bool wantKey = st == State::Key || (st == State::First && stack_.back().object);
    if (wantKey) {
      if (c != '"' || !String()) return false;
      stack_.back().state = State::Colon;
      tok = {Kind::Scalar, false};
      return true;
    }
    if (c == '{' || c == '[') {
      ++pos_;
      stack_.push_back({c == '{', State::First});
      tok = {Kind::Open, c == '{'};
      return true;
    }
    bool ok = c == '"' ? String() : c == 't' ? Literal("true") : c == 'f' ? Literal("false")
              : c == 'n' ? Literal("null") : Number();
    if (!ok) return false;
    ValueDone();
    tok = {Kind::Scalar, false};
    return true;
  }

 private:
  enum class State { First, Key, Colon, Value, AfterValue };
  struct Frame {
    bool object;
    State state;
  };

  void ValueDone() {
    if (!stack_.empty()) stack_.back().state = State::AfterValue;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  bool Number() {
    size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') ++p;
    if (p >= s_.size() || !Digit(s_[p])) return false;
    if (s_[p] == '0') ++p;
    else while (p < s_.size() && Digit(s_[p])) ++p;
    if (p < s_.size() && s_[p] == '.') {
      ++p;
      if (p >= s_.size() || !Digit(s_[p])) return false;
      while (p < s_.size() && Digit(s_[p])) ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      ++p;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p >= s_.size() || !Digit(s_[p])) return false;
      while (p < s_.size() && Digit(s_[p])) ++p;
    }
    pos_ = p;
    return true;
  }
  bool String() {
    size_t p = pos_ + 1;
    while (p < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p]);
      if (c == '"') {
        pos_ = p + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p + 1 >= s_.size()) return false;
        char e = s_[p + 1];
        if (e == 'u') {
          if (p + 6 > s_.size()) return false;
          for (size_t i = p + 2; i < p + 6; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) return false;
          p += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        p += 2;
        continue;
      }
      ++p;
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

std::string StripThink(std::string_view reply) {
  std::string text(reply);
  RE2::GlobalReplace(&text, ThinkBlock(), "");
  bool hasOpen = RE2::PartialMatch(text, ThinkOpen());
  if (!hasOpen && RE2::PartialMatch(text, ThinkClose())) {
    // The reply began inside a reasoning block: keep what follows its last closing tag.
    re2::StringPiece input(text), match;
    size_t lastEnd = 0;
    while (RE2::FindAndConsume(&input, ThinkClose(), &match))
      lastEnd = static_cast<size_t>(match.data() - text.data()) + match.size();
    text.erase(0, lastEnd);
  } else if (hasOpen) {
    re2::StringPiece input(text), match;
    RE2::PartialMatch(input, ThinkOpen(), &match);
    size_t at = static_cast<size_t>(match.data() - text.data());
    // A reply that ends inside a reasoning block it started with holds no answer.
    if (runes::TrimSpace(std::string_view(text).substr(0, at)).empty()) return "";
  }
  return std::string(runes::TrimSpace(text));
}

std::string ExtractJSON(std::string_view reply) {
  std::string text = CleanReply(reply);
  size_t start = text.find('{');
  if (start == std::string::npos) return "";
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return text.substr(start, i - start + 1);
  }
  return "";
}

std::string SalvageJSON(std::string_view reply) {
  std::string text = CleanReply(reply);
  size_t start = text.find('{');
  if (start == std::string::npos) return "";
  std::string_view body = std::string_view(text).substr(start);
  struct Frame {
    bool obj;
    bool wantKey;
  };
  std::vector<Frame> stack;
  long cut = -1;
  std::string closer;
  Tokens tokens(body);
  Tokens::Token tok;
  while (tokens.Next(tok)) {
    if (tok.kind == Tokens::Kind::Open) {
      stack.push_back({tok.object, tok.object});
    } else if (tok.kind == Tokens::Kind::Close) {
      if (!stack.empty()) stack.pop_back();
      if (!stack.empty() && stack.back().obj) stack.back().wantKey = true;
    } else if (!stack.empty() && stack.back().obj) {
      if (stack.back().wantKey) {
        stack.back().wantKey = false;
        continue;  // a key alone is nothing to keep
      }
      stack.back().wantKey = true;
    }
    cut = static_cast<long>(tokens.Pos());
    closer.clear();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) closer += it->obj ? '}' : ']';
  }
  if (cut < 0) return "";
  std::string candidate = std::string(body.substr(0, static_cast<size_t>(cut))) + closer;
  if (!nlohmann::json::accept(candidate)) return "";
  return candidate;
}

int64_t EstimateTokens(std::string_view text) {
  int64_t wide = 0, narrow = 0;
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    i += r.len;
    if (r.cp >= 0x2E80) ++wide;
    else ++narrow;
  }
  return static_cast<int64_t>(static_cast<double>(wide) / 1.5) + narrow / 4 + 1;
}

}  // namespace orvane::summarize
