#include "html/nesting.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::html::detail {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that add no depth that could pile up: void elements, and those the parser closes by
// itself when a sibling starts.
bool AddsNoDepth(std::string_view name) {
  return OneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                      "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option",
                      "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "caption", "colgroup", "rb", "rt",
                      "rtc", "rp", "html", "head", "body"});
}

// Elements whose content is text up to their own end tag.
bool IsRawText(std::string_view name) {
  return OneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  for (size_t i = hay.find('<', from); i != std::string_view::npos; i = hay.find('<', i + 1)) {
    if (hay.size() - i < needle.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) same = Lower(hay[i + k]) == needle[k];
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
  if (i >= html.size() || !IsAlpha(html[i])) return false;
  tag.name.clear();
  while (i < html.size() && !IsSpace(html[i]) && html[i] != '/' && html[i] != '>') tag.name += Lower(html[i++]);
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
    } else if (!IsSpace(c)) {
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

}  // namespace

bool LimitNesting(std::string_view html, int limit, std::string& out) {
  Limiter limiter(limit);
  std::vector<std::pair<size_t, size_t>> cuts;
  Tag tag;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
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

}  // namespace orvane::html::detail
