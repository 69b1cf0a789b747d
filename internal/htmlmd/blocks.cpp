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
constexpr double kTinyImagePx = 24;

bool tinyLength(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.ends_with('%')) return false;
  double px = parseFontSize(v, 16);
  return px > 0 && px <= kTinyImagePx;
}

// A positive span from an attribute; 1 when missing or unreadable.
int spanOf(const Node& el, std::string_view name, long long limit) {
  long long v = 0;
  if (!parseInt(trimSpace(attr(el, name)), v) || v < 1) return 1;
  return static_cast<int>(std::min(v, limit));
}

std::string resolveImageURL(std::string address, std::string_view base) {
  address = replaceAll(address, "&amp;", "&");
  if (address.starts_with("//")) return "https:" + address;
  if (base.empty() || address.starts_with("http")) return address;
  std::optional<url> page = parseURL(base);
  std::optional<url> ref = parseURL(address);
  if (!page || !ref) return address;
  return resolveURL(*page, *ref).String();
}

std::string codeLanguage(const Node& pre, std::string_view text) {
  static const RE2 langPattern(R"((?:language|lang|code-snippet)[-_]+([A-Za-z0-9+#]+))");
  std::string lang(trimSpace(attr(pre, "data-lang")));
  if (lang.empty()) {
    const Node* code = firstElem(pre, "code");
    for (const Node* el : {&pre, code}) {
      std::string found;
      if (el != nullptr && RE2::PartialMatch(attr(*el, "class"), langPattern, &found)) {
        lang = lowerASCII(found);
        break;
      }
    }
  }
  if (lang == "fix" || lang == "__fix") return "";
  if (!lang.empty()) {
    size_t letters = 0, ideographs = 0;
    for (size_t i = 0; i < text.size();) {
      char32_t c = utf8::Next(text, i);
      if (isLetter(c)) ++letters;
      if (c >= 0x4E00 && c <= 0x9FFF) ++ideographs;
    }
    if (letters > 0 && ideographs * 10 >= letters * 3) return "";
  }
  return lang;
}

std::string stripTrailingNewlines(std::string s) {
  s.erase(s.find_last_not_of('\n') + 1);
  return s;
}

}  // namespace

// ---- images ----

bool isPlaceholderAlt(std::string_view alt) {
  static constexpr std::string_view kPlaceholders[] = {"", "图片", "image", "img", "图像", "pic", "picture", "photo"};
  std::string lower = lowerASCII(alt);
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), lower) != std::end(kPlaceholders);
}

bool tinyImage(const Node& el) {
  std::string_view dataW = trimSpace(attr(el, "data-w"));
  if (!dataW.empty()) {
    char* end = nullptr;
    std::string s(dataW);
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && v > 0 && v <= kTinyImagePx) return true;
  }
  if (tinyLength(attr(el, "width")) || tinyLength(attr(el, "height"))) return true;
  std::vector<cssDecl> css = styleMap(el);
  for (std::string_view property : {"width", "height"}) {
    if (const std::string* v = cssValue(css, property); v != nullptr && tinyLength(*v)) return true;
  }
  return classContains(el, "emoji");
}

std::optional<Image> conv::imageOf(const Node& el) const {
  std::string address;
  for (std::string_view name : {"data-src", "data-original", "data-lazy-src", "data-actualsrc", "src"}) {
    std::string_view v = trimSpace(attr(el, name));
    if (!v.empty() && !v.starts_with("data:")) {
      address = v;
      break;
    }
  }
  if (address.empty() || tinyImage(el)) return std::nullopt;
  Image img;
  img.URL = resolveImageURL(std::move(address), base);
  img.Alt = std::string(trimSpace(normSpaces(attr(el, "alt"))));
  if (isPlaceholderAlt(img.Alt)) img.Alt.clear();
  return img;
}

void conv::emitImage(const Node& el) {
  std::optional<Image> img = imageOf(el);
  if (!img) return;
  img->Index = static_cast<int>(images.size()) + 1;
  block b;
  b.kind = kindImage;
  b.img = img->Index;
  images.push_back(std::move(*img));
  blocks.push_back(std::move(b));
}

// ---- headings ----

void conv::emitHeading(const Node& el, const style& st) {
  std::vector<run> runs;
  std::vector<const Node*> headingImages;
  inlineRuns(el, st, runs, &headingImages);
  for (const Node* img : headingImages) emitImage(*img);

  for (run& r : runs) {
    if (r.br) {
      r = plainRun(" ");
    } else {
      r.bold = false;
    }
  }
  runs = trimRuns(runs);
  if (runs.empty()) return;

  block b;
  b.runs = std::move(runs);
  char level = el.Tag()[1];
  if (level == '6') {
    b.kind = kindParagraph;
    b.fs = dominantFS(b.runs);
  } else {
    b.kind = kindHeading;
    b.level = level == '1' ? 2 : level - '0';
    ++stats.NativeHeadings;
  }
  blocks.push_back(std::move(b));
}

