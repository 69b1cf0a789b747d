// After the walk: heading inference, then the block list written out as Markdown with the
// escaping that keeps page text from turning into syntax, and the plain text for counting.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "htmlmd/internal.h"
#include "htmlmd/runes.h"

namespace orvane::htmlmd {

namespace {

// The text a reader sees in a paragraph: no line breaks, no formulas or image references.
std::string VisibleText(const std::vector<StyledRun>& runs) {
  std::string s;
  for (const StyledRun& r : runs) {
    // A line break adds nothing, not even a space: "a", a break and "b" count as two characters.
    if (!r.br && !r.raw) s += r.text;
  }
  return s;
}

// Byte lengths of the stretch of punctuation and symbols at the start and at the end of s.
size_t LeadingPunct(std::string_view s) {
  size_t end = 0;
  // Next carries i past the rune, but end follows only once that rune has passed. "“(a" gives 4:
  // three bytes for the quote mark and one for the parenthesis.
  for (size_t i = 0; i < s.size() && IsEdgePunct(utf8::Next(s, i));) end = i;
  return end;
}

size_t TrailingPunct(std::string_view s) {
  size_t begin = s.size();
  while (begin > 0 && IsEdgePunct(LastRune(s.substr(0, begin)))) {
    // Continuation bytes have the form 10xxxxxx; stepping back over them reaches the first byte of
    // the rune just tested, so callers can cut there without splitting a character.
    --begin;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  }
  return s.size() - begin;
}

bool IsASCIIPunct(char32_t c) {
  // The range test has to come before the cast: U+012A narrowed to char would become 0x2A and pass
  // for "*".
  return c < 0x80 && c != 0 &&
         std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// A character reference ("&amp;", "&#38;", "&#x26;") starts at runes[k], just after an "&".
bool EntityFollows(std::u32string_view runes, size_t k) {
  auto isASCIIAlnum = [](char32_t c) { return c < 0x80 && (IsLetter(c) || IsDigit(c)); };
  auto isHexDigit = [](char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  size_t n = 0;
  if (k < runes.size() && runes[k] == U'#') {
    ++k;
    bool hex = k < runes.size() && (runes[k] == U'x' || runes[k] == U'X');
    if (hex) ++k;
    while (k + n < runes.size() &&
           (hex ? isHexDigit(runes[k + n]) : IsDigit(runes[k + n]) && runes[k + n] < 0x80))
      ++n;
    if (n == 0 || n > (hex ? 6u : 7u)) return false;
  } else {
    while (k + n < runes.size() && isASCIIAlnum(runes[k + n])) ++n;
    // Names are not looked up, so "&foo;" counts too; the extra backslash does no harm, because a
    // Markdown reader shows "\&" as "&".
    if (n == 0 || n > 32) return false;
  }
  // In "AT&T &c" the letters are followed by a space or the end instead of ";", so both ampersands
  // stay as they are.
  return k + n < runes.size() && runes[k + n] == U';';
}

// A run of "#" ending a heading, after a space, would be read as its closing sequence.
std::string EscapeClosingHashes(std::string text) {
  size_t start = text.find_last_not_of('#');
  // For empty text size() - 1 wraps round to npos, which is also what the search returns, so empty
  // input leaves here.
  if (start == text.size() - 1) return text;
  start = start == std::string::npos ? 0 : start + 1;
  // In "Modes #" the hashes start at 6 after a space, giving "Modes \#"; in "C#" they follow a
  // letter and are left alone. One backslash covers a longer run, since the remaining hashes no
  // longer follow a space.
  if (start == 0 || text[start - 1] == ' ' || text[start - 1] == '\t') text.insert(start, "\\");
  return text;
}

bool AnyRaw(const std::vector<StyledRun>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const StyledRun& r) { return r.raw; });
}

// Gives at least one line: empty input yields one empty line, and a final newline yields an empty
// last line. RenderList relies on this when it reads lines[0].
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = s.find('\n', pos);
    lines.push_back(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

// Lines of `text` each prefixed by `indent`, empty lines left empty.
std::string IndentLines(std::string_view text, std::string_view indent) {
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (!line.empty()) out.append(indent).append(line);
  }
  return out;
}

}  // namespace

// ---- post-processing ----

bool SentenceEnd(std::string_view s) {
  // Commas, colons and semicolons count as well as full stops, so a bold "Note:" is not taken for
  // a heading.
  static constexpr char32_t kEnds[] = {U'!',  U',',  U'.',  U':',  U';',  U'?',  U'…',
                                       U'、', U'。', U'！', U'，', U'：', U'；', U'？'};
  s = TrimSpace(s);
  if (s.empty()) return false;
  return std::find(std::begin(kEnds), std::end(kEnds), LastRune(s)) != std::end(kEnds);
}

// The whole string must be the number, with at most one dot-like mark after it: "01" matches,
// "123" and "01 Intro" do not. Only the English words ignore case. The caller trims the text
// first.
bool IsSectionNumber(std::string_view t) {
  static const RE2 kPattern(
      R"(^(?:0?\d{1,2}|[一二三四五六七八九十百]+|第[一二三四五六七八九十百\d]{1,4}[章节部分篇]|(?i:part|chapter|section)\s*\d+)[.、．]?$)");
  return RE2::PartialMatch(t, kPattern);
}

// Counting has to follow inference, which turns paragraphs into headings and drops joined number
// paragraphs. Only top-level blocks are counted, not those inside quotes or lists.
void Conv::PostProcess() {
  if (stats.nativeHeadings == 0) InferHeadings();
  for (const Block& b : blocks) {
    // The level is used as an index into stats.headings, so the range test also guards the access.
    if (b.kind == KindHeading && b.level >= 1 && b.level <= 6) ++stats.headings[b.level];
  }
  stats.paragraphs = static_cast<int>(
      std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.kind == KindParagraph; }));
}

