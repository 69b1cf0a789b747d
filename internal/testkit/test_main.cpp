// The main of every package's test binary.
#include <gtest/gtest.h>

#include "testkit/ci_skips.h"

int main(int argc, char** argv) {
  orvane::testkit::OneReportPerShard(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testkit::FailUnlistedSkipsInCi();
  return RUN_ALL_TESTS();
}
