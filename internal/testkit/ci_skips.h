// In CI (the environment has CI=true) a skipped test fails, unless it skipped for a reason the
// CI machine truly lacks, as listed in .ci/may-lack (ORVANE_CI_MAY_LACK names another list). A
// skip elsewhere is a test that never ran while the run reports success.
//
//   ::testing::InitGoogleTest(&argc, argv);
//   orvane::testkit::FailUnlistedSkipsInCi();
//   return RUN_ALL_TESTS();
//
// Every package's test binary gets this through its main (orvane_testmain); a binary with a main
// of its own calls it there.
#pragma once

#include <string_view>

namespace orvane::testkit {

// True when the skip message begins with one of the reasons in the list.
bool SkipAllowedInCi(std::string_view message);

// In CI, makes every test that skips for an unlisted reason fail; elsewhere does nothing.
void FailUnlistedSkipsInCi();

}  // namespace orvane::testkit