// Finds the body text size, collects short paragraphs that stand out from it, joins bare section
// numbers to their titles, then turns the remaining sizes into levels 2 to 4. Until the candidate
// check passes, nothing in the block list is changed.
void Conv::InferHeadings() {
  size_t paragraphs = 0;
  std::map<double, size_t> weight;
  for (const Block& b : blocks) {
    if (b.kind != KindParagraph) continue;
    ++paragraphs;
    size_t n = utf8::Count(VisibleText(b.runs));
    // Only paragraphs of 30 or more characters vote for the body size, each with its length, so
    // captions and labels have no say.
    if (n >= 30 && b.fs > 0) weight[b.fs] += n;
  }
  double body = 0;
  size_t bodyWeight = 0;
  for (const auto& [fs, w] : weight) {
    // The map runs from small to large sizes and >= lets the larger one win a tie: 200 characters
    // each at 14 and 16 give 16. If no paragraph votes, body stays 0 and only bold text can
    // qualify below.
    if (w >= bodyWeight) body = fs, bodyWeight = w;
  }

  std::vector<Cand> cands;
  std::vector<std::string> texts;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (b.kind != KindParagraph) continue;
    std::string full = VisibleText(b.runs);
    std::string_view t = TrimSpace(full);
    size_t m = utf8::Count(t);
    // Lengths are in characters, not bytes, so Chinese titles get the same 2 to 40 range. A
    // paragraph holding a formula or other raw piece is left out, as VisibleText would miss part
    // of it.
    if (m < 2 || m > 40 || SentenceEnd(t) || AnyRaw(b.runs)) continue;
    // With a body size of 14, a paragraph that is not wholly bold needs a size of at least 16.
    if (!b.allBold && !(body > 0 && b.fs >= body + 2)) continue;
    // A paragraph without a known size is ranked as body text.
    cands.push_back({static_cast<int>(i), b.fs > 0 ? b.fs : body});
    texts.emplace_back(t);
  }
  // Two candidates need at least six paragraphs, themselves included; a page with a larger share
  // of bold or big text is left unchanged. Section numbers still count as candidates of their own
  // here.
  if (cands.size() < 2 || paragraphs < 3 * cands.size()) return;

  // A bare section number joins the title right after it.
  std::vector<Cand> yielded;
  // Number blocks are only marked for now; erasing them at once would shift the positions stored
  // in cands.
  std::vector<bool> removed(blocks.size(), false);
  for (size_t k = 0; k < cands.size();) {
    // The positions must differ by exactly one: an image or other block in between leaves the
    // number as a heading of its own.
    if (k + 1 < cands.size() && cands[k + 1].idx == cands[k].idx + 1 && IsSectionNumber(texts[k])) {
      std::vector<StyledRun>& runs = blocks[cands[k + 1].idx].runs;
      StyledRun number;
      // Only the plain text of the number is carried over, so "01" before "Background" becomes "01
      // Background", and the title's size alone decides the level.
      number.text = texts[k] + " ";
      runs.insert(runs.begin(), std::move(number));
      removed[cands[k].idx] = true;
      yielded.push_back(cands[k + 1]);
      k += 2;
    } else {
      yielded.push_back(cands[k]);
      k += 1;
    }
  }

  // Nearly equal sizes should share a level: 17.96 gives 180.1 and 18.04 gives 180.9, both cut to
  // 180 and so to 18.0. The lookup below must round the same way to find its entry.
  auto rounded = [](double score) { return std::trunc(score * 10 + 0.5) / 10; };
  std::vector<double> sizes;
  for (const Cand& c : yielded) sizes.push_back(rounded(c.score));
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (const Cand& c : yielded) {
    size_t rank = std::find(sizes.begin(), sizes.end(), rounded(c.score)) - sizes.begin();
    Block& b = blocks[c.idx];
    b.kind = KindHeading;
    // Distinct sizes 24, 20 and 16 have ranks 0, 1 and 2 and become levels 2, 3 and 4; a fourth,
    // smaller size also gets level 4.
    b.level = 2 + static_cast<int>(std::min<size_t>(rank, 2));
    // Bold set the paragraph apart, but inside a heading it would only add markers; italic and
    // strike are kept.
    for (StyledRun& r : b.runs) r.bold = false;
    ++stats.inferredHeadings;
  }

  std::vector<Block> kept;
  kept.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(blocks[i]));
  }
  blocks = std::move(kept);
}

