#include "logx/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "logx/line.h"
#include "textutil/ascii.h"

namespace orvane::logx {
namespace fs = std::filesystem;

struct Logger::Private {};

namespace {

constexpr int64_t kDefaultMaxBytes = 16 << 20;
constexpr int64_t kDefaultMaxParts = 6;
constexpr size_t kDumpLimit = 2 << 20;
constexpr auto kCleanupEvery = std::chrono::hours(6);

// ---- the process-wide current logger, for Dump ----

Mutex currentMu;
std::weak_ptr<Logger> current GUARDED_BY(currentMu);

std::shared_ptr<Logger> CurrentLogger() {
  MutexLock lock(currentMu);
  return current.lock();
}

// ---- fatal-failure output ----

// The crash file of the logger that installed it, or -1. Read by the fatal handlers, which may
// run on any thread at any moment, hence a plain atomic descriptor.
std::atomic<int> crashFd{-1};
// Set by the first fatal report so that abort() after an uncaught exception is not reported
// twice.
std::atomic<bool> reporting{false};

void WriteFd(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void WriteBoth(std::string_view text) {
  WriteFd(STDERR_FILENO, text.data(), text.size());
  if (int fd = crashFd.load(); fd >= 0) WriteFd(fd, text.data(), text.size());
}

// Runs inside a signal handler: only async-signal-safe calls. backtrace() was warmed up when the
// handlers were installed, so it does not allocate here.
void OnFatalSignal(int sig) {
  if (!reporting.exchange(true)) {
    char msg[64] = "\nfatal signal ";
    size_t len = std::strlen(msg);
    char digits[12];
    int n = 0;
    for (int v = sig; v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) msg[len++] = digits[--n];
    msg[len++] = '\n';
    void* frames[64];
    int depth = ::backtrace(frames, 64);
    for (int fd : {static_cast<int>(STDERR_FILENO), crashFd.load()}) {
      if (fd < 0) continue;
      WriteFd(fd, msg, len);
      ::backtrace_symbols_fd(frames, depth, fd);
    }
  }
  // The handler was reset on entry; re-raising ends the process the default way.
  ::raise(sig);
}

void OnTerminate() {
  if (!reporting.exchange(true)) {
    std::string text = "\nfatal: terminate called";
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        text += fmt::format(" after an uncaught exception: {}", e.what());
      } catch (...) {
        text += " after an uncaught exception of unknown type";
      }
    }
    text += "\n" + boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    WriteBoth(text);
  }
  std::abort();
}

void InstallFatalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
  });
}

// ---- helpers ----

bool IsDebug(std::string_view level) { return textutil::AsciiLower(textutil::TrimAscii(level)) == "debug"; }

// Creates the folder and its missing parents, each owner-only.
Status MakeDirs(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("create {}: {}", dir.string(), ErrnoText(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("create {}: not a directory", dir.string());
  return Ok();
}

int OpenAppend(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Other threads' stacks: the dumper asks one thread at a time, by a signal, to record its own
// stack into the slot; only the thread named in the slot answers.
constexpr int kMaxFrames = 64;
constexpr auto kStackAnswerWait = std::chrono::milliseconds(500);

struct StackSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames] = {};
  int count = 0;
};
StackSlot stackSlot;
Mutex stackMu;  // one dump at a time: stackSlot is shared with the signal handler

int StackSignal() { return SIGRTMIN + 6; }

void OnStackSignal(int) {
  int saved = errno;
  if (::gettid() == stackSlot.tid.load()) {
    stackSlot.count = ::backtrace(stackSlot.frames, kMaxFrames);
    stackSlot.done.store(true);
  }
  errno = saved;
}

void InstallStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

// The stack of another thread of this process, one frame a line.
std::string ThreadStack(pid_t tid) REQUIRES(stackMu) {
  stackSlot.done.store(false);
  stackSlot.count = 0;
  stackSlot.tid.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    stackSlot.tid.store(0);
    return "  (ended)\n";
  }
  auto deadline = std::chrono::steady_clock::now() + kStackAnswerWait;
  while (!stackSlot.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stackSlot.tid.store(0);
  if (!stackSlot.done.load())
    return "  (no answer: the thread blocks the signal or is stuck in the kernel)\n";
  std::string out;
  char** names = ::backtrace_symbols(stackSlot.frames, stackSlot.count);
  for (int i = 0; i < stackSlot.count; ++i) {
    out += fmt::format("  #{} {}\n", i, names ? names[i] : fmt::format("{}", stackSlot.frames[i]));
  }
  std::free(names);
  return out;
}

// Every thread's stack: the dumping thread's with source lines, the others' as each recorded
// its own on a signal.
std::string CaptureThreads() {
  MutexLock lock(stackMu);
  InstallStackHandler();
  pid_t self = ::gettid();
  std::string text = fmt::format("thread {} (the dumping thread):\n{}", self,
                                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    pid_t tid = static_cast<pid_t>(std::atol(id.c_str()));
    if (tid == self || tid <= 0) continue;
    auto comm = ReadFile(it->path() / "comm");
    std::string name = comm ? std::string(textutil::TrimAscii(*comm)) : "?";
    text += fmt::format("thread {} {}:\n{}", id, name, ThreadStack(tid));
    if (text.size() > kDumpLimit) break;
  }
  if (text.size() > kDumpLimit) text.resize(kDumpLimit);
  return text;
}

}  // namespace

