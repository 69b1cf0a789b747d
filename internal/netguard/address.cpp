// Classifying addresses and links, and the environment's proxy choice.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "netguard/internal.h"
#include "textutil/ascii.h"
#include "textutil/runes.h"

namespace orvane::netguard {
namespace {

using textutil::AsciiLower;

using namespace std::chrono_literals;

// A numeric address as 4 bytes (IPv4, also when carried inside IPv6) or 16 bytes (IPv6).
struct IP {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;

  unsigned char operator[](size_t i) const { return bytes[i]; }
  bool InPrefix(const IP& net, int bits) const {
    if (size != net.size || bits < 0 || size_t(bits) > size * 8) return false;
    for (int i = 0; i < bits; ++i) {
      int mask = 0x80 >> (i % 8);
      if ((bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));  // a zone names an interface, not an address
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  // An IPv4 address carried inside IPv6 reaches that IPv4 host: mapped (::ffff:a.b.c.d), the old
  // compatible form (::a.b.c.d, which also covers :: and ::1 as 0.0.0.0 and 0.0.0.1), and the
  // well-known NAT64 prefix 64:ff9b::/96, which a NAT64 gateway turns into a.b.c.d.
  static constexpr unsigned char kNAT64[12] = {0x00, 0x64, 0xff, 0x9b};
  bool compatible = std::all_of(v6.s6_addr, v6.s6_addr + 12, [](unsigned char c) { return c == 0; });
  if (IN6_IS_ADDR_V4MAPPED(&v6) || compatible || std::memcmp(v6.s6_addr, kNAT64, 12) == 0) {
    std::memcpy(ip.bytes.data(), v6.s6_addr + 12, 4);
    ip.size = 4;
  } else {
    std::memcpy(ip.bytes.data(), v6.s6_addr, 16);
    ip.size = 16;
  }
  return ip;
}

IP MustIP(const char* text) { return *ParseIP(text); }

// Built once: the cloud metadata addresses outside the link-local range, and the shared
// address space carriers use between their customers.
const std::array<IP, 2> kMetadata = {MustIP("100.100.100.200"), MustIP("fd00:ec2::254")};
const IP kSharedSpace = MustIP("100.64.0.0");

AddrClass ClassifyV4(const IP& ip) {
  unsigned char a = ip[0], b = ip[1];
  if (a == 0 || a == 127 || (a >= 224 && a <= 239) || (a == 169 && b == 254)) return AddrClass::Blocked;
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || ip.InPrefix(kSharedSpace, 10)) {
    return AddrClass::Private;
  }
  return AddrClass::Public;
}

AddrClass ClassifyV6(const IP& ip) {
  if (ip[0] == 0xff || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80))
    return AddrClass::Blocked;                            // multicast, link-local
  if ((ip[0] & 0xfe) == 0xfc) return AddrClass::Private;  // unique local
  return AddrClass::Public;
}

AddrClass Classify(const IP& ip) {
  for (const auto& m : kMetadata) {
    if (ip.size == m.size && ip.bytes == m.bytes) return AddrClass::Blocked;
  }
  return ip.size == 4 ? ClassifyV4(ip) : ClassifyV6(ip);
}

std::string URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// A host written with full-width or other compatibility characters ("１２７.０.０.１",
// "ＬＯＣＡＬＨＯＳＴ", ideographic full stops) in the form a browser reads it as, so that it is
// judged by the address it names. Plain ASCII stays as it is.
std::string WidthFolded(std::string host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return host;
  std::string out;
  for (char32_t c : textutil::runes::NFKC(host)) {
    if (c == U'\u3002' || c == U'\uFF61') c = U'.';  // the dots NFKC leaves alone
    utf8::Append(out, c);
  }
  return out;
}

// The scheme before the first ":", lower-cased; empty when the text has none.
std::string SchemeOf(std::string_view link) {
  auto colon = link.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  auto scheme = link.substr(0, colon);
  bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
               std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '+' || c == '-' || c == '.';
               });
  return valid ? AsciiLower(scheme) : "";
}

std::string Getenv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// One NO_PROXY entry: "*", an address, an address range, or a domain (with an optional port) that
// covers its subdomains; a leading "." or "*." covers the subdomains only.
bool Excluded(const Target& t, std::string entry) {
  if (entry == "*") return true;
  auto ip = ParseIP(t.host);
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = ParseIP(entry.substr(0, slash));
    int bits = std::atoi(entry.c_str() + slash + 1);
    return ip && net && ip->InPrefix(*net, bits);
  }
  if (auto exact = ParseIP(entry)) return ip && ip->size == exact->size && ip->bytes == exact->bytes;
  if (auto colon = entry.rfind(':'); colon != std::string::npos) {
    if (entry.substr(colon + 1) != t.port) return false;
    entry.resize(colon);
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) return t.host.ends_with(entry);
  return t.host == entry || t.host.ends_with("." + entry);
}

