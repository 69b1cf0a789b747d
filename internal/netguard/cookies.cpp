// Cookies along one redirect chain. A site that answers with a redirect setting a session cookie
// and then checks for it only works when the next hop sends the cookie back, so a client made
// with WithCookieJar keeps what its responses set, in memory only, scoped by host, domain and
// path the way browsers scope them. Nothing is ever written anywhere or shared with another jar.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "netguard/internal.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::netguard {
namespace {

using textutil::AsciiEqualFold;
using textutil::AsciiLower;

using SysClock = std::chrono::system_clock;

// Browsers keep a cookie's name and value within 4096 bytes and ignore longer attribute values;
// a jar that lives for one redirect chain needs no more than a few dozen cookies.
constexpr size_t kMaxNameValue = 4096;
constexpr size_t kMaxAttributeValue = 1024;
constexpr size_t kMaxCookies = 150;

// Control characters other than tab would end up in our own Cookie header.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool IsDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 1 to maxDigits leading digits, then anything that is not a digit; the number, or -1.
int LeadingNumber(std::string_view token, size_t maxDigits, size_t minDigits = 1) {
  size_t n = 0;
  while (n < token.size() && IsDigit(token[n])) ++n;
  if (n < minDigits || n > maxDigits) return -1;
  int value = 0;
  std::from_chars(token.data(), token.data() + n, value);
  return value;
}

// "hh:mm:ss", each part one or two digits, anything but digits after it.
bool ParseTime(std::string_view token, int& h, int& m, int& s) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < token.size() && IsDigit(token[n])) ++n;
    if (n < 1 || n > 2) return false;
    std::from_chars(token.data(), token.data() + n, parts[i]);
    token.remove_prefix(n);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  if (!token.empty() && IsDigit(token.front())) return false;
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Without the public-suffix list, the domains that are plainly registries: a bare top-level
// label ("com") and the usual second-level registries under a country code ("com.cn", "co.uk").
bool LooksLikePublicSuffix(std::string_view domain) {
  auto dot = domain.find('.');
  if (dot == std::string_view::npos) return true;
  std::string_view first = domain.substr(0, dot);
  std::string_view rest = domain.substr(dot + 1);
  if (rest.size() != 2 || rest.find('.') != std::string_view::npos) return false;
  for (std::string_view registry :
       {"com", "net", "org", "edu", "gov", "mil", "ac", "co", "or", "ne", "go", "gob"}) {
    if (first == registry) return true;
  }
  return false;
}

// A cookie for "example.com" also goes to "www.example.com"; a numeric address has no subdomains.
bool DomainMatch(const Target& host, std::string_view domain) {
  if (host.host == domain) return true;
  return !host.hostIsIP && host.host.size() > domain.size() && host.host.ends_with(domain) &&
         host.host[host.host.size() - domain.size() - 1] == '.';
}

bool PathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

// The folder of the request's path: where a cookie without a Path applies.
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

}  // namespace

std::optional<SysClock::time_point> ParseCookieDate(std::string_view text) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (!haveTime && ParseTime(token, hour, minute, second)) {
      haveTime = true;
    } else if (int d; !haveDay && (d = LeadingNumber(token, 2)) >= 0) {
      haveDay = true;
      day = d;
    } else if (!haveMonth && token.size() >= 3 &&
               std::find(kMonths.begin(), kMonths.end(), AsciiLower(token.substr(0, 3))) != kMonths.end()) {
      haveMonth = true;
      month =
          int(std::find(kMonths.begin(), kMonths.end(), AsciiLower(token.substr(0, 3))) - kMonths.begin()) +
          1;
    } else if (int y; !haveYear && (y = LeadingNumber(token, 4, 2)) >= 0) {
      haveYear = true;
      year = y;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > DaysInMonth(year, month) || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t seconds =
      DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
  // The clock spans the 17th to the 23rd century; a date beyond its end is as good as never, and
  // one before its start as long past.
  if (seconds >=
      std::chrono::duration_cast<std::chrono::seconds>(SysClock::time_point::max().time_since_epoch())
          .count()) {
    return SysClock::time_point::max();
  }
  if (seconds <=
      std::chrono::duration_cast<std::chrono::seconds>(SysClock::time_point::min().time_since_epoch())
          .count()) {
    return SysClock::time_point::min();
  }
  return SysClock::time_point(std::chrono::seconds(seconds));
}