// ---- Logger ----

Logger::Logger(Private, Options opts) : opts_(std::move(opts)) {}

Logger::~Logger() { Close(); }

PartialResult<std::shared_ptr<Logger>> Open(Options opts) {
  if (opts.source.empty()) opts.source = "core";
  if (opts.maxBytes <= 0) opts.maxBytes = kDefaultMaxBytes;
  if (opts.maxParts <= 0) opts.maxParts = kDefaultMaxParts;
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  Policy policy = ReadPolicy(opts.dir);
  if (opts.retainDays <= 0) opts.retainDays = policy.retainDays;
  if (opts.errorRetainDays <= 0) opts.errorRetainDays = policy.errorRetainDays;
  if (opts.level.empty()) opts.level = policy.level;

  auto logger = std::make_shared<Logger>(Logger::Private{}, std::move(opts));
  if (Status started = logger->Start(); !started) {
    logger->closed_ = true;  // discards every line
    return FailWith(started.error(), std::move(logger));
  }
  return logger;
}

Status Logger::Start() {
  level_ = static_cast<int>(IsDebug(opts_.level) ? Level::Debug : Level::Info);
  {
    MutexLock lock(mu_);
    retain_ = opts_.retainDays;
    errRetain_ = opts_.errorRetainDays;
    NormalizeRetention(retain_, errRetain_);
  }
  TRY(MakeDirs(opts_.dir));

  auto writer = [&](bool errFile, std::function<void()> onNewDay) {
    return std::make_unique<DayWriter>(DayWriter::Options{opts_.dir, opts_.source, errFile, opts_.maxBytes,
                                                          opts_.maxParts, opts_.now, std::move(onNewDay)});
  };
  normal_ = writer(false, [this] { RequestCleanup(); });
  errs_ = writer(true, nullptr);

  WritePolicy();
  InstallCrashOutput();
  {
    MutexLock lock(currentMu);
    current = weak_from_this();
  }
  Cleanup();
  loop_ = StartThread("log cleanup", [this](std::stop_token stop) { Loop(std::move(stop)); });
  return Ok();
}

bool Logger::Enabled(Level level) const {
  if (closed_) return false;
  return level >= Level::Warn || static_cast<int>(level) >= level_.load();
}

void Logger::Handle(const Record& record) {
  if (closed_) return;
  bool toNormal = static_cast<int>(record.level) >= level_.load();
  bool toErrors = record.level >= Level::Warn;
  if (!toNormal && !toErrors) return;
  std::string line = FormatLine(record);
  if (toNormal) {
    (void)normal_->Write(line);
    if (opts_.tee) opts_.tee(line);
  }
  if (toErrors) (void)errs_->Write(line);
}

void Logger::Emit(Level level, std::string_view msg, std::vector<Attr> attrs) {
  if (!Enabled(level)) return;
  Handle(Record{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)});
}

void Logger::SetLevel(std::string_view level) {
  level_ = static_cast<int>(IsDebug(level) ? Level::Debug : Level::Info);
  WritePolicy();
}

std::pair<int64_t, int64_t> Logger::Retention() const {
  MutexLock lock(mu_);
  return {retain_, errRetain_};
}

void Logger::SetRetention(int64_t retainDays, int64_t errorRetainDays) {
  NormalizeRetention(retainDays, errorRetainDays);
  bool changed;
  {
    MutexLock lock(mu_);
    changed = retainDays != retain_ || errorRetainDays != errRetain_;
    retain_ = retainDays;
    errRetain_ = errorRetainDays;
  }
  WritePolicy();
  if (changed) RequestCleanup();
}

void Logger::WritePolicy() const {
  if (!normal_) return;
  auto [retain, errRetain] = Retention();
  logx::WritePolicy(opts_.dir, Policy{retain, errRetain, CurrentLevel() == Level::Debug ? "debug" : "info"});
}

Freed Logger::Cleanup() {
  if (closed_ || opts_.dir.empty()) return {};
  MutexLock lock(cleanMu_);
  auto [retain, errRetain] = Retention();
  Freed freed = logx::Cleanup(opts_.dir, retain, errRetain, opts_.now(),
                              [this](std::string_view name) { return name == crashName_; });
  if (freed.files > 0) {
    Info("expired logs removed", {{"files", freed.files},
                                  {"freed_bytes", freed.bytes},
                                  {"retain_days", retain},
                                  {"error_retain_days", errRetain}});
  }
  return freed;
}

