/*
 * Reads the text of a chat message in several independent ways: as a command, as the option a
 * reply picks from a decision, as a cancel word, as a list of links, as text without its links, or
 * as a short hash. The functions keep no state between calls beyond constant tables, so they can
 * be called in any order. The parsers answer nullopt when the text doesn't fit, leaving the caller
 * to treat it as something else. Matching runs on trimmed text, and the reply matchers lower-case
 * it too, so their tables must hold lower-case words.
 */
#include "router/parse.h"

#include <array>
#include <charconv>
#include <set>

#include "base/utf8.h"
#include "jobs/decisions.h"
#include "textutil/hash.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::router {
namespace {

using textutil::TrimSpace;

// Writes rest only on a match. Because s is a view passed by value, the caller may pass the same
// variable as both s and *rest to peel prefixes in a loop.
bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes,
                   std::string_view* rest) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) {
      *rest = s.substr(p.size());
      return true;
    }
  }
  return false;
}

// Removes every leading and trailing run of the given characters. White space between them goes
// too: "2 。" is as clear an answer as "2。".
std::string_view TrimChars(std::string_view s, std::initializer_list<std::string_view> chars) {
  // Repeats until a whole pass changes nothing, since removing one mark can expose another or a
  // space: "2 。！" loses "！", then "。", then the space, leaving "2".
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (std::string_view t = TrimSpace(s); t.size() != s.size()) {
      s = t;
      changed = true;
    }
    for (auto c : chars) {
      if (s.starts_with(c)) {
        s.remove_prefix(c.size());
        changed = true;
      }
      if (!s.empty() && s.ends_with(c)) {
        s.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return s;
}

// Splits at white space (any Unicode white space).
std::vector<std::string_view> Words(std::string_view s, size_t max) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size() && words.size() < max) {
    while (i < s.size()) {
      auto r = utf8::DecodeAt(s, i);
      if (!textutil::runes::IsSpace(r.cp)) break;
      i += r.len;
    }
    size_t start = i;
    while (i < s.size()) {
      auto r = utf8::DecodeAt(s, i);
      if (textutil::runes::IsSpace(r.cp)) break;
      i += r.len;
    }
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Expects a lower-case word. One without an alias comes back unchanged, so an unknown command
// still reaches the caller under its typed name.
std::string Alias(const std::string& word) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kAliases{{
      {"r", "recent"},
      {"latest", "recent"},
      {"s", "search"},
      {"find", "search"},
      {"?", "help"},
      {"h", "help"},
      {"start", "help"},
      {"stat", "stats"},
      {"view", "show"},
      {"read", "show"},
      {"category", "cats"},
      {"categories", "cats"},
  }};
  for (const auto& [typed, name] : kAliases)
    if (word == typed) return std::string(name);
  return word;
}

struct KeywordRow {
  jobs::DecisionAction action;
  std::vector<std::string_view> words;
};

// The Skip row must stay first, because IsCancelWord reads its words through front().
const std::vector<KeywordRow>& KeywordTable() {
  using jobs::DecisionAction;
  static const std::vector<KeywordRow> kTable{
      {DecisionAction::Skip,
       {"跳过", "不要", "不用", "算了", "取消", "否", "不", "no", "n", "skip", "cancel"}},
      {DecisionAction::Retry, {"重试", "再试", "再试一次", "retry"}},
      {DecisionAction::LinkOnly, {"只保存链接", "仅链接", "存链接", "链接"}},
      {DecisionAction::Replace, {"替换", "覆盖", "更新", "替换旧的"}},
      {DecisionAction::ForceNew, {"新文章", "当作新文章", "都留着", "保留"}},
      {DecisionAction::ProvideText, {"贴正文", "我来贴", "我贴", "正文"}},
  };
  return kTable;
}

bool InList(std::string_view word, const std::vector<std::string_view>& list) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

}  // namespace

// The words are views into text, which must outlive the result.
std::vector<std::string_view> Fields(std::string_view text) { return Words(text, SIZE_MAX); }

// Accepts one optional sign and then only ASCII digits, so "+-5", "12a" and a lone "-" give
// nullopt, as does a value outside int64_t.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The magnitude of INT64_MIN, 9223372036854775808, doesn't fit in int64_t, so it is returned
  // directly instead of being cast and negated.
  if (negative) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Tries the forms in order: slash command, "#" with a number, search prefix, then a bare word that
