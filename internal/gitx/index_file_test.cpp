// The index file written here against git's own: the same change made by git in a copy of the
// repository must give the same entries, the same tree and a clean status.
#include "gitx/index_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>

#include "gitx/test_util.h"
#include "testkit/testkit.h"

namespace orvane::gitx {
namespace {

namespace fs = std::filesystem;

std::string RawID(const std::string& hex) {
  std::string raw(20, '\0');
  for (size_t i = 0; i < 20; ++i) raw[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return raw;
}

std::string IndexOf(const fs::path& repo) { return (repo / ".git" / "index").string(); }

Result<std::unique_ptr<IndexFile>> LoadIndex(const fs::path& repo) {
  return IndexFile::Load(IndexOf(repo), repo.string());
}

int VersionOnDisk(const fs::path& repo) {
  std::string data = Read(repo / ".git" / "index");
  return data.size() < 8 ? 0 : static_cast<unsigned char>(data[7]);
}

// A repository committed by git, its index with cached trees and the untracked files' cache,
// in the given version. "dir-x.txt" sorts between "dir" and "dir/", "sub" becomes a file.
fs::path MakeRepo(const fs::path& at, int version) {
  Git(at.parent_path(), {"init", "-q", at.filename().string()});
  Write(at / "a.txt", "a\n");
  Write(at / "dir/b.txt", "b\n");
  Write(at / "dir/sub/c.txt", "c\n");
  Write(at / "dir/sub/d.txt", "d\n");
  Write(at / "dir-x.txt", "x\n");
  Write(at / "e/f.txt", "f\n");
  Write(at / "e/g/h.txt", "h\n");
  Git(at, {"add", "-A"});
  Git(at, {"commit", "-q", "-m", "base"});
  Git(at, {"update-index", "--index-version", std::to_string(version)});
  Git(at, {"-c", "core.untrackedCache=true", "update-index", "--untracked-cache"});
  Git(at, {"-c", "core.untrackedCache=true", "status", "--porcelain"});
  return at;
}

struct Change {
  std::vector<std::string> removed;
  // path, content (written and stored), stamped, skip-worktree
  struct Placed {
    std::string path;
    std::string content;
    bool stamped = true;
    bool skip = false;
  };
  std::vector<Placed> placed;
  // Held before the update, which then keeps what it holds (as a commit's staging does).
  const IndexFile::Focus* hold = nullptr;
};

// The changes made in the work tree of both, one after the other, each staged by IndexFile in one
// (from what the last update left in memory: only the stamp after the first, the bytes after the
// next) and by git in the other.
void Apply(IndexFile& index, const fs::path& ours, const fs::path& theirs,
           const std::vector<Change>& changes) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    for (const fs::path& repo : {ours, theirs}) {
      for (const auto& p : change.removed) fs::remove_all(repo / p);
      for (const auto& p : change.placed) {
        // A file where the path needs a folder goes first.
        for (fs::path f = fs::path(p.path).parent_path(); !f.empty(); f = f.parent_path()) {
          if (fs::is_regular_file(repo / f)) fs::remove(repo / f);
        }
        fs::remove_all(repo / p.path);
        Write(repo / p.path, p.content);
      }
    }
    std::vector<IndexFile::Entry> placed;
    for (const auto& p : change.placed) {
      IndexFile::Entry e{.path = p.path,
                         .mode = 0100644,
                         .id = RawID(Git(ours, {"hash-object", "-w", "--", p.path})),
                         .skipWorktree = p.skip};
      if (p.stamped) {
        struct stat st {};
        ASSERT_EQ(::lstat((ours / p.path).c_str(), &st), 0);
        e.stamp = st;
      }
      placed.push_back(std::move(e));
    }
    if (change.hold) {
      auto held = index.Hold(*change.hold);
      ASSERT_TRUE(held.has_value()) << held.error().Text();
    }
    auto st = index.Update(change.removed, std::move(placed),
                           i % 2 == 0 && !change.hold ? IndexFile::Keep::Stamp : IndexFile::Keep::Bytes);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(index.Current());

    std::vector<std::string> add = {"add", "-A", "--"};
    for (const auto& p : change.removed) add.push_back(p);
    for (const auto& p : change.placed) add.push_back(p.path);
    Git(theirs, add);
    for (const auto& p : change.placed) {
      if (p.skip) Git(theirs, {"update-index", "--skip-worktree", "--", p.path});
    }
  }
}

void ExpectSameAsGit(const fs::path& ours, const fs::path& theirs) {
  EXPECT_EQ(Git(ours, {"ls-files", "-s", "-t"}), Git(theirs, {"ls-files", "-s", "-t"}));
  EXPECT_EQ(Git(ours, {"write-tree"}), Git(theirs, {"write-tree"}));
  EXPECT_EQ(Git(ours, {"diff", "--cached", "--name-status", "HEAD"}),
            Git(theirs, {"diff", "--cached", "--name-status", "HEAD"}));
  EXPECT_EQ(Git(ours, {"status", "--porcelain"}), Git(theirs, {"status", "--porcelain"}));
  ExpectFsck(ours);
}

class IndexFileVersions : public ::testing::TestWithParam<int> {};

TEST_P(IndexFileVersions, ChangesComeOutAsGitStagesThem) {
  testkit::TempDir tmp;
  fs::path ours = MakeRepo(tmp.Path() / "ours", GetParam());
  fs::path theirs = tmp.Path() / "theirs";
  fs::copy(ours, theirs, fs::copy_options::recursive);

  auto index = LoadIndex(ours);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  ASSERT_EQ((*index)->Count(), 7u);
  ASSERT_TRUE((*index)->Find("dir-x.txt").has_value());
  EXPECT_EQ((*index)->Below("dir").second - (*index)->Below("dir").first, 3u);

  // A file changed (its stamp given, so git trusts it unread), one new without a stamp, a
  // folder removed, a folder that becomes a file, a file that becomes a folder; then more from
  // what the first update left in memory, with an entry marked as not in the work tree, which
  // makes version 2 the third.
  int version = (*index)->Version();
  Apply(**index, ours, theirs,
        {{.removed = {"e"},
          .placed = {{.path = "dir/b.txt", .content = "b2\n"},
                     {.path = "new/n.txt", .content = "n\n", .stamped = false},
                     {.path = "dir/sub", .content = "now a file\n"},
                     {.path = "a.txt/inner.txt", .content = "a folder now\n"}}},
         {.removed = {"dir-x.txt"}, .placed = {{.path = "dir/b.txt", .content = "b3\n", .skip = true}}},
         {.placed = {{.path = "new/n.txt", .content = "n2\n"}}}});
  EXPECT_EQ(VersionOnDisk(ours), std::max(version, 3));
  ExpectSameAsGit(ours, theirs);
  EXPECT_EQ(Git(ours, {"diff", "--name-only"}), "");

  // What git commits from the index written here is what git commits from its own.
  Git(ours, {"commit", "-q", "-m", "next"});
  Git(theirs, {"commit", "-q", "-m", "next"});
  EXPECT_EQ(Git(ours, {"rev-parse", "HEAD^{tree}"}), Git(theirs, {"rev-parse", "HEAD^{tree}"}));
  auto again = LoadIndex(ours);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->Count(), 4u);
}

