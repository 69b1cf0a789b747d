#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/tasks.h"
#include "testkit/testkit.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::TempDir;

ProcessResult MustRun(ProcessSpec cmd) {
  auto res = RunProcess(Context(), cmd);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  return res.value_or(ProcessResult{});
}

// A process that is gone, or a zombie nobody has reaped yet, no longer runs.
bool Running(pid_t pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) != "Z";
}

// The kill is asynchronous: a killed process keeps its state until the kernel has torn it down.
// True once pid no longer runs; false only when it still runs at the deadline.
bool StopsRunning(pid_t pid, std::chrono::milliseconds limit = testkit::kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Process, InputOutputEnvAndDir) {
  TempDir tmp;
  std::string big(1 << 20, 'x');  // larger than any pipe buffer, both ways at once
  auto echo = MustRun({.argv = {"cat"}, .input = big});
  EXPECT_EQ(echo.out, big);
  EXPECT_TRUE(echo.Success());

  auto env = MustRun({.argv = {"sh", "-c", "printf '%s|%s|' \"$A\" \"$B\"; pwd; echo oops >&2; exit 3"},
                      .env = {"A=one", "A=two", "B=x y"},
                      .dir = tmp.Path()});
  EXPECT_EQ(env.out, "two|x y|" + tmp.Path().string() + "\n");
  EXPECT_EQ(env.err, "oops\n");
  EXPECT_EQ(env.exitCode, 3);
  EXPECT_EQ(env.Describe(), "exit status 3");

  auto bare = MustRun({.argv = {"/usr/bin/env"}, .env = {"ONLY=1"}, .inheritEnv = false});
  EXPECT_EQ(bare.out, "ONLY=1\n");
}

TEST(Process, OutputIsBounded) {
  auto out = MustRun({.argv = {"head", "-c", "300000", "/dev/zero"}, .maxStdout = 1000});
  EXPECT_EQ(out.out.size(), 1000u);
  EXPECT_TRUE(out.stdoutTruncated);
  EXPECT_TRUE(out.Success());

  // The end of stderr is what explains a failure, so that is the part kept.
  auto err = MustRun(
      {.argv = {"sh", "-c", "head -c 300000 /dev/zero >&2; printf 'fatal: end' >&2"}, .maxStderr = 10});
  EXPECT_EQ(err.err, "fatal: end");
}

TEST(Process, ChildThatIgnoresInputDoesNotHurtTheCaller) {
  auto res = MustRun({.argv = {"true"}, .input = std::string(1 << 20, 'x')});
  EXPECT_TRUE(res.Success());
}

