// WeChat public-account articles: metadata from the page's script variables, the body from
// the "js_content" element, and picture messages from their list of picture addresses.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "extract/internal.h"
#include "fetch/fetch.h"
#include "html/node.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::extract {

namespace {

// Makes a function whose static RE2 is compiled on the first call and reused afterwards, so a page
// costs no recompiling and start-up does no regex work.
#define WECHAT_PATTERN(name, text) \
  const RE2& name() {              \
    static const RE2 re(text);     \
    return re;                     \
  }

// In the quoted values, a backslash and the character after it are taken as a pair, so the \' in
// 'It\'s' does not end the match. The captured text still holds its escapes and needs DecodeJS.
WECHAT_PATTERN(TitleVar, R"re(var\s+msg_title\s*=\s*'((?:[^'\\]|\\.)*)')re")
WECHAT_PATTERN(NicknameVar, R"re(var\s+nickname\s*=\s*(?:htmlDecode\()?["']((?:[^'"\\]|\\.)*)["'])re")
WECHAT_PATTERN(AuthorVar, R"re(var\s+author\s*=\s*["']((?:[^'"\\]|\\.)*)["'])re")
WECHAT_PATTERN(DescVar, R"re(var\s+msg_desc\s*=\s*(?:htmlDecode\()?["']((?:[^'"\\]|\\.)*)["'])re")
WECHAT_PATTERN(SecondsVar, R"re(var\s+ct\s*=\s*["']?(\d{9,11})["']?)re")
WECHAT_PATTERN(CreateTimeVar, R"re(var\s+createTime\s*=\s*'([^']*)')re")
WECHAT_PATTERN(LinkVar, R"re(var\s+msg_link\s*=\s*"([^"]*)")re")
WECHAT_PATTERN(BizVar, R"re(var\s+biz\s*=\s*([^;\n]+);)re")
WECHAT_PATTERN(MidVar, R"re(var\s+mid\s*=\s*([^;\n]+);)re")
WECHAT_PATTERN(IdxVar, R"re(var\s+idx\s*=\s*([^;\n]+);)re")
WECHAT_PATTERN(BizLiteral, R"re("([A-Za-z0-9+/=_-]{8,})")re")
WECHAT_PATTERN(NumberLiteral, R"re("(\d{1,12})")re")
WECHAT_PATTERN(PictureURL, R"re(cdn_url\s*:\s*'((?:[^'\\]|\\.)*)')re")

#undef WECHAT_PATTERN

std::string FirstMatch(const RE2& pattern, std::string_view html) {
  // A missing variable and an empty one both come back as "", which is what lets callers test
  // empty() and move on to the next source.
  std::string group;
  if (!RE2::PartialMatch(html, pattern, &group)) return "";
  return std::string(textutil::TrimSpace(DecodeJS(group)));
}

// The first literal found inside the assignments, in the order they appear.
std::string FirstLiteral(const RE2& assignment, const RE2& literal, std::string_view html) {
  // FindAndConsume moves input past each assignment, so one without a usable literal leads on to
  // the next. In biz = "" || "MzA5NDIzNzY1OQ==" the empty string fails the eight-character minimum
  // and the second literal is returned.
  re2::StringPiece input(html.data(), html.size());
  std::string value, found;
  while (RE2::FindAndConsume(&input, assignment, &value)) {
    if (RE2::PartialMatch(value, literal, &found)) return found;
  }
  return "";
}

// Builds "wx:biz:mid:idx". Without biz or mid there is no key at all, while a missing idx counts
// as the first article, "1".
std::string WeChatKeyFrom(const std::string& biz, const std::string& mid, const std::string& idx) {
  if (biz.empty() || mid.empty()) return "";
  return "wx:" + biz + ":" + mid + ":" + (idx.empty() ? "1" : idx);
}

// Seconds since 1970 as the time in China (UTC+8, no daylight saving), always with the hour.
std::string ChinaTime(long long seconds) {
  using namespace std::chrono;
  // The eight hours are added first, so the calendar arithmetic below, which knows no zones,
  // yields the Chinese date and hour: 1700006400 becomes 2023-11-15 08:00.
  sys_seconds t{std::chrono::seconds(seconds) + hours(8)};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss clock{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count());
}

// Writes one to three bytes, enough because the callers pass at most four hex digits. 0x4E2D
// becomes E4 B8 AD. A surrogate cannot be encoded in UTF-8, so each half turns into U+FFFD.
void AppendUTF8(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Expects the two or four characters its callers cut out: there is no overflow check, and an empty
// text would count as 0.
bool ParseHex(std::string_view s, char32_t& value) {
  value = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    value = value * 16 + d;
  }
  return true;
}

// The picture message's description and pictures as Markdown.
void ReadPictureMessage(std::string_view html, Article& a) {
  if (!a.description.empty()) a.markdown = a.description + "\n\n";
  re2::StringPiece input(html.data(), html.size());
  std::string raw;
  while (RE2::FindAndConsume(&input, PictureURL(), &raw)) {
    std::string address = DecodeJS(raw);
    // Skipped before a number is given out, so the remaining pictures stay numbered 1, 2, 3
    // without gaps. The same index goes into the image entry and the Markdown placeholder, which
    // ties the two together.
    if (address.empty()) continue;
    int index = static_cast<int>(a.images.size()) + 1;
    a.images.push_back(htmlmd::Image{index, address, ""});
    a.markdown += "![](" + std::string(htmlmd::kImagePlaceholder) + std::to_string(index) + ")\n\n";
  }
  // Set by hand, since no conversion runs for a picture message.
  a.stats.imageRefs = static_cast<int>(a.images.size());
  a.warnings.push_back("图文消息：只保存了描述和图片");
}

}  // namespace

// Returns "" when there is nothing to warn about: at 0 or below, and from 0.97 up. The percentage
// is cut, not rounded, so 0.965 reads 96%.
std::string CoverageWarning(double coverage) {
  if (coverage <= 0 || coverage >= 0.97) return "";
  return "正文覆盖率偏低：" + std::to_string(static_cast<int>(coverage * 100)) + "%";
}

std::string DecodeJS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos && s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    char32_t code;
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (i + 4 < s.size() && ParseHex(s.substr(i + 1, 4), code)) {
          AppendUTF8(out, code);
          i += 4;
        } else {
          out += 'u';
        }
        break;
      case 'x':
        if (i + 2 < s.size() && ParseHex(s.substr(i + 1, 2), code)) {
          AppendUTF8(out, code);
          i += 2;
        } else {
          out += 'x';
        }
        break;
      // The backslash goes and the character stays, which covers quotes, slashes and the backslash
      // itself.
      default:
        out += c;
    }
  }
  return html::DecodeEntities(out);
}

Result<Article> FromWeChat(const Context& ctx, const fetch::Page& page) {
  auto parsed = page.Doc(ctx);
  TRY(ctx.Err());
  if (!parsed || *parsed == nullptr) return Fail(ErrNoContent);
  const html::Node& doc = **parsed;
  // The script variables are matched in the raw text, while meta tags and elements are looked up
  // in the parsed tree.
  std::string_view html = page.html;
  const html::Node* body = fetch::FindByID(&doc, "js_content");

  Article a;
  a.kind = "wechat";
  a.title = FirstMatch(TitleVar(), html);
  if (a.title.empty()) a.title = MetaContent(doc, "og:title");
  if (a.title.empty()) {
    if (const html::Node* n = fetch::FindByID(&doc, "activity-name"))
      a.title = textutil::TrimSpace(fetch::VisibleText(n));
  }
  a.account = FirstMatch(NicknameVar(), html);
  if (a.account.empty()) {
    if (const html::Node* n = fetch::FindByID(&doc, "js_name"))
      a.account = textutil::TrimSpace(fetch::VisibleText(n));
  }
  std::string author = FirstMatch(AuthorVar(), html);
  if (author.empty()) author = MetaContent(doc, "author");
  // An author equal to the account adds nothing and is left empty here.
  if (!author.empty() && author != a.account) a.author = author;
  a.description = FirstMatch(DescVar(), html);
  if (a.description.empty()) a.description = MetaContent(doc, "og:description");
  a.source = a.account.empty() ? "微信公众号" : "微信公众号：" + a.account;

  // createTime is kept exactly as written; ct is tried only when it is missing or empty.
  a.published = FirstMatch(CreateTimeVar(), html);
  // The pattern admits 9 to 11 digits, so std::stoll below can neither fail nor overflow.
  std::string seconds;
  if (a.published.empty() && RE2::PartialMatch(html, SecondsVar(), &seconds))
    a.published = ChinaTime(std::stoll(seconds));

  std::string link = textutil::CleanURL(FirstMatch(LinkVar(), html));
  // Only a link that carries a slug replaces the address; one made of query parameters leaves
  // a.url unset.
  if (!link.empty() && !textutil::WeChatSlug(link).empty()) a.url = link;
  std::string key =
      WeChatKeyFrom(FirstLiteral(BizVar(), BizLiteral(), html), FirstLiteral(MidVar(), NumberLiteral(), html),
                    FirstLiteral(IdxVar(), NumberLiteral(), html));
  if (!key.empty()) a.sourceKey = key;

  // The js_content element decides the route: if it exists it is converted, even when the page
  // also lists pictures. Without it, the picture list's name must occur in the page, or there is
  // no article.
  if (body != nullptr) {
    htmlmd::Conversion c = htmlmd::Convert(ctx, *body, page.url);
    TRY(ctx.Err());
    a.markdown = std::move(c.markdown);
    a.images = std::move(c.images);
    a.stats = std::move(c.stats);
  } else if (html.find("picture_page_info_list") == std::string_view::npos) {
    return Fail(ErrNoContent);
  } else {
    ReadPictureMessage(html, a);
  }
  // Catches a js_content with no text, and a picture message with neither description nor usable
  // address.
  if (textutil::TrimSpace(a.markdown).empty()) return Fail(ErrNoContent);
  if (std::string warning = CoverageWarning(a.stats.coverage); !warning.empty())
    a.warnings.push_back(warning);
  return a;
}

}  // namespace orvane::extract