// ---- code ----

const Node* firstElem(const Node& n, std::string_view tag) {
  for (const Node* p = n.Next(&n); p != nullptr; p = p->Next(&n)) {
    if (p->IsElement(tag)) return p;
  }
  return nullptr;
}

void conv::emitCode(const Node& pre) {
  std::vector<const Node*> lines;
  for (const Node* c = pre.FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->IsElement("code")) lines.push_back(c);
  }
  std::string text;
  if (lines.size() < 2) {
    text = stripTrailingNewlines(replaceAll(textOf(pre), "\r\n", "\n"));
  } else {
    for (const Node* line : lines) {
      if (line != lines.front()) text += '\n';
      text += stripTrailingNewlines(textOf(*line));
    }
  }
  text = replaceAll(replaceAll(text, "\u00A0", " "), "\u200B", "");
  if (isBlank(text)) return;

  block b;
  b.kind = kindCode;
  b.lang = codeLanguage(pre, text);
  b.text = std::move(text);
  blocks.push_back(std::move(b));
  ++stats.CodeBlocks;
}

// ---- quotes and lists ----

void conv::emitQuote(const Node& el, const style& st) {
  if (st.depth >= kMaxDepth) {
    container(el, st);
    return;
  }
  style inner = st;
  ++inner.depth;
  std::vector<block> children = collect([&] { container(el, inner); });
  if (children.empty()) return;
  block b;
  b.kind = kindQuote;
  b.children = std::move(children);
  blocks.push_back(std::move(b));
  ++stats.Quotes;
}

void conv::emitList(const Node& el, const style& st) {
  if (st.depth >= kMaxDepth) {
    container(el, st);
    return;
  }
  block b;
  b.kind = kindList;
  b.ordered = el.IsElement("ol");
  if (long long start = 0; parseInt(trimSpace(attr(el, "start")), start) && start >= 0) b.start = start;

  for (const Node* child = el.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (!child->IsElement() || skip(*child)) continue;
    std::vector<block> item = collect([&] {
      if (child->IsElement("li")) {
        style itemStyle = nextStyle(*child, st);
        itemStyle.depth = st.depth + 1;
        container(*child, itemStyle);
      } else {
        style inner = st;
        inner.depth = st.depth + 1;
        nodes(child, child->NextSibling(), inner);
      }
    });
    if (!item.empty()) b.items.push_back(std::move(item));
  }
  if (b.items.empty()) return;
  blocks.push_back(std::move(b));
  ++stats.Lists;
}

// ---- tables ----

