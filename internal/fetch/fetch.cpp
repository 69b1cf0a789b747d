// The capture ladder and its plain-HTTP and reader-service steps.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/mutex.h"
#include "fetch/internal.h"
#include "html/node.h"
#include "textutil/url.h"

namespace orvane::fetch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultTimeout = 25s;
constexpr auto kJinaLimit = 50s;
constexpr auto kJinaClientLimit = 55s;
constexpr std::string_view kJinaBase = "https://r.jina.ai/";
constexpr std::string_view kWeChatRoot = "https://mp.weixin.qq.com/";

constexpr std::string_view kUnsupportedLink =
    "不支持这个链接：只能抓取 http / https 的外部网页，不能指向本机或链路本地地址";
constexpr std::string_view kCanceled = "已取消";
constexpr std::string_view kRedirectRefused = "页面把请求重定向到了本机或链路本地地址，已拒绝访问";
constexpr std::string_view kGoneMessage = "内容已被删除或无法访问";
constexpr std::string_view kBlockedMessage = "页面被验证/反爬拦截";
constexpr std::string_view kEmptyMessage = "页面没有正文（可能需要登录或 JS 渲染）";
constexpr std::string_view kFailedMessage = "抓取失败：";

// What a link that leads to a file instead of a page is, in words the user knows: from the media
// type the server named ("application/pdf", "image/jpeg"), or failing that from the first bytes.
std::string FileKind(std::string_view mediaType, std::string_view head) {
  std::string type = AsciiLower(TrimSpace(mediaType));
  head = head.substr(0, std::min<size_t>(head.size(), 16));
  auto headHas = [&](std::string_view magic) { return head.find(magic) != std::string_view::npos; };
  if (type == "application/pdf" || head.starts_with("%PDF-")) return "一个 PDF 文件";
  if (type.starts_with("image/") || headHas("PNG\r\n") || headHas("JFIF") || headHas("Exif") ||
      head.starts_with("GIF8") || (head.starts_with("RIFF") && headHas("WEBP")))
    return "一张图片";
  if (type.starts_with("video/")) return "一段视频";
  if (type.starts_with("audio/")) return "一段音频";
  if (type.find("zip") != std::string::npos || type.find("compressed") != std::string::npos ||
      type.find("tar") != std::string::npos || head.starts_with("PK\x03\x04"))
    return "一个压缩包";
  if (type.find("msword") != std::string::npos || type.find("officedocument") != std::string::npos ||
      type.find("ms-excel") != std::string::npos || type.find("ms-powerpoint") != std::string::npos)
    return "一个 Office 文档";
  return "一个文件";
}

// "链接指向的不是网页，而是一个 PDF 文件（application/pdf），没法当文章收藏".
std::string NotAPage(std::string_view mediaType, std::string_view head) {
  std::string type(TrimSpace(mediaType));
  return fmt::format("链接指向的不是网页，而是{}{}，没法当文章收藏", FileKind(type, head),
                     type.empty() ? std::string() : "（" + type + "）");
}

// What an HTTP status that brought no page means, in words the user knows.
std::string_view StatusWords(int status) {
  if (status == 401 || status == 407) return "网站要求先登录";
  if (status == 404) return "网页不存在";
  if (status == 410) return "网页已被删除";
  if (status == 429) return "网站限制了访问频率";
  if (status == 451) return "网站因法律原因不提供这个网页";
  if (status >= 500 && status <= 599) return "网站出错了";
  return "网站拒绝了请求";
}

// The status of a reason such as "http_404"; nullopt for any other reason.
std::optional<int> StatusOf(std::string_view reason) {
  int status = 0;
  if (!reason.starts_with("http_") || std::sscanf(std::string(reason.substr(5)).c_str(), "%d", &status) != 1)
    return std::nullopt;
  return status;
}

