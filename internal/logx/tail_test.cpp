/*
 * Writes small log folders to disk and checks which lines Tail and TailFile give back, then feeds
 * LineTime and MergeByTime directly. L builds one timed line, and Numbered and Join turn such
 * lines into file contents. The folder tests cover the choice of files, the merge and the line
 * limits together; the later ones cover chunk sizes, malformed times and ties.
 */
#include "logx/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logx_test_util.h"

namespace orvane::logx {
namespace {

using test::TempDir;
using test::WriteText;
using ::testing::ElementsAre;

// Keeps the layout LineTime accepts, with three fraction digits and a numeric offset. The day is
// fixed, so only the time argument decides the order.
std::string L(const std::string& time, const std::string& level, const std::string& msg) {
  return "time=2026-01-05T" + time + ".000+00:00 level=" + level + " msg=" + msg;
}

// Both ends are included. The lines share one time, so their number order after a merge comes from
// keeping ties in input order.
std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back(L("10:00:00", "INFO", "n" + std::to_string(i)));
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Tail, EmptyOrMissingFolder) {
  TempDir dir;
  EXPECT_TRUE(Tail(dir.Path(), 10, "", "", "", "").empty());
  EXPECT_TRUE(Tail(dir.Path() / "missing", 10, "", "", "", "").empty());
}

class TailFolder : public ::testing::Test {
 protected:
  // The error files repeat the WARN and ERROR lines of the plain ones, so reading both kinds would
  // show up as duplicates. Seconds 1 to 5 alternate between core and app to make the merge
  // visible.
  void SetUp() override {
    WriteText(
        dir_.Path() / "core-2026-01-05.log",
        Join({L("10:00:01", "INFO", "c1"), L("10:00:03", "WARN", "c3"), L("10:00:05", "ERROR", "Boom")}));
    WriteText(dir_.Path() / "core-error-2026-01-05.log",
              Join({L("10:00:03", "WARN", "c3"), L("10:00:05", "ERROR", "Boom")}));
    WriteText(dir_.Path() / "app-2026-01-05.log",
              Join({L("10:00:02", "INFO", "a2"), L("10:00:04", "WARN", "a4")}));
    WriteText(dir_.Path() / "app-error-2026-01-05.log", Join({L("10:00:04", "WARN", "a4")}));
    WriteText(dir_.Path() / "crash-2026-01-05.log", "\n===== start =====\ngoroutine-less trace\nboom here\n");
    // Neither line has a time that parses, yet the second still carries a level to filter on.
    WriteText(dir_.Path() / "orvaned.log", Join({"old plain line", "time=x level=ERROR msg=legacy"}));
    test::SetMtime(dir_.Path() / "orvaned.log", test::At("2026-01-04T12:00:00"));  // listed under that day
  }
  std::vector<std::string> Messages(std::vector<std::string> lines) {
    for (auto& l : lines) {
      if (auto at = l.find(" msg="); at != std::string::npos) l = l.substr(at + 5);
    }
    return lines;
  }
  TempDir dir_;
};

TEST_F(TailFolder, AllSourcesInterleavedByTime) {
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "", "", "2026-01-05", "")),
              ElementsAre("c1", "a2", "c3", "a4", "Boom"));
  // The limit holds for the merged result: a4 at second 4 and Boom at second 5, one from each
  // source.
  EXPECT_THAT(Messages(Tail(dir_.Path(), 2, "", "", "2026-01-05", "")), ElementsAre("a4", "Boom"));
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "", "app", "", "")), ElementsAre("a2", "a4"));
}

TEST_F(TailFolder, LevelReadsErrorAndLegacyFiles) {
  // The padded, upper-case level must still be understood. "old plain line" has no level and drops
  // out, and c3 comes once although two core files hold it.
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, " WARN ", "core", "", "")), ElementsAre("legacy", "c3", "Boom"));
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "error", "", "2026-01-05", "")), ElementsAre("Boom"));
}

TEST_F(TailFolder, CrashModeIgnoresLevelButNotQuery) {
  // None of these lines has a level, so applying "error" would leave nothing.
  EXPECT_THAT(Tail(dir_.Path(), 50, "error", "crash", "", ""),
              ElementsAre("===== start =====", "goroutine-less trace", "boom here"));
  EXPECT_THAT(Tail(dir_.Path(), 50, "error", "crash", "", " BOOM "), ElementsAre("boom here"));
}

TEST_F(TailFolder, QueryIgnoresLetterCase) {
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "", "", "2026-01-05", "boom")), ElementsAre("Boom"));
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "", "", "2026-01-05", "A4")), ElementsAre("a4"));
  WriteText(dir_.Path() / "app-2026-01-04.log", L("09:00:00", "INFO", "Ärger") + "\n");
  // Ä and ä lie outside ASCII, so folding only A to Z would miss this line.
  EXPECT_THAT(Messages(Tail(dir_.Path(), 50, "", "app", "2026-01-04", "äRGER")), ElementsAre("Ärger"));
}

