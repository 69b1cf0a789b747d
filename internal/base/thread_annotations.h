// Lock annotations for clang's thread-safety analysis (-Wthread-safety). They state which lock
// guards which data and which functions expect a lock held, so a forgotten lock is a compile
// error in the clang build instead of a rare race. Other compilers see nothing.
//
//   Mutex mu_;
//   int pending_ GUARDED_BY(mu_) = 0;
//   void Drain() REQUIRES(mu_);       // callers hold mu_
//   void Stop() EXCLUDES(mu_);        // takes mu_ itself
#pragma once

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) ORVANE_THREAD_ANNOTATION(capability(x))
// On a class: an RAII holder that acquires in its constructor and releases in its destructor.
#define SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)

// On data: reads need the lock held (shared or exclusive), writes need it exclusive.
#define GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: the data it points to is guarded (the pointer itself is not).
#define PT_GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock ordering between locks, where two are ever held together.
#define ACQUIRED_BEFORE(...) ORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On functions: the caller must hold the lock (exclusively, or at least shared).
#define REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On functions: they take (or give back) the lock and leave it so for the caller.
#define ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On functions: the caller must not hold the lock (the function takes it; holding it deadlocks).
#define EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On functions: a run-time check that the lock is held; afterwards the analysis assumes it is.
#define ASSERT_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(assert_shared_capability(x))

// On functions: they return a reference to the lock.
#define RETURN_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(lock_returned(x))

// On functions whose locking the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
