// A fake chat service for the adapter tests: HTTP answers from a handler the test sets, and
// WebSocket connections the test drives frame by frame, on 127.0.0.1 (plain or TLS with a
// certificate authority made for the run). Every request and every frame is recorded; a test
// clock whose sleeps wait for the test to move it; a Host that records what the adapter does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "connector/connector.h"
#include "connector/http.h"
#include "connector/timing.h"
#include "testkit/testkit.h"
#include "textutil/ascii.h"

namespace orvane::connector::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using namespace std::chrono_literals;

using testkit::TestCA;
using testkit::WaitFor;

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body = "{}";
};

struct Frame {
  bool binary = false;
  std::string data;
};

// One WebSocket connection as the service sees it.
class WSPeer {
 public:
  explicit WSPeer(std::string target) : target_(std::move(target)) {}
  const std::string& Target() const { return target_; }

  void Send(Frame f) { Post([this, f = std::move(f)] { Enqueue(f); }); }
  void SendText(std::string s) { Send({false, std::move(s)}); }
  void SendBinary(std::string s) { Send({true, std::move(s)}); }
  // Ends the connection without a closing handshake.
  void Drop() {
    Post([this] {
      if (drop_) drop_();
    });
  }

  std::vector<Frame> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits for the n-th frame (from 0) the adapter sent.
  std::optional<Frame> WaitFrame(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return received_.size() > n; })) return std::nullopt;
    return received_[n];
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // ---- used by the server ----
  template <typename WS>
  void Bind(WS& ws, net::io_context& ioc, std::function<void()> drop) {
    {
      std::lock_guard lock(mu_);
      ioc_ = &ioc;
    }
    drop_ = std::move(drop);
    write_ = [&ws, this](const Frame& f, std::function<void(bool)> done) {
      ws.binary(f.binary);
      auto buf = std::make_shared<std::string>(f.data);
      ws.async_write(net::buffer(*buf), [buf, done](beast::error_code ec, size_t) { done(!ec); });
    };
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        std::lock_guard lock(mu_);
        ++pings_;
        cv_.notify_all();
      }
    });
  }
  void Record(Frame f) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(f));
    cv_.notify_all();
  }
  void MarkClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ioc_ = nullptr;
    cv_.notify_all();
  }

 private:
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (ioc_ == nullptr) return;
    net::post(*ioc_, std::move(fn));
  }
  void Enqueue(const Frame& f) {
    out_.push_back(f);
    if (out_.size() == 1) WriteNext();
  }
  void WriteNext() {
    if (out_.empty()) return;
    write_(out_.front(), [this](bool ok) {
      out_.pop_front();
      if (ok) WriteNext();
    });
  }

  std::string target_;
  std::mutex mu_;
  std::condition_variable cv_;
  net::io_context* ioc_ = nullptr;
  std::function<void()> drop_;
  std::function<void(const Frame&, std::function<void(bool)>)> write_;
  std::deque<Frame> out_;
  std::vector<Frame> received_;
  int pings_ = 0;
  bool closed_ = false;
};

class FakeService {
 public:
  using Handler = std::function<Answer(const Request&)>;

