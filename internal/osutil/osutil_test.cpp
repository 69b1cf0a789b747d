#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "testkit/testkit.h"

namespace orvane::osutil {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

// Whether another process finds the file locked (flock(1) exits 42 when it cannot take it).
bool LockedForOthers(const fs::path& file) {
  auto res = RunProcess(Context(), {.argv = {"flock", "-n", "-E", "42", file.string(), "true"}});
  EXPECT_TRUE(res) << res.error().Text();
  return res && res->exitCode == 42;
}

TEST(LockFile, ExclusiveUntilReleased) {
  TempDir tmp;
  fs::path file = tmp.Path() / "daemon.lock";
  auto lock = LockFile(file);
  ASSERT_TRUE(lock) << lock.error().Text();
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = LockFile(file);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrLockHeld));
  EXPECT_EQ(second.error().Text(), "lock held by another process");
  EXPECT_TRUE(LockedForOthers(file));

  lock->Release();
  lock->Release();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(LockedForOthers(file));
  {
    auto again = LockFile(file);
    ASSERT_TRUE(again);
  }
  EXPECT_TRUE(LockFile(file));  // the scope's end released it
}

TEST(LockFile, ChildProgramsDoNotKeepTheLock) {
  TempDir tmp;
  fs::path file = tmp.Path() / "daemon.lock";
  auto lock = LockFile(file);
  ASSERT_TRUE(lock);
  auto child = Child::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child);
  lock->Release();
  EXPECT_FALSE(LockedForOthers(file));
}

TEST(LockFile, OtherFailuresAreNotLockHeld) {
  auto lock = LockFile("/nonexistent-orvane-dir/daemon.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(IsError(lock.error(), ErrLockHeld));
  EXPECT_EQ(lock.error().Text(), "open /nonexistent-orvane-dir/daemon.lock: no such file or directory");
}

TEST(PIDAlive, Cases) {
  auto child = Child::Start({.argv = {"true"}});
  ASSERT_TRUE(child);
  pid_t gone = child->Pid();
  ASSERT_TRUE(child->Wait(Context()));  // exited and reaped

  EXPECT_FALSE(PIDAlive(0));
  EXPECT_FALSE(PIDAlive(-1));
  EXPECT_FALSE(PIDAlive(gone));
  EXPECT_TRUE(PIDAlive(::getpid()));
  EXPECT_TRUE(PIDAlive(1));  // init: someone else's process when not run as root
}

// The process's resident anonymous memory in kB, from /proc.
long RssAnonKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

TEST(TrimHeapOver, GivesBackWhatIsFreeOnlyPastTheSlack) {
  if (RssAnonKB() < 0) GTEST_SKIP() << "no /proc/self/status";
  // 96 MB in blocks the allocator serves from its heap, freed below one that stays, so nothing
  // but a trim gives their pages back.
  constexpr size_t kBlock = 64 << 10, kBlocks = 1536;
  std::vector<char*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    auto* b = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(b, nullptr);
    for (size_t k = 0; k < kBlock; k += 4096) b[k] = 1;  // resident
    blocks.push_back(b);
  }
  char* last = blocks.back();
  blocks.pop_back();
  for (char* b : blocks) std::free(b);
  EXPECT_FALSE(TrimHeapOver(size_t{1} << 30));
  const long before = RssAnonKB();
  EXPECT_TRUE(TrimHeapOver(32 << 20));
  EXPECT_LT(RssAnonKB(), before - 64 * 1024);
  std::free(last);
}

}  // namespace
}  // namespace orvane::osutil
