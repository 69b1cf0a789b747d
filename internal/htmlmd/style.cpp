// Inherited style, the reading of inline CSS, hidden elements and the text functions every
// stage of the converter shares.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "htmlmd/internal.h"
#include "htmlmd/runes.h"

namespace orvane::htmlmd {

namespace {

// The legacy sizes of <font size="1".."7">.
double LegacyFontSize(std::string_view size) {
  static constexpr double kSizes[] = {10, 13, 16, 18, 24, 32, 48};
  // Exactly one digit from 1 to 7 passes. "+1" and "8" give 0, which NextStyle takes as no size
  // and so keeps the inherited one.
  if (size.size() != 1 || size[0] < '1' || size[0] > '7') return 0;
  return kSizes[size[0] - '1'];
}

// Code points that take no room on the page; NormSpaces drops them altogether.
bool IsInvisible(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x2060 || c == 0xFEFF || c == 0x00AD;
}

// Elements whose text never reaches a reader, whatever the markup around them.
bool IsScriptLike(const Node& n) {
  return n.IsElement("style") || n.IsElement("script") || n.IsElement("noscript") || n.IsElement("template");
}

}  // namespace

// Starts from a copy of the parent's style, applies the tag, then the inline declarations, so CSS
// has the last word over the tag. Strike and center are only ever switched on here: an underline
// inside <del> stays struck, and text-align:left inside <center> stays centered.
Style NextStyle(const Node& el, const Style& parent) {
  Style st = parent;
  const std::string& tag = el.Tag();
  if (tag == "b" || tag == "strong" || IsHeadingTag(tag)) {
    st.bold = true;
  } else if (tag == "i" || tag == "em") {
    st.italic = true;
  } else if (tag == "s" || tag == "del" || tag == "strike") {
    st.strike = true;
  } else if (tag == "center") {
    st.center = true;
  } else if (tag == "font") {
    if (double v = LegacyFontSize(TrimSpace(Attr(el, "size"))); v > 0) st.fs = v;
  }

  for (const CSSDecl& d : StyleMap(el)) {
    if (d.property == "font-size") {
      // Relative sizes use parent.fs, not st.fs, which may already hold this element's own <font>
      // size. With a 10px parent, <font size="7" style="font-size:200%"> gives 20, not 96.
      if (double v = ParseFontSize(d.value, parent.fs); v > 0) st.fs = v;
    } else if (d.property == "font-weight") {
      // Assigned both ways, unlike strike and center, so font-weight:normal ends the bold of an
      // enclosing <b>.
      st.bold = IsBoldWeight(d.value);
    } else if (d.property == "font-style") {
      st.italic = d.value == "italic" || d.value == "oblique";
    } else if (d.property == "text-decoration") {
      if (d.value.find("line-through") != std::string::npos) st.strike = true;
    } else if (d.property == "text-align") {
      if (d.value == "center") st.center = true;
    }
  }
  return st;
}

// Cuts the style attribute at each ";" and each piece at its first ":". Names and values come out
// trimmed and in lower case, which lets callers compare them directly.
std::vector<CSSDecl> StyleMap(const Node& el) {
  std::vector<CSSDecl> decls;
  const std::string* css = el.FindAttr("style");
  if (css == nullptr) return decls;
  std::string_view rest = *css;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // Without the npos check, semi + 1 would wrap to 0 and the last piece would be read again
    // without end.
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    size_t colon = piece.find(':');
    // A piece with no colon or with an empty name is dropped whole, so ":text-align:center" sets
    // nothing.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string property = LowerASCII(TrimSpace(piece.substr(0, colon)));
    std::string value = LowerASCII(TrimSpace(piece.substr(colon + 1)));
    auto same = [&](const CSSDecl& d) { return d.property == property; };
    // A repeated property keeps its first position but takes the later value:
    // "color:red;top:0;color:blue" becomes color blue, then top 0.
    if (auto it = std::find_if(decls.begin(), decls.end(), same); it != decls.end()) {
      it->value = std::move(value);
    } else {
      decls.push_back({std::move(property), std::move(value)});
    }
  }
  return decls;
}

// The pointer refers into decls and lasts only as long as that vector is left unchanged. Give the
// property in lower case, as StyleMap stores it.
const std::string* CSSValue(const std::vector<CSSDecl>& decls, std::string_view property) {
  for (const CSSDecl& d : decls) {
    if (d.property == property) return &d.value;
  }
  return nullptr;
}

