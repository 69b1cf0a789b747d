// WebSocket connections on Beast. The dial runs its steps (name lookup, TCP, the proxy's tunnel,
// TLS, the opening handshake) one after another on a private I/O context in the dialling task,
// under one deadline; afterwards the connection's own I/O thread runs every read, write and ping,
// so the TLS state is only ever touched from one thread.
//
// The WebSocket code is compiled once, over one byte-stream type that hides whether TCP or TLS
// over TCP carries it, and the dial's steps all complete into one handler type: Beast's
// operations are templates over the stream and the handler, and one copy per transport and per
// call site made this file the most expensive one of the build to compile.
#include "connector/ws.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "connector/util.h"
#include "secret/secret.h"

namespace orvane::connector {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using ErrorCode = beast::error_code;
using SteadyClock = std::chrono::steady_clock;

// 8 × 1,048,576 = 8,388,608 bytes. Beast fails a read whose message grows beyond this.
constexpr size_t kReadLimit = 8 << 20;
// Bounds a write, and a ping together with its answer. Reads have no such limit.
constexpr auto kWriteLimit = std::chrono::seconds(15);

// A target or a proxy taken apart by Split. A part the URL lacks is an empty string, so callers
// fill in the default port themselves.
struct Endpoint {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string user;
  std::string password;
  std::string target;  // path and query
};

std::optional<Endpoint> Split(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag admits schemes that the linked curl may not support itself; Dial decides which ones
  // are acceptable.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  Endpoint e{.scheme = part(CURLUPART_SCHEME),
             .host = part(CURLUPART_HOST),
             .port = part(CURLUPART_PORT),
             .user = part(CURLUPART_USER, CURLU_URLDECODE),
             .password = part(CURLUPART_PASSWORD, CURLU_URLDECODE)};
  if (e.host.empty()) return std::nullopt;
  // "[::1]" becomes "::1": make_address and the resolver want the bare address, and HostPort puts
  // the brackets back.
  if (e.host.starts_with("[")) e.host = e.host.substr(1, e.host.size() - 2);
  e.target = part(CURLUPART_PATH);
  if (e.target.empty()) e.target = "/";
  std::string query = part(CURLUPART_QUERY);
  if (!query.empty()) e.target += "?" + query;
  return e;
}

// A colon in the host can only mean an IPv6 address here, so "::1" and "443" give "[::1]:443",
// while "a.example" stays without brackets.
std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// The environment's proxy for a target, as HTTP clients read it; empty for none.
std::string EnvironmentProxy(bool secure, std::string_view host) {
  auto env = [](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      // A variable set to an empty value counts as unset, so the next name is tried.
      if (const char* v = std::getenv(n); v && *v) return v;
    }
    return "";
  };
  std::string proxy = secure ? env({"HTTPS_PROXY", "https_proxy"}) : env({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || IsLoopbackHost(host)) return "";
  // The view points into a thread-local string, which outlives the lambda. It holds until the next
  // call on the same thread overwrites that string.
  std::string_view noProxy = [&] {
    static thread_local std::string keep;
    keep = env({"NO_PROXY", "no_proxy"});
    return std::string_view(keep);
  }();
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string_view entry = TrimSpace(noProxy.substr(0, comma));
    if (entry == "*") return "";
    // Strips a port, so "example.com:8080" exempts the host on every port. The check that the last
    // colon is also the first keeps a bare IPv6 address such as "::1" whole.
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos &&
                                       entry.find(']') == std::string_view::npos &&
                                       entry.find(':') == colon) {
      entry = entry.substr(0, colon);
    }
    // ".example.com" is treated like "example.com", so it covers the domain itself as well as its
    // subdomains.
    if (entry.starts_with(".")) entry.remove_prefix(1);
    // A suffix counts only at a label boundary. With the entry "example.com" (11 characters),
    // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches; "badexample.com" has a "d"
    // at index 2 and does not.
    if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                             host[host.size() - entry.size() - 1] == '.'))) {
      return "";
    }
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  // Split rejects a text without a scheme, so "proxy:3128" is read as an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The completion of every step of the dial: one type for all of them, so each operation is
// compiled once. The error code comes first; what follows it is not needed.
struct StepDone {
  // Points at a local of Stepper::Step, which keeps running the context until the result is set or
  // no work is left.
  std::optional<ErrorCode>* result;
  template <typename... Rest>
  void operator()(ErrorCode ec, Rest&&...) const {
    *result = ec;
  }
};

