#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace orvane::osutil
