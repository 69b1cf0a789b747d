// The block emitters: images, headings, code, quotes, lists, tables and formulas.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "htmlmd/internal.h"
#include "htmlmd/runes.h"
#include "htmlmd/urlref.h"

namespace orvane::htmlmd {

namespace {

// Quotes and lists nest at most this deep; deeper ones join the enclosing content.
constexpr int kMaxDepth = 8;
// Browsers cap spans at these values; a page cannot make us lay out a larger grid.
constexpr long long kMaxColspan = 1000;
constexpr long long kMaxRowspan = 65534;
// The limit is inclusive: a 24 pixel image counts as tiny and a 25 pixel one does not.
constexpr double kTinyImagePx = 24;

// A percentage says nothing about pixels, so it is never tiny. The 16 is the size in pixels that
// relative units are measured against: "1.5em" gives 24 and is still tiny.
bool TinyLength(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.ends_with('%')) return false;
  double px = ParseFontSize(v, 16);
  return px > 0 && px <= kTinyImagePx;
}

// A positive span from an attribute; 1 when missing or unreadable.
int SpanOf(const Node& el, std::string_view name, long long limit) {
  long long v = 0;
  if (!ParseInt(TrimSpace(Attr(el, name)), v) || v < 1) return 1;
  // The limit is applied while the value is still a long long, so the cast to int cannot overflow.
  return static_cast<int>(std::min(v, limit));
}

std::string ResolveImageURL(std::string address, std::string_view base) {
  // The attribute value may still hold an entity after parsing, when a page escaped it twice:
  // "&amp;amp;" in the source arrives here as "&amp;".
  address = ReplaceAll(address, "&amp;", "&");
  // An address without a scheme gets https even when there is no base, so this test has to come
  // before the one for an empty base.
  if (address.starts_with("//")) return "https:" + address;
  if (base.empty() || address.starts_with("http")) return address;
  std::optional<URL> page = ParseURL(base);
  std::optional<URL> ref = ParseURL(address);
  if (!page || !ref) return address;
  return ResolveURL(*page, *ref).String();
}

// Looks for the language in data-lang first, then in the class of the pre, then in the class of
// the first code element inside it. Only a name taken from a class is lowercased; data-lang keeps
// its case. An empty result means a fence without a language.
std::string CodeLanguage(const Node& pre, std::string_view text) {
  static const RE2 kLangPattern(R"((?:language|lang|code-snippet)[-_]+([A-Za-z0-9+#]+))");
  std::string lang = FenceInfo(Attr(pre, "data-lang"));
  if (lang.empty()) {
    const Node* code = FirstElem(pre, "code");
    for (const Node* el : {&pre, code}) {
      std::string found;
      if (el != nullptr && RE2::PartialMatch(Attr(*el, "class"), kLangPattern, &found)) {
        lang = LowerASCII(found);
        break;
      }
    }
  }
  if (lang == "fix" || lang == "__fix") return "";
  if (!lang.empty()) {
    size_t letters = 0, ideographs = 0;
    for (size_t i = 0; i < text.size();) {
      char32_t c = utf8::Next(text, i);
      if (IsLetter(c)) ++letters;
      if (c >= 0x4E00 && c <= 0x9FFF) ++ideographs;
    }
    // Text with at least three ideographs for every ten letters is taken as prose, not code, so
    // the label is dropped. With 10 letters, 3 ideographs give 30 >= 30 and drop it, while 2 give
    // 20 and keep it.
    if (letters > 0 && ideographs * 10 >= letters * 3) return "";
  }
  return lang;
}

std::string StripTrailingNewlines(std::string s) {
  // If the string is empty or all newlines, the search returns npos, npos + 1 wraps to 0, and the
  // whole string is erased.
  s.erase(s.find_last_not_of('\n') + 1);
  return s;
}

}  // namespace

// ---- images ----

