#include "guard/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/file.h"
#include "testkit/testkit.h"

namespace orvane::guard {
namespace {

// Runs fn in a forked child with the crash mark installed; answers the signal that ended the
// child, 0 when it exited.
int DiesOf(const std::filesystem::path& mark, const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core files from the crashes made on purpose
    if (!InstallCrashMark(mark)) std::_Exit(90);
    fn();
    std::_Exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

volatile bool forever = true;

// Recurses until the stack runs out.
[[gnu::noinline]] int Deep(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!forever) return 0;
  return Deep(depth + 1) + frame[0];
}

TEST(CrashMark, FatalSignalNamesTheRunningJobsAndStillEndsTheProcess) {
  struct Case {
    const char* name;
    int signal;
    std::function<void()> crash;
  } cases[] = {
      {"clean exit", 0, [] {}},
      {"segv", SIGSEGV, [] { raise(SIGSEGV); }},
      {"bus", SIGBUS, [] { raise(SIGBUS); }},
      {"fpe", SIGFPE, [] { raise(SIGFPE); }},
      {"ill", SIGILL, [] { raise(SIGILL); }},
      {"abort", SIGABRT, [] { std::abort(); }},
      // A stack overflow on a job's own thread: the handler runs on that thread's spare stack.
      {"overflow", SIGSEGV,
       [] {
         std::thread([] {
           CrashStackForThisThread();
           RunningJob deep("job-deep");
           Deep(0);
         }).join();
       }},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    std::filesystem::path mark = dir / "crash-mark";
    // Left by an earlier crash and not read yet: kept.
    ASSERT_TRUE(WriteFileAtomic(mark, "signal 6\njob job-earlier\n"));
    int died = DiesOf(mark, [&] {
      RunningJob first("job-a");
      { RunningJob ended("job-ended"); }
      RunningJob second("job-b");
      RunningJob tooLong(std::string(RunningJob::kMaxJobID + 1, 'x'));
      c.crash();
    });
    EXPECT_EQ(died, c.signal) << c.name;
    auto read = ReadCrashMark(mark);
    ASSERT_TRUE(read) << c.name;
    std::vector<std::string> want = {"job-earlier"};
    if (c.signal != 0) want.insert(want.end(), {"job-a", "job-b"});
    if (std::string_view(c.name) == "overflow") want.push_back("job-deep");
    std::sort(read->jobs.begin(), read->jobs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read->jobs, want) << c.name;
    EXPECT_EQ(read->signal, c.signal == 0 ? 6 : c.signal) << c.name;
  }
}

}  // namespace
}  // namespace orvane::guard