// A plain step's failure that every later step would meet as well: the name has no address, or
// the site does not answer at all. The browser would only make a page of its own error for these,
// which reads as a page without text, after the same wait again. Empty for any other failure.
std::string Unreachable(const Error& err, std::chrono::milliseconds limit) {
  if (err.Is(netguard::ErrNoSuchHost)) return "找不到这个网站（域名无法解析）";
  if (err.Is(netguard::ErrTimeout))
    return fmt::format("网站 {} 秒内没有响应",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return "";
}

// Why a plain capture step got no page, for the user.
std::string FailureWhy(const Error& err) {
  if (auto status = StatusOf(err.Message()))
    return fmt::format("{}（HTTP {}）", StatusWords(*status), *status);
  return "连不上这个网站";
}

bool PlainStep(std::string_view step) { return step.ends_with("_ua"); }

// The parts of a link that the reader-service checks look at; nullopt when it does not parse.
struct LinkParts {
  std::string host;  // without port or brackets
  bool hasUserInfo = false;
  std::string query;
};

std::optional<LinkParts> SplitLink(std::string_view link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(link).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  LinkParts parts;
  parts.host = part(CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (size_t zone = parts.host.find('%');
      zone != std::string::npos && parts.host.find(':') != std::string::npos) {
    parts.host.resize(zone);
  }
  parts.hasUserInfo = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  parts.query = part(CURLUPART_QUERY).value_or("");
  return parts;
}

// For a numeric address: whether it is a global unicast address outside the private ranges.
// nullopt for a name.
std::optional<bool> PublicAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    bool special = a == 0 || a == 0xFFFFFFFF || in(0x7F000000, 8) || in(0xE0000000, 4) || in(0xA9FE0000, 16);
    bool private4 = in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16);
    return !special && !private4;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  // IPv4 carried inside IPv6 (mapped, the old compatible form, or behind the NAT64 prefix) is
  // judged as that IPv4 address, as the outbound guard judges it.
  static constexpr uint8_t kNAT64[12] = {0x00, 0x64, 0xff, 0x9b};
  bool compatible = std::all_of(v6.s6_addr, v6.s6_addr + 12, [](uint8_t b) { return b == 0; });
  if (IN6_IS_ADDR_V4MAPPED(&v6) || compatible || std::memcmp(v6.s6_addr, kNAT64, 12) == 0) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return PublicAddress(text);
  }
  const uint8_t* b = v6.s6_addr;
  bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  bool uniqueLocal = (b[0] & 0xFE) == 0xFC;
  return !(IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || b[0] == 0xFF || linkLocal ||
           uniqueLocal);
}