bool IsPlaceholderAlt(std::string_view alt) {
  static constexpr std::string_view kPlaceholders[] = {"",     "图片", "image",   "img",
                                                       "图像", "pic",  "picture", "photo"};
  // The whole text has to match, so "photo" is a placeholder but "photo of a cat" is not. The
  // empty string is in the list, so a missing alt counts as a placeholder too.
  std::string lower = LowerASCII(alt);
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), lower) != std::end(kPlaceholders);
}

// One small dimension is enough, from data-w, the width and height attributes or the inline style.
// An image that declares no size is kept unless its class marks it as an emoji.
bool TinyImage(const Node& el) {
  std::string_view dataW = TrimSpace(Attr(el, "data-w"));
  if (!dataW.empty()) {
    char* end = nullptr;
    std::string s(dataW);
    double v = std::strtod(s.c_str(), &end);
    // The number has to fill the whole value. Something like "20px" fails here and leaves the
    // decision to the checks below.
    if (end == s.c_str() + s.size() && v > 0 && v <= kTinyImagePx) return true;
  }
  if (TinyLength(Attr(el, "width")) || TinyLength(Attr(el, "height"))) return true;
  std::vector<CSSDecl> css = StyleMap(el);
  for (std::string_view property : {"width", "height"}) {
    if (const std::string* v = CSSValue(css, property); v != nullptr && TinyLength(*v)) return true;
  }
  return ClassContains(el, "emoji");
}

std::optional<Image> Conv::ImageOf(const Node& el) const {
  std::string address;
  for (std::string_view name : {"data-src", "data-original", "data-lazy-src", "data-actualsrc", "src"}) {
    std::string_view v = TrimSpace(Attr(el, name));
    if (!v.empty() && !v.starts_with("data:")) {
      address = v;
      break;
    }
  }
  if (address.empty() || TinyImage(el)) return std::nullopt;
  Image img;
  img.url = ResolveImageURL(std::move(address), base);
  img.alt = std::string(TrimSpace(NormSpaces(Attr(el, "alt"))));
  if (IsPlaceholderAlt(img.alt)) img.alt.clear();
  return img;
}

void Conv::EmitImage(const Node& el) {
  std::optional<Image> img = ImageOf(el);
  if (!img) return;
  // Image numbers start at 1 and follow the order of emission. The number has to be taken before
  // the push below, and Flatten relies on images[img - 1] being the entry with that number.
  img->index = static_cast<int>(images.size()) + 1;
  Block b;
  b.kind = KindImage;
  b.img = img->index;
  images.push_back(std::move(*img));
  blocks.push_back(std::move(b));
}

// ---- headings ----

void Conv::EmitHeading(const Node& el, const Style& st) {
  std::vector<StyledRun> runs;
  std::vector<const Node*> headingImages;
  InlineRuns(el, st, runs, &headingImages);
  // A heading is a single line of text, so its images become blocks of their own in front of it.
  // They are emitted even when no text is left and the heading itself is dropped.
  for (const Node* img : headingImages) EmitImage(*img);

  // A line break would end the heading, so it becomes a space, and bold adds nothing to a heading.
  // Trimming comes afterwards so that a break at either end goes away as well.
  for (StyledRun& r : runs) {
    if (r.br) {
      r = PlainRun(" ");
    } else {
      r.bold = false;
    }
  }
  runs = TrimRuns(runs);
  if (runs.empty()) return;

  Block b;
  b.runs = std::move(runs);
  // Reads the digit of the tag name, so callers may pass only h1 to h6.
  char level = el.Tag()[1];
  if (level == '6') {
    b.kind = KindParagraph;
    b.fs = DominantFS(b.runs);
  } else {
    b.kind = KindHeading;
    // Level 1 is not produced here: h1 and h2 both give level 2, and h3 to h5 keep their own
    // number. An h6 took the branch above and is an ordinary paragraph that does not count as a
    // native heading.
    b.level = level == '1' ? 2 : level - '0';
    ++stats.nativeHeadings;
  }
  blocks.push_back(std::move(b));
}

// ---- code ----

const Node* FirstElem(const Node& n, std::string_view tag) {
  // The walk starts after n, so n itself is never the result even if its tag matches.
  for (const Node* p = n.Next(&n); p != nullptr; p = p->Next(&n)) {
    if (p->IsElement(tag)) return p;
  }
  return nullptr;
}

