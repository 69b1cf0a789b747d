// What the client and the link checks share inside the package.
#pragma once

#include <string>
#include <string_view>

#include "netguard/netguard.h"

namespace orvane::netguard {

enum class AddrClass { Public, Private, Blocked };

// A parsed http(s) link.
struct Target {
  std::string url;     // normalised form
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets, zone or one trailing dot
  std::string port;    // explicit or the scheme's default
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

}  // namespace orvane::netguard
