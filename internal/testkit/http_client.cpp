// Asio's headers use std::exchange without including <utility>, so it comes first.
// clang-format off
#include <utility>
// clang-format on

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "testkit/testkit.h"

namespace orvane::testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

}  // namespace

// The state behind a connection. Its io_context runs only inside Run, so each operation blocks the
// caller and nothing proceeds between calls.
struct HTTPConn::Impl {
  net::io_context ioc;
  Tcp::socket socket{ioc};
  // Holds bytes read beyond the current answer, which the next header read takes up first, so it
  // must live as long as the socket.
  beast::flat_buffer buffer;
  // A parser handles a single message, so ReadHeader makes a new one for each answer; empty until
  // the first.
  std::optional<http::response_parser<http::string_body>> parser;
  size_t consumed = 0;  // body bytes already handed out by ReadLine
  uint16_t port = 0;
  std::chrono::milliseconds timeout{0};

  // Runs one asynchronous operation to its end or to the timeout.
  template <typename Start>
  ErrorCode Run(Start start) {
    ErrorCode result;
    bool done = false;
    // The defaulted size lets one handler serve connects, which pass only an error, and reads and
    // writes, which add a byte count.
    start([&](ErrorCode ec, size_t = 0) {
      result = ec;
      done = true;
    });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    ioc.restart();
    ioc.run_for(timeout);
    if (done) return result;
    ErrorCode ignored;
    // The handler refers to result and done in this stack frame, so the cancelled operation must
    // be run to its end before returning.
    socket.cancel(ignored);
    ioc.restart();
    ioc.run();
    return beast::error::timeout;
  }

  Status ReadHeader() {
    parser.emplace();
    // Beast's default limits would refuse large answers; the header may take up to 1 MiB here.
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    parser->header_limit(1 << 20);
    consumed = 0;
    auto ec = Run([&](auto done) { http::async_read_header(socket, buffer, *parser, done); });
    if (ec) return Fail("read answer header: {}", ec.message());
    return Ok();
  }

  HTTPResponse Head() {
    HTTPResponse res;
    auto& message = parser->get();
    res.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      res.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    return res;
  }
};

HTTPConn::HTTPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPConn::HTTPConn(HTTPConn&&) noexcept = default;
HTTPConn& HTTPConn::operator=(HTTPConn&&) noexcept = default;
HTTPConn::~HTTPConn() = default;

// The timeout is kept and applies afresh to each later operation, not to the connection as a
// whole.
Result<HTTPConn> HTTPConn::Dial(uint16_t port, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  impl->timeout = timeout;
  Tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  auto ec = impl->Run([&](auto done) { impl->socket.async_connect(endpoint, done); });
  if (ec) return Fail("dial 127.0.0.1:{}: {}", port, ec.message());
  return HTTPConn(std::move(impl));
}

Status HTTPConn::SendRaw(std::string_view bytes) {
  auto ec = impl_->Run(
      [&](auto done) { net::async_write(impl_->socket, net::buffer(bytes.data(), bytes.size()), done); });
  if (ec) return Fail("send: {}", ec.message());
  return Ok();
}

// Adds Host and Content-Length only where the caller gave none. With Transfer-Encoding set, the
// body goes out as it is, so the caller must have chunked it already.
Status HTTPConn::Send(std::string_view method, std::string_view target, const httpx::Headers& headers,
                      std::string_view body) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!headers.Has("Host")) text += fmt::format("Host: 127.0.0.1:{}\r\n", impl_->port);
  for (const auto& [name, value] : headers.Fields()) text += fmt::format("{}: {}\r\n", name, value);
  if (!headers.Has("Content-Length") && !headers.Has("Transfer-Encoding")) {
    text += fmt::format("Content-Length: {}\r\n", body.size());
  }
  text += "\r\n";
  text += body;
  return SendRaw(text);
}

// Leaves the body unread, apart from what arrived with the header, for ReadLine to take piece by
// piece.
Result<HTTPResponse> HTTPConn::ReadHead() {
  TRY(impl_->ReadHeader());
  return impl_->Head();
}

Result<HTTPResponse> HTTPConn::Read() {
  TRY(impl_->ReadHeader());
  auto ec =
      impl_->Run([&](auto done) { http::async_read(impl_->socket, impl_->buffer, *impl_->parser, done); });
  if (ec) return Fail("read answer body: {}", ec.message());
  HTTPResponse res = impl_->Head();
  res.body = std::move(impl_->parser->get().body());
  return res;
}

// Returns the next body line without its '\n', nullopt at the end, and an error on a timeout. For
// "data: x\n\n" the first call finds the newline at 7, returns "data: x" and sets consumed to 8;
// the second returns "", which is a line and not the end.
Result<std::optional<std::string>> HTTPConn::ReadLine() {
  if (!impl_->parser) return Fail("no answer header read");
  auto& body = impl_->parser->get().body();
  for (;;) {
    auto end = body.find('\n', impl_->consumed);
    if (end != std::string::npos) {
      std::string line = body.substr(impl_->consumed, end - impl_->consumed);
      impl_->consumed = end + 1;
      return line;
    }
    // Checked only after the search, so lines that are already buffered are handed out before the
    // end is reported.
    if (impl_->parser->is_done()) return std::optional<std::string>();
    // Reads whatever is available; async_read would wait for the complete message and so block on
    // a stream that stays open.
    auto ec = impl_->Run(
        [&](auto done) { http::async_read_some(impl_->socket, impl_->buffer, *impl_->parser, done); });
    if (ec == beast::error::timeout) return Fail("read line: timed out");
    if (ec) return std::optional<std::string>();  // the server ended the answer or the connection
  }
}

void HTTPConn::Close() {
  ErrorCode ignored;
  impl_->socket.shutdown(Tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

Result<HTTPResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                        const httpx::Headers& headers, std::string_view body) {
  auto conn = TRY(HTTPConn::Dial(port));
  TRY(conn.Send(method, target, headers, body));
  return conn.Read();
}

}  // namespace orvane::testkit