void Conv::EmitCode(const Node& pre) {
  std::vector<const Node*> lines;
  for (const Node* c = pre.FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->IsElement("code")) lines.push_back(c);
  }
  std::string text;
  // Some pages wrap each line of code in its own code element. With two or more such direct
  // children each becomes one line and text between them is ignored; otherwise the text of the
  // whole pre is used.
  if (lines.size() < 2) {
    text = StripTrailingNewlines(ReplaceAll(TextOf(pre), "\r\n", "\n"));
  } else {
    for (const Node* line : lines) {
      if (line != lines.front()) text += '\n';
      text += StripTrailingNewlines(TextOf(*line));
    }
  }
  // This happens before the blank test and before CodeLanguage looks at the text, so both judge
  // the text that is written out.
  text = ReplaceAll(ReplaceAll(text, "\u00A0", " "), "\u200B", "");
  if (IsBlank(text)) return;

  Block b;
  b.kind = KindCode;
  b.lang = CodeLanguage(pre, text);
  b.text = std::move(text);
  blocks.push_back(std::move(b));
  ++stats.codeBlocks;
}

// ---- quotes and lists ----

void Conv::EmitQuote(const Node& el, const Style& st) {
  if (st.depth >= kMaxDepth) {
    Container(el, st);
    return;
  }
  Style inner = st;
  ++inner.depth;
  // Collect hands back the blocks emitted inside the callback as a separate list, so they become
  // children of the quote instead of its neighbours.
  std::vector<Block> children = Collect([&] { Container(el, inner); });
  if (children.empty()) return;
  Block b;
  b.kind = KindQuote;
  b.children = std::move(children);
  blocks.push_back(std::move(b));
  ++stats.quotes;
}

void Conv::EmitList(const Node& el, const Style& st) {
  if (st.depth >= kMaxDepth) {
    Container(el, st);
    return;
  }
  Block b;
  b.kind = KindList;
  b.ordered = el.IsElement("ol");
  // A start of 0 is valid. A negative or unreadable one leaves the block's default in place.
  if (long long start = 0; ParseInt(TrimSpace(Attr(el, "start")), start) && start >= 0) b.start = start;

  for (const Node* child = el.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (!child->IsElement() || Skip(*child)) continue;
    std::vector<Block> item = Collect([&] {
      if (child->IsElement("li")) {
        Style itemStyle = NextStyle(*child, st);
        itemStyle.depth = st.depth + 1;
        Container(*child, itemStyle);
      } else {
        Style inner = st;
        inner.depth = st.depth + 1;
        // A child that is not an li, such as a ul directly inside a ul, becomes an item of its
        // own. Nodes gets a range of just this child, so the element itself is converted and not
        // only its content.
        Nodes(child, child->NextSibling(), inner);
      }
    });
    // Empty items are left out before numbering, so they use up no number in an ordered list.
    if (!item.empty()) b.items.push_back(std::move(item));
  }
  if (b.items.empty()) return;
  blocks.push_back(std::move(b));
  ++stats.lists;
}

// ---- tables ----

