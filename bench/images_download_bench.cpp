// Memory of many large article images downloading at once: COUNT distinct pictures of SIZE MiB
// each, all fetched together (one task per picture), kept as downloaded. Each body goes through
// the transfer's buffer to its file, so the peak memory should stay near COUNT buffers, not near
// COUNT pictures. Reports time, throughput and the growth of peak RSS; asserts nothing.
//
//   images_download_bench [COUNT] [SIZE_MIB]   (default 50 and 20)
//
// The outbound guard refuses loopback, so the pictures come from 198.51.100.10, an address that
// only exists on the loopback device of a network namespace the benchmark makes for itself. That
// takes CAP_NET_ADMIN: run it as root or under `unshare -rn`; without the rights it says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "images/images.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "198.51.100.10";

int64_t PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Serves a picture of `size` bytes on every connection, from one shared piece, so the server
// itself holds no picture in memory.
class PictureServer {
 public:
  explicit PictureServer(int64_t size) : size_(size), piece_(256 << 10, '\0') {
    piece_.replace(0, 4, "\xFF\xD8\xFF\xE0");  // a JPEG's first bytes
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &sa.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 128) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~PictureServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      conns_.emplace_back([this, conn] { Send(conn); });
    }
  }
  void Send(int conn) {
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        size_);
    bool ok = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    for (int64_t left = size_; ok && left > 0;) {
      size_t n = size_t(std::min<int64_t>(left, int64_t(piece_.size())));
      ssize_t sent = ::send(conn, piece_.data(), n, MSG_NOSIGNAL);
      ok = sent > 0;
      left -= sent;
    }
    ::close(conn);
  }

  int64_t size_;
  std::string piece_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

void Run(int count, int64_t sizeMiB) {
  PictureServer server(sizeMiB << 20);
  std::vector<htmlmd::Image> list;
  std::string md;
  for (int i = 1; i <= count; ++i) {
    list.push_back({i, fmt::format("http://{}:{}/p{}.jpg", kHost, server.Port(), i), ""});
    md += fmt::format("![](orvane-img:{})\n", i);
  }
  testkit::TempDir dir;
  images::Options opts{.maxBytes = (sizeMiB + 1) << 20, .concurrency = count, .disableCompress = true};

  // One small round first, so what the client and its libraries keep for good is in the baseline.
  testkit::TempDir warm;
  (void)images::Download(Context(), "![](orvane-img:1)", {{1, list[0].url, ""}}, warm.Path(),
                         {.maxBytes = opts.maxBytes, .disableCompress = true});
  int64_t before = PeakRSSKiB();
  auto start = Clock::now();
  auto res = images::Download(Context(), md, list, dir.Path(), opts);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t after = PeakRSSKiB();
  if (!res) {
    fmt::print(stderr, "download: {}\n", res.error().Text());
    std::exit(1);
  }
  for (const auto& item : res->items) {
    if (!item.err.empty()) fmt::print(stderr, "image {}: {}\n", item.n, item.err);
  }
  double total = double(res->saved) * double(sizeMiB);
  fmt::print("images_download: {} of {} images of {} MiB at once, {:.0f} MiB in {:.2f} s ({:.0f} MiB/s)\n",
             res->saved, count, sizeMiB, total, secs, total / secs);
  fmt::print(
      "images_download: peak RSS {:.1f} MiB before, {:.1f} MiB after: +{:.1f} MiB "
      "({:.2f} MiB per download, {:.4f} of the bytes fetched)\n",
      before / 1024.0, after / 1024.0, (after - before) / 1024.0, (after - before) / 1024.0 / count,
      (after - before) / 1024.0 / total);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 50;
  int64_t sizeMiB = argc > 2 ? std::atoll(argv[2]) : 20;
  if (count < 1 || sizeMiB < 1) {
    fmt::print(stderr, "usage: images_download_bench [COUNT] [SIZE_MIB]\n");
    return 2;
  }
  testkit::ProxyEnv noProxy;
  if (!testkit::InOwnNetwork({kHost}, [&] { Run(count, sizeMiB); })) {
    fmt::print(stderr,
               "images_download_bench: no rights to make a network namespace (needs CAP_NET_ADMIN)\n");
    return 1;
  }
  return 0;
}