// Runs the I/O context in this task until `done`, the deadline or the end of ctx; the last two
// close the socket, which makes the pending operation fail.
class Stepper {
 public:
  Stepper(net::io_context& ioc, Tcp::socket& socket, const Context& ctx, SteadyClock::time_point deadline)
      : ioc_(ioc), socket_(&socket), ctx_(ctx), deadline_(deadline) {}

  // The socket moved into a new layer: that one is what a time-out must close.
  void Rebind(Tcp::socket& socket) { socket_ = &socket; }

  // start(done) begins one operation that completes into done.
  ErrorCode Step(const std::function<void(StepDone)>& start) {
    // The handlers below refer to these locals, so none may still be queued when Step returns; the
    // poll near the end sees to that.
    std::optional<ErrorCode> result;
    bool timedOut = false;
    // A new timer for each step, but set to the same absolute deadline, so time spent in one step
    // is lost to the later ones.
    net::steady_timer timer(ioc_);
    timer.expires_at(deadline_);
    timer.async_wait([&](ErrorCode ec) {
      if (ec) return;
      timedOut = true;
      ErrorCode ignored;
      socket_->close(ignored);
    });
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    // The callback runs in whichever thread ends the context, or right here if it has already
    // ended. It therefore only sets an atomic flag and posts the close, leaving the socket to the
    // thread that runs the I/O context.
    onStop.emplace(ctx_.Token(), std::function<void()>([this, cancelled] {
                     cancelled->store(true);
                     net::post(ioc_, [this, cancelled] {
                       ErrorCode ignored;
                       socket_->close(ignored);
                     });
                   }));
    start(StepDone{&result});
    // A context that ran out of work stays stopped, and run_one would then return 0 at once.
    ioc_.restart();
    while (!result && ioc_.run_one() > 0) {
    }
    // Destroying the callback waits for one that is running in another thread, so nothing more can
    // be posted after this line.
    onStop.reset();
    timer.cancel();
    ioc_.restart();
    // Runs what is still queued, namely the cancelled timer's handler and perhaps a posted close.
    // Both use this frame or this object and must not be left for a later step.
    ioc_.poll();
    // Checked after the poll and ahead of the result: a step may have succeeded just as the socket
    // was closed, and the socket is then of no use to the next step.
    if (cancelled->load() || ctx_.Done()) return net::error::operation_aborted;
    if (timedOut) return net::error::timed_out;
    return result.value_or(net::error::operation_aborted);
  }

  // Turns a failed step into the message for the caller. The context's own error goes first, since
  // a cancelled step otherwise shows up as a mere aborted operation.
  Error Why(ErrorCode ec, std::string_view what) const {
    if (auto st = ctx_.Err(); !st) return st.error();
    if (ec == net::error::timed_out) return Error(fmt::format("{}: i/o timeout", what));
    return Error(fmt::format("{}: {}", what, ec.message()));
  }

 private:
  net::io_context& ioc_;
  // A pointer because the socket object changes when the stream is moved into TLS or into the
  // WebSocket.
  Tcp::socket* socket_;
  const Context& ctx_;
  SteadyClock::time_point deadline_;
};

