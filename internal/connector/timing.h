// Every pause and limit of the connectors in one record, and the clock they are measured on, so
// tests run back-off, circuit breaking, pairing windows and send pacing without real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"

namespace orvane::connector {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

struct Timing {
  // Runner loop.
  Duration backoffFirst = 2s;  // pause after the first failure, doubled for each further one
  Duration backoffMax = 60s;
  Duration circuitPause = 5min;  // pause once the circuit opened
  Duration runReset = 60s;       // a run longer than this forgets earlier failures
  Duration rerun = 1s;           // pause before a new run after a clean return
  Duration stopWait = 5s;        // how long Stop, Reload and Restart wait for runners
  // Owner pairing.
  Duration pairWindow = 10min;
  Duration pairPause = 5min;
  Duration pairReplyTimeout = 20s;
  // Replies.
  Duration sendGap = 350ms;  // between two pieces of one reply
  Duration sendRetry = 1s;   // before the second try of a failed piece
  // QR logins.
  Duration loginMaxAge = 10min;
  // Long polls.
  Duration pollGap = 1s;
  // Webhook failed-token limiter: one token back per refill.
  Duration webhookRefill = 6s;
};

// Wall time and waiting. The real clock sleeps; a test clock moves its time forward instead.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits for d or until ctx ends; true when the whole time passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;

  int64_t Unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

std::shared_ptr<Clock> SystemClock();

}  // namespace orvane::connector
