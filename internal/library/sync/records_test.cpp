/*
 * Checks how errors are classed as offline, how the message on uncommitted edits reads, and what
 * the JSON of a run result contains.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/sync/sync.h"

namespace orvane::library::sync {
namespace {

TEST(SyncHelpers, OfflineErrorsAndDirtyLists) {
  EXPECT_TRUE(IsOffline(Error("git fetch: fatal: unable to access 'https://x/': Could not resolve host: x")));
  // Matches through the Chinese timeout phrase alone.
  EXPECT_TRUE(IsOffline(Error("git fetch: 超时（2m0s）")));
  EXPECT_TRUE(IsOffline(Error(ErrDeadlineExceeded)));
  EXPECT_FALSE(IsOffline(Error("fatal: repository not found")));
  EXPECT_EQ(DirtyError({"a", "b"}).Text(),
            "本地有未提交的修改，会被这次同步覆盖（a、b）：请先提交或还原这些文件");
}

TEST(SyncRecords, JSONKeepsListsAndHidesTheInternalFlag) {
  GitSyncResult r;
  r.noResolver = true;
  nlohmann::json j = r;
  // A missing or null list would fail here, so clients can iterate without a check.
  EXPECT_EQ(j["conflicts"], nlohmann::json::array());
  EXPECT_FALSE(j.contains("noResolver"));
  EXPECT_FALSE(j.contains("no_resolver"));
}

}  // namespace
}  // namespace orvane::library::sync
