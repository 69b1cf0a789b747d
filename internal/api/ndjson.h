// Answers that are a stream of JSON lines, each sent as soon as it is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/frame.h"
#include "base/mutex.h"

namespace orvane::api {

class NDJSON {
 public:
  // Starts the streamed answer: after this the status is sent and a failure can no longer be
  // answered with the error envelope.
  explicit NDJSON(httpx::ResponseWriter& w);

  // Writes one value as a line and flushes it. Several tasks may send at once.
  template <typename T>
  Status Send(const T& value) {
    return SendLine(TRY(json::Encode(value)));
  }
  // Writes one line of already encoded JSON.
  Status SendLine(std::string_view encoded);

 private:
  Mutex mu_;
  httpx::ResponseWriter* const w_ PT_GUARDED_BY(mu_);  // the constructor writes it before any task can
};

std::unique_ptr<NDJSON> NewNDJSON(httpx::ResponseWriter& w);

}  // namespace orvane::api
