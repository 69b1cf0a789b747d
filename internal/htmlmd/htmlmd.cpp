// The conversion entry point and the walk: what is content, how inline text becomes runs and
// runs become paragraphs, links, and the measurement of visible text.
#include "htmlmd/htmlmd.h"

#include <algorithm>
#include <map>

#include "htmlmd/internal.h"
#include "htmlmd/runes.h"
#include "htmlmd/urlref.h"

namespace orvane::htmlmd {

namespace {

// Deeper than this the walk keeps an element's text as one plain run instead of descending:
// real pages stay far below it, and it keeps hostile markup from exhausting the stack.
constexpr int kMaxNesting = 400;

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

run textRun(std::string text, const style& st) {
  run r;
  r.text = std::move(text);
  r.bold = st.bold;
  r.italic = st.italic;
  r.strike = st.strike;
  r.href = st.href;
  r.fs = st.fs;
  return r;
}

}  // namespace

// Counts one level of element nesting for as long as it lives.
struct nestingGuard {
  explicit nestingGuard(conv& c) : c(c) { ++c.nesting_; }
  ~nestingGuard() { --c.nesting_; }
  bool tooDeep() const { return c.nesting_ > kMaxNesting; }
  conv& c;
};

// ---- tables ----

bool isSilentTag(std::string_view tag) {
  static constexpr std::string_view kSilent[] = {
      "area",  "audio",  "button", "canvas", "embed",  "head",   "iframe",   "input",
      "link",  "map",    "meta",   "noscript", "object", "script", "select", "source",
      "style", "svg",    "template", "textarea", "title", "track", "video"};
  return oneOf(tag, kSilent);
}

bool isBlockTag(std::string_view tag) {
  static constexpr std::string_view kBlock[] = {
      "address", "article", "aside",  "blockquote", "center", "dd",     "details", "div",
      "dl",      "dt",      "fieldset", "figcaption", "figure", "footer", "form",  "h1",
      "h2",      "h3",      "h4",     "h5",         "h6",     "header", "hr",      "li",
      "main",    "nav",     "ol",     "p",          "pre",    "section", "summary", "table",
      "tbody",   "td",      "tfoot",  "th",         "thead",  "tr",     "ul"};
  return oneOf(tag, kBlock);
}

std::string junkLabel(const Node& el) {
  static constexpr std::string_view kJunkIDs[] = {"js_pc_qr_code",      "js_tags_preview_toast",
                                                  "js_profile_card",    "js_sponsor_ad_area",
                                                  "js_temp_bottom_area", "js_bottom_ad_area"};
  static constexpr std::string_view kJunkClasses[] = {
      "qr_code_pc",       "reward_area",        "rich_media_tool",          "rich_media_area_extra",
      "js_profile_qrcode", "wx_profile_card",   "profile_container",        "code-snippet__line-index",
      "original_primary_card"};
  static constexpr std::string_view kComponents[] = {"mpvoice", "mpcps", "qqmusic"};

  const std::string& tag = el.Tag();
  if (tag.starts_with("mp-") || oneOf(tag, kComponents)) return "组件 " + tag;
  if (const std::string* id = el.FindAttr("id"); id != nullptr && oneOf(*id, kJunkIDs)) return "推广/工具栏";
  const std::string* cls = el.FindAttr("class");
  if (cls == nullptr || cls->empty()) return "";
  for (std::string_view fragment : kJunkClasses) {
    if (cls->find(fragment) == std::string::npos) continue;
    return fragment == "code-snippet__line-index" ? "代码行号" : "推广/工具栏";
  }
  return "";
}

// ---- the conversion ----

Conversion Convert(const Node& root, std::string_view base) {
  conv c(base);
  c.container(root, style{});
  c.postProcess();

  Conversion out;
  out.markdown = c.render();
  Stats& stats = c.stats;
  stats.VisibleChars = std::max(0, visibleChars(root) - c.removedChars);
  stats.RenderedChars = countVisible(plainOfBlocks(c.blocks));
  stats.Coverage = stats.VisibleChars > 0 ? static_cast<double>(stats.RenderedChars) / stats.VisibleChars : 1.0;
  stats.ImageRefs = static_cast<int>(c.images.size());
  out.images = std::move(c.images);
  out.stats = std::move(stats);
  return out;
}

void conv::container(const Node& n, style st) { nodes(n.FirstChild(), nullptr, std::move(st)); }

void conv::nodes(const Node* first, const Node* end, style st) {
  std::vector<run> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    emitRuns(pending, st);
    pending.clear();
  };

