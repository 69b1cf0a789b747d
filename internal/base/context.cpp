/*
 * Passes cancellation and deadlines from a context to those derived from it. Each derivation goes
 * through WithCancel, which copies the parent's deadline and marks into a fresh state and links
 * its stop source to the parent's, so cancellation travels down, never up. Deadline and marks
 * change only while a child is being built; afterwards only the stop source does.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace orvane {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::vector<const void*> marks;
  // Forwards the parent's (or an outside token's) cancellation to this context.
  std::optional<std::stop_callback<std::function<void()>>> link;

  void LinkTo(const std::stop_token& token) {
    if (!token.stop_possible()) return;
    // The callback runs at once if the token has already stopped, so a child of a cancelled
    // context starts cancelled. It captures a copy of the stop source, which shares the stop
    // state, not a pointer to this State.
    link.emplace(token, [src = source]() mutable { src.request_stop(); });
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context::Context(std::stop_token token) : state_(std::make_shared<State>()) { state_->LinkTo(token); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->marks = state_->marks;
  child->LinkTo(state_->source.get_token());
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  // The earlier deadline wins: with 5 s left in the parent, asking for 10 s keeps 5 s.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

Context Context::WithMark(const void* mark) const {
  Context child = WithCancel();
  child.state_->marks.push_back(mark);
  return child;
}

bool Context::HasMark(const void* mark) const {
  return std::find(state_->marks.begin(), state_->marks.end(), mark) != state_->marks.end();
}

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Cancelled() const { return state_->source.stop_requested(); }

bool Context::Expired() const { return state_->deadline && Clock::now() >= *state_->deadline; }

Status Context::Err() const {
  if (Cancelled()) return Fail(ErrCanceled);
  if (Expired()) return Fail(ErrDeadlineExceeded);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *state_->deadline - Clock::now());
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool limited = state_->deadline && *state_->deadline < until;
  if (limited) until = *state_->deadline;
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // The predicate stays false, so only reaching until or a stop request ends the wait. Sleeping 10
  // s with 3 s left returns false after 3 s.
  bool cancelled = cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  (void)cancelled;
  return !Cancelled() && !limited;
}

}  // namespace orvane
