/*
 * Wraps a few system calls for the daemon: an exclusive file lock, checks for live processes and
 * open files, and returning free heap memory. A Lock owns one descriptor, with -1 for none; moving
 * hands it over, so a single object unlocks and closes it.
 */
#include "osutil/osutil.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file.h"

namespace orvane::osutil {

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or its descriptor would leak and the file stay locked.
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a repeated call do nothing; the number may by then belong to another open file.
  fd_ = -1;
}

Result<Lock> LockFile(const std::filesystem::path& path) {
  // Close-on-exec: a child program must never keep the lock alive after the daemon is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open {}: {}", path.string(), ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrLockHeld);
    return Fail("lock {}: {}", path.string(), ErrnoText(err));
  }
  return Lock(fd);
}

bool PIDAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks the target; EPERM means it exists but may not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<bool> FileHeldOpen(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  if (!fs::is_directory("/proc/self/fd", ec)) return std::nullopt;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Kept apart from ec, so a process that has exited or whose descriptors are unreadable is
    // skipped without ending the scan.
    std::error_code fdErr;
    for (fs::directory_iterator fd(proc->path() / "fd", fdErr), fdEnd; !fdErr && fd != fdEnd;
         fd.increment(fdErr)) {
      // stat follows the descriptor's link to the open file itself, renamed or not.
      struct stat held {};
      if (::stat(fd->path().c_str(), &held) == 0 && held.st_dev == want.st_dev &&
          held.st_ino == want.st_ino) {
        return true;
      }
    }
  }
  return false;
}

bool TrimHeapOver(size_t slack) {
#ifdef __GLIBC__
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= slack) return false;  // fastbins included
  return ::malloc_trim(0) != 0;
#else
  (void)slack;
  return false;
#endif
}

}  // namespace orvane::osutil
