// Just enough of URL parsing to resolve the links and image addresses of a page against the
// page's own address and write them back in canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::htmlmd {

struct URL {
  std::string scheme;  // lower case; "" for a relative reference
  std::string opaque;  // what follows "scheme:" when no "/" does ("mailto:x")
  bool hasAuthority = false;
  std::string userinfo;
  std::string host;  // with the port, as written
  std::string path;  // percent-encoded as written
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The canonical text: characters that may not stand in a path or fragment are
  // percent-encoded, everything else is kept as written.
  std::string String() const;
};

// Parses an absolute URL or a relative reference; nullopt for text no browser would follow
// (control characters, a bad percent escape, a bad port, a colon before any "/" of a
// scheme-less reference).
std::optional<URL> ParseURL(std::string_view s);

// Resolves a reference against a base address.
URL ResolveURL(const URL& base, const URL& ref);

}  // namespace orvane::htmlmd
