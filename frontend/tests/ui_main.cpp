#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <ctime>

#include "Views/theme.h"
#include "testkit/ci_skips.h"

int main(int argc, char** argv) {
  orvane::testkit::OneReportPerShard(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testkit::FailUnlistedSkipsInCi();
  // Clock texts are checked against a known zone; widgets draw without a display.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  orvane::app::Theme::InstallStyle();
  return RUN_ALL_TESTS();
}