// Asks an HTTP proxy for a raw connection to the target. On success the stream carries the
// target's bytes, and TLS or the WebSocket handshake can start on it.
Status ConnectTunnel(Stepper& step, beast::tcp_stream& stream, const Endpoint& proxy,
                     const Endpoint& target) {
  std::string authority = HostPort(target.host, target.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.user.empty()) {
    req.set(http::field::proxy_authorization,
            "Basic " + secret::EncodeBase64(proxy.user + ":" + proxy.password));
  }
  // The operation refers to the request without copying it; that works because Step returns only
  // after the operation has ended.
  if (auto ec = step.Step([&](auto h) { http::async_write(stream, req, h); }))
    return Fail(step.Why(ec, "proxy"));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  if (auto ec = step.Step([&](auto h) { http::async_read_header(stream, buf, parser, h); })) {
    return Fail(step.Why(ec, "proxy"));
  }
  int status = parser.get().result_int();
  if (status != 200) return Fail("proxy: CONNECT answered {}", status);
  // The header read may take in more bytes than the header. The next layer reads from the stream
  // and not from this buffer, so such bytes would be lost to it; the dial fails instead.
  if (buf.size() != 0) return Fail("proxy: unexpected data after the CONNECT answer");
  return Ok();
}

// Runs the SOCKS5 exchange: method choice, optional login, connect request, reply. Each reply is
// read to its exact length, so no byte of the target's traffic is consumed here.
Status SocksTunnel(Stepper& step, beast::tcp_stream& stream, const Endpoint& proxy, const Endpoint& target) {
  // Sends `out`, then reads exactly `want` bytes. An empty `out` or a zero `want` skips that half,
  // which lets a reply of variable length be read in pieces.
  auto exchange = [&](std::string out, size_t want) -> Result<std::string> {
    if (!out.empty()) {
      if (auto ec = step.Step([&](auto h) { net::async_write(stream, net::buffer(out), h); })) {
        return Fail(step.Why(ec, "socks5"));
      }
    }
    std::string in(want, '\0');
    if (want > 0) {
      if (auto ec = step.Step([&](auto h) { net::async_read(stream, net::buffer(in), h); })) {
        return Fail(step.Why(ec, "socks5"));
      }
    }
    return in;
  };
  bool auth = !proxy.user.empty();
  // The lengths are given because the text holds zero bytes: built from the bare literal, the
  // second string would end after two bytes. The login method is offered only when there is a user
  // name.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  std::string choice = TRY(exchange(hello, 2));
  if (choice[0] != 5) return Fail("socks5: not a SOCKS5 proxy");
  // A proxy that picks the login method without having been offered it falls through to the next
  // branch and fails there.
  if (choice[1] == 2 && auth) {
    // Each length travels in one byte.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) return Fail("socks5: credentials too long");
    // For "bob" and "pw" this is 1, 3, "bob", 2, "pw": 8 bytes in all.
    std::string login = std::string(1, '\x01') + static_cast<char>(proxy.user.size()) + proxy.user +
                        static_cast<char>(proxy.password.size()) + proxy.password;
    std::string answer = TRY(exchange(login, 2));
    if (answer[1] != 0) return Fail("socks5: the proxy refused the credentials");
  } else if (choice[1] != 0) {
    return Fail("socks5: no acceptable authentication method");
  }
  std::string req("\x05\x01\x00", 3);
  ErrorCode ec;
  // Only tests whether the host is a literal address. A name is not resolved here but passed on
  // for the proxy to look up, for socks5 and socks5h alike.
  auto addr = net::ip::make_address(target.host, ec);
  if (!ec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && addr.is_v6()) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (target.host.size() > 255) return Fail("socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  int port = std::atoi(target.port.c_str());
  // High byte first: 443 is 0x01BB and goes out as 0x01, 0xBB.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  // The first four bytes hold the outcome and the address type, which tells how much is still to
  // come.
  std::string head = TRY(exchange(req, 4));
  if (head[0] != 5) return Fail("socks5: malformed reply");
  if (head[1] != 0) return Fail("socks5: connect refused by the proxy (code {})", static_cast<int>(head[1]));
  size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::string len = TRY(exchange("", 1));
      // The cast keeps a length above 127 from turning negative where char is signed. A name of 11
      // bytes leaves 11 + 2 = 13 to read, the 2 being the port.
      rest = static_cast<unsigned char>(len[0]) + 2;
      break;
    }
    default:
      return Fail("socks5: malformed reply");
  }
  // The address in the reply is not used, but it has to be read off the stream, or the next layer
  // would take it for the target's first bytes.
  TRY(exchange("", rest));
  return Ok();
}

