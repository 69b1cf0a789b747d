/*
 * Splits a reference into parts, merges it with a base address and writes the result back as text.
 * ParseURL cuts the parts off in a fixed order and checks them without decoding, so they stay as
 * written; ResolveURL fills what the reference lacks from the base and removes dot segments;
 * String does the percent-encoding at the very end.
 */
#include "htmlmd/urlref.h"

#include <vector>

#include "textutil/ascii.h"
#include "textutil/uri.h"

namespace orvane::htmlmd {

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts a two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end fails while "%41" passes.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters that stand unescaped in a path; a fragment also allows "?".
bool KeepInPath(unsigned char c, bool fragment) {
  if (textutil::IsAsciiAlpha(static_cast<char>(c)) || IsDigitChar(static_cast<char>(c))) return true;
  if (fragment && c == '?') return true;
  // "%" is on the list so that escapes already present are not encoded twice: "%20" stays as it is
  // instead of becoming "%2520".
  return std::string_view("-._~!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapePart(std::string_view s, bool fragment) {
  return textutil::uri::PercentEncode(s, [fragment](unsigned char c) { return KeepInPath(c, fragment); });
}

// Only bytes outside ASCII are encoded here; ValidHostPort has already refused the ASCII
// characters that may not stand in a host.
std::string EscapeHost(std::string_view s) {
  return textutil::uri::PercentEncode(s, [](unsigned char c) { return c < 0x80; });
}

// A port after the host must be all digits (an IPv6 literal keeps its colons inside []).
bool ValidHostPort(std::string_view host) {
  if (host.find_first_of(" \"<>\\^`{|}") != std::string_view::npos || !ValidEscapes(host)) return false;
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  size_t bracket = host.rfind(']');
  // In "[::1]" the last colon lies before the "]", so there is no port to check; in "[::1]:80" it
  // lies after, and "80" is checked.
  if (host.starts_with('[') && (bracket == std::string_view::npos || bracket > colon)) return true;
  for (char c : host.substr(colon + 1)) {
    if (!IsDigitChar(c)) return false;
  }
  return true;
}

// Removes "." and ".." segments; the result always begins with "/".
std::string RemoveDots(std::string_view path) {
  std::string dst = "/";
  bool first = true;
  std::string_view elem;
  for (std::string_view rest = path;;) {
    size_t slash = rest.find('/');
    elem = rest.substr(0, slash);
    if (elem == ".") {
      first = false;
    } else if (elem == "..") {
      size_t cut = dst.rfind('/');
      // A ".." at the root has nothing to remove and is swallowed: "/../a" gives "/a".
      first = cut == 0;
      dst.resize(cut == 0 ? 1 : cut);
    } else {
      if (!first) dst += '/';
      dst.append(elem);
      first = false;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // A final dot segment names a directory, so its slash is kept: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // The empty segment before a leading "/" adds a second slash at the front, which is taken off
  // here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view s) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // The fragment goes first, so a "?" or ":" inside it is not mistaken for a query or a scheme.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(hash + 1));
    if (!ValidEscapes(u.fragment)) return std::nullopt;
    s = s.substr(0, hash);
  }

  // Looks for a scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon. Another
  // character ends the search and leaves the scheme empty; a colon at the very start is refused.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (textutil::IsAsciiAlpha(c)) continue;
    if (i > 0 && (IsDigitChar(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      for (char k : s.substr(0, i)) u.scheme += static_cast<char>(textutil::IsAsciiAlpha(k) ? (k | 0x20) : k);
      s = s.substr(i + 1);
    }
    break;
  }

  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }

  // The query is already cut off here, so "mailto:x?y=1" has the opaque part "x" and the query
  // "y=1".
  if (!u.scheme.empty() && !s.starts_with('/')) {
    u.opaque = std::string(s);
    return u;
  }
  if (u.scheme.empty()) {
    size_t colon = s.find(':');
    // "a_b:c" is refused, while "./a:b" passes because its slash comes first.
    if (colon != std::string_view::npos && colon < s.find('/')) return std::nullopt;
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    u.hasAuthority = true;
    // Splits at the last "@", so an earlier one stays in the userinfo.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!ValidHostPort(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  if (!ValidEscapes(s)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

// Works from the most complete reference to the least: with its own scheme, with its own host,
// then with a path, a query or a fragment alone. What the reference leaves out comes from the
// base.
URL ResolveURL(const URL& base, const URL& ref) {
  URL out = ref;
  if (!ref.scheme.empty()) {
    if (ref.opaque.empty() && !ref.path.empty()) out.path = RemoveDots(ref.path);
    return out;
  }
  out.scheme = base.scheme;
  if (ref.hasAuthority) {
    if (!ref.path.empty()) out.path = RemoveDots(ref.path);
    return out;
  }
  out.hasAuthority = base.hasAuthority;
  out.userinfo = base.userinfo;
  out.host = base.host;
  // "#x" keeps the base's path and query, and an empty reference keeps its fragment too. "?p=2"
  // keeps the path but replaces the query.
  if (ref.path.empty() && !ref.hasQuery) {
    out.hasQuery = base.hasQuery;
    out.query = base.query;
    if (!ref.hasFragment) {
      out.hasFragment = base.hasFragment;
      out.fragment = base.fragment;
    }
  }
  std::string full;
  if (ref.path.empty()) {
    full = base.path;
  } else if (ref.path[0] != '/') {
    size_t slash = base.path.rfind('/');
    // The reference replaces what follows the base's last slash: "img/a.png" against
    // "/blog/post.html" gives "/blog/img/a.png". With no slash in the base path, RemoveDots
    // supplies the leading one.
    full = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
  } else {
    full = ref.path;
  }
  out.path = full.empty() ? std::string() : RemoveDots(full);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority && (!host.empty() || !path.empty() || !userinfo.empty())) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += EscapeHost(host);
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += EscapePart(path, false);
  }
  // The query goes out as written. An empty one keeps its "?", whereas an empty fragment loses its
  // "#".
  if (hasQuery) out += "?" + query;
  if (hasFragment && !fragment.empty()) out += "#" + EscapePart(fragment, true);
  return out;
}

}  // namespace orvane::htmlmd
