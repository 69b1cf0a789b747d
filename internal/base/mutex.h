// Locks the thread-safety analysis understands: std::mutex and std::shared_mutex under
// capability annotations, and scoped holders for them.
//
//   Mutex mu_;
//   std::deque<Job> jobs_ GUARDED_BY(mu_);
//   std::condition_variable_any ready_;
//
//   MutexLock lock(mu_);
//   ready_.wait(lock, [&]() REQUIRES(mu_) { return !jobs_.empty(); });
//
// A condition variable waits on the MutexLock itself (std::condition_variable_any); the
// predicate states REQUIRES(mu_) because the analysis checks a lambda on its own, and the
// wait calls it with the lock held.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace orvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the lock is held where it cannot see that (a callback the holder runs).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard Lockable names, so std::unique_lock and std::scoped_lock work too.
  void lock() ACQUIRE() { mu_.lock(); }                         // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { mu_.unlock(); }                     // NOLINT(readability-identifier-naming)
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }  // NOLINT(readability-identifier-naming)

 private:
  std::mutex mu_;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. It is also BasicLockable, so a std::condition_variable_any waits
// on it directly, and code that must drop the lock for a while (to call out) can Unlock and Lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }

  // For std::condition_variable_any, which unlocks and relocks around its wait.
  void lock() ACQUIRE() { Lock(); }      // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { Unlock(); }  // NOLINT(readability-identifier-naming)

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace orvane