std::optional<Cookie> ParseSetCookie(std::string_view header, const Target& origin,
                                     SysClock::time_point now) {
  std::string_view pair = header.substr(0, header.find(';'));
  std::string_view attributes = pair.size() < header.size() ? header.substr(pair.size()) : std::string_view();
  Cookie c;
  if (auto eq = pair.find('='); eq != std::string_view::npos) {
    c.name = textutil::TrimSpacesAndTabs(pair.substr(0, eq));
    c.value = textutil::TrimSpacesAndTabs(pair.substr(eq + 1));
  } else {
    c.value = textutil::TrimSpacesAndTabs(pair);  // a nameless cookie, as browsers keep it
  }
  if ((c.name.empty() && c.value.empty()) || c.name.size() + c.value.size() > kMaxNameValue)
    return std::nullopt;
  if (HasControl(c.name) || HasControl(c.value) || c.name.find('=') != std::string::npos) return std::nullopt;

  std::optional<SysClock::time_point> expires, maxAge;
  std::string domain;
  std::optional<std::string> path;
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    std::string_view attr = attributes.substr(0, attributes.find(';'));
    attributes.remove_prefix(attr.size());
    auto eq = attr.find('=');
    std::string_view key = textutil::TrimSpacesAndTabs(attr.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : textutil::TrimSpacesAndTabs(attr.substr(eq + 1));
    if (value.size() > kMaxAttributeValue) continue;
    if (AsciiEqualFold(key, "expires")) {
      if (auto t = ParseCookieDate(value)) expires = t;
    } else if (AsciiEqualFold(key, "max-age")) {
      bool negative = value.starts_with('-');
      std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) continue;
      int64_t seconds = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      if (ec == std::errc::result_out_of_range) seconds = INT64_MAX;
      // Beyond the clock's end is as good as never.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(SysClock::time_point::max() - now).count();
      maxAge = negative || seconds == 0 ? SysClock::time_point::min()
               : seconds >= left        ? SysClock::time_point::max()
                                        : now + std::chrono::seconds(seconds);
    } else if (AsciiEqualFold(key, "domain")) {
      if (value.empty()) continue;
      domain = AsciiLower(value.starts_with('.') ? value.substr(1) : value);
    } else if (AsciiEqualFold(key, "path")) {
      path = value.empty() || value.front() != '/' ? std::optional<std::string>() : std::string(value);
    } else if (AsciiEqualFold(key, "secure")) {
      c.secure = true;
    }
  }

  if (maxAge) {
    c.expires = *maxAge;
  } else if (expires) {
    c.expires = *expires;
  }
  if (!domain.empty() && domain.ends_with('.')) return std::nullopt;  // "example.com." names no host of ours
  if (!domain.empty() && LooksLikePublicSuffix(domain) && domain != origin.host) return std::nullopt;
  if (!domain.empty() && domain != origin.host) {
    if (!DomainMatch(origin, domain)) return std::nullopt;  // never a cookie for another host
    c.domain = domain;
    c.hostOnly = false;
  } else {
    c.domain = origin.host;
    c.hostOnly = true;
  }
  c.path = path ? *path : DefaultPath(origin.path);
  if (c.secure && origin.scheme != "https") return std::nullopt;  // a plain page may not set a secure cookie
  return c;
}

void CookieJar::Store(const Headers& responseHeaders, const Target& origin, SysClock::time_point now) {
  MutexLock lock(mu_);
  for (const auto& [name, value] : responseHeaders) {
    if (!AsciiEqualFold(name, "set-cookie")) continue;
    auto cookie = ParseSetCookie(value, origin, now);
    if (!cookie) continue;
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
      return c.name == cookie->name && c.domain == cookie->domain && c.hostOnly == cookie->hostOnly &&
             c.path == cookie->path;
    });
    uint64_t created = same == cookies_.end() ? next_++ : same->created;
    if (same != cookies_.end()) cookies_.erase(same);
    if (cookie->expires && *cookie->expires <= now) continue;  // an expiry in the past deletes it
    cookie->created = created;
    cookies_.push_back(std::move(*cookie));
    if (cookies_.size() > kMaxCookies) {
      cookies_.erase(std::min_element(cookies_.begin(), cookies_.end(), [](const Cookie& a, const Cookie& b) {
        return a.created < b.created;
      }));
    }
  }
}

std::string CookieJar::HeaderFor(const Target& target, SysClock::time_point now) const {
  std::vector<const Cookie*> matching;
  MutexLock lock(mu_);
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.hostOnly ? target.host != c.domain : !DomainMatch(target, c.domain)) continue;
    if (!PathMatch(target.path.empty() ? "/" : target.path, c.path)) continue;
    if (c.secure && target.scheme != "https") continue;
    matching.push_back(&c);
  }
  // Longer paths first, then the older cookie first, as browsers order them.
  std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    return a->path.size() != b->path.size() ? a->path.size() > b->path.size() : a->created < b->created;
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name.empty() ? c->value : c->name + "=" + c->value;
  }
  return header;
}

}  // namespace orvane::netguard
