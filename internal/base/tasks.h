// Worker threads and the bounded queue that feeds them.
//
//   BoundedQueue<Job> jobs(64);
//   auto worker = StartThread("collector", [&](std::stop_token) {
//     while (auto job = jobs.Pop(ctx)) Handle(*job);    // ends on Close or cancel
//   });
//   TRY(jobs.Push(ctx, job));                          // waits while the queue is full
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace orvane {

inline constexpr ErrorKind ErrClosed{"queue closed"};

// A FIFO of at most `capacity` items shared by producers and consumers. Close wakes every waiter:
// producers fail at once, consumers take what is left and then fail with ErrClosed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; fails with ErrClosed, or with the context's error when it ends first.
  Status Push(const Context& ctx, T item) {
    MutexLock lock(mu_);
    if (!WaitFor(lock, ctx, notFull_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; }))
      return Ended(ctx);
    if (closed_) return Fail(ErrClosed);
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return Ok();
  }

  // Adds the item only when there is room now; false when full or closed.
  bool TryPush(T item) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; fails with ErrClosed once closed and empty, or with the context's error.
  Result<T> Pop(const Context& ctx) {
    MutexLock lock(mu_);
    if (!WaitFor(lock, ctx, notEmpty_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); }))
      return Ended(ctx);
    if (items_.empty()) return Fail(ErrClosed);
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  // Takes an item only when there is one now.
  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  // True when the condition holds; false when the context ended first.
  template <typename Pred>
  static bool WaitFor(MutexLock& lock, const Context& ctx, std::condition_variable_any& cv, Pred ready) {
    if (auto deadline = ctx.Deadline()) return cv.wait_until(lock, ctx.Token(), *deadline, ready);
    return cv.wait(lock, ctx.Token(), ready);
  }

  static std::unexpected<Error> Ended(const Context& ctx) {
    Status status = ctx.Err();
    return Fail(status ? Error(ErrCanceled) : status.error());
  }

  const size_t capacity_;
  Mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Starts fn(stop_token) on a thread that tools like top and gdb show under `name` (cut to the
// 15 bytes the kernel keeps). The returned jthread requests stop and joins when destroyed.
template <typename Fn>
std::jthread StartThread(std::string_view name, Fn&& fn) {
  return std::jthread(
      [name = std::string(name.substr(0, 15)), fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
        pthread_setname_np(pthread_self(), name.c_str());
        fn(std::move(stop));
      });
}

}  // namespace orvane
