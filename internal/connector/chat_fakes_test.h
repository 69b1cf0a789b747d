// A fake WebSocket gateway for the chat adapters' tests: plain ws:// on 127.0.0.1, each
// connection handed to the test's script on a thread of its own.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::connector::testing {

namespace fakews {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = net::ip::tcp;
}  // namespace fakews

// One accepted WebSocket connection as the script sees it.
class WSPeer {
 public:
  explicit WSPeer(fakews::websocket::stream<fakews::Tcp::socket&>& ws) : ws_(ws) {}
  bool Send(const std::string& text) {
    fakews::beast::error_code ec;
    ws_.text(true);
    ws_.write(fakews::net::buffer(text), ec);
    return !ec;
  }
  // The next text, or nothing once the connection is gone.
  std::optional<std::string> Read() {
    fakews::beast::flat_buffer buf;
    fakews::beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return fakews::beast::buffers_to_string(buf.data());
  }
  void Close(uint16_t code) {
    fakews::beast::error_code ec;
    ws_.close(fakews::websocket::close_reason(code), ec);
  }

 private:
  fakews::websocket::stream<fakews::Tcp::socket&>& ws_;
};

class FakeGateway {
 public:
  using Script = std::function<void(WSPeer&, int connection)>;
  explicit FakeGateway(Script script) : script_(std::move(script)), acceptor_(ioc_) {
    fakews::Tcp::endpoint ep(fakews::net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeGateway() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* s : open_) {
        fakews::beast::error_code ignored;
        s->shutdown(fakews::Tcp::socket::shutdown_both, ignored);
      }
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  std::string URL(std::string_view path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Accept() {
    while (true) {
      fakews::Tcp::socket sock(ioc_);
      fakews::beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      int n = ++connections_;
      conns_.emplace_back([this, n, s = std::move(sock)]() mutable { Serve(std::move(s), n); });
    }
  }
  void Serve(fakews::Tcp::socket sock, int n) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_.insert(&sock);
    }
    try {
      fakews::beast::flat_buffer buf;
      fakews::beast::http::request<fakews::beast::http::string_body> req;
      fakews::beast::http::read(sock, buf, req);
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
      }
      fakews::websocket::stream<fakews::Tcp::socket&> ws(sock);
      ws.accept(req);
      WSPeer peer(ws);
      script_(peer, n);
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mu_);
    open_.erase(&sock);
  }

  Script script_;
  fakews::net::io_context ioc_;
  fakews::Tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<fakews::Tcp::socket*> open_;
  std::vector<std::string> targets_;
  int connections_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane::connector::testing
