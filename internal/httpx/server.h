// The small HTTP/1.1 server every listener of the core runs on: the loopback API with its line
// streams, the webhook connector and the fixture servers of the tests.
//
//   auto server = TRY(httpx::Server::Listen("127.0.0.1", 0, [](httpx::ResponseWriter& w,
//                                                              const httpx::Request& r) {
//     w.Header().Set("Content-Type", "text/plain");
//     w.Write("hello\n");
//   }));
//   ...
//   server->Stop(std::chrono::seconds(5));
//
// Each request runs its handler on a thread of its own, so a handler may block (a long-lived
// stream, a slow operation); the options bound how many run at once. The request arrives complete: headers
// and the whole body, read under the server's limits; a body that broke a limit is reported in `bodyStatus`,
// not refused, so the handler decides which of its checks comes first. An `admit` check in the options looks
// at the headers first: a request it turns away reaches the handler with its body unread. The request's
// context ends when the client goes away or the server stops.
//
// Answers follow two shapes. A handler that never flushes has its answer buffered and sent once it
// returns, with a Content-Length. The first Flush sends the status and headers and switches the
// answer to chunked transfer, each later Flush sending what was written since as one chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::httpx {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or the empty text when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// How reading the request body ended.
enum class BodyStatus {
  Complete,  // the whole body was read (possibly empty)
  TooLarge,  // the body is longer than the server's body limit
  Failed,    // the time limit passed or the connection broke first
  Unread,    // the admission check turned the request away before its body was read
};

struct Request {
  std::string method;
  std::string target;  // as sent: path plus query
  std::string path;    // the target without its query
  Headers headers;
  std::string body;
  BodyStatus bodyStatus = BodyStatus::Complete;
  std::string remote;  // "address:port" of the peer
  Context context;     // ends when the client goes away or the server stops
};

class ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ResponseWriter() = default;

  // The answer's headers; changes after the headers went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status. Only the first call counts; a Write without one means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the answer; the bytes accepted, or the error that ended the answer.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends everything written so far (status and headers first, if not yet sent).
  virtual Status Flush() = 0;
  // Bounds every later send; nullopt removes the bound. A send past it fails and closes the
  // connection.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

namespace detail {
struct ServerState;
}

struct Options {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};  // request line and headers
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};   // between kept-alive requests
  // The longest a body may go without a byte arriving; a slow body that keeps coming is read on.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  size_t maxHeaderBytes = 65536;   // request line and header fields together
  size_t maxBodyBytes = 16 << 20;  // a longer body reaches the handler as TooLarge
  // Requests' contexts derive from this one, so cancelling it ends every open stream.
  Context base;
  // The server's own troubles (accept failures, a handler that threw) as one line of text.
  std::function<void(std::string_view)> errorLog;
  // Looks at a request's headers (no body yet) on the server's I/O thread, so it must be quick.
  // False hands the request to the handler at once as BodyStatus::Unread; its body is never
  // read and the connection closes after the answer. Absent: every request is admitted.
  std::function<bool(const Request&)> admit;
  // At most this many requests read their bodies at once; the others wait for a turn before
  // their body is read. Zero: no bound. A body that came whole with its headers, or whose length
  // is at most smallBodyBytes, needs no turn: the turns bound the memory of large bodies, and
  // slow ones must not hold up small calls.
  int maxBodyReaders = 0;
  size_t smallBodyBytes = 64 << 10;
  // A request that finds no turn within this wait is answered by `full` (or a plain 503) and its
  // connection closed.
  std::chrono::milliseconds bodyTurnWait{std::chrono::seconds(5)};
  // At most this many handlers run at once, each on a thread of its own; a request that finds
  // them all taken is answered at once by `full` and its connection closed. Zero: no bound.
  int maxHandlers = 0;
  // Requests this marks as long-lived (streams that stay open for as long as their client
  // wants) run under `maxStreams` instead, so open streams never take the turns of short calls.
  std::function<bool(const Request&)> isStream;
  int maxStreams = 0;
  // Writes the answer to a request turned away because the handlers (or the body-reading turns)
  // are all taken. Runs on the server's I/O thread with a buffering writer, so it must be quick.
  // Absent: a plain 503.
  Handler full;
  // The server stopped serving on its own (its I/O loop failed, or the listening socket broke);
  // called once, on the server's I/O thread.
  std::function<void(std::string_view)> onFailure;
};

class Server {
 public:
  // Listens on host:port (port 0 picks a free one) and serves until Stop.
  static Result<std::unique_ptr<Server>> Listen(std::string_view host, uint16_t port, Handler handler,
                                                Options options = {});
  // Stops (see Stop) and waits for the handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;

  // Stops accepting, ends every request's context (open streams end), gives the requests in
  // flight up to `grace` to finish, then closes every connection left. Idempotent.
  void Stop(std::chrono::milliseconds grace);

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> impl_;
};

// A ResponseWriter that keeps the answer in memory, for calling handlers without a socket.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Status Flush() override;
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}

  // The status sent, 200 when the handler wrote without one, 0 when it sent nothing. (Named
  // apart from the Status and Headers types, which the plain names would hide in this class.)
  int StatusCode() const { return status_; }
  const Headers& SentHeaders() const { return headers_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace orvane::httpx
