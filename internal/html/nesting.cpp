#include "html/nesting.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "html/node.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::html::detail {

namespace {

using textutil::AsciiLower;
using textutil::IsAsciiAlpha;
using textutil::OneOf;

// Tag names each tag is checked against, looked up by hash: a hostile page has millions of tags.
using NameSet = std::unordered_set<std::string_view>;

// Elements that add no depth that could pile up: void elements, and those the parser closes by
// itself when a sibling starts.
bool AddsNoDepth(std::string_view name) {
  static const NameSet kNames{"area",  "base", "basefont", "bgsound", "br",    "col",   "embed",   "frame",
                              "hr",    "img",  "input",    "keygen",  "link",  "meta",  "param",   "source",
                              "track", "wbr",  "p",        "li",      "dt",    "dd",    "option",  "optgroup",
                              "tr",    "td",   "th",       "thead",   "tbody", "tfoot", "caption", "colgroup",
                              "rb",    "rt",   "rtc",      "rp",      "html",  "head",  "body"};
  return kNames.contains(name);
}

// Elements whose content is text up to their own end tag.
bool IsRawText(std::string_view name) {
  return OneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  for (size_t i = hay.find('<', from); i != std::string_view::npos; i = hay.find('<', i + 1)) {
    if (hay.size() - i < needle.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) same = AsciiLower(hay[i + k]) == needle[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

struct Tag {
  std::string name;  // lower case
  bool end = false;
  bool selfClosing = false;
  size_t begin = 0;           // position of '<'
  size_t stop = 0;            // position after '>'
  size_t attrs = 0;           // attributes as the quick scan counts them (about the tokenizer's count)
  std::string_view attrText;  // what stands between the name and the '>'
};

// Reads the tag starting at html[lt] == '<'; false when it is not a tag.
bool ReadTag(std::string_view html, size_t lt, Tag& tag) {
  size_t i = lt + 1;
  tag.end = i < html.size() && html[i] == '/';
  if (tag.end) ++i;
  if (i >= html.size() || !IsAsciiAlpha(html[i])) return false;
  tag.name.clear();
  while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>')
    tag.name += AsciiLower(html[i++]);
  size_t attrsFrom = i;
  tag.attrs = 0;
  // Skip the attributes; a quoted value may hold '>'.
  bool afterEquals = false;
  bool inToken = false;
  while (i < html.size() && html[i] != '>') {
    char c = html[i];
    if (afterEquals && (c == '"' || c == '\'')) {
      size_t close = html.find(c, i + 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      afterEquals = false;
      inToken = true;
      continue;
    }
    if (c == '=') {
      afterEquals = true;
      inToken = true;
    } else if (IsHTMLSpace(c) || c == '/') {
      inToken = false;
    } else {
      if (!inToken && !afterEquals) ++tag.attrs;
      afterEquals = false;
      inToken = true;
    }
    ++i;
  }
  tag.selfClosing = i > 0 && i < html.size() && html[i - 1] == '/';
  tag.begin = lt;
  tag.stop = std::min(i + 1, html.size());
  tag.attrText = html.substr(attrsFrom, std::min(i, html.size()) - attrsFrom);
  return true;
}

enum class Space : uint8_t { HTML, SVG, MathML };

// Formatting elements: the parser keeps them in a list of their own and opens them again after
// markup that closed them out of turn.
bool IsFormatting(std::string_view name) {
  static const NameSet kNames{"a",    "b", "big",   "code",   "em",     "font", "i",
                              "nobr", "s", "small", "strike", "strong", "tt",   "u"};
  return kNames.contains(name);
}

// Start tags that end foreign content when they appear inside it, except inside an integration
// point; "font" only with one of its presentational attributes, which the caller checks.
bool BreaksOutOfForeign(std::string_view name) {
  static const NameSet kNames{
      "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
      "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
      "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
      "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
  return kNames.contains(name);
}

// Whether the attributes of a tag (as written) hold one of `names`.
bool HasAttrNamed(std::string_view attrText, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < attrText.size(); ++i) {
    if (i > 0 && !IsHTMLSpace(attrText[i - 1]) && attrText[i - 1] != '/') continue;
    for (std::string_view n : names) {
      if (attrText.size() - i < n.size()) continue;
      bool same = true;
      for (size_t k = 0; k < n.size() && same; ++k) same = AsciiLower(attrText[i + k]) == n[k];
      size_t after = i + n.size();
      if (same && (after == attrText.size() || attrText[after] == '=' || IsHTMLSpace(attrText[after]) ||
                   attrText[after] == '/'))
        return true;
    }
  }
  return false;
}

// Start tags after which the parser does not open again the formatting elements that were
// closed out of turn (the rest, and any text, do).
bool ReconstructsNot(std::string_view name) {
  static const NameSet kNames{
      "address",  "article", "aside",    "blockquote", "center",   "details",   "dialog",   "dir",
      "div",      "dl",      "fieldset", "figcaption", "figure",   "footer",    "header",   "hgroup",
      "main",     "menu",    "nav",      "ol",         "p",        "search",    "section",  "summary",
      "ul",       "h1",      "h2",       "h3",         "h4",       "h5",        "h6",       "pre",
      "listing",  "form",    "li",       "dd",         "dt",       "plaintext", "table",    "hr",
      "textarea", "iframe",  "noembed",  "noscript",   "frameset", "caption",   "colgroup", "col",
      "tbody",    "thead",   "tfoot",    "tr",         "td",       "th",        "html",     "head",
      "body",     "base",    "basefont", "bgsound",    "link",     "meta",      "style",    "script",
      "template", "title",   "frame",    "param",      "source",   "track"};
  return kNames.contains(name);
}

// Elements that hold a table, or set a marker in the list of formatting elements: what was
// opened in them is not opened again outside them.
bool IsScopeFence(std::string_view name) {
  return OneOf(name, {"table", "template", "object", "marquee", "applet", "select"});
}

// One attribute of a tag as the tokenizer reads it, by position in the page.
struct AttrSpan {
  size_t begin = 0;  // its name
  size_t nameEnd = 0;
  size_t valueBegin = 0;  // its value, quotes left out (empty when it has none)
  size_t valueEnd = 0;
  size_t end = 0;  // past its value (and the closing quote)
};

// Reads the attributes of a tag from `from` (just past its name) the way the tokenizer does: a
// quoted value may hold ">", an attribute name may start with "=" or hold quotes. Returns where
// the tag ends: past its ">", or the end of the input for a tag cut off by it. Each attribute
// goes to `each` as it is read.
template <typename Each>
size_t ReadAttrSpans(std::string_view html, size_t from, bool& selfClosing, Each&& each) {
  selfClosing = false;
  size_t i = from;
  while (i < html.size()) {
    char c = html[i];
    if (IsHTMLSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') return i + 1;
    if (c == '/') {
      if (i + 1 < html.size() && html[i + 1] == '>') {
        selfClosing = true;
        return i + 2;
      }
      ++i;
      continue;
    }
    // An attribute name: its first character may be anything else, "=" included.
    AttrSpan a;
    a.begin = i++;
    while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
      ++i;
    a.nameEnd = i;
    size_t j = i;
    while (j < html.size() && IsHTMLSpace(html[j])) ++j;
    if (j < html.size() && html[j] == '=') {
      i = j + 1;
      while (i < html.size() && IsHTMLSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        size_t close = html.find(q, i);
        if (close == std::string_view::npos) return html.size();
        a.valueBegin = i;
        a.valueEnd = close;
        i = close + 1;
      } else {
        a.valueBegin = i;
        while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '>') ++i;
        a.valueEnd = i;
      }
    } else {
      a.valueBegin = a.valueEnd = i;
    }
    a.end = i;
    each(a);
  }
  return html.size();
}

// A tag read the way the tokenizer reads it, with the attributes of a script.
struct ExactTag {
  std::string name;  // lower case
  bool end = false;
  bool selfClosing = false;
  size_t begin = 0;  // position of '<'
  size_t stop = 0;   // position after '>', or the end of the input for a tag cut off by it
  size_t attrCount = 0;
  std::vector<std::pair<std::string, std::string>> attrs;  // a script's only: names lower-cased, in order
};

// Reads the tag at html[lt] == '<' followed by a letter, or by "/" and a letter.
void ReadExactTag(std::string_view html, size_t lt, ExactTag& tag) {
  tag = ExactTag{};
  tag.begin = lt;
  size_t i = lt + 1;
  tag.end = html[i] == '/';
  if (tag.end) ++i;
  while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>')
    tag.name += AsciiLower(html[i++]);
  bool script = !tag.end && tag.name == "script";
  tag.stop = ReadAttrSpans(html, i, tag.selfClosing, [&](const AttrSpan& a) {
    ++tag.attrCount;
    if (!script) return;
    std::string name;
    for (size_t k = a.begin; k < a.nameEnd; ++k) name += AsciiLower(html[k]);
    tag.attrs.emplace_back(std::move(name),
                           std::string(html.substr(a.valueBegin, a.valueEnd - a.valueBegin)));
  });
}

// Attributes the readers of our tree look at, kept past the count a tag may keep, so that a
// broken tag whose attributes are mostly stray words keeps its link or its source.
bool KeptPastCap(std::string_view name) {
  static const NameSet kNames{"href",  "src",    "data-src", "id",   "class",   "style",    "name",
                              "title", "alt",    "rel",      "type", "content", "property", "itemprop",
                              "role",  "hidden", "color",    "face", "size"};
  return kNames.contains(name);
}

// The tag at `tag` with no more than `most` attributes (and those of KeptPastCap) and no more
// than `mostBytes` of them, the first of repeated names only (which is the one the parser keeps);
// `stop` becomes where the tag ends as the tokenizer reads it.
std::string TrimAttributes(std::string_view html, const Tag& tag, size_t most, size_t mostBytes,
                           size_t& stop) {
  size_t nameEnd = tag.begin + 1;
  while (nameEnd < html.size() && !IsHTMLSpace(html[nameEnd]) && html[nameEnd] != '/' && html[nameEnd] != '>')
    ++nameEnd;
  std::string out(html.substr(tag.begin, nameEnd - tag.begin));
  // Past the first attribute that does not fit in the bytes, nothing more is kept: a later one
  // of the same name would otherwise stand in for the first, which is the one the parser keeps.
  std::unordered_set<std::string> kept;
  size_t counted = 0;
  size_t bytes = 0;
  bool full = tag.end;
  bool selfClosing = false;
  stop = ReadAttrSpans(html, nameEnd, selfClosing, [&](const AttrSpan& a) {
    if (full) return;
    if (counted >= most && !KeptPastCap(AsciiLower(html.substr(a.begin, a.nameEnd - a.begin)))) return;
    std::string name;
    for (size_t k = a.begin; k < a.nameEnd; ++k) name += AsciiLower(html[k]);
    if (kept.contains(name)) return;
    size_t len = a.end - a.begin;
    if (bytes + len > mostBytes) {
      full = true;
      return;
    }
    if (counted < most) ++counted;
    kept.insert(std::move(name));
    bytes += len;
    out += ' ';
    out.append(html.substr(a.begin, len));
  });
  out += selfClosing ? " />" : ">";
  return out;
}

// Follows the open elements the way the parser does as far as depth goes, and decides which
// tags would take it past the limit.
class Limiter {
 public:
  explicit Limiter(int limit) : limit_(static_cast<size_t>(limit)) {}

  // Text stands before the next tag.
  void Text() {
    if (!InForeign()) Reconstruct();
  }

  // Decides on one tag; true when it has to go.
  bool Drop(const Tag& tag) { return tag.end ? DropEnd(tag) : DropStart(tag); }

  // Whether the current element is an svg or MathML one, integration points included: there the
  // tokenizer reads a CDATA section, as text.
  bool InForeignElement() const { return !open_.empty() && open_.back().space != Space::HTML; }

  // Whether the last start tag was read as foreign content, where no element holds raw text: an
  // svg script or title holds markup.
  bool TookAsForeign() const { return tookAsForeign_; }

 private:
  struct Open {
    std::string name;
    Space space = Space::HTML;
    size_t fences = 0;  // fences open around it
  };

  // Whether markup goes through the rules for foreign content: the current element is svg or
  // MathML and not a point where HTML comes back in.
  bool InForeign() const {
    if (open_.empty() || open_.back().space == Space::HTML) return false;
    const Open& top = open_.back();
    if (top.space == Space::SVG) return !OneOf(top.name, {"foreignobject", "desc", "title"});
    return !OneOf(top.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
  }

  bool DropStart(const Tag& tag) {
    tookAsForeign_ = false;
    if (InForeign()) {
      bool breakout = BreaksOutOfForeign(tag.name) ||
                      (tag.name == "font" && HasAttrNamed(tag.attrText, {"color", "face", "size"}));
      if (!breakout) {
        tookAsForeign_ = true;
        // A foreign element stays open until its end tag, whatever its name, unless it closes
        // itself.
        if (tag.selfClosing) return false;
        return Push(tag.name, tag.name == "svg" ? Space::SVG : open_.back().space);
      }
      // The parser leaves foreign content and takes the tag as HTML.
      while (!open_.empty() && InForeign()) Pop();
    }
    if (tag.name == "svg" || tag.name == "math") {
      if (tag.selfClosing) return false;
      if (!ReconstructsNot(tag.name)) Reconstruct();
      return Push(tag.name, tag.name == "svg" ? Space::SVG : Space::MathML);
    }
    // A mathml text integration point takes mglyph and malignmark as MathML.
    if (!open_.empty() && open_.back().space == Space::MathML && OneOf(tag.name, {"mglyph", "malignmark"})) {
      return tag.selfClosing ? false : Push(tag.name, Space::MathML);
    }
    if (!ReconstructsNot(tag.name)) Reconstruct();
    // In HTML a self-closing slash on anything but a void element is ignored: it opens.
    if (AddsNoDepth(tag.name)) return false;
    return Push(tag.name, Space::HTML);
  }

  bool Push(const std::string& name, Space space) {
    if (open_.size() >= limit_) {
      ++dropped_[name];
      ++droppedTotal_;
      return true;
    }
    if (space == Space::HTML && IsScopeFence(name)) ++fences_;
    Enter(Open{name, space, fences_});
    return false;
  }

  void Enter(Open o) {
    ++openByName_[o.name];
    open_.push_back(std::move(o));
  }

  void Pop() {
    if (open_.back().space == Space::HTML && IsScopeFence(open_.back().name)) --fences_;
    --openByName_[open_.back().name];
    open_.pop_back();
  }

  bool DropEnd(const Tag& tag) {
    if (droppedTotal_ > 0) {
      auto it = dropped_.find(tag.name);
      if (it != dropped_.end() && it->second > 0) {
        --it->second;
        --droppedTotal_;
        return true;
      }
    }
    // An end tag closes its element and whatever was left open inside it. One that closes
    // nothing is common in broken markup and is known as such at once: looking through the open
    // elements for each would make a page of stray end tags cost its length times the depth.
    if (auto open = openByName_.find(tag.name); open == openByName_.end() || open->second == 0) return false;
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Open& o) { return o.name == tag.name; });
    if (it == open_.rend()) return false;
    size_t at = static_cast<size_t>(open_.rend() - it) - 1;
    // Formatting elements closed this way stay in the parser's list and are opened again at the
    // next text or inline tag, unless a fence closes with them.
    for (size_t k = at + 1; k < open_.size(); ++k) {
      if (open_[k].space == Space::HTML && IsFormatting(open_[k].name)) Remember(open_[k]);
    }
    while (open_.size() > at) Pop();
    // What was remembered inside a fence that is now closed is gone with it.
    std::erase_if(pending_, [&](const Open& o) { return o.fences > fences_; });
    return false;
  }

  // The parser keeps no more than three of a kind in its list (same name and attributes; the
  // scan goes by name, which keeps fewer).
  void Remember(const Open& o) {
    size_t same = 0;
    for (const Open& p : pending_) same += p.name == o.name ? 1 : 0;
    if (same >= 3) {
      pending_.erase(
          std::find_if(pending_.begin(), pending_.end(), [&](const Open& p) { return p.name == o.name; }));
    }
    pending_.push_back(o);
  }

  // Opens again what is remembered at the current fence; the parser does so at text and at
  // most start tags. These are not written in the page, so they count even past the limit.
  void Reconstruct() {
    if (pending_.empty()) return;
    auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                      [&](const Open& o) { return o.fences != fences_; });
    for (auto it = keep; it != pending_.end(); ++it) Enter(*it);
    pending_.erase(keep, pending_.end());
  }

  size_t limit_;
  std::vector<Open> open_;
  std::unordered_map<std::string, size_t> openByName_;  // how many of open_ have each name
  std::vector<Open> pending_;  // formatting elements closed out of turn, to be opened again
  size_t fences_ = 0;
  std::unordered_map<std::string, int> dropped_;
  int droppedTotal_ = 0;
  bool tookAsForeign_ = false;
};

// Where the comment that opens with "<!--" at `at` ends, just past its closing ">" (the end of
// the input when it never closes). As the tokenizer reads it: "<!-->" and "<!--->" are whole,
// empty comments, and "--!>" closes a comment as "-->" does.
size_t CommentEnd(std::string_view html, size_t at) {
  size_t body = at + 4;
  if (html.compare(body, 1, ">") == 0) return body + 1;
  if (html.compare(body, 2, "->") == 0) return body + 2;
  for (size_t i = body; (i = html.find("--", i)) != std::string_view::npos; ++i) {
    if (html.compare(i + 2, 1, ">") == 0) return i + 3;
    if (html.compare(i + 2, 2, "!>") == 0) return i + 4;
  }
  return html.size();
}

// Text that reads back as itself in HTML's data state.
std::string EscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '&')
      out += "&amp;";
    else if (ch == '<')
      out += "&lt;";
    else
      out += ch;
  }
  return out;
}

