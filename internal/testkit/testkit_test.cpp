/*
 * Exercises the test helpers against real resources: folders on disk, HTTP requests over loopback
 * and child processes. Each case builds its own helper object and drives it through the public
 * calls, so no state passes between cases. The skip check goes further: it starts this same test
 * binary again with a filter and chosen environment variables, then judges the rerun by its exit
 * status and output. The probe test therefore has to stay in this binary under the name the filter
 * uses.
 */
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testkit/ci_skips.h"

namespace orvane::testkit {
namespace {

TEST(TempDir, IsRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // Copied out because dir is destroyed at the closing brace, while the path is still needed to
    // check that the folder is gone.
    kept = dir.Path();
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f.txt") << "x";
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FixtureServer, ServesCannedAnswersAndLogsRequests) {
  // 201 differs from the default status of 200, so the assertion below shows that the canned value
  // was carried through.
  FixtureAnswer page{.status = 201, .body = "<p>hi</p>"};
  page.headers.Set("Content-Type", "text/html");
  auto fixture = FixtureServer::Start({{"/page", page}});
  ASSERT_TRUE(fixture) << fixture.error().Text();

  // The query is there to show that an answer is chosen by path alone; the logged path below has
  // no "?x=1" either.
  auto res = Do((*fixture)->Port(), "GET", "/page?x=1");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers.Get("content-type"), "text/html");
  EXPECT_EQ(res->body, "<p>hi</p>");

  auto missing = Do((*fixture)->Port(), "POST", "/other", {}, "body");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto seen = (*fixture)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/page");
  EXPECT_EQ(seen[1].body, "body");
  EXPECT_EQ((*fixture)->URL("/page"), "http://127.0.0.1:" + std::to_string((*fixture)->Port()) + "/page");
}

TEST(Child, ReadsLinesAndReportsExitStatus) {
  auto child =
      Child::Start({"sh", "-c", "echo one; echo \"$GREETING\"; read x; exit 7"}, {{"GREETING", "two"}});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->ReadLine(), "one");
  EXPECT_EQ(child->ReadLine(), "two");
  // The shell is blocked in read at this point; closing its input ends that read and lets it go on
  // to exit 7.
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 7);
  EXPECT_EQ(child->ReadLine(), std::nullopt);
}

TEST(Child, SignalEndsIt) {
  auto child = Child::Start({"sleep", "30"});
  ASSERT_TRUE(child);
  child->Signal(SIGTERM);
  // SIGTERM is 15 on Linux, so the expected value is 143.
  EXPECT_EQ(child->Wait(), 128 + SIGTERM);
}

TEST(Child, MissingProgramFailsToStart) { EXPECT_FALSE(Child::Start({"/nonexistent/program"})); }

// Skips with the reason in ORVANE_SKIP_PROBE; run only as the child of the test below, and
// passes in an ordinary run.
TEST(CiSkipProbe, Skips) {
  const char* reason = std::getenv("ORVANE_SKIP_PROBE");
  // Tests for an absent variable, not an empty one: a variable set to an empty text still reaches
  // the skip.
  if (reason == nullptr) return;
  GTEST_SKIP() << reason;
}

TEST(CiSkips, AnUnlistedSkipFailsTheRunOnlyInCi) {
  TempDir dir;
  // The entry stops before the path, yet the third case, whose reason continues with /x/corpus,
  // must count as listed.
  std::ofstream(dir / "may-lack") << "# what CI lacks\n\nno page corpus at \n";
  struct Case {
    std::string ci;
    std::string reason;
    bool fails;
  };
  std::vector<Case> cases = {
      {"true", "no rights to make a network namespace", true},
      {"true", "", true},
      {"true", "no page corpus at /x/corpus", false},
      {"", "no rights to make a network namespace", false},
  };
  for (const auto& c : cases) {
    // /proc/self/exe is the running test binary, so the probe runs in a fresh process whose
    // environment differs case by case.
    auto child = Child::Start(
        {"/proc/self/exe", "--gtest_filter=CiSkipProbe.Skips"},
        {{"CI", c.ci}, {"ORVANE_SKIP_PROBE", c.reason}, {"ORVANE_CI_MAY_LACK", (dir / "may-lack").string()}});
    ASSERT_TRUE(child) << child.error().Text();
    // Output is read to its end before Wait, so the child cannot stall on a full pipe, and a
    // failed expectation can show it.
    std::string out;
    while (auto line = child->ReadLine()) out += *line + "\n";
    EXPECT_EQ(child->Wait(), c.fails ? 1 : 0) << c.ci << " " << c.reason << "\n" << out;
    EXPECT_EQ(out.find("skipped in CI") != std::string::npos, c.fails) << out;
  }
}

}  // namespace
}  // namespace orvane::testkit