TEST(Tail, PartsReadNewestFirstAndLinesBounded) {
  TempDir dir;
  WriteText(dir.Path() / "core-2026-01-05.log", Join(Numbered(1, 1500)));
  WriteText(dir.Path() / "core-2026-01-05.2.log", Join(Numbered(1501, 3000)));
  WriteText(dir.Path() / "core-2026-01-05.3.log", Join(Numbered(3001, 4000)));
  auto all = Tail(dir.Path(), 5000, "", "", "", "");
  // 5000 is cut to 3000, so the first line kept is 4000 - 3000 + 1 = 1001.
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_THAT(all.front(), ::testing::EndsWith("msg=n1001"));
  EXPECT_THAT(all.back(), ::testing::EndsWith("msg=n4000"));
  EXPECT_EQ(Tail(dir.Path(), 0, "", "", "", "").size(), 200u);
  // The newest part gives its 1000 lines, the one before it n2999 and n3000.
  auto some = Tail(dir.Path(), 1002, "", "", "", "");
  EXPECT_THAT(some.front(), ::testing::EndsWith("msg=n2999"));

  // Two sources each give up to `lines` lines; the merge keeps the newest of them all.
  WriteText(dir.Path() / "app-2026-01-05.log", Join({L("10:00:01", "INFO", "late")}));
  EXPECT_THAT(Tail(dir.Path(), 1, "", "", "", ""), ElementsAre(L("10:00:01", "INFO", "late")));
}

TEST(TailFile, ReadsBackwardsInAnyChunkSize) {
  TempDir dir;
  auto path = dir.Path() / "f.log";
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n\n\n", {}},
      {"a\r\nbb\r\r\n\nccc", {"a", "bb", "ccc"}},
      {"one\ntwo\nthree\n", {"one", "two", "three"}},
      {std::string(200, 'x') + "\nshort\n", {std::string(200, 'x'), "short"}},
  };
  for (const auto& c : cases) {
    WriteText(path, c.text);
    // Size 1 splits the \r\n pairs and 64 spreads the 200-byte line over several chunks, so lines
    // must be put together again across chunk borders.
    for (size_t chunk : {1, 2, 3, 7, 64, 65536}) {
      EXPECT_EQ(TailFile(path, 100, nullptr, chunk), c.want) << c.text << " chunk " << chunk;
    }
    if (c.want.size() >= 2) {
      EXPECT_THAT(TailFile(path, 2, nullptr, 3), ElementsAre(c.want[c.want.size() - 2], c.want.back()));
    }
  }
  WriteText(path, "keep 1\ndrop\nkeep 2\n");
  EXPECT_THAT(TailFile(
                  path, 5, [](std::string_view l) { return l.starts_with("keep"); }, 4),
              ElementsAre("keep 1", "keep 2"));
  EXPECT_TRUE(TailFile(dir.Path() / "missing", 5, nullptr).empty());
}

TEST(LineTime, ParsesTheLineLayoutOnly) {
  EXPECT_EQ(LineTime("time=1970-01-01T00:00:01.250+00:00 level=INFO"), 1250);
  EXPECT_EQ(LineTime("time=1970-01-01T08:00:01.250+08:00"), 1250);
  // 23:00 one hour behind UTC is midnight, so the result is 0, which must stay distinct from
  // having no time.
  EXPECT_EQ(LineTime("time=1969-12-31T23:00:00.000-01:00 x"), 0);
  for (const char* bad :
       {"level=INFO time=1970-01-01T00:00:01.250+00:00", "time=1970-01-01T00:00:01.25+00:00",
        "time=1970-01-01T00:00:01.250Z", "time=1970-02-30T00:00:01.250+00:00",
        "time=1970-01-01T24:00:01.250+00:00", "time=", "time=1970-01-01T00:00:01.2x0+00:00"}) {
    EXPECT_FALSE(LineTime(bad).has_value()) << bad;
  }
}

TEST(MergeByTime, TimelessLinesFollowTheirPredecessor) {
  // "trace of b" has to move along with b when a sorts before it. b and b2 share a time and keep
  // their input order, and "lead" has no line before it, so it stays first.
  std::vector<std::string> lines{"lead", L("10:00:05", "INFO", "b"), "trace of b", L("10:00:01", "INFO", "a"),
                                 L("10:00:05", "INFO", "b2")};
  EXPECT_THAT(MergeByTime(lines), ElementsAre("lead", L("10:00:01", "INFO", "a"), L("10:00:05", "INFO", "b"),
                                              "trace of b", L("10:00:05", "INFO", "b2")));
}

}  // namespace
}  // namespace orvane::logx