namespace {

void collectRows(const Node& section, std::vector<std::vector<rawCell>>& rows) {
  for (const Node* c = section.FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->IsElement("thead") || c->IsElement("tbody") || c->IsElement("tfoot")) {
      collectRows(*c, rows);
      continue;
    }
    if (!c->IsElement("tr")) continue;
    std::vector<rawCell> row;
    for (const Node* td = c->FirstChild(); td != nullptr; td = td->NextSibling()) {
      if (!td->IsElement("td") && !td->IsElement("th")) continue;
      row.push_back({td, spanOf(*td, "colspan", kMaxColspan), spanOf(*td, "rowspan", kMaxRowspan),
                     td->IsElement("th")});
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
}

}  // namespace

void conv::emitTable(const Node& el, const style& st) {
  std::vector<std::vector<rawCell>> rawRows;
  collectRows(el, rawRows);
  if (rawRows.empty()) return;
  size_t cellCount = 0;
  for (const auto& row : rawRows) cellCount += row.size();
  if (cellCount < 2) {
    container(*rawRows[0][0].node, st);
    return;
  }

  std::vector<int> covered;  // per column: further rows a cell from above still spans
  auto isCovered = [&](size_t c) { return c < covered.size() && covered[c] > 0; };
  block b;
  b.kind = kindTable;
  size_t width = 0;
  for (const auto& rawRow : rawRows) {
    std::vector<cell> row;
    size_t c = 0;
    auto coveredCells = [&] {
      for (; isCovered(c); ++c) {
        --covered[c];
        row.emplace_back();
      }
    };
    for (const rawCell& rc : rawRow) {
      coveredCells();
      std::vector<block> content = collect([&] { container(*rc.node, nextStyle(*rc.node, st)); });
      row.push_back({flatten(content)});
      if (rc.rowspan > 1) {
        if (covered.size() < c + rc.colspan) covered.resize(c + rc.colspan, 0);
        for (size_t k = c; k < c + rc.colspan; ++k) covered[k] = rc.rowspan - 1;
      }
      ++c;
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
  for (auto& row : b.rows) row.resize(width);
  blocks.push_back(std::move(b));
  ++stats.Tables;
}

std::vector<run> conv::flatten(const std::vector<block>& cellBlocks) const {
  std::vector<run> out;
  auto separate = [&] {
    if (!out.empty()) out.push_back(breakRun());
  };
  auto append = [&](const std::vector<run>& runs) { out.insert(out.end(), runs.begin(), runs.end()); };
  auto walk = [&](auto& self, const std::vector<block>& list) -> void {
    for (const block& b : list) {
      switch (b.kind) {
        case kindParagraph:
        case kindHeading:
          separate();
          append(b.runs);
          break;
        case kindQuote:
          self(self, b.children);
          break;
        case kindList:
          for (size_t i = 0; i < b.items.size(); ++i) {
            separate();
            out.push_back(plainRun(b.ordered ? std::to_string(b.start + static_cast<long long>(i)) + ". " : "• "));
            bool first = true;
            for (const block& part : b.items[i]) {
              if (part.kind != kindParagraph) continue;
              if (!first) out.push_back(plainRun(" "));
              append(part.runs);
              first = false;
            }
          }
          break;
        case kindCode: {
          separate();
          run r;
          r.text = replaceAll(b.text, "\n", " ");
          r.code = true;
          out.push_back(std::move(r));
          break;
        }
        case kindTable:
          for (const auto& row : b.rows) {
            separate();
            for (size_t k = 0; k < row.size(); ++k) {
              if (k > 0) out.push_back(plainRun(" | "));
              append(row[k].runs);
            }
          }
          break;
        case kindImage:
          separate();
          out.push_back(rawRun(imageMarkdown(images[b.img - 1], b.img)));
          break;
        case kindMath:
          separate();
          out.push_back(rawRun("$" + b.text + "$"));
          break;
        case kindRule:
          break;
      }
    }
  };
  walk(walk, cellBlocks);
  return out;
}

// ---- formulas ----

std::string cleanTeX(std::string_view s) {
  s = trimSpace(s);
  if (s.ends_with("$$")) s.remove_suffix(2);
  if (s.starts_with("$$")) s.remove_prefix(2);
  if (s.ends_with('$')) s.remove_suffix(1);
  if (s.starts_with('$')) s.remove_prefix(1);
  return std::string(trimSpace(replaceAll(s, "\n", " ")));
}

bool isDisplayMath(const Node& el) {
  return attr(el, "data-display") == "block" || attr(el, "display") == "block" || classContains(el, "display") ||
         classContains(el, "block");
}

namespace {

bool isTeXAnnotation(const Node& n) {
  return n.IsElement("annotation") && attr(n, "encoding").find("tex") != std::string_view::npos;
}

}  // namespace

std::string findAnnotation(const Node& el) {
  for (const Node* p = el.Next(&el); p != nullptr; p = p->Next(&el)) {
    if (isTeXAnnotation(*p)) return textOf(*p);
  }
  return "";
}

std::optional<formula> mathOf(const Node& el) {
  if (!el.IsElement()) return std::nullopt;
  for (std::string_view name : {"data-formula", "data-latex", "data-tex", "data-math", "data-math-raw"}) {
    std::string_view v = trimSpace(attr(el, name));
    if (!v.empty()) return formula{cleanTeX(v), isDisplayMath(el)};
  }
  if (el.IsElement("script")) return std::nullopt;
  if (isTeXAnnotation(el)) return formula{cleanTeX(textOf(el)), false};
  if (el.IsElement("math")) {
    if (std::string tex = findAnnotation(el); !tex.empty()) return formula{cleanTeX(tex), attr(el, "display") == "block"};
  }
  if (el.IsElement("img") &&
      (classContains(el, "math") || classContains(el, "formula") || classContains(el, "latex"))) {
    std::string_view alt = trimSpace(attr(el, "alt"));
    if (!alt.empty() && !isPlaceholderAlt(alt)) return formula{cleanTeX(alt), false};
  }
  bool displayClass = classContains(el, "katex-display") || classContains(el, "MathJax_Display");
  bool inlineClass = (classContains(el, "katex") && !classContains(el, "katex-")) || classContains(el, "MathJax");
  if (displayClass || inlineClass) {
    if (std::string tex = findAnnotation(el); !tex.empty()) return formula{cleanTeX(tex), displayClass};
  }
  return std::nullopt;
}

}  // namespace orvane::htmlmd