TEST(Process, StartFailures) {
  auto missing = RunProcess(Context(), {.argv = {"orvane-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "start orvane-no-such-program: no such file or directory");
  EXPECT_FALSE(RunProcess(Context(), {.argv = {}}));
}

TEST(Process, ChildGetsCleanSignalState) {
  // The caller blocks and ignores SIGUSR1; the child must still die of it.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto oldHandler = ::signal(SIGUSR1, SIG_IGN);
  auto res = RunProcess(Context(), {.argv = {"sh", "-c", "kill -USR1 $$; sleep 5"}});
  ::signal(SIGUSR1, oldHandler);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->termSignal, SIGUSR1);
  EXPECT_EQ(res->Describe(), "signal: user defined signal 1");
}

TEST(Process, CancelKillsTheWholeGroup) {
  TempDir tmp;
  fs::path pidFile = tmp.Path() / "grandchild";
  auto child = Child::Start({.argv = {"sh", "-c", "sleep 1000 & echo $! > " + pidFile.string() + "; wait"}});
  ASSERT_TRUE(child) << child.error().Text();
  Result<std::string> text;
  ASSERT_TRUE(testkit::WaitFor([&] {
    text = ReadFile(pidFile);
    return text && text->ends_with('\n');
  }));
  pid_t grandchild = std::stoi(*text);
  pid_t leader = child->Pid();
  ASSERT_TRUE(Running(grandchild));

  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto res = child->Wait(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsError(res.error(), ErrCanceled));
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_TRUE(StopsRunning(grandchild));
}

TEST(Process, HelperOutsideTheGroupCannotHoldTheRunOpen) {
  // The helper moves to a session of its own, out of reach of the group kill, and keeps stdout.
  TempDir tmp;
  std::string pidFile = (tmp.Path() / "helper").string();
  auto res = MustRun(
      {.argv = {"sh", "-c",
                "setsid sh -c 'echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                    "; exec sleep 1000' & while [ ! -e " + pidFile + " ]; do sleep 0.01; done; echo done"},
       .drainTimeout = 50ms});
  EXPECT_EQ(res.out, "done\n");
  auto helper = ReadFile(pidFile);
  ASSERT_TRUE(helper);
  ::kill(std::stoi(*helper), SIGKILL);
}

TEST(Process, DeadlineEndsRun) {
  auto res = RunProcess(Context().WithTimeout(100ms), {.argv = {"sleep", "1000"}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsError(res.error(), ErrDeadlineExceeded));
  auto already = RunProcess(Context().WithTimeout(-1s), {.argv = {"true"}});
  EXPECT_TRUE(IsError(already.error(), ErrDeadlineExceeded));
}

// Stopped by its context, a child with a grace period gets SIGTERM first and may clean up (git
// removes its lock files); without one, or when it ignores SIGTERM, the group is killed.
TEST(Process, StopGraceLetsTheChildCleanUp) {
  struct Case {
    std::string trap;  // what the child does on SIGTERM
    std::chrono::milliseconds grace;
    bool cleaned;
  } cases[] = {
      {"echo cleaned > cleaned; exit 0", testkit::kPatience, true},
      {"echo cleaned > cleaned; exit 0", 0ms, false},
      {"", 100ms, false},  // ignores SIGTERM: killed once the grace is over
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto child = Child::Start(
        {.argv = {"sh", "-c", "trap '" + c.trap + "' TERM; echo > ready; while :; do sleep 0.01; done"},
         .dir = tmp.Path(),
         .stopGrace = c.grace});
    ASSERT_TRUE(child) << child.error().Text();
    ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(tmp.Path() / "ready"); }));
    Context ctx = Context().WithCancel();
    ctx.Cancel();
    auto res = child->Wait(ctx);
    ASSERT_FALSE(res);
    EXPECT_TRUE(IsError(res.error(), ErrCanceled));
    EXPECT_EQ(fs::exists(tmp.Path() / "cleaned"), c.cleaned) << c.trap << " " << c.grace.count();
    EXPECT_EQ(::waitpid(child->Pid(), nullptr, WNOHANG), -1);  // reaped
  }
}

TEST(Process, DestroyingAChildKillsIt) {
  pid_t pid;
  {
    auto child = Child::Start({.argv = {"sleep", "1000"}});
    ASSERT_TRUE(child);
    pid = child->Pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(BoundedQueue, OrderCapacityAndClose) {
  BoundedQueue<int> q(2);
  Context ctx;
  ASSERT_TRUE(q.Push(ctx, 1));
  ASSERT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));

  // A producer waits for room and proceeds once a consumer takes an item.
  std::jthread producer([&] { EXPECT_TRUE(q.Push(ctx, 3)); });
  EXPECT_EQ(q.Pop(ctx).value(), 1);
  producer.join();

  q.Close();
  EXPECT_TRUE(IsError(q.Push(ctx, 4).error(), ErrClosed));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(ctx).value(), 2);  // what was queued is still delivered
  EXPECT_EQ(q.Pop(ctx).value(), 3);
  EXPECT_TRUE(IsError(q.Pop(ctx).error(), ErrClosed));
}

TEST(BoundedQueue, WaitsEndWithTheContext) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.TryPush("full"));
  auto push = q.Push(Context().WithTimeout(20ms), "late");
  EXPECT_TRUE(IsError(push.error(), ErrDeadlineExceeded));

  BoundedQueue<std::string> empty(1);
  Context ctx = Context().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(IsError(empty.Pop(ctx).error(), ErrCanceled));
}

TEST(StartThread, NamesTheThreadAndStopsOnDestruction) {
  std::string seen;
  bool stopped = false;
  {
    auto t = StartThread("a-rather-long-worker-name", [&](std::stop_token stop) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
  }
  EXPECT_EQ(seen, "a-rather-long-w");
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orvane
