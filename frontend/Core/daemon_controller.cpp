/*
 * Attaches to a core that already runs or launches one as a child, then follows that child until
 * it exits or is stopped. Start leads to StartAttempt, which tries AttachExisting first and Spawn
 * only when no core answers; a start updates handshake, ownership and phase before its callback
 * runs. process_ and heldPid_ describe the held child and are cleared together, and ProcessExited
 * leaves the phase and handshake alone for a process that is no longer process_. Stop asks the
 * child to leave in stages driven by timers, while StopNow waits in place because the app is
 * ending.
 */
#include "Core/daemon_controller.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <cstdlib>

#include "Core/api_client.h"
#include "Core/app_log.h"
#include "base/file.h"
#include "base/utf8.h"
#include "textutil/ascii.h"

namespace orvane::app {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Unset and set-but-empty variables both come back as an empty string, and callers treat both as
// "not set".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Directories usually carry the execute bit too, so access() alone would accept them. The
// error_code overload turns a missing or unreadable path into false instead of an exception, which
// lets the search in LocateDaemon go on.
bool Executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// At most n characters of the text.
std::string FirstChars(std::string_view text, size_t n) {
  // n counts characters while substr counts bytes, so the limit is converted to a byte offset
  // first; a plain substr(0, n) could cut a multi-byte character in half.
  return std::string(text.substr(0, utf8::OffsetOf(text, n)));
}

// Set on a child the controller asked to stop.
constexpr const char* kStopRequested = "orvaneStopRequested";

// The steady clock keeps the logged durations right when the system time is changed during a
// start.
int64_t MsSince(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

}  // namespace

std::string DaemonError::Description() const {
  switch (kind) {
    case Kind::Exited: {
      std::string out = "核心进程启动失败（退出码 " + std::to_string(code) + "）";
      // Trimmed first, so that error output of nothing but line breaks adds no dangling colon to
      // the message.
      std::string tail(textutil::TrimAscii(text));
      if (!tail.empty()) out += "：" + tail;
      return out;
    }
    case Kind::BadHandshake:
      return "核心进程的握手信息无法识别：" + text;
    case Kind::NotFound:
      return "找不到核心程序 orvaned。请把它安装在 Orvane 所在的目录（cmake --install），或设置 "
             "ORVANE_DAEMON 指向它。";
    case Kind::Timeout:
      return "核心进程启动超时（30 秒内没有就绪）";
    case Kind::Launch:
      return text;
  }
  return text;
}

void TailBuffer::Append(std::string_view bytes) {
  MutexLock lock(mu_);
  data_.append(bytes);
  // Drops the oldest bytes: with 4000 held and 200 added, the size is 4200 and the first 104 go.
  // The cut counts bytes and may fall inside a UTF-8 character, which Text() copes with.
  if (data_.size() > 4096) data_.erase(0, data_.size() - 4096);
}

std::string TailBuffer::Text() const {
  MutexLock lock(mu_);
  std::string out;
  // Next() moves i past what it decoded, so the loop has no step of its own. Decoding and encoding
  // again, rather than returning data_ as it is, keeps a character cut by Append from reaching the
  // messages as broken bytes.
  for (size_t i = 0; i < data_.size();) utf8::Append(out, utf8::Next(data_, i));
  return out;
}

DaemonController::DaemonController(Timings timings, QObject* parent) : QObject(parent), timings_(timings) {}

DaemonController::~DaemonController() = default;

fs::path DaemonController::DataDirectory() {
  std::string home = Env("ORVANE_HOME");
  // A relative ORVANE_HOME is resolved against the working directory of the moment, so the result
  // is an absolute path.
  if (!home.empty()) return fs::absolute(fs::path(home));
  std::string config = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one. With neither variable set and
  // HOME=/home/u the result is /home/u/.config/Orvane.
  if (config.empty() || !fs::path(config).is_absolute()) config = Env("HOME") + "/.config";
  return fs::path(config) / "Orvane";
}

// Collects candidates in order of preference and returns the first that is an executable regular
// file. An ORVANE_DAEMON that fails this test is passed over without an error, and the search
// continues with the next candidate.
std::optional<fs::path> DaemonController::LocateDaemon() {
  std::vector<fs::path> candidates;
  if (std::string env = Env("ORVANE_DAEMON"); !env.empty()) candidates.emplace_back(env);
  if (QCoreApplication::instance() != nullptr) {
    fs::path dir = QCoreApplication::applicationDirPath().toStdString();
    candidates.push_back(dir / "orvaned");  // installed side by side
    // The app run from its build folder uses the core the same build made.
    if (fs::path(QCoreApplication::applicationFilePath().toStdString()).filename() == "Orvane") {
      candidates.push_back(dir.parent_path() / "cmd" / "orvaned" / "orvaned");
    }
    fs::path f = dir;
    // Looks for dist/orvaned in the app's folder and its ancestors, eight folders at most. From
    // /src/build/app it tries /src/build/app/dist, /src/build/dist, /src/dist and /dist; the root
    // is its own parent, which ends the walk early.
    for (int i = 0; i < 8; ++i) {
      candidates.push_back(f / "dist" / "orvaned");
      if (!f.has_parent_path() || f.parent_path() == f) break;
      f = f.parent_path();
    }
  }
  candidates.emplace_back("/usr/local/bin/orvaned");
  candidates.emplace_back("/usr/bin/orvaned");
  if (std::string home = Env("HOME"); !home.empty())
    candidates.push_back(fs::path(home) / ".local" / "bin" / "orvaned");
  for (const fs::path& c : candidates) {
    if (Executable(c)) return c;
  }
  return std::nullopt;
}

// The new value is stored before the signal goes out, so a slot that reads CurrentPhase() sees it,
// and setting an equal phase emits nothing. SetHandshake and SetOwns keep the same rule.
void DaemonController::SetPhase(Phase p) {
  if (p == phase_) return;
  phase_ = std::move(p);
  emit PhaseChanged();
}

void DaemonController::SetHandshake(std::optional<Handshake> h) {
  if (h == handshake_) return;
  handshake_ = std::move(h);
  emit HandshakeChanged();
}

void DaemonController::SetOwns(bool owns) {
  if (owns == ownsProcess_) return;
  ownsProcess_ = owns;
  emit OwnsProcessChanged();
}

// The controller is the timer's context object, so a pending call is dropped when the controller
// is destroyed. Callbacks passed here may therefore capture this without a guard.
void DaemonController::After(std::chrono::milliseconds d, std::function<void()> fn) {
  QTimer::singleShot(d, this, std::move(fn));
}

void DaemonController::Start(StartDone done) {
  SetPhase({PhaseKind::Starting, {}});
  // Cleared so that a later exit of the new core counts as unexpected. A child from an earlier
  // Stop is still recognised by its kStopRequested property.
  stopping_ = false;
  AppLog::Log(LogLevel::Info, "core start");
  StartAttempt(0, SteadyClock::now(), std::move(done));
}

// One round of attaching, then spawning. n is the number of rounds already made, and started is
// handed on unchanged, so the logged time covers the retries as well.
void DaemonController::StartAttempt(int n, SteadyClock::time_point started, StartDone done) {
  AttachExisting([this, n, started, done = std::move(done)](std::optional<Handshake> attached) mutable {
    if (attached) {
      SetHandshake(*attached);
      // The handshake may be the one of the core this app started and still holds (a restart
      // that found it healthy again): that core stays the app's to stop.
      SetOwns(process_ && process_->state() != QProcess::NotRunning && attached->pid == heldPid_);
      SetPhase({PhaseKind::Running, {}});
      AppLog::Log(LogLevel::Info, "attached to a running core",
                  {{"pid", attached->pid},
                   {"port", attached->port},
                   {"version", attached->version},
                   {"ms", MsSince(started)}});
      return done(*attached);
    }
    Spawn([this, n, started, done = std::move(done)](std::expected<Handshake, DaemonError> spawned) mutable {
      if (spawned) {
        SetHandshake(*spawned);
        SetOwns(true);
        SetPhase({PhaseKind::Running, {}});
        AppLog::Log(LogLevel::Info, "core ready",
                    {{"pid", spawned->pid},
                     {"port", spawned->port},
                     {"version", spawned->version},
                     {"ms", MsSince(started)}});
        return done(*spawned);
      }
      const DaemonError& err = spawned.error();
      // Exit status 3 means that another core holds the lock, and it gets here only after Spawn's
      // own attach attempts failed too. Rounds 0 and 1 are followed by another after
      // lockRetryWait; round 2 falls through to the failure below, so there are at most three.
      if (err.kind == DaemonError::Kind::Exited && err.code == 3 && n != 2) {
        AppLog::Log(LogLevel::Warn, "core exited because another core holds the library lock, retrying",
                    {{"retry", n + 1}});
        After(timings_.lockRetryWait, [this, n, started, done = std::move(done)]() mutable {
          StartAttempt(n + 1, started, std::move(done));
        });
        return;
      }
      std::string desc = err.Description();
      SetPhase({PhaseKind::Failed, desc});
      AppLog::Log(LogLevel::Error, "core start failed", {{"err", desc}, {"ms", MsSince(started)}});
      done(std::unexpected(err));
    });
  });
}

// A handshake file may outlive its core, so only an answered ping counts as success. With a
// missing or undecodable file or a port of 0 or less, done runs before this method returns;
// otherwise it runs from the ping's callback.
void DaemonController::AttachExisting(std::function<void(std::optional<Handshake>)> done) {
  auto text = ReadFile(DataDirectory() / "run" / "daemon.json");
  if (!text) return done(std::nullopt);
  auto hs = Decode<Handshake>(*text);
  if (!hs || hs->port <= 0) return done(std::nullopt);
  auto* client = new APIClient(hs->port, hs->token, {}, this);
  Handshake found = *hs;
  client->RoundTrip("system/ping", QJsonObject(), std::nullopt,
                    [client, found, done = std::move(done)](CallResult<QByteArray> r) {
                      // Deletion is deferred because the client is still delivering this very
                      // reply.
                      client->deleteLater();
                      if (r) return done(found);
                      std::string err = r.error().cancelled ? "cancelled" : r.error().error.message;
                      AppLog::Log(LogLevel::Info,
                                  "found a core handshake file but the core does not answer, ignoring it",
                                  {{"pid", found.pid}, {"port", found.port}, {"err", err}});
                      done(std::nullopt);
                    });
}

// Launches the child and reports one outcome through done. A missing executable or a failed launch
// is reported before this returns; the other outcomes arrive later through resolve.
void DaemonController::Spawn(StartDone done) {
  std::optional<fs::path> exe = LocateDaemon();
  if (!exe) return done(std::unexpected(DaemonError{DaemonError::Kind::NotFound, 0, {}}));

  auto* p = new QProcess(this);
  p->setProgram(QString::fromStdString(exe->string()));
  p->setArguments({QStringLiteral("--watch-stdin")});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (QCoreApplication::instance() != nullptr) {
    env.insert(QStringLiteral("ORVANE_OCR_CMD"), QCoreApplication::applicationFilePath());
  }
  p->setProcessEnvironment(env);

  std::shared_ptr<TailBuffer> tail = stderrTail_;
  connect(p, &QProcess::readyReadStandardError, p, [p, tail] {
    QByteArray bytes = p->readAllStandardError();
    tail->Append(std::string_view(bytes.constData(), size_t(bytes.size())));
  });

  // Filled in once the process has started and kept apart from p, because QProcess no longer
  // reports the id after the exit, when the handler needs it for the log.
  auto pid = std::make_shared<int64_t>(0);
  QPointer<DaemonController> self(this);
  connect(p, &QProcess::finished, p, [self, p, pid](int exitCode, QProcess::ExitStatus) {
    if (self) self->ProcessExited(p, *pid, exitCode);
    p->deleteLater();
  });

  p->start();
  if (!p->waitForStarted(10000)) {
    DaemonError err{DaemonError::Kind::Launch, 0, p->errorString().toStdString()};
    // Disconnected so that no later signal of this process reaches ProcessExited; the launch error
    // passed to done is its only report.
    p->disconnect();
    p->deleteLater();
    return done(std::unexpected(err));
  }
  *pid = p->processId();
  process_ = p;
  heldPid_ = *pid;
  AppLog::Log(LogLevel::Info, "core process spawned", {{"pid", *pid}, {"path", exe->string()}});

  // The first of three outcomes wins: the first output line, the output closing, the time-out.
  enum class Signal { Line, Closed, Timeout };
  struct First {
    bool resolved = false;
    QByteArray buffered;
  };
  auto first = std::make_shared<First>();
  // The finished handler schedules p for deletion, so the delayed code below must be able to
  // notice that it is gone.
  QPointer<QProcess> child(p);
  auto resolve = std::make_shared<std::function<void(Signal, std::string)>>();
  *resolve = [this, self, first, child, done](Signal s, std::string line) {
    if (first->resolved || !self) return;
    first->resolved = true;
    switch (s) {
      case Signal::Timeout:
        Abandon(child);
        return done(std::unexpected(DaemonError{DaemonError::Kind::Timeout, 0, {}}));
      case Signal::Line: {
        auto hs = Decode<Handshake>(line);
        if (hs) return done(*hs);
        Abandon(child);
        return done(std::unexpected(DaemonError{DaemonError::Kind::BadHandshake, 0, FirstChars(line, 120)}));
      }
      case Signal::Closed:
        // Output can close shortly before the exit is noticed, so the exit gets closedWait to
        // arrive. The code is then the child's own, or lastExitCode_ if the object is already
        // deleted, or -1 if the process still runs.
        After(timings_.closedWait, [this, child, done] {
          int code = -1;
          if (child && child->state() == QProcess::NotRunning) code = child->exitCode();
          if (!child) code = lastExitCode_;
          if (process_ == child) {
            process_ = nullptr;
            heldPid_ = 0;
          }
          if (code == 3) {
            // The core holding the lock may still be starting, so its handshake is awaited: 30
            // tries with 300 ms after each give it about 9 seconds by default, plus the time of
            // the pings.
            AttachLoop(timings_.attachTries, [this, done](std::optional<Handshake> hs) {
              if (hs) return done(*hs);
              done(std::unexpected(DaemonError{DaemonError::Kind::Exited, 3, stderrTail_->Text()}));
            });
            return;
          }
          done(std::unexpected(DaemonError{DaemonError::Kind::Exited, code, stderrTail_->Text()}));
        });
        return;
    }
  };

  connect(p, &QProcess::readyReadStandardOutput, p, [p, first, resolve] {
    QByteArray bytes = p->readAllStandardOutput();
    if (first->resolved) return;  // later lines are read and dropped, so the pipe never fills
    // A line may arrive in several pieces, so bytes are collected until a newline shows up.
    first->buffered += bytes;
    qsizetype nl = first->buffered.indexOf('\n');
    if (nl >= 0) (*resolve)(Signal::Line, first->buffered.left(nl).toStdString());
  });
  connect(p, &QProcess::readChannelFinished, p, [resolve] { (*resolve)(Signal::Closed, {}); });
  // Usually the second report of the same end; whichever signal comes first takes the outcome and
  // resolve ignores the other.
  connect(p, &QProcess::finished, p, [resolve] { (*resolve)(Signal::Closed, {}); });
  // A late time-out finds the outcome taken and does nothing.
  QTimer::singleShot(timings_.startTimeout, this, [resolve] { (*resolve)(Signal::Timeout, {}); });
}

void DaemonController::AttachLoop(int tries, std::function<void(std::optional<Handshake>)> done) {
  AttachExisting([this, tries, done = std::move(done)](std::optional<Handshake> hs) mutable {
    if (hs) return done(hs);
    // The wait comes before the count is checked, so even the last failed try is followed by one
    // pause before nullopt is reported.
    After(timings_.attachRetryWait, [this, tries, done = std::move(done)]() mutable {
      if (tries <= 1) return done(std::nullopt);
      AttachLoop(tries - 1, std::move(done));
    });
  });
}

// Gives up on a child whose start failed. process_ is cleared before SIGTERM is sent, so
// ProcessExited takes the later exit for that of a process no longer held and leaves the phase
// alone.
void DaemonController::Abandon(QProcess* p) {
  if (p == nullptr) return;
  if (process_ == p) {
    p->closeWriteChannel();
    process_ = nullptr;
    heldPid_ = 0;
  }
  p->terminate();
}

void DaemonController::ProcessExited(QProcess* p, int64_t pid, int code) {
  // Recorded before the early return, because Spawn reads it when the process object is already
  // deleted, whether or not that process was still held.
  lastExitCode_ = code;
  if (process_ == nullptr || process_ != p) return;
  process_ = nullptr;
  heldPid_ = 0;
  SetHandshake(std::nullopt);
  // A core this controller was asked to stop never counts as lost, even when its exit arrives
  // after a new start has begun.
  if (stopping_ || p->property(kStopRequested).toBool()) {
    SetPhase({PhaseKind::Idle, {}});
    AppLog::Log(LogLevel::Info, "core process exited", {{"pid", pid}, {"code", code}});
    return;
  }
  std::string tail(textutil::TrimAscii(stderrTail_->Text()));
  std::string msg = "核心进程意外退出（退出码 " + std::to_string(code) + "）";
  if (!tail.empty()) msg += "：" + tail;
  SetPhase({PhaseKind::Failed, msg});
  AppLog::Log(LogLevel::Error, "core process exited unexpectedly",
              {{"pid", pid}, {"code", code}, {"stderr", tail}});
  if (onUnexpectedExit) onUnexpectedExit(msg);
}

void DaemonController::Stop(std::function<void()> done) {
  stopping_ = true;
  QPointer<QProcess> p = process_;
  // ProcessExited leaves ownsProcess_ as it was, so the flag alone does not prove that a child
  // exists. In this case done runs before Stop returns.
  if (!ownsProcess_ || !p) {
    SetPhase({PhaseKind::Idle, {}});
    return done();
  }
  int64_t pid = heldPid_;
  AppLog::Log(LogLevel::Info, "stopping core", {{"pid", pid}});
  // Set on the child before its input closes, so the mark is there whenever the exit arrives and
  // outlasts the reset of stopping_ by a new Start.
  p->setProperty(kStopRequested, true);
  p->closeWriteChannel();
  auto finish = [this, done] {
    SetPhase({PhaseKind::Idle, {}});
    done();
  };
  // Polls while the core runs: after the closed input, then after SIGTERM, then SIGKILL.
  auto poll = std::make_shared<std::function<void(int, int)>>();
  // Capturing poll itself would make the function own itself and never be freed. Each pending
  // timer holds the strong reference instead, so lock() succeeds during a call and the function
  // goes away after the last one.
  std::weak_ptr<std::function<void(int, int)>> weakPoll = poll;
  *poll = [this, p, pid, finish, weakPoll](int stage, int left) {
    auto self = weakPoll.lock();
    if (!p || p->state() == QProcess::NotRunning) return finish();
    // left counts the looks remaining in this stage. By default the first look is at 100 ms with
    // left = 49, so it reaches 0 at 5 s and SIGTERM follows; stage 1 starts at 5.1 s with 29 and
    // reaches 0 at 8 s, when SIGKILL is sent.
    if (left > 0) {
      After(timings_.stopPoll, [self, stage, left] { (*self)(stage, left - 1); });
      return;
    }
    if (stage == 0) {
      AppLog::Log(LogLevel::Warn, "core did not exit within 5s after its stdin was closed, terminating it",
                  {{"pid", pid}});
      p->terminate();
      After(timings_.stopPoll, [self, polls = timings_.termPolls] { (*self)(1, polls - 1); });
      return;
    }
    if (stage == 1) {
      AppLog::Log(LogLevel::Error, "core ignored SIGTERM, killing it", {{"pid", pid}});
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Stopped means gone: the caller starts the next core only once this one's exit was handled,
    // so the old core can neither hold the lock nor be taken for a lost one.
    After(timings_.stopPoll, [self] { (*self)(2, 0); });
  };
  // The first look comes after one poll interval.
  After(timings_.stopPoll, [poll, polls = timings_.stopPolls] { (*poll)(0, polls - 1); });
}

void DaemonController::StopNow() {
  stopping_ = true;
  QPointer<QProcess> p = process_;
  if (!ownsProcess_ || !p) return;
  int64_t pid = heldPid_;
  AppLog::Log(LogLevel::Info, "stopping core on app exit", {{"pid", pid}});
  p->setProperty(kStopRequested, true);
  p->closeWriteChannel();
  // The wait runs in slices of 50 ms so that the limit is checked between them. An exit noticed
  // inside waitForFinished runs the finished handlers at once, so process_ may already be cleared
  // when the loop ends.
  auto deadline = SteadyClock::now() + timings_.stopNowLimit;
  while (p && p->state() != QProcess::NotRunning && SteadyClock::now() < deadline) p->waitForFinished(50);
  if (p && p->state() != QProcess::NotRunning) {
    AppLog::Log(LogLevel::Warn, "core did not exit within 3s on app exit, terminating it", {{"pid", pid}});
    p->terminate();
    // The process object would kill the core outright when it is destroyed with the app; let go
    // of it instead, so the core finishes its own orderly stop (it removes its handshake file).
    p->disconnect();
    // Without a parent, the process object is no longer deleted along with the controller.
    p->setParent(nullptr);
    process_ = nullptr;
    heldPid_ = 0;
  }
}

}  // namespace orvane::app
