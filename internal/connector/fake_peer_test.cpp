// The network side of the fake chat service of fake_peer_test.h.
#include "connector/fake_peer_test.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvane::connector::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;

// Ties the peer to a live stream by storing lambdas that hold it by reference, so they are valid
// only while the caller's frame keeps the stream alive. The three callbacks are set without the
// lock because the peer runs them only from work posted to this I/O context, which the server
// starts after binding.
template <typename WS>
void WSPeer::Bind(WS& ws, net::io_context& ioc, std::function<void()> drop) {
  {
    MutexLock lock(mu_);
    ioc_ = &ioc;
  }
  drop_ = std::move(drop);
  // The data is copied into a shared string that the completion handler also holds, since
  // async_write needs the bytes until it finishes. Calling done is what pops the peer's queue and
  // starts the next write, so two writes never overlap on the stream.
  write_ = [&ws](const Frame& f, std::function<void(bool)> done) {
    ws.binary(f.binary);
    auto buf = std::make_shared<std::string>(f.data);
    ws.async_write(net::buffer(*buf), [buf, done](beast::error_code ec, size_t) { done(!ec); });
  };
  // Only the plain gateways' tests close with a code; the closing handshake over TLS would cost
  // the build a second, heavy instantiation nobody uses.
  if constexpr (std::is_same_v<std::remove_cvref_t<typename WS::next_layer_type>, Tcp::socket>) {
    close_ = [&ws](uint16_t code, std::function<void(bool)> done) {
      ws.async_close(websocket::close_reason(code), [done](beast::error_code ec) { done(!ec); });
    };
  } else {
    close_ = [](uint16_t, std::function<void(bool)> done) {
      ADD_FAILURE() << "a closing handshake with a code is only made on plain connections";
      done(false);
    };
  }
  // Beast invokes this callback from within a read, so pings are counted only while a read is
  // pending. It runs on the I/O thread and takes the lock because tests read the count from
  // theirs.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      MutexLock lock(mu_);
      ++pings_;
      cv_.notify_all();
    }
  });
}

void WSPeer::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  // The pointer is null before Bind and after MarkClosed, and work posted then is silently
  // dropped. Holding the lock across the post stops MarkClosed from clearing the pointer halfway;
  // net::post never runs the function inline, so that function may take the same lock.
  if (ioc_ == nullptr) return;
  net::post(*ioc_, std::move(fn));
}

class FakeService::Impl {
 public:
  explicit Impl(const TestCA* ca) : acceptor_(acceptIoc_) {
    if (ca) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file((ca->dir / "srv.pem").string());
      tls_->use_private_key_file((ca->dir / "srv.key").string(), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back once the socket is bound.
    Tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, so the accept loop finds the TLS context and the listening socket ready.
    thread_ = std::thread([this] { Accept(); });
  }
  // Shutting the listening socket down wakes the blocked accept with an error, which ends the
  // accept thread. Joining it first means no new connection thread can appear while the rest are
  // being stopped.
  ~Impl() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      MutexLock lock(mu_);
      // A connection thread that has not registered itself yet sees this flag and returns;
      // registered ones are woken by stopping their context and shutting their socket down.
      stopping_ = true;
      for (auto* c : iocs_) c->stop();
      for (auto* s : open_) {
        beast::error_code ignored;
        s->shutdown(Tcp::socket::shutdown_both, ignored);
      }
      // The threads are moved out and joined without the lock, because each one takes it at its
      // end to unregister.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string Base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string WSBase() const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
  }
  uint16_t Port() const { return port_; }

