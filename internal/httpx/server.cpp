// Connections live on one I/O thread; every socket operation runs there. A request's handler runs
// on a thread of its own and reaches the socket by posting work to the I/O thread and waiting for
// its completion, so handlers may block while the I/O thread never does.
#include "httpx/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Asio's headers use std::exchange without including <utility>, so it comes first.
// clang-format off
#include <utility>
// clang-format on

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/mutex.h"

namespace orvane::httpx {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// How long a connection turned away reads and drops what its client still sends.
constexpr auto kLinger = std::chrono::seconds(2);

// Header values must not smuggle extra lines into the answer.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

std::string HeaderBlock(int status, const Headers& headers) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : headers.Fields()) {
    out += fmt::format("{}: {}\r\n", OneLine(name), OneLine(value));
  }
  out += "\r\n";
  return out;
}

// The server's own answer to a request it cannot hand to the handler.
std::string PlainAnswer(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  Headers headers;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("Content-Length", std::to_string(body.size()));
  headers.Set("Connection", "close");
  return HeaderBlock(status, headers) + body;
}

bool ExpectsContinue(const http::request<http::string_body>& req) {
  auto expect = req[http::field::expect];
  return beast::iequals(expect, "100-continue");
}

}  // namespace

class Connection;
using detail::ServerState;

