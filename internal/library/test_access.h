// What the package's tests and the benchmarks reach inside a Library by hand: the steps of the
// write protocol that only the write lock and the write transaction take otherwise, and the
// helpers the library's operations share.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/cache/cache.h"
#include "library/library.h"

namespace orvane::library {

struct LibraryTestAccess {
  static Mutex& WriteMutex(Library& lib) RETURN_CAPABILITY(lib.mu_) { return lib.mu_; }
  static Result<LockRelease> AcquireLock(Library& lib, const Context& ctx) REQUIRES(lib.mu_) {
    return lib.AcquireLock(ctx);
  }
  static void PullBeforeWrite(Library& lib, const Context& ctx) REQUIRES(lib.mu_) {
    lib.PullBeforeWrite(ctx);
  }
  static int QueuedWriters(const Library& lib) { return lib.QueuedWriters(); }
  static void WakePush(Library& lib, std::string_view commitID) { lib.WakePush(commitID); }
  static cache::Cache& SearchCache(Library& lib) { return lib.SearchCache(); }

  static library::GitSettings GitSettings(const Library& lib) { return lib.GitSettings(); }
  static gitx::Settings GitxSettings(const Library& lib) { return lib.GitxSettings(); }
  static LibConfig LoadLibConfig(const Library& lib) { return lib.LoadLibConfig(); }
  static void Emit(Library& lib, std::string_view name, const nlohmann::json& data) { lib.Emit(name, data); }
};

}  // namespace orvane::library
