// The e-mail connector's IMAP client: one TLS connection from the first byte, strictly one
// tagged command at a time, responses with embedded literals, a deadline per command. It knows
// exactly what the connector needs: log in, select, search, fetch, store flags, log out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connector/connector.h"

namespace orvane::connector {

// The byte stream under the client. Deadline bounds every later read and write; Interrupt may
// be called from another task and makes a blocked call fail at once.
class IMAPStream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~IMAPStream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;  // 0 only at the end of the stream
  virtual Status Write(std::string_view data) = 0;
  virtual void SetDeadline(TimePoint deadline) = 0;
  virtual void Interrupt() = 0;
};

struct TLSDialOptions {
  std::string host;
  int port = 993;
  std::string extraCA;  // a certificate file trusted besides the system's
  std::chrono::milliseconds timeout{20000};
};
// TCP plus TLS (1.2 at least, the host's name checked against its certificate).
Result<std::unique_ptr<IMAPStream>> DialTLS(const TLSDialOptions& options);

// One untagged response: the line with its literal markers cut and continuation lines joined,
// and the bytes of its literals in order.
struct IMAPResponse {
  std::string line;
  std::string literal;
};

class IMAPClient {
 public:
  explicit IMAPClient(std::unique_ptr<IMAPStream> stream) : stream_(std::move(stream)) {}
  // Runs one command (without tag and line end) to its tagged completion. A completion other
  // than OK fails with its text after the tag ("NO ...", "BAD ...").
  Result<std::vector<IMAPResponse>> Exec(std::string_view command);
  // One line without its CR LF.
  Result<std::string> ReadLine();
  // Sends the logout without waiting for an answer.
  void Logout();
  IMAPStream& Stream() { return *stream_; }
  int Sent() const { return n_; }

  // How long one command may take.
  std::chrono::milliseconds commandTimeout{90000};

 private:
  Status Fill();
  std::unique_ptr<IMAPStream> stream_;
  std::string buf_;  // read but not consumed
  size_t pos_ = 0;
  int n_ = 0;
};

// An IMAP quoted string.
std::string IMAPQuote(std::string_view text);

// Dials, reads the greeting, logs in and selects the folder, from the e-mail settings.
// Refused credentials are a FatalError.
Result<std::unique_ptr<IMAPClient>> IMAPConnect(const Instance& inst, const std::string& extraCA);

}  // namespace orvane::connector
