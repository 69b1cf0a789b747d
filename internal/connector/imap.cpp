/*
 * Opens a mailbox over IMAP on a TLS connection and runs commands on it one at a time. IMAPConnect
 * sets the order: DialTLS connects the socket and verifies the certificate, the greeting is read,
 * then Exec sends LOGIN and SELECT. Exec writes a tagged command and collects answer lines until
 * the one with its tag; ReadLine and Fill feed it from one buffer, buf_, whose unread part starts
 * at pos_. A deadline set on the stream covers all reads and writes until the next one is set.
 * Limits on lines, literals and whole answers bound what a server can make the client hold.
 */
#include "connector/imap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "connector/util.h"

namespace orvane::connector {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 65536;
constexpr size_t kMaxLiteral = 32 << 20;
// A server owes us line ends and an end to each answer: a line (literals aside) longer than
// kMaxLine, or one command's answer longer than kMaxAnswer in all, ends the command.
constexpr size_t kMaxLine = 8 << 20;
constexpr size_t kMaxAnswer = 64 << 20;

std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Owns socket, context and session. The socket is blocking, and Arm gives it the time left before
// each OpenSSL call, so a slow peer cannot stretch the deadline. interrupted_ is atomic but
// deadline_ is plain, so SetDeadline belongs to the thread that reads and writes.
class TLSStream final : public IMAPStream {
 public:
  TLSStream(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TLSStream() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  void SetDeadline(TimePoint deadline) override { deadline_ = deadline; }

  void Interrupt() override {
    // shutdown wakes a blocked read while the descriptor stays ours until the destructor; closing
    // it here could let its number be reused under a running read.
    if (!interrupted_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // Returns 0 when the peer closed the TLS session in order. An expired socket time-out comes back
  // as a wish to retry, and the next Arm then reports it.
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      TRY(Arm());
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (got > 0) return static_cast<size_t>(got);
      int e = SSL_get_error(ssl_, got);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      return Fail(IOError("read"));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      TRY(Arm());
      size_t written = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      return Fail(IOError("write"));
    }
    return Ok();
  }

  // The handshake, within the dial's deadline.
  Status Handshake() {
    while (true) {
      TRY(Arm());
      int rc = SSL_connect(ssl_);
      if (rc == 1) return Ok();
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      // Asked first, so a refused certificate is reported with its reason and not as a general
      // handshake failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return Fail("tls: {}", X509_verify_cert_error_string(verify));
      return Fail(IOError("tls handshake"));
    }
  }

 private:
  // The socket's time-outs set to what is left before the deadline.
  Status Arm() {
    if (interrupted_.load()) return Fail("use of closed network connection");
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - SteadyClock::now());
    if (left.count() <= 0) return Fail("i/o timeout");
    // 2,500,000 microseconds become 2 s and 500,000 µs. A timeval of zero would mean no time-out
    // at all.
    timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
               .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return Ok();
  }
  Error IOError(std::string_view op) {
    int saved = errno;
    if (interrupted_.load()) return Error("use of closed network connection");
    if (saved == EAGAIN || saved == EWOULDBLOCK || SteadyClock::now() >= deadline_)
      return Error("i/o timeout");
    std::string detail =
        ERR_peek_error() != 0 ? SSLErrorText() : (saved != 0 ? std::strerror(saved) : "connection closed");
    return Error(fmt::format("{}: {}", op, detail));
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  TimePoint deadline_ = SteadyClock::now() + std::chrono::seconds(30);
  std::atomic<bool> interrupted_{false};
};

// Tries the resolved addresses one after another within one shared deadline and reports the last
// failure. The caller owns the returned descriptor.
Result<int> ConnectTCP(const std::string& host, int port, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Fail("lookup {}: {}", host, gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(res, freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // In non-blocking mode connect returns at once with EINPROGRESS, and poll can limit the wait.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (rc == 1) {
        // A socket turns writable when connect fails as well; SO_ERROR tells which it was, and
        // errno carries it to the message below.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        rc = soErr == 0 ? 0 : -1;
        errno = soErr;
      } else {
        if (rc == 0) errno = ETIMEDOUT;
        rc = -1;
      }
    }
    // Blocking again, since TLSStream's time-outs rely on a blocking socket.
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    last = errno == ETIMEDOUT ? "i/o timeout" : std::strerror(errno);
    ::close(fd);
  }
  return Fail("dial tcp {}: {}", host, last);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The size of a literal marker "{N}" at the very end of the line, or nothing.
std::optional<size_t> LiteralMarker(std::string_view line, size_t& markerStart) {
  // "BODY[] {42}" gives 42 with markerStart 7; "{}" and "{4+}" are no markers.
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos || open + 2 > line.size() - 1) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > kMaxLiteral) continue;  // already too large; keep checking the digits
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  markerStart = open;
  return n;
}

}  // namespace

