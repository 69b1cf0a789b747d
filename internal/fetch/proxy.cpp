// The guarding forward proxy the headless browser must use. A page, a redirect or a script in it
// may ask the browser for any address; here each of those connections is checked by the same
// address rules as every other outbound request before a single byte leaves, and is dialled to
// the very addresses that were checked.
//
// One thread per browser connection with blocking sockets: a browser opens a few dozen at most,
// and stopping shuts every socket down, which wakes whatever read or write is waiting on it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "fetch/internal.h"

namespace orvane::fetch {
namespace {

using namespace std::chrono_literals;

// Also bounds the answer head that Relay holds back. ReadHead tests it after looking for the blank
// line, so one more read of 8192 bytes can bring its buffer to 73728 at most.
constexpr size_t kMaxHead = 64 << 10;
// Each connection has its own thread, so this caps the threads too.
constexpr int kMaxConnections = 64;
// Receive timeout on the browser's socket while Serve waits for the head; it is lifted before
// relaying, where a quiet connection is normal.
constexpr auto kHeadTimeout = 30s;
// Holds for each address Dial tries, so three silent ones can take 60 seconds.
constexpr auto kConnectLimit = 20s;
// Applies separately to the target's lookup in Admit and to the lookup of the user's proxy in
// Open.
constexpr auto kLookupLimit = 5s;

// ---- small socket helpers ----

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it the signal would by default end the whole
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the end of an HTTP head; the head (with its blank line) and whatever came after it.
std::optional<std::pair<std::string, std::string>> ReadHead(int fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    if (size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
      // The read may run past the head, into a request body or the first tunnel bytes. The caller
      // gets them as the second part and has to pass them on, as they are gone from the socket.
      return std::pair{data.substr(0, end + 4), data.substr(end + 4)};
    }
    if (data.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Covers a closed peer, an error and, on the browser's socket, the receive timeout; a partial
    // head is dropped.
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Takes no byte beyond n, so that whatever follows a SOCKS reply stays in the socket for Relay. On
// failure, out has its full size but is only partly filled.
bool ReadExactly(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string Answer(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned keeps bytes from 0x80 up from being sign-extended over the other bits.
    // Three bytes make four symbols, and missing ones become '=': "a:b" gives "YTpi" and "a" gives
    // "YQ==".
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// ---- requests ----

struct Endpoint {
  std::string host;  // lower case, without brackets or a trailing dot
  int port = 0;
};

// "host:port", "[v6]:port"; nullopt when malformed.
std::optional<Endpoint> ParseAuthority(std::string_view authority, int defaultPort) {
  // Drops user information up to the last '@', so "a@b:80" is judged and dialled as host b.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Endpoint ep;
  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ep.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    ep.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (portText.empty()) {
    ep.port = defaultPort;
  } else {
    // At most five digits keeps stoi from overflowing; 99999 still gets through here and is
    // refused by the range check.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    ep.port = std::stoi(std::string(portText));
  }
  // One spelling per host: "LOCALHOST." becomes "localhost", which is the form Admit compares
  // with.
  if (!ep.host.empty() && ep.host.back() == '.') ep.host.pop_back();
  ep.host = AsciiLower(ep.host);
  if (ep.host.empty() || ep.port <= 0 || ep.port > 65535) return std::nullopt;
  for (char c : ep.host) {
    // The host is later written into request lines and headers, so blanks and control characters
    // could split them. The cast to unsigned lets bytes above 0x7F through instead of reading them
    // as negative.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '%') return std::nullopt;
  }
  return ep;
}

struct ProxyRequest {
  // A tunnel leaves path empty, as its bytes are passed on unread.
  bool tunnel = false;  // CONNECT
  Endpoint target;
  std::string method, path, version;
  // A list and not a map, so order and repeated fields survive forwarding.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Expects a head from ReadHead, which ends in a blank line, so the first line end is there to be
// found.
std::optional<ProxyRequest> ParseRequest(std::string_view head) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The first and last space must be two different ones: a line with none or just one is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  ProxyRequest req;
  req.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method == "CONNECT") {
    req.tunnel = true;
    auto ep = ParseAuthority(target, 0);
    if (!ep) return std::nullopt;
    req.target = *ep;
  } else {
    constexpr std::string_view kScheme = "http://";
    // Plain requests must name the full http address, as browsers do towards a proxy; a bare path
    // gives no host to check and is refused.
    if (AsciiLower(target.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    target.remove_prefix(kScheme.size());
    size_t pathAt = target.find_first_of("/?#");
    auto ep = ParseAuthority(target.substr(0, pathAt), 80);
    if (!ep) return std::nullopt;
    req.target = *ep;
    req.path = pathAt == std::string_view::npos ? "/" : std::string(target.substr(pathAt));
    if (req.path.starts_with('?')) req.path.insert(0, "/");
    if (size_t hash = req.path.find('#'); hash != std::string::npos) req.path.resize(hash);
  }
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = field.find(':');
    // Skips the closing blank line along with fields that have no colon.
    if (field.empty() || colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(field.substr(0, colon), value);
  }
  return req;
}

// The request head to send on: hop-by-hop fields replaced by "Connection: close", so one
// connection carries one request and the next one is checked again.
std::string Authority(const Endpoint& ep, bool omitPort80) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return omitPort80 && ep.port == 80 ? host : fmt::format("{}:{}", host, ep.port);
}

// An HTTP proxy needs the full address to know where to go, while a server dialled directly or
// over SOCKS gets just the path. The browser's own Proxy-Authorization is dropped, so it cannot
// stand beside the one added below.
std::string ForwardHead(const ProxyRequest& req, bool absoluteForm, std::string_view proxyAuth) {
  std::string target = absoluteForm ? "http://" + Authority(req.target, true) + req.path : req.path;
  std::string head = fmt::format("{} {} {}\r\n", req.method, target, req.version);
  for (const auto& [name, value] : req.headers) {
    std::string lower = AsciiLower(name);
    if (lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
        lower == "proxy-authorization") {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  if (!proxyAuth.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", proxyAuth);
  head += "Connection: close\r\n\r\n";
  return head;
}

// The answer's head with its hop-by-hop fields replaced by "Connection: close".
std::string CloseHead(std::string_view head) {
  std::string out;
  size_t lineEnd = head.find("\r\n");
  out += head.substr(0, lineEnd + 2);
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) continue;
    std::string lower = AsciiLower(field.substr(0, field.find(':')));
    if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection") continue;
    out += std::string(field) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// ---- the user's proxy ----

enum class UpstreamKind { None, HTTP, Socks5, Socks5Host };

struct Upstream {
  UpstreamKind kind = UpstreamKind::None;
  Endpoint at;
  std::string user, password;
  bool hasAuth = false;
};

Result<Upstream> ParseUpstream(std::string_view proxy) {
  Upstream up;
  if (TrimSpace(proxy).empty()) return up;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(TrimSpace(proxy)).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return Fail("proxy: not a link");
  }
  // Copies the part and frees curl's string at once. A part that is absent comes back as nullopt,
  // which is how the defaults below take effect.
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string scheme = AsciiLower(part(CURLUPART_SCHEME).value_or("http"));
  if (scheme == "http")
    up.kind = UpstreamKind::HTTP;
  else if (scheme == "socks5")
    up.kind = UpstreamKind::Socks5;
  else if (scheme == "socks5h")
    up.kind = UpstreamKind::Socks5Host;
  else
    return Fail("proxy: unsupported scheme {}", scheme);
  std::string host = part(CURLUPART_HOST).value_or("");
  // Addresses are kept without brackets, the form inet_pton reads.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  up.at.host = AsciiLower(host);
  // Proxies listen on 1080 unless told otherwise.
  up.at.port = std::stoi(part(CURLUPART_PORT).value_or("1080"));
  if (up.at.host.empty()) return Fail("proxy: no host");
  auto user = part(CURLUPART_USER, CURLU_URLDECODE);
  auto password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  // Either part alone is enough: a user without a password still logs in, with an empty password.
  up.hasAuth = user.has_value() || password.has_value();
  up.user = user.value_or("");
  up.password = password.value_or("");
  return up;
}

enum class AddrClass { Public, Private, Blocked };

std::string LinkFor(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "http://[" + ip + "]/" : "http://" + ip + "/";
}

// The class of one numeric address, by the outbound guard's own rules.
AddrClass Classify(const std::string& ip) {
  std::string link = LinkFor(ip);
  // Blocked is tested first, so an address the guard refuses outright is never reported as merely
  // private, which allowPrivate would let in.
  if (auto st = netguard::CheckURL(Context(), link); !st) return AddrClass::Blocked;
  return netguard::IsPrivateURL(Context(), link) ? AddrClass::Private : AddrClass::Public;
}

bool IsNumeric(const std::string& host) {
  // The buffer has room for 16 bytes and so serves both families. inet_pton wants the full dotted
  // form, so "127.1" does not count as numeric; it goes to the resolver, and what comes back is
  // checked.
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

// ---- the proxy ----

struct GuardProxy::Impl {
  Settings settings;
  Upstream upstream;
  int listener = -1;
  int port = 0;
  // Nobody reads the byte written on stop, so the read end stays ready and wakes the acceptor as
  // well as connects still in progress.
  int stopPipe[2] = {-1, -1};
  std::thread acceptor;
  // Counts requests turned away with ErrBlocked, raised from many threads; failed lookups and
  // connects are not included.
  std::atomic<int> refused{0};

  struct Conn {
    std::thread thread;
    // Set as the thread's last act, after its Release. Accept can therefore join a finished thread
    // while holding mu without waiting for one that needs mu.
    std::atomic<bool> finished{false};
  };
  Mutex mu;
  std::list<std::unique_ptr<Conn>> conns GUARDED_BY(mu);
  std::set<int> openFds GUARDED_BY(mu);  // shut down on stop, to wake blocked reads and writes

  // Also runs when Start gives up halfway, hence the checks for descriptors still at -1 and for a
  // thread that never started. The order matters: the acceptor ends first so the list stops
  // growing, the connections are joined next, and the stop pipe is closed last because their
  // connects poll it.
  ~Impl() {
    if (stopPipe[1] >= 0) (void)::write(stopPipe[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    std::list<std::unique_ptr<Conn>> ending;
    {
      MutexLock lock(mu);
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
      ending.swap(conns);  // the acceptor has ended: no connection is added any more
    }
    for (auto& c : ending) c->thread.join();  // outside the lock, which their Release takes
    CloseFd(listener);
    CloseFd(stopPipe[0]);
    CloseFd(stopPipe[1]);
  }

  void Track(int fd) {
    MutexLock lock(mu);
    openFds.insert(fd);
  }
  // Takes the descriptor out of openFds before closing it. The other way round, the number could
  // be reused by a new socket in between, and the wrong entry would be erased or shut down.
  void Release(int& fd) {
    if (fd < 0) return;
    {
      MutexLock lock(mu);
      openFds.erase(fd);
    }
    CloseFd(fd);
  }

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // After an interrupted poll both revents are still the zeros set above, so the loop simply
      // starts over.
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      MutexLock lock(mu);
      // Finished connections are cleared out here, on the next accept, and before the count below,
      // so that they do not use up the limit.
      conns.remove_if([](const std::unique_ptr<Conn>& c) {
        if (!c->finished) return false;
        c->thread.join();
        return true;
      });
      if (conns.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      // Registered before the thread starts, so its Release finds the entry; Release also waits
      // for mu, which is held until the connection is in the list.
      openFds.insert(fd);
      auto conn = std::make_unique<Conn>();
      // The Conn lives on the heap, so this pointer stays valid when its owner moves into the list
      // or the list is swapped out; it is destroyed only after the join.
      Conn* raw = conn.get();
      conn->thread = std::thread([this, fd, raw] {
        int client = fd;
        Serve(client);
        Release(client);
        raw->finished = true;
      });
      conns.push_back(std::move(conn));
    }
  }

  // The addresses the target may be dialled at; ErrBlocked when the rules refuse it.
  Result<std::vector<std::string>> Admit(const std::string& host) {
    // Refused by name, before any lookup and whatever allowPrivate says.
    if (host == "localhost" || host.ends_with(".localhost")) return Fail(netguard::ErrBlocked);
    std::vector<std::string> addresses = IsNumeric(host)
                                             ? std::vector<std::string>{host}
                                             : settings.resolve(settings.ctx.WithTimeout(kLookupLimit), host);
    if (addresses.empty()) return Fail("no address for {}", host);
    std::vector<std::string> allowed;
    for (const std::string& ip : addresses) {
      AddrClass c = Classify(ip);
      // One bad address taints the name: it could be handed out on any later lookup.
      if (c == AddrClass::Blocked) return Fail(netguard::ErrBlocked);
      // A private address is left out without spoiling the name: with one public and one private
      // result and allowPrivate off, the public one is still dialled.
      if (c == AddrClass::Public || settings.allowPrivate) allowed.push_back(ip);
    }
    if (allowed.empty()) return Fail(netguard::ErrBlocked);
    return allowed;
  }

  // A connected socket to one of the addresses, or -1.
  int Dial(const std::vector<std::string>& addresses, int port) {
    for (const std::string& ip : addresses) {
      sockaddr_storage sa{};
      socklen_t len = 0;
      auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
      if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
      } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
      } else {
        continue;
      }
      // Non-blocking just for the connect, so that poll can limit it. Blocking mode is restored
      // before the return, because the send and receive helpers treat "would block" as failure.
      int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (ConnectWithin(fd, reinterpret_cast<sockaddr*>(&sa), len)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        Track(fd);
        return fd;
      }
      ::close(fd);
      if (settings.ctx.Done()) break;
    }
    return -1;
  }

  bool ConnectWithin(int fd, const sockaddr* sa, socklen_t len) {
    if (::connect(fd, sa, len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count())) <= 0) return false;
    // The proxy is stopping: give up even if the connect has just succeeded.
    if (fds[1].revents != 0) return false;
    int err = 0;
    socklen_t errLen = sizeof err;
    // Writable means the attempt has ended, not that it worked; the pending socket error tells
    // which.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
  }

  // Opens the path to the target: directly, or through the user's proxy. For a tunnel through an
  // HTTP proxy the proxy's refusal head is handed back in `refusal`.
  int Open(const ProxyRequest& req, const std::vector<std::string>& checked, std::string& refusal) {
    // Without a user proxy, the socket goes to one of the addresses Admit returned; the name is
    // not resolved a second time.
    if (upstream.kind == UpstreamKind::None) return Dial(checked, req.target.port);
    std::vector<std::string> at =
        IsNumeric(upstream.at.host)
            ? std::vector<std::string>{upstream.at.host}
            : settings.resolve(settings.ctx.WithTimeout(kLookupLimit), upstream.at.host);
    int fd = Dial(at, upstream.at.port);
    // A plain request through an HTTP proxy needs no handshake, as Serve sends it the full
    // address. A tunnel needs CONNECT first, and SOCKS needs its handshake for both.
    if (fd < 0) return -1;
    bool ok = upstream.kind == UpstreamKind::HTTP ? (!req.tunnel || HTTPTunnel(fd, req.target, refusal))
                                                  : Socks5Connect(fd, req.target, checked.front());
    if (!ok) Release(fd);
    // Serve takes a negative value as failure, so after a Release this depends on CloseFd leaving
    // fd negative.
    return fd;
  }

  std::string ProxyAuth() const {
    return upstream.hasAuth ? "Basic " + Base64(upstream.user + ":" + upstream.password) : "";
  }

  bool HTTPTunnel(int fd, const Endpoint& target, std::string& refusal) {
    std::string authority = Authority(target, false);
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (std::string auth = ProxyAuth(); !auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) return false;
    auto answer = ReadHead(fd);
    if (!answer) return false;
    // In "HTTP/1.1 200" the status starts at index 9, so a '2' there accepts any 2xx answer. The
    // size check keeps a short line from being read past its end.
    if (answer->first.size() > 9 && answer->first[9] == '2') return true;
    refusal = CloseHead(answer->first);
    return false;
  }

  bool Socks5Connect(int fd, const Endpoint& target, const std::string& checkedIP) {
    // Lengths are given because the bytes include zeros, at which a plain literal would be cut.
    // With credentials both login methods are offered, without them just the one that needs none.
    std::string hello =
        upstream.hasAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    std::string reply;
    if (!SendAll(fd, hello) || !ReadExactly(fd, reply, 2) || reply[0] != 5) return false;
    if (reply[1] == 2) {
      // Each length travels in a single byte, so 256 would wrap to 0 and garble the message.
      if (upstream.user.size() > 255 || upstream.password.size() > 255) return false;
      std::string auth = std::string(1, 1) + static_cast<char>(upstream.user.size()) + upstream.user +
                         static_cast<char>(upstream.password.size()) + upstream.password;
      if (!SendAll(fd, auth) || !ReadExactly(fd, reply, 2) || reply[1] != 0) return false;
    } else if (reply[1] != 0) {
      return false;
    }
    // socks5h lets the proxy resolve the name; plain socks5 gets the address we checked.
    std::string request("\x05\x01\x00", 3);
    // Large enough for both families; for IPv4 just the first four bytes are filled and sent.
    in6_addr addr{};
    if (upstream.kind == UpstreamKind::Socks5Host && !IsNumeric(target.host)) {
      if (target.host.size() > 255) return false;
      request += '\x03';
      request += static_cast<char>(target.host.size());
      request += target.host;
    } else if (inet_pton(AF_INET, checkedIP.c_str(), &addr) == 1) {
      request += '\x01';
      request.append(reinterpret_cast<const char*>(&addr), 4);
    } else if (inet_pton(AF_INET6, checkedIP.c_str(), &addr) == 1) {
      request += '\x04';
      request.append(reinterpret_cast<const char*>(&addr), 16);
    } else {
      return false;
    }
    // High byte first: port 443 goes out as 0x01 0xBB.
    request += static_cast<char>(target.port >> 8);
    request += static_cast<char>(target.port & 0xFF);
    if (!SendAll(fd, request) || !ReadExactly(fd, reply, 4) || reply[1] != 0) return false;
    std::string rest;
    // The reply ends with an address of varying size and a two-byte port. They are not used but
    // must be read off, or Relay would hand them to the browser as the server's first bytes.
    switch (reply[3]) {
      case 1:
        return ReadExactly(fd, rest, 4 + 2);
      case 4:
        return ReadExactly(fd, rest, 16 + 2);
      case 3:
        if (!ReadExactly(fd, rest, 1)) return false;
        // The length byte is unsigned: 200 read as a plain char could turn negative and give a
        // wrong count.
        return ReadExactly(fd, rest, static_cast<unsigned char>(rest[0]) + 2);
      default:
        return false;
    }
  }

  // Handles one request from start to end: read and parse the head, check the host, open the path,
  // then relay. Nothing is dialled before Admit has agreed. The thread that calls this releases
  // the client socket; the server socket is released here.
  void Serve(int client) {
    timeval limit{.tv_sec = std::chrono::seconds(kHeadTimeout).count(), .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto head = ReadHead(client);
    // No answer is sent for a head that never became complete; the connection is just closed.
    if (!head) return;
    auto req = ParseRequest(head->first);
    if (!req) {
      SendAll(client, Answer(400, "Bad Request", "bad proxy request"));
      return;
    }
    auto checked = Admit(req->target.host);
    if (!checked) {
      bool blocked = IsError(checked.error(), netguard::ErrBlocked);
      if (blocked) ++refused;
      SendAll(client, blocked ? Answer(403, "Forbidden", checked.error().Text())
                              : Answer(502, "Bad Gateway", checked.error().Text()));
      return;
    }
    std::string refusal;
    int server = Open(*req, *checked, refusal);
    if (server < 0) {
      // If the user's proxy refused the tunnel, the browser sees that proxy's own status instead
      // of a general 502.
      SendAll(client, !refusal.empty() ? refusal : Answer(502, "Bad Gateway", "connect failed"));
      return;
    }
    // A zero timeout means no limit.
    timeval none{};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    bool sent = req->tunnel
                    ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                    : SendAll(server, ForwardHead(*req, upstream.kind == UpstreamKind::HTTP, ProxyAuth()));
    // The bytes read along with the head go out first, ahead of anything Relay copies, to keep the
    // stream in order. If there are none, SendAll succeeds at once.
    if (sent && SendAll(server, head->second)) Relay(client, server, !req->tunnel);
    Release(server);
  }

  // Copies both ways until both sides are done. For a plain request the answer's head is
  // rewritten on its way back, so the browser does not reuse the connection for another host.
  void Relay(int client, int server, bool rewriteAnswerHead) {
    std::string pendingHead;
    // Tunnel bytes are opaque, so for them the head counts as done from the start.
    bool headDone = !rewriteAnswerHead;
    bool clientOpen = true, serverOpen = true;
    char buf[65536];
    while (serverOpen) {
      // A negative descriptor is left out of the poll once the browser's side has closed.
      pollfd fds[2] = {{server, POLLIN, 0}, {clientOpen ? client : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          // The browser may finish sending while the answer is still coming. Just the sending half
          // towards the server is closed, and the loop goes on until the server ends or a send
          // fails.
          clientOpen = false;
          ::shutdown(server, SHUT_WR);
        } else if (!SendAll(server, std::string_view(buf, static_cast<size_t>(n)))) {
          return;
        }
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          serverOpen = false;
          // The server closed before its head was complete; the browser still gets what had
          // arrived.
          if (!headDone) SendAll(client, pendingHead);
          continue;
        }
        std::string_view data(buf, static_cast<size_t>(n));
        if (!headDone) {
          pendingHead.append(data);
          size_t end = pendingHead.find("\r\n\r\n");
          // The blank line may arrive split over two reads, so the search runs over all the bytes
          // collected so far. Past kMaxHead the wait ends and the bytes go on unchanged.
          if (end == std::string::npos && pendingHead.size() <= kMaxHead) continue;
          headDone = true;
          std::string out =
              end == std::string::npos
                  ? pendingHead
                  : CloseHead(std::string_view(pendingHead).substr(0, end + 4)) + pendingHead.substr(end + 4);
          if (!SendAll(client, out)) return;
          continue;
        }
        if (!SendAll(client, data)) return;
      }
    }
  }
};

GuardProxy::GuardProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it; this is what runs the
// shutdown above.
GuardProxy::~GuardProxy() = default;

int GuardProxy::Port() const { return impl_->port; }
int GuardProxy::Refused() const { return impl_->refused; }

// Each early return destroys impl, which closes whatever was opened so far. The acceptor starts
// last, once the settings, listener and port it and its connections use are in place.
Result<std::unique_ptr<GuardProxy>> GuardProxy::Start(Settings settings) {
  auto impl = std::make_unique<Impl>();
  // Parsed before settings is moved away, and before any socket exists, so a bad proxy setting
  // fails first.
  impl->upstream = TRY(ParseUpstream(settings.upstream));
  if (!settings.resolve) settings.resolve = netguard::SystemResolver();
  impl->settings = std::move(settings);
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return Fail("guard proxy: {}", ErrnoText(errno));
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return Fail("guard proxy: {}", ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Loopback only, so other machines cannot connect. The port stays 0, which lets the system pick
  // a free one; getsockname then tells which.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(impl->listener, 64) != 0 ||
      ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail("guard proxy: {}", ErrnoText(errno));
  }
  impl->port = ntohs(sa.sin_port);
  // The thread keeps the address of the Impl itself, which does not change when the unique_ptr is
  // moved into the GuardProxy.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<GuardProxy>(new GuardProxy(std::move(impl)));
}

}  // namespace orvane::fetch
