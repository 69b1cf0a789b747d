// The page judge: is what an attempt brought back an article, an empty shell, a verification
// wall, or a notice that the article is gone? Fixed phrase tables and character counts, so the
// same page always gets the same verdict.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "fetch/internal.h"
#include "html/node.h"

namespace orvane::fetch {
namespace {

// Notices of a removed or banned WeChat article, most specific first: some contain others.
constexpr std::array<std::string_view, 10> kWeChatGone = {
    "该内容已被发布者删除",
    "此内容因违规无法查看",
    "该内容已被删除",
    "内容因违规无法查看",
    "此内容发送失败无法查看",
    "该公众号已迁移",
    "帐号已被屏蔽",
    "账号已被屏蔽",
    "已被投诉",
    "涉嫌侵权",
};

// Both users ask just whether something matched, so the order here does not matter, though one
// entry contains another.
constexpr std::array<std::string_view, 6> kWeChatVerify = {
    "环境异常",           "完成验证后即可继续访问", "wappoc_appmsgcaptcha",
    "secitptpage/verify", "请在微信客户端打开链接", "当前环境异常",
};

// Phrases of challenge and anti-bot pages, lower case.
constexpr std::array<std::string_view, 19> kChallenges = {
    "just a moment",
    "attention required",
    "access denied",
    "verify you are human",
    "are you a robot",
    "captcha",
    "enable javascript and cookies to continue",
    "cf-browser-verification",
    "ddos protection",
    "请完成验证",
    "安全验证",
    "访问频繁",
    "人机验证",
    "滑动验证",
    "异常访问",
    "请开启javascript",
    "checking your browser",
    "security check",
    "unusual traffic",
};

constexpr size_t kWeChatMinChars = 10;
// Limits count characters, not bytes. A body of 1500 or more is not searched for challenge
// phrases, so a long article may mention a captcha.
constexpr size_t kChallengeProbeBelow = 1500;
constexpr size_t kChallengeProbeChars = 600;
constexpr size_t kWebMinChars = 200;
constexpr size_t kMarkdownMinChars = 150;
constexpr size_t kWarningChars = 80;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Table order decides, not position in the text, so a specific phrase must stand before a shorter
// one it contains. Matching is case-sensitive. The result points into the table and stays valid
// after the text is gone; empty means no match.
template <size_t N>
std::string_view FirstIn(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (Contains(text, p)) return p;
  }
  return {};
}

bool IsSkipped(const html::Node* n) {
  return n->IsElement("svg") || n->IsElement("style") || n->IsElement("script") || n->IsElement("noscript") ||
         n->IsElement("template");
}

bool EndsLine(const html::Node* n) {
  static constexpr std::array<std::string_view, 10> kTags = {"p",  "h1", "h2", "h3",  "h4",
                                                             "br", "li", "tr", "div", "section"};
  if (!n->IsElement()) return false;
  for (std::string_view t : kTags) {
    if (n->Tag() == t) return true;
  }
  return false;
}

// An image counts once if either attribute has a value, since a page that loads images late may
// keep the address in data-src.
size_t CountImages(const html::Node* node) {
  size_t n = 0;
  for (const html::Node* img : node->FindAllTag("img")) {
    if (!img->Attr("data-src").empty() || !img->Attr("src").empty()) ++n;
  }
  return n;
}

// Real content is looked for first, so an article that merely quotes a removal notice is still Ok.
// The notices are searched in the raw markup, scripts included, and come into play once no content
// was found.
Judgement JudgeWeChat(const Context& ctx, const Page& page) {
  auto doc = page.Doc(ctx);
  if (!doc) return {Verdict::Blocked, "html_parse_error"};
  if (const html::Node* content = FindByID(*doc, "js_content")) {
    // A single image is enough, which lets through an article made of pictures without text.
    if (utf8::Count(TrimSpace(VisibleText(content))) >= kWeChatMinChars || CountImages(content) > 0) {
      return {Verdict::Ok, ""};
    }
  }
  if (Contains(page.html, "picture_page_info_list") && Contains(page.html, "cdn_url")) {
    return {Verdict::Ok, "picture_post"};
  }
  // Removal is checked before verification, so a page with both kinds of phrase is Gone.
  if (auto marker = FirstIn(page.html, kWeChatGone); !marker.empty())
    return {Verdict::Gone, std::string(marker)};
  if (!FirstIn(page.html, kWeChatVerify).empty()) return {Verdict::Blocked, "wechat_verify"};
  return {Verdict::Empty, "no_js_content"};
}

Judgement JudgeWeb(const Context& ctx, const Page& page) {
  auto doc = page.Doc(ctx);
  if (!doc) return {Verdict::Blocked, "html_parse_error"};
  const html::Node* body = FindTag(*doc, "body");
  if (body == nullptr) return {Verdict::Empty, "no_body"};
  std::string visible = VisibleText(body);
  std::string_view text = TrimSpace(visible);
  size_t n = utf8::Count(text);
  // A page titled "Just a moment..." with ten characters of text is probed here and ends as
  // Blocked with "challenge:just a moment", not as too_short.
  if (n < kChallengeProbeBelow) {
    // The title lies outside the body and has to be added by hand. Lowering ASCII letters
    // suffices, because the phrase table is in lower case.
    std::string probe = AsciiLower(TitleOf(*doc) + " " + std::string(FirstRunes(text, kChallengeProbeChars)));
    if (auto phrase = FirstIn(probe, kChallenges); !phrase.empty()) {
      return {Verdict::Blocked, "challenge:" + std::string(phrase)};
    }
  }
  if (n >= kWebMinChars) return {Verdict::Ok, ""};
  return {Verdict::Empty, "too_short"};
}

// Judges text from the reader service. Its header lines come before the content mark, so the
// warning is read first and the header is then cut off; without the mark the whole text is judged.
Judgement JudgeMarkdown(Kind kind, std::string_view text) {
  static const RE2 kWarning("(?m)^Warning: (.+)$");
  re2::StringPiece captured;
  bool found = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kWarning, &captured);
  std::string_view warning(captured.data(), captured.size());
  // Other warnings do not count. "Warning: Target URL returned error 403" gives "jina:Target URL
  // returned error 403".
  if (found && Contains(AsciiLower(warning), "error")) {
    return {Verdict::Blocked, "jina:" + std::string(FirstRunes(warning, kWarningChars))};
  }
  constexpr std::string_view kContentMark = "Markdown Content:";
  if (size_t at = text.find(kContentMark); at != std::string_view::npos)
    text = text.substr(at + kContentMark.size());
  if (kind == Kind::WeChat) {
    // The reverse of the order in JudgeWeChat: here a verification phrase wins over a removal
    // notice.
    if (!FirstIn(text, kWeChatVerify).empty()) return {Verdict::Blocked, "wechat_verify"};
    if (auto marker = FirstIn(text, kWeChatGone); !marker.empty())
      return {Verdict::Gone, std::string(marker)};
  }
  if (utf8::Count(TrimSpace(text)) >= kMarkdownMinChars) return {Verdict::Ok, ""};
  return {Verdict::Empty, "too_short"};
}

