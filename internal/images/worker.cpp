// Re-encoding in worker processes. Image decoders are large, and a hostile picture can make one
// abort or crash; in a worker that ends only the worker. A worker serves one download's pictures
// one after another (starting a decoder library costs more than most pictures do), and is let go
// after any failure, so no state a failure left behind meets the next picture.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/file.h"
#include "images/internal.h"
#include "images/memgate.h"

extern char** environ;

namespace orvane::images {
namespace {

using namespace std::chrono_literals;

// A worker may grow to half the memory limit, the most the gate ever admits for one picture, plus
// what the program itself takes; a decoder that goes past that fails there instead of here.
constexpr int64_t kWorkerBase = int64_t{256} << 20;
// A worker is replaced after this many pictures, so what decoders keep between calls stays small.
constexpr int kPicturesPerWorker = 100;
// No WebP of a picture the gate admits comes near this; a longer answer is a broken worker.
constexpr size_t kMaxAnswer = size_t{256} << 20;

struct WorkerCommand {
  Mutex mu;
  std::vector<std::string> argv GUARDED_BY(mu);
};

WorkerCommand& Command() {
  static WorkerCommand command;
  return command;
}

Error Fault(std::string_view what) {
  return Error(kErrDecoderFault, fmt::format("{}: {}", kErrDecoderFault.Text(), what));
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace

// One worker process, spoken to over a socket that is its standard input and output: a request
// is a line "MAX_DIM QUALITY PATH"; the answer a line "ok SIZE" and the WebP's SIZE bytes, or a
// line "error TEXT".
class WorkerProcess {
 public:
  static orvane::Result<std::unique_ptr<WorkerProcess>> Start(std::vector<std::string> argv) {
    argv.push_back(std::to_string(InitGate().MaxCost() + kWorkerBase));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return Fail("socketpair: {}", ErrnoText(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return Fail("start {}: {}", argv[0], ErrnoText(rc));
    }
    return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, fds[0]));
  }

  ~WorkerProcess() {
    ::close(fd_);  // an idle worker ends on its own when its input closes
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The WebP, or the worker's own failure (the worker is then not to be used again: Broken()),
  // or a fault when it died, or the context's error when that ended first (the worker is killed).
  orvane::Result<std::string> Reencode(const Context& ctx, const std::filesystem::path& file,
                                       const Options& opts) {
    ++served_;
    broken_ = true;  // until a good answer says otherwise
    std::string request = fmt::format("{} {} {}\n", opts.maxDim, opts.quality, file.string());
    for (std::string_view out = request; !out.empty();) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Died());
      out.remove_prefix(size_t(n));
    }
    std::string line = TRY(ReadLine(ctx));
    if (line.starts_with("error ")) return Fail("{}", line.substr(6));
    size_t size = 0;
    auto [end, ec] =
        std::from_chars(line.data() + std::min<size_t>(3, line.size()), line.data() + line.size(), size);
    if (!line.starts_with("ok ") || ec != std::errc() || end != line.data() + line.size() ||
        size > kMaxAnswer) {
      return Fail(Fault("unreadable answer"));
    }
    std::string webp = TRY(ReadExactly(ctx, size));
    broken_ = false;
    return webp;
  }

  bool Reusable() const { return !broken_ && served_ < kPicturesPerWorker; }

 private:
  WorkerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  // Waits until there is something to read; the context's error (and the worker killed) if it
  // ends first.
  Status Readable(const Context& ctx) {
    for (;;) {
      if (auto st = ctx.Err(); !st) return st;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      if (n > 0) return Ok();
      if (n < 0 && errno != EINTR) return Fail("poll: {}", ErrnoText(errno));
    }
  }

  Status Fill(const Context& ctx) {
    TRY(Readable(ctx));
    char buf[64 << 10];
    ssize_t n;
    do {
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Fail(Died());
    pending_.append(buf, size_t(n));
    return Ok();
  }

  orvane::Result<std::string> ReadLine(const Context& ctx) {
    size_t nl;
    while ((nl = pending_.find('\n')) == std::string::npos) {
      if (pending_.size() > 4096) return Fail(Fault("unreadable answer"));
      TRY(Fill(ctx));
    }
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

  orvane::Result<std::string> ReadExactly(const Context& ctx, size_t size) {
    while (pending_.size() < size) TRY(Fill(ctx));
    std::string out = pending_.substr(0, size);
    pending_.erase(0, size);
    return out;
  }

  // The worker closed its end: it has died (or is dying). Its exit tells how.
  Error Died() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    std::string how = got == pid_ ? ExitText(status) : "gone";
    if (got == pid_) pid_ = -1;
    return Fault(how);
  }

  pid_t pid_;
  int fd_;
  std::string pending_;
  int served_ = 0;
  bool broken_ = false;
};

WorkerPool::WorkerPool(std::vector<std::string> argv) : argv_(std::move(argv)) {}
WorkerPool::~WorkerPool() = default;

orvane::Result<std::string> WorkerPool::Reencode(const Context& ctx, const std::filesystem::path& file,
                                                 const Options& opts) {
  std::unique_ptr<WorkerProcess> worker;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      worker = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!worker) worker = TRY(WorkerProcess::Start(argv_));
  auto webp = worker->Reencode(ctx, file, opts);
  if (worker->Reusable()) {
    MutexLock lock(mu_);
    idle_.push_back(std::move(worker));
  }
  return webp;
}

std::vector<std::string> WorkerArgv() {
  WorkerCommand& command = Command();
  MutexLock lock(command.mu);
  return command.argv;
}

void SetWorker(std::vector<std::string> argv) {
  WorkerCommand& command = Command();
  MutexLock lock(command.mu);
  command.argv = std::move(argv);
}

int WorkerMain(const std::vector<std::string>& args) { return WorkerLoop(args, {}); }

int WorkerLoop(const std::vector<std::string>& args,
               const std::function<void(const std::filesystem::path&)>& onRequest) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: MEMORY_LIMIT, then requests \"MAX_DIM QUALITY PATH\" on standard input\n");
    return 2;
  }
  if (int64_t limit = std::atoll(args[0].c_str()); limit > 0) {
    rlimit rl{rlim_t(limit), rlim_t(limit)};
    setrlimit(RLIMIT_DATA, &rl);
  }
  auto answer = [](std::string_view head, std::string_view body = {}) {
    std::string out = std::string(head) + "\n";
    out.append(body);
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(size_t(n));
    }
    return true;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    int maxDim = 0, quality = 0, used = 0;
    if (std::sscanf(line.c_str(), "%d %d %n", &maxDim, &quality, &used) != 2 || used == 0) return 2;
    Options opts = WithDefaults({.maxDim = maxDim, .quality = quality});
    std::filesystem::path file = line.substr(size_t(used));
    if (onRequest) onRequest(file);
    auto webp = ReencodeFile(file, opts);
    std::string why = webp ? "" : webp.error().Text();
    std::replace(why.begin(), why.end(), '\n', ' ');
    if (!(webp ? answer(fmt::format("ok {}", webp->size()), *webp) : answer("error " + why))) return 1;
  }
  return 0;
}

}  // namespace orvane::images
