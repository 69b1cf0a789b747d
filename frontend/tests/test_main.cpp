#include <gtest/gtest.h>

#include <QCoreApplication>

#include "testkit/ci_skips.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testkit::FailUnlistedSkipsInCi();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