  for (const Node* n = first; n != end; n = n->NextSibling()) {
    if (n->IsText()) {
      if (std::string t = normSpaces(n->Data()); !t.empty()) pending.push_back(textRun(std::move(t), st));
      continue;
    }
    if (!n->IsElement() || skip(*n)) continue;
    const Node& el = *n;
    style next = nextStyle(el, st);

    if (auto f = mathOf(el)) {
      ++stats.Formulas;
      if (f->display) {
        flush();
        block b;
        b.kind = kindMath;
        b.text = std::move(f->tex);
        blocks.push_back(std::move(b));
      } else {
        pending.push_back(rawRun("$" + f->tex + "$", st.fs));
      }
      continue;
    }

    nestingGuard guard(*this);
    if (guard.tooDeep()) {
      if (std::string t = normSpaces(textOf(el)); !t.empty()) pending.push_back(textRun(std::move(t), next));
      continue;
    }

    const std::string& tag = el.Tag();
    if (tag == "ol" || tag == "ul") {
      flush();
      emitList(el, next);
    } else if (tag == "br") {
      pending.push_back(breakRun());
    } else if (isHeadingTag(tag)) {
      flush();
      emitHeading(el, next);
    } else if (tag == "hr") {
      flush();
      block b;
      b.kind = kindRule;
      blocks.push_back(std::move(b));
    } else if (tag == "img") {
      flush();
      emitImage(el);
    } else if (tag == "pre") {
      flush();
      emitCode(el);
    } else if (tag == "table") {
      flush();
      emitTable(el, next);
    } else if (tag == "blockquote") {
      flush();
      emitQuote(el, next);
    } else if (isBlockTag(tag) || hasBlock(el)) {
      flush();
      if (hasBlock(el)) {
        container(el, next);
      } else {
        emitRuns(runsOf(el, next), next);
      }
    } else {
      inlineRuns(el, next, pending, nullptr);
    }
  }
  flush();
}

void conv::inlineRuns(const Node& n, const style& st, std::vector<run>& out,
                      std::vector<const Node*>* headingImages) {
  if (n.IsText()) {
    if (std::string t = normSpaces(n.Data()); !t.empty()) out.push_back(textRun(std::move(t), st));
    return;
  }
  if (!n.IsElement() || skip(n)) return;
  if (auto f = mathOf(n)) {
    out.push_back(rawRun("$" + f->tex + "$", st.fs));
    ++stats.Formulas;
    return;
  }

  const std::string& tag = n.Tag();
  style current = st;
  if (tag == "a") {
    current.href = linkHref(n, base);
  } else if (tag == "br") {
    out.push_back(breakRun());
    return;
  } else if (tag == "img") {
    if (headingImages != nullptr) headingImages->push_back(&n);
    return;
  } else if (tag == "sup") {
    std::string t(trimSpace(normSpaces(textOf(n))));
    if (t.empty()) return;
    run r;
    r.text = isFootnoteMark(t) ? t : "^" + t;
    r.fs = st.fs;
    out.push_back(std::move(r));
    return;
  } else if (tag == "code") {
    std::string s = textOf(n);
    if (isBlank(s)) return;
    run r;
    r.text = std::string(trimSpace(replaceAll(s, "\n", " ")));
    r.code = true;
    r.fs = st.fs;
    out.push_back(std::move(r));
    return;
  }

  nestingGuard guard(*this);
  if (guard.tooDeep()) {
    if (std::string t = normSpaces(textOf(n)); !t.empty()) out.push_back(textRun(std::move(t), current));
    return;
  }
  for (const Node* child = n.FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->IsElement()) {
      inlineRuns(*child, nextStyle(*child, current), out, headingImages);
    } else {
      inlineRuns(*child, current, out, headingImages);
    }
  }
}

std::vector<run> conv::runsOf(const Node& el, const style& st) {
  std::vector<run> out;
  inlineRuns(el, st, out, nullptr);
  return out;
}

void conv::emitRuns(const std::vector<run>& runs, const style& st) {
  std::vector<run> current;
  auto end = [&] {
    std::vector<run> r = trimRuns(current);
    current.clear();
    if (r.empty()) return;
    block b;
    b.kind = kindParagraph;
    b.fs = dominantFS(r);
    b.allBold = allBold(r);
    b.center = st.center;
    b.runs = std::move(r);
    blocks.push_back(std::move(b));
  };
  for (const run& r : runs) {
    if (r.br) {
      end();
    } else {
      current.push_back(r);
    }
  }
  end();
}

bool conv::skip(const Node& el) {
  const std::string& tag = el.Tag();
  if (isSilentTag(tag)) {
    if (tag == "iframe" || tag == "video") note("视频/嵌入内容");
    return true;
  }
  if (isHidden(el)) return true;
  if (std::string label = junkLabel(el); !label.empty()) {
    note(label);
    removedChars += visibleChars(el);
    return true;
  }
  return false;
}

