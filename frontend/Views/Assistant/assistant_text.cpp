/*
 * Turns an answer's text into HTML for a rich-text label. AssistantHTML first has article numbers
 * rewritten as Markdown links, then cuts the result into lines and sorts them into fenced code,
 * list items and runs of plain lines. Fenced code is only escaped, while items and plain runs go
 * through Inline, which writes tags for the syntax it recognises and calls itself for what lies
 * inside a link or an emphasis. Lines, fences and items hold views into the rewritten string, so
 * that string has to outlive them.
 */
#include "Views/Assistant/assistant_text.h"

#include <array>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "textutil/runes.h"

namespace orvane::app {
namespace {

// Emphasis inside emphasis inside a link…: deeper nesting is shown as written, which keeps
// the recursion shallow whatever the model sends.
constexpr int kMaxDepth = 12;
// A link's text and address are looked for this far ahead, so a text full of unmatched
// brackets stays linear.
constexpr size_t kLinkReach = 2048;
// Counts digits, not bytes: LinkArticleNumbers steps through the number rune by rune.
constexpr size_t kMaxArticleDigits = 6;

bool IsWordRune(char32_t c) {
  return c == U'_' || textutil::runes::IsLetter(c) || textutil::runes::IsDecimalDigit(c);
}

bool IsAsciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The end of the text counts as a space, so a delimiter run that ends the text opens nothing.
bool IsSpaceAt(std::string_view s, size_t i) {
  return i >= s.size() || textutil::runes::IsSpace(utf8::DecodeAt(s, i).cp);
}

bool IsWordBefore(std::string_view s, size_t i) {
  return i > 0 && IsWordRune(utf8::DecodeLast(s.substr(0, i)).cp);
}

// Serves element text and the double-quoted href that Link writes; without the quote case an
// address could end its attribute early. Bytes of multi-byte runes take the default and pass
// unchanged.
void Escape(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
  }
}

void Escape(std::string& out, std::string_view s) {
  for (char c : s) Escape(out, c);
}

class Inline {
 public:
  void Render(std::string_view s, std::string& out, int depth) {
    // Where no closing delimiter of a kind was found from some position on, later openers of
    // that kind in the same text need not look again.
    std::array<size_t, 5> noCloserFrom;
    // npos lies above every index, so at first each kind is still searched for. The array is made
    // anew in each call because its positions count from the start of this s.
    noCloserFrom.fill(std::string_view::npos);
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      // Tested before the other cases, so an escaped star comes out as a star and opens nothing. A
      // backslash before a letter or a space stays as written.
      if (c == '\\' && i + 1 < s.size() && IsAsciiPunct(s[i + 1])) {
        Escape(out, s[i + 1]);
        i += 2;
      } else if (c == '`') {
        i = Code(s, i, out);
      } else if (c == '[' && depth < kMaxDepth) {
        i = Link(s, i, out, depth);
      } else if ((c == '*' || c == '_' || c == '~') && depth < kMaxDepth) {
        i = Emphasis(s, i, out, depth, noCloserFrom);
      } else if (c == '\n') {
        out += "<br>";
        ++i;
      } else {
        Escape(out, c);
        ++i;
      }
    }
  }

 private:
  static size_t Run(std::string_view s, size_t i, char c) {
    size_t k = 0;
    while (i + k < s.size() && s[i + k] == c) ++k;
    return k;
  }

  // A span ends only at a run of the same length. In "``a`b``" k is 2: the single backtick gives m
  // = 1 and is stepped over, the last run gives m = 2, and the code is "a`b". The content is
  // escaped but not rendered, so stars inside it stay stars.
  static size_t Code(std::string_view s, size_t i, std::string& out) {
    size_t k = Run(s, i, '`');
    for (size_t j = s.find('`', i + k); j != std::string_view::npos; j = s.find('`', j)) {
      size_t m = Run(s, j, '`');
      if (m == k) {
        out += "<code>";
        Escape(out, s.substr(i + k, j - i - k));
        out += "</code>";
        return j + m;
      }
      j += m;
    }
    // Without a closer the whole run becomes text; passing all of it keeps its inner backticks
    // from being tried as shorter openers.
    out.append(k, '`');
    return i + k;
  }

