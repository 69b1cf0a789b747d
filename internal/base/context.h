// Cancellation and time limits for blocking work.
//
// A Context is cheap to copy; copies share one state. Children derived with WithCancel,
// WithTimeout or WithDeadline are cancelled with their parent and never outlive its deadline.
// Every blocking operation takes one and checks Done() or waits through SleepFor/WaitUntil.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace orvane {

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  Context();
  // A context cancelled when the token is (a jthread's token, say).
  explicit Context(std::stop_token token);

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // A child carrying a mark that every context derived from it carries too. Marks are the
  // addresses of static objects owned by whoever defines their meaning.
  Context WithMark(const void* mark) const;
  bool HasMark(const void* mark) const;

  // Cancels this context and every context derived from it.
  void Cancel() const;

  bool Cancelled() const;
  bool Expired() const;
  bool Done() const { return Cancelled() || Expired(); }
  // ErrCanceled or ErrDeadlineExceeded once Done(), else Ok().
  Status Err() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline; nullopt without one. Never negative.
  std::optional<Clock::duration> Remaining() const;
  std::stop_token Token() const;

  // Sleeps for the duration or until the context is done; true when the full time passed.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane
