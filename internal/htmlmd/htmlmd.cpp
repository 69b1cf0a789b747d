// The conversion entry point and the walk: what is content, how inline text becomes runs and
// runs become paragraphs, links, and the measurement of visible text.
#include "htmlmd/htmlmd.h"

#include <algorithm>
#include <map>

#include "base/nesting.h"
#include "base/scope_exit.h"
#include "htmlmd/internal.h"
#include "htmlmd/runes.h"
#include "htmlmd/urlref.h"

namespace orvane::htmlmd {

namespace {

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Center and depth are not copied, as they belong to the enclosing block; code, br and raw stay
// false.
StyledRun TextRun(std::string text, const Style& st) {
  StyledRun r;
  r.text = std::move(text);
  r.bold = st.bold;
  r.italic = st.italic;
  r.strike = st.strike;
  r.href = st.href;
  r.fs = st.fs;
  return r;
}

}  // namespace

// ---- tables ----

bool IsSilentTag(std::string_view tag) {
  static constexpr std::string_view kSilent[] = {
      "area",  "audio", "button",   "canvas",   "embed",  "head",   "iframe", "input",
      "link",  "map",   "meta",     "noscript", "object", "script", "select", "source",
      "style", "svg",   "template", "textarea", "title",  "track",  "video"};
  return OneOf(tag, kSilent);
}

bool IsBlockTag(std::string_view tag) {
  static constexpr std::string_view kBlock[] = {
      "address",  "article",    "aside",  "blockquote", "center", "dd",  "details", "div", "dl",  "dt",
      "fieldset", "figcaption", "figure", "footer",     "form",   "h1",  "h2",      "h3",  "h4",  "h5",
      "h6",       "header",     "hr",     "li",         "main",   "nav", "ol",      "p",   "pre", "section",
      "summary",  "table",      "tbody",  "td",         "tfoot",  "th",  "thead",   "tr",  "ul"};
  return OneOf(tag, kBlock);
}

// An empty label means the element is content. The tag is tested first, then the id as a whole,
// then the class as a substring, so a class of "x reward_area" matches and so would
// "reward_area_2".
std::string JunkLabel(const Node& el) {
  static constexpr std::string_view kJunkIDs[] = {"js_pc_qr_code",       "js_tags_preview_toast",
                                                  "js_profile_card",     "js_sponsor_ad_area",
                                                  "js_temp_bottom_area", "js_bottom_ad_area"};
  static constexpr std::string_view kJunkClasses[] = {
      "qr_code_pc",           "reward_area",     "rich_media_tool",   "rich_media_area_extra",
      "js_profile_qrcode",    "wx_profile_card", "profile_container", "code-snippet__line-index",
      "original_primary_card"};
  static constexpr std::string_view kComponents[] = {"mpvoice", "mpcps", "qqmusic"};

  const std::string& tag = el.Tag();
  if (tag.starts_with("mp-") || OneOf(tag, kComponents)) return "组件 " + tag;
  if (const std::string* id = el.FindAttr("id"); id != nullptr && OneOf(*id, kJunkIDs)) return "推广/工具栏";
  const std::string* cls = el.FindAttr("class");
  if (cls == nullptr || cls->empty()) return "";
  for (std::string_view fragment : kJunkClasses) {
    if (cls->find(fragment) == std::string::npos) continue;
    return fragment == "code-snippet__line-index" ? "代码行号" : "推广/工具栏";
  }
  return "";
}

// ---- the conversion ----

Conversion Convert(const Node& root, std::string_view base) { return Convert(Context(), root, base); }

// The order matters: post-processing needs the complete block list, the rendered count is taken
// from the blocks as they stand after it, and the images are counted before they are moved out.
Conversion Convert(const Context& ctx, const Node& root, std::string_view base) {
  Conv c(base, ctx);
  c.Container(root, Style{});
  // Stopped asks the context only every 256 nodes, so a short walk may not have noticed its end;
  // Done is asked once more. An ended context gives a default Conversion, with coverage 0.
  if (c.Stopped() || ctx.Done()) return {};
  c.PostProcess();

  Conversion out;
  out.markdown = c.Render();
  Stats& stats = c.stats;
  // VisibleChars also counts the text of junk widgets, which Skip left out and added up in
  // removedChars. With 58 characters, 50 of them in widgets, 8 remain; the clamp keeps the result
  // from going negative.
  stats.visibleChars = std::max(0, VisibleChars(root) - c.removedChars);
  stats.renderedChars = CountVisible(PlainOfBlocks(c.blocks));
  stats.coverage =
      stats.visibleChars > 0 ? static_cast<double>(stats.renderedChars) / stats.visibleChars : 1.0;
  stats.imageRefs = static_cast<int>(c.images.size());
  out.images = std::move(c.images);
  out.stats = std::move(stats);
  return out;
}

void Conv::Container(const Node& n, Style st) { Nodes(n.FirstChild(), nullptr, std::move(st)); }

// Walks the siblings from `first` up to but not including `end`; a null `end` means through the
// last one. Inline content collects in `pending` until a block or the end of the range. `st` is
// the parent's style: text takes it as it is, elements derive their own from it.
void Conv::Nodes(const Node* first, const Node* end, Style st) {
  std::vector<StyledRun> pending;
  // Has to run before a block is appended, or the text preceding that block on the page would land
  // after it.
  auto flush = [&] {
    if (pending.empty()) return;
    EmitRuns(pending, st);
    pending.clear();
  };

  for (const Node* n = first; n != end && !Stopped(); n = n->NextSibling()) {
    if (n->IsText()) {
      if (std::string t = NormSpaces(n->Data()); !t.empty()) pending.push_back(TextRun(std::move(t), st));
      continue;
    }
    if (!n->IsElement() || Skip(*n)) continue;
    const Node& el = *n;
    Style next = NextStyle(el, st);

    // Tested ahead of the tag branches, so a formula drawn as a picture is not emitted as an
    // image. A display formula becomes its own block; any other stays within the pending sentence.
    if (auto f = MathOf(el)) {
      ++stats.formulas;
      if (f->display) {
        flush();
        Block b;
        b.kind = KindMath;
        b.text = std::move(f->tex);
        blocks.push_back(std::move(b));
      } else {
        pending.push_back(RawRun("$" + f->tex + "$", st.fs));
      }
      continue;
    }

    ++nesting_;
    // Undoes the count on every way out of this iteration, including the `continue` below.
    ScopeExit unnest([this] { --nesting_; });
    if (TooDeep(nesting_)) {
      // The whole subtree becomes one run in this element's style; formatting, links and images
      // inside it are not looked at.
      if (std::string t = NormSpaces(TextOf(el)); !t.empty()) pending.push_back(TextRun(std::move(t), next));
      continue;
    }

    const std::string& tag = el.Tag();
    // Lists, headings, rules, code, tables and quotes are block tags too, so their branches must
    // come before the general IsBlockTag test.
    if (tag == "ol" || tag == "ul") {
      flush();
      EmitList(el, next);
    } else if (tag == "br") {
      // No flush here: the marker travels with the runs, and EmitRuns splits the paragraph at it.
      pending.push_back(BreakRun());
    } else if (IsHeadingTag(tag)) {
      flush();
      EmitHeading(el, next);
    } else if (tag == "hr") {
      flush();
      Block b;
      b.kind = KindRule;
      blocks.push_back(std::move(b));
    } else if (tag == "img") {
      flush();
      EmitImage(el);
    } else if (tag == "pre") {
      flush();
      EmitCode(el);
    } else if (tag == "table") {
      flush();
      EmitTable(el, next);
    } else if (tag == "blockquote") {
      flush();
      EmitQuote(el, next);
    } else if (IsBlockTag(tag) || HasBlock(el)) {
      flush();
      // An `a` around a div keeps no link, because the target is set when InlineRuns meets the `a`
      // itself, and a container's walk starts at its children.
      if (HasBlock(el)) {
        Container(el, next);
      } else {
        EmitRuns(RunsOf(el, next), next);
      }
    } else {
      // HasBlock was false, so no img that counts as content is lost by passing no collector.
      InlineRuns(el, next, pending, nullptr);
    }
  }
  flush();
}

// Appends the runs of `n` and its subtree to `out`. For an element, `st` must already be its own
// style, not its parent's; the recursion below derives it before each call.
void Conv::InlineRuns(const Node& n, const Style& st, std::vector<StyledRun>& out,
                      std::vector<const Node*>* headingImages) {
  if (n.IsText()) {
    if (std::string t = NormSpaces(n.Data()); !t.empty()) out.push_back(TextRun(std::move(t), st));
    return;
  }
  if (!n.IsElement() || Skip(n)) return;
  // Even a display formula is written inline here. HasBlock passes over formulas, so a paragraph
  // holding one takes this path, and a run list has no place for a block.
  if (auto f = MathOf(n)) {
    out.push_back(RawRun("$" + f->tex + "$", st.fs));
    ++stats.formulas;
    return;
  }

  const std::string& tag = n.Tag();
  Style current = st;
  if (tag == "a") {
    // An unusable link gives "", which also clears a target inherited from an outer element.
    current.href = LinkHref(n, base);
  } else if (tag == "br") {
    out.push_back(BreakRun());
    return;
  } else if (tag == "img") {
    if (headingImages != nullptr) headingImages->push_back(&n);
    return;
  } else if (tag == "sup") {
    // The text is taken flat and only the font size is kept, so bold and link are dropped. A
    // footnote mark such as [3] stays as it is; other text gets a caret, "st" becoming "^st".
    std::string t(TrimSpace(NormSpaces(TextOf(n))));
    if (t.empty()) return;
    StyledRun r;
    r.text = IsFootnoteMark(t) ? t : "^" + t;
    r.fs = st.fs;
    out.push_back(std::move(r));
    return;
  } else if (tag == "code") {
    // NormSpaces is not applied, so inner blanks survive. Each newline becomes one blank, so a
    // newline followed by a blank gives two.
    std::string s = TextOf(n);
    if (IsBlank(s)) return;
    StyledRun r;
    r.text = std::string(TrimSpace(ReplaceAll(s, "\n", " ")));
    r.code = true;
    r.fs = st.fs;
    out.push_back(std::move(r));
    return;
  }

  ++nesting_;
  ScopeExit unnest([this] { --nesting_; });
  if (TooDeep(nesting_)) {
    if (std::string t = NormSpaces(TextOf(n)); !t.empty()) out.push_back(TextRun(std::move(t), current));
    return;
  }
  for (const Node* child = n.FirstChild(); child != nullptr && !Stopped(); child = child->NextSibling()) {
    if (child->IsElement()) {
      InlineRuns(*child, NextStyle(*child, current), out, headingImages);
    } else {
      InlineRuns(*child, current, out, headingImages);
    }
  }
}

// Starts at `el` itself, not at its children, so a `code` or `a` passed in keeps its meaning. Any
// img below is dropped.
std::vector<StyledRun> Conv::RunsOf(const Node& el, const Style& st) {
  std::vector<StyledRun> out;
  InlineRuns(el, st, out, nullptr);
  return out;
}

// Cuts the runs at each break marker and makes a paragraph of each piece. Two markers in a row
// enclose an empty piece, which yields no block.
void Conv::EmitRuns(const std::vector<StyledRun>& runs, const Style& st) {
  std::vector<StyledRun> current;
  auto end = [&] {
    std::vector<StyledRun> r = TrimRuns(current);
    current.clear();
    if (r.empty()) return;
    Block b;
    b.kind = KindParagraph;
    // Size and boldness have to be read before the runs are moved into the block.
    b.fs = DominantFS(r);
    b.allBold = AllBold(r);
    b.center = st.center;
    b.runs = std::move(r);
    blocks.push_back(std::move(b));
  };
  for (const StyledRun& r : runs) {
    if (r.br) {
      end();
    } else {
      current.push_back(r);
    }
  }
  end();
}

// Records what it leaves out, so a second call for the same junk element would count it twice.
// HasBlock repeats these tests without the bookkeeping, and the two must agree.
bool Conv::Skip(const Node& el) {
  const std::string& tag = el.Tag();
  if (IsSilentTag(tag)) {
    if (tag == "iframe" || tag == "video") Note("视频/嵌入内容");
    return true;
  }
  // Comes before the junk test: VisibleChars already leaves hidden elements out, so adding a
  // hidden widget's letters to removedChars would subtract text that was never counted.
  if (IsHidden(el)) return true;
  if (std::string label = JunkLabel(el); !label.empty()) {
    Note(label);
    removedChars += VisibleChars(el);
    return true;
  }
  return false;
}

// Answered bottom-up without recursion, so deep markup costs heap rather than stack; every
// element examined gets its answer memoised.
bool Conv::HasBlock(const Node& el) {
  // Keyed by node address, so the answers hold only while the tree stays unchanged.
  if (auto it = blockMemo.find(&el); it != blockMemo.end()) return it->second;
  // Without these tests a hidden or junk image would turn its parent into a block container.
  auto counts = [](const Node& c) {
    return c.IsElement() && !IsSilentTag(c.Tag()) && !IsHidden(c) && JunkLabel(c).empty();
  };
  struct Frame {
    const Node* el;
    const Node* child;  // the next child to examine
  };
  std::vector<Frame> stack{{&el, el.FirstChild()}};
  while (!stack.empty()) {
    const Node* descend = nullptr;
    bool found = false;
    for (Frame& f = stack.back(); f.child != nullptr && !found && descend == nullptr;) {
      const Node& c = *f.child;
      // Advanced before the child is examined, so the frame resumes at the next sibling once that
      // child's subtree is done.
      f.child = c.NextSibling();
      if (!counts(c)) continue;
      // A formula stands inside its sentence, also when it is drawn as a picture.
      if (MathOf(c)) continue;
      if (IsBlockTag(c.Tag()) || c.IsElement("img")) {
        found = true;
      } else if (auto it = blockMemo.find(&c); it != blockMemo.end()) {
        found = it->second;
      } else {
        descend = &c;
      }
    }
    if (found) {
      // Every open frame encloses the block just found, so the answer is true for all of them:
      // with a span holding a b holding an img, both span and b are stored.
      for (const Frame& open : stack) blockMemo[open.el] = true;
      return true;
    }
    if (descend != nullptr) {
      stack.push_back({descend, descend->FirstChild()});
      continue;
    }
    // Only this element is settled as false; its parent goes on with its remaining children.
    blockMemo[stack.back().el] = false;
    stack.pop_back();
  }
  return false;
}

// ---- run lists ----

std::vector<StyledRun> TrimRuns(const std::vector<StyledRun>& runs) {
  // Blank runs go from both ends, then the outer spaces of the first and last run: " ", " a ", "b
  // " becomes "a ", "b". Spaces between runs stay, as they separate words.
  auto blank = [](const StyledRun& r) { return !r.raw && IsBlank(r.text); };
  size_t begin = 0, end = runs.size();
  while (begin < end && blank(runs[begin])) ++begin;
  while (end > begin && blank(runs[end - 1])) --end;
  std::vector<StyledRun> out(runs.begin() + begin, runs.begin() + end);
  if (out.empty()) return out;
  if (StyledRun& f = out.front(); !f.raw && !f.code) f.text.erase(0, f.text.find_first_not_of(' '));
  if (StyledRun& l = out.back(); !l.raw && !l.code) l.text.erase(l.text.find_last_not_of(' ') + 1);
  return out;
}

double DominantFS(const std::vector<StyledRun>& runs) {
  std::map<double, size_t> weight;
  for (const StyledRun& r : runs) {
    // Each size weighs as many characters as it covers: ten at 14 against nine at 18 gives 14. Raw
    // runs and unknown sizes have no vote; with no votes the result is 0.
    if (!r.raw && r.fs > 0) weight[r.fs] += utf8::Count(r.text);
  }
  double best = 0;
  size_t bestWeight = 0;
  for (const auto& [fs, w] : weight) {  // ascending, so ">=" lets a tie go to the larger size
    if (w >= bestWeight) best = fs, bestWeight = w;
  }
  return best;
}

bool AllBold(const std::vector<StyledRun>& runs) {
  bool any = false;
  for (const StyledRun& r : runs) {
    if (!r.raw && IsBlank(r.text)) continue;
    // Code passes for bold, while a raw run not marked bold makes the answer false. A list of
    // nothing but blank runs is not bold.
    if (!r.bold && !r.code) return false;
    any = true;
  }
  return any;
}

bool IsFootnoteMark(std::string_view t) {
  // The limit is in bytes and includes the brackets.
  if (t.size() > 6) return false;
  static constexpr std::string_view kBrackets[] = {"[", "]", "(", ")", "（", "）", "【", "】"};
  // Repeats until a pass strips nothing, so nested brackets such as [(1)] come off too.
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

std::string LinkHref(const Node& el, std::string_view base) {
  // An empty result means the text is kept without a link.
  std::string_view href = TrimSpace(Attr(el, "href"));
  if (href.empty() || href.starts_with('#')) return "";
  if (LowerASCII(href).starts_with("javascript:")) return "";
  if (std::string_view type = Attr(el, "data-linktype"); type == "weapp" || type == "profile") return "";
  if (ClassContains(el, "weapp_text_link") || ClassContains(el, "wx_topic_link")) return "";
  if (ClassContains(el, "js_wx_tap_highlight") && !href.starts_with("http")) return "";

  // The parser has already decoded entities once, so an ampersand still escaped here was escaped
  // twice on the page.
  std::string target = ReplaceAll(href, "&amp;", "&");
  std::optional<URL> ref = ParseURL(target);
  if (!ref) return "";
  // Without a scheme the target is relative and needs a page address with a host to resolve
  // against.
  if (ref->scheme.empty()) {
    std::optional<URL> page = ParseURL(base);
    if (!page || page->host.empty()) return "";
    URL resolved = ResolveURL(*page, *ref);
    return resolved.host.empty() ? "" : resolved.String();
  }
  // Absolute web addresses go out as written, apart from the ampersands, not reassembled from
  // their parsed parts. Other schemes, such as mailto, lose the link.
  if (ref->scheme == "http" || ref->scheme == "https") return target;
  return "";
}

// Iterates instead of recursing, so depth costs no stack. `n` itself is never left out, just as
// Convert ignores its root's own tag and attributes.
int VisibleChars(const Node& n) {
  int count = 0;
  for (const Node* p = &n; p != nullptr;) {
    if (p != &n && p->IsElement() && (IsSilentTag(p->Tag()) || IsHidden(*p))) {
      p = p->NextSkipChildren(&n);
      continue;
    }
    if (p->IsText()) count += CountVisible(p->Data());
    p = p->Next(&n);
  }
  return count;
}

}  // namespace orvane::htmlmd
