#include "daemon.h"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "appdir/appdir.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/scope_exit.h"
#include "base/tasks.h"
#include "core/core.h"
#include "core/memory_limit.h"
#include "guard/crash.h"
#include "httpx/server.h"
#include "images/images.h"
#include "logx/logger.h"
#include "osutil/osutil.h"
#include "probe.h"
#include "wiring.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopGrace = 5s;      // for requests in flight
constexpr auto kStopDeadline = 25s;  // for the whole stop

// Why the daemon stops: a request (the API, standard input closing), a signal, or the HTTP
// server failing while it serves.
struct StopCause {
  enum class From { Request, Signal, ServerFailure };
  From from = From::Request;
  std::string text;  // the reason, the signal's name or the failure
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The signal task: the first stop signal becomes a stop cause. Later ones are taken and dropped,
// so a second signal during the stop cannot end the process early.
void WatchSignals(std::shared_ptr<BoundedQueue<StopCause>> stops) {
  std::thread([stops] {
    sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      stops->TryPush({.from = StopCause::From::Signal, .text = strsignal(sig)});
    }
  }).detach();
}

// Reads standard input to its end; only the end counts, whatever arrives before it.
void WatchStdin(std::function<void(std::string)> stop) {
  std::thread([stop = std::move(stop)] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    stop("stdin closed");
  }).detach();
}

// Waits for the first stop cause and logs it; later causes are never read. The exit status the
// stop ends with: 1 when the server failed, else 0.
int AwaitStop(BoundedQueue<StopCause>& stops, const logx::Log& log) {
  StopCause cause = stops.Pop(Context()).value();
  switch (cause.from) {
    case StopCause::From::Signal:
      log.Info("signal received", {{"signal", cause.text}});
      return 0;
    case StopCause::From::ServerFailure:
      log.Error("server failed", {{"err", cause.text}});
      return 1;
    case StopCause::From::Request:
      break;
  }
  log.Info("stopping", {{"reason", cause.text}});
  return 0;
}

Result<std::unique_ptr<httpx::Server>> Listen(int64_t port, httpx::Handler handler, httpx::Options options) {
  if (port < 0 || port > 65535) return Fail("listen tcp 127.0.0.1:{}: invalid port", port);
  return httpx::Server::Listen("127.0.0.1", static_cast<uint16_t>(port), std::move(handler),
                               std::move(options));
}

}  // namespace

StopWatchdog::StopWatchdog(std::chrono::milliseconds after, int status, std::function<void()> fire)
    : thread_(StartThread("stop watchdog", [after, status, fire = std::move(fire)](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, after, [&] { return stop.stop_requested(); })) return;
        if (fire) fire();
        std::_Exit(status);
      })) {}

void TuneRuntime() {
  // Every request runs on a thread of its own, and glibc gives each new thread an arena of its
  // own up to eight per core; the memory those arenas keep after a burst is never given back.
  // Two arenas serve the core's load as fast. Large buffers (the catalogue, its copies) come
  // from the heap and are used again by the next write: mapped on their own, every write of a
  // large library paid for mapping, faulting in and unmapping tens of megabytes. What a burst
  // leaves free is given back once the core goes quiet (malloc_trim when idle), not at each free.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  signal(SIGPIPE, SIG_IGN);
  // Held from the start, so every thread inherits the mask and only the signal task takes them.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  images::SetMemoryLimit(core::MemoryLimit());  // fixed now, before anything reads it
}