// A move-only completion handler of the given signature behind one type, so the transports'
// operations are compiled once whatever the WebSocket operation waiting on them.
template <typename... Args>
class AnyHandler {
 public:
  template <typename Handler>
  explicit AnyHandler(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  // May be called once: the handler is moved out first, so it can start a new operation or outlive
  // this object while it runs, and a second call would find a null pointer.
  void operator()(Args... args) {
    auto impl = std::move(impl_);
    impl->Call(args...);
  }

 private:
  // The usual type erasure: a virtual call hides the concrete handler. The wrapper exposes no
  // associated executor or allocator of that handler, so completions run on the stream's own
  // executor, which here is the connection's single I/O context.
  struct Base {
    virtual ~Base() = default;
    virtual void Call(Args... args) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void Call(Args... args) override { handler(args...); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

using IoHandler = AnyHandler<ErrorCode, size_t>;
using TeardownHandler = AnyHandler<ErrorCode>;

// The bytes under the WebSocket: TCP, or TLS over TCP.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual beast::tcp_stream& TcpStream() = 0;
  virtual void ReadSome(std::vector<net::mutable_buffer> buffers, IoHandler done) = 0;
  virtual void WriteSome(std::vector<net::const_buffer> buffers, IoHandler done) = 0;
  // The transport's end of the closing handshake, as Beast does it for the stream type.
  virtual void Teardown(beast::role_type role, TeardownHandler done) = 0;
};

template <typename Stream>
class TransportOf final : public Transport {
 public:
  explicit TransportOf(Stream stream) : stream_(std::move(stream)) {}
  beast::tcp_stream& TcpStream() override { return beast::get_lowest_layer(stream_); }
  void ReadSome(std::vector<net::mutable_buffer> buffers, IoHandler done) override {
    stream_.async_read_some(std::move(buffers), std::move(done));
  }
  void WriteSome(std::vector<net::const_buffer> buffers, IoHandler done) override {
    stream_.async_write_some(std::move(buffers), std::move(done));
  }
  void Teardown(beast::role_type role, TeardownHandler done) override {
    using websocket::async_teardown;
    // Called without a namespace so that the overload belonging to the stream's type is found: the
    // one for TLS ends the TLS session too, the one for TCP just the socket.
    async_teardown(role, stream_, std::move(done));
  }

 private:
  Stream stream_;
};

// Copies the buffer descriptors (pointer and size), not the bytes, which stay with the operation
// that passed them. It gives the transports one sequence type whatever Beast hands in.
template <typename Buffer, typename Buffers>
std::vector<Buffer> BufferList(const Buffers& buffers) {
  std::vector<Buffer> out;
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
    out.push_back(Buffer(*it));
  }
  return out;
}

// The stream the WebSocket runs on. Its lowest layer is the TCP stream, whatever the transport,
// so Beast's close on a time-out and the connection's own close reach the socket.
class ByteStream {
 public:
  using executor_type = net::io_context::executor_type;

  ByteStream(net::io_context& ioc, std::unique_ptr<Transport> transport)
      : executor_(ioc.get_executor()), transport_(std::move(transport)) {}

  executor_type get_executor() { return executor_; }
  // beast::get_lowest_layer follows next_layer, so it passes through this type to the TCP stream
  // inside the transport.
  beast::tcp_stream& next_layer() { return transport_->TcpStream(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    transport_->ReadSome(BufferList<net::mutable_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    transport_->WriteSome(BufferList<net::const_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }

  // Found by argument-dependent lookup when Beast tears down the WebSocket; the transport then
  // does it for its real stream type.
  template <typename Handler>
  friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.transport_->Teardown(role, TeardownHandler(std::forward<Handler>(handler)));
  }

 private:
  executor_type executor_;
  // On the heap, so the socket keeps its address when this object moves into the WebSocket stream
  // and on into the connection.
  std::unique_ptr<Transport> transport_;
};

// A connection whose I/O thread starts only once everything the dial left behind is gone.
class StartableConn : public WSConn {
 public:
  // Call it once, after the dial's other objects on the I/O context are destroyed. Until then
  // posted reads and writes would not run and their callers would wait.
  virtual void Start() = 0;
};

// Callers in other threads post each operation to the I/O thread and block on a future in Finish.
// A failed deadline or an ended context closes the whole connection, not just the one call.
class Conn final : public StartableConn {
 public:
  Conn(std::unique_ptr<net::io_context> ioc, websocket::stream<ByteStream> ws)
      : ioc_(std::move(ioc)), ws_(std::move(ws)), work_(net::make_work_guard(*ioc_)) {
    // The dial counts as the first sign of life, so Idle starts from zero rather than from the
    // clock's epoch.
    lastRead_.store(SteadyClock::now().time_since_epoch().count());
    // Beast calls this on the I/O thread while a read is in progress. Without a pending Read no
    // pong is noticed and Ping times out.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      MutexLock lock(pongMu_);
      ++pongs_;
      pongCv_.notify_all();
    });
  }

  void Start() override {
    // The dial's last poll can leave the context stopped, and run would then return at once.
    ioc_->restart();
    thread_ = std::thread([this] { ioc_->run(); });
  }

  ~Conn() override {
    // The close is posted before the work guard goes: pending operations fail, run finds nothing
    // left to do and returns, and the join can finish.
    Close();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Status Write(const Context& ctx, MessageType type, std::string_view data) override {
    MutexLock lock(writeMu_);
    // Checked under the lock, so a writer that queued behind a failing one sees the closed
    // connection.
    if (closed_.load()) return Fail("websocket: use of closed connection");
    auto buf = std::make_shared<std::string>(data);
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto fut = done->get_future();
    // The frame type is stream state, so it is set on the I/O thread in the same task that starts
    // the write.
    net::post(*ioc_, [this, buf, done, text = type == MessageType::Text] {
      ws_.text(text);
      ws_.async_write(net::buffer(*buf), [buf, done](ErrorCode ec, size_t) { done->set_value(ec); });
    });
    // The lock is held until the write has ended, so frames of two messages never mix. The 15
    // seconds start here, after any wait for the lock.
    return Finish(ctx, fut, SteadyClock::now() + kWriteLimit, "write");
  }

  // Takes no lock: it relies on a single reader, as readBuf_ and Beast's stream allow one read at
  // a time. If ctx ends during the read, the connection is closed with it.
  Result<WSMessage> Read(const Context& ctx) override {
    if (closed_.load()) return Fail("websocket: use of closed connection");
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto fut = done->get_future();
    auto text = std::make_shared<bool>(false);
    net::post(*ioc_, [this, done, text] {
      readBuf_.clear();
      ws_.async_read(readBuf_, [this, done, text](ErrorCode ec, size_t) {
        *text = ws_.got_text();
        done->set_value(ec);
      });
    });
    TRY(Finish(ctx, fut, std::nullopt, "read"));
    lastRead_.store(SteadyClock::now().time_since_epoch().count());
    // The future's result orders this after the I/O thread's writes, so the flag and the buffer
    // can be used in the caller's thread.
    return WSMessage{*text ? MessageType::Text : MessageType::Binary,
                     beast::buffers_to_string(readBuf_.data())};
  }

  Status Ping(const Context& ctx) override {
    uint64_t before;
    {
      MutexLock lock(pongMu_);
      // Taken before the ping is sent, so an answer that arrives before the wait below begins
      // still counts.
      before = pongs_;
    }
    auto deadline = SteadyClock::now() + kWriteLimit;
    {
      // Held only while the ping is being sent; writers can go on while the answer is awaited.
      MutexLock lock(writeMu_);
      if (closed_.load()) return Fail("websocket: use of closed connection");
      auto done = std::make_shared<std::promise<ErrorCode>>();
      auto fut = done->get_future();
      net::post(*ioc_, [this, done] { ws_.async_ping({}, [done](ErrorCode ec) { done->set_value(ec); }); });
      TRY(Finish(ctx, fut, deadline, "ping"));
    }
    // The same deadline covers the lock, the sending and the answer. A missing answer returns an
    // error but leaves the connection open; closing it is up to the caller.
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    MutexLock lock(pongMu_);
    bool answered = pongCv_.wait_until(lock, ctx.Token(), deadline,
                                       [&]() REQUIRES(pongMu_) { return pongs_ > before || closed_.load(); });
    if (closed_.load()) return Fail("websocket: use of closed connection");
    if (!answered) {
      if (auto st = ctx.Err(); !st) return st;
      return Fail("websocket: ping: i/o timeout");
    }
    return Ok();
  }

  Duration Idle() const override {
    // Only complete messages move the clock; pongs do not.
    return SteadyClock::now().time_since_epoch() - SteadyClock::duration(lastRead_.load());
  }

  void Close() override {
    // The first caller closes, later ones return. Finish may call this from a stop callback, hence
    // from any thread.
    if (closed_.exchange(true)) return;
    CloseSocket();
    // Taking the lock before notifying keeps a Ping from missing the wake-up between testing
    // closed_ and going to sleep. The caller must therefore not hold pongMu_.
    MutexLock lock(pongMu_);
    pongCv_.notify_all();
  }

 private:
  void CloseSocket() {
    // Posted, since the socket may be touched only on the I/O thread. Closing it makes the pending
    // read and write complete with an error, which Finish counts on.
    net::post(*ioc_, [this] {
      ErrorCode ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // Waits for one operation; the context's end or the limit closes the connection.
  Status Finish(const Context& ctx, std::future<ErrorCode>& fut, std::optional<SteadyClock::time_point> limit,
                std::string_view what) {
    auto deadline = limit;
    // The earlier of the two applies; with neither, as in a Read under a context without a
    // deadline, the wait is open-ended.
    if (auto d = ctx.Deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
    bool timedOut = false;
    {
      std::stop_callback onStop(ctx.Token(), [this] { Close(); });
      if (deadline) {
        if (fut.wait_until(*deadline) == std::future_status::timeout) {
          timedOut = true;
          Close();
        }
      }
      // Also waits after a close, until the operation has really ended; otherwise its handler
      // could still be using the read buffer or the stream after the call returned.
      fut.wait();
    }
    ErrorCode ec = fut.get();
    if (!ec) return Ok();
    // The causes are tested in this order because a close made here surfaces as an ordinary socket
    // error, which would hide the real reason.
    if (auto st = ctx.Err(); !st) return st;
    if (timedOut) return Fail("websocket: {}: i/o timeout", what);
    if (ec == websocket::error::closed) {
      // WSCloseCode reads the number back from the last parenthesis, so the text must keep ending
      // in "(code)".
      return Fail(Error(ErrWSClosed, fmt::format("websocket: closed by the peer ({})", ws_.reason().code)));
    }
    return Fail("websocket: {}: {}", what, ec.message());
  }

  // Declared first and so destroyed last: the stream and the work guard below refer to it.
  std::unique_ptr<net::io_context> ioc_;
  websocket::stream<ByteStream> ws_;
  // Keeps the I/O thread in run while no operation is pending.
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  Mutex writeMu_;  // one write or ping on the wire at a time
  std::atomic<int64_t> lastRead_{0};
  std::atomic<bool> closed_{false};
  Mutex pongMu_;
  // The _any variant works with the project's own Mutex and can wait on a stop token.
  std::condition_variable_any pongCv_;
  uint64_t pongs_ GUARDED_BY(pongMu_) = 0;
  beast::flat_buffer readBuf_;  // the reader's, on the I/O thread
};

// On success the I/O context moves into the connection; on failure it stays with the caller, so
// it outlives every stream the dial made on it.
Result<std::unique_ptr<StartableConn>> Handshake(std::unique_ptr<net::io_context>& ioc, Stepper& step,
                                                 std::unique_ptr<Transport> transport, const Endpoint& target,
                                                 bool secure, const Headers& headers) {
  websocket::stream<ByteStream> ws(*ioc, std::move(transport));
  // Moving the transport created a new socket object, so the stepper must be pointed at it before
  // the next step.
  step.Rebind(beast::get_lowest_layer(ws).socket());
  ws.read_message_max(kReadLimit);
  // The headers are copied because the stream keeps the decorator beyond this call. With set, a
  // later header replaces an earlier one of the same name.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The default port is left out of the Host header: "gateway.example" for wss on 443, but
  // "gateway.example:8443" for another port.
  bool defaultPort = target.port == (secure ? "443" : "80");
  std::string hostHeader =
      defaultPort ? (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host)
                  : HostPort(target.host, target.port);
  // Filled even when the server declines the upgrade, which is where the status in the error comes
  // from.
  websocket::response_type res;
  if (auto ec = step.Step([&](auto h) { ws.async_handshake(res, hostHeader, target.target, h); })) {
    if (ec == websocket::error::upgrade_declined)
      return Fail("websocket: bad handshake (HTTP {})", res.result_int());
    return Fail(step.Why(ec, "websocket handshake"));
  }
  // An idle connection may wait for long, so the TCP stream's own timer stays off; Finish sets the
  // limits from here on.
  beast::get_lowest_layer(ws).expires_never();
  return std::unique_ptr<StartableConn>(new Conn(std::move(ioc), std::move(ws)));
}

// Connects to the first hop, opens the tunnel if there is a proxy, adds TLS for a secure target
// and ends in Handshake. Each layer takes the stream over by move, so an earlier variable must not
// be used after its layer is built.
Result<std::unique_ptr<StartableConn>> Dial(const Context& ctx, const Client& client, std::string_view url,
                                            const Headers& headers) {
  auto target = Split(url);
  if (!target) return Fail("websocket: invalid URL");
  bool secure;
  if (target->scheme == "wss" || target->scheme == "https")
    secure = true;
  else if (target->scheme == "ws" || target->scheme == "http")
    secure = false;
  else
    return Fail("websocket: unsupported scheme {}", Quote(target->scheme));
  if (target->port.empty()) target->port = secure ? "443" : "80";

  // Both branches yield a value, whose life the reference extends to the end of the function. An
  // invalid client means default options.
  const ClientOptions& opts = client.Valid() ? client.Options() : ClientOptions{};
  // "env" consults the environment, an empty text connects directly, and anything else is taken as
  // the proxy's URL.
  std::string proxyText = opts.proxy == "env" ? EnvironmentProxy(secure, target->host) : opts.proxy;
  std::optional<Endpoint> proxy;
  if (!proxyText.empty()) {
    proxy = Split(proxyText);
    if (proxy) {
      if (proxy->port.empty())
        proxy->port = proxy->scheme == "socks5" || proxy->scheme == "socks5h" ? "1080" : "80";
      if (proxy->scheme != "http" && proxy->scheme != "socks5" && proxy->scheme != "socks5h") {
        return Fail("websocket: unsupported proxy scheme {}", Quote(proxy->scheme));
      }
    }
  }

  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(opts.headerTimeout);
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  auto ioc = std::make_unique<net::io_context>(1);
  beast::tcp_stream stream(*ioc);
  Stepper step(*ioc, stream.socket(), ctx, deadline);

  // With a proxy only the proxy's name is looked up here; the target's name is sent to the proxy.
  const Endpoint& first = proxy ? *proxy : *target;
  Tcp::resolver resolver(*ioc);
  Tcp::resolver::results_type addresses;
  if (auto ec = step.Step([&](auto h) {
        resolver.async_resolve(first.host, first.port,
                               [&addresses, h](ErrorCode e, Tcp::resolver::results_type r) mutable {
                                 addresses = std::move(r);
                                 h(e);
                               });
      })) {
    return Fail(step.Why(ec, "dial"));
  }
  if (auto ec = step.Step([&](auto h) {
        // Tries the resolved addresses in turn until one accepts.
        stream.async_connect(addresses, [h](ErrorCode e, const Tcp::endpoint&) mutable { h(e); });
      })) {
    return Fail(step.Why(ec, "dial"));
  }
  if (proxy) {
    if (proxy->scheme == "http")
      TRY(ConnectTunnel(step, stream, *proxy, *target));
    else
      TRY(SocksTunnel(step, stream, *proxy, *target));
  }
  if (!secure) {
    return Handshake(ioc, step, std::make_unique<TransportOf<beast::tcp_stream>>(std::move(stream)), *target,
                     false, headers);
  }

  // May go out of scope when the dial ends: OpenSSL counts references, and the TLS stream holds
  // its own.
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_default_verify_paths();
  // Adds to the system's certificates loaded above and does not replace them.
  if (!opts.extraCA.empty()) {
    ErrorCode ec;
    tls.load_verify_file(opts.extraCA, ec);
    if (ec) return Fail("websocket: trusted certificates: {}", ec.message());
  }
  // Built only after the tunnel is up, so TLS runs end to end with the target and a proxy just
  // relays it.
  beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), tls);
  if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), target->host.c_str())) {
    return Fail("websocket: TLS server name");
  }
  // verify_peer checks the certificate chain alone; this adds the check of the name, against the
  // target even when the connection goes through a proxy.
  tlsStream.set_verify_callback(ssl::host_name_verification(target->host));
  step.Rebind(beast::get_lowest_layer(tlsStream).socket());
  if (auto ec = step.Step([&](auto h) { tlsStream.async_handshake(ssl::stream_base::client, h); })) {
    return Fail(step.Why(ec, "tls handshake"));
  }
  return Handshake(ioc, step,
                   std::make_unique<TransportOf<beast::ssl_stream<beast::tcp_stream>>>(std::move(tlsStream)),
                   *target, true, headers);
}

}  // namespace

Result<std::unique_ptr<WSConn>> DialWS(const Context& ctx, const Client& client, std::string_view url,
                                       const Headers& headers) {
  // Starting waits until Dial has returned: its resolver and stepper use the same I/O context and
  // must be gone before another thread runs it.
  auto conn = Dial(ctx, client, url, headers);
  if (conn) {
    (*conn)->Start();
    return std::unique_ptr<WSConn>(std::move(*conn));
  }
  // Never the path or the query: tokens travel there.
  auto e = Split(url);
  std::string where = e ? e->scheme + "://" + HostPort(e->host, e->port.empty() ? "" : e->port) : "";
  if (e && e->port.empty()) where = e->scheme + "://" + e->host;
  return Fail(Wrap(conn.error(), "websocket dial {}", where));
}

}  // namespace orvane::connector

namespace orvane::connector {

// Walks the chain of causes, so the code is found even after callers have wrapped the error. The
// kind is compared by address, which works because ErrWSClosed is one inline object.
std::optional<int> WSCloseCode(const Error& err) {
  for (Error e = err;; e = e.Cause()) {
    if (e.Kind() == &ErrWSClosed) {
      const std::string& m = e.Message();
      auto open = m.rfind('(');
      if (open == std::string::npos) return std::nullopt;
      try {
        // stoi stops at the closing parenthesis: "(1000)" gives 1000. It throws when no number
        // follows, and the result is then empty.
        return std::stoi(m.substr(open + 1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    if (!e.HasCause()) return std::nullopt;
  }
}

}  // namespace orvane::connector