bool NoProxyFor(const Target& t) {
  std::string list = AsciiLower(Getenv({"NO_PROXY", "no_proxy"}));
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string entry = list.substr(start, end - start);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && Excluded(t, entry)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

AddrClass ClassifyIP(std::string_view address) {
  auto ip = ParseIP(address);
  return ip ? Classify(*ip) : AddrClass::Blocked;
}

Result<Target> ParseTarget(std::string_view link) {
  std::string scheme = SchemeOf(link);
  if (scheme != "http" && scheme != "https") return Fail(ErrScheme);
  // curl would read "http:/x" or "http:///x" as host "x"; a link names its host after "//".
  std::string_view rest = link.substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.find_first_of("/?#", 2) == 2 || rest.size() == 2)
    return Fail(ErrNoHost);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(link).c_str(), 0);
  if (rc == CURLUE_NO_HOST) return Fail(ErrNoHost);
  if (rc != CURLUE_OK) return Fail(ErrScheme);

  Target t;
  t.scheme = scheme;
  t.url = URLPart(u.get(), CURLUPART_URL);
  t.port = URLPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.path = URLPart(u.get(), CURLUPART_PATH);
  if (t.path.empty()) t.path.push_back('/');
  std::string host = AsciiLower(WidthFolded(URLPart(u.get(), CURLUPART_HOST)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return Fail(ErrNoHost);
  t.host = host;
  t.hostIsIP = ParseIP(host).has_value();
  return t;
}

AddrClass ClassifyTarget(const Context& ctx, const Target& target, const Resolver& resolve) {
  if (target.hostIsIP) return ClassifyIP(target.host);
  if (target.host == "localhost" || target.host.ends_with(".localhost")) return AddrClass::Blocked;

  // A name that does not resolve is let through: the connection attempt reports its own error.
  auto addresses = resolve(ctx.WithTimeout(5s), target.host);
  bool allPrivate = !addresses.empty();
  for (const auto& a : addresses) {
    AddrClass c = ClassifyIP(a);
    if (c == AddrClass::Blocked) return AddrClass::Blocked;
    allPrivate = allPrivate && c == AddrClass::Private;
  }
  return allPrivate ? AddrClass::Private : AddrClass::Public;
}

std::string EnvironmentProxy(const Target& target) {
  std::string proxy = target.scheme == "https" ? Getenv({"HTTPS_PROXY", "https_proxy"})
                                               : Getenv({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || NoProxyFor(target)) return "";
  return proxy;
}

const Resolver& SystemResolver() {
  // getaddrinfo cannot be interrupted, so it runs on a thread of its own that the caller stops
  // waiting for when the context ends; a late answer is dropped.
  static const Resolver kResolver = [](const Context& ctx,
                                       const std::string& host) -> std::vector<std::string> {
    // An ended context answers nothing, even where the lookup would have been quick.
    if (ctx.Done()) return {};
    struct Lookup {
      Mutex mu;
      std::condition_variable_any cv;
      bool done GUARDED_BY(mu) = false;
      std::vector<std::string> addresses GUARDED_BY(mu);
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      std::vector<std::string> found;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
          char text[INET6_ADDRSTRLEN] = {};
          const void* addr =
              ai->ai_family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
          if (inet_ntop(ai->ai_family, addr, text, sizeof text)) found.emplace_back(text);
        }
        freeaddrinfo(list);
      }
      MutexLock lock(lookup->mu);
      lookup->addresses = std::move(found);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();

    MutexLock lock(lookup->mu);
    auto ready = [&]() REQUIRES(lookup->mu) { return lookup->done; };
    if (auto deadline = ctx.Deadline()) {
      lookup->cv.wait_until(lock, ctx.Token(), *deadline, ready);
    } else {
      lookup->cv.wait(lock, ctx.Token(), ready);
    }
    return lookup->done ? lookup->addresses : std::vector<std::string>{};
  };
  return kResolver;
}

Status CheckURL(const Context& ctx, std::string_view link, const Resolver& resolve) {
  Target target = TRY(ParseTarget(link));
  if (ClassifyTarget(ctx, target, resolve) == AddrClass::Blocked) return Fail(ErrBlocked);
  return Ok();
}

bool IsPrivateURL(const Context& ctx, std::string_view link, const Resolver& resolve) {
  auto target = ParseTarget(link);
  return target && ClassifyTarget(ctx, *target, resolve) == AddrClass::Private;
}

}  // namespace orvane::netguard