struct detail::ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Handler h, Options o)
      : handler(std::move(h)),
        options(std::move(o)),
        base(options.base.WithCancel()),
        acceptor(ioc),
        work(net::make_work_guard(ioc)) {}

  void Accept();
  void LogError(std::string_view text) const {
    if (options.errorLog) options.errorLog(text);
  }
  void Failed(const std::string& text) {
    LogError(text);
    if (options.onFailure && !failed.exchange(true)) options.onFailure(text);
  }
  std::atomic<bool> failed{false};
  enum class Entry { Admitted, Stopping, Full };
  // Counts a handler in, as a stream or as a call.
  Entry Enter(bool stream) {
    MutexLock lock(mu);
    if (stopping) return Entry::Stopping;
    int& running = stream ? streams : calls;
    int most = stream ? options.maxStreams : options.maxHandlers;
    if (most > 0 && running >= most) return Entry::Full;
    ++running;
    ++inflight;
    return Entry::Admitted;
  }
  void Leave(bool stream) {
    MutexLock lock(mu);
    --(stream ? streams : calls);
    --inflight;
    idle.notify_all();
  }
  bool Stopping() {
    MutexLock lock(mu);
    return stopping;
  }
  void CloseConnections(bool busyToo);

  Handler handler;
  Options options;
  Context base;
  net::io_context ioc;
  Tcp::acceptor acceptor;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread ioThread;
  std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
  int bodyReaders = 0;                                // I/O thread only
  std::deque<std::shared_ptr<Connection>> bodyQueue;  // I/O thread only: waiting for a turn
  // Lets the next waiting connection read its body. I/O thread only.
  void NextBodyReader();

  Mutex mu;
  std::condition_variable_any idle;
  int inflight GUARDED_BY(mu) = 0;
  int calls GUARDED_BY(mu) = 0;    // handlers running, streams apart
  int streams GUARDED_BY(mu) = 0;  // handlers of requests marked as streams
  bool stopping GUARDED_BY(mu) = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> server, Tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)), bodyTimer_(stream_.get_executor()) {}

  void Start() {
    ErrorCode ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    stream_.socket().set_option(Tcp::no_delay(true), ec);
    ReadHeader();
  }

  bool Busy() const { return busy_; }
  bool Closed() const { return closed_; }

  // I/O thread only.
  void Close() {
    if (closed_) return;
    closed_ = true;
    if (requestContext_) requestContext_->Cancel();
    ErrorCode ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream_.close();
    bodyTimer_.cancel();
    EndBodyTurn();
    server_->connections.erase(shared_from_this());
  }

  // I/O thread: the body is read now, holding one of the server's turns when turn is set.
  void ReadBodyNow(bool turn) {
    if (closed_) return;
    if (std::exchange(queued_, false)) bodyTimer_.cancel();
    bodyTurn_ = turn;
    if (ExpectsContinue(parser_->get())) {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(server_->options.bodyTimeout);
      net::async_write(stream_, net::buffer(*text), [self = shared_from_this(), text](ErrorCode ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // Handler thread: writes the bytes under the deadline, blocking until they went out.
  Status Send(std::string bytes, std::optional<ResponseWriter::Clock::time_point> deadline) {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    net::post(stream_.get_executor(),
              [self = shared_from_this(), data = std::move(bytes), deadline, done]() mutable {
                self->Write(std::move(data), deadline, std::move(done));
              });
    if (auto ec = result.get()) return Fail("write response: {}", ec.message());
    return Ok();
  }

  // Handler thread: the answer is complete; serve the next request or close.
  void Finish(bool keepAlive) {
    net::post(stream_.get_executor(), [self = shared_from_this(), keepAlive] {
      self->busy_ = false;
      self->requestContext_.reset();
      ErrorCode ec;
      self->stream_.socket().cancel(ec);  // ends the watch for a departing client
      if (keepAlive && !self->closed_ && !self->server_->Stopping()) {
        self->ReadHeader();
      } else {
        self->Close();
      }
    });
  }

 private:
  void Write(std::string data, std::optional<ResponseWriter::Clock::time_point> deadline,
             std::shared_ptr<std::promise<ErrorCode>> done) {
    if (closed_) return done->set_value(net::error::operation_aborted);
    if (deadline && *deadline <= ResponseWriter::Clock::now()) {
      Close();
      return done->set_value(beast::error::timeout);
    }
    if (deadline)
      stream_.expires_at(*deadline);
    else
      stream_.expires_never();
    auto buffer = std::make_shared<std::string>(std::move(data));
    net::async_write(stream_, net::buffer(*buffer),
                     [self = shared_from_this(), buffer, done](ErrorCode ec, size_t) {
                       if (ec) self->Close();
                       done->set_value(ec);
                     });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->options.maxHeaderBytes));
    // The body's own limit is applied once the header is in, so that a long body still reaches the
    // handler as TooLarge instead of failing the header.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    // A kept-alive connection may wait idle for its next request; once it starts, the header has
    // its own time limit.
    bool waitIdle = !firstRequest_ && buffer_.size() == 0;
    firstRequest_ = false;
    if (waitIdle) {
      stream_.expires_after(server_->options.idleTimeout);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](ErrorCode ec, size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->ReadHeaderNow();
      });
      return;
    }
    ReadHeaderNow();
  }

  void ReadHeaderNow() {
    stream_.expires_after(server_->options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](ErrorCode ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(ErrorCode ec) {
    if (ec == http::error::header_limit) return Reject(431);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return Close();
    }
    if (ec) return Reject(400);

    bodyStatus_ = BodyStatus::Complete;
    if (server_->options.admit && !server_->options.admit(TakeRequest(false))) {
      // Turned away on its headers: answered without reading a byte of the body.
      bodyStatus_ = BodyStatus::Unread;
      return Dispatch();
    }
    auto length = parser_->content_length();
    if (length && *length > server_->options.maxBodyBytes) {
      // Read what a client sends right up to the limit and one byte past it, so that one whose
      // body is just over still gets its answer instead of a reset while it sends.
      bodyStatus_ = BodyStatus::TooLarge;
      StartBodyTimer();
      return Drain(server_->options.maxBodyBytes + 1);
    }
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(server_->options.maxBodyBytes);
    if (BodyInBuffer()) return Dispatch();
    if (length && *length <= server_->options.smallBodyBytes) return ReadBodyNow(false);
    int most = server_->options.maxBodyReaders;
    if (most > 0 && server_->bodyReaders >= most) return AwaitBodyTurn();
    ++server_->bodyReaders;
    ReadBodyNow(true);
  }

  // Parses the body bytes that came in with the headers. True when they hold the whole body, or
  // when they broke it (bodyStatus_ says how); either way nothing more needs to be read.
  bool BodyInBuffer() {
    parser_->eager(true);
    while (buffer_.size() > 0 && !parser_->is_done()) {
      ErrorCode ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return false;
      if (ec) {
        bodyStatus_ = ec == http::error::body_limit ? BodyStatus::TooLarge : BodyStatus::Failed;
        return true;
      }
      if (used == 0) return false;
    }
    return parser_->is_done();
  }

  // Every turn is taken: waits for one, but only so long. A client still there past the wait is
  // told the server is busy rather than left hanging behind bodies that may never end.
  void AwaitBodyTurn() {
    stream_.expires_never();
    queued_ = true;
    server_->bodyQueue.push_back(shared_from_this());
    bodyTimer_.expires_after(server_->options.bodyTurnWait);
    bodyTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec || !self->queued_ || self->closed_) return;
      self->queued_ = false;
      std::erase(self->server_->bodyQueue, self);
      self->bodyStatus_ = BodyStatus::Unread;
      self->Refuse(self->TakeRequest(false), true);
    });
  }

  void EndBodyTurn() {
    if (!bodyTurn_) return;
    bodyTurn_ = false;
    --server_->bodyReaders;
    server_->NextBodyReader();
  }

  // The body's time limit cancels the read but keeps the connection, so the handler can still
  // answer a client that was too slow. Each start begins the limit afresh.
  void StartBodyTimer() {
    stream_.expires_never();
    bodyTimer_.expires_after(server_->options.bodyTimeout);
    bodyTimer_.async_wait([self = shared_from_this(), round = ++bodyRound_](ErrorCode ec) {
      // cancelled, restarted, or the body made it after all
      if (ec || round != self->bodyRound_ || self->busy_) return;
      ErrorCode ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void Drain(uint64_t left) {
    auto buffered = std::min<uint64_t>(left, buffer_.size());
    buffer_.consume(buffered);
    left -= buffered;
    if (left == 0) {
      bodyTimer_.cancel();
      return Dispatch();
    }
    scratch_.resize(64 * 1024);
    auto chunk = std::min<uint64_t>(left, scratch_.size());
    stream_.async_read_some(net::buffer(scratch_.data(), chunk),
                            [self = shared_from_this(), left](ErrorCode ec, size_t n) {
                              if (ec) {
                                self->bodyTimer_.cancel();
                                return self->Dispatch();
                              }
                              self->Drain(left - n);
                            });
  }

  // The time limit applies to each read: a body that keeps coming is read on, however slowly;
  // one that stops is given up.
  void ReadBody() {
    StartBodyTimer();
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](ErrorCode ec, size_t) {
      if (!ec && !self->closed_ && !self->parser_->is_done()) return self->ReadBody();
      ++self->bodyRound_;
      self->bodyTimer_.cancel();
      self->EndBodyTurn();
      if (self->closed_) return;
      if (ec == http::error::body_limit)
        self->bodyStatus_ = BodyStatus::TooLarge;
      else if (ec)
        self->bodyStatus_ = BodyStatus::Failed;
      self->Dispatch();
    });
  }

  // Answers a request the handler never sees, then closes.
  void Reject(int status, bool linger = false) {
    Answer(std::make_shared<std::string>(PlainAnswer(status)), linger);
  }

  // Sends the server's own answer and closes. With linger, what the client still sends is read
  // and dropped for a moment after the answer, so closing with its bytes unread does not reset
  // the connection before the client has read the answer.
  void Answer(std::shared_ptr<std::string> text, bool linger) {
    stream_.expires_after(server_->options.headerTimeout);
    net::async_write(stream_, net::buffer(*text),
                     [self = shared_from_this(), text, linger](ErrorCode ec, size_t) {
                       if (ec || !linger) return self->Close();
                       ErrorCode ignored;
                       self->stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
                       self->stream_.expires_after(kLinger);
                       self->Discard();
                     });
  }

  void Discard() {
    scratch_.resize(64 * 1024);
    stream_.async_read_some(net::buffer(scratch_.data(), scratch_.size()),
                            [self = shared_from_this()](ErrorCode ec, size_t) {
                              if (ec) return self->Close();
                              self->Discard();
                            });
  }

  // The request as parsed so far; with take, the body moves out of the parser.
  Request TakeRequest(bool take = true) {
    auto& message = parser_->get();
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : message) {
      req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    if (take && bodyStatus_ == BodyStatus::Complete) req.body = std::move(message.body());
    req.bodyStatus = bodyStatus_;
    req.remote = remote_;
    if (take) req.context = server_->base.WithCancel();
    return req;
  }

  void Dispatch();
  void Refuse(const Request& req, bool linger = false);
  void WatchForDeparture();

  std::shared_ptr<ServerState> server_;
  beast::tcp_stream stream_;
  net::steady_timer bodyTimer_;
  beast::flat_buffer buffer_;
  std::string scratch_;  // the discarded part of an oversized body
  std::optional<http::request_parser<http::string_body>> parser_;
  BodyStatus bodyStatus_ = BodyStatus::Complete;
  std::string remote_;
  std::optional<Context> requestContext_;
  bool firstRequest_ = true;
  bool bodyTurn_ = false;   // holds one of the server's body-reading turns
  bool queued_ = false;     // waits in the server's queue for a turn
  uint64_t bodyRound_ = 0;  // the body timer's current start; older expiries are ignored
  bool busy_ = false;
  bool closed_ = false;
};

