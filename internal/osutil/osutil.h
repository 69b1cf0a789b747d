// Small process functions shared by the daemon's entry and the library: the exclusive lock file
// of the single-instance check and the liveness test behind stale write locks.
//
// Child programs need no helper here: every child started through base/process.h already runs
// in a process group of its own that is killed as a whole when its context ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace orvane::osutil {

inline constexpr ErrorKind ErrLockHeld{"lock held by another process"};

// An exclusive advisory lock on a file, held until Release or destruction. The file stays.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock() { Release(); }

  // Unlocks and closes the file. Safe to repeat.
  void Release();

 private:
  friend Result<Lock> LockFile(const std::filesystem::path& path);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locks the file (created with mode 0600 when missing) without waiting. Fails with ErrLockHeld
// when another holder has it; any other failure comes back as it is.
Result<Lock> LockFile(const std::filesystem::path& path);

// True when a process with this id exists, also when it belongs to another user.
bool PIDAlive(int pid);

// Whether a live process has the file open, read from /proc: git keeps its lock files open for as
// long as it holds them, so a lock file nobody has open is a leftover. Nullopt where the system
// cannot tell (no /proc).
std::optional<bool> FileHeldOpen(const std::filesystem::path& path);

// Gives the memory the allocator holds free back to the system when that is more than slack
// bytes; true when it did. Counting what is free walks the allocator's free lists only, so it is
// cheap enough after each large piece of work, and the trim (which walks them again and hands the
// pages back, to be faulted in afresh when used again) runs only when it pays. A slack of 0
// gives back whatever is free.
bool TrimHeapOver(size_t slack);

}  // namespace orvane::osutil
