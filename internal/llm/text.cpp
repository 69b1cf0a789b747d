// Cleaning model replies: reasoning blocks, code fences, the JSON object inside the chatter, and
// what can be kept of an object cut at the output limit. Pure functions on text.
#include "textutil/text.h"

#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "llm/llm.h"

namespace orvane::llm {
namespace {

const RE2& BlockPattern() {
  static const RE2 kRe("(?is)<think(?:ing)?>.*?</think(?:ing)?>");
  return kRe;
}
const RE2& OpenPattern() {
  static const RE2 kRe("(?i)<think(?:ing)?>");
  return kRe;
}
const RE2& ClosePattern() {
  static const RE2 kRe("(?i)</think(?:ing)?>");
  return kRe;
}

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

// The inside of the first code fence (its language word dropped), or the trimmed text.
std::string Unfence(std::string_view text) {
  text = textutil::TrimSpace(text);
  auto fence = text.find("```");
  if (fence == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(fence + 3);
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  if (auto close = rest.find("```"); close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(textutil::TrimSpace(rest));
}

std::string Clean(std::string_view reply) { return Unfence(StripThink(reply)); }

// A JSON tokenizer that hands out one token at a time and checks the grammar between tokens:
// delimiters, keys and scalar values; colons and commas are consumed. The end of the input ends a
// number; every other token must be complete. Several top-level values may follow each other.
class Tokenizer {
 public:
  enum class Kind { Open, Close, Key, Value };
  struct Token {
    Kind kind;
    bool object;  // Open/Close: an object, not an array
  };

  explicit Tokenizer(std::string_view text) : s_(text) {}
  size_t Offset() const { return pos_; }

  // The next token, or nullopt at a grammar error or the end of the input.
  std::optional<Token> Next() {
    SkipSpace();
    if (pos_ >= s_.size()) return std::nullopt;
    // What may come here, given the innermost container.
    if (!stack_.empty()) {
      auto& top = stack_.back();
      char c = s_[pos_];
      if (top.state == State::AfterValue) {
        if (c == ',') {
          ++pos_;
          top.state = top.object ? State::WantKey : State::WantValue;
          SkipSpace();
          if (pos_ >= s_.size()) return std::nullopt;
          c = s_[pos_];
          if ((top.object && c != '"') || c == ']' || c == '}') return std::nullopt;
        } else if (c == (top.object ? '}' : ']')) {
          ++pos_;
          bool obj = top.object;
          stack_.pop_back();
          ValueDone();
          return Token{Kind::Close, obj};
        } else {
          return std::nullopt;
        }
      } else if (top.state == State::AfterKey) {
        if (c != ':') return std::nullopt;
        ++pos_;
        top.state = State::WantValue;
        SkipSpace();
        if (pos_ >= s_.size()) return std::nullopt;
      } else if (top.state == State::Start) {
        // The first thing inside a container may close it at once.
        if (c == (top.object ? '}' : ']')) {
          ++pos_;
          bool obj = top.object;
          stack_.pop_back();
          ValueDone();
          return Token{Kind::Close, obj};
        }
        top.state = top.object ? State::WantKey : State::WantValue;
        if (top.object && c != '"') return std::nullopt;
      }
    }
    bool wantKey = !stack_.empty() && stack_.back().state == State::WantKey;
    char c = s_[pos_];
    if (wantKey) {
      if (c != '"' || !ReadString()) return std::nullopt;
      stack_.back().state = State::AfterKey;
      return Token{Kind::Key, false};
    }
    if (c == '{' || c == '[') {
      ++pos_;
      stack_.push_back({c == '{', State::Start});
      return Token{Kind::Open, c == '{'};
    }
    if (c == '"') {
      if (!ReadString()) return std::nullopt;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!ReadNumber()) return std::nullopt;
    } else if (!ReadLiteral()) {
      return std::nullopt;
    }
    ValueDone();
    return Token{Kind::Value, false};
  }

 private:
  enum class State { Start, WantKey, AfterKey, WantValue, AfterValue };
  struct Frame {
    bool object;
    State state;
  };

  void ValueDone() {
    if (!stack_.empty()) stack_.back().state = State::AfterValue;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool ReadString() {
    size_t i = pos_ + 1;
    while (i < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i + 1 >= s_.size()) return false;
        char e = s_[i + 1];
        if (e == 'u') {
          if (i + 6 > s_.size()) return false;
          for (size_t k = i + 2; k < i + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
          }
          i += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        i += 2;
        continue;
      }
      ++i;
    }
    return false;
  }
  bool Digit(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }
  bool ReadNumber() {
    size_t i = pos_;
    if (s_[i] == '-') ++i;
    if (!Digit(i)) return false;
    if (s_[i] == '0') {
      ++i;
    } else {
      while (Digit(i)) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (!Digit(i)) return false;
      while (Digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!Digit(i)) return false;
      while (Digit(i)) ++i;
    }
    pos_ = i;
    return true;
  }
  bool ReadLiteral() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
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
  RE2::GlobalReplace(&text, BlockPattern(), "");
  bool hasOpen = RE2::PartialMatch(text, OpenPattern());
  if (!hasOpen && RE2::PartialMatch(text, ClosePattern())) {
    // The reply began inside a reasoning block: keep what follows the last closing tag.
    re2::StringPiece input(text), match;
    size_t end = 0;
    while (ClosePattern().Match(input, end, input.size(), RE2::UNANCHORED, &match, 1)) {
      end = static_cast<size_t>(match.data() - input.data()) + match.size();
    }
    text.erase(0, end);
  } else if (hasOpen) {
    re2::StringPiece input(text), match;
    OpenPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1);
    size_t at = static_cast<size_t>(match.data() - input.data());
    // A reply that ended inside a reasoning block begun at its start has no answer yet.
    if (Blank(std::string_view(text).substr(0, at))) return "";
  }
  return std::string(textutil::TrimSpace(text));
}

std::string ExtractJSON(std::string_view reply) {
  std::string text = Clean(reply);
  auto start = text.find('{');
  if (start == std::string::npos) return "";
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return "";
}

std::string SalvageJSON(std::string_view reply) {
  std::string text = Clean(reply);
  auto start = text.find('{');
  if (start == std::string::npos) return "";
  std::string_view from = std::string_view(text).substr(start);

  struct Frame {
    bool obj;
    bool wantKey;
  };
  std::vector<Frame> stack;
  Tokenizer tok(from);
  long cut = -1;
  while (auto t = tok.Next()) {
    switch (t->kind) {
      case Tokenizer::Kind::Open:
        stack.push_back({t->object, t->object});
        break;
      case Tokenizer::Kind::Close:
        if (!stack.empty()) stack.pop_back();
        if (!stack.empty() && stack.back().obj) stack.back().wantKey = true;
        break;
      case Tokenizer::Kind::Key:
        if (!stack.empty()) stack.back().wantKey = false;
        continue;  // a key alone is never kept
      case Tokenizer::Kind::Value:
        if (!stack.empty() && stack.back().obj) stack.back().wantKey = true;
        break;
    }
    cut = static_cast<long>(tok.Offset());
  }
  if (cut < 0) return "";
  // Only keys can follow the last cut, and they neither open nor close anything: the stack is
  // still the one the cut left, so its closers are written once here, not after every token.
  std::string closer;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) closer += it->obj ? '}' : ']';
  std::string candidate = std::string(from.substr(0, static_cast<size_t>(cut))) + closer;
  if (!nlohmann::json::accept(candidate)) return "";
  return candidate;
}

int64_t EstimateTokens(std::string_view text) {
  int64_t wide = 0, narrow = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8::Next(text, i);
    if (c >= 0x2E80) {
      ++wide;
    } else {
      ++narrow;
    }
  }
  return static_cast<int64_t>(static_cast<double>(wide) / 1.5) + narrow / 4 + 1;
}

namespace detail {
std::string Unfence(std::string_view text) { return orvane::llm::Unfence(text); }
}  // namespace detail

}  // namespace orvane::llm
