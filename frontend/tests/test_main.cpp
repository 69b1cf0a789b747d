/*
 * Runs the GoogleTest tests with a QCoreApplication alive, so event loop code works without a GUI.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "testkit/ci_skips.h"

int main(int argc, char** argv) {
  orvane::testkit::OneReportPerShard(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testkit::FailUnlistedSkipsInCi();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