  void OnHTTP(Handler h) {
    MutexLock lock(mu_);
    handler_ = std::move(h);
  }
  void OnWS(std::function<void(std::shared_ptr<WSPeer>)> fn) {
    MutexLock lock(mu_);
    onWS_ = std::move(fn);
  }
  std::vector<Request> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }
  std::vector<Request> Requests(const std::string& prefix) {
    std::vector<Request> out;
    for (auto& r : Requests()) {
      // Searching backwards from position 0 can match only at the start of the target.
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Connections stay in the list after they end, so an index keeps its meaning: 1 waits until a
  // second one has opened. Returns null when the limit passes first.
  std::shared_ptr<WSPeer> WaitWS(size_t n, std::chrono::seconds limit = testkit::kPatience) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return ws_.size() > n; })) return nullptr;
    return ws_[n];
  }
  size_t WSCount() {
    MutexLock lock(mu_);
    return ws_.size();
  }

 private:
  void Accept() {
    while (true) {
      // Each connection has a context of its own, kept on the heap so its address survives the
      // move into the thread.
      auto ioc = std::make_unique<net::io_context>();
      beast::error_code ec;
      Tcp::socket sock(*ioc);
      acceptor_.accept(sock, ec);
      if (ec) return;
      MutexLock lock(mu_);
      if (stopping_) return;
      conns_.emplace_back(
          [this, ioc = std::move(ioc), s = std::move(sock)]() mutable { Serve(*ioc, std::move(s)); });
    }
  }

  void Serve(net::io_context& ioc, Tcp::socket sock) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      // These are addresses of objects this call holds or borrows, so they must be erased under
      // the lock before it returns; the destructor follows them.
      open_.insert(&sock);
      iocs_.insert(&ioc);
    }
    // The blocking calls throw on failure, including when the client closes a kept-alive
    // connection, so an exception here just ends the connection.
    try {
      if (tls_) {
        beast::ssl_stream<Tcp::socket&> stream(sock, *tls_);
        stream.handshake(ssl::stream_base::server);
        ServeStream(ioc, stream);
      } else {
        ServeStream(ioc, sock);
      }
    } catch (const std::exception&) {
    }
    MutexLock lock(mu_);
    open_.erase(&sock);
    iocs_.erase(&ioc);
  }

  template <typename Stream>
  void ServeStream(net::io_context& ioc, Stream& stream) {
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buf;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buf, req);
      if (websocket::is_upgrade(req)) return ServeWS(ioc, stream, req);
      Request r{.method = std::string(req.method_string()),
                .target = std::string(req.target()),
                .body = req.body()};
      for (const auto& f : req)
        r.headers[textutil::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
      Handler h;
      {
        MutexLock lock(mu_);
        // Recorded before the answer goes out, so a test that has its response also finds the
        // request. The handler is copied and called without the lock, so it may query the service
        // itself.
        requests_.push_back(r);
        h = handler_;
      }
      Answer a = h ? h(r) : Answer{404, "no handler"};
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = a.body;
      // Derives the length header from the body, so it has to follow the body assignment.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(stream, res);
      if (!req.keep_alive()) return;
    }
  }

  template <typename Stream>
  void ServeWS(net::io_context& ioc, Stream& stream, const bhttp::request<bhttp::string_body>& req) {
    websocket::stream<Stream&> ws(stream);
    // The upgrade request was already read by the HTTP loop, so it is passed in instead of being
    // read again.
    ws.accept(req);
    auto peer = std::make_shared<WSPeer>(std::string(req.target()));
    // Dropping shuts the socket down under the stream: the adapter sees the connection end.
    peer->Bind(ws, ioc, [&ws] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).shutdown(Tcp::socket::shutdown_both, ec);
    });
    {
      MutexLock lock(mu_);
      Request r{.method = "GET", .target = std::string(req.target())};
      for (const auto& f : req)
        r.headers[textutil::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
      // The upgrade is recorded before the peer is published, so after WaitWS its request is
      // already in the list.
      requests_.push_back(r);
    }
    std::function<void(std::shared_ptr<WSPeer>)> opened;
    {
      MutexLock lock(mu_);
      ws_.push_back(peer);
      cv_.notify_all();
      opened = onWS_;
    }
    if (opened) opened(peer);
    beast::flat_buffer msg;
    // Each completed read starts the next from its handler. The captured locals stay valid because
    // the context runs inside this same call; a read error stops the context and so ends the run
    // below.
    std::function<void()> readNext = [&] {
      ws.async_read(msg, [&](beast::error_code ec, size_t) {
        if (ec) {
          ioc.stop();
          return;
        }
        peer->Record({!ws.got_text(), beast::buffers_to_string(msg.data())});
        // Without this the next message would be appended to the one just recorded.
        msg.consume(msg.size());
        readNext();
      });
    };
    readNext();
    ioc.run();
    // Cuts off further posts before the stream and the context go away, and wakes tests waiting
    // for a frame.
    peer->MarkClosed();
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  net::io_context acceptIoc_;
  std::optional<ssl::context> tls_;
  Tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  Mutex mu_;
  std::condition_variable_any cv_;
  Handler handler_ GUARDED_BY(mu_);
  std::function<void(std::shared_ptr<WSPeer>)> onWS_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<WSPeer>> ws_ GUARDED_BY(mu_);
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::set<Tcp::socket*> open_ GUARDED_BY(mu_);
  std::set<net::io_context*> iocs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

FakeService::FakeService(const TestCA* ca) : impl_(std::make_unique<Impl>(ca)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
FakeService::~FakeService() = default;
std::string FakeService::Base() const { return impl_->Base(); }
std::string FakeService::WSBase() const { return impl_->WSBase(); }
uint16_t FakeService::Port() const { return impl_->Port(); }
void FakeService::OnWS(std::function<void(std::shared_ptr<WSPeer>)> fn) { impl_->OnWS(std::move(fn)); }
void FakeService::OnHTTP(Handler h) { impl_->OnHTTP(std::move(h)); }
std::vector<Request> FakeService::Requests() { return impl_->Requests(); }
std::vector<Request> FakeService::Requests(const std::string& prefix) { return impl_->Requests(prefix); }
std::shared_ptr<WSPeer> FakeService::WaitWS(size_t n, std::chrono::seconds limit) {
  return impl_->WaitWS(n, limit);
}
size_t FakeService::WSCount() { return impl_->WSCount(); }

}  // namespace orvane::connector::peer