namespace {

// The writer a handler gets: buffers until the first Flush, then streams chunks.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(std::shared_ptr<Connection> conn, bool keepAlive)
      : conn_(std::move(conn)), keepAlive_(keepAlive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Result<size_t> Write(std::string_view data) override {
    if (failed_) return Fail(*failed_);
    if (status_ == 0) status_ = 200;
    pending_.append(data);
    return data.size();
  }

  Status Flush() override {
    if (failed_) return Fail(*failed_);
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!headersSent_) {
      headers_.Del("Content-Length");
      headers_.Set("Transfer-Encoding", "chunked");
      if (!keepAlive_) headers_.Set("Connection", "close");
      out = HeaderBlock(status_, headers_);
      headersSent_ = true;
    }
    if (!pending_.empty()) out += Chunk(std::exchange(pending_, {}));
    return Send(std::move(out));
  }

  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

  // Completes the answer; true when the connection can serve another request.
  bool End() {
    if (failed_) return false;
    if (!headersSent_) {
      if (status_ == 0) status_ = 200;
      headers_.Set("Content-Length", std::to_string(pending_.size()));
      if (!keepAlive_) headers_.Set("Connection", "close");
      (void)Send(HeaderBlock(status_, headers_) + std::exchange(pending_, {}));
    } else {
      std::string rest = pending_.empty() ? "" : Chunk(std::exchange(pending_, {}));
      (void)Send(rest + "0\r\n\r\n");
    }
    return keepAlive_ && !failed_;
  }

