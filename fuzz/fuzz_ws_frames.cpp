// What a WebSocket peer or a proxy may send: a local server answers the dial with the fuzz
// input in one of four places, and the client must fail cleanly or read messages within its
// limit, never crash or hang.
//
// Input: one mode byte (0: frames after a valid opening handshake, 1: the answer to the opening
// handshake, 2: an HTTP CONNECT proxy's answer, 3: a SOCKS5 proxy's answers), then the bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "connector/ws.h"
#include "secret/secret.h"

namespace {

using namespace orvane;

int listener = -1;
uint16_t port = 0;

void Listen() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 16);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1)
    head += c;
  return head;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string AcceptKey(const std::string& request) {
  auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  auto end = request.find("\r\n", at);
  std::string key = request.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return secret::EncodeBase64(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

void Serve(int mode, std::string input) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  if (mode == 0) {
    std::string req = ReadHead(fd);
    SendAll(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                AcceptKey(req) + "\r\n\r\n");
  } else if (mode == 1 || mode == 2) {
    ReadHead(fd);
  } else {
    char hello[3];
    (void)::recv(fd, hello, sizeof hello, MSG_WAITALL);
  }
  SendAll(fd, input);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (listener < 0) Listen();
  int mode = data[0] % 4;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::thread server(Serve, mode, input);
  std::string here = "127.0.0.1:" + std::to_string(port);
  std::string proxy = mode == 2 ? "http://" + here : mode == 3 ? "socks5://" + here : "";
  auto client = connector::NewClient(proxy, std::chrono::seconds(2));
  std::string target = mode >= 2 ? "ws://192.0.2.1:80/ws" : "ws://" + here + "/ws?token=t";
  auto ws = connector::DialWS(Context().WithTimeout(std::chrono::seconds(3)), client, target);
  if (ws) {
    for (int i = 0; i < 64; ++i) {
      auto msg = (*ws)->Read(Context().WithTimeout(std::chrono::seconds(2)));
      if (!msg) break;
      if (msg->data.size() > (8u << 20)) __builtin_trap();
    }
    (*ws)->Close();
  }
  ws = std::unexpected(Error("done"));  // closes the connection before the server is joined
  server.join();
  return 0;
}
