// WebSocket dials and long polls to a fake TLS chat service, direct and through real proxies
// (tinyproxy for HTTP CONNECT, dante for SOCKS5) on 127.0.0.1.
#include "connector/ws.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "connector/fake_peer_test.h"
#include "connector/http.h"
#include "testkit/testkit.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;

using testkit::Accepting;
using testkit::FreePort;
using testkit::TestCA;
using testkit::WaitFor;

// A proxy daemon started for one test; `log` is where it writes what it carried.
struct Proxy {
  std::optional<testkit::Child> child;
  std::filesystem::path log;
  std::string url;
};

std::optional<Proxy> StartTinyproxy(const std::filesystem::path& dir) {
  uint16_t port = FreePort();
  Proxy p{.log = dir / "tinyproxy.log", .url = "http://127.0.0.1:" + std::to_string(port)};
  std::ofstream(dir / "tinyproxy.conf")
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << p.log.string()
      << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
  auto child = testkit::Child::Start({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
  if (!child) return std::nullopt;
  p.child.emplace(std::move(*child));
  if (!WaitFor([&] { return Accepting(port); })) return std::nullopt;
  return p;
}

std::optional<Proxy> StartDante(const std::filesystem::path& dir) {
  uint16_t port = FreePort();
  Proxy p{.log = dir / "danted.log", .url = "socks5://127.0.0.1:" + std::to_string(port)};
  std::ofstream(dir / "danted.conf") << "logoutput: " << p.log.string()
                                     << "\ninternal: 127.0.0.1 port = " << port
                                     << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                     << (::geteuid() == 0
                                             ? "user.privileged: root\nuser.unprivileged: nobody\n"
                                             : "")
                                     << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n"
                                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n";
  auto child = testkit::Child::Start({"danted", "-f", (dir / "danted.conf").string(), "-N", "1"});
  if (!child) return std::nullopt;
  p.child.emplace(std::move(*child));
  if (!WaitFor([&] { return Accepting(port); })) return std::nullopt;
  return p;
}

class ProxyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.emplace(dir_.Path());
    if (!ca_->ok) GTEST_SKIP() << "openssl could not make a test certificate authority";
    service_.emplace(&*ca_);
    // The fake chat service over TLS: "/poll" answers {"updates":[...]}, anything else {}.
    service_->OnHTTP([](const peer::Request& r) {
      return peer::Answer{.body = r.target == "/poll?timeout=1" ? R"({"updates":[{"id":7}]})" : "{}"};
    });
  }

  // One WebSocket exchange and one long poll through a client with this proxy text.
  void Exercise(const std::string& proxy) {
    Client client = NewClient(
        ClientOptions{.proxy = proxy, .headerTimeout = testkit::kPatience, .extraCA = ca_->CAFile()});
    std::string base = "127.0.0.1:" + std::to_string(service_->Port());
    auto ws = DialWS(Context().WithTimeout(testkit::kPatience), client, "wss://" + base + "/ws?token=secret");
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->Write(Context(), MessageType::Text, "hello"));
    // The service's side echoes the message back as text, prefixed with "echo:".
    auto peer = service_->WaitWS(dials_++);
    ASSERT_TRUE(peer);
    auto heard = peer->WaitFrame(0);
    ASSERT_TRUE(heard);
    peer->SendText("echo:" + heard->data);
    auto msg = (*ws)->Read(Context().WithTimeout(testkit::kPatience));
    ASSERT_TRUE(msg) << msg.error().Text();
    EXPECT_EQ(msg->data, "echo:hello");
    EXPECT_EQ(msg->type, MessageType::Text);
    EXPECT_LT((*ws)->Idle(), 20s);
    (*ws)->Close();

    nlohmann::json into;
    auto res = DoJSON(Context(), client,
                      {.method = "GET", .url = "https://" + base + "/poll?timeout=1", .into = &into});
    ASSERT_FALSE(res.error) << res.error->Text();
    EXPECT_EQ(into["updates"][0]["id"], 7);
  }

  testkit::TempDir dir_;
  testkit::ProxyEnv env_;
  std::optional<TestCA> ca_;
  std::optional<peer::FakeService> service_;
  size_t dials_ = 0;  // WebSocket connections the service has opened so far
};

TEST_F(ProxyPathTest, DirectWithTheTestAuthorityAndRefusedWithoutIt) {
  Exercise("");
  // Verification stays on: without the test authority the service's certificate is refused.
  auto ws = DialWS(Context().WithTimeout(testkit::kPatience), NewClient("", testkit::kPatience),
                   "wss://127.0.0.1:" + std::to_string(service_->Port()) + "/ws?token=secret");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("tls handshake"), std::string::npos) << ws.error().Text();
  EXPECT_EQ(ws.error().Text().find("secret"), std::string::npos);
  auto poll = DoJSON(Context(), NewClient("", testkit::kPatience),
                     {.url = "https://127.0.0.1:" + std::to_string(service_->Port()) + "/poll"});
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
