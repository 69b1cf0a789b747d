// What the package's tests and the benchmarks reach inside a Library by hand: the steps of the
// write protocol that only the write lock and the write transaction take otherwise, and the
// helpers the library's operations share.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_tx.h"

namespace orvane::library {

struct LibraryTestAccess {
  // Every library Open hands out is a LibraryImpl.
  static LibraryImpl& Impl(Library& lib) { return static_cast<LibraryImpl&>(lib); }
  static const LibraryImpl& Impl(const Library& lib) { return static_cast<const LibraryImpl&>(lib); }

  static Mutex& WriteMutex(Library& lib) RETURN_CAPABILITY(Impl(lib).mu_) { return Impl(lib).mu_; }
  static Result<LockRelease> AcquireLock(Library& lib, const Context& ctx) REQUIRES(Impl(lib).mu_) {
    return Impl(lib).AcquireLock(ctx);
  }
  static void PullBeforeWrite(Library& lib, const Context& ctx) REQUIRES(Impl(lib).mu_) {
    (void)Impl(lib).PullBeforeWrite(ctx);
  }
  static int QueuedWriters(const Library& lib) { return Impl(lib).QueuedWriters(); }
  static void WakePush(Library& lib, std::string_view commitID) { Impl(lib).WakePush(commitID); }
  static cache::Cache& SearchCache(Library& lib) { return Impl(lib).SearchCache(); }

  // How long the next batch stays open for announced adds, as if the last write had taken that.
  static void SetLinger(Library& lib, std::chrono::steady_clock::duration linger) {
    MutexLock lock(WriteMutex(lib));
    Impl(lib).Writes().linger = linger;
  }
  // The writes waiting for the outcome of the open batch.
  static int BatchWaiters(Library& lib) {
    MutexLock lock(WriteMutex(lib));
    const WriteQueue& q = Impl(lib).Writes();
    return q.open ? q.open->waiting : 0;
  }

  static library::GitSettings GitSettings(const Library& lib) { return Impl(lib).GitSettings(); }
  static gitx::Settings GitxSettings(const Library& lib) { return Impl(lib).GitxSettings(); }
  static LibConfig LoadLibConfig(const Library& lib) { return Impl(lib).LoadLibConfig(); }
  static void Emit(Library& lib, std::string_view name, const nlohmann::json& data) {
    Impl(lib).Emit(name, data);
  }
};

}  // namespace orvane::library