// Writes the page with its edits made, as a scan finds them (in order, not overlapping). The copy
// starts at the first edit, so a page that needs none is not copied; `out` must not be the page.
class Editor {
 public:
  Editor(std::string_view html, std::string& out) : html_(html), out_(out) {}

  // Puts `with` in place of html[begin, stop).
  void Replace(size_t begin, size_t stop, std::string_view with = {}) {
    if (!started_) {
      out_.clear();
      out_.reserve(html_.size());
      started_ = true;
    }
    out_.append(html_.substr(from_, begin - from_));
    out_.append(with);
    from_ = stop;
  }

  // Ends the copy; false, with out left alone, when there was nothing to change.
  bool Finish() {
    if (!started_) return false;
    out_.append(html_.substr(from_));
    return true;
  }

 private:
  std::string_view html_;
  std::string& out_;
  size_t from_ = 0;
  bool started_ = false;
};

}  // namespace

bool LimitNesting(std::string_view html, int limit, std::string& out) {
  Limiter limiter(limit);
  Editor editor(html, out);
  Tag tag;
  size_t i = 0;
  size_t textFrom = 0;  // where the last markup ended: anything between it and a tag is text
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      i = textFrom = CommentEnd(html, i);
      continue;
    }
    if (rest.starts_with("<![CDATA[") && limiter.InForeignElement()) {
      // The same text, written as text: the parser fails an assertion (and aborts the process)
      // on a CDATA section in an integration point inside a table (math, mi, CDATA, then text),
      // and it takes text there well.
      size_t close = html.find("]]>", i + 9);
      size_t stop = close == std::string_view::npos ? html.size() : close + 3;
      std::string_view text = html.substr(i + 9, std::min(close, html.size()) - (i + 9));
      if (i > textFrom || !text.empty()) limiter.Text();
      editor.Replace(i, stop, EscapedText(text));
      i = textFrom = stop;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      size_t close = html.find('>', i);
      i = textFrom = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (!ReadTag(html, i, tag)) {
      ++i;
      continue;
    }
    if (i > textFrom) limiter.Text();
    // The parser compares every attribute of a tag with those before it, and copies a
    // formatting element's attributes each time it opens the element again.
    bool formatting = IsFormatting(tag.name);
    size_t most = formatting ? kMaxReopenedAttributes : kMaxAttributes;
    size_t mostBytes = formatting ? kMaxReopenedAttributeBytes : std::string_view::npos;
    std::string trimmed;
    bool trim = tag.attrs > most || tag.attrText.size() > mostBytes;
    if (trim) {
      size_t stop = tag.stop;
      trimmed = TrimAttributes(html, tag, most, mostBytes, stop);
      tag.stop = stop;
      tag.selfClosing = trimmed.ends_with("/>");
    }
    bool dropped = limiter.Drop(tag);
    if (dropped) {
      editor.Replace(tag.begin, tag.stop);
    } else if (trim) {
      editor.Replace(tag.begin, tag.stop, trimmed);
    }
    i = textFrom = tag.stop;
    // What follows is text only to the tokenizer of an HTML element the parser gets: the content
    // of one taken out here, or of one in foreign content, is markup, and nests like any other.
    if (tag.end || dropped || limiter.TookAsForeign()) continue;
    if (tag.name == "plaintext") break;
    if (IsRawText(tag.name)) {
      size_t close = FindNoCase(html, "</" + tag.name, i);
      i = textFrom = close == std::string_view::npos ? html.size() : close;
    }
  }
  return editor.Finish();
}

