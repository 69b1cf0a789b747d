/*
 * Checks the line merge in three ways: by small hand-written cases, by properties that must hold
 * for random texts, and by comparison with git. The helper Merge runs the whole path from
 * splitting to assembly and settles each hunk for one side, so a test can compare plain strings.
 * The random inputs come from seeded generators and are the same on every run. The comparison
 * needs a git executable and writes its inputs to a temporary folder.
 */
#include "library/merge/merge3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "base/context.h"
#include "base/process.h"

namespace orvane::library::merge {
namespace {

std::string Join(const Lines& lines) {
  std::string s;
  for (auto l : lines) s.append(l);
  return s;
}

// The merged text when every hunk takes the given side.
std::string Merge(std::string_view base, std::string_view ours, std::string_view theirs, int* hunks = nullptr,
                  char side = 'o') {
  auto b = SplitLines(base), o = SplitLines(ours), t = SplitLines(theirs);
  auto parts = Merge3(b, o, t);
  int n = 0;
  for (auto& p : parts) n += p.conflict ? 1 : 0;
  if (hunks) *hunks = n;
  return Assemble(parts, [&](int, const ConflictHunk& h) { return side == 'o' ? h.ours : h.theirs; });
}

// A carriage return stays in its line, and a final "\n" ends the last line without adding an empty
// one.
TEST(SplitLines, KeepsEveryByte) {
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_THAT(SplitLines("a\nb"), ::testing::ElementsAre("a\n", "b"));
  EXPECT_THAT(SplitLines("a\n"), ::testing::ElementsAre("a\n"));
  EXPECT_THAT(SplitLines("a\r\n\n"), ::testing::ElementsAre("a\r\n", "\n"));
}

TEST(Merge3, CleanCases) {
  struct Case {
    const char *base, *ours, *theirs, *want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n"},                          // ours untouched
      {"a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\n", "a\nB\nc\n"},                          // theirs untouched
      {"a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n"},                          // same change
      {"a\nb\nc\nd\n", "a\nd\n", "a\nd\n", "a\nd\n"},                                // same deletion
      {"1\n2\n3\n4\n5\n", "1\nX\n3\n4\n5\n", "1\n2\n3\nY\n5\n", "1\nX\n3\nY\n5\n"},  // apart
      {"", "same\n", "same\n", "same\n"},  // added on both sides alike
  };
  for (const auto& c : cases) {
    // Starts at -1 so that the check for 0 also proves that Merge stored a count.
    int hunks = -1;
    EXPECT_EQ(Merge(c.base, c.ours, c.theirs, &hunks), c.want) << c.base << "|" << c.ours << "|" << c.theirs;
    EXPECT_EQ(hunks, 0);
  }
}

// Ours still matches y and theirs still matches x, but only w and z match in all three texts. With
// no shared line between the two edits, x and y fall into one gap.
TEST(Merge3, NeighbouringEditsFormOneHunk) {
  auto b = SplitLines("w\nx\ny\nz\n"), o = SplitLines("w\nX\ny\nz\n"), t = SplitLines("w\nx\nY\nz\n");
  auto parts = Merge3(b, o, t);
  // Stops the test here on a wrong count, since the next lines index parts[1].
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_TRUE(parts[1].conflict);
  EXPECT_EQ(Join(parts[1].conflict->base), "x\ny\n");
  EXPECT_EQ(Join(parts[1].conflict->ours), "X\ny\n");
  EXPECT_EQ(Join(parts[1].conflict->theirs), "x\nY\n");
}

// The gap between a and z is empty in the base, "new" in ours and "new", "more" in theirs. The
// shared first line joins the stable part that already holds a, which leaves nothing of ours in
// the hunk.
TEST(Merge3, SharedInsertIsStableAndTheRestIsAHunk) {
  auto b = SplitLines("a\nz\n"), o = SplitLines("a\nnew\nz\n"), t = SplitLines("a\nnew\nmore\nz\n");
  auto parts = Merge3(b, o, t);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Join(parts[0].stable), "a\nnew\n");
  ASSERT_TRUE(parts[1].conflict);
  EXPECT_TRUE(parts[1].conflict->ours.empty());
  EXPECT_EQ(Join(parts[1].conflict->theirs), "more\n");
}

// An empty base matches nothing, so both texts form a single gap; top and end are trimmed off as
// shared lines, and only the middle line is left to decide.
TEST(Merge3, AddedOnBothSidesDifferently) {
  int hunks = 0;
  EXPECT_EQ(Merge("", "top\nmine\nend\n", "top\ntheirs\nend\n", &hunks, 't'), "top\ntheirs\nend\n");
  EXPECT_EQ(hunks, 1);
  // A missing final line end is a change of that line.
  EXPECT_EQ(Merge("a\nb\n", "a\nb", "a\nb\n", &hunks), "a\nb");
  EXPECT_EQ(hunks, 0);
}

TEST(Merge3, PickIsCalledInOrder) {
  auto b = SplitLines("1\n2\n3\n4\n5\n"), o = SplitLines("A\n2\n3\n4\nE\n"),
       t = SplitLines("a\n2\n3\n4\ne\n");
  auto parts = Merge3(b, o, t);
  std::vector<int> seen;
  std::string out = Assemble(parts, [&](int i, const ConflictHunk& h) {
    seen.push_back(i);
    return h.theirs;
  });
  EXPECT_THAT(seen, ::testing::ElementsAre(0, 1));
  EXPECT_EQ(out, "a\n2\n3\n4\ne\n");
}

// The matching blocks of a random pair always describe lines that really are equal, in order,
// and taking either side for every hunk reproduces that side's edits.
TEST(Merge3, RandomEditsStayConsistent) {
  std::mt19937 rng(7);
  auto randomText = [&](int n) {
    std::string s;
    // Only six different lines exist, so texts repeat themselves and a line often has several
    // possible partners.
    for (int i = 0; i < n; ++i) s += std::to_string(rng() % 6) + "\n";
    return s;
  };
  // Lengths run from 0 to 29 lines, so empty texts can come up too.
  for (int round = 0; round < 300; ++round) {
    std::string base = randomText(static_cast<int>(rng() % 30)),
                ours = randomText(static_cast<int>(rng() % 30));
    auto b = SplitLines(base), o = SplitLines(ours);
    int lastA = -1, lastB = -1;
    for (const auto& blk : MatchingBlocks(b, o)) {
      ASSERT_GT(blk.ai, lastA);
      ASSERT_GT(blk.bi, lastB);
      for (int i = 0; i < blk.n; ++i) ASSERT_EQ(b[blk.ai + i], o[blk.bi + i]);
      lastA = blk.ai + blk.n - 1;
      lastB = blk.bi + blk.n - 1;
    }
    // theirs == base: the result is ours exactly.
    EXPECT_EQ(Merge(base, ours, base), ours);
    // The mirrored case. Merge settles hunks for ours by default, which is the base here, so a
    // needless hunk would bring back base lines and show up as a difference.
    EXPECT_EQ(Merge(base, base, ours), ours);
  }
}

}  // namespace
}  // namespace orvane::library::merge

