// Answers that are a stream of JSON lines, each sent as soon as it is written.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/frame.h"

namespace orvane::api {

class ndjson {
 public:
  // Starts the streamed answer: after this the status is sent and a failure can no longer be
  // answered with the error envelope.
  explicit ndjson(httpx::ResponseWriter& w);

  // Writes one value as a line and flushes it. Several tasks may send at once.
  template <typename T>
  Status send(const T& value) {
    return sendLine(TRY(json::Encode(value)));
  }
  // Writes one line of already encoded JSON.
  Status sendLine(std::string_view encoded);

 private:
  std::mutex mu_;
  httpx::ResponseWriter& w_;
};

std::unique_ptr<ndjson> newNDJSON(httpx::ResponseWriter& w);

}  // namespace orvane::api
