#include "logx/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "logx/line.h"

namespace orvane::logx {
namespace {

constexpr size_t kTextLimit = 4000;
constexpr size_t kStackLimit = 16000;

// The patterns run in Latin-1 mode so that every byte is a character: a text holding invalid
// UTF-8 is still scanned, and the negated classes step over multi-byte characters byte by byte,
// which matches exactly what they match as whole characters.
RE2::Options Latin1() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  return opt;
}

struct Rule {
  RE2 re;
  std::string_view rewrite;
};

const std::array<Rule, 4>& Rules() {
  static const std::array<Rule, 4> kRules{{
      {RE2(R"((?i)(https?://)[^/\s:@]+:[^/\s@]+@)", Latin1()), R"(\1***@)"},
      {RE2(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{8,})", Latin1()), R"(\1***)"},
      {RE2(R"(\b(?:sk-[A-Za-z0-9_-]{10,}|ghp_[A-Za-z0-9]{16,}|gho_[A-Za-z0-9]{16,})"
           R"(|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{16,}|xox[abprs]-[A-Za-z0-9-]{10,})"
           R"(|AKIA[A-Z0-9]{12,}))",
           Latin1()),
       "***"},
      {RE2(R"((?i)([?&](?:access_token|token|key|api_key|apikey|secret|sig|signature|password)=)[^&\s"']+)",
           Latin1()),
       R"(\1***)"},
  }};
  return kRules;
}

// One pass that every text needing a rule matches (and a few more): most log texts hold no
// secret, and one scan is far cheaper than four replacement passes.
const RE2& Suspect() {
  static const RE2 kRe(R"((?i)://|bearer|sk-|gh[po]_|github_pat_|glpat-|xox|akia|[?&])", Latin1());
  return kRe;
}

constexpr std::array<std::string_view, 10> kSecretWords{"token",      "password",   "passwd",        "secret",
                                                        "apikey",     "api_key",    "authorization", "cookie",
                                                        "master_key", "private_key"};

std::string SanitizeAndClip(std::string_view text, size_t max) { return Clip(Sanitize(text), max); }

}  // namespace

std::string Sanitize(std::string_view text) {
  std::string out(text);
  if (out.empty() || !RE2::PartialMatch(out, Suspect())) return out;
  for (const Rule& rule : Rules()) {
    RE2::GlobalReplace(&out, rule.re, rule.rewrite);
  }
  return out;
}

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Counters such as "max_tokens" and "in_tokens_est" name amounts, not credentials.
  for (size_t at; (at = lower.find("tokens")) != std::string::npos;) lower.erase(at, 6);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string Clip(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…(+{} 字节)", text.substr(0, cut), text.size() - cut);
}

Attr ReplaceAttr(std::span<const std::string> /*groups*/, Attr attr) {
  auto* time = std::get_if<std::chrono::system_clock::time_point>(&attr.value);
  if (attr.key == "time" && time) {
    attr.value = TimeLayout(*time);
    return attr;
  }
  if (attr.key != "time" && attr.key != "level" && IsSecretKey(attr.key)) {
    auto* text = std::get_if<std::string>(&attr.value);
    if (!text || !text->empty()) attr.value = std::string("***");
    return attr;
  }
  if (auto* err = std::get_if<orvane::Error>(&attr.value)) {
    attr.value = SanitizeAndClip(err->Text(), kTextLimit);
  } else if (auto* text = std::get_if<std::string>(&attr.value)) {
    attr.value = SanitizeAndClip(*text, attr.key == "stack" ? kStackLimit : kTextLimit);
  }
  return attr;
}

}  // namespace orvane::logx