Result<std::unique_ptr<IMAPStream>> DialTLS(const TLSDialOptions& options) {
  auto deadline = SteadyClock::now() + options.timeout;
  int fd = TRY(ConnectTCP(options.host, options.port, deadline));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    ::close(fd);
    return Fail("tls: {}", SSLErrorText());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!options.extraCA.empty()) SSL_CTX_load_verify_locations(ctx, options.extraCA.c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  // Made before ssl is checked, so that its destructor releases everything on each return from
  // here on; it accepts a null ssl.
  auto stream = std::make_unique<TLSStream>(fd, ctx, ssl);
  if (!ssl) return Fail("tls: {}", SSLErrorText());
  SSL_set_fd(ssl, fd);
  // An address is checked against the certificate's IP entries and gets no server name, which TLS
  // defines for host names only. Without SSL_set1_host, a certificate for some other name from a
  // known authority would pass.
  if (IsIPLiteral(options.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, options.host.c_str());
    SSL_set1_host(ssl, options.host.c_str());
  }
  stream->SetDeadline(deadline);
  TRY(stream->Handshake());
  return std::unique_ptr<IMAPStream>(std::move(stream));
}

// The text a"b becomes "a\"b". Line breaks pass unchanged; Exec refuses them.
std::string IMAPQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Drops the bytes already used and sets pos_ to 0, so an absolute offset into buf_ held across a
// call no longer fits.
Status IMAPClient::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kBufferSize];
  size_t got = TRY(stream_->Read(chunk, sizeof chunk));
  if (got == 0) return Fail("EOF");
  buf_.append(chunk, got);
  return Ok();
}

Result<std::string> IMAPClient::ReadLine() {
  size_t scanned = pos_;
  while (true) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return line;
    }
    // The unread bytes hold no line end, so the search goes on behind them. Fill is about to move
    // them to the front: with pos_ 100 and 130 bytes held, that place is 30, not 130.
    scanned = buf_.size() - pos_;
    if (scanned > kMaxLine) return Fail("IMAP 响应行过长");
    TRY(Fill());
    // Fill moved the unread bytes to the front.
  }
}