// A query name with its escapes undone ("+" is a space); nullopt for a broken escape.
std::optional<std::string> UnescapeQueryName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool CredentialName(std::string_view name) {
  for (std::string_view exact : {"key", "pwd", "sas", "sig", "auth"}) {
    if (name == exact) return true;
  }
  for (std::string_view part :
       {"token", "secret", "passw", "signature", "api_key", "apikey", "access_key", "credential"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::string HeaderPrefix(std::string_view value) { return std::string(value.substr(0, value.find(';'))); }

}  // namespace

// ---- Page ----

struct Page::Parsed {
  std::once_flag once;
  std::unique_ptr<html::Document> doc;
  std::optional<Error> err;
};

Page::Page(std::string url, std::string method, std::string html, bool markdown)
    : url(std::move(url)),
      method(std::move(method)),
      html(std::move(html)),
      markdown(markdown),
      parsed_(std::make_shared<Parsed>()) {}

Result<html::Node*> Page::Doc(const Context& ctx) const {
  std::call_once(parsed_->once, [&] {
    auto doc = html::Parse(html, {.stop = ctx});
    if (doc) {
      parsed_->doc = std::move(*doc);
    } else {
      parsed_->err = doc.error();
    }
  });
  if (parsed_->err) return Fail(*parsed_->err);
  return parsed_->doc->Root();
}

std::string ToJSON(const Attempt& a) {
  nlohmann::ordered_json j = {{"method", a.method}, {"verdict", ToText(a.verdict)}};
  if (!a.reason.empty()) j["reason"] = a.reason;
  j["bytes"] = a.bytes;
  j["ms"] = a.ms;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view ToText(Kind kind) { return kind == Kind::WeChat ? "wechat" : "web"; }

static_assert(WordsInOrder(kVerdicts) && std::size(kVerdicts) == static_cast<size_t>(Verdict::Error) + 1);

std::string_view ToText(Verdict verdict) { return TextOf(kVerdicts, verdict); }

Kind KindOf(std::string_view link) { return textutil::IsWeChatArticle(link) ? Kind::WeChat : Kind::Web; }

// ---- checks on links ----

std::string ShortErr(const Error& err) {
  // A long message keeps its innermost cause, the part after the last ": ". A short label in
  // front ("chrome", "chrome profile") names the step that failed and stays: without it the
  // reason would read "No such file or directory" whenever a long path made the message long.
  constexpr size_t kMaxLabel = 24;
  std::string text = err.Text();
  if (text.size() > 80) {
    if (size_t last = text.rfind(": "); last != std::string::npos) {
      size_t first = text.find(": ");
      std::string label = first <= kMaxLabel ? text.substr(0, first + 2) : "";
      text = label + text.substr(last + 2);
    }
  }
  if (text.size() > 160) text.resize(160);
  return text;
}

bool PublicURL(std::string_view link) {
  auto parts = SplitLink(link);
  if (!parts) return false;
  std::string host = parts->host;
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = AsciiLower(host);
  if (auto publicAddress = PublicAddress(host)) return *publicAddress;
  if (host.find('.') == std::string::npos) return false;
  for (std::string_view suffix :
       {".local", ".lan", ".internal", ".intranet", ".home", ".corp", ".localdomain"}) {
    if (host.ends_with(suffix)) return false;
  }
  return true;
}

bool CarriesCredentials(std::string_view link) {
  auto parts = SplitLink(link);
  if (!parts || parts->hasUserInfo) return true;
  std::string_view query = parts->query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto name = UnescapeQueryName(pair.substr(0, pair.find('=')));
    if (name && CredentialName(AsciiLower(*name))) return true;
  }
  return false;
}

// ---- the fetcher ----

struct Fetcher::State {
  Options opt;
  netguard::Client client;

  Mutex jinaMu;
  std::optional<netguard::Client> jinaC GUARDED_BY(jinaMu);

  State(Options o, netguard::Client c) : opt(std::move(o)), client(std::move(c)) {}

  netguard::Client JinaClient() {
    MutexLock lock(jinaMu);
    if (!jinaC)
      jinaC =
          netguard::NewClient(opt.proxy, kJinaClientLimit, 0ms, netguard::Policy::DenyPrivate, opt.resolve);
    return *jinaC;
  }

  Result<Page> HTTPGet(const Context& ctx, std::string_view link, std::string_view userAgent,
                       Kind kind) const;
  Result<Page> Jina(const Context& ctx, std::string_view link);
  std::vector<Step> Ladder(std::string_view link, Kind kind);
};

Fetcher New(Options opt) {
  if (opt.timeout <= 0ms) opt.timeout = kDefaultTimeout;
  if (opt.maxBody == 0) opt.maxBody = kMaxBody;
  if (!opt.resolve) opt.resolve = netguard::SystemResolver();
  auto client = netguard::NewClient(opt.proxy, opt.timeout + 10s, opt.timeout, netguard::Policy::AllowPrivate,
                                    opt.resolve);
  Fetcher f;
  f.state_ = std::make_shared<Fetcher::State>(std::move(opt), std::move(client));
  return f;
}

void Fetcher::Close() const {
  state_->client.CloseIdleConnections();
  MutexLock lock(state_->jinaMu);
  if (state_->jinaC) state_->jinaC->CloseIdleConnections();
}

Result<Page> Fetcher::State::HTTPGet(const Context& ctx, std::string_view link, std::string_view userAgent,
                                     Kind kind) const {
  // A server that closes early still delivered what came; the judge decides whether it is enough.
  netguard::Request req{.url = std::string(link), .ctx = ctx, .maxBody = opt.maxBody, .keepPartial = true};
  req.headers = {
      {"User-Agent", std::string(userAgent)},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
  };
  if (kind == Kind::WeChat) req.headers.emplace_back("Referer", std::string(kWeChatRoot));
  // Cookies set along this call's redirect chain go back on its next hops, and die with the call.
  auto res = TRY(client.WithCookieJar().Do(req));
  if (res.status >= 200 && res.status <= 299) {
    std::string contentType = res.HeaderValue("Content-Type");
    std::string lower = AsciiLower(contentType);
    bool textual = lower.find("html") != std::string::npos || lower.find("xml") != std::string::npos ||
                   lower.find("text/plain") != std::string::npos;
    if (!contentType.empty() && !textual) return Fail("not_html:{}", HeaderPrefix(contentType));
    std::string url = res.url.empty() ? std::string(link) : res.url;
    Page page(std::move(url), "http", DecodeBody(res.body, contentType));
    page.cut = res.truncated;
    return page;
  }
  if (res.status == 404 || res.status == 410) return Fail(Error(ErrGone, fmt::format("http_{}", res.status)));
  return Fail("http_{}", res.status);
}

Result<Page> Fetcher::State::Jina(const Context& parent, std::string_view link) {
  Context ctx = parent.WithTimeout(kJinaLimit);
  // The reader service fetches from outside: a host that resolves only to addresses of this
  // network is one it cannot reach, and whose name must not leave the machine.
  if (netguard::IsPrivateURL(ctx, link, opt.resolve)) return Fail("jina_private_host");
  netguard::Request req{.url = std::string(kJinaBase) + std::string(link),
                        .ctx = ctx,
                        .maxBody = opt.maxBody,
                        .keepPartial = true};
  req.headers = {{"Accept", "text/plain"}, {"X-Return-Format", "markdown"}, {"X-Timeout", "30"}};
  auto res = TRY(JinaClient().Do(req));
  if (res.status < 200 || res.status > 299) return Fail("jina_http_{}", res.status);
  Page page(std::string(link), "jina", std::move(res.body), true);
  page.cut = res.truncated;
  return page;
}

std::vector<Step> Fetcher::State::Ladder(std::string_view linkView, Kind kind) {
  std::string link(linkView);
  auto plain = [this, link, kind](std::string name, std::string_view agent) {
    return Step{std::move(name),
                [this, link, kind, agent](const Context& ctx) { return HTTPGet(ctx, link, agent, kind); }};
  };
  bool wechat = kind == Kind::WeChat;
  std::vector<Step> steps;
  steps.push_back(wechat ? plain("wechat_ua", kWeChatUserAgent) : plain("desktop_ua", kDesktopUserAgent));
  steps.push_back(plain("iphone_ua", kIPhoneUserAgent));
  if (opt.headlessBrowser && !ChromeBin(opt).empty()) {
    std::string_view agent = wechat ? kWeChatUserAgent : kDesktopUserAgent;
    steps.push_back(
        {"chrome", [this, link, agent](const Context& ctx) { return ChromeDump(ctx, opt, link, agent); }});
  }
  if (opt.jinaFallback && PublicURL(link) && !CarriesCredentials(link)) {
    steps.push_back({"jina", [this, link](const Context& ctx) { return Jina(ctx, link); }});
  }
  return steps;
}

Outcome Fetcher::Fetch(const Context& ctx, std::string_view link,
                       const std::function<void(const Attempt&)>& report) const {
  Outcome out{.kind = KindOf(link), .verdict = Verdict::Error};
  if (!netguard::CheckURL(ctx, link, state_->opt.resolve)) {
    out.message = kUnsupportedLink;
    return out;
  }

  bool sawBlocked = false;
  bool sawEmpty = false;
  std::string firstFailure;
  std::string firstWhy;
  for (Step& step : state_->Ladder(link, out.kind)) {
    if (ctx.Done()) {
      out.message = kCanceled;
      return out;
    }
    auto start = Clock::now();
    Result<Page> page = step.run(ctx);
    Attempt attempt{
        .method = step.name,
        .ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()};
    if (page) {
      Judgement j = Judge(ctx, out.kind, *page);
      attempt.bytes = static_cast<int64_t>(page->html.size());
      attempt.verdict = j.verdict;
      attempt.reason = j.reason;
    } else {
      attempt.verdict = IsError(page.error(), ErrGone) ? Verdict::Gone : Verdict::Error;
      attempt.reason = ShortErr(page.error());
    }
    out.attempts.push_back(attempt);
    if (report) report(attempt);

    if (!page && IsError(page.error(), netguard::ErrBlocked)) {
      out.message = kRedirectRefused;
      return out;
    }
    if (attempt.verdict == Verdict::Ok) {
      out.page = std::move(*page);
      out.verdict = Verdict::Ok;
      return out;
    }
    // A parse given up because the caller left reads as an unreadable page; it is neither.
    if (ctx.Done()) {
      out.message = kCanceled;
      return out;
    }
    if (attempt.verdict == Verdict::Gone) {
      out.verdict = Verdict::Gone;
      std::string why = attempt.reason;
      if (auto status = StatusOf(why)) why = fmt::format("{}，HTTP {}", StatusWords(*status), *status);
      out.message = why.empty() ? std::string(kGoneMessage) : fmt::format("{}（{}）", kGoneMessage, why);
      return out;
    }
    // A file is a file to every step: neither a browser nor the reader service makes a page of it.
    if (page && attempt.reason == "not_text") {
      out.verdict = attempt.verdict;
      out.message = NotAPage("", page->html);
      out.notAPage = true;
      return out;
    }
    if (!page && page.error().Message().starts_with("not_html:")) {
      out.message = NotAPage(std::string_view(page.error().Message()).substr(9), "");
      out.notAPage = true;
      return out;
    }
    if (!page && PlainStep(step.name)) {
      if (std::string why = Unreachable(page.error(), state_->opt.timeout); !why.empty()) {
        out.message = std::string(kFailedMessage) + why;
        return out;
      }
    }
    sawBlocked = sawBlocked || attempt.verdict == Verdict::Blocked;
    sawEmpty = sawEmpty || attempt.verdict == Verdict::Empty;
    if (firstFailure.empty()) {
      firstFailure = step.name + ": " + attempt.reason;
      if (!page && PlainStep(step.name)) firstWhy = FailureWhy(page.error());
    }
  }

  if (sawBlocked) {
    out.verdict = Verdict::Blocked;
    out.message = kBlockedMessage;
  } else if (sawEmpty) {
    out.verdict = Verdict::Empty;
    out.message = kEmptyMessage;
  } else {
    // The technical trail stays in the attempts; the user gets its meaning.
    out.message = std::string(kFailedMessage) + (firstWhy.empty() ? firstFailure : firstWhy);
  }
  return out;
}

}  // namespace orvane::fetch
