/*
 * Turns a Markdown article into a plain-text digest sized by a character budget, plus the list of
 * sections that its bracketed numbers refer to. ParseDoc splits the text into a lead and sections;
 * BuildDigest takes that result, lets TableSections choose the numbered sections, cleans each body
 * with CleanBody and passes bodies over their share to Shrink. Sizes are counted in characters,
 * while cuts are made at byte offsets converted from them.
 */
#include "summarize/doc.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_set>

#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::summarize {

namespace runes = textutil::runes;
using detail::Chars;
using detail::Lines;

namespace {

const RE2& HeadingRe() {
  // Closing hashes stay out of the title: "## Setup ##" gives level "##" and title "Setup". Hashes
  // must start the line, so an indented heading stays body text.
  static const RE2 kRe(R"(^(#{1,6})\s+(.+?)\s*#*\s*$)");
  return kRe;
}
const RE2& ImageRe() {
  static const RE2 kRe(R"(!\[[^\]]*\]\([^)]*\))");
  return kRe;
}
const RE2& LinkRe() {
  static const RE2 kRe(R"(\[([^\]]*)\]\([^)]*\))");
  return kRe;
}
const RE2& EmphasisRe() {
  static const RE2 kRe(R"(\*\*|__|~~)");
  return kRe;
}
const RE2& ImageLineRe() {
  static const RE2 kRe(R"(^\s*!\[[^\]]*\]\([^)]*\)\s*$)");
  return kRe;
}
const RE2& TableRuleRe() {
  // The bars are optional, so a plain "---" line matches as well as "|---|:--:|", and CleanBody
  // drops both.
  static const RE2 kRe(R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)");
  return kRe;
}

bool IsFence(std::string_view trimmed) {
  return trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"));
}

std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  return s.substr(i);
}

bool HasASCIIDigit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

}  // namespace

namespace detail {

// The views point into text, which must outlive them. A final newline yields one more, empty line,
// and empty text yields a single empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string CleanInline(std::string_view line) {
  std::string s(line);
  // Images must go before links: the link pattern also matches inside "![a](b)" and would leave
  // "!a".
  RE2::GlobalReplace(&s, ImageRe(), "");
  RE2::GlobalReplace(&s, LinkRe(), R"(\1)");
  RE2::GlobalReplace(&s, EmphasisRe(), "");
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '`' && c != '\\') out += c;
  return std::string(textutil::TrimSpace(out));
}

std::vector<std::string> SplitCells(std::string_view row) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t bar = row.find('|', start);
    std::string_view cell =
        row.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    cells.emplace_back(textutil::TrimSpace(cell));
    if (bar == std::string_view::npos) return cells;
    start = bar + 1;
  }
}

// The share of digits among characters, not bytes: "2024年" gives 4 of 5, or 0.8. Empty text gives
// 0 rather than a division by zero.
double DigitRatio(std::string_view text) {
  size_t total = 0, digits = 0;
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    i += r.len;
    ++total;
    if (runes::IsDecimalDigit(r.cp)) ++digits;
  }
  return total == 0 ? 0 : static_cast<double>(digits) / static_cast<double>(total);
}

// Picks up to n distinct sentences with a digit, in text order, each 8 to 140 characters long.
// Sentences that are more than half digits are passed over: "12 34 56 78" has 8 digits in 11
// characters, about 0.73.
std::vector<std::string> NumericSentences(std::string_view text, int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::unordered_set<std::string> seen;
  for (std::string& s : textutil::SplitSentences(text)) {
    std::string sentence(textutil::TrimSpace(s));
    size_t chars = Chars(sentence);
    if (chars < 8 || chars > 140 || !HasASCIIDigit(sentence) || seen.contains(sentence)) continue;
    if (DigitRatio(sentence) > 0.5) continue;
    // The copy into seen comes before the move, which may leave sentence empty.
    seen.insert(sentence);
    out.push_back(std::move(sentence));
    if (static_cast<int>(out.size()) >= n) break;
  }
  return out;
}

