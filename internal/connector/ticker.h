// What the long-connection adapters wait on while a connection lives: a ticker on the
// connector's clock (so tests move time instead of waiting) and the one place where its ticks,
// the read task's end and values offered by the read task meet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "connector/timing.h"

namespace orvane::connector {

// The events of one connection, each kept in one slot.
class ConnSignals {
 public:
  enum class Event { Tick, Value, Finished, Cancelled };

  void Tick();
  // The read task's result; only the first counts.
  void Finish(Status st);
  // A value for the supervisor; dropped when an earlier one is still waiting.
  void Offer(int64_t value);

  // The next event, in the order read end, value, tick; Cancelled once ctx ends.
  Event Wait(const Context& ctx);
  Status Result();  // after Finished
  int64_t Value();  // after Value; takes it

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int ticks_ GUARDED_BY(mu_) = 0;
  std::optional<Status> result_ GUARDED_BY(mu_);
  bool resultSeen_ GUARDED_BY(mu_) = false;
  std::optional<int64_t> value_ GUARDED_BY(mu_);
  std::optional<int64_t> taken_ GUARDED_BY(mu_);
};

// Calls Tick of the signals every interval, measured on the clock, until destroyed or ctx ends.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, const Context& ctx, Duration interval, ConnSignals& signals);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // The next tick comes one new interval from now.
  void Reset(Duration interval);

 private:
  void Loop();
  std::shared_ptr<Clock> clock_;
  Context ctx_;
  ConnSignals& signals_;
  Mutex mu_;
  Duration interval_ GUARDED_BY(mu_);
  Context sleep_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace orvane::connector
