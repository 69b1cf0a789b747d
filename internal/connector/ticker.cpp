#include "connector/ticker.h"

#include <stop_token>

namespace orvane::connector {

void ConnSignals::Tick() {
  MutexLock lock(mu_);
  ++ticks_;
  cv_.notify_all();
}

void ConnSignals::Finish(Status st) {
  MutexLock lock(mu_);
  if (!result_) result_ = std::move(st);
  cv_.notify_all();
}

void ConnSignals::Offer(int64_t value) {
  MutexLock lock(mu_);
  if (!value_) value_ = value;
  cv_.notify_all();
}

ConnSignals::Event ConnSignals::Wait(const Context& ctx) {
  // Registered outside the lock: the callback takes it on the cancelling thread, and ending the
  // registration waits for a running callback.
  std::stop_callback wake(ctx.Token(), [this] {
    MutexLock l(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  while (true) {
    if (result_ && !resultSeen_) {
      resultSeen_ = true;
      return Event::Finished;
    }
    if (value_) {
      taken_ = value_;
      value_.reset();
      return Event::Value;
    }
    if (ticks_ > 0) {
      ticks_ = 0;  // ticks missed while busy are one tick
      return Event::Tick;
    }
    if (ctx.Done()) return Event::Cancelled;
    // A deadline of ctx has no callback: look again now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

Status ConnSignals::Result() {
  MutexLock lock(mu_);
  return result_ ? *result_ : Ok();
}

int64_t ConnSignals::Value() {
  MutexLock lock(mu_);
  return taken_.value_or(0);
}

Ticker::Ticker(std::shared_ptr<Clock> clock, const Context& ctx, Duration interval, ConnSignals& signals)
    : clock_(std::move(clock)), ctx_(ctx.WithCancel()), signals_(signals), interval_(interval) {
  sleep_ = ctx_.WithCancel();
  thread_ = std::thread([this] { Loop(); });
}

Ticker::~Ticker() {
  ctx_.Cancel();
  thread_.join();
}

void Ticker::Reset(Duration interval) {
  MutexLock lock(mu_);
  interval_ = interval;
  sleep_.Cancel();
}

void Ticker::Loop() {
  while (!ctx_.Done()) {
    Context sleep;
    Duration d;
    {
      MutexLock lock(mu_);
      if (sleep_.Cancelled()) sleep_ = ctx_.WithCancel();
      sleep = sleep_;
      d = interval_;
    }
    if (clock_->Sleep(sleep, d)) signals_.Tick();
  }
}

}  // namespace orvane::connector
