// One WebSocket connection of a chat adapter: dialled through the connector's HTTP client
// settings (direct, the environment's proxy, or a configured HTTP CONNECT or SOCKS5 proxy), one
// reader task and any number of writers, write and ping time-outs, an idle clock.
//
//   auto ws = TRY(DialWS(ctx, host.HTTPClient(30s), "wss://gateway.example/ws", {}));
//   TRY(ws->Write(ctx, MessageType::Text, hello));
//   while (true) { auto [type, data] = TRY(ws->Read(ctx)); ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connector/http.h"
#include "connector/timing.h"

namespace orvane::connector {

enum class MessageType { Text, Binary };

struct WSMessage {
  MessageType type = MessageType::Text;
  std::string data;
};

class WSConn {
 public:
  virtual ~WSConn() = default;
  // One message, serialised with other writers; gives up after 15 s or when ctx ends.
  virtual Status Write(const Context& ctx, MessageType type, std::string_view data) = 0;
  // The next message (at most 8 MiB); no time limit of its own. One reader at a time.
  virtual Result<WSMessage> Read(const Context& ctx) = 0;
  // A ping, answered within 15 s; the answer is seen by the running reader.
  virtual Status Ping(const Context& ctx) = 0;
  // Time since the last message read (or the dial).
  virtual Duration Idle() const = 0;
  // Closes at once, without the closing handshake; pending calls fail.
  virtual void Close() = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The peer closed the connection with a close frame; the message carries its code.
inline constexpr ErrorKind ErrWSClosed{"websocket: closed by the peer"};
// The code of the peer's close frame behind a read error, or nothing.
std::optional<int> WSCloseCode(const Error& err);

// Opens ws:// or wss:// (http:// and https:// are taken as the same), with the client's proxy
// and trusted certificates; the opening handshake must finish within the client's time-out.
Result<std::unique_ptr<WSConn>> DialWS(const Context& ctx, const Client& client, std::string_view url,
                                       const Headers& headers = {});

}  // namespace orvane::connector
