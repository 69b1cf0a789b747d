// A flood at the webhook endpoint: N requests over K kept-alive connections, once with a valid
// token and once with a wrong one. Reports requests per second and the process's resident memory
// before, after and at its peak, so a change that makes memory grow with the flood shows.
//
//   webhook_flood [requests=10000] [connections=8]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/webhook.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane;

// The key includes its colon. For "VmRSS:   5120 kB", atol gets the text after the key, skips the
// blanks and stops at the unit, giving 5120. A key that is not found gives 0.
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

// Stands in for the application around the connector: it counts deliveries and drops their
// content. The fields are atomic because main reads them while the connector runs on another
// thread.
struct CountingHost final : connector::Host {
  std::atomic<long> delivered = 0;
  std::atomic<bool> connected = false;
  void Deliver(connector::Inbound) override { ++delivered; }
  std::string Get(std::string_view) override { return ""; }
  connector::Client HTTPClient(connector::Duration) override { return {}; }
  void Logf(connector::Direction, std::string_view, std::string_view) override {}
  void Set(std::string_view, std::string_view) override {}
  void Status(connector::State, std::string_view) override { connected = true; }
};

// Sends one round of requests with the given token and prints one line of figures. Status 200
// counts as ok, and a response with another status counts as refused.
void Flood(uint16_t port, int requests, int connections, const std::string& token, const char* label) {
  httpx::Headers h;
  h.Set("Authorization", "Bearer " + token);
  std::atomic<long> ok = 0, refused = 0, failed = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    // Each client gets an equal share by value, for example 10000 / 8 = 1250. The rest is captured
    // by reference, which holds because the threads are joined before this function returns.
    clients.emplace_back([&, n = requests / connections] {
      auto conn = testkit::HTTPConn::Dial(port);
      // Without a connection the client's whole share counts as failed.
      if (!conn) return (void)(failed += n);
      for (int i = 0; i < n; ++i) {
        if (!conn->Send("POST", "/", h, R"({"text":"https://example.com/a"})")) return (void)++failed;
        // Reading the response before the next send keeps one request in flight per connection, so
        // the load is bounded by the number of connections.
        auto r = conn->Read();
        if (!r) return (void)++failed;
        (r->status == 200 ? ok : refused)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // VmHWM is the peak since the process started, so the second round's peak includes the first.
  // The client threads live in this process too, and their memory is part of both figures.
  fmt::print(
      "{:<12} {:>7} requests  {:>9.0f} req/s  ok {:>6}  refused {:>6}  failed {:>3}  rss {:>6} kB  peak "
      "{:>6} kB\n",
      label, requests, requests / secs, ok.load(), refused.load(), failed.load(), StatusKB("VmRSS:"),
      StatusKB("VmHWM:"));
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The probe only learns its number and is stopped so
    // that the connector can listen there.
    auto probe = httpx::Server::Listen("127.0.0.1", 0, [](httpx::ResponseWriter&, const httpx::Request&) {});
    if (!probe) return 1;
    port = (*probe)->Port();
    (*probe)->Stop(std::chrono::seconds(1));
  }
  // The token here has to equal the one the "valid" round sends below.
  auto conn = connector::NewWebhookKind()->New({.id = "bench",
                                                .kind = "webhook",
                                                .settings = {{"port", std::to_string(port)}},
                                                .secrets = {{"token", "bench-token"}}});
  if (!conn) return 1;
  CountingHost host;
  Context ctx = Context().WithCancel();
  // Run occupies its thread until the context is cancelled, so main waits for the first status
  // report before it starts the flood.
  std::thread run([&] { (void)(*conn)->Run(ctx, host); });
  while (!host.connected) std::this_thread::yield();
  fmt::print("start        rss {} kB\n", StatusKB("VmRSS:"));
  Flood(port, requests, connections, "bench-token", "valid");
  Flood(port, requests, connections, "wrong", "wrong token");
  // Cancelling has to come before the join, since it is what makes Run return.
  ctx.Cancel();
  run.join();
  fmt::print("delivered {}\n", host.delivered.load());
  return 0;
}
