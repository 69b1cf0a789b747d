/*
 * Turns a fetched page or typed text into an Article with a title, an author and a Markdown body.
 * Extract picks a reader by the kind of page, and Finish then fills the gaps the reader left, in
 * an order where later fields build on earlier ones. FromText builds its article alone and doesn't
 * pass through Finish. The helpers take UTF-8: length limits count code points, while positions
 * and cuts are in bytes.
 */
#include "extract/extract.h"

#include <re2/re2.h>

#include <algorithm>

#include "extract/internal.h"
#include "fetch/fetch.h"
#include "html/node.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::extract {

namespace {

// Matches a whole line made of a label, one separator and 1 to 60 characters, which are captured:
// "作者：甲" gives "甲". Without a separator, as in "By Ann", there is no match.
const RE2& BylineLine() {
  static const RE2 kRe("^(?:作者|文|撰文|编辑|整理|文字|Author|By)\\s*[:：|｜/／]\\s*(.{1,60})$");
  return kRe;
}

const RE2& ControlChars() {
  static const RE2 kRe("[\\x00-\\x1f\\x7f]+");
  return kRe;
}

const RE2& FirstHeadingLine() {
  static const RE2 kRe("(?m)^#{1,6}\\s+(.+)$");
  return kRe;
}

// The code point at s[i] and its length in bytes; an invalid byte is one character.
char32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte tells how many continuation bytes follow: 0xE4 has two. Stray continuation
  // bytes, 0xC0, 0xC1 and 0xF5 upwards get 0 and count as invalid, as does a sequence cut off by
  // the end of the text.
  int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three continuation
  // bytes. For E4 BD A0 c goes 0x4, 0x13D, 0x4F60.
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  // Set only after every continuation byte has passed, so a failure leaves len at 1 and callers
  // always move forward.
  len = extra + 1;
  return c;
}