// Answered bottom-up without recursion, so deep markup costs heap rather than stack; every
// element examined gets its answer memoised.
bool conv::hasBlock(const Node& el) {
  if (auto it = blockMemo.find(&el); it != blockMemo.end()) return it->second;
  auto counts = [](const Node& c) {
    return c.IsElement() && !isSilentTag(c.Tag()) && !isHidden(c) && junkLabel(c).empty();
  };
  struct frame {
    const Node* el;
    const Node* child;  // the next child to examine
  };
  std::vector<frame> stack{{&el, el.FirstChild()}};
  while (!stack.empty()) {
    const Node* descend = nullptr;
    bool found = false;
    for (frame& f = stack.back(); f.child != nullptr && !found && descend == nullptr;) {
      const Node& c = *f.child;
      f.child = c.NextSibling();
      if (!counts(c)) continue;
      if (isBlockTag(c.Tag()) || c.IsElement("img")) {
        found = true;
      } else if (auto it = blockMemo.find(&c); it != blockMemo.end()) {
        found = it->second;
      } else {
        descend = &c;
      }
    }
    if (found) {
      for (const frame& open : stack) blockMemo[open.el] = true;
      return true;
    }
    if (descend != nullptr) {
      stack.push_back({descend, descend->FirstChild()});
      continue;
    }
    blockMemo[stack.back().el] = false;
    stack.pop_back();
  }
  return false;
}

// ---- run lists ----

std::vector<run> trimRuns(const std::vector<run>& runs) {
  auto blank = [](const run& r) { return !r.raw && isBlank(r.text); };
  size_t begin = 0, end = runs.size();
  while (begin < end && blank(runs[begin])) ++begin;
  while (end > begin && blank(runs[end - 1])) --end;
  std::vector<run> out(runs.begin() + begin, runs.begin() + end);
  if (out.empty()) return out;
  if (run& f = out.front(); !f.raw && !f.code) f.text.erase(0, f.text.find_first_not_of(' '));
  if (run& l = out.back(); !l.raw && !l.code) l.text.erase(l.text.find_last_not_of(' ') + 1);
  return out;
}

double dominantFS(const std::vector<run>& runs) {
  std::map<double, size_t> weight;
  for (const run& r : runs) {
    if (!r.raw && r.fs > 0) weight[r.fs] += utf8::Count(r.text);
  }
  double best = 0;
  size_t bestWeight = 0;
  for (const auto& [fs, w] : weight) {  // ascending, so ">=" lets a tie go to the larger size
    if (w >= bestWeight) best = fs, bestWeight = w;
  }
  return best;
}

bool allBold(const std::vector<run>& runs) {
  bool any = false;
  for (const run& r : runs) {
    if (!r.raw && isBlank(r.text)) continue;
    if (!r.bold && !r.code) return false;
    any = true;
  }
  return any;
}

bool isFootnoteMark(std::string_view t) {
  if (t.size() > 6) return false;
  static constexpr std::string_view kBrackets[] = {"[", "]", "(", ")", "（", "）", "【", "】"};
  for (bool trimmed = true; trimmed && !t.empty();) {
    trimmed = false;
    for (std::string_view b : kBrackets) {
      if (t.starts_with(b)) t.remove_prefix(b.size()), trimmed = true;
      if (t.ends_with(b)) t.remove_suffix(b.size()), trimmed = true;
    }
  }
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- links and visible text ----

std::string linkHref(const Node& el, std::string_view base) {
  std::string_view href = trimSpace(attr(el, "href"));
  if (href.empty() || href.starts_with('#')) return "";
  if (lowerASCII(href).starts_with("javascript:")) return "";
  if (std::string_view type = attr(el, "data-linktype"); type == "weapp" || type == "profile") return "";
  if (classContains(el, "weapp_text_link") || classContains(el, "wx_topic_link")) return "";
  if (classContains(el, "js_wx_tap_highlight") && !href.starts_with("http")) return "";

  std::string target = replaceAll(href, "&amp;", "&");
  std::optional<url> ref = parseURL(target);
  if (!ref) return "";
  if (ref->scheme.empty()) {
    std::optional<url> page = parseURL(base);
    if (!page || page->host.empty()) return "";
    url resolved = resolveURL(*page, *ref);
    return resolved.host.empty() ? "" : resolved.String();
  }
  if (ref->scheme == "http" || ref->scheme == "https") return target;
  return "";
}

int visibleChars(const Node& n) {
  int count = 0;
  for (const Node* p = &n; p != nullptr;) {
    if (p != &n && p->IsElement() && (isSilentTag(p->Tag()) || isHidden(*p))) {
      p = p->NextSkipChildren(&n);
      continue;
    }
    if (p->IsText()) count += countVisible(p->Data());
    p = p->Next(&n);
  }
  return count;
}

}  // namespace orvane::htmlmd