  // For "[a](b)" with i = 0, close is 2 and urlEnd is 5: the label is the byte at 1, the address
  // the byte at 4, and 6 is returned. The scheme is not looked at here; RouteLink decides on a
  // click where an address may lead.
  size_t Link(std::string_view s, size_t i, std::string& out, int depth) {
    size_t end = std::min(s.size(), i + kLinkReach);
    int open = 0;
    size_t close = std::string_view::npos;
    // Nested brackets are counted so the label ends at its own partner. The byte after a backslash
    // is skipped and does not count.
    for (size_t j = i; j < end; ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '[') {
        ++open;
      } else if (s[j] == ']' && --open == 0) {
        close = j;
        break;
      }
    }
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
      size_t urlEnd = std::string_view::npos;
      for (size_t j = close + 2; j < std::min(s.size(), close + 2 + kLinkReach); ++j) {
        if (s[j] == ')') {
          urlEnd = j;
          break;
        }
        if (textutil::runes::IsSpace(static_cast<unsigned char>(s[j])) || s[j] == '(' || s[j] == '<') break;
      }
      if (urlEnd != std::string_view::npos && urlEnd > close + 2) {
        out += "<a href=\"";
        Escape(out, s.substr(close + 2, urlEnd - close - 2));
        out += "\">";
        Render(s.substr(i + 1, close - i - 1), out, depth + 1);
        out += "</a>";
        return urlEnd + 1;
      }
    }
    // No complete link: only the bracket is consumed, so what would have been the label is read
    // again as ordinary inline text.
    out += '[';
    return i + 1;
  }

  size_t Emphasis(std::string_view s, size_t i, std::string& out, int depth,
                  std::array<size_t, 5>& noCloserFrom) {
    char c = s[i];
    size_t k = Run(s, i, c);
    size_t d = k >= 2 ? 2 : 1;
    auto literal = [&] {
      out.append(k, c);
      return i + k;
    };
    if (c == '~' && d != 2) return literal();
    // An opener is followed by a non-space; "_" inside a word (snake_case) opens nothing.
    if (IsSpaceAt(s, i + k) || (c == '_' && IsWordBefore(s, i))) return literal();
    // Slots 0 and 1 are one and two stars, 2 and 3 one and two underscores, 4 is "~~". Lengths are
    // kept apart because a single delimiter can close italics but not bold.
    size_t slot = (c == '*' ? 0 : c == '_' ? 2 : 4) + (d == 2 && c != '~' ? 1 : 0);
    if (noCloserFrom[slot] <= i) return literal();
    // Starting one byte past the opener means the content is never empty.
    for (size_t j = s.find(c, i + d + 1); j != std::string_view::npos; j = s.find(c, j + 1)) {
      size_t m = Run(s, j, c);
      bool closes = m >= d && !IsSpaceAt(s, j - 1) &&
                    !(c == '_' && j + m < s.size() && IsWordRune(utf8::DecodeAt(s, j + m).cp));
      if (!closes) {
        // Moves to the run's last byte; with the loop's own j + 1 the whole run is passed instead
        // of being retried from its middle.
        j += m - 1;
        continue;
      }
      // In "**a***" the closing run starts at 3 with m = 3, so at is 4 and the content is "a*".
      size_t at = j + m - d;  // the closer is the last d of the run
      const char* tag = d == 1 ? "i" : c == '~' ? "s" : "b";
      out += '<';
      out += tag;
      out += '>';
      Render(s.substr(i + d, at - i - d), out, depth + 1);
      out += "</";
      out += tag;
      out += '>';
      if (k > d) out.append(k - d, c);  // extra delimiters of the opening run stay text
      return at + d;
    }
    // Later openers in s lie further right and would search only a part of what was just searched.
    noCloserFrom[slot] = i;
    return literal();
  }
};

}  // namespace