namespace {

// The name at html[at] (an ASCII name, any case) followed by what ends a tag name.
bool NameAt(std::string_view html, size_t at, std::string_view name) {
  if (html.size() - std::min(at, html.size()) < name.size() + 1) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    if (AsciiLower(html[at + k]) != name[k]) return false;
  }
  char c = html[at + name.size()];
  return IsHTMLSpace(c) || c == '/' || c == '>';
}

// Where the text of a script that starts at `from` ends: the "<" of its end tag, or the end of
// the input. Follows the script data states, so "</script>" inside "<!-- <script> ... -->"
// does not end it.
size_t ScriptEnd(std::string_view html, size_t from) {
  enum class State { Data, Escaped, DoubleEscaped };
  State state = State::Data;
  for (size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (c == '-') {
      if (state != State::Data && html.compare(i, 3, "-->") == 0) {
        state = State::Data;
        i += 2;
      }
      continue;
    }
    if (c != '<') continue;
    if (state == State::Data && html.compare(i, 4, "<!--") == 0) {
      state = State::Escaped;
      i += 1;  // the dashes of "<!--" may be the start of "-->" too
      continue;
    }
    bool end = i + 1 < html.size() && html[i + 1] == '/';
    if (end && NameAt(html, i + 2, "script")) {
      if (state != State::DoubleEscaped) return i;
      state = State::Escaped;
      i += 7;
      continue;
    }
    if (!end && state == State::Escaped && NameAt(html, i + 1, "script")) {
      state = State::DoubleEscaped;
      i += 6;
    }
  }
  return html.size();
}

