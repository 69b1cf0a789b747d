// The converter's working model, shared by the walk, the block emitters, post-processing and
// rendering. Private to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html/node.h"
#include "htmlmd/htmlmd.h"

namespace orvane::htmlmd {

using html::Node;

// ---- inherited style ----

// Formatting carried down the page; every element's is derived from its parent's.
struct Style {
  double fs = 0;  // font size in CSS pixels; 0 = unknown
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool center = false;
  std::string href;  // current link target; "" outside a kept link
  int depth = 0;     // enclosing quotes and lists
};

// ---- blocks and runs ----

// A piece of inline text with uniform formatting.
struct StyledRun {
  std::string text;  // white space already collapsed
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  std::string href;
  double fs = 0;
  bool br = false;   // a line-break marker; nothing else is set
  bool raw = false;  // finished Markdown, written as it stands
};

inline StyledRun PlainRun(std::string text) {
  StyledRun r;
  r.text = std::move(text);
  return r;
}

inline StyledRun BreakRun() {
  StyledRun r;
  r.br = true;
  return r;
}

inline StyledRun RawRun(std::string text, double fs = 0) {
  StyledRun r;
  r.text = std::move(text);
  r.raw = true;
  r.fs = fs;
  return r;
}

struct Cell {
  std::vector<StyledRun> runs;
};

enum BlockKind {
  KindParagraph = 0,
  KindHeading = 1,
  KindQuote = 2,
  KindList = 3,
  KindCode = 4,
  KindTable = 5,
  KindImage = 6,
  KindRule = 7,
  KindMath = 8,
};

struct Block {
  BlockKind kind = KindParagraph;
  int level = 0;
  std::vector<StyledRun> runs;
  std::vector<Block> children;  // a quote's content
  bool ordered = false;
  long long start = 1;
  std::vector<std::vector<Block>> items;  // a list's items
  std::string text;                       // code text or TeX source
  std::string lang;
  std::vector<std::vector<Cell>> rows;
  int img = 0;  // 1-based number in the image list
  double fs = 0;
  bool allBold = false;
  bool center = false;
};

// A table cell as the page has it, before the grid is laid out.
struct RawCell {
  const Node* node = nullptr;
  int colspan = 1;
  int rowspan = 1;
  bool th = false;
};

// A paragraph that may become a heading.
struct Cand {
  int idx = 0;
  double score = 0;
};

// ---- the conversion ----

class Conv {
 public:
  explicit Conv(std::string_view base, Context ctx = Context()) : base(base), ctx_(std::move(ctx)) {}

  // True once the caller's context ended: the walk then stops where it is. Looked at every so
  // many nodes, as reading the clock for each would cost more than the walk.
  bool Stopped() {
    if (stopped_ || ++sinceCheck_ < 256) return stopped_;
    sinceCheck_ = 0;
    stopped_ = ctx_.Done();
    return stopped_;
  }

  // Walk (htmlmd.cpp).
  void Container(const Node& n, Style st);
  void Nodes(const Node* first, const Node* end, Style st);
  // `headingImages` collects the img elements met instead of dropping them.
  void InlineRuns(const Node& n, const Style& st, std::vector<StyledRun>& out,
                  std::vector<const Node*>* headingImages);
  std::vector<StyledRun> RunsOf(const Node& el, const Style& st);
  void EmitRuns(const std::vector<StyledRun>& runs, const Style& st);
  bool Skip(const Node& el);
  bool HasBlock(const Node& el);
  void Note(const std::string& label) { ++stats.removed[label]; }

  // Block emitters (blocks.cpp).
  void EmitImage(const Node& el);
  void EmitHeading(const Node& el, const Style& st);
  void EmitCode(const Node& pre);
  void EmitQuote(const Node& el, const Style& st);
  void EmitList(const Node& el, const Style& st);
  void EmitTable(const Node& el, const Style& st);
  std::optional<Image> ImageOf(const Node& el) const;
  std::vector<StyledRun> Flatten(const std::vector<Block>& blocks) const;