std::string LinkArticleNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#') {
      bool blocked = false;
      // Leaves "C#12", "##12" and an already written "[#12]" as they are; the last would otherwise
      // become a link inside a link.
      if (i > 0) {
        char32_t prev = utf8::DecodeLast(text.substr(0, i)).cp;
        blocked = IsWordRune(prev) || prev == U'#' || prev == U'[';
      }
      size_t j = i + 1;
      size_t digits = 0;
      // When blocked, no digit is read, digits stays 0 and the "#" is copied below like any other
      // byte.
      while (!blocked && j < text.size() && digits < kMaxArticleDigits) {
        utf8::Rune r = utf8::DecodeAt(text, j);
        if (!textutil::runes::IsDecimalDigit(r.cp)) break;
        j += r.len;
        ++digits;
      }
      if (digits > 0) {
        std::string_view number = text.substr(i + 1, j - i - 1);
        out += "[#";
        out += number;
        out += "](orvane://article?id=";
        out += number;
        out += ')';
        i = j;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

struct Line {
  std::string_view text;  // without its line feed
  bool last = false;
};

size_t LeadingSpaces(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

// A fence opens a code block: at most three spaces, then three or more backticks or tildes.
struct Fence {
  char mark = 0;
  size_t length = 0;
  std::string_view info;
};

std::optional<Fence> OpenFence(std::string_view line) {
  size_t at = LeadingSpaces(line);
  if (at > 3 || at >= line.size() || (line[at] != '`' && line[at] != '~')) return std::nullopt;
  char mark = line[at];
  size_t end = at;
  while (end < line.size() && line[end] == mark) ++end;
  if (end - at < 3) return std::nullopt;
  std::string_view info = line.substr(end);
  while (!info.empty() && (info.front() == ' ' || info.front() == '\t')) info.remove_prefix(1);
  while (!info.empty() && (info.back() == ' ' || info.back() == '\t' || info.back() == '\r'))
    info.remove_suffix(1);
  // "```x```" on one line is inline code and must not swallow the lines after it. Tildes have no
  // inline form of three, so their info may hold backticks.
  if (mark == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  info = info.substr(0, info.find_first_of(" \t"));
  return Fence{mark, end - at, info};
}

// The closing run may be longer than the opening one but not shorter, so a block opened with four
// backticks can hold a line of three.
bool ClosesFence(std::string_view line, const Fence& fence) {
  size_t at = LeadingSpaces(line);
  if (at > 3) return false;
  size_t end = at;
  while (end < line.size() && line[end] == fence.mark) ++end;
  if (end - at < fence.length) return false;
  for (size_t i = end; i < line.size(); ++i)
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  return true;
}

// A list item: its depth (two spaces a level), its marker as drawn and the text after it.
struct Item {
  size_t depth = 0;
  std::string marker;
  std::string_view text;
};

// "  12) x" gives at = 2, depth 1, marker "12." and text "x"; both ")" and "." are drawn as a full
// stop.
std::optional<Item> ListItem(std::string_view line) {
  size_t at = LeadingSpaces(line);
  if (at >= line.size()) return std::nullopt;
  size_t end = at;
  std::string marker;
  if (line[at] == '-' || line[at] == '+' || line[at] == '*') {
    end = at + 1;
  } else {
    while (end < line.size() && end - at < 9 && line[end] >= '0' && line[end] <= '9') ++end;
    // A number of ten digits fails here, because the loop stops after nine and finds a digit where
    // the delimiter should be.
    if (end == at || end >= line.size() || (line[end] != '.' && line[end] != ')')) return std::nullopt;
    marker = std::string(line.substr(at, end - at)) + ".";
    ++end;
  }
  if (end >= line.size() || line[end] != ' ') return std::nullopt;
  size_t textAt = end;
  while (textAt < line.size() && line[textAt] == ' ') ++textAt;
  // "* * *" and "- - -" are rules, and "**bold**" is no item (no space after the first star).
  Item item{at / 2, marker, line.substr(textAt)};
  // An empty marker means a bullet; the two shapes alternate by level, starting with the filled
  // one.
  if (marker.empty()) item.marker = item.depth % 2 == 0 ? "\u2022" : "\u25E6";
  return item;
}

}  // namespace

std::string AssistantHTML(std::string_view text) {
  std::string linked = LinkArticleNumbers(text);
  std::vector<Line> lines;
  // A text ending in a line feed yields a final empty line. Only the final line has last set, so
  // plain runs get back exactly the line feeds they had.
  for (size_t from = 0;;) {
    size_t nl = linked.find('\n', from);
    if (nl == std::string::npos) {
      lines.push_back({std::string_view(linked).substr(from), true});
      break;
    }
    lines.push_back({std::string_view(linked).substr(from, nl - from), false});
    from = nl + 1;
  }
  // Lists and fenced code are drawn as the reader draws them (markers, a framed block of monospaced
  // lines); every other line keeps its white space and only its inline syntax is read.
  std::string out, plain;
  // A block starts on a new line anyway, so the line feed before it is dropped; kept, it would
  // show as an empty line.
  auto flush = [&](bool beforeBlock) {
    if (plain.empty()) return;
    if (beforeBlock && plain.back() == '\n') plain.pop_back();
    out += "<span style=\"white-space:pre-wrap\">";
    Inline().Render(plain, out, 0);
    out += "</span>";
    plain.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (auto fence = OpenFence(line)) {
      flush(true);
      std::string code;
      size_t j = i + 1;
      // Without a closing fence the loop runs to the end, so a block still being streamed is
      // already drawn as code.
      for (; j < lines.size() && !ClosesFence(lines[j].text, *fence); ++j) {
        if (j > i + 1) code += '\n';
        code += lines[j].text;
      }
      out +=
          "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" border=\"1\" "
          "style=\"border-style:solid; border-color:#14808080; background-color:#0d808080\"><tr><td>"
          "<span style=\"font-size:small; color:gray\">";
      Escape(out, fence->info.empty() ? std::string_view("代码") : fence->info);
      out += "</span><pre style=\"margin-top:6px\">";
      Escape(out, code);
      out += "</pre></td></tr></table>";
      i = j;  // the closing fence, or past the end
      continue;
    }
    if (auto item = ListItem(line)) {
      flush(true);
      // Depth 2 gives 4 + 36 = 40 pixels.
      out +=
          "<div style=\"margin-left:" + std::to_string(4 + 18 * item->depth) + "px; white-space:pre-wrap\">";
      out += "<span style=\"color:gray\">" + item->marker + "</span> ";
      // Each item is rendered alone, so an emphasis opened in one cannot run on into the next.
      Inline().Render(item->text, out, 0);
      out += "</div>";
      continue;
    }
    plain += line;
    if (!lines[i].last) plain += '\n';
  }
  flush(false);
  if (out.empty()) out = "<span style=\"white-space:pre-wrap\"></span>";
  return out;
}

}  // namespace orvane::app