Result<std::string> RandomToken() {
  unsigned char bytes[32];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read random bytes: {}", ErrnoText(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

namespace {

// Makes this the one core of the data folder: the lock, held for the life of the process, or
// the exit status once the reason it cannot be is printed.
std::expected<osutil::Lock, int> ClaimFolder(const appdir::Paths& paths) {
  if (auto probe = AlreadyRunning(paths); probe.running) {
    fmt::print(stderr, "orvaned 已在运行（pid {}，端口 {}）\n", probe.handshake.pid, probe.handshake.port);
    return std::unexpected(3);
  }
  auto lock = osutil::LockFile(paths.runDir / "daemon.lock");
  if (!lock) {
    if (IsError(lock.error(), osutil::ErrLockHeld)) {
      fmt::print(stderr, "orvaned 已在运行（另一个实例正在启动或运行中）\n");
      return std::unexpected(3);
    }
    fmt::print(stderr, "orvaned: {}\n", lock.error());
    return std::unexpected(1);
  }
  return std::move(*lock);
}

// The handshake of this run, written for the app to find; a failure to write it is logged.
appdir::Handshake WriteHandshake(const appdir::Paths& paths, int port, const std::string& token,
                                 const logx::Log& log) {
  appdir::Handshake handshake{.pid = static_cast<int>(getpid()),
                              .port = port,
                              .token = token,
                              .version = std::string(kVersion),
                              .startedAt = UnixNow()};
  if (auto written = paths.WriteHandshake(handshake.pid, handshake.port, handshake.token, handshake.version,
                                          handshake.startedAt);
      !written) {
    log.Warn("write handshake failed", {{"err", written.error()}});
  }
  return handshake;
}

// Every stop ends the same way: open streams end at once, requests in flight get a grace
// period, then the core object closes. A stop that hangs is cut short with `status`.
void Shut(int status, const logx::Log& log, const appdir::Paths& paths, const Context& base,
          httpx::Server& http, core::App& app) {
  StopWatchdog watchdog(kStopDeadline, status, [log, &paths] {
    std::string dump = logx::Dump("shutdown timed out");
    log.Error("shutdown timed out, forcing exit", {{logx::kDumpFileKey, dump}});
    paths.RemoveHandshake();
  });
  base.Cancel();
  http.Stop(kStopGrace);
  app.Close();
  log.Info("orvaned stopped");
}

}  // namespace

int Run(const Flags& flags) {
  const int64_t port = flags.port;
  const bool watchStdin = flags.watchStdin;
  const bool connectors = !flags.noConnectors;
  // The data folder is resolved here once; the core is handed the paths.
  auto paths = appdir::Resolve(flags.home);
  if (!paths) {
    fmt::print(stderr, "orvaned: {}\n", paths.error());
    return 1;
  }
  auto lock = ClaimFolder(*paths);
  if (!lock) return lock.error();

  auto logged = logx::Open({.dir = paths->logDir, .source = "core", .tee = logx::StderrTee()});
  if (!logged)
    fmt::print(stderr, "orvaned: 日志目录不可写，本次运行没有日志文件： {}\n", logged.error().Text());
  std::shared_ptr<logx::Logger> logger = logged.ValueOrPartial();
  ScopeExit closeLogger([logger] { logger->Close(); });
  logx::Log log = logger->AsLog();
  logx::SetDefault(log);
  log.Info("orvaned starting", {{"version", kVersion},
                                {"pid", static_cast<int64_t>(getpid())},
                                {"ppid", static_cast<int64_t>(getppid())},
                                {"watch_stdin", watchStdin},
                                {"port_arg", port}});

  // A fatal signal from here on names the jobs it cut short, for the next start.
  if (auto installed = guard::InstallCrashMark(paths->CrashMark()); !installed)
    log.Warn("crash mark not installed", {{"err", installed.error()}});

  // ORVANE_MOBILE=1 runs the core as on a device without the git program (in-process git engine).
  const char* mobile = std::getenv("ORVANE_MOBILE");
  auto opened = core::App::Open(*paths, kVersion,
                                {.log = log,
                                 .logx = logger,
                                 .connectors = connectors,
                                 .mobile = mobile && std::string_view(mobile) == "1"});
  if (!opened) {
    log.Error("start failed", {{"err", opened.error()}});
    fmt::print(stderr, "orvaned: 启动失败： {}\n", opened.error());
    return 1;
  }
  std::unique_ptr<core::App> app = std::move(*opened);
  auto token = RandomToken();
  if (!token) {
    log.Error("token", {{"err", token.error()}});
    app->Close();
    return 1;
  }

  auto stops = std::make_shared<BoundedQueue<StopCause>>(4);
  auto stop = [stops](std::string reason) { stops->TryPush({.text = std::move(reason)}); };
  APIWiring wiring = WireAPI(*app);
  api::Server apiServer(wiring.services, *token, [stop] { stop("api"); });

  Context base = Context().WithCancel();
  // A caller without the token is answered from its headers; its body is never read.
  httpx::Options options = apiServer.HTTPOptions();
  options.base = base;
  options.errorLog = [log](std::string_view line) { log.Warn(line); };
  options.onFailure = [stops](std::string_view text) {
    stops->TryPush({.from = StopCause::From::ServerFailure, .text = std::string(text)});
  };
  auto http = Listen(port, apiServer.Handler(), std::move(options));
  if (!http) {
    log.Error("listen failed", {{"err", http.error()}});
    fmt::print(stderr, "orvaned: 无法监听： {}\n", http.error());
    app->Close();
    return 1;
  }
  int actualPort = (*http)->Port();

  appdir::Handshake handshake = WriteHandshake(*paths, actualPort, *token, log);
  ScopeExit removeHandshake([&paths] { paths->RemoveHandshake(); });
  // The one line the core prints on standard output; the app waits for it.
  fmt::print("{}\n", handshake.ToJSON(false));
  std::fflush(stdout);
  log.Info("orvaned started", {{"version", kVersion},
                               {"port", actualPort},
                               {"home", paths->root.string()},
                               {"connectors", connectors}});

  WatchSignals(stops);
  if (watchStdin) WatchStdin(stop);

  int status = AwaitStop(*stops, log);
  Shut(status, log, *paths, base, **http, *app);
  return status;
}

}  // namespace orvane::daemon
