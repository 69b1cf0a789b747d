// In CI (the environment has CI=true) a skipped test fails, unless it skipped for a reason the
// CI machine truly lacks, as listed in .ci/may-lack (ORVANE_CI_MAY_LACK names another list). A
// skip elsewhere is a test that never ran while the run reports success.
//
//   orvane::testkit::OneReportPerShard(argv[0]);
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

// When the XML report goes to a folder (GTEST_OUTPUT=xml:dir/) and this program runs one shard of
// its cases, names the report after the shard (dir/<program>_<shard>.xml): the shards of one
// program run side by side and would otherwise each write dir/<program>.xml over the others.
// Called before InitGoogleTest, so an --gtest_output on the command line still wins.
void OneReportPerShard(const char* argv0);

// In CI, makes every test that skips for an unlisted reason fail; elsewhere does nothing.
void FailUnlistedSkipsInCi();

}  // namespace orvane::testkit
