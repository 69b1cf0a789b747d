// The recording writer every call is answered through, so that the call log can report the
// status, the size and the error of the answer.
#pragma once

#include <cstdint>
#include <optional>

#include "api/server.h"
#include "httpx/server.h"
#include "logx/log.h"

namespace orvane::api {

class StatusWriter final : public httpx::ResponseWriter {
 public:
  explicit StatusWriter(httpx::ResponseWriter& w) : w_(w) {}

  httpx::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
    w_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override {
    if (status == 0) status = 200;
    auto n = w_.Write(data);
    if (n) bytes += static_cast<int64_t>(*n);
    return n;
  }
  Status Flush() override { return w_.Flush(); }
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override { w_.SetWriteDeadline(deadline); }

  int status = 0;               // the first status sent; 0 while nothing was
  int64_t bytes = 0;            // body bytes the wrapped writer accepted
  std::optional<APIError> err;  // the error answer of the call, stored by writeErr

 private:
  httpx::ResponseWriter& w_;
};

// The level a failed call is logged at, by its code.
logx::Level LogLevel(std::string_view code);

}  // namespace orvane::api