// chars is a set of single bytes, so pass ASCII only; a multi-byte character in it could cut
// others apart.
std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Splits a link into scheme and host (without user information and port); false when it has
// no "scheme://host" form.
bool SplitHost(std::string_view link, std::string& host) {
  size_t colon = link.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = link[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string_view rest = link.substr(colon + 3);
  // The authority is cut off first, so that an "@" or ":" in the path or query isn't taken for
  // user information or a port.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 host is itself full of colons, so it is cut at its closing bracket, which stays part
  // of the host.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority = authority.substr(0, close + 1);
  } else if (size_t port = authority.rfind(':'); port != std::string_view::npos) {
    authority = authority.substr(0, port);
  }
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  host = std::string(authority);
  return !host.empty();
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- shared helpers ----

size_t CharCount(std::string_view s) {
  // Counts code points, not bytes: "ab你" is 5 bytes and counts 3.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeAt(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string HostOf(std::string_view link) {
  std::string host;
  if (!SplitHost(link, host)) return "";
  host = LowerASCII(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string trimmed(textutil::TrimSpace(t));
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Walks the tree for a meta tag whose name or property equals key exactly. A match with blank
// content doesn't end the search, so a later tag can still supply the value.
std::string MetaContent(const html::Node& doc, std::string_view key) {
  for (const html::Node* n = &doc; n != nullptr; n = n->Next(&doc)) {
    if (!n->IsElement("meta")) continue;
    const std::string* name = n->FindAttr("name");
    const std::string* property = n->FindAttr("property");
    if ((name == nullptr || *name != key) && (property == nullptr || *property != key)) continue;
    std::string content(textutil::TrimSpace(n->Attr("content")));
    if (!content.empty()) return content;
  }
  return "";
}

// ---- finishing ----

std::string CleanTitle(std::string_view t) {
  // Line breaks must go because Document writes the title as a single heading line.
  std::string s(t);
  RE2::GlobalReplace(&s, ControlChars(), " ");
  return textutil::Squash(s);
}

// Takes the first heading of any level from 1 to 6, so a "##" above the first "#" wins.
std::string FirstHeading(std::string_view markdown) {
  std::string heading;
  if (!RE2::PartialMatch(markdown, FirstHeadingLine(), &heading)) return "";
  return std::string(textutil::TrimSpace(heading));
}

std::string BylineFromMarkdown(std::string_view markdown) {
  static constexpr std::string_view kCuts[] = {"，", ",", "（", "(", "·", "|", "｜", "/", "／", " "};
  int counted = 0;
  size_t pos = 0;
  while (pos <= markdown.size()) {
    size_t nl = markdown.find('\n', pos);
    if (nl == std::string_view::npos) nl = markdown.size();
    std::string line(textutil::TrimSpace(markdown.substr(pos, nl - pos)));
    pos = nl + 1;
    if (line.empty() || line.starts_with("![") || line.starts_with("#")) continue;
    // Only the first eight lines of real text are tried, since a match further down is more likely
    // part of the article. Blank lines, images and headings don't count towards the eight.
    if (++counted > 8) return "";
    std::string name;
    if (!RE2::FullMatch(TrimChars(line, "*_ >"), BylineLine(), &name)) continue;
    size_t cut = std::string::npos;
    for (std::string_view c : kCuts) {
      // The search starts at byte 1 so that a separator in front can't empty the name. The
      // earliest cut wins: "甲（编辑）" is cut at byte 3 and leaves "甲".
      size_t at = name.find(c, 1);
      if (at != std::string::npos) cut = std::min(cut, at);
    }
    if (cut != std::string::npos) name.resize(cut);
    name = TrimChars(textutil::TrimSpace(name), "*_");
    size_t chars = CharCount(name);
    // A name outside 1 to 24 characters is rejected and the scan goes on with the next line.
    if (chars >= 1 && chars <= 24) return name;
  }
  return "";
}

// Drops a first-line heading that repeats the title, which Document would otherwise show twice.
// One containing the other is enough: "# Guide" goes for the title "Guide - Blog". Any other text
// comes back unchanged.
std::string StripLeadingTitle(std::string_view markdown, std::string_view title) {
  size_t nl = markdown.find('\n');
  std::string_view first = markdown.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : markdown.substr(nl + 1);
  size_t text = first.find_first_not_of("# ");
  std::string h(text == std::string_view::npos ? "" : textutil::TrimSpace(first.substr(text)));
  // Empty strings must be ruled out first, because the containment test below finds an empty
  // string in anything.
  if (title.empty() || !textutil::TrimSpace(first).starts_with("#") || h.empty())
    return std::string(markdown);
  if (h == title || title.find(h) != std::string_view::npos || h.find(title) != std::string::npos) {
    size_t b = rest.find_first_not_of('\n');
    return b == std::string_view::npos ? "" : std::string(rest.substr(b));
  }
  return std::string(markdown);
}

std::string CleanByline(std::string_view s) {
  std::string rest(textutil::TrimSpace(s));
  // Each prefix is tried once, in this order, on what the previous one left: "By 作者：甲" loses both
  // and gives "甲".
  for (std::string_view prefix : {"By ", "by ", "BY ", "作者：", "作者:", "文 / ", "文/"}) {
    if (rest.starts_with(prefix)) rest.erase(0, prefix.size());
  }
  // Text this long is taken for something other than a name.
  if (CharCount(rest) > 60) return "";
  return std::string(textutil::TrimSpace(rest));
}

void Finish(Article& a, std::string_view url) {
  if (a.url.empty()) a.url = url;
  if (a.originalURL.empty()) a.originalURL = url;
  // Needs a.url, so it comes after the fallback above; the host used as a title further down does
  // too.
  if (a.sourceKey.empty()) a.sourceKey = textutil::SourceKey(a.url);
  a.title = CleanTitle(a.title);
  if (a.title.empty()) a.title = FirstHeading(a.markdown);
  if (a.title.empty()) {
    std::string host;
    a.title = SplitHost(a.url, host) ? host : "未命名";
  }
  std::string byline = BylineFromMarkdown(a.markdown);
  // For a "wechat" article a byline in the text replaces the author already set; for other kinds
  // it only fills a blank one. The account name is the last resort.
  if (!byline.empty() && (a.kind == "wechat" || textutil::TrimSpace(a.author).empty())) a.author = byline;
  a.author = textutil::TrimSpace(a.author);
  if (a.author.empty()) a.author = a.account;
  a.markdown = std::string(textutil::TrimSpace(a.markdown)) + "\n";
}

// ---- entry points ----

Result<Article> Extract(const Context& ctx, const fetch::Page& page, std::string_view url) {
  std::string cleaned = textutil::CleanURL(url);
  Result<Article> article;
  // Tested first because html then holds Markdown, which the two HTML readers below aren't meant
  // for.
  if (page.markdown) {
    article = FromJina(page.html, cleaned);
  } else if (textutil::IsWeChatArticle(cleaned) || page.html.find("id=\"js_content\"") != std::string::npos) {
    article = FromWeChat(ctx, page);
  } else {
    article = FromWeb(ctx, page, cleaned);
  }
  if (!article) return article;
  if (!page.markdown) {
    // Only adds a warning: if the document can't be had here, the article is still returned.
    if (auto doc = page.Doc(ctx); doc && *doc != nullptr && (*doc)->Owner().Cut())
      article->warnings.push_back("页面过大，只读取了开头部分");
  }
  Finish(*article, cleaned);
  return article;
}

std::string Article::Document() const {
  // Leading newlines are dropped so that exactly one blank line separates heading and body.
  size_t b = markdown.find_first_not_of('\n');
  return "# " + title + "\n\n" + (b == std::string::npos ? "" : markdown.substr(b));
}

std::string NoteTitle(std::string_view s) {
  static constexpr std::string_view kEdge[] = {"。", "！", "？", "!",  "?", "；",
                                               ";",  "，", ",",  "：", ":", " "};
  for (const std::string& sentence : textutil::SplitSentences(s)) {
    std::string_view t = sentence;
    bool trimmed = true;
    // Repeats until a round removes nothing, because marks can be stacked in any order: "？！好"
    // loses "？" in the first round and "！" in the second.
    while (trimmed && !t.empty()) {
      trimmed = false;
      for (std::string_view e : kEdge) {
        if (t.starts_with(e)) {
          t.remove_prefix(e.size());
          trimmed = true;
        }
        if (t.ends_with(e)) {
          t.remove_suffix(e.size());
          trimmed = true;
        }
      }
    }
    if (!t.empty()) return textutil::TruncateRaw(t, 30);
  }
  // Reached when no sentence has more than edge marks; the raw text then serves.
  return textutil::TruncateRaw(s, 30);
}

Article FromText(std::string_view text, std::string_view title) {
  std::string normalized(text);
  for (size_t at = normalized.find("\r\n"); at != std::string::npos; at = normalized.find("\r\n", at)) {
    normalized.replace(at, 2, "\n");
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  // The <= lets the last line through without a closing newline; pos then passes the size and ends
  // the loop.
  while (pos <= normalized.size()) {
    size_t nl = normalized.find('\n', pos);
    if (nl == std::string::npos) nl = normalized.size();
    std::string line(textutil::TrimSpace(std::string_view(normalized).substr(pos, nl - pos)));
    if (!line.empty()) lines.push_back(std::move(line));
    pos = nl + 1;
  }
  std::string chosen(title);
  if (chosen.empty() && !lines.empty()) {
    // A short first line followed by more text becomes the title and leaves the body. A long or
    // only line stays in the body, and the title is derived from it, so no text is lost.
    if (CharCount(lines[0]) <= 60 && lines.size() >= 2) {
      chosen = lines[0];
      lines.erase(lines.begin());
    } else {
      chosen = NoteTitle(lines[0]);
    }
  }
  Article a;
  a.kind = "text";
  a.url = "未知（正文输入）";
  a.originalURL = "未知（正文输入）";
  a.source = "用户手动输入";
  // Blank lines were dropped above, so every remaining line becomes a paragraph of its own.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) a.markdown += "\n\n";
    a.markdown += lines[i];
  }
  a.markdown += "\n";
  a.title = CleanTitle(chosen);
  if (a.title.empty()) a.title = "未命名笔记";
  return a;
}

}  // namespace orvane::extract
