#include "textutil/url.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/uri.h"

namespace orvane::textutil {

namespace {

constexpr std::string_view kWeChatHost = "mp.weixin.qq.com";
constexpr std::string_view kWeChatParent = "weixin.qq.com";

constexpr std::array<std::string_view, 32> kTrackingParams = {
    "fbclid",     "gclid",        "gclsrc",         "dclid",      "msclkid",
    "yclid",      "spm",          "share_token",    "ref_src",    "mc_cid",
    "mc_eid",     "igshid",       "_hsenc",         "_hsmi",      "mkt_tok",
    "vero_id",    "wt.mc_id",     "isappinstalled", "nsukey",     "spm_id_from",
    "vd_source",  "share_source", "share_medium",   "share_plat", "share_session_id",
    "share_from", "share_times",  "unique_k",       "from_spmid", "xhsshare",
    "appuid",     "apptime"};

// Characters that close a sentence around a link rather than belong to it.
constexpr std::u32string_view kTrailing =
    U".,;:!?)]}>'\"`*\uFF0C\u3002\uFF1B\uFF1A\uFF01\uFF1F\uFF09\u3011\u300B\u201D\u2019\u3001\u2026";

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
    return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  });
}

bool HasHTTPScheme(std::string_view s) {
  return StartsWithFold(s, "http://") || StartsWithFold(s, "https://");
}

bool IsWeChatHost(std::string_view host) {
  std::string lower = runes::Lower(host);
  return lower == kWeChatHost || lower == kWeChatParent;
}

bool IsTrackingParam(const std::string& name, const std::vector<std::string>& values) {
  std::string lower = runes::Lower(name);
  if (lower.starts_with("utm_")) return true;
  if (std::find(kTrackingParams.begin(), kTrackingParams.end(), lower) != kTrackingParams.end()) return true;
  if (lower != "from" || values.empty()) return false;
  std::string first = runes::Lower(values.front());
  return first == "timeline" || first == "groupmessage" || first == "singlemessage";
}

// Strips sentence punctuation from the end of a link, keeping a closing bracket whose opener is
// part of the link, as in "https://wiki.example/Foo_(bar)".
std::string_view TrimTrailing(std::string_view s) {
  while (!s.empty()) {
    runes::Rune last = runes::DecodeLast(s);
    if (kTrailing.find(last.cp) == std::u32string_view::npos) break;
    if (last.cp == ')' || last.cp == ']' || last.cp == '}') {
      char closer = static_cast<char>(last.cp);
      char opener = closer == ')' ? '(' : closer == ']' ? '[' : '{';
      if (std::count(s.begin(), s.end(), opener) >= std::count(s.begin(), s.end(), closer)) break;
    }
    s.remove_suffix(last.len);
  }
  return s;
}

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool IsRouteFragment(std::string_view fragment) {
  return fragment.starts_with('/') || fragment.starts_with("!/");
}

// WeChat articles have two canonical forms: the slug form and the four-parameter form; anything
// else on that host keeps its query, tracking parameters included.
std::string CleanWeChat(const uri::URL& url) {
  if (url.path.starts_with("/s/")) {
    std::string_view slug = TrimSlashes(std::string_view(url.path).substr(3));
    if (!slug.empty()) return "https://" + std::string(kWeChatHost) + "/s/" + std::string(slug);
  }
  uri::Query query = uri::ParseQuery(url.rawQuery);
  std::string biz = uri::FirstValue(query, "__biz"), mid = uri::FirstValue(query, "mid");
  std::string idx = uri::FirstValue(query, "idx"), sn = uri::FirstValue(query, "sn");
  if (!biz.empty() && !mid.empty() && !idx.empty() && !sn.empty())
    return "https://" + std::string(kWeChatHost) + "/s?__biz=" + biz + "&mid=" + mid + "&idx=" + idx +
           "&sn=" + sn;
  return uri::Print(url);
}

void RemoveTrackingParams(uri::URL& url) {
  uri::Query query = uri::ParseQuery(url.rawQuery);
  size_t before = query.size();
  std::erase_if(query, [](const auto& param) { return IsTrackingParam(param.first, param.second); });
  if (query.size() != before) url.rawQuery = uri::EncodeQuery(query);
}

std::optional<uri::URL> ParseWeChat(std::string_view link) {
  auto url = uri::Parse(link);
  if (!url || !IsWeChatHost(url->host)) return std::nullopt;
  return url;
}

std::string GenericKey(std::string_view cleaned) {
  auto url = uri::Parse(cleaned);
  if (!url) return runes::Lower(cleaned);
  std::string lowerHost = runes::Lower(url->host);
  std::string key = lowerHost.starts_with("www.") ? lowerHost.substr(4) : lowerHost;
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  key += path;
  if (!url->rawQuery.empty()) key += "?" + url->rawQuery;
  if (IsRouteFragment(url->fragment)) key += "#" + url->fragment;
  return key;
}