// Sentences under 6 characters are skipped; if no sentence is long enough, the whole trimmed text
// is cut to max instead.
std::string FirstSentence(std::string_view text, int max) {
  text = textutil::TrimSpace(text);
  if (text.empty()) return "";
  for (const std::string& s : textutil::SplitSentences(text)) {
    std::string_view sentence = textutil::TrimSpace(s);
    if (Chars(sentence) >= 6) return textutil::Truncate(sentence, max);
  }
  return textutil::Truncate(text, max);
}

// Lists the sections of the top level and the one below it. The number in each ref is the 1-based
// position among all sections, so it stays the same when others are left out. With 10 chapters and
// 25 subsections, 35 rows exceed 28 and only the 10 chapters remain.
std::vector<SectionRef> TableSections(const std::vector<Section>& sections, int top) {
  std::vector<SectionRef> full, tops;
  if (top == 0) return full;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    SectionRef ref{static_cast<int>(i + 1), s.level, s.title};
    if (s.level == top) {
      tops.push_back(ref);
      full.push_back(std::move(ref));
    } else if (s.level == top + 1) {
      full.push_back(std::move(ref));
    }
  }
  // Too many rows for a table: keep the chapters only.
  if (full.size() > 28) {
    if (tops.size() > 40) tops.resize(40);
    return tops;
  }
  return full;
}

// Keeps the start, some numeric sentences from the middle and the end, at 50, 35 and 15 percent of
// quota: 260 gives 130, 91 and 39 characters. The body must be longer than quota, as BuildDigest
// checks; otherwise length - tailChars could wrap around and the middle range turn negative.
std::string Shrink(std::string_view body, int quota) {
  size_t length = Chars(body);
  size_t headChars = static_cast<size_t>(quota) * 50 / 100;
  size_t tailChars = static_cast<size_t>(quota) * 15 / 100;
  size_t headEnd = runes::OffsetOf(body, headChars);
  size_t tailStart = runes::OffsetOf(body, length - tailChars);
  std::string out(body.substr(0, headEnd));
  out += "…\n";
  size_t budget = static_cast<size_t>(quota) * 35 / 100, used = 0;
  for (const std::string& s : NumericSentences(body.substr(headEnd, tailStart - headEnd), 12)) {
    size_t chars = Chars(s);
    if (used + chars > budget) break;
    used += chars;
    out += s;
    out += '\n';
  }
  out += "…\n";
  out += body.substr(tailStart);
  return out;
}

}  // namespace detail

Doc ParseDoc(std::string_view markdown) {
  Doc doc;
  bool fenceOpen = false;
  std::string_view fenceMark;
  std::string* target = &doc.lead;
  std::string level, title;
  for (std::string_view line : Lines(markdown)) {
    std::string_view trimmed = textutil::TrimSpace(line);
    if (IsFence(trimmed)) {
      if (!fenceOpen) {
        fenceOpen = true;
        fenceMark = trimmed.substr(0, 3);
      } else if (trimmed.substr(0, 3) == fenceMark) {
        fenceOpen = false;
      }
    }
    if (!fenceOpen && RE2::FullMatch(line, HeadingRe(), &level, &title)) {
      doc.sections.push_back({static_cast<int>(level.size()), detail::CleanInline(title), ""});
      // push_back may move the sections in memory, so target is set anew after each one.
      target = &doc.sections.back().body;
      continue;
    }
    target->append(line);
    *target += '\n';
  }
  // A title heading with nothing before it is the article's own title: its text is the lead.
  if (!doc.sections.empty() && doc.sections.front().level == 1 && textutil::TrimSpace(doc.lead).empty()) {
    doc.lead = std::move(doc.sections.front().body);
    doc.sections.erase(doc.sections.begin());
  }
  // Runs after the title section is removed, so that its level 1 does not count. Without sections
  // topLevel stays 0, for which TableSections returns an empty list.
  for (const Section& s : doc.sections)
    if (doc.topLevel == 0 || s.level < doc.topLevel) doc.topLevel = s.level;
  return doc;
}