Freed Logger::Clear() {
  if (!normal_) return {};
  std::vector<std::string> keep{crashName_};
  Freed freed;
  for (DayWriter* w : {normal_.get(), errs_.get()}) {
    if (auto cut = w->Truncate()) {
      keep.push_back(cut->name);
      freed.bytes += cut->size;
    }
  }
  Freed removed = logx::Clear(opts_.dir, [&](std::string_view name) {
    return std::find(keep.begin(), keep.end(), name) != keep.end();
  });
  return {removed.files, freed.bytes + removed.bytes};
}

void Logger::Close() {
  if (closed_.exchange(true)) return;
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  {
    MutexLock lock(currentMu);
    auto named = current.lock();
    if (named.get() == this || current.expired()) current.reset();
  }
  if (crashFd_ >= 0) {
    int mine = crashFd_;
    crashFd.compare_exchange_strong(mine, -1);
    ::close(crashFd_);
    crashFd_ = -1;
  }
  if (normal_) normal_->Close();
  if (errs_) errs_->Close();
}

// Every start leaves a header in the day's crash file, so a fatal report that follows can be
// told apart from an earlier run's.
void Logger::InstallCrashOutput() {
  std::string name = FileName("crash", false, LocalDay(opts_.now()), 1);
  int fd = OpenAppend(opts_.dir / name);
  if (fd < 0) return;
  crashFd_ = fd;
  crashName_ = name;
  std::string header = fmt::format("\n===== {} {} started (pid {}) =====\n", TimeLayout(opts_.now()),
                                   opts_.source, ::getpid());
  WriteFd(fd, header.data(), header.size());
  crashFd = fd;
  InstallFatalHandlers();
}

void Logger::RequestCleanup() {
  {
    MutexLock lock(loopMu_);
    cleanupRequested_ = true;
  }
  loopCv_.notify_one();
}

// Expires files every six hours, and whenever a new day or a retention change asks for it.
void Logger::Loop(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(loopMu_);
      loopCv_.wait_for(lock, stop, kCleanupEvery, [this]() REQUIRES(loopMu_) { return cleanupRequested_; });
      if (stop.stop_requested()) return;
      cleanupRequested_ = false;
    }
    Cleanup();
  }
}

TeeFunc StderrTee() {
  if (!::isatty(STDERR_FILENO)) return nullptr;
  return [](std::string_view line) { WriteFd(STDERR_FILENO, line.data(), line.size()); };
}

// ---- dumps and watches ----

std::string Dump(std::string_view reason) {
  auto logger = CurrentLogger();
  if (!logger) return "";
  std::string threads = CaptureThreads();
  auto now = logger->opts_.now();
  std::string name = FileName("crash", false, LocalDay(now), 1);
  int fd = OpenAppend(logger->Dir() / name);
  if (fd < 0) return "";
  std::string text = fmt::format("\n===== {} thread dump: {} =====\n{}\n", TimeLayout(now), reason, threads);
  WriteFd(fd, text.data(), text.size());
  ::close(fd);
  return name;
}

namespace {

bool RealSleep(std::stop_token stop, std::chrono::steady_clock::duration d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void RunWatch(std::stop_token stop, const Log& log, const std::string& name, std::chrono::nanoseconds every,
              std::chrono::nanoseconds dumpAfter, const std::vector<Attr>& attrs, const WatchTiming& timing) {
  auto start = timing.now();
  bool dumped = false;
  for (int64_t tick = 1;; ++tick) {
    if (!timing.sleep(stop, start + tick * every - timing.now())) return;
    auto elapsed = timing.now() - start;
    auto waited = std::chrono::floor<std::chrono::seconds>(elapsed + std::chrono::milliseconds(500));
    std::string waitedText = DurationText(waited);
    std::vector<Attr> line{{"waited", waitedText}};
    line.insert(line.end(), attrs.begin(), attrs.end());
    if (!dumped && dumpAfter > std::chrono::nanoseconds::zero() && elapsed >= dumpAfter) {
      dumped = true;
      std::string file = Dump(fmt::format("{} (waited {})", name, waitedText));
      if (!file.empty()) line.emplace_back(kDumpFileKey, file);
    }
    log.Write(Level::Warn, name + " still running", std::move(line));
  }
}

}  // namespace

std::function<void()> Watch(Log log, std::string name, std::chrono::nanoseconds every,
                            std::chrono::nanoseconds dumpAfter, std::vector<Attr> attrs, WatchTiming timing) {
  if (every <= std::chrono::nanoseconds::zero()) return [] {};
  if (!timing.now) timing.now = [] { return std::chrono::steady_clock::now(); };
  if (!timing.sleep) timing.sleep = RealSleep;
  auto task = std::make_shared<std::jthread>(
      StartThread("watch", [log = std::move(log), name = std::move(name), every, dumpAfter,
                            attrs = std::move(attrs), timing = std::move(timing)](std::stop_token stop) {
        RunWatch(stop, log, name, every, dumpAfter, attrs, timing);
      }));
  auto once = std::make_shared<std::once_flag>();
  return [task, once] {
    std::call_once(*once, [&] {
      task->request_stop();
      task->join();
    });
  };
}

}  // namespace orvane::logx