bool IsBareSlug(std::string_view s) {
  if (s.size() < 16 || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Characters that end a link in free text: white space, quotes, angle brackets and the
// punctuation of Chinese text, which is often written without a space after a link.
constexpr std::u32string_view kLinkStops =
    U" \t\n\f\r<>\"'\u3000\uFF0C\u3002\uFF1B\u3001\uFF01\uFF1F\uFF1A\uFF08\uFF09\u3010\u3011\u300A\u300B"
    U"\u201C\u201D\u2018\u2019\u300C\u300D\u300E\u300F\uFF5C\u2026";

// The end of the link body that starts at i. A broken byte counts as a character of the link.
size_t LinkEnd(std::string_view text, size_t i) {
  while (i < text.size()) {
    runes::Rune r = runes::DecodeAt(text, i);
    if (kLinkStops.find(r.cp) != std::u32string_view::npos) break;
    i += r.len;
  }
  return i;
}

}  // namespace

std::string CleanURL(std::string_view link) {
  std::string_view trimmed = TrimTrailing(TrimSpace(link));
  if (trimmed.empty()) return {};
  std::string text = HasHTTPScheme(trimmed) ? std::string(trimmed) : "https://" + std::string(trimmed);

  auto url = uri::Parse(text);
  if (!url || url->host.empty()) return {};
  url->host = runes::Lower(url->host);
  auto port = uri::Port(url->host);
  if (port && ((url->scheme == "https" && *port == "443") || (url->scheme == "http" && *port == "80")))
    url->host.resize(url->host.size() - port->size() - 1);
  if (!IsRouteFragment(url->fragment)) url->fragment.clear(), url->rawFragment.clear();

  if (IsWeChatHost(url->host)) {
    url->fragment.clear(), url->rawFragment.clear();
    return CleanWeChat(*url);
  }
  RemoveTrackingParams(*url);
  return uri::Print(*url);
}

bool IsWeChatArticle(std::string_view link) {
  auto url = ParseWeChat(link);
  return url && (url->path.starts_with("/s/") || url->path == "/s");
}

std::string WeChatSlug(std::string_view link) {
  auto url = ParseWeChat(link);
  if (!url || !url->path.starts_with("/s/")) return {};
  return std::string(TrimSlashes(std::string_view(url->path).substr(3)));
}

std::string WeChatKey(std::string_view link) {
  auto url = ParseWeChat(link);
  if (!url) return {};
  uri::Query query = uri::ParseQuery(url->rawQuery);
  std::string biz = uri::FirstValue(query, "__biz"), mid = uri::FirstValue(query, "mid");
  std::string idx = uri::FirstValue(query, "idx");
  if (biz.empty() || mid.empty() || idx.empty()) return {};
  return "wx:" + biz + ":" + mid + ":" + idx;
}

std::string SourceKey(std::string_view link) {
  std::string cleaned = CleanURL(link);
  if (cleaned.empty()) return {};
  if (std::string key = WeChatKey(cleaned); !key.empty()) return key;
  if (std::string slug = WeChatSlug(cleaned); !slug.empty()) return "wx:s:" + slug;
  return GenericKey(cleaned);
}

std::string SourceKeyOfLink(std::string_view link) {
  std::string key = SourceKey(link);
  if (key.empty() || HasHTTPScheme(TrimSpace(link)) || key.starts_with("wx:") || IsBareSlug(key)) return key;
  size_t slash = key.find('/');
  if (slash != std::string::npos && slash != 0 && slash != key.size() - 1) return key;
  return {};
}

std::vector<std::string> KeyVariants(std::string_view linkOrSlug) {
  std::string_view text = TrimSpace(linkOrSlug);
  if (text.empty()) return {};
  if (IsBareSlug(text)) return {std::string(text), "wx:s:" + std::string(text)};
  if (!HasHTTPScheme(text)) return {};
  std::string cleaned = CleanURL(text);
  if (cleaned.empty()) return {};

  std::vector<std::string> keys;
  auto add = [&](std::string key) {
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
      keys.push_back(std::move(key));
  };
  std::string slug = WeChatSlug(cleaned);
  add(cleaned);
  add(slug);
  if (!slug.empty()) add("wx:s:" + slug);
  add(WeChatKey(cleaned));
  add(GenericKey(cleaned));
  return keys;
}

std::vector<std::string> ExtractURLs(std::string_view text) {
  static const RE2 kLinkStart("(?i)(?:https?://|www\\.|mp\\.weixin\\.qq\\.com/)");
  std::string input(text);
  ReplaceAll(input, "&amp;", "&");

  std::vector<std::string> links;
  std::unordered_set<std::string> seen;
  re2::StringPiece whole(input), start;
  size_t from = 0;
  while (kLinkStart.Match(whole, from, whole.size(), RE2::UNANCHORED, &start, 1)) {
    size_t begin = static_cast<size_t>(start.data() - whole.data());
    size_t end = LinkEnd(input, begin + start.size());
    if (end == begin + start.size()) {  // a start with nothing after it is no link
      from = begin + 1;
      continue;
    }
    std::string link = CleanURL(std::string_view(input).substr(begin, end - begin));
    if (!link.empty() && seen.insert(link).second) links.push_back(std::move(link));
    from = end;
  }
  return links;
}

}  // namespace orvane::textutil