std::string CleanBody(std::string_view text) {
  std::vector<std::string> out;
  bool inCode = false;
  int inner = 0;
  for (std::string_view line : Lines(text)) {
    std::string_view trimmed = textutil::TrimSpace(line);
    if (IsFence(trimmed)) {
      // Any fence line closes an open block, whatever its marker.
      if (inCode && inner > 8) out.push_back(fmt::format("…（代码省略 {} 行）", inner - 8));
      inCode = !inCode;
      inner = 0;
      continue;
    }
    if (inCode) {
      if (++inner <= 8) out.push_back("  " + std::string(runes::TrimRightSpace(line)));
      continue;
    }
    if (trimmed.empty() || RE2::FullMatch(line, ImageLineRe()) || RE2::FullMatch(line, TableRuleRe()))
      continue;
    std::string cleaned = detail::CleanInline(line);
    // Strips nested quote marks too: "> > text" becomes "text".
    std::string_view rest = TrimLeftSet(cleaned, "> ");
    std::string result(rest);
    std::string_view t = textutil::TrimSpace(rest);
    // The outer bars go before the split, or they would add empty cells: "|a|b|" becomes "a | b".
    if (t.starts_with('|')) {
      std::string_view inside = t;
      while (!inside.empty() && inside.front() == '|') inside.remove_prefix(1);
      while (!inside.empty() && inside.back() == '|') inside.remove_suffix(1);
      inside = textutil::TrimSpace(inside);
      result.clear();
      std::vector<std::string> cells = detail::SplitCells(inside);
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) result += " | ";
        result += cells[i];
      }
    }
    if (!textutil::TrimSpace(result).empty()) out.push_back(std::move(result));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

Digest BuildDigest(std::string_view title, const Doc& doc, int budget) {
  struct Part {
    std::string head, body;
    bool numbered = true;  // the lead and numbered sections
  };
  std::vector<Part> parts;
  if (std::string lead = CleanBody(doc.lead); !lead.empty()) parts.push_back({"[导语]", std::move(lead)});
  std::vector<SectionRef> refs = detail::TableSections(doc.sections, doc.topLevel);
  std::unordered_set<int> numbered;
  for (const SectionRef& r : refs) numbered.insert(r.n);
  for (size_t j = 1; j <= doc.sections.size(); ++j) {
    const Section& s = doc.sections[j - 1];
    bool isNumbered = numbered.contains(static_cast<int>(j));
    // The bracketed number is the same position that the returned refs carry, so the two match.
    // Other sections get a dot instead.
    std::string head = isNumbered ? fmt::format("[{}] {}", j, s.title) : "· " + s.title;
    parts.push_back({std::move(head), CleanBody(s.body), isNumbered});
  }
  std::vector<size_t> bodyChars;
  size_t total = 0;
  for (const Part& p : parts) {
    bodyChars.push_back(Chars(p.body));
    total += Chars(p.head) + bodyChars.back() + 2;
  }
  // Must come before the budget is compared or shared out. With a budget of at least 1, total is
  // above 0 whenever a quota is computed.
  if (budget < 1) budget = 30000;
  std::string out = "标题：";
  out += title;
  out += "\n\n";
  bool whole = total <= static_cast<size_t>(budget);
  size_t written = 0;  // characters of the parts so far
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    std::string text = p.head + "\n";
    if (whole) {
      text += p.body;
    } else {
      // Each part gets its share of the budget, but a short one keeps up to 260 characters.
      int quota = static_cast<int>(static_cast<double>(budget) * static_cast<double>(bodyChars[i]) /
                                   static_cast<double>(total));
      if (quota < 260) quota = 260;
      text += bodyChars[i] > static_cast<size_t>(quota) ? detail::Shrink(p.body, quota) : p.body;
    }
    text += "\n\n";
    size_t chars = Chars(text);
    // The 260-character floor would let an article of thousands of sections grow the digest far
    // past its budget; the lead and the numbered sections are always written, the others only
    // while the digest stays within the budget.
    if (!whole && !p.numbered && written + chars > static_cast<size_t>(budget)) continue;
    out += text;
    written += chars;
  }
  return {std::string(textutil::TrimSpace(out)), std::move(refs)};
}

}  // namespace orvane::summarize