// Where raw text of element `name` that starts at `from` ends: the "<" of "</name" followed by
// what ends a tag name, or the end of the input.
size_t RawTextEnd(std::string_view html, size_t from, std::string_view name) {
  for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 1)) {
    if (NameAt(html, i + 2, name)) return i;
  }
  return html.size();
}

// The value of attribute `key`, lower-cased and trimmed; `present` tells an absent attribute
// from an empty one. The first of repeated attributes counts, as in the parser.
std::string AttrOf(const ExactTag& tag, std::string_view key, bool& present) {
  present = false;
  for (const auto& [name, raw] : tag.attrs) {
    if (name != key) continue;
    present = true;
    std::string value;
    for (char ch : raw) value += AsciiLower(ch);
    size_t b = value.find_first_not_of(" \t\n\r\f");
    size_t e = value.find_last_not_of(" \t\n\r\f");
    return b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  return "";
}

bool IsJavaScript(const ExactTag& tag) {
  bool present = false;
  std::string type = AttrOf(tag, "type", present);
  if (!present || type.empty()) {
    // Without a type the language attribute may still name something else.
    std::string language = AttrOf(tag, "language", present);
    return !present || language.empty() || language.starts_with("javascript") ||
           language.starts_with("jscript") || language.starts_with("ecmascript") ||
           language.starts_with("livescript");
  }
  return OneOf(type, {"module", "text/javascript", "application/javascript", "text/ecmascript",
                      "application/ecmascript", "application/x-javascript", "application/x-ecmascript",
                      "text/x-javascript", "text/x-ecmascript", "text/jscript", "text/livescript",
                      "text/javascript1.0", "text/javascript1.1", "text/javascript1.2", "text/javascript1.3",
                      "text/javascript1.4", "text/javascript1.5"});
}

}  // namespace