Result<std::vector<IMAPResponse>> IMAPClient::Exec(std::string_view command) {
  // A line break would end the command early and make the server read the rest as another one.
  if (HasLineBreak(command)) return Fail("IMAP 命令包含非法字符");
  ++n_;
  std::string tag = "A" + std::to_string(n_);
  stream_->SetDeadline(SteadyClock::now() + commandTimeout);
  TRY(stream_->Write(tag + " " + std::string(command) + "\r\n"));
  std::vector<IMAPResponse> out;
  std::string prefix = tag + " ";
  size_t total = 0;
  while (true) {
    std::string line = TRY(ReadLine());
    total += line.size();
    std::string literal;
    size_t markerStart = 0;
    // A marker is followed by exactly that many raw bytes, then the line goes on. "* 1 FETCH
    // (BODY[] {5}", five bytes and ")" give the line "* 1 FETCH (BODY[] )" and the five bytes in
    // literal. The rest may end in another marker, hence the loop; several literals are joined
    // without a separator.
    while (auto size = LiteralMarker(line, markerStart)) {
      // After an early return like this the rest of the answer is still to come, and a later Exec
      // would collect it as its own.
      if (*size > kMaxLiteral) return Fail("邮件过大");
      total += *size;
      if (total > kMaxAnswer) return Fail("IMAP 响应过大");
      size_t have = buf_.size() - pos_;
      while (have < *size) {
        TRY(Fill());
        have = buf_.size() - pos_;
      }
      literal.append(buf_, pos_, *size);
      pos_ += *size;
      line.resize(markerStart);
      std::string more = TRY(ReadLine());
      total += more.size();
      line += more;
      if (line.size() > kMaxLine) return Fail("IMAP 响应行过长");
    }
    if (total > kMaxAnswer) return Fail("IMAP 响应过大");
    if (line.starts_with(prefix)) {
      // A refusal's text starts with the server's "NO" or "BAD", on which IMAPConnect depends. The
      // space in prefix keeps "A1" from matching "A12".
      std::string rest = line.substr(prefix.size());
      if (rest.starts_with("OK")) return out;
      return Fail("{}", rest);
    }
    out.push_back(IMAPResponse{std::move(line), std::move(literal)});
  }
}

// Sends the farewell without waiting for an answer and ignores a failure. Interrupt then ends the
// stream, so the client cannot run commands afterwards.
void IMAPClient::Logout() {
  stream_->SetDeadline(SteadyClock::now() + std::chrono::seconds(3));
  (void)stream_->Write("ZZ LOGOUT\r\n");
  stream_->Interrupt();
}

Result<std::unique_ptr<IMAPClient>> IMAPConnect(const Instance& inst, const std::string& extraCA) {
  std::string host(TrimSpace(SettingOf(inst.settings, "imap_host")));
  int port = 993;
  {
    std::string p(TrimSpace(SettingOf(inst.settings, "imap_port")));
    try {
      size_t used = 0;
      int v = p.empty() ? 0 : std::stoi(p, &used);
      // An empty, zero, negative or partly numeric port such as "143x" leaves 993 in place.
      if (used == p.size() && v > 0) port = v;
    } catch (const std::exception&) {
    }
  }
  auto stream = DialTLS({.host = host, .port = port, .extraCA = extraCA});
  if (!stream) return Fail(Prefixed("连接 IMAP 失败：", stream.error()));
  auto client = std::make_unique<IMAPClient>(std::move(*stream));
  // The server speaks first. Left unread, the greeting would end up among the answers to LOGIN.
  client->Stream().SetDeadline(SteadyClock::now() + std::chrono::seconds(30));
  TRY(client->ReadLine());  // the greeting; its content does not matter

  std::string user(TrimSpace(SettingOf(inst.settings, "username")));
  std::string password = SettingOf(inst.secrets, "password");
  if (HasLineBreak(user) || HasLineBreak(password)) return Fail(FatalError("账号或密码包含非法字符"));
  auto login = client->Exec("LOGIN " + IMAPQuote(user) + " " + IMAPQuote(password));
  if (!login) {
    std::string text = login.error().Text();
    // A refusal by the server becomes a FatalError; a failed connection, such as "i/o timeout", is
    // passed on as it came.
    if (text.starts_with("NO") || text.starts_with("BAD")) {
      return Fail(FatalError("邮箱登录失败（请检查账号与授权码）：" + text));
    }
    return Fail(login.error());
  }
  std::string folder = SettingOf(inst.settings, "folder");
  if (folder.empty()) folder = "INBOX";
  auto selected = client->Exec("SELECT " + IMAPQuote(folder));
  if (!selected) {
    client->Logout();
    return Fail(Prefixed("打开文件夹 " + folder + " 失败：", selected.error()));
  }
  return client;
}

}  // namespace orvane::connector