  // After a handler threw: an answer not yet begun becomes a bare 500; a begun one is cut off.
  bool Abandon() {
    keepAlive_ = false;
    if (headersSent_) return false;
    headers_ = {};
    pending_.clear();
    status_ = 500;
    return End();
  }

 private:
  static std::string Chunk(const std::string& data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }

  Status Send(std::string bytes) {
    auto sent = conn_->Send(std::move(bytes), deadline_);
    if (!sent) failed_ = sent.error();
    return sent;
  }

  std::shared_ptr<Connection> conn_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  bool headersSent_ = false;
  std::optional<Clock::time_point> deadline_;
  std::optional<Error> failed_;
};

void RunHandler(std::shared_ptr<ServerState> server, std::shared_ptr<Connection> conn, Request req,
                bool keepAlive, bool stream) {
  ConnectionWriter writer(conn, keepAlive);
  std::string thrown;
  try {
    server->handler(writer, req);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  bool reusable;
  if (thrown.empty()) {
    reusable = writer.End();
  } else {
    server->LogError(fmt::format("http: handler for {} {} threw: {}", req.method, req.path, thrown));
    reusable = writer.Abandon();
  }
  conn->Finish(reusable);
  server->Leave(stream);
}

}  // namespace

void Connection::Dispatch() {
  stream_.expires_never();
  Request req = TakeRequest();
  bool stream = server_->options.isStream && server_->options.isStream(req);
  switch (server_->Enter(stream)) {
    case ServerState::Entry::Stopping:
      return Close();
    case ServerState::Entry::Full:
      return Refuse(req);
    case ServerState::Entry::Admitted:
      break;
  }
  busy_ = true;
  bool keepAlive = bodyStatus_ == BodyStatus::Complete && parser_->get().keep_alive();
  requestContext_ = req.context;
  WatchForDeparture();
  try {
    std::thread(RunHandler, server_, shared_from_this(), std::move(req), keepAlive, stream).detach();
  } catch (const std::system_error& e) {
    server_->LogError(fmt::format("http: cannot start a handler thread: {}", e.what()));
    busy_ = false;
    server_->Leave(stream);
    Close();
  }
}

// Every handler (or body turn) is taken: the answer comes from the I/O thread, and the connection
// closes.
void Connection::Refuse(const Request& req, bool linger) {
  if (!server_->options.full) return Reject(503, linger);
  ResponseRecorder answer;
  try {
    server_->options.full(answer, req);
  } catch (const std::exception& e) {
    server_->LogError(
        fmt::format("http: answer to a refused {} {} threw: {}", req.method, req.path, e.what()));
    return Reject(503, linger);
  }
  Headers headers = answer.SentHeaders();
  headers.Set("Content-Length", std::to_string(answer.Body().size()));
  headers.Set("Connection", "close");
  Answer(std::make_shared<std::string>(
             HeaderBlock(answer.StatusCode() == 0 ? 503 : answer.StatusCode(), headers) + answer.Body()),
         linger);
}