// must be the entire message. "/Latest@bot 5" becomes {"recent", "5"}.
std::optional<Command> ParseCommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("/") || t.starts_with("／")) {
    std::string_view rest = t;
    while (StartsWithAny(rest, {"/", "／"}, &rest)) {
    }
    auto words = Words(rest, 1);
    if (words.empty()) return Command{"help", ""};
    std::string word = textutil::runes::Lower(words.front());
    // Drops a bot name after the command, as in "help@bot". A word that begins with "@" is kept
    // whole.
    if (auto at = word.find('@'); at != std::string::npos && at > 0) word.resize(at);
    // Measured on the original view rather than on word, whose length may differ after
    // lower-casing and cutting.
    std::string_view after = rest.substr(words.front().data() + words.front().size() - rest.data());
    return Command{Alias(word), std::string(TrimSpace(after))};
  }
  if (t.starts_with("#") && ParseInt(t.substr(1))) return Command{"show", std::string(t.substr(1))};
  for (std::string_view prefix : {"搜索", "搜", "查找", "检索"}) {
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = t.substr(prefix.size());
    // Requires a separator, so ordinary text that merely begins with "搜" isn't taken as a search.
    // For "搜索 x", the longer prefix matches first.
    if (!rest.starts_with(" ") && !rest.starts_with("：")) continue;
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::string_view lead : {" ", "：", ":"}) {
        if (rest.starts_with(lead)) {
          rest.remove_prefix(lead.size());
          changed = true;
        }
      }
    }
    return Command{"search", std::string(TrimSpace(rest))};
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kWords{{
      {"?", "help"},
      {"？", "help"},
      {"help", "help"},
      {"帮助", "help"},
      {"最近", "recent"},
      {"统计", "stats"},
      {"分类", "cats"},
      {"状态", "status"},
      {"撤回", "undo"},
      {"撤销", "undo"},
  }};
  for (const auto& [word, name] : kWords)
    if (t == word) return Command{std::string(name), ""};
  return std::nullopt;
}

// An option id wins over a keyword, and a keyword over a plain yes; among options with a fitting
// action, the first in the decision's order is returned. "２。" is trimmed and narrowed to "2", then
// compared with the ids.
std::optional<store::DecisionOption> MatchOption(const store::Decision& decision, std::string_view reply) {
  std::string_view trimmed = TrimChars(TrimSpace(reply), {"。", ".", "!", "！", "?", "？", ",", "，"});
  std::string norm = textutil::runes::Lower(trimmed);
  // Full-width digits one to nine read as their ASCII digits; a full-width zero is left alone.
  static const std::array<std::string_view, 9> kWide{"１", "２", "３", "４", "５", "６", "７", "８", "９"};
  for (size_t d = 0; d < kWide.size(); ++d) {
    for (size_t pos = norm.find(kWide[d]); pos != std::string::npos; pos = norm.find(kWide[d], pos + 1))
      norm.replace(pos, kWide[d].size(), 1, static_cast<char>('1' + d));
  }
  for (const auto& opt : decision.options)
    if (opt.id == norm) return opt;
  for (const auto& row : KeywordTable()) {
    if (!InList(norm, row.words)) continue;
    for (const auto& opt : decision.options)
      if (jobs::ParseDecisionAction(opt.action) == row.action) return opt;
    // The keyword was understood but this decision doesn't offer its action, so nothing is chosen
    // in its place.
    return std::nullopt;
  }
  static const std::vector<std::string_view> kYes{"收藏", "保存", "好",   "好的", "是", "要",
                                                  "确定", "确认", "可以", "yes",  "y",  "ok"};
  if (InList(norm, kYes)) {
    using jobs::DecisionAction;
    // A bare yes selects only these three actions. With Replace and ForceNew both on offer, "好的"
    // picks ForceNew; replacing needs its id or its own keyword.
    for (const auto& opt : decision.options) {
      auto action = jobs::ParseDecisionAction(opt.action);
      if (action == DecisionAction::Retry || action == DecisionAction::ForceNew ||
          action == DecisionAction::SaveNote)
        return opt;
    }
  }
  return std::nullopt;
}

// Needs no decision. Question marks and commas aren't trimmed here, so "取消？" is not a cancel word,
// though MatchOption would read it as Skip.
bool IsCancelWord(std::string_view reply) {
  std::string_view trimmed = TrimChars(TrimSpace(reply), {"。", ".", "!", "！"});
  return InList(textutil::runes::Lower(trimmed), KeywordTable().front().words);
}

// Given links come first, then those found in text, each at its first appearance. Duplicates are
// judged on the cleaned form, which is also what is returned; links that clean to nothing are
// dropped.
std::vector<std::string> UniqueURLs(const std::vector<std::string>& links, std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view link) {
    std::string clean = textutil::CleanURL(link);
    if (clean.empty() || seen.contains(clean)) return;
    seen.insert(clean);
    out.push_back(std::move(clean));
  };
  for (const auto& link : links) add(link);
  for (const auto& link : textutil::ExtractURLs(text)) add(link);
  return out;
}

std::string StripURLs(std::string_view text, const std::vector<std::string>& links) {
  std::string out(text);
  auto removeAll = [&](const std::string& link) {
    // An empty link would be found at every position and erase nothing, so the loop below would
    // never end.
    if (link.empty()) return;
    // Searches again from the same position because erase moves the following text there.
    for (size_t pos = out.find(link); pos != std::string::npos; pos = out.find(link, pos))
      out.erase(pos, link.size());
  };
  for (const auto& link : textutil::ExtractURLs(text)) removeAll(link);
  for (const auto& link : links) removeAll(link);
  return std::string(TrimSpace(out));
}

// Texts that Squash reduces to the same string share a hash. Sixteen hex digits keep 64 bits of
// the SHA-1; changing the length or the squashing makes new hashes differ from any stored earlier.
std::string HashOf(std::string_view text) { return textutil::SHA1Hex(textutil::Squash(text)).substr(0, 16); }

}  // namespace orvane::router