bool DropScriptText(std::string_view html, std::string& out) {
  Editor editor(html, out);
  ExactTag tag;
  // Elements open inside foreign content (svg, math), outermost first. There every element
  // stays open until its end tag, so well-formed markup is followed exactly; at the first end
  // tag that does not close the innermost element, the scan cannot know what the parser makes
  // of it and stops.
  std::vector<std::string> foreign;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      i = CommentEnd(html, i);
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t close = html.find("]]>", i);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    // "<!x", "<?x" and "</" before anything but a letter open a bogus comment up to ">".
    bool bogusEnd = rest.size() > 2 && rest[1] == '/' && !IsAsciiAlpha(rest[2]);
    if (rest.starts_with("<!") || rest.starts_with("<?") || bogusEnd) {
      size_t close = html.find('>', i + 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    size_t nameAt = rest.size() > 1 && rest[1] == '/' ? 2 : 1;
    if (rest.size() <= nameAt || !IsAsciiAlpha(rest[nameAt])) {
      ++i;
      continue;
    }
    ReadExactTag(html, i, tag);
    i = tag.stop;
    bool entersForeign = foreign.empty() && !tag.end && (tag.name == "svg" || tag.name == "math");
    if (!foreign.empty() || entersForeign) {
      if (tag.end) {
        // Only a plain end tag of the innermost element is followed; one with anything else in
        // it the parser may take differently.
        if (tag.name != foreign.back() || tag.attrCount > 0 || tag.selfClosing) break;
        foreign.pop_back();
        continue;
      }
      // Whether this leaves foreign content depends on what the scan does not follow: stop.
      if (!entersForeign && (BreaksOutOfForeign(tag.name) || tag.name == "font")) break;
      // Inside foreign content a script or style holds markup, not raw text.
      if (!tag.selfClosing) foreign.push_back(tag.name);
      continue;
    }
    if (tag.end) continue;
    if (tag.name == "plaintext") break;
    bool script = tag.name == "script";
    if (!script && tag.name != "style" && !IsRawText(tag.name)) continue;
    // "<script/>" is raw text in HTML but an empty element in foreign content: where the scan
    // may have lost track of which it is, it stops changing anything.
    if ((script || tag.name == "style") && tag.selfClosing) break;
    size_t end = script ? ScriptEnd(html, i) : RawTextEnd(html, i, tag.name);
    bool drop = tag.name == "style" || (script && IsJavaScript(tag));
    if (drop && end > i) editor.Replace(i, end);
    i = end;
  }
  return editor.Finish();
}

}  // namespace orvane::html::detail
