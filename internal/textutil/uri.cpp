#include "textutil/uri.h"

#include "textutil/ascii.h"

namespace orvane::textutil::uri {

namespace {

// Where a piece of text sits in a link decides which bytes it may carry unescaped.
enum class Part { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if ((part == Part::Host || part == Part::Zone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::Path:
        return c == '?';
      case Part::UserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::QueryComponent:
        return true;
      case Part::Fragment:
        return false;
      default:
        break;
    }
  }
  if (part == Part::Fragment && In(c, "!()*")) return false;
  return true;
}

std::optional<std::string> Unescape(std::string_view s, Part part) {
  bool changes = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      bool isPercent = s.substr(i, 3) == "%25";
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // A host may escape only non-ASCII bytes (and "%25", the zone separator of IPv6).
      if (part == Part::Host && Unhex(s[i + 1]) < 8 && !isPercent) return std::nullopt;
      // A zone may escape only what it could also hold unescaped.
      if (part == Part::Zone && !isPercent && v != ' ' && ShouldEscape(v, Part::Host)) return std::nullopt;
      changes = true;
      i += 3;
      continue;
    }
    if (c == '+' && part == Part::QueryComponent) changes = true;
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && ShouldEscape(c, part)) return std::nullopt;
    ++i;
  }
  if (!changes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// True when s only holds bytes that may stand unescaped in the given part, or escapes.
bool ValidEncoded(std::string_view s, Part part) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (In(c, "!$&'()*+,;=:@[]%")) continue;
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = Unescape(host.substr(0, zone), Part::Host);
      auto zoneID = Unescape(host.substr(zone, close - zone), Part::Zone);
      auto rest = Unescape(host.substr(close), Part::Host);
      if (!address || !zoneID || !rest) return std::nullopt;
      return *address + *zoneID + *rest;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::Host);
}

bool ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  url.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return false;
  size_t colon = info.find(':');
  auto user = Unescape(info.substr(0, colon), Part::UserPassword);
  if (!user) return false;
  url.hasUser = true;
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Part::UserPassword);
    if (!password) return false;
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return true;
}

// The scheme before the first ":", when the text starts with one; "" when it does not.
std::optional<std::string_view> SplitScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return "";
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a colon with no scheme before it
      std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return "";
  }
  return "";
}

}  // namespace

std::optional<URL> Parse(std::string_view text) {
  URL url;
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (HasControlByte(rest)) return std::nullopt;

  auto scheme = SplitScheme(rest);
  if (!scheme) return std::nullopt;
  url.scheme = AsciiLower(*scheme);

  // A lone "?" at the very end asks for an empty query, which prints as no query at all.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;  // would read as a scheme
    }
  }
  if (url.opaque.empty() && (!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (!ParseAuthority(authority.substr(0, slash), url)) return std::nullopt;
  }

  auto path = Unescape(rest, Part::Path);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  if (Escape(url.path, Part::Path) != rest) url.rawPath = rest;

  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    std::string_view raw = text.substr(hash + 1);
    auto fragment = Unescape(raw, Part::Fragment);
    if (!fragment) return std::nullopt;
    url.fragment = std::move(*fragment);
    if (Escape(url.fragment, Part::Fragment) != raw) url.rawFragment = raw;
  }
  return url;
}

std::string EscapedPath(const URL& url) {
  if (!url.rawPath.empty() && ValidEncoded(url.rawPath, Part::Path)) {
    auto decoded = Unescape(url.rawPath, Part::Path);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  if (url.path == "*") return "*";
  return Escape(url.path, Part::Path);
}

namespace {

std::string EscapedFragment(const URL& url) {
  if (!url.rawFragment.empty() && ValidEncoded(url.rawFragment, Part::Fragment)) {
    auto decoded = Unescape(url.rawFragment, Part::Fragment);
    if (decoded && *decoded == url.fragment) return url.rawFragment;
  }
  return Escape(url.fragment, Part::Fragment);
}

// The host goes out as it was decoded; only "%" is escaped again, so that the zone of an IPv6
// address still reads back.
std::string PrintHost(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Print(const URL& url) {
  std::string out = url.scheme;
  if (!out.empty()) out += ':';
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    out += "//";
    if (url.hasUser) {
      out += Escape(url.user, Part::UserPassword);
      if (url.hasPassword) out += ':' + Escape(url.password, Part::UserPassword);
      out += '@';
    }
    out += PrintHost(url.host);
    std::string path = EscapedPath(url);
    if (!path.empty() && path[0] != '/') out += '/';
    out += path;
  }
  if (!url.rawQuery.empty()) out += '?' + url.rawQuery;
  if (!url.fragment.empty()) out += '#' + EscapedFragment(url);
  return out;
}

Query ParseQuery(std::string_view raw) {
  Query query;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), Part::QueryComponent);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                          Part::QueryComponent);
    if (!name || !value) continue;
    query[*name].push_back(std::move(*value));
  }
  return query;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string escapedName = Escape(name, Part::QueryComponent);
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += escapedName + '=' + Escape(value, Part::QueryComponent);
    }
  }
  return out;
}

std::string FirstValue(const Query& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::optional<std::string_view> Port(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(host.substr(colon))) return std::nullopt;
  return host.substr(colon + 1);
}

std::string PercentEncode(std::string_view s, const std::function<bool(unsigned char)>& keep) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvane::textutil::uri
