#include "html/nesting.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::html::detail {

namespace {

using textutil::AsciiLower;
using textutil::IsAsciiAlpha;
using textutil::OneOf;

// Elements that add no depth that could pile up: void elements, and those the parser closes by
// itself when a sibling starts.
bool AddsNoDepth(std::string_view name) {
  return OneOf(name, {"area",  "base", "basefont", "bgsound", "br",    "col",   "embed",   "frame",
                      "hr",    "img",  "input",    "keygen",  "link",  "meta",  "param",   "source",
                      "track", "wbr",  "p",        "li",      "dt",    "dd",    "option",  "optgroup",
                      "tr",    "td",   "th",       "thead",   "tbody", "tfoot", "caption", "colgroup",
                      "rb",    "rt",   "rtc",      "rp",      "html",  "head",  "body"});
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
  size_t begin = 0;  // position of '<'
  size_t stop = 0;   // position after '>'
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
  // Skip the attributes; a quoted value may hold '>'.
  bool afterEquals = false;
  while (i < html.size() && html[i] != '>') {
    char c = html[i];
    if (afterEquals && (c == '"' || c == '\'')) {
      size_t close = html.find(c, i + 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      afterEquals = false;
      continue;
    }
    if (c == '=') {
      afterEquals = true;
    } else if (!IsHTMLSpace(c)) {
      afterEquals = false;
    }
    ++i;
  }
  tag.selfClosing = i > 0 && i < html.size() && html[i - 1] == '/';
  tag.begin = lt;
  tag.stop = std::min(i + 1, html.size());
  return true;
}

class Limiter {
 public:
  explicit Limiter(int limit) : limit_(static_cast<size_t>(limit)) {}

  // Decides on one tag; true when it has to go.
  bool Drop(const Tag& tag) { return tag.end ? DropEnd(tag) : DropStart(tag); }

 private:
  bool DropStart(const Tag& tag) {
    bool foreignRoot = tag.name == "svg" || tag.name == "math";
    if (tag.selfClosing && (foreign_ > 0 || foreignRoot)) return false;
    if (AddsNoDepth(tag.name)) return false;
    if (open_.size() >= limit_) {
      ++dropped_[tag.name];
      ++droppedTotal_;
      return true;
    }
    open_.push_back(tag.name);
    if (foreignRoot) ++foreign_;
    return false;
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
    // An end tag closes its element and whatever was left open inside it.
    auto it = std::find(open_.rbegin(), open_.rend(), tag.name);
    if (it != open_.rend()) {
      for (auto k = open_.rbegin(); k != it + 1; ++k) {
        if (*k == "svg" || *k == "math") --foreign_;
      }
      open_.erase(it.base() - 1, open_.end());
    }
    return false;
  }

  size_t limit_;
  std::vector<std::string> open_;
  std::unordered_map<std::string, int> dropped_;
  int droppedTotal_ = 0;
  int foreign_ = 0;
};

// The html without the given byte ranges (in order, not overlapping) into out; false, leaving out
// alone, when there is nothing to cut.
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

bool Cut(std::string_view html, const std::vector<std::pair<size_t, size_t>>& cuts, std::string& out) {
  if (cuts.empty()) return false;
  out.clear();
  out.reserve(html.size());
  size_t from = 0;
  for (auto [begin, stop] : cuts) {
    out.append(html.substr(from, begin - from));
    from = stop;
  }
  out.append(html.substr(from));
  return true;
}

}  // namespace

bool LimitNesting(std::string_view html, int limit, std::string& out) {
  Limiter limiter(limit);
  std::vector<std::pair<size_t, size_t>> cuts;
  Tag tag;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      i = CommentEnd(html, i);
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      size_t close = html.find('>', i);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (!ReadTag(html, i, tag)) {
      ++i;
      continue;
    }
    if (limiter.Drop(tag)) cuts.emplace_back(tag.begin, tag.stop);
    i = tag.stop;
    if (!tag.end && tag.name == "plaintext") break;
    if (!tag.end && IsRawText(tag.name)) {
      size_t close = FindNoCase(html, "</" + tag.name, i);
      i = close == std::string_view::npos ? html.size() : close;
    }
  }
  return Cut(html, cuts, out);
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

// A tag read the way the tokenizer reads it: where it ends (a quoted attribute value may hold
// ">", an attribute name may start with "=" or hold quotes) and its attributes.
struct ExactTag {
  std::string name;  // lower case
  bool end = false;
  bool selfClosing = false;
  size_t begin = 0;  // position of '<'
  size_t stop = 0;   // position after '>', or the end of the input for a tag cut off by it
  std::vector<std::pair<std::string, std::string>> attrs;  // names lower-cased, in order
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
  auto finish = [&](size_t at) { tag.stop = std::min(at, html.size()); };
  while (i < html.size()) {
    char c = html[i];
    if (IsHTMLSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') return finish(i + 1);
    if (c == '/') {
      if (i + 1 < html.size() && html[i + 1] == '>') {
        tag.selfClosing = true;
        return finish(i + 2);
      }
      ++i;
      continue;
    }
    // An attribute name: its first character may be anything else, "=" included.
    std::string name(1, AsciiLower(c));
    ++i;
    while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') {
      name += AsciiLower(html[i++]);
    }
    while (i < html.size() && IsHTMLSpace(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && IsHTMLSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        size_t close = html.find(q, i);
        if (close == std::string_view::npos) return finish(html.size());
        value = std::string(html.substr(i, close - i));
        i = close + 1;
      } else {
        size_t from = i;
        while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '>') ++i;
        value = std::string(html.substr(from, i - from));
      }
    }
    tag.attrs.emplace_back(std::move(name), std::move(value));
  }
  finish(html.size());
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

// Start tags that end foreign content when they appear inside it (some of them only in some
// forms, and none inside an integration point: the scan does not tell these apart).
bool BreaksOutOfForeign(std::string_view name) {
  return OneOf(name, {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
                      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
                      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
                      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
                      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",  "font"});
}

}  // namespace

bool DropScriptText(std::string_view html, std::string& out) {
  std::vector<std::pair<size_t, size_t>> cuts;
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
        if (tag.name != foreign.back() || !tag.attrs.empty() || tag.selfClosing) break;
        foreign.pop_back();
        continue;
      }
      // Whether this leaves foreign content depends on what the scan does not follow: stop.
      if (!entersForeign && BreaksOutOfForeign(tag.name)) break;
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
    if (drop && end > i) cuts.emplace_back(i, end);
    i = end;
  }
  return Cut(html, cuts, out);
}

}  // namespace orvane::html::detail