// An index of several buffers' worth, read and written a buffer at a time: entries cross the
// buffer's edges, the changes fall at its start, middle and end, and only the entries asked about
// are held, before and after each update. Updates after the first go on from the part of the file
// before their changes, which the one before wrote; the files are older than the index, as they
// are on a library, so that none of them stops that but one that must be looked at again.
TEST_P(IndexFileVersions, ALargeIndexComesOutAsGitStagesIt) {
  testkit::TempDir tmp;
  fs::path ours = tmp.Path() / "ours";
  Git(tmp.Path(), {"init", "-q", "ours"});
  Git(ours, {"config", "gc.auto", "0"});
  auto article = [](int i) {
    return fmt::format("articles/c-{}/{:04}-a-title-long-enough-for-a-few-buffers-of-entries.md", i % 7, i);
  };
  constexpr int kArticles = 3000;
  struct utimbuf earlier {
    .actime = time(nullptr) - 3600, .modtime = time(nullptr) - 3600
  };
  // "articles/c" sorts before the folders and "articles/c/" after them.
  for (int i = 0; i <= kArticles; ++i) {
    std::string file = i < kArticles ? article(i) : "articles/c";
    Write(ours / file, fmt::format("{}\n", i));
    ASSERT_EQ(::utime((ours / file).c_str(), &earlier), 0);
  }
  // But one, stamped later than any index written here: each update looks at it again.
  struct utimbuf later {
    .actime = time(nullptr) + 3600, .modtime = time(nullptr) + 3600
  };
  ASSERT_EQ(::utime((ours / article(1)).c_str(), &later), 0);
  Git(ours, {"add", "-A"});
  Git(ours, {"commit", "-q", "-m", "base"});
  Git(ours, {"update-index", "--index-version", std::to_string(GetParam())});
  ASSERT_GT(fs::file_size(IndexOf(ours)), 1u << 18);  // more than the buffer holds
  fs::path theirs = tmp.Path() / "theirs";
  fs::copy(ours, theirs, fs::copy_options::recursive);

  IndexFile::Focus focus;
  focus.At(article(1));
  focus.Under("articles/c-3");
  focus.At("zz/last.md");
  auto index = IndexFile::Load(IndexOf(ours), ours.string(), focus);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  auto heldIn = [&](const fs::path& repo) {
    std::string listed = Git(repo, {"ls-files", "--", article(1), "articles/c-3", "zz/last.md"});
    return static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n') + 1);
  };
  EXPECT_EQ((*index)->Count(), heldIn(ours));
  EXPECT_TRUE((*index)->Find(article(1501)).has_value());
  EXPECT_FALSE((*index)->Find(article(1502)).has_value());

  // A folder that goes and files added; a file changed, one that goes and one added, from what
  // was held; the same from nothing held, and a folder that goes; a folder where a file was, far
  // before the change.
  Apply(**index, ours, theirs,
        {{.removed = {"articles/c-0"},
          .placed = {{.path = article(2501), .content = "changed\n"},
                     {.path = "zz/last.md", .content = "z\n"}}},
         {.removed = {article(2999)},
          .placed = {{.path = article(1501), .content = "changed too\n"},
                     {.path = "articles/c-3/new/index.md", .content = "new\n", .stamped = false}},
          .hold = &focus}});
  EXPECT_EQ((*index)->Count(), heldIn(ours));
  EXPECT_EQ((*index)->Find(article(1501))->size, 12u);
  Apply(**index, ours, theirs,
        {{.removed = {article(2992), "articles/c-5"},
          .placed = {{.path = article(1508), .content = "changed\n"}}},
         {.placed = {{.path = "articles/c/inner.md", .content = "a folder\n"}}}});
  ExpectSameAsGit(ours, theirs);
  EXPECT_EQ((*index)->Count(), heldIn(ours));
}