namespace orvane::library::merge {
namespace {

// The rounds of the differential: random edits of one base, drawn from one seeded stream.
struct Round {
  std::string base, ours, theirs;
};

// Makes one to three random edits, each an insertion, a deletion or a replacement. The few
// possible new texts let both sides sometimes make the same change.
std::string Edit(std::mt19937& rng, const std::string& text) {
  auto lines = SplitLines(text);
  std::vector<std::string> out(lines.begin(), lines.end());
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    // The position may be one past the last line: an insertion then appends, while a deletion or
    // replacement does nothing.
    size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
    switch (rng() % 3) {
      case 0:
        out.insert(out.begin() + static_cast<long>(at), "new" + std::to_string(rng() % 5) + "\n");
        break;
      case 1:
        if (at < out.size()) out.erase(out.begin() + static_cast<long>(at));
        break;
      default:
        if (at < out.size()) out[at] = "changed" + std::to_string(rng() % 5) + "\n";
    }
  }
  std::string joined;
  for (auto& l : out) joined += l;
  return joined;
}

constexpr int kRounds = 300;
// Must divide kRounds evenly, or the rounds left over would be compared in no slice; 300 by 4
// gives 75 each.
constexpr int kSlices = 4;

// Built once per process and identical in each, because the seed is fixed. Slices that run in
// separate processes therefore still cut up the same list.
const std::vector<Round>& Rounds() {
  static const std::vector<Round> kAllRounds = [] {
    std::mt19937 rng(11);
    std::vector<Round> out;
    for (int round = 0; round < kRounds; ++round) {
      Round r;
      // Bases have 4 to 19 lines, all different, so an unedited line has just one possible
      // partner.
      int n = 4 + static_cast<int>(rng() % 16);
      for (int i = 0; i < n; ++i) r.base += "line" + std::to_string(i) + "\n";
      // Both edits draw from the same stream, so changing their order or adding a draw changes all
      // later rounds.
      r.ours = Edit(rng, r.base);
      r.theirs = Edit(rng, r.base);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return kAllRounds;
}

// Merged by us and by `git merge-file`: both must find the same merges clean, and clean merges
// must give the same text. Each git merge is a process of its own, so the rounds are cut into
// slices that run as tests of their own, side by side.
class MergeFileDifferential : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The process id separates slices run as separate processes, and the slice number those within
    // one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-merge3-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // git's clean merge, or nullopt when git reports conflicts.
  std::optional<std::string> GitMerge(const Round& r) {
    auto write = [&](const char* name, const std::string& text) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // git reads it. Binary mode keeps line ends as they are.
      std::ofstream(dir_ / name, std::ios::binary) << text;
    };
    write("base", r.base);
    write("ours", r.ours);
    write("theirs", r.theirs);
    // The order of the files matters: git merge-file takes ours, the base, then theirs. With -p it
    // prints the result instead of overwriting ours, and -q silences its conflict warnings.
    auto res = RunProcess(Context(), {.argv = {"git", "merge-file", "-p", "-q", (dir_ / "ours").string(),
                                               (dir_ / "base").string(), (dir_ / "theirs").string()}});
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(res) << res.error().Text();
    if (!res || !res->Success()) return std::nullopt;
    return res->out;
  }

  std::filesystem::path dir_;
};

TEST_P(MergeFileDifferential, CleanMergesAgreeWithGit) {
  const auto& rounds = Rounds();
  const int slice = GetParam(), size = kRounds / kSlices;
  // These counts keep the test from passing on one kind alone: if every round conflicted, no text
  // would ever be compared.
  int compared = 0, conflicted = 0;
  // Slice 1, for example, covers rounds 75 to 149.
  for (int i = slice * size; i < (slice + 1) * size; ++i) {
    const Round& r = rounds[static_cast<size_t>(i)];
    auto b = SplitLines(r.base), o = SplitLines(r.ours), t = SplitLines(r.theirs);
    auto parts = Merge3(b, o, t);
    bool clean =
        std::none_of(parts.begin(), parts.end(), [](const MergePart& p) { return p.conflict.has_value(); });
    auto git = GitMerge(r);
    EXPECT_EQ(clean, git.has_value()) << "base:\n"
                                      << r.base << "ours:\n"
                                      << r.ours << "theirs:\n"
                                      << r.theirs;
    if (!clean || !git) {
      conflicted += !clean;
      continue;
    }
    ++compared;
    // No pick is needed, because a clean merge has no hunks to ask about.
    EXPECT_EQ(Assemble(parts), *git) << "base:\n" << r.base << "ours:\n" << r.ours << "theirs:\n" << r.theirs;
  }
  // Every slice holds both kinds in numbers.
  EXPECT_GT(compared, 25);
  EXPECT_GT(conflicted, 20);
}

// Range leaves out its end, so the slices are 0 to 3.
INSTANTIATE_TEST_SUITE_P(Slices, MergeFileDifferential, ::testing::Range(0, kSlices));

}  // namespace
}  // namespace orvane::library::merge
