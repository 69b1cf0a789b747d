// The link parser and printer behind the link functions. Not part of the package's interface.
//
// It follows RFC 3986 with the leniency real links need: scheme, user information, host (with
// port), path kept decoded and in the escaping it came with, raw query, fragment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil::uri {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:rest" links without "//" or a rooted path
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string host;     // decoded, with ":port" and IPv6 brackets
  std::string path;     // decoded
  std::string rawPath;  // the path as it came, when its escaping differs from the default
  std::string rawQuery;
  std::string fragment;  // decoded
  std::string rawFragment;
};

// nullopt when the text is not a link (control bytes, bad escapes, a bad host or port, ...).
std::optional<URL> Parse(std::string_view text);

// scheme "://" [userinfo "@"] host escaped-path ["?" query] ["#" escaped-fragment].
std::string Print(const URL& url);

std::string EscapedPath(const URL& url);

// The query decoded into names with their values in order of appearance; pairs that cannot be
// decoded are skipped. Names sort in byte order.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view rawQuery);
// name=value pairs joined by "&", names in byte order, form-encoded.
std::string EncodeQuery(const Query& query);
// The first value of name, or empty.
std::string FirstValue(const Query& query, const std::string& name);

// Every byte that keep refuses becomes "%XX" (upper-case hexadecimal); the others stay as they are.
std::string PercentEncode(std::string_view s, const std::function<bool(unsigned char)>& keep);

// The port after the host's last ":" when it is all digits (possibly empty), else nullopt.
std::optional<std::string_view> Port(std::string_view host);

}  // namespace orvane::textutil::uri
