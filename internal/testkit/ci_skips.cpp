#include "testkit/ci_skips.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::testkit {

void OneReportPerShard(const char* argv0) {
  const char* shard = std::getenv("GTEST_SHARD_INDEX");
  std::string output = GTEST_FLAG_GET(output);
  if (shard == nullptr || *shard == '\0' || !output.starts_with("xml:") || !output.ends_with('/')) return;
  std::string program = std::filesystem::path(argv0 != nullptr ? argv0 : "test").filename().string();
  GTEST_FLAG_SET(output, output + program + "_" + shard + ".xml");
}

namespace {

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

// The reason GTEST_SKIP() gave: its message without the "Skipped" line gtest may put first.
std::string SkipReason(const ::testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string_view message = part.message();
    if (message.starts_with("Skipped\n")) message.remove_prefix(8);
    return std::string(message);
  }
  return "";
}

// The list of reasons, read once.
std::vector<std::string> ReasonsCiMayLack() {
  const char* override = std::getenv("ORVANE_CI_MAY_LACK");
  std::ifstream in(override != nullptr ? std::string(override)
                                       : std::string(ORVANE_SOURCE_DIR) + "/.ci/may-lack");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && !line.starts_with("#")) out.push_back(line);
  }
  return out;
}

class SkipCheck : public ::testing::EmptyTestEventListener {
 public:
  // A failure added here still counts for the test that just ended; the printer, which hears of
  // the end after this listener, reports the test as failed.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Skipped()) return;
    std::string reason = SkipReason(*info.result());
    if (SkipAllowedInCi(reason)) return;
    ADD_FAILURE() << "skipped in CI for a reason the CI machine should not lack: \""
                  << (reason.empty() ? "(none given)" : reason)
                  << "\"; give the machine what the test needs, or list the reason in .ci/may-lack";
  }
};

}  // namespace

bool SkipAllowedInCi(std::string_view message) {
  static const std::vector<std::string> kReasons = ReasonsCiMayLack();
  for (const auto& reason : kReasons) {
    if (message.starts_with(reason)) return true;
  }
  return false;
}

void FailUnlistedSkipsInCi() {
  if (!InCi()) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipCheck);  // gtest owns it
}

}  // namespace orvane::testkit
