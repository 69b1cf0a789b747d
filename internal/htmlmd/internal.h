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
struct style {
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
struct run {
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

inline run plainRun(std::string text) {
  run r;
  r.text = std::move(text);
  return r;
}

inline run breakRun() {
  run r;
  r.br = true;
  return r;
}

inline run rawRun(std::string text, double fs = 0) {
  run r;
  r.text = std::move(text);
  r.raw = true;
  r.fs = fs;
  return r;
}

struct cell {
  std::vector<run> runs;
};

enum blockKind {
  kindParagraph = 0,
  kindHeading = 1,
  kindQuote = 2,
  kindList = 3,
  kindCode = 4,
  kindTable = 5,
  kindImage = 6,
  kindRule = 7,
  kindMath = 8,
};

struct block {
  blockKind kind = kindParagraph;
  int level = 0;
  std::vector<run> runs;
  std::vector<block> children;            // a quote's content
  bool ordered = false;
  long long start = 1;
  std::vector<std::vector<block>> items;  // a list's items
  std::string text;                       // code text or TeX source
  std::string lang;
  std::vector<std::vector<cell>> rows;
  int img = 0;  // 1-based number in the image list
  double fs = 0;
  bool allBold = false;
  bool center = false;
};

// A table cell as the page has it, before the grid is laid out.
struct rawCell {
  const Node* node = nullptr;
  int colspan = 1;
  int rowspan = 1;
  bool th = false;
};

// A paragraph that may become a heading.
struct cand {
  int idx = 0;
  double score = 0;
};

// ---- the conversion ----

class conv {
 public:
  explicit conv(std::string_view base) : base(base) {}

  // Walk (htmlmd.cpp).
  void container(const Node& n, style st);
  void nodes(const Node* first, const Node* end, style st);
  // `headingImages` collects the img elements met instead of dropping them.
  void inlineRuns(const Node& n, const style& st, std::vector<run>& out,
               std::vector<const Node*>* headingImages);
  std::vector<run> runsOf(const Node& el, const style& st);
  void emitRuns(const std::vector<run>& runs, const style& st);
  bool skip(const Node& el);
  bool hasBlock(const Node& el);
  void note(const std::string& label) { ++stats.Removed[label]; }

  // Block emitters (blocks.cpp).
  void emitImage(const Node& el);
  void emitHeading(const Node& el, const style& st);
  void emitCode(const Node& pre);
  void emitQuote(const Node& el, const style& st);
  void emitList(const Node& el, const style& st);
  void emitTable(const Node& el, const style& st);
  std::optional<Image> imageOf(const Node& el) const;
  std::vector<run> flatten(const std::vector<block>& blocks) const;

  // Post-processing and rendering (render.cpp).
  void postProcess();
  void inferHeadings();
  std::string render() const;
  std::string renderBlock(const block& b) const;
  std::string renderList(const block& b) const;
  std::string renderTable(const block& b) const;

  std::string base;
  std::vector<Image> images;
  std::vector<block> blocks;
  Stats stats;
  std::unordered_map<const Node*, bool> blockMemo;
  int removedChars = 0;

 private:
  // Runs `fn` with `blocks` swapped for an empty list and returns what it appended.
  template <typename Fn>
  std::vector<block> collect(Fn&& fn) {
    std::vector<block> outer;
    outer.swap(blocks);
    fn();
    outer.swap(blocks);
    return outer;
  }
  // Element nesting of the walk right now; past a limit content is kept as plain text so that
  // absurdly deep markup cannot exhaust the stack.
  int nesting_ = 0;
  friend struct nestingGuard;
};

inline bool isHeadingTag(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

// ---- walk helpers (htmlmd.cpp) ----
std::vector<run> trimRuns(const std::vector<run>& runs);
bool allBold(const std::vector<run>& runs);
double dominantFS(const std::vector<run>& runs);
bool isFootnoteMark(std::string_view t);
bool isSilentTag(std::string_view tag);
bool isBlockTag(std::string_view tag);
std::string junkLabel(const Node& el);
std::string linkHref(const Node& el, std::string_view base);
int visibleChars(const Node& n);

// ---- formulas (blocks.cpp) ----
struct formula {
  std::string tex;
  bool display = false;
};
std::optional<formula> mathOf(const Node& el);
std::string findAnnotation(const Node& el);
std::string cleanTeX(std::string_view s);
bool isDisplayMath(const Node& el);
bool isPlaceholderAlt(std::string_view alt);
bool tinyImage(const Node& el);
const Node* firstElem(const Node& n, std::string_view tag);

// ---- heading inference and rendering (render.cpp) ----
bool sentenceEnd(std::string_view s);
bool isSectionNumber(std::string_view t);
std::string imageMarkdown(const Image& image, int n);
std::string escapeAlt(std::string_view s);
std::string inlineMarkdown(const std::vector<run>& runs, bool inTable);
std::vector<run> mergeRuns(const std::vector<run>& runs);
char32_t firstRune(const run& r);
std::string emphasis(char32_t prev, char32_t next, const run& r);
std::string codeSpan(std::string_view s);
// Inside link text (inLink) every square bracket is escaped.
std::string escapeText(std::string_view s, bool inLink = false);
std::string escapeInline(std::string_view s, bool inLink = false);
std::string escapeURL(std::string_view s);
std::string escapeLineStart(std::string_view s);
bool isEdgePunct(char32_t c);
bool boundaryRune(char32_t c);
bool isAlnum(char32_t c);
std::string plainOfBlocks(const std::vector<block>& blocks);

// ---- style and text (style.cpp) ----
style nextStyle(const Node& el, const style& parent);
struct cssDecl {
  std::string property;
  std::string value;
};
std::vector<cssDecl> styleMap(const Node& el);
const std::string* cssValue(const std::vector<cssDecl>& decls, std::string_view property);
double parseFontSize(std::string_view value, double parent);
bool isBoldWeight(std::string_view value);
bool isHidden(const Node& n);
std::string normSpaces(std::string_view s);
std::string textOf(const Node& n);
int countVisible(std::string_view s);
bool classContains(const Node& el, std::string_view fragment);
inline std::string_view attr(const Node& el, std::string_view key) { return el.Attr(key); }
inline bool hasAttr(const Node& el, std::string_view key) { return el.HasAttr(key); }

}  // namespace orvane::htmlmd
