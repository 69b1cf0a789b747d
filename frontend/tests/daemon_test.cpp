/*
 * Drives a DaemonController against real core processes and a scripted helper, checking how it
 * spawns, attaches to, stops and loses a core. The fixture gives each test a fresh home directory
 * and points the environment at it before a controller exists, so the handshake file, the lock and
 * the log are all looked up there. Start and Stop report through callbacks, which StartAndWait and
 * StopAndWait turn into blocking steps by polling with WaitFor. The tests then compare the
 * controller's phase, the handshake file, the process itself and the text of the app log.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Core/app_log.h"
#include "Core/daemon_controller.h"
#include "base/file.h"
#include "osutil/osutil.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::WaitFor;

constexpr const char* kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

class Daemon : public ::testing::Test {
 protected:
  Daemon()
      : home_(),
        envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.Path(), "test");
  }

  // Start answers through a callback, so the result is parked in an optional until it arrives. If
  // it never does, the caller gets a Timeout error instead of an empty optional, and its own
  // ASSERT on the handshake fails cleanly.
  std::expected<Handshake, DaemonError> StartAndWait(DaemonController& c) {
    std::optional<std::expected<Handshake, DaemonError>> out;
    c.Start([&](std::expected<Handshake, DaemonError> r) { out = std::move(r); });
    EXPECT_TRUE(WaitFor([&] { return out.has_value(); }));
    return out.value_or(std::unexpected(DaemonError{DaemonError::Kind::Timeout, 0, {}}));
  }

  void StopAndWait(DaemonController& c) {
    bool done = false;
    c.Stop([&] { done = true; });
    EXPECT_TRUE(WaitFor([&] { return done; }));
  }

  fs::path HandshakeFile() const { return home_.Path() / "run" / "daemon.json"; }

  // Declaration order matters: the environment values are built from home_.Path(), so home_ must
  // be constructed first, and it is destroyed last.
  testkit::TempDir home_;
  ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
};

TEST_F(Daemon, SpawnsACoreAndStopsItInOrder) {
  DaemonController c;
  auto hs = StartAndWait(c);
  ASSERT_TRUE(hs) << hs.error().Description();
  EXPECT_TRUE(c.OwnsProcess());
  EXPECT_EQ(c.CurrentPhase().kind, DaemonController::PhaseKind::Running);
  EXPECT_EQ(c.HeldPid(), hs->pid);
  EXPECT_EQ(c.CurrentHandshake(), *hs);
  EXPECT_TRUE(fs::exists(HandshakeFile()));
  StopAndWait(c);
  EXPECT_EQ(c.CurrentPhase().kind, DaemonController::PhaseKind::Idle);
  // Polled rather than checked at once: the handshake may still be held for a moment after the
  // stop callback has run.
  EXPECT_TRUE(WaitFor([&] { return !c.CurrentHandshake().has_value(); }));
  EXPECT_FALSE(fs::exists(HandshakeFile()));  // the core's orderly end removes it
  std::string log = test::AppLogText(home_.Path());
  EXPECT_NE(log.find("msg=\"core process spawned\" pid=" + std::to_string(hs->pid)), std::string::npos);
  EXPECT_NE(log.find("msg=\"core ready\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"stopping core\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"core process exited\" pid=" + std::to_string(hs->pid) + " code=0"),
            std::string::npos)
      << log;
}

TEST_F(Daemon, AttachesToACoreStartedByHandAndLeavesItRunning) {
  auto manual = testkit::Child::Start({ORVANED_PATH, "--watch-stdin"});
  ASSERT_TRUE(manual) << manual.error().Text();
  // Waits for the first line of output before the controller starts. Without it the controller
  // could look before there is a core to attach to and spawn one of its own.
  ASSERT_TRUE(manual->ReadLine());
  DaemonController c;
  auto hs = StartAndWait(c);
  ASSERT_TRUE(hs) << hs.error().Description();
  EXPECT_EQ(hs->pid, manual->Pid());
  EXPECT_FALSE(c.OwnsProcess());
  StopAndWait(c);
  EXPECT_EQ(c.CurrentPhase().kind, DaemonController::PhaseKind::Idle);
  // Signal 0 delivers nothing and only tests whether the pid exists.
  EXPECT_EQ(::kill(manual->Pid(), 0), 0);  // still running
  // With --watch-stdin the end of input is what ends this core, so closing the pipe must come
  // before Wait, which expects exit code 0.
  manual->CloseStdin();
  EXPECT_EQ(manual->Wait(), 0);
}

TEST_F(Daemon, AStaleHandshakeFileLeadsToANewCore) {
  fs::create_directories(home_.Path() / "run");
  // The file is a complete handshake, so it parses. Pid 1 exists on a running Linux system, so
  // looking for the process would not expose the file as stale; the missing answer does, as the
  // log line checked below says.
  ASSERT_TRUE(
      WriteFileAtomic(HandshakeFile(), R"({"pid":1,"port":1,"token":"x","version":"v","started_at":1})"));
  DaemonController c;
  auto hs = StartAndWait(c);
  ASSERT_TRUE(hs) << hs.error().Description();
  EXPECT_TRUE(c.OwnsProcess());
  EXPECT_NE(test::AppLogText(home_.Path())
                .find("found a core handshake file but the core does not answer, ignoring it"),
            std::string::npos);
  c.StopNow();
}

TEST_F(Daemon, AnUnexpectedExitReachesTheHandler) {
  DaemonController c;
  auto hs = StartAndWait(c);
  ASSERT_TRUE(hs);
  std::optional<std::string> message;
  // Set after the start has succeeded, so a message can only stem from the kill that follows.
  c.onUnexpectedExit = [&](const std::string& m) { message = m; };
  ::kill(static_cast<pid_t>(hs->pid), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return message.has_value(); }));
  // rfind with position 0 is a prefix test, which leaves room for further text after the exit
  // code. The 9 is the number of SIGKILL.
  EXPECT_EQ(message->rfind("核心进程意外退出（退出码 9）", 0), 0u) << *message;
  EXPECT_EQ(c.CurrentPhase(), (DaemonController::Phase{DaemonController::PhaseKind::Failed, *message}));
  EXPECT_FALSE(c.CurrentHandshake());
}

// A stalled core (stopped, so it ignores its closed input and SIGTERM) is killed by the stop, and
// the stop reports only once it is gone; its late exit is no "unexpected exit" for the next start,
// which spawns a core of its own. A start that finds that own core again keeps owning it, and the
// stop on the way out ends it in order: its handshake file goes with it.
TEST_F(Daemon, AStalledCoreIsGoneBeforeTheStopReportsAndOwnershipSurvivesARestart) {
  // Short polls and low counts bring the step from a polite stop to SIGKILL within the time
  // WaitFor allows. stopNowLimit stays long because the StopNow at the end expects an orderly
  // exit, even on a slow machine.
  DaemonTimings fast;
  fast.stopPoll = 20ms;
  fast.stopPolls = 5;
  fast.termPolls = 5;
  fast.stopNowLimit = 20s;
  DaemonController c(fast);
  int lost = 0;
  c.onUnexpectedExit = [&](const std::string&) { ++lost; };
  auto first = StartAndWait(c);
  ASSERT_TRUE(first) << first.error().Description();
  // SIGSTOP cannot be caught. A stopped process leaves a SIGTERM pending, while SIGKILL still ends
  // it.
  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGSTOP), 0);

  bool stopped = false;
  bool goneAtStop = false;
  c.Stop([&] {
    stopped = true;
    // Sampled inside the callback, because a check made later would also pass if the core died
    // after the report. kill(pid, 0) still succeeds on a zombie, so a failure here means the child
    // has been reaped as well.
    goneAtStop = ::kill(static_cast<pid_t>(first->pid), 0) != 0;
  });
  ASSERT_TRUE(WaitFor([&] { return stopped; }));
  EXPECT_TRUE(goneAtStop) << "the stop reported before the killed core had exited";
  EXPECT_NE(test::AppLogText(home_.Path()).find("core ignored SIGTERM, killing it"), std::string::npos);

  auto second = StartAndWait(c);
  ASSERT_TRUE(second) << second.error().Description();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(c.OwnsProcess());
  auto again = StartAndWait(c);  // a restart that finds the app's own core answering
  ASSERT_TRUE(again) << again.error().Description();
  EXPECT_EQ(again->pid, second->pid);
  EXPECT_TRUE(c.OwnsProcess());
  // The handler has been set since before the first start, so zero covers both the forced kill of
  // the first core and the restart.
  EXPECT_EQ(lost, 0);

  c.StopNow();
  EXPECT_TRUE(WaitFor([&] { return ::kill(static_cast<pid_t>(second->pid), 0) != 0; }));
  EXPECT_FALSE(fs::exists(HandshakeFile()));
  EXPECT_NE(test::AppLogText(home_.Path()).find("stopping core on app exit"), std::string::npos);
}

// The real core refuses to start while another holds its lock (taken here with the core's own
// advisory-lock call): three spawns, then the exit status and the core's words; once the lock is
// free the next start succeeds.
TEST_F(Daemon, ALockHeldElsewhereEndsInExitThree) {
  // No core has run in this home yet, so the directory for the lock file has to be made here.
  fs::create_directories(home_.Path() / "run");
  auto lock = osutil::LockFile(home_.Path() / "run" / "daemon.lock");
  ASSERT_TRUE(lock) << lock.error().Text();
  DaemonTimings fast;
  fast.attachRetryWait = 20ms;
  fast.attachTries = 2;
  fast.lockRetryWait = 50ms;
  fast.closedWait = 1s;
  DaemonController c(fast);
  auto hs = StartAndWait(c);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind, DaemonError::Kind::Exited);
  EXPECT_EQ(hs.error().code, 3);
  EXPECT_NE(hs.error().Description().find("orvaned 已在运行（另一个实例正在启动或运行中）"),
            std::string::npos)
      << hs.error().Description();
  std::string log = test::AppLogText(home_.Path());
  // The second retry is the third spawn, the last one before the error is reported.
  EXPECT_NE(log.find("retry=2"), std::string::npos);
  // The same controller is used again, so this also shows that a failed start leaves it able to
  // start.
  lock->Release();
  auto again = StartAndWait(c);
  ASSERT_TRUE(again) << again.error().Description();
  c.StopNow();
}

TEST_F(Daemon, FailedStartsSayWhy) {
  // Generous where a busy machine could blur the outcome: only the silent core waits out its time.
  DaemonTimings fast;
  fast.startTimeout = 10s;
  fast.closedWait = 1s;
  fast.attachRetryWait = 20ms;
  fast.attachTries = 2;
  fast.lockRetryWait = 50ms;
  struct Case {
    std::string daemon, mode;
    DaemonError::Kind kind;
    std::string message;
  } cases[] = {
      {HELPER_PATH, "junk", DaemonError::Kind::BadHandshake,
       "核心进程的握手信息无法识别：" + std::string(120, 'x')},
      {HELPER_PATH, "exit1", DaemonError::Kind::Exited,
       "核心进程启动失败（退出码 1）：orvaned: 数据目录无法创建"},
      {HELPER_PATH, "silence", DaemonError::Kind::Timeout, "核心进程启动超时（30 秒内没有就绪）"},
      {HELPER_PATH, "exit3", DaemonError::Kind::Exited,
       // The error tail is shared by every core one controller starts: three spawns, three lines.
       "核心进程启动失败（退出码 3）：orvaned 已在运行（另一个实例正在启动或运行中）\n"
       "orvaned 已在运行（另一个实例正在启动或运行中）\norvaned 已在运行（另一个实例正在启动或运行中）"},
      {"/nonexistent/orvaned", "", DaemonError::Kind::NotFound,
       "找不到核心程序 orvaned。请把它安装在 Orvane 所在的目录（cmake --install），或设置 ORVANE_DAEMON "
       "指向它。"},
  };
  // Each case gets its own controller, and both variables are set before it is built. The inner
  // ORVANE_DAEMON replaces the fixture's value, and FAKE_CORE_MODE picks how the helper
  // misbehaves. The failure text must be the same in the returned error and in the Failed phase.
  for (const auto& c : cases) {
    ScopedEnv daemon("ORVANE_DAEMON", c.daemon);
    ScopedEnv mode("FAKE_CORE_MODE", c.mode);
    DaemonTimings timings = fast;
    if (c.mode == "silence") timings.startTimeout = 500ms;
    DaemonController ctl(timings);
    auto hs = StartAndWait(ctl);
    ASSERT_FALSE(hs) << c.mode;
    EXPECT_EQ(hs.error().kind, c.kind) << c.mode;
    EXPECT_EQ(hs.error().Description(), c.message) << c.mode;
    EXPECT_EQ(ctl.CurrentPhase(), (DaemonController::Phase{DaemonController::PhaseKind::Failed, c.message}))
        << c.mode;
  }
  // One log collects all five cases, so the absence of retry=3 limits every one of them to two
  // retries.
  std::string log = test::AppLogText(home_.Path());
  EXPECT_NE(log.find("another core holds the library lock, retrying\" retry=2"), std::string::npos) << log;
  EXPECT_EQ(log.find("retry=3"), std::string::npos);
}

}  // namespace
}  // namespace orvane::app
