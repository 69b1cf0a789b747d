// The app's one owner of the core process: finds a core that already runs through its handshake
// file, or starts one as a child with "--watch-stdin" and reads the handshake it prints as its
// first line. The child's standard input stays open for its whole life: closing it (or the app
// ending) stops the core. Everything runs on the main thread; waits never block it.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/records.h"
#include "base/mutex.h"

class QProcess;

namespace orvane::app {

// Why a start failed; Description() is the text the app shows.
struct DaemonError {
  enum class Kind { Exited, BadHandshake, NotFound, Timeout, Launch };
  Kind kind = Kind::NotFound;
  int code = 0;      // Exited: the exit status, -1 when the process still ran
  std::string text;  // Exited: the error-output tail; BadHandshake: the line's start; Launch: why
  std::string Description() const;
};

// The last 4096 bytes of the core's error output, shared by every core the controller starts.
class TailBuffer {
 public:
  void Append(std::string_view bytes);
  std::string Text() const;  // invalid UTF-8 shows as U+FFFD

 private:
  mutable Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

// Every wait of the controller, so tests of the failure paths need not wait for real.
struct DaemonTimings {
  std::chrono::milliseconds startTimeout{30000};
  std::chrono::milliseconds closedWait{200};
  std::chrono::milliseconds attachRetryWait{300};
  int attachTries = 30;
  std::chrono::milliseconds lockRetryWait{2000};
  std::chrono::milliseconds stopPoll{100};
  int stopPolls = 50;
  int termPolls = 30;
  std::chrono::milliseconds stopNowLimit{3000};
};

class DaemonController : public QObject {
  Q_OBJECT
 public:
  enum class PhaseKind { Idle, Starting, Running, Failed };
  struct Phase {
    PhaseKind kind = PhaseKind::Idle;
    std::string message;  // for Failed
    friend bool operator==(const Phase&, const Phase&) = default;
  };

  using Timings = DaemonTimings;

  explicit DaemonController(Timings timings = {}, QObject* parent = nullptr);
  ~DaemonController() override;

  // ORVANE_HOME when set, else the user's configuration folder plus "Orvane". Nothing is created.
  static std::filesystem::path DataDirectory();
  // The core executable: ORVANE_DAEMON, then beside the app, then the usual install folders.
  static std::optional<std::filesystem::path> LocateDaemon();

  using StartDone = std::function<void(std::expected<Handshake, DaemonError>)>;
  // Attaches to a running core or starts one.
  void Start(StartDone done);
  // Stops a core the app started (closed input, then SIGTERM after 5 s, SIGKILL after 8 s); an
  // attached core keeps running.
  void Stop(std::function<void()> done);
  // The short stop on the way out of the app: closes the core's input and waits at most about
  // 3 seconds before sending SIGTERM. Blocks.
  void StopNow();

  const Phase& CurrentPhase() const { return phase_; }
  const std::optional<Handshake>& CurrentHandshake() const { return handshake_; }
  bool OwnsProcess() const { return ownsProcess_; }
  // The process id of the core the controller holds, 0 when none.
  int64_t HeldPid() const { return heldPid_; }

  // Called with the message when a core the app started exits without being asked to.
  std::function<void(const std::string& message)> onUnexpectedExit;

 signals:
  void PhaseChanged();
  void HandshakeChanged();
  void OwnsProcessChanged();

 private:
  void SetPhase(Phase p);
  void SetHandshake(std::optional<Handshake> h);
  void SetOwns(bool owns);
  void AttachExisting(std::function<void(std::optional<Handshake>)> done);
  void Spawn(StartDone done);
  void StartAttempt(int n, std::chrono::steady_clock::time_point started, StartDone done);
  void AttachLoop(int tries, std::function<void(std::optional<Handshake>)> done);
  void Abandon(QProcess* p);
  void ProcessExited(QProcess* p, int64_t pid, int code);
  void After(std::chrono::milliseconds d, std::function<void()> fn);

  Timings timings_;
  Phase phase_;
  std::optional<Handshake> handshake_;
  bool ownsProcess_ = false;
  QPointer<QProcess> process_;
  int64_t heldPid_ = 0;
  bool stopping_ = false;
  int lastExitCode_ = -1;
  std::shared_ptr<TailBuffer> stderrTail_ = std::make_shared<TailBuffer>();
};

}  // namespace orvane::app