// Bytes that are not text (an image, an archive, random data served as a page) decode into
// control characters and replacement marks, which no real page carries in any number.
bool LooksBinary(std::string_view text) {
  constexpr size_t kProbeBytes = 64 << 10;
  constexpr size_t kMinChars = 64;
  text = text.substr(0, std::min(text.size(), kProbeBytes));
  size_t chars = 0, odd = 0;
  // The loop has no step of its own: utf8::Next moves i past the character it returns.
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8::Next(text, i);
    ++chars;
    bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || (c >= 0x7F && c <= 0x9F);
    // The mask catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    bool nonchar = c == 0xFFFD || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (control || nonchar) ++odd;
  }
  // With 100 characters, 5 odd ones pass (5 * 20 = 100) and 6 do not. Below 64 characters the
  // share says too little, so the text is never called binary.
  return chars >= kMinChars && odd * 20 > chars;  // more than one in twenty
}

}  // namespace

// The binary test must come first, since decoded noise could be long enough to pass as an article.
// Markdown is split off before the kind is looked at, because it has no elements to search.
Judgement Judge(const Context& ctx, Kind kind, const Page& page) {
  if (LooksBinary(page.html)) return {Verdict::Empty, "not_text"};
  if (page.markdown) return JudgeMarkdown(kind, page.html);
  if (kind == Kind::WeChat) return JudgeWeChat(ctx, page);
  return JudgeWeb(ctx, page);
}

html::Node* FindByID(const html::Node* node, std::string_view id) {
  return node ? node->FindByID(id) : nullptr;
}

html::Node* FindTag(const html::Node* node, std::string_view tag) {
  return node ? node->FindTag(tag) : nullptr;
}

std::string TitleOf(const html::Node* node) {
  const html::Node* title = FindTag(node, "title");
  if (title == nullptr || title->FirstChild() == nullptr) return "";
  return std::string(TrimSpace(title->FirstChild()->Data()));
}

// Skipped elements give neither text nor a line end, and their children are not visited.
std::string VisibleText(const html::Node* root) {
  if (root == nullptr) return "";
  std::string out;
  // Iterative pre-order walk that notes the end of each element on the way back up, so deep
  // markup cannot exhaust the stack.
  const html::Node* n = root;
  while (n != nullptr) {
    bool skipped = IsSkipped(n);
    if (!skipped && n->IsText()) out += n->Data();
    if (!skipped && n->FirstChild() != nullptr) {
      n = n->FirstChild();
      continue;
    }
    for (;;) {
      if (!IsSkipped(n) && EndsLine(n)) out += '\n';
      // Tested before the sibling step, so the walk never leaves the subtree it was given.
      if (n == root) {
        n = nullptr;
        break;
      }
      if (n->NextSibling() != nullptr) {
        n = n->NextSibling();
        break;
      }
      n = n->Parent();
    }
  }
  // The line ends become spaces here. They are there to keep words apart: two paragraphs "a" and
  // "b" must not read as "ab".
  return FlattenSpace(out);
}

}  // namespace orvane::fetch
