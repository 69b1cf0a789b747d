#include "base/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/condvar.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"

namespace orvane {
namespace {

// How much written data a large file gathers before its flusher is told of it.
constexpr uint64_t kFlushStep = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The thread that closes descriptors handed to CloseLater, in order. It lives as long as the
// process: made on first use and never destroyed, so no exit waits for it.
class Closer {
 public:
  static Closer& Get() {
    static Closer* closer = new Closer();
    return *closer;
  }

  // Should closing fall far behind, the caller closes its own.
  void Close(int fd) {
    if (!fds_.TryPush(fd)) ::close(fd);
  }

 private:
  Closer() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "file closer");
      while (auto fd = fds_.Pop(Context())) ::close(*fd);
    }).detach();
  }

  BoundedQueue<int> fds_{64};
};

}  // namespace

void CloseLater(int fd) {
  if (fd >= 0) Closer::Get().Close(fd);
}

int HoldFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

void RemoveLater(const std::filesystem::path& path) {
  // Held open, the file outlives its name until the closer lets go of it.
  int fd = HoldFile(path);
  ::unlink(path.c_str());
  CloseLater(fd);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("{}", ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto file = TRY(AtomicFile::Create(path, mode));
  TRY(file.Write(data));
  return file.Commit();
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path, mode_t mode) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail("create {}: {}", tmpl, ErrnoText(errno));
  AtomicFile file(path, tmpl, fd);
  if (::fchmod(fd, mode) != 0) return Fail("chmod {}: {}", tmpl, ErrnoText(errno));
  return file;
}

// Syncs a file that is being written, over and over while more comes, so that little is left
// for the sync that ends the write. A disk that keeps what it is given in a cache of its own
// makes it durable only at a sync, at about a millisecond a megabyte: a large file synced once
// at its end waits for all of it after its last byte, while one synced along the way waits for
// its last part.
class AtomicFile::Flusher {
 public:
  explicit Flusher(int fd) : fd_(fd) {
    thread_ = StartThread("file flush", [this](const std::stop_token&) { Run(); });
  }
  ~Flusher() { (void)Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // More of the file was written since the last sync began.
  void Wrote() {
    {
      MutexLock lock(mu_);
      wrote_ = true;
    }
    more_.NotifyOne();
  }

  // Ends the syncing, waiting for the one under way; the first error a sync met. Linux tells a
  // failed writeback once, to the sync that meets it, so the final sync would not see it again.
  Status Stop() {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    more_.NotifyOne();
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    return failed_ == 0 ? Ok() : Fail("{}", ErrnoText(failed_));
  }

 private:
  void Run() {
    for (;;) {
      {
        MutexLock lock(mu_);
        more_.Wait(mu_, [&]() REQUIRES(mu_) { return wrote_ || stopped_; });
        if (stopped_) return;
        wrote_ = false;
      }
#ifdef __linux__
      int rc = ::fdatasync(fd_);
#else
      int rc = ::fsync(fd_);
#endif
      if (rc != 0) {
        MutexLock lock(mu_);
        if (failed_ == 0) failed_ = errno;
      }
    }
  }

  const int fd_;
  Mutex mu_;
  CondVar more_;
  bool wrote_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  int failed_ GUARDED_BY(mu_) = 0;  // errno of the first failed sync
  std::jthread thread_;
};

AtomicFile::AtomicFile(std::filesystem::path path, std::string tmp, int fd)
    : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      handed_(other.handed_),
      flusher_(std::move(other.flusher_)) {}

AtomicFile::~AtomicFile() {
  flusher_.reset();  // before its descriptor goes
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail("write {}: file already finished", tmp_);
  if (auto st = WriteAll(fd_, data); !st) return WrapFail(st.error(), "write {}", tmp_);
  written_ += data.size();
  if (written_ - handed_ >= kFlushStep) {
    if (!flusher_) flusher_ = std::make_unique<Flusher>(fd_);
    flusher_->Wrote();
    handed_ = written_;
  }
  return Ok();
}

Status AtomicFile::Commit(struct stat* placed) {
  if (fd_ < 0) return Fail("rename {}: file already finished", path_.string());
  if (flusher_) {
    auto flushed = flusher_->Stop();
    flusher_.reset();
    if (!flushed) return WrapFail(flushed.error(), "sync {}", tmp_);
  }
  if (::fsync(fd_) != 0) return Fail("sync {}: {}", tmp_, ErrnoText(errno));
  struct stat written {};
  bool stated = placed && ::fstat(fd_, &written) == 0;
  ::close(std::exchange(fd_, -1));
  // The file replaced is held until the rename is done and then let go of on another thread: on
  // a file system that discards what it frees, freeing it here would wait for the disk, behind
  // whatever else it is writing.
  Fd replaced{HoldFile(path_)};
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return Fail("rename {}: {}", path_.string(), ErrnoText(err));
  }
  CloseLater(std::exchange(replaced.fd, -1));
  if (placed) {
    // Taken after the rename, which moves the change time. Another file put there since, or this
    // one written to, does not pass for it.
    struct stat now {};
    bool same = stated && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
                now.st_ino == written.st_ino && now.st_size == written.st_size &&
                now.st_mtim.tv_sec == written.st_mtim.tv_sec &&
                now.st_mtim.tv_nsec == written.st_mtim.tv_nsec;
    if (!same) now = {};
    *placed = now;
  }
  // Make the rename itself durable.
  auto dir = path_.parent_path();
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Fail("open {}: {}", path.string(), ErrnoText(errno));
  // Sized from the file's length up front, so a large catalogue is read without regrowing; the
  // loop still reads to the end in case the file grew meanwhile. One byte more than the length
  // lets the read that finds the end land in the buffer: were it full, finding the end would
  // first double it, and the text would keep twice its size for as long as it is held.
  struct stat st {};
  std::string out;
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max<size_t>(out.size() * 2, 65536));
    ssize_t n = ::read(file.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", path.string(), ErrnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace orvane
