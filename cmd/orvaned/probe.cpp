/*
 * Asks the core named in the stored handshake, over plain HTTP on the loopback address, whether it
 * is alive. AlreadyRunning checks the port, sends one ping and lets AnswersAsCore judge the body;
 * a failed exchange counts as not running. The caller is blocked until the exchange ends.
 */
#include "probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace orvane::daemon {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 1s;
constexpr size_t kMaxAnswer = 4096;

// The body of POST /v1/system/ping on 127.0.0.1:port, or nothing when the exchange fails.
std::optional<std::string> Ping(int port, const std::string& token) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kProbeLimit);  // one deadline for connecting, sending and reading

  http::request<http::string_body> req{http::verb::post, "/v1/system/ping", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = "{}";
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> answer;
  answer.body_limit(kMaxAnswer);
  // Stays timed_out until a handler overwrites it, so a chain that breaks off early cannot read as
  // success.
  beast::error_code result = net::error::timed_out;
  Tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));

  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) return void(result = ec);
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) return void(result = ec);
      http::async_read(stream, buffer, answer, [&](beast::error_code ec, size_t) { result = ec; });
    });
  });
  ioc.run();
  // The HTTP status is not looked at: an error reply's body must reach AnswersAsCore, which
  // accepts "unauthorized".
  if (result) return std::nullopt;
  return answer.get().body();
}

}  // namespace

bool AnswersAsCore(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ok = doc.find("ok");
  // An "ok" of another type, such as 1, rejects the body at once; null or false goes on to the
  // error code.
  if (ok != doc.end() && !ok->is_null() && !ok->is_boolean()) return false;
  if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) return true;
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) return false;
  auto code = err->find("code");
  return code != err->end() && code->is_string() && code->get<std::string>() == "unauthorized";
}

Probe AlreadyRunning(const appdir::Paths& paths) {
  auto handshake = paths.ReadHandshake();
  // Checked before Ping casts the port to unsigned short, where 65537 would wrap to 1.
  if (!handshake || handshake->port <= 0 || handshake->port > 65535) return {};
  auto body = Ping(handshake->port, handshake->token);
  return {.handshake = *handshake, .running = body && AnswersAsCore(*body)};
}

}  // namespace orvane::daemon