INSTANTIATE_TEST_SUITE_P(All, IndexFileVersions, ::testing::Values(2, 3, 4));

TEST(IndexFile, ConflictsAndTheirResolutionRecordStayOutsideTheChange) {
  testkit::TempDir tmp;
  fs::path repo = tmp.Path() / "repo";
  Git(tmp.Path(), {"init", "-q", "-b", "main", "repo"});
  Write(repo / "x.txt", "base\n");
  Write(repo / "y.txt", "base\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "base"});
  Git(repo, {"checkout", "-q", "-b", "other"});
  Write(repo / "x.txt", "other\n");
  Write(repo / "y.txt", "other\n");
  Git(repo, {"commit", "-q", "-am", "other"});
  Git(repo, {"checkout", "-q", "main"});
  Write(repo / "x.txt", "main\n");
  Write(repo / "y.txt", "main\n");
  Git(repo, {"commit", "-q", "-am", "main"});
  Git(repo, {"merge", "-q", "other"}, false);
  Write(repo / "x.txt", "resolved\n");
  Git(repo, {"add", "x.txt"});  // x's conflict resolved (recorded), y's still open

  auto index = LoadIndex(repo);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  Write(repo / "z.txt", "z\n");
  std::string id = Git(repo, {"hash-object", "-w", "z.txt"});
  ASSERT_TRUE((*index)->Update({}, {{.path = "z.txt", .mode = 0100644, .id = RawID(id)}}).has_value());
  EXPECT_EQ(Git(repo, {"ls-files", "-u", "--", "y.txt"}).size() > 0, true);
  // git can still bring x's conflict back from the record.
  Git(repo, {"checkout", "-m", "--", "x.txt"});
  EXPECT_NE(Read(repo / "x.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(Git(repo, {"ls-files", "-s", "--", "z.txt"}), "100644 " + id + " 0\tz.txt");
}

// An entry whose file changed in the same second the index was written is read again before
// it is copied; one whose file still holds its content keeps its data, as git keeps it.
TEST(IndexFile, EntriesThatMayHaveChangedUnseenAreReadAgain) {
  testkit::TempDir tmp;
  fs::path repo = MakeRepo(tmp.Path() / "repo", 2);
  struct utimbuf later {
    .actime = time(nullptr) + 3600, .modtime = time(nullptr) + 3600
  };
  ASSERT_EQ(::utime((repo / "a.txt").c_str(), &later), 0);
  Git(repo, {"update-index", "--refresh"});
  auto index = LoadIndex(repo);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  std::string id = Git(repo, {"hash-object", "-w", "dir/b.txt"});
  ASSERT_TRUE((*index)->Update({}, {{.path = "dir/b.txt", .mode = 0100644, .id = RawID(id)}}).has_value());
  EXPECT_EQ((*index)->Find("a.txt")->size, 2u);
  EXPECT_EQ(Git(repo, {"diff-files", "--name-only", "--", "a.txt"}), "");
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
}

// The file an update replaced is let go of (its blocks freed) once the update is done, though not
// necessarily before it returns.
TEST(IndexFile, AReplacedFileIsLetGo) {
  testkit::TempDir tmp;
  fs::path repo = MakeRepo(tmp.Path() / "repo", 2);
  auto index = LoadIndex(repo);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  for (int i = 0; i < 3; ++i) {
    Write(repo / "a.txt", fmt::format("a{}\n", i));
    std::string id = Git(repo, {"hash-object", "-w", "a.txt"});
    ASSERT_TRUE((*index)->Update({}, {{.path = "a.txt", .mode = 0100644, .id = RawID(id)}}).has_value());
  }
  // No descriptor of this process is left on an index file that was replaced.
  auto heldReplaced = [&] {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with(IndexOf(repo)) && target.ends_with("(deleted)")) return true;
    }
    return false;
  };
  EXPECT_TRUE(testkit::WaitFor([&] { return !heldReplaced(); }));
}

TEST(IndexFile, WhatItCannotWriteBackOrAnotherWriterIsLeftAlone) {
  testkit::TempDir tmp;
  fs::path repo = MakeRepo(tmp.Path() / "repo", 2);
  std::string id = Git(repo, {"hash-object", "-w", "a.txt"});
  const std::vector<IndexFile::Entry> placed = {{.path = "a.txt", .mode = 0100644, .id = RawID(id)}};

  // Another writer holds the lock, or wrote the file since it was read.
  auto index = LoadIndex(repo);
  ASSERT_TRUE(index.has_value());
  std::string before = Read(repo / ".git" / "index");
  Write(repo / ".git" / "index.lock", "");
  EXPECT_FALSE((*index)->Update({}, placed).has_value());
  EXPECT_EQ(Read(repo / ".git" / "index"), before);
  fs::remove(repo / ".git" / "index.lock");
  // An entry whose file is never put in place.
  IndexFile::Entry unplaced = placed.front();
  unplaced.placed = [] { return Result<IndexFile::Placed>(Fail("a.txt: not put in place")); };
  EXPECT_FALSE((*index)->Update({}, {unplaced}).has_value());
  EXPECT_EQ(Read(repo / ".git" / "index"), before);
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  EXPECT_TRUE((*index)->Current());
  Git(repo, {"update-index", "--index-version", "3"});
  EXPECT_FALSE((*index)->Current());
  EXPECT_FALSE((*index)->Update({}, placed).has_value());
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  // Also when the bytes were let go of and are read again.
  index = LoadIndex(repo);
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE((*index)->Update({}, placed, IndexFile::Keep::Stamp).has_value());
  Git(repo, {"update-index", "--index-version", "4"});
  before = Read(repo / ".git" / "index");
  EXPECT_FALSE((*index)->Update({}, placed).has_value());
  EXPECT_EQ(Read(repo / ".git" / "index"), before);

  // A damaged file, and a split index whose entries live in another file.
  std::string data = Read(repo / ".git" / "index");
  data[data.size() / 2] ^= 1;
  Write(repo / ".git" / "index", data);
  EXPECT_FALSE(LoadIndex(repo).has_value());
  fs::remove(repo / ".git" / "index");
  Git(repo, {"reset", "-q"});
  Git(repo, {"update-index", "--split-index"});
  EXPECT_FALSE(LoadIndex(repo).has_value());

  // No index yet: the first update makes one.
  fs::path fresh = tmp.Path() / "fresh";
  Git(tmp.Path(), {"init", "-q", "fresh"});
  Write(fresh / "a.txt", "a\n");
  auto empty = LoadIndex(fresh);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Count(), 0u);
  id = Git(fresh, {"hash-object", "-w", "a.txt"});
  ASSERT_TRUE((*empty)->Update({}, {{.path = "a.txt", .mode = 0100644, .id = RawID(id)}}).has_value());
  EXPECT_EQ(Git(fresh, {"status", "--porcelain"}), "A  a.txt");
}

}  // namespace
}  // namespace orvane::gitx
