/*
 * Spawns programs in process groups of their own and moves each child's input and output on one
 * pump thread. Start builds the pipes and spawn attributes, hands the parent's pipe ends to a
 * State and launches Pump. Pump polls the pipes and a pidfd, reaps the child once it exits, drains
 * what output is left and sets done under the mutex. Wait and Kill signal the group and sleep
 * until done; once the pump runs, it alone reaps.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/mutex.h"

extern char** environ;

namespace orvane {
namespace {

// Start swaps the ends it hands to State for -1, so the destructor closes just the child's ends,
// or everything on an early return.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
};

Status OpenPipe(Pipe& p) {
  int fds[2];
  // Without O_CLOEXEC, a child spawned meanwhile by another thread would inherit the write ends
  // and hold off end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
  p.read = fds[0];
  p.write = fds[1];
  return Ok();
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the inherited one (when asked) with the command's entries set over it.
std::vector<std::string> ChildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.inheritEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& entry : spec.env) {
    // Earlier entries of the same name go first, those from spec.env included, so the last wins:
    // A=one, A=two leaves A=two.
    std::erase_if(env, [&](const std::string& have) { return EnvName(have) == EnvName(entry); });
    env.push_back(entry);
  }
  return env;
}

// The pointers aim into `strings`, which must stay alive and unchanged until the spawn returns.
// The closing null marks the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// A fresh process group, no blocked signals and default handlers for all of them: the child must
// not inherit the daemon's signal setup (an ignored SIGPIPE, say).
void SetGroupAndSignals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 means the child's own pid becomes the group id, which is why kill(-pid) reaches the
  // whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void AppendTail(std::string& buf, std::string_view data, size_t keep) {
  buf.append(data);
  // Cutting late avoids shifting the buffer on each read: with keep 10 it may grow to 4116 bytes
  // before shrinking to 10. Pump makes the exact cut at the end.
  if (buf.size() > 2 * keep + 4096) buf.erase(0, buf.size() - keep);
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (termSignal == 0) return fmt::format("exit status {}", exitCode);
  const char* descr = ::sigdescr_np(termSignal);
  std::string name = descr ? descr : fmt::format("{}", termSignal);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// Lives on the heap so the pump's raw pointer stays valid when the Child is moved. The pump must
// be joined before this is destroyed.
struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string input;
  size_t maxStdout = 0;
  size_t maxStderr = 0;
  std::chrono::milliseconds drainTimeout{0};
  std::chrono::milliseconds stopGrace{0};

  Mutex mu;
  std::condition_variable_any cv;
  bool reaped GUARDED_BY(mu) = false;  // once true, the pid and its group id may belong to someone else
  bool done GUARDED_BY(mu) = false;    // reaped and output closed; result is final
  ProcessResult result;                // the pump thread's alone until done
  std::thread pump;

  ~State() {
    CloseFd(pidfd);
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
  }

  void Pump();
  void WriteInput(size_t& written);
  void ReadInto(int& fd, bool isStdout);
  void Reap();
  void KillGroup() {
    MutexLock lock(mu);
    if (!reaped) ::kill(-pid, SIGKILL);
  }
  // Asks the group to end and waits up to stopGrace for the child to be done.
  void TerminateGroup() {
    MutexLock lock(mu);
    if (reaped || stopGrace.count() <= 0) return;
    ::kill(-pid, SIGTERM);
    // Running out of grace is not reported, because the caller follows with Kill either way.
    cv.wait_for(lock, stopGrace, [&]() REQUIRES(mu) { return done; });
  }
  void WaitDone() {
    MutexLock lock(mu);
    cv.wait(lock, [&]() REQUIRES(mu) { return done; });
  }
};

// `written` lives in Pump, so a partial write resumes at the next POLLOUT. Empty input skips the
// loop and closes stdin at once, giving the child end of file.
void Child::State::WriteInput(size_t& written) {
  while (written < input.size()) {
    ssize_t n = ::write(stdinFd, input.data() + written, input.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      break;  // the child closed its end (EPIPE): it wants no more
    }
    written += static_cast<size_t>(n);
  }
  CloseFd(stdinFd);
}

// Reads until the pipe is empty or ended. This relies on the O_NONBLOCK set in Start; a blocking
// read would stall the other descriptors.
void Child::State::ReadInto(int& fd, bool isStdout) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      CloseFd(fd);
      return;
    }
    std::string_view data(buf, static_cast<size_t>(n));
    if (!isStdout) {
      AppendTail(result.err, data, maxStderr);
      continue;
    }
    // With maxStdout 1000 and 900 bytes held, a read of 300 keeps 100 and sets the flag. Later
    // reads find room 0 but still empty the pipe, so the child is not blocked.
    size_t room = maxStdout - std::min(maxStdout, result.out.size());
    if (data.size() > room) result.stdoutTruncated = true;
    result.out.append(data.substr(0, room));
  }
}

// The child has exited. Anything it left behind in its group goes with it, then it is reaped;
// both happen under the lock so Kill never signals a group id that was handed out again.
void Child::State::Reap() {
  // The kill must precede waitpid: until it is reaped, the child keeps its pid reserved, so -pid
  // can only mean its own group.
  MutexLock lock(mu);
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  } else {
    result.exitCode = WEXITSTATUS(status);
  }
}

void Child::State::Pump() {
  // A child that closes its stdin early must give this thread EPIPE, not kill the daemon.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);

  size_t written = 0;
  bool exited = false;
  auto drainUntil = std::chrono::steady_clock::time_point::max();
  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(stdinFd, POLLOUT);
    watch(stdoutFd, POLLIN);
    watch(stderrFd, POLLIN);
    if (!exited) watch(pidfd, POLLIN);
    if (count == 0) break;

    // Before the exit poll waits without limit; afterwards only until drainUntil, so a helper
    // holding stdout cannot keep the loop going.
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;

    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors count as well: the read or write they lead to finds the end and closes
      // the descriptor. The pidfd was added last, so output ready in the same round is read before
      // the reap.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == stdinFd) {
        WriteInput(written);
      } else if (fd == stdoutFd) {
        ReadInto(stdoutFd, true);
      } else if (fd == stderrFd) {
        ReadInto(stderrFd, false);
      } else if (fd == pidfd) {
        Reap();
        exited = true;
        // Input not yet written is dropped, since the child it was meant for is gone.
        CloseFd(stdinFd);
        drainUntil = std::chrono::steady_clock::now() + drainTimeout;
      }
    }
  }
  if (!exited) Reap();  // only reached when poll itself failed
  CloseFd(stdinFd);
  CloseFd(stdoutFd);
  CloseFd(stderrFd);
  // AppendTail may have left more than maxStderr bytes.
  if (result.err.size() > maxStderr) result.err.erase(0, result.err.size() - maxStderr);

  // Setting done comes last: Wait reads result only after seeing it under this mutex, so nothing
  // may touch result from here on.
  MutexLock lock(mu);
  done = true;
  cv.notify_all();
}

Result<Child> Child::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("start: empty command");
  const std::string& program = spec.argv[0];

  // The child's ends must close when Start returns; a write end left open in this process would
  // keep the pump from seeing end of file.
  Pipe in, out, err;
  if (spec.input) TRY(OpenPipe(in));
  TRY(OpenPipe(out));
  TRY(OpenPipe(err));

  SpawnSetup setup;
  SetGroupAndSignals(setup.attr);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.dir.c_str());

  std::vector<std::string> argStrings = spec.argv;
  std::vector<std::string> envStrings = ChildEnv(spec);
  auto argv = CStrings(argStrings);
  auto envp = CStrings(envStrings);

  pid_t pid = -1;
  // The search uses the caller's PATH, not one set in spec.env. Failure comes back as the return
  // value, not through errno.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    return Fail("start {}: {}", program, ErrnoText(rc));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd < 0) {
    // Saved before kill and waitpid can overwrite errno. No pump exists yet, so the child has to
    // be reaped here.
    int e = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail("start {}: watch process: {}", program, ErrnoText(e));
  }
  auto keep = [](int& from) { return std::exchange(from, -1); };
  state->stdinFd = keep(in.write);
  state->stdoutFd = keep(out.read);
  state->stderrFd = keep(err.read);
  // Each pipe end has its own status flags, so the child's ends stay blocking, as ordinary
  // programs expect.
  for (int fd : {state->stdinFd, state->stdoutFd, state->stderrFd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  state->input = spec.input.value_or("");
  state->maxStdout = spec.maxStdout;
  state->maxStderr = spec.maxStderr;
  state->drainTimeout = spec.drainTimeout;
  state->stopGrace = spec.stopGrace;
  State* raw = state.get();
  // Every field the pump reads is set before the thread starts, so those fields need no lock.
  state->pump = std::thread([raw] { raw->Pump(); });
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old pump has to finish and be joined first, because destroying a joinable std::thread
    // ends the program.
    Kill();
    if (state_) state_->pump.join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  Kill();
  state_->pump.join();
}

// Needs a Child that was not moved from. The number stays readable after the reap, when it may
// name another process.
pid_t Child::Pid() const { return state_->pid; }

// Waits for done, not just the reap, so it can last up to drainTimeout longer if a helper outside
// the group holds the output. On a repeat no signal is sent.
void Child::Kill() {
  if (!state_) return;
  state_->KillGroup();
  state_->WaitDone();
}

Result<ProcessResult> Child::Wait(const Context& ctx) {
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    auto finished = [&]() REQUIRES(s.mu) { return s.done; };
    if (auto deadline = ctx.Deadline()) {
      s.cv.wait_until(lock, ctx.Token(), *deadline, finished);
    } else {
      s.cv.wait(lock, ctx.Token(), finished);
    }
    // Checking done rather than the wait's outcome lets a child that finished just as the context
    // ended still deliver its result. The block then releases the mutex, which TerminateGroup and
    // Kill lock again.
    if (s.done) return s.result;
  }
  state_->TerminateGroup();
  Kill();
  Status status = ctx.Err();
  // A context that reports no error still has to yield a failure here, hence ErrCanceled.
  return Fail(status ? Error(ErrCanceled) : status.error());
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  // A context that has already ended starts no child at all.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  Child child = TRY(Child::Start(spec));
  return child.Wait(ctx);
}

}  // namespace orvane
