// WebSocket dials and long polls to a fake TLS chat service, direct and through real proxies
// (tinyproxy for HTTP CONNECT, dante for SOCKS5) on 127.0.0.1.
#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "connector/http.h"
#include "connector/ws.h"
#include "testkit/testkit.h"

namespace orvane::connector {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using namespace std::chrono_literals;

using testkit::Accepting;
using testkit::FreePort;
using testkit::TestCA;
using testkit::WaitFor;

// The fake chat service over TLS: "/poll" answers {"updates":[...]} and "/ws" echoes WebSocket
// messages back, prefixed with "echo:".
class FakeService {
 public:
  explicit FakeService(const TestCA& ca) : tls_(ssl::context::tls_server), acceptor_(ioc_) {
    tls_.use_certificate_chain_file((ca.dir / "srv.pem").string());
    tls_.use_private_key_file((ca.dir / "srv.key").string(), ssl::context::pem);
    Tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* s : open_) {
        beast::error_code ignored;
        s->shutdown(Tcp::socket::shutdown_both, ignored);
      }
      conns.swap(conns_);
    }
    // Joined without the lock: a connection takes it on its way in and out.
    for (auto& t : conns) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void Accept() {
    while (true) {
      Tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }
  void Serve(Tcp::socket sock) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_.insert(&sock);
    }
    try {
      beast::ssl_stream<Tcp::socket&> stream(sock, tls_);
      stream.handshake(ssl::stream_base::server);
      beast::flat_buffer buf;
      while (true) {
        http::request<http::string_body> req;
        http::read(stream, buf, req);
        if (websocket::is_upgrade(req)) {
          websocket::stream<beast::ssl_stream<Tcp::socket&>&> ws(stream);
          ws.accept(req);
          while (true) {
            beast::flat_buffer msg;
            ws.read(msg);
            ws.text(true);
            ws.write(net::buffer("echo:" + beast::buffers_to_string(msg.data())));
          }
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = req.target() == "/poll?timeout=1" ? R"({"updates":[{"id":7}]})" : "{}";
        res.prepare_payload();
        res.keep_alive(req.keep_alive());
        http::write(stream, res);
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mu_);
    open_.erase(&sock);
  }

  net::io_context ioc_;
  ssl::context tls_;
  Tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<Tcp::socket*> open_;
  bool stopping_ = false;
};

// A proxy daemon started for one test; `log` is where it writes what it carried.
struct Proxy {
  std::optional<testkit::Child> child;
  std::filesystem::path log;
  std::string url;
};

std::optional<Proxy> StartTinyproxy(const std::filesystem::path& dir) {
  uint16_t port = FreePort();
  Proxy p{.log = dir / "tinyproxy.log", .url = "http://127.0.0.1:" + std::to_string(port)};
  std::ofstream(dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
                                        << p.log.string() << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
  auto child = testkit::Child::Start({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
  if (!child) return std::nullopt;
  p.child.emplace(std::move(*child));
  if (!WaitFor([&] { return Accepting(port); }, 10s)) return std::nullopt;
  return p;
}

std::optional<Proxy> StartDante(const std::filesystem::path& dir) {
  uint16_t port = FreePort();
  Proxy p{.log = dir / "danted.log", .url = "socks5://127.0.0.1:" + std::to_string(port)};
  std::ofstream(dir / "danted.conf")
      << "logoutput: " << p.log.string() << "\ninternal: 127.0.0.1 port = " << port
      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
      << (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n";
  auto child = testkit::Child::Start({"danted", "-f", (dir / "danted.conf").string(), "-N", "1"});
  if (!child) return std::nullopt;
  p.child.emplace(std::move(*child));
  if (!WaitFor([&] { return Accepting(port); }, 10s)) return std::nullopt;
  return p;
}

class ProxyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.emplace(dir_.Path());
    if (!ca_->ok) GTEST_SKIP() << "openssl could not make a test certificate authority";
    service_.emplace(*ca_);
  }

  // One WebSocket exchange and one long poll through a client with this proxy text.
  void Exercise(const std::string& proxy) {
    Client client = NewClient(ClientOptions{.proxy = proxy, .headerTimeout = 10s, .extraCA = ca_->CAFile()});
    std::string base = "127.0.0.1:" + std::to_string(service_->Port());
    auto ws = DialWS(Context().WithTimeout(20s), client, "wss://" + base + "/ws?token=secret");
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->Write(Context(), MessageType::Text, "hello"));
    auto msg = (*ws)->Read(Context().WithTimeout(20s));
    ASSERT_TRUE(msg) << msg.error().Text();
    EXPECT_EQ(msg->data, "echo:hello");
    EXPECT_EQ(msg->type, MessageType::Text);
    EXPECT_LT((*ws)->Idle(), 20s);
    (*ws)->Close();

    nlohmann::json into;
    auto res = DoJSON(Context(), client, {.method = "GET", .url = "https://" + base + "/poll?timeout=1", .into = &into});
    ASSERT_FALSE(res.error) << res.error->Text();
    EXPECT_EQ(into["updates"][0]["id"], 7);
  }

  testkit::TempDir dir_;
  testkit::ProxyEnv env_;
  std::optional<TestCA> ca_;
  std::optional<FakeService> service_;
};

TEST_F(ProxyPathTest, DirectWithTheTestAuthorityAndRefusedWithoutIt) {
  Exercise("");
  // Verification stays on: without the test authority the service's certificate is refused.
  auto ws = DialWS(Context().WithTimeout(20s), NewClient("", 10s),
                   "wss://127.0.0.1:" + std::to_string(service_->Port()) + "/ws?token=secret");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("tls handshake"), std::string::npos) << ws.error().Text();
  EXPECT_EQ(ws.error().Text().find("secret"), std::string::npos);
  auto poll = DoJSON(Context(), NewClient("", 10s), {.url = "https://127.0.0.1:" + std::to_string(service_->Port()) + "/poll"});
  EXPECT_TRUE(poll.error);
}

TEST_F(ProxyPathTest, ThroughHTTPConnectAndSOCKS5AndNotWhenSwitchedOff) {
  struct Case {
    std::string name;
    std::function<std::optional<Proxy>(const std::filesystem::path&)> start;
    std::string mark;  // what the proxy's log shows for a tunnel to the service
  };
  std::string port = std::to_string(service_->Port());
  std::vector<Case> cases = {
      {"tinyproxy", StartTinyproxy, "CONNECT 127.0.0.1:" + port},
      {"dante", StartDante, "127.0.0.1." + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = dir_.Path() / c.name;
    std::filesystem::create_directories(dir);
    auto proxy = c.start(dir);
    if (!proxy) {
      std::cout << "[  SKIPPED ] " << c.name << " could not be started here\n";
      continue;
    }
    auto count = [&] {
      std::string log = ReadFile(proxy->log).value_or("");
      size_t n = 0;
      for (size_t at = log.find(c.mark); at != std::string::npos; at = log.find(c.mark, at + 1)) ++n;
      return n;
    };
    // Switched off for a kind that would use the proxy: nothing goes through it.
    Exercise(ProxyChoice("false", true, proxy->url));
    EXPECT_EQ(count(), 0u);
    Exercise(ProxyChoice("true", false, proxy->url));
    EXPECT_TRUE(WaitFor([&] { return count() >= 2; })) << ReadFile(proxy->log).value_or("");
  }
}

}  // namespace
}  // namespace orvane::connector