// ---- blocks ----

std::string Conv::Render() const {
  std::string out;
  for (const Block& b : blocks) {
    std::string md = RenderBlock(b);
    // Skipping empty blocks before adding the separator keeps exactly one blank line between the
    // written ones. A document with nothing to write stays an empty string, without a final
    // newline.
    if (md.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += md;
  }
  if (!out.empty()) out += '\n';
  return out;
}

// Returns the block without a trailing newline, so that callers can join, prefix or indent it.
// Quotes and lists call back into it for their children.
std::string Conv::RenderBlock(const Block& b) const {
  switch (b.kind) {
    case KindParagraph:
      return EscapeLineStart(InlineMarkdown(b.runs, false));
    case KindHeading:
      // Heading text skips EscapeLineStart because it follows the "#" marker: "1. Intro" cannot
      // start a list there. Its end is what needs care.
      return std::string(b.level, '#') + " " + EscapeClosingHashes(InlineMarkdown(b.runs, false));
    case KindQuote: {
      std::string inner;
      for (const Block& child : b.children) {
        std::string md = RenderBlock(child);
        if (md.empty()) continue;
        if (!inner.empty()) inner += "\n\n";
        inner += md;
      }
      std::string out;
      bool first = true;
      for (std::string_view line : SplitLines(inner)) {
        if (!first) out += '\n';
        first = false;
        // A line without ">" would end the quote, so blank lines between its children get the bare
        // marker.
        if (line.empty()) {
          out += '>';
        } else {
          out.append("> ").append(line);
        }
      }
      return out;
    }
    case KindList:
      return RenderList(b);
    case KindCode: {
      // The fence grows until the code does not contain it: code with "```" in it is fenced by
      // four backticks, so no line of the code can close the block.
      std::string fence = "```";
      while (b.text.find(fence) != std::string::npos) fence += '`';
      return fence + FenceInfo(b.lang) + "\n" + b.text + "\n" + fence;
    }
    case KindTable:
      return RenderTable(b);
    case KindImage:
      // Image numbers start at 1 while the vector starts at 0, so b.img must lie between 1 and
      // images.size().
      return ImageMarkdown(images[b.img - 1], b.img);
    case KindRule:
      return "---";
    case KindMath:
      return "$$\n" + b.text + "\n$$";
  }
  return "";
}

std::string Conv::RenderList(const Block& b) const {
  std::string out;
  // An item number has at most nine digits; a longer one would end the list. A start so large
  // is no real numbering, so the list keeps its order and ends at the largest number.
  constexpr long long kLargestNumber = 999999999;
  // Three items allow a start of at most 999999997. The inner max keeps the upper bound from
  // dropping below 0, since std::clamp requires ordered bounds.
  long long start =
      std::clamp(b.start, 0LL, std::max(0LL, kLargestNumber - static_cast<long long>(b.items.size()) + 1));
  for (size_t i = 0; i < b.items.size(); ++i) {
    std::string marker = b.ordered ? std::to_string(start + static_cast<long long>(i)) + ". " : "- ";
    // Continuation lines must line up with the text after the marker or they would fall out of the
    // item: three spaces for "1. ", four for "10. ".
    std::string indent(marker.size(), ' ');
    std::string item;
    for (const Block& part : b.items[i]) {
      std::string md = RenderBlock(part);
      if (md.empty()) continue;
      if (item.empty()) {
        std::vector<std::string_view> lines = SplitLines(md);
        item = marker + std::string(lines[0]);
        // The first line shares the marker's line; the +1 skips the newline after it, and the rest
        // is indented.
        if (lines.size() > 1) item += "\n" + IndentLines(md.substr(lines[0].size() + 1), indent);
      } else {
        // A nested list follows on the next line, which keeps the outer list tight; any other
        // block needs a blank line to stand apart.
        item += part.kind == KindList ? "\n" : "\n\n";
        item += IndentLines(md, indent);
      }
    }
    if (item.empty()) continue;
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

std::string Conv::RenderTable(const Block& b) const {
  if (b.rows.empty()) return "";
  // The first row fixes the width: shorter rows are filled with empty cells and cells beyond it
  // are not written.
  size_t columns = b.rows[0].size();
  auto renderRow = [&](const std::vector<Cell>& cells, bool header) {
    std::string out = "| ";
    for (size_t c = 0; c < columns; ++c) {
      if (c > 0) out += " | ";
      // Leaves after the separator is written, so a row with one cell in a table of three columns
      // still gets its three places.
      if (c >= cells.size()) continue;
      std::vector<StyledRun> runs = cells[c].runs;
      if (header) {
        // Works on a copy, as the block is const; header cells are usually shown bold anyway.
        for (StyledRun& r : runs) r.bold = false;
      }
      std::string text(TrimSpace(InlineMarkdown(runs, true)));
      // A bare pipe would end the cell and a newline the row. This runs on the finished Markdown,
      // so pipes inside code spans and link addresses are covered too.
      out += ReplaceAll(ReplaceAll(text, "|", "\\|"), "\n", "<br>");
    }
    return out + " |";
  };
  std::string out = renderRow(b.rows[0], true) + "\n|";
  for (size_t c = 0; c < columns; ++c) out += " --- |";
  for (size_t r = 1; r < b.rows.size(); ++r) out += "\n" + renderRow(b.rows[r], false);
  return out;
}

std::string ImageMarkdown(const Image& image, int n) {
  // The target is the placeholder prefix and the image number, as in "orvane-img:1", not the
  // image's URL.
  return "![" + EscapeAlt(image.alt) + "](" + std::string(kImagePlaceholder) + std::to_string(n) + ")";
}

std::string EscapeAlt(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Brackets become parentheses instead of being escaped, so the alt text cannot close the
    // "![...]" around it.
    if (c == '[') c = '(';
    if (c == ']') c = ')';
    if (c == '\n') c = ' ';
    // A backslash would escape the closing bracket or a character after it; doubled, it is
    // read as itself.
    if (c == '\\' && (i + 1 == s.size() || IsASCIIPunct(static_cast<unsigned char>(s[i + 1])))) out += '\\';
    out += c;
  }
  return out;
}

// ---- inline content ----

std::vector<StyledRun> MergeRuns(const std::vector<StyledRun>& runs) {
  // Neighbours with equal formatting must be joined before markers are written: two bold runs "a"
  // and "b" would otherwise give "**a****b**". Text size is not compared. Breaks, raw pieces and
  // code spans keep their own entries.
  std::vector<StyledRun> out;
  out.reserve(runs.size());
  auto plain = [](const StyledRun& r) { return !r.br && !r.raw && !r.code; };
  for (const StyledRun& r : runs) {
    if (!out.empty()) {
      StyledRun& last = out.back();
      if (plain(last) && plain(r) && last.bold == r.bold && last.italic == r.italic &&
          last.strike == r.strike && last.href == r.href) {
        last.text += r.text;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// Foretells the character the next run will begin with, before it is rendered. For an emphasised
// run without a link this is its first text character, not the marker.
char32_t FirstRune(const StyledRun& r) {
  if (r.br) return U' ';
  if (r.code) return U'`';
  if (!r.raw && !r.href.empty()) return U'[';
  return r.text.empty() ? utf8::kReplacement : HeadRune(r.text);
}

// Renders from left to right: prev is read from output already written, next is foretold by
// FirstRune. Zero on either side means the edge of the text.
std::string InlineMarkdown(const std::vector<StyledRun>& runs, bool inTable) {
  std::vector<StyledRun> merged = MergeRuns(runs);
  std::string out;
  char32_t prev = 0;
  for (size_t i = 0; i < merged.size(); ++i) {
    const StyledRun& r = merged[i];
    char32_t next = i + 1 < merged.size() ? FirstRune(merged[i + 1]) : 0;
    std::string piece;
    if (r.br) {
      piece = inTable ? "<br>" : " ";
    } else if (r.raw) {
      piece = r.text;
    } else if (r.code) {
      piece = CodeSpan(r.text);
    } else {
      piece = Emphasis(prev, next, r);
    }
    if (piece.empty()) continue;
    // "!" written just before a link opener would turn the link into an image.
    if (piece.front() == '[' && !out.empty() && out.back() == '!') out.insert(out.size() - 1, 1, '\\');
    out += piece;
    // Taken from the rendered piece rather than the run's text, so Emphasis sees the "*" or "~" of
    // a closing marker.
    prev = LastRune(piece);
  }
  return out;
}

bool IsEdgePunct(char32_t c) { return IsPunct(c) || IsSymbol(c); }

// Zero, the edge of the text, counts as a boundary like a space or punctuation.
bool BoundaryRune(char32_t c) { return c == 0 || IsSpace(c) || IsEdgePunct(c); }

bool IsAlnum(char32_t c) { return IsLetter(c) || IsDigit(c); }

// Splits the run into outer spaces, edge punctuation and a middle, then puts markers round the
// middle only. Spaces stay outside both markers and link, because "** a**" would not be read as
// bold.
std::string Emphasis(char32_t prev, char32_t next, const StyledRun& r) {
  std::string_view text = r.text;
  std::string_view core = textutil::TrimPlainSpaces(text);
  if (core.empty()) return EscapeText(text);
  size_t coreAt = text.find_first_not_of(' ');
  std::string_view lead = text.substr(0, coreAt);
  std::string_view trail = text.substr(coreAt + core.size());
  bool linked = !r.href.empty();

  std::string_view pre, middle = core, post;
  bool wrap = false;
  if (r.bold || r.italic || r.strike) {
    // Markers must touch a word on their inner side or a boundary on their outer side;
    // punctuation at an edge next to a word moves outside the markers.
    if (IsEdgePunct(HeadRune(core))) {
      char32_t before = !lead.empty() ? U' ' : linked ? U'[' : prev;
      // A closing marker of the previous run touching this one is no boundary either.
      if (!BoundaryRune(before) || before == U'*' || before == U'~') {
        // For a bold "(note)" after "x", the "(" moves out and the result is "x(**note)**"; the
        // ")" stays inside, because the end of the text is a boundary.
        size_t n = LeadingPunct(middle);
        pre = middle.substr(0, n);
        middle.remove_prefix(n);
      }
    }
    if (!middle.empty() && IsEdgePunct(LastRune(middle))) {
      char32_t after = !trail.empty() ? U' ' : linked ? U']' : next;
      if (!BoundaryRune(after)) {
        size_t n = TrailingPunct(middle);
        post = middle.substr(middle.size() - n);
        middle.remove_suffix(n);
      }
    }
    if (!middle.empty()) {
      wrap = true;
    } else {
      // The run was punctuation only, so it is written without markers. pre must be cleared, as it
      // holds the same text as core and "!!!" would come out twice.
      pre = post = {};
      middle = core;
    }
  }

  // The parts are escaped before the markers go on, or the markers themselves would be escaped.
  // Each part is escaped alone, so a character at its edge sees no neighbour.
  std::string out = EscapeText(middle, linked);
  if (wrap) {
    if (r.strike) out = "~~" + out + "~~";
    if (r.italic) out = "*" + out + "*";
    if (r.bold) out = "**" + out + "**";
  }
  out = EscapeText(pre, linked) + out + EscapeText(post, linked);
  // The link goes outside the emphasis markers, giving "[**docs**](U)".
  if (linked) out = "[" + out + "](" + EscapeURL(r.href) + ")";
  return std::string(lead) + out + std::string(trail);
}

std::string CodeSpan(std::string_view s) {
  size_t longest = 0, current = 0;
  for (char c : s) {
    current = c == '`' ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  // One backtick more than the longest run inside cannot be closed early: "a`b" gets two.
  std::string fence(longest + 1, '`');
  // The padding keeps a backtick at the edge from merging with the fence; readers strip one space
  // from each side.
  if (s.starts_with('`') || s.ends_with('`')) return fence + " " + std::string(s) + " " + fence;
  return fence + std::string(s) + fence;
}

// Backtick pairs typed in the page text are kept as code spans, and what lies between them goes
// through EscapeInline. The pattern needs at least one character that is not a space before the
// closing backtick, so "``" is escaped as text.
std::string EscapeText(std::string_view s, bool inLink) {
  static const RE2 kCodePattern(R"(`([^`\n]*[^`\s])`)");
  if (s.find('`') == std::string_view::npos) return EscapeInline(s, inLink);
  std::string out;
  size_t plainFrom = 0;
  re2::StringPiece match[2];
  for (size_t pos = 0; pos < s.size() && kCodePattern.Match(s, pos, s.size(), RE2::UNANCHORED, match, 2);) {
    size_t begin = match[0].data() - s.data();
    pos = begin + match[0].size();
    std::string_view content(match[1].data(), match[1].size());
    // pos has moved past the match but plainFrom has not, so the rejected stretch is escaped
    // together with the text that follows it.
    if (content.starts_with(' ')) continue;  // stays ordinary text
    out += EscapeInline(s.substr(plainFrom, begin - plainFrom), inLink);
    out += CodeSpan(content);
    plainFrom = pos;
  }
  out += EscapeInline(s.substr(plainFrom), inLink);
  return out;
}

std::string EscapeInline(std::string_view s, bool inLink) {
  if (s.empty()) return std::string(s);
  std::u32string runes;
  // Works on decoded characters, so the neighbour tests for "_" and "~" see whole letters in any
  // script.
  for (size_t i = 0; i < s.size();) runes += utf8::Next(s, i);
  std::string out;
  out.reserve(s.size() + 8);
  auto isASCIILetter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t k = 0; k < runes.size(); ++k) {
    char32_t c = runes[k];
    char32_t prev = k > 0 ? runes[k - 1] : 0;
    char32_t next = k + 1 < runes.size() ? runes[k + 1] : 0;
    bool escape = false;
    switch (c) {
      case U'*':
      case U'`':
        escape = true;
        break;
      case U'<':
        // Only these characters after "<" can open a tag, comment or declaration, so "x < y" and
        // "<3" stay readable.
        escape = next == U'/' || next == U'!' || next == U'?' || isASCIILetter(next);
        break;
      case U'\\':
        // At the end of a piece the next character is unknown: it may be a marker, a link
        // opener, a code fence or the "]" closing a link.
        escape = IsASCIIPunct(next) || next == 0;
        break;
      case U'&':
        escape = EntityFollows(runes, k + 1);
        break;
      case U'[':
        // Inside link text any bracket could close or reopen the link.
        escape = inLink;
        break;
      case U']':
        // Outside a link only "](" and "][" could form one: "[a](b)" becomes "[a\](b)" while "[e]"
        // is unchanged.
        escape = inLink || next == U'(' || next == U'[';
        break;
      case U'_':
        // An underscore between letters or digits cannot mark emphasis, so "snake_case" stays and
        // "_x" is escaped.
        escape = !(IsAlnum(prev) && IsAlnum(next));
        break;
      case U'~':
        // One tilde already strikes text through in common dialects; only one standing
        // alone between spaces cannot.
        escape = !(prev == 0 || IsSpace(prev)) || !(next == 0 || IsSpace(next));
        break;
    }
    if (escape) out += '\\';
    utf8::Append(out, c);
  }
  return out;
}

std::string FenceInfo(std::string_view lang) {
  // The info string ends at the line and may hold no backtick, or the fence would not close
  // and the rest of the article would become code; only its first word names the language.
  std::string_view t = TrimSpace(lang);
  size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '\n' && t[end] != '\r' &&
         t[end] != '\f' && t[end] != '\v')
    ++end;
  std::string out;
  // The cast keeps bytes of non-ASCII characters, which are negative where char is signed, from
  // being dropped as control characters.
  for (char c : t.substr(0, end))
    if (c != '`' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

// Encodes only what could end or break the link target. "%" is left alone, so an address that is
// already encoded is not encoded twice.
std::string EscapeURL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      default:
        // Control characters become two hex digits, a newline "%0A"; the cast lets UTF-8 bytes
        // through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += '%';
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// For paragraphs, whose first characters could be read as a heading, list, quote, rule or fence.
// With four leading spaces neither pattern matches and the text is returned as it is.
std::string EscapeLineStart(std::string_view s) {
  static const RE2 kLineStart(
      R"(^(\s{0,3})(#{1,6}(?:\s|$)|>|[-+*](?:\s|$)|\d{1,9}[.)](?:\s|$)|={3,}\s*$|-{3,}\s*$|~{3,}|`{3,}))");
  // "[label]:" opening a paragraph would make it a link reference definition, which shows nothing.
  static const RE2 kDefinition(R"(^(\s{0,3})\[(?:[^\\\[\]]|\\.)*\]:)");
  re2::StringPiece groups[3];
  if (RE2::PartialMatch(s, kDefinition, &groups[1])) {
    // The match starts at 0, so the length of the indent is also the position of "[".
    size_t at = groups[1].size();
    return std::string(s.substr(0, at)) + "\\" + std::string(s.substr(at));
  }
  if (!kLineStart.Match(s, 0, s.size(), RE2::ANCHOR_START, groups, 3)) return std::string(s);
  // Starts at the marker itself. The loop then passes the digits of a list number, because a
  // backslash works only before punctuation: "1. x" becomes "1\. x", not "\1. x".
  size_t at = groups[2].data() - s.data();
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  std::string out(s.substr(0, at));
  out += '\\';
  out.append(s.substr(at));
  return out;
}

// ---- plain text ----

std::string PlainOfBlocks(const std::vector<Block>& blocks) {
  std::string out;
  // The lambda receives itself as an argument because it cannot name itself, and needs that to
  // descend into quotes and list items.
  auto walk = [&](auto& self, const std::vector<Block>& list) -> void {
    for (const Block& b : list) {
      switch (b.kind) {
        case KindParagraph:
        case KindHeading:
          out += VisibleText(b.runs);
          break;
        case KindQuote:
          self(self, b.children);
          break;
        case KindList:
          for (const auto& item : b.items) self(self, item);
          break;
        case KindCode:
        case KindMath:
          out += b.text;
          break;
        case KindTable:
          for (const auto& row : b.rows) {
            for (const Cell& c : row) out += VisibleText(c.runs);
          }
          break;
        case KindImage:
        case KindRule:
          break;
      }
      // Each block ends its own line, including images and rules, which add no other text; a quote
      // adds one more newline after those of its children.
      out += '\n';
    }
  };
  walk(walk, blocks);
  return out;
}

}  // namespace orvane::htmlmd