  // Plain HTTP without a CA, TLS with one.
  explicit FakeService(const TestCA* ca = nullptr) : acceptor_(acceptIoc_) {
    if (ca) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file((ca->dir / "srv.pem").string());
      tls_->use_private_key_file((ca->dir / "srv.key").string(), ssl::context::pem);
    }
    Tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* c : iocs_) c->stop();
      for (auto* s : open_) {
        beast::error_code ignored;
        s->shutdown(Tcp::socket::shutdown_both, ignored);
      }
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  // "http://127.0.0.1:<port>" or "https://…".
  std::string Base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string WSBase() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_); }

  void OnHTTP(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests whose target starts with the prefix.
  std::vector<Request> Requests(const std::string& prefix) {
    std::vector<Request> out;
    for (auto& r : Requests()) {
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // The n-th WebSocket connection (from 0), once it is open.
  std::shared_ptr<WSPeer> WaitWS(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ws_.size() > n; })) return nullptr;
    return ws_[n];
  }
  size_t WSCount() {
    std::lock_guard lock(mu_);
    return ws_.size();
  }

 private:
  void Accept() {
    while (true) {
      auto ioc = std::make_unique<net::io_context>();
      beast::error_code ec;
      Tcp::socket sock(*ioc);
      acceptor_.accept(sock, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      conns_.emplace_back([this, ioc = std::move(ioc), s = std::move(sock)]() mutable { Serve(*ioc, std::move(s)); });
    }
  }

  void Serve(net::io_context& ioc, Tcp::socket sock) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_.insert(&sock);
      iocs_.insert(&ioc);
    }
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
    std::lock_guard lock(mu_);
    open_.erase(&sock);
    iocs_.erase(&ioc);
  }

  template <typename Stream>
  void ServeStream(net::io_context& ioc, Stream& stream) {
    beast::flat_buffer buf;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buf, req);
      if (websocket::is_upgrade(req)) return ServeWS(ioc, stream, req);
      Request r{.method = std::string(req.method_string()), .target = std::string(req.target()), .body = req.body()};
      for (const auto& f : req) r.headers[textutil::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      Answer a = h ? h(r) : Answer{404, "no handler"};
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = a.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      bhttp::write(stream, res);
      if (!req.keep_alive()) return;
    }
  }

  template <typename Stream>
  void ServeWS(net::io_context& ioc, Stream& stream, const bhttp::request<bhttp::string_body>& req) {
    websocket::stream<Stream&> ws(stream);
    ws.accept(req);
    auto peer = std::make_shared<WSPeer>(std::string(req.target()));
    // Dropping shuts the socket down under the stream: the adapter sees the connection end.
    peer->Bind(ws, ioc, [&ws] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).shutdown(Tcp::socket::shutdown_both, ec);
    });
    {
      std::lock_guard lock(mu_);
      Request r{.method = "GET", .target = std::string(req.target())};
      for (const auto& f : req) r.headers[textutil::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
      requests_.push_back(r);
    }
    {
      std::lock_guard lock(mu_);
      ws_.push_back(peer);
      cv_.notify_all();
    }
    beast::flat_buffer msg;
    std::function<void()> readNext = [&] {
      ws.async_read(msg, [&](beast::error_code ec, size_t) {
        if (ec) {
          ioc.stop();
          return;
        }
        peer->Record({!ws.got_text(), beast::buffers_to_string(msg.data())});
        msg.consume(msg.size());
        readNext();
      });
    };
    readNext();
    ioc.run();
    peer->MarkClosed();
  }

  net::io_context acceptIoc_;
  std::optional<ssl::context> tls_;
  Tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<WSPeer>> ws_;
  std::vector<std::thread> conns_;
  std::set<Tcp::socket*> open_;
  std::set<net::io_context*> iocs_;
  bool stopping_ = false;
};

// Time moves only when the test advances it; a sleep waits until then (or its context ends).
class ManualClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    // Made before the lock is taken and ended after it is released: a callback running on the
    // cancelling thread takes the lock too.
    std::stop_callback wake(ctx.Token(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
    sleeping_.push_back(d);
    cv_.notify_all();
    while (now_ < until && !ctx.Done()) cv_.wait_for(lock, 50ms);  // the deadline of ctx is polled
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), d));
    return now_ >= until && !ctx.Done();
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }
  // Waits until some task sleeps for exactly d.
  bool WaitSleeper(Duration d, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(sleeping_.begin(), sleeping_.end(), d) != sleeping_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1'800'000'000));
  std::vector<Duration> sleeping_;
};

// What a running adapter did to its host.
class RecordingHost final : public Host {
 public:
  explicit RecordingHost(std::string extraCA = "") : ca_(std::move(extraCA)) {}
  void Deliver(Inbound msg) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(std::move(msg));
  }
  std::string Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = kv_.find(std::string(key));
    return it == kv_.end() ? "" : it->second;
  }
  Client HTTPClient(Duration timeout) override {
    std::lock_guard lock(mu_);
    timeouts_.push_back(timeout);
    return NewClient("", timeout, ca_);
  }
  void Logf(Direction, std::string_view, std::string_view) override {}
  void Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    kv_[std::string(key)] = std::string(value);
  }
  void Status(State state, std::string_view) override {
    std::lock_guard lock(mu_);
    if (state == State::Connected) ++connected_;
  }
  std::vector<Inbound> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  int Connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }

 private:
  std::string ca_;
  std::mutex mu_;
  std::vector<Inbound> delivered_;
  std::map<std::string, std::string> kv_;
  std::vector<Duration> timeouts_;
  int connected_ = 0;
};

// Runs an adapter's Run on a task of its own; the result arrives once it returns.
class RunTask {
 public:
  RunTask(Connector& c, Host& h) : ctx_(Context().WithCancel()) {
    thread_ = std::thread([this, &c, &h] {
      Status st = c.Run(ctx_, h);
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }
  ~RunTask() {
    ctx_.Cancel();
    thread_.join();
  }
  // The result of Run, once it ended within the limit.
  std::optional<Status> Wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }
  void Cancel() { ctx_.Cancel(); }

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
  std::thread thread_;
};

}  // namespace orvane::connector::peer
