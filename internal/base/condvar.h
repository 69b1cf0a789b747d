// A condition variable whose waits name the Mutex they wait with, so the lock analysis checks
// that the waiter holds it. Wait gives the mutex up while it blocks and holds it again before it
// returns; to its caller the mutex stays held throughout. It serves where the lock is held further
// up (by a caller's scoped holder) and no MutexLock is at hand to wait on.
//
//   void AwaitDone() REQUIRES(mu_) {
//     done_.Wait(mu_, [&]() REQUIRES(mu_) { return finished_; });
//   }
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvane {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // Waits until ready() holds; ready runs with mu held. The analysis checks the caller holds mu
  // and checks ready on its own (it states REQUIRES on the caller's name for the mutex, which this
  // body cannot match to its parameter), so the two lines here are left out of it.
  template <typename Ready>
  void Wait(Mutex& mu, Ready ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) cv_.wait(mu);
  }
  // Wait until ready() holds or until deadline; gives ready()'s last value.
  template <typename Clock, typename Duration, typename Ready>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Ready ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, deadline, ready);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace orvane
