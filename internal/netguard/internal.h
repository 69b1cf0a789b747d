// What the client and the link checks share inside the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "netguard/netguard.h"

namespace orvane::netguard {

enum class AddrClass { Public, Private, Blocked };

// A parsed http(s) link.
struct Target {
  std::string url;     // normalised form
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets, zone or one trailing dot
  std::string port;    // explicit or the scheme's default
  std::string path;    // without the query; "/" when the link has none
  bool hostIsIP = false;
};

// ErrScheme when the text is no http(s) link, ErrNoHost when it has no host.
Result<Target> ParseTarget(std::string_view link);

// The class of a numeric address; anything that does not parse as one is blocked.
AddrClass ClassifyIP(std::string_view address);

// The class of the link's target; names are looked up with at most five seconds to spare.
AddrClass ClassifyTarget(const Context& ctx, const Target& target, const Resolver& resolve);

// The proxy the environment's proxy variables name for the target; empty for none.
std::string EnvironmentProxy(const Target& target);

// ---- cookies

struct Cookie {
  std::string name;  // may be empty: a cookie set as "Set-Cookie: value"
  std::string value;
  std::string domain;    // the host that set it, or the domain it named
  bool hostOnly = true;  // sent to exactly that host, not to its subdomains
  std::string path;
  bool secure = false;                                           // sent over https only
  std::optional<std::chrono::system_clock::time_point> expires;  // none: for as long as the jar lives
  uint64_t created = 0;                                          // order of first setting
};

// A date in a cookie's Expires attribute, read the forgiving way browsers read it.
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view text);

// One Set-Cookie header of a response from origin; nullopt when a browser would ignore it (no
// name and no value, control characters, a domain that is not the origin's own or is a registry,
// a secure cookie from a plain http page).
std::optional<Cookie> ParseSetCookie(std::string_view header, const Target& origin,
                                     std::chrono::system_clock::time_point now);

class CookieJar {
 public:
  // Keeps the cookies the response's Set-Cookie headers set; an expiry in the past removes one.
  void Store(const Headers& responseHeaders, const Target& origin, std::chrono::system_clock::time_point now);
  // The Cookie header for a request to target; empty when no cookie applies.
  std::string HeaderFor(const Target& target, std::chrono::system_clock::time_point now) const;

 private:
  mutable Mutex mu_;
  std::vector<Cookie> cookies_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::netguard