  // Post-processing and rendering (render.cpp).
  void PostProcess();
  void InferHeadings();
  std::string Render() const;
  std::string RenderBlock(const Block& b) const;
  std::string RenderList(const Block& b) const;
  std::string RenderTable(const Block& b) const;

  std::string base;
  std::vector<Image> images;
  std::vector<Block> blocks;
  Stats stats;
  std::unordered_map<const Node*, bool> blockMemo;
  int removedChars = 0;

 private:
  // Runs `fn` with `blocks` swapped for an empty list and returns what it appended.
  template <typename Fn>
  std::vector<Block> Collect(Fn&& fn) {
    std::vector<Block> outer;
    outer.swap(blocks);
    fn();
    outer.swap(blocks);
    return outer;
  }
  // Element nesting of the walk right now. Deeper than the shared bound the walk keeps an
  // element's text as one plain run instead of descending: real pages stay far below it, and
  // hostile markup cannot exhaust the stack.
  int nesting_ = 0;
  Context ctx_;
  unsigned sinceCheck_ = 0;
  bool stopped_ = false;
};

inline bool IsHeadingTag(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

// ---- walk helpers (htmlmd.cpp) ----
std::vector<StyledRun> TrimRuns(const std::vector<StyledRun>& runs);
bool AllBold(const std::vector<StyledRun>& runs);
double DominantFS(const std::vector<StyledRun>& runs);
bool IsFootnoteMark(std::string_view t);
bool IsSilentTag(std::string_view tag);
bool IsBlockTag(std::string_view tag);
std::string JunkLabel(const Node& el);
std::string LinkHref(const Node& el, std::string_view base);
int VisibleChars(const Node& n);

// ---- formulas (blocks.cpp) ----
struct Formula {
  std::string tex;
  bool display = false;
};
std::optional<Formula> MathOf(const Node& el);
std::string FindAnnotation(const Node& el);
std::string CleanTeX(std::string_view s);
bool IsDisplayMath(const Node& el);
bool IsPlaceholderAlt(std::string_view alt);
bool TinyImage(const Node& el);
const Node* FirstElem(const Node& n, std::string_view tag);

// ---- heading inference and rendering (render.cpp) ----
bool SentenceEnd(std::string_view s);
bool IsSectionNumber(std::string_view t);
std::string ImageMarkdown(const Image& image, int n);
std::string EscapeAlt(std::string_view s);
std::string InlineMarkdown(const std::vector<StyledRun>& runs, bool inTable);
std::vector<StyledRun> MergeRuns(const std::vector<StyledRun>& runs);
char32_t FirstRune(const StyledRun& r);
std::string Emphasis(char32_t prev, char32_t next, const StyledRun& r);
std::string CodeSpan(std::string_view s);
// Inside link text (inLink) every square bracket is escaped.
std::string EscapeText(std::string_view s, bool inLink = false);
std::string EscapeInline(std::string_view s, bool inLink = false);
// A code fence's info string: the first word of the language name, without backticks or controls.
std::string FenceInfo(std::string_view lang);
std::string EscapeLineStart(std::string_view s);
bool IsEdgePunct(char32_t c);
bool BoundaryRune(char32_t c);
bool IsAlnum(char32_t c);
std::string PlainOfBlocks(const std::vector<Block>& blocks);

// ---- style and text (style.cpp) ----
Style NextStyle(const Node& el, const Style& parent);
struct CSSDecl {
  std::string property;
  std::string value;
};
std::vector<CSSDecl> StyleMap(const Node& el);
const std::string* CSSValue(const std::vector<CSSDecl>& decls, std::string_view property);
double ParseFontSize(std::string_view value, double parent);
bool IsBoldWeight(std::string_view value);
bool IsHidden(const Node& n);
std::string NormSpaces(std::string_view s);
std::string TextOf(const Node& n);
int CountVisible(std::string_view s);
bool ClassContains(const Node& el, std::string_view fragment);
inline std::string_view Attr(const Node& el, std::string_view key) { return el.Attr(key); }
inline bool HasAttr(const Node& el, std::string_view key) { return el.HasAttr(key); }

}  // namespace orvane::htmlmd