namespace {

// Rows keep document order, so a tfoot written first stays first. Only sections and tr elements
// are followed, so rows of a table nested in a cell are not mixed in.
void CollectRows(const Node& section, std::vector<std::vector<RawCell>>& rows) {
  for (const Node* c = section.FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->IsElement("thead") || c->IsElement("tbody") || c->IsElement("tfoot")) {
      CollectRows(*c, rows);
      continue;
    }
    if (!c->IsElement("tr")) continue;
    std::vector<RawCell> row;
    for (const Node* td = c->FirstChild(); td != nullptr; td = td->NextSibling()) {
      if (!td->IsElement("td") && !td->IsElement("th")) continue;
      row.push_back({td, SpanOf(*td, "colspan", kMaxColspan), SpanOf(*td, "rowspan", kMaxRowspan),
                     td->IsElement("th")});
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
}

}  // namespace

void Conv::EmitTable(const Node& el, const Style& st) {
  std::vector<std::vector<RawCell>> rawRows;
  CollectRows(el, rawRows);
  if (rawRows.empty()) return;
  size_t cellCount = 0;
  for (const auto& row : rawRows) cellCount += row.size();
  // A table with a single cell is treated as a layout frame: its content joins the surrounding
  // blocks and no table is counted.
  if (cellCount < 2) {
    Container(*rawRows[0][0].node, st);
    return;
  }

  std::vector<int> covered;  // per column: further rows a cell from above still spans
  auto isCovered = [&](size_t c) { return c < covered.size() && covered[c] > 0; };
  Block b;
  b.kind = KindTable;
  size_t width = 0;
  for (const auto& rawRow : rawRows) {
    std::vector<Cell> row;
    size_t c = 0;
    // Fills the columns taken by cells from above with empty cells. If "a" has rowspan 2 in column
    // 0, covered[0] is 1 after the first row; the next row then gets an empty cell, covered[0]
    // drops to 0, and its first real cell lands in column 1.
    auto coveredCells = [&] {
      for (; isCovered(c); ++c) {
        --covered[c];
        row.emplace_back();
      }
    };
    for (const RawCell& rc : rawRow) {
      coveredCells();
      std::vector<Block> content = Collect([&] { Container(*rc.node, NextStyle(*rc.node, st)); });
      row.push_back({Flatten(content)});
      if (rc.rowspan > 1) {
        // Only cells that reach into later rows need an entry here, so the vector can be shorter
        // than the row. Columns past its end count as free.
        if (covered.size() < c + rc.colspan) covered.resize(c + rc.colspan, 0);
        for (size_t k = c; k < c + rc.colspan; ++k) covered[k] = rc.rowspan - 1;
      }
      ++c;
      // The content stays in the first column of a colspan and the rest are empty cells. This also
      // moves c past the columns just marked, so the marks are first used up by the next row.
      for (int k = 1; k < rc.colspan; ++k, ++c) row.emplace_back();
    }
    coveredCells();
    // A span that reaches past a gap at the row's end still loses this row.
    for (size_t k = c; k < covered.size(); ++k) {
      if (covered[k] > 0) --covered[k];
    }
    width = std::max(width, row.size());
    b.rows.push_back(std::move(row));
  }
  // Short rows are padded with empty cells because the width is known only after the last row.
  for (auto& row : b.rows) row.resize(width);
  blocks.push_back(std::move(b));
  ++stats.tables;
}

// Turns the blocks of a cell into one sequence of runs, since a table cell cannot hold blocks.
// Parts are set apart by break runs, and none is written before the first part. Blocks inside
// quotes are walked in place, without a mark of the quote.
std::vector<StyledRun> Conv::Flatten(const std::vector<Block>& cellBlocks) const {
  std::vector<StyledRun> out;
  auto separate = [&] {
    if (!out.empty()) out.push_back(BreakRun());
  };
  auto append = [&](const std::vector<StyledRun>& runs) { out.insert(out.end(), runs.begin(), runs.end()); };
  auto walk = [&](auto& self, const std::vector<Block>& list) -> void {
    for (const Block& b : list) {
      switch (b.kind) {
        case KindParagraph:
        case KindHeading:
          separate();
          append(b.runs);
          break;
        case KindQuote:
          self(self, b.children);
          break;
        case KindList:
          for (size_t i = 0; i < b.items.size(); ++i) {
            separate();
            out.push_back(
                PlainRun(b.ordered ? std::to_string(b.start + static_cast<long long>(i)) + ". " : "• "));
            bool first = true;
            for (const Block& part : b.items[i]) {
              if (part.kind != KindParagraph) continue;
              if (!first) out.push_back(PlainRun(" "));
              append(part.runs);
              first = false;
            }
          }
          break;
        case KindCode: {
          separate();
          StyledRun r;
          // A table row is one line of Markdown, so a newline in the code would end it.
          r.text = ReplaceAll(b.text, "\n", " ");
          r.code = true;
          out.push_back(std::move(r));
          break;
        }
        case KindTable:
          for (const auto& row : b.rows) {
            separate();
            for (size_t k = 0; k < row.size(); ++k) {
              if (k > 0) out.push_back(PlainRun(" | "));
              append(row[k].runs);
            }
          }
          break;
        case KindImage:
          separate();
          out.push_back(RawRun(ImageMarkdown(images[b.img - 1], b.img)));
          break;
        case KindMath:
          separate();
          // Display formulas are written inline as well, because a "$$" block needs lines of its
          // own.
          out.push_back(RawRun("$" + b.text + "$"));
          break;
        case KindRule:
          break;
      }
    }
  };
  walk(walk, cellBlocks);
  return out;
}

// ---- formulas ----

std::string CleanTeX(std::string_view s) {
  s = TrimSpace(s);
  // Double signs go before single ones, and each test sees what the previous one left. A lone "$$"
  // is thus emptied once instead of being cut twice.
  if (s.ends_with("$$")) s.remove_suffix(2);
  if (s.starts_with("$$")) s.remove_prefix(2);
  if (s.ends_with('$')) s.remove_suffix(1);
  if (s.starts_with('$')) s.remove_prefix(1);
  return std::string(TrimSpace(ReplaceAll(s, "\n", " ")));
}

bool IsDisplayMath(const Node& el) {
  return Attr(el, "data-display") == "block" || Attr(el, "display") == "block" ||
         ClassContains(el, "display") || ClassContains(el, "block");
}

namespace {

bool IsTeXAnnotation(const Node& n) {
  // The match is case-sensitive: "application/x-tex" is accepted and "TeX" is not.
  return n.IsElement("annotation") && Attr(n, "encoding").find("tex") != std::string_view::npos;
}

}  // namespace

// An empty result stands for both no TeX annotation and one without text; callers treat them
// alike.
std::string FindAnnotation(const Node& el) {
  for (const Node* p = el.Next(&el); p != nullptr; p = p->Next(&el)) {
    if (IsTeXAnnotation(*p)) return TextOf(*p);
  }
  return "";
}

// Tries the sources of TeX from the most explicit to the least: data attributes, annotations, the
// alt text of formula images, then renderer classes. No value means the element is no formula and
// can be converted as ordinary content.
std::optional<Formula> MathOf(const Node& el) {
  if (!el.IsElement()) return std::nullopt;
  for (std::string_view name : {"data-formula", "data-latex", "data-tex", "data-math", "data-math-raw"}) {
    std::string_view v = TrimSpace(Attr(el, name));
    if (!v.empty()) return Formula{CleanTeX(v), IsDisplayMath(el)};
  }
  // A script counts only through the data attributes above; its text is never read as TeX.
  if (el.IsElement("script")) return std::nullopt;
  if (IsTeXAnnotation(el)) return Formula{CleanTeX(TextOf(el)), false};
  if (el.IsElement("math")) {
    if (std::string tex = FindAnnotation(el); !tex.empty())
      return Formula{CleanTeX(tex), Attr(el, "display") == "block"};
  }
  if (el.IsElement("img") &&
      (ClassContains(el, "math") || ClassContains(el, "formula") || ClassContains(el, "latex"))) {
    std::string_view alt = TrimSpace(Attr(el, "alt"));
    // Without a usable alt there is no TeX to write, so the element is left to be handled as an
    // image.
    if (!alt.empty() && !IsPlaceholderAlt(alt)) return Formula{CleanTeX(alt), false};
  }
  bool displayClass = ClassContains(el, "katex-display") || ClassContains(el, "MathJax_Display");
  // The second test keeps classes such as "katex-html" from matching, as they contain "katex" too.
  // "MathJax_Display" also matches the inline test, so displayClass alone decides the form of the
  // formula.
  bool inlineClass =
      (ClassContains(el, "katex") && !ClassContains(el, "katex-")) || ClassContains(el, "MathJax");
  if (displayClass || inlineClass) {
    if (std::string tex = FindAnnotation(el); !tex.empty()) return Formula{CleanTeX(tex), displayClass};
  }
  return std::nullopt;
}

}  // namespace orvane::htmlmd