// A client that closes its end while its request runs ends the request's context. Bytes of a
// pipelined next request mean the client is still there.
void Connection::WatchForDeparture() {
  if (buffer_.size() > 0) return;
  stream_.socket().async_wait(Tcp::socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (ec || !self->busy_ || self->closed_) return;
    char probe;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return self->WatchForDeparture();
    if (self->requestContext_) self->requestContext_->Cancel();
  });
}

void ServerState::Accept() {
  acceptor.async_accept([self = shared_from_this()](ErrorCode ec, Tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
        ec == net::error::not_socket) {
      // The listening socket itself is broken; retrying cannot help.
      return self->Failed(fmt::format("http: accept: {}", ec.message()));
    }
    if (ec) {
      self->LogError(fmt::format("http: accept error: {}", ec.message()));
      auto timer = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](ErrorCode) { self->Accept(); });
      return;
    }
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    self->connections.insert(conn);
    conn->Start();
    self->Accept();
  });
}

void ServerState::NextBodyReader() {
  while (!bodyQueue.empty()) {
    auto next = std::move(bodyQueue.front());
    bodyQueue.pop_front();
    if (next->Closed()) continue;
    ++bodyReaders;
    next->ReadBodyNow(true);
    return;
  }
}

void ServerState::CloseConnections(bool busyToo) {
  std::vector<std::shared_ptr<Connection>> victims;
  for (const auto& conn : connections) {
    if (busyToo || !conn->Busy()) victims.push_back(conn);
  }
  for (const auto& conn : victims) conn->Close();
}

Server::Server(std::shared_ptr<ServerState> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view host, uint16_t port, Handler handler,
                                               Options options) {
  auto impl = std::make_shared<ServerState>(std::move(handler), std::move(options));
  ErrorCode ec;
  auto address = net::ip::make_address(std::string(host), ec);
  if (ec) return Fail("listen tcp {}:{}: {}", host, port, ec.message());
  Tcp::endpoint endpoint(address, port);
  auto& acceptor = impl->acceptor;
  if (!acceptor.open(endpoint.protocol(), ec) &&
      !acceptor.set_option(net::socket_base::reuse_address(true), ec) && !acceptor.bind(endpoint, ec) &&
      !acceptor.listen(net::socket_base::max_listen_connections, ec)) {
    impl->Accept();
    impl->ioThread = std::thread([io = impl.get()] {
      for (;;) {
        try {
          io->ioc.run();
          return;
        } catch (const std::exception& e) {
          // Every connection's state lives on this thread; after a throw nothing can be trusted
          // to be served any more, so the owner hears of it and stops the server.
          io->Failed(fmt::format("http: I/O loop failed: {}", e.what()));
        }
      }
    });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  }
  return Fail("listen tcp {}:{}: {}", host, port, ec.message());
}

uint16_t Server::Port() const {
  ErrorCode ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Stop(std::chrono::milliseconds grace) {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->base.Cancel();
  auto impl = impl_;
  net::post(impl->ioc, [impl] {
    ErrorCode ec;
    impl->acceptor.close(ec);
    impl->CloseConnections(false);
  });
  {
    MutexLock lock(impl->mu);
    impl->idle.wait_for(lock, grace, [&]() REQUIRES(impl->mu) { return impl->inflight == 0; });
  }
  net::post(impl->ioc, [impl] { impl->CloseConnections(true); });
}

Server::~Server() {
  Stop(std::chrono::milliseconds(0));
  {
    // Every connection is closed, so handlers still running fail their writes at once; they
    // must still return before the I/O thread may go.
    MutexLock lock(impl_->mu);
    impl_->idle.wait(lock, [&]() REQUIRES(impl_->mu) { return impl_->inflight == 0; });
  }
  // With every socket closed the I/O thread runs out of work and returns.
  net::post(impl_->ioc, [impl = impl_] { impl->CloseConnections(true); });
  impl_->work.reset();
  impl_->ioThread.join();
}

}  // namespace orvane::httpx