// Returns the size in pixels, or 0 when the value gives none. A parent of 0 means no known size;
// relative units then count from 16.
double ParseFontSize(std::string_view value, double parent) {
  // Anchored at the start only, so "12px and more" still reads as 12 with unit "px".
  static const RE2 kSizePattern(R"(^(-?\d*\.?\d+)\s*([a-z%]*))");
  std::string v = LowerASCII(value);
  // The marker is cut before the trim, which then removes the space left in front of it: "18px
  // !important" becomes "18px".
  if (v.ends_with("!important")) v.resize(v.size() - std::string_view("!important").size());
  std::string_view s = TrimSpace(v);

  std::string number, unit;
  if (RE2::PartialMatch(s, kSizePattern, &number, &unit)) {
    double n = std::strtod(number.c_str(), nullptr);
    // Zero and negative sizes count as no size, so the caller keeps what it inherited.
    if (!(n > 0)) return 0;
    double reference = parent > 0 ? parent : 16;
    if (unit.empty() || unit == "px") return n;
    if (unit == "%") return n / 100 * reference;
    if (unit == "em") return n * reference;
    if (unit == "rem") return n * 16;
    // A point is 4/3 of a pixel: 12pt gives 16.
    if (unit == "pt") return n * 4 / 3;
    return 0;
  }
  static const std::pair<std::string_view, double> kKeywords[] = {
      {"xx-small", 9}, {"x-small", 10}, {"small", 13},    {"medium", 16},
      {"large", 18},   {"x-large", 24}, {"xx-large", 32},
  };
  for (const auto& [word, px] : kKeywords) {
    if (s == word) return px;
  }
  // One step is a factor of 1.2, so a 20px parent gives about 16.67. The fixed results serve an
  // unknown parent.
  if (s == "smaller") return parent > 0 ? parent / 1.2 : 13;
  if (s == "larger") return parent > 0 ? parent * 1.2 : 19;
  return 0;
}

// Numeric weights are bold from 600 up. Words not listed fail ParseInt and count as not bold.
bool IsBoldWeight(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v == "bold" || v == "bolder") return true;
  if (v == "normal" || v == "lighter" || v == "initial" || v == "inherit") return false;
  long long weight = 0;
  return ParseInt(v, weight) && weight >= 600;
}

// Looks at the element's own attributes, not at its ancestors. The pattern runs over the whole
// lower-cased style text, so "DISPLAY : NONE" matches too.
bool IsHidden(const Node& n) {
  static const RE2 kHiddenPattern(R"(display\s*:\s*none)");
  if (!n.IsElement()) return false;
  if (n.HasAttr("hidden")) return true;
  const std::string* css = n.FindAttr("style");
  return css != nullptr && RE2::PartialMatch(LowerASCII(*css), kHiddenPattern);
}

std::string NormSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::Next(s, i);
    // Skipped before inSpace is touched, so an invisible character between two spaces does not
    // split the run into two.
    if (IsInvisible(c)) continue;
    if (IsSpace(c)) {
      // A run at either end also leaves one space; nothing is trimmed here.
      if (!inSpace) out += ' ';
      inSpace = true;
      continue;
    }
    inSpace = false;
    utf8::Append(out, c);
  }
  return out;
}

// Walks the subtree in document order, with n as the bound that keeps the walk from leaving it.
// Hidden elements are not left out: a caller that wants them gone has to test IsHidden itself.
std::string TextOf(const Node& n) {
  std::string out;
  for (const Node* p = &n; p != nullptr;) {
    if (IsScriptLike(*p)) {
      // Steps over the whole subtree, so the text inside a script is not reached.
      p = p->NextSkipChildren(&n);
      continue;
    }
    if (p->IsText()) {
      out += p->Data();
    } else if (p->IsElement("br")) {
      out += '\n';
    }
    p = p->Next(&n);
  }
  return out;
}

// Counts letters and digits only; spaces, punctuation and emoji add nothing.
int CountVisible(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::Next(s, i);
    if (IsLetter(c) || IsDigit(c)) ++n;
  }
  return n;
}

// A case-sensitive substring test over the whole attribute, not a match of class names: "code" is
// also found in "barcode".
bool ClassContains(const Node& el, std::string_view fragment) {
  const std::string* cls = el.FindAttr("class");
  return cls != nullptr && cls->find(fragment) != std::string::npos;
}

}  // namespace orvane::htmlmd
