// The in-process engine against real repositories: everything it writes is checked with the git
// program, remotes are bare repositories on disk or served by git http-backend.
#include "gitx/builtin.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "gitx/builtin_internal.h"
#include "gitx/smart.h"
#include "gitx/test_util.h"
#include "testkit/git_http.h"
#include "testkit/testkit.h"

namespace orvane::gitx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Settings the test changes while an engine runs.
class SettingsBox {
 public:
  Settings Get() {
    std::lock_guard lock(mu_);
    return s_;
  }
  void Set(const std::function<void(Settings&)>& f) {
    std::lock_guard lock(mu_);
    f(s_);
  }
  SettingsFunc Func() {
    return [this] { return Get(); };
  }

 private:
  std::mutex mu_;
  Settings s_;
};

// ---- rules on paths, modes and messages ----

TEST(BuiltinRules, PathsAndModes) {
  struct {
    const char* in;
    const char* clean;
  } cleans[] = {{"/a/b/", "a/b"},      {".", ""},       {"/", ""},
                {"a/./b//c", "a/b/c"}, {"a/../b", "b"}, {"../x", "../x"}};
  for (auto c : cleans) EXPECT_EQ(CleanRel(c.in), c.clean) << c.in;

  for (const char* bad : {"", "a/.GIT/x", "a\\b", "../x", "a//b", "/x", ".git", ".."})
    EXPECT_FALSE(SafeRel(bad)) << bad;
  EXPECT_FALSE(SafeRel(std::string_view("a\0b", 3)));
  for (const char* good : {"articles/c/a/article.md", "a/.gitx", "x.git/y"})
    EXPECT_TRUE(SafeRel(good)) << good;

  struct {
    const char* in;
    uint32_t mode;
  } modes[] = {{"", 0100644},       {"40000", 0100644},  {"0", 0100644},           {"abc", 0100644},
               {"120000", 0120000}, {"100755", 0100755}, {"777777777777", 0100644}};
  for (auto m : modes) EXPECT_EQ(ParseMode(m.in), m.mode) << m.in;
  EXPECT_EQ(ModeStr(040000), "040000");

  EXPECT_EQ(RedactURL("https://u:tok@host/x.git"), "https://host/x.git");
  EXPECT_EQ(RedactURL("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(RedactURL("/srv/remote.git"), "/srv/remote.git");

  std::vector<std::string> dirty = {"articles/x/article.md", "articles/xy/article.md", "notes.txt"};
  EXPECT_THAT(FilterDirty(dirty, {"articles/x"}), ElementsAre("articles/x/article.md"));
  EXPECT_EQ(FilterDirty(dirty, {"."}), dirty);
  EXPECT_EQ(FilterDirty(dirty, {}), dirty);
}

// A refused login is told by the server's status and words, never by digits anywhere in a
// message; only the server's refusal of an object asked by id turns lazy downloads off.
TEST(BuiltinRules, NetworkFailuresAreClassifiedByWhatTheServerSaid) {
  struct {
    Error err;
    bool auth;
    bool notOurRef;
  } cases[] = {
      {Error("Get \"http://h:4013/x\": Connection refused"), false, false},
      {Error("object 401403aa missing"), false, false},
      {Error("connect: network is unreachable"), false, false},
      {Error("remote: Repository not found."), true, false},
      {Error("HTTP Basic: Access denied. Authentication failed for 'x'"), true, false},
      {Error("远端：upload-pack: not our ref 0123"), false, true},
      {Error("unadvertised object 0123"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::NetErr(c.err).Is(ErrAuth), c.auth) << c.err.Text();
    EXPECT_EQ(detail::IsNotOurRef(c.err), c.notOurRef) << c.err.Text();
  }
  Error auth = detail::NetErr(Error("remote: Repository not found."));
  EXPECT_EQ(auth.Text(), std::string(ErrAuth.Text()) + "（remote: Repository not found.）");
}

// ---- one repository ----

class BuiltinRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "lib";
    fs::create_directories(root_);
    box_.Set([](Settings& s) {
      s.authorName = "Tester";
      s.authorEmail = "tester@example.com";
    });
    be_ = std::make_unique<Builtin>(root_.string(), box_.Func());
    ASSERT_TRUE(be_->Init(ctx_).has_value());
  }
  std::string Commit(const std::vector<std::string>& paths, const std::string& msg) {
    auto id = be_->CommitPaths(ctx_, paths, msg);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }
  std::string Head() { return be_->Head(ctx_); }

  testkit::TempDir tmp_;
  fs::path root_;
  SettingsBox box_;
  std::unique_ptr<Builtin> be_;
  Context ctx_;
};

TEST_F(BuiltinRepo, CommitsExactlyTheNamedPathsAndGitReadsThem) {
  EXPECT_EQ(be_->Branch(ctx_), "main");
  EXPECT_EQ(Head(), "");
  EXPECT_TRUE(be_->Log(ctx_, 0)->empty());
  EXPECT_EQ(Commit({"."}, "nothing yet"), "");  // an empty work tree never makes a first commit
  ASSERT_TRUE(be_->Init(ctx_).has_value());

  Write(root_ / "notes.txt", "one\n");
  Write(root_ / "articles/c/a/article.md", "# A\n");
  Write(root_ / "other.txt", "left alone\n");
  Write(root_ / ".gitignore", "*.log\n");
  Write(root_ / "debug.log", "named directly\n");
  std::string first = Commit({"notes.txt", "articles/c/a", "debug.log"}, "feat: 收藏 A");
  ASSERT_EQ(first.size(), 40u) << "a full commit id";
  EXPECT_EQ(Git(root_, {"log", "--format=%s|%an|%P"}), "feat: 收藏 A|Tester|");
  EXPECT_EQ(Git(root_, {"ls-tree", "-r", "--name-only", "HEAD"}),
            "articles/c/a/article.md\ndebug.log\nnotes.txt");
  EXPECT_EQ(Commit({"notes.txt"}, "unchanged"), "");

  // A deletion, a new file in a folder and an ignored file inside a named folder.
  fs::remove(root_ / "notes.txt");
  Write(root_ / "articles/c/a/images/1.png", "png");
  Write(root_ / "articles/c/a/trace.log", "ignored in a walked folder\n");
  fs::permissions(root_ / "articles/c/a/article.md", fs::perms::owner_exec, fs::perm_options::add);
  std::string second = Commit({"notes.txt", "articles"}, "second\n\nwith a body");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Git(root_, {"ls-tree", "-r", "HEAD"}),
            fmt::format("100755 blob {}\tarticles/c/a/article.md\n100644 blob {}\tarticles/c/a/images/1.png\n"
                        "100644 blob {}\tdebug.log",
                        Git(root_, {"hash-object", "articles/c/a/article.md"}),
                        Git(root_, {"hash-object", "articles/c/a/images/1.png"}),
                        Git(root_, {"hash-object", "debug.log"})));
  auto last = be_->LastCommit(ctx_);
  EXPECT_EQ(last.shortID, second.substr(0, 7));
  EXPECT_EQ(last.subject, "second");
  auto log = be_->Log(ctx_, 0);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].body, "with a body");
  EXPECT_EQ((*log)[0].parents, 1);
  EXPECT_EQ((*log)[1].hash, Git(root_, {"rev-parse", "HEAD~1"}));
  auto ab = be_->CountAheadBehind(ctx_, (*log)[0].hash, (*log)[1].hash);
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->ahead, 1);
  EXPECT_EQ(ab->behind, 0);
  EXPECT_EQ(be_->MergeBase(ctx_, "HEAD", (*log)[1].hash).value_or(""), (*log)[1].hash);
  // A tracked file its ignore pattern hides counts as gone, as it would leave a commit of its folder.
  EXPECT_THAT(be_->Dirty(ctx_, {}), ElementsAre(".gitignore", "debug.log", "other.txt"));
  ExpectFsck(root_);

  // An unsafe path among others commits nothing.
  auto bad = be_->CommitPaths(ctx_, {"other.txt", "../outside"}, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "不支持的路径：\"../outside\"");
}

// A large file rewritten with small changes is committed whole each time, readable by git.
TEST_F(BuiltinRepo, LargeFilesAreCommittedWholeVersionAfterVersion) {
  std::string text;
  for (int i = 0; text.size() < (2 << 20); ++i) text += fmt::format("    {{\"entry\": {}}},\n", i);
  for (int version = 0; version < 3; ++version) {
    SCOPED_TRACE(version);
    text.insert(text.size() / 2, fmt::format("version {}\n", version));
    Write(root_ / "collection_index.json", text);
    ASSERT_FALSE(Commit({"collection_index.json"}, fmt::format("v{}", version)).empty());
    EXPECT_EQ(Git(root_, {"rev-parse", "HEAD:collection_index.json"}),
              Git(root_, {"hash-object", "collection_index.json"}));
    EXPECT_EQ(Git(root_, {"cat-file", "-s", "HEAD:collection_index.json"}), std::to_string(text.size()));
  }
  ExpectFsck(root_);
}

// Trees are laid out in git's order, where a folder sorts as if its name ended in '/': "a-b" and
// "a.txt" come before the folder "a", "a0" after it. git rebuilds the same trees from them.
TEST_F(BuiltinRepo, TreesAreInGitsOrder) {
  for (const char* name : {"x/a/f.md", "x/a-b", "x/a.txt", "x/a0", "x/b"}) Write(root_ / name, "x\n");
  ASSERT_FALSE(Commit({"x"}, "first").empty());
  EXPECT_EQ(Git(root_, {"ls-tree", "--name-only", "HEAD", "x/"}), "x/a-b\nx/a.txt\nx/a\nx/a0\nx/b");
  // One entry changed among the kept ones, one removed, one added between them.
  Write(root_ / "x/a/f.md", "changed\n");
  std::filesystem::remove(root_ / "x/a0");
  Write(root_ / "x/a+", "new\n");
  ASSERT_FALSE(Commit({"x/a", "x/a0", "x/a+"}, "second").empty());
  EXPECT_EQ(Git(root_, {"ls-tree", "--name-only", "HEAD", "x/"}), "x/a+\nx/a-b\nx/a.txt\nx/a\nx/b");
  Git(root_, {"read-tree", "HEAD"});
  EXPECT_EQ(Git(root_, {"write-tree"}), Git(root_, {"rev-parse", "HEAD^{tree}"}));
  ExpectFsck(root_);
}

// git's own index follows the engine's commits and merges: plain git sees a clean work tree,
// and a commit made with git afterwards keeps what the engine committed.
TEST_F(BuiltinRepo, GitsOwnIndexFollowsHead) {
  Write(root_ / "catalogue.json", "one\n");
  std::string first = Commit({"catalogue.json"}, "first");
  Write(root_ / "catalogue.json", "two\n");
  Commit({"catalogue.json"}, "second");
  EXPECT_EQ(Git(root_, {"status", "--porcelain"}), "");
  Write(root_ / "other.txt", "other\n");
  Git(root_, {"add", "other.txt"});
  Git(root_, {"commit", "-q", "-m", "by git"});
  EXPECT_EQ(Git(root_, {"show", "HEAD:catalogue.json"}), "two");
  EXPECT_EQ(Git(root_, {"status", "--porcelain"}), "");

  // A merge rewrites the work tree; the index follows it too.
  std::string ours = Head();
  std::string theirs =
      Git(root_, {"commit-tree", "-p", first, "-m", "theirs", Git(root_, {"rev-parse", first + "^{tree}"})});
  auto merged = be_->CommitMerge(ctx_, ours, theirs, {Op{.path = "merged.txt", .content = "m\n"}}, "merge");
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  EXPECT_EQ(Git(root_, {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(root_, {"diff", "--cached", "--name-only", "HEAD"}), "");

  // A folder moved, a file removed, a file that became a folder: the index drops the old paths
  // and takes the new ones.
  Write(root_ / "articles/a/one/article.md", "one\n");
  Write(root_ / "articles/a/one/metadata.toml", "title = \"one\"\n");
  Commit({"articles/a/one"}, "add one");
  std::filesystem::create_directories(root_ / "articles/b");
  std::filesystem::rename(root_ / "articles/a/one", root_ / "articles/b/one");
  Commit({"articles/a/one", "articles/b/one"}, "move one");
  EXPECT_EQ(Git(root_, {"status", "--porcelain"}), "");
  std::filesystem::remove(root_ / "other.txt");
  std::filesystem::remove(root_ / "catalogue.json");
  Write(root_ / "catalogue.json/inner.txt", "inner\n");
  Commit({"other.txt", "catalogue.json"}, "reshape");
  EXPECT_EQ(Git(root_, {"status", "--porcelain"}), "");
  EXPECT_EQ(Git(root_, {"ls-files"}),
            "articles/b/one/article.md\narticles/b/one/metadata.toml\ncatalogue.json/inner.txt\nmerged.txt");
}

// What the user staged with git itself stays staged across the engine's commits and merges,
// unless the engine's own change touched that path.
TEST_F(BuiltinRepo, GitsStagedEntriesOutsideTheEnginesChangesStay) {
  Write(root_ / "catalogue.json", "one\n");
  Write(root_ / "gone.txt", "tracked\n");
  std::string first = Commit({"catalogue.json", "gone.txt"}, "first");
  Write(root_ / "staged.txt", "added with git\n");
  Git(root_, {"add", "staged.txt"});
  Git(root_, {"rm", "-q", "--cached", "gone.txt"});
  Write(root_ / "catalogue.json", "two\n");
  ASSERT_FALSE(Commit({"catalogue.json"}, "second").empty());
  EXPECT_EQ(Git(root_, {"diff", "--cached", "--name-status", "HEAD"}), "D\tgone.txt\nA\tstaged.txt");
  EXPECT_EQ(Git(root_, {"show", "--name-only", "--format=", "HEAD"}), "catalogue.json");

  std::string ours = Head();
  std::string theirs =
      Git(root_, {"commit-tree", "-p", first, "-m", "theirs", Git(root_, {"rev-parse", first + "^{tree}"})});
  auto merged = be_->CommitMerge(ctx_, ours, theirs, {Op{.path = "merged.txt", .content = "m\n"}}, "merge");
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  EXPECT_EQ(Git(root_, {"diff", "--cached", "--name-status", "HEAD"}), "D\tgone.txt\nA\tstaged.txt");
  // The engine committing a staged path itself takes its own content for it.
  Write(root_ / "staged.txt", "committed by the engine\n");
  ASSERT_FALSE(Commit({"staged.txt"}, "third").empty());
  EXPECT_EQ(Git(root_, {"diff", "--cached", "--name-status", "HEAD"}), "D\tgone.txt");
}

TEST_F(BuiltinRepo, ReferencesOtherThanHeadAndFullIDsAreRefused) {
  Write(root_ / "a.txt", "a\n");
  Commit({"a.txt"}, "a");
  std::string zeros(40, '0');
  struct {
    std::string ref;
    std::string message;
  } cases[] = {{"", "空的提交引用"},
               {"main", "不支持的提交引用 \"main\""},
               {"abc1234", "不支持的提交引用 \"abc1234\""},
               {zeros, "无效的提交 \"" + zeros + "\""},
               {std::string(39, 'a') + "g", "无效的提交 \"" + std::string(39, 'a') + "g\""}};
  for (const auto& c : cases) {
    auto res = be_->MergeBase(ctx_, c.ref, "HEAD");
    ASSERT_FALSE(res.has_value()) << c.ref;
    EXPECT_EQ(res.error().Text(), c.message);
  }
  EXPECT_EQ(be_->ReadFile(ctx_, "HEAD", "a.txt").value().value_or(""), "a\n");
  EXPECT_FALSE(be_->ReadFile(ctx_, "HEAD", "missing.txt").value().has_value());
  EXPECT_EQ(be_->CountAheadBehind(ctx_, "", "HEAD")->ahead, 0);
}

// Merge commits from edit lists: the tree rules of folders, files and deletions.
TEST_F(BuiltinRepo, MergeOpsBuildTheTreeAndTheWorkTreeFollows) {
  Write(root_ / "a", "file a\n");
  Write(root_ / "keep/x.txt", "x\n");
  Write(root_ / "gone/only.txt", "only\n");
  Commit({"."}, "base");
  std::string ours = Head();
  Write(root_ / "side.txt", "theirs\n");
  Git(root_, {"update-ref", "refs/heads/side", ours});
  std::string theirs =
      Git(root_, {"commit-tree", "-p", ours, "-m", "theirs", Git(root_, {"rev-parse", ours + "^{tree}"})});

  std::string blob = Git(root_, {"hash-object", "-w", "keep/x.txt"});
  std::vector<Op> ops = {{.path = "a/b", .content = "now a folder\n"},
                         {.path = "a", .remove = true},
                         {.path = "gone/only.txt", .remove = true},
                         {.path = "copy.txt", .hash = blob},
                         {.path = "run.sh", .mode = "100755", .content = "#!/bin/sh\n"}};
  auto merged = be_->CommitMerge(ctx_, ours, theirs, ops, "merge: 同步云端更新（x）");
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  EXPECT_EQ(Git(root_, {"log", "-1", "--format=%P"}), ours + " " + theirs);
  EXPECT_EQ(Git(root_, {"ls-tree", "-r", "--name-only", "HEAD"}), "a/b\ncopy.txt\nkeep/x.txt\nrun.sh");
  EXPECT_EQ(Read(root_ / "a/b"), "now a folder\n");
  EXPECT_EQ(Read(root_ / "copy.txt"), "x\n");
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_TRUE((fs::status(root_ / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  ExpectFsck(root_);

  auto changes = be_->Changes(ctx_, ours, *merged);
  ASSERT_TRUE(changes.has_value());
  std::vector<std::string> listed;
  for (const auto& c : *changes) listed.push_back(std::string(1, c.status) + " " + c.path);
  EXPECT_THAT(listed, ElementsAre("D a", "A a/b", "A copy.txt", "D gone/only.txt", "A run.sh"));

  // A path git cannot hold changes nothing; ours that is not HEAD changes nothing.
  std::string before = Head();
  auto bad = be_->CommitMerge(ctx_, before, theirs, {{.path = "x\ny", .content = "z"}}, "m");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "不支持的路径：\"x\\ny\"");
  auto stale = be_->CommitMerge(ctx_, ours, theirs, {}, "m");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "本地提交在操作期间发生了变化，请重试");
  EXPECT_EQ(Head(), before);

  // No ops: still a merge with ours' tree.
  ASSERT_TRUE(be_->CommitMerge(ctx_, before, theirs, {}, "m").has_value());
  EXPECT_EQ(Git(root_, {"rev-parse", "HEAD^{tree}"}), Git(root_, {"rev-parse", before + "^{tree}"}));
}

TEST_F(BuiltinRepo, DirtyCountsContentAgainstHead) {
  Write(root_ / "same.txt", "same\n");
  Write(root_ / "edited.txt", "v1\n");
  Write(root_ / "deleted.txt", "d\n");
  Write(root_ / "exec.sh", "x\n");
  Write(root_ / "articles/c/a/images/1.png", "png");
  Commit({"."}, "base");
  EXPECT_TRUE(be_->Dirty(ctx_, {}).empty());

  fs::last_write_time(root_ / "same.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  Write(root_ / "edited.txt", "v2\n");
  fs::remove(root_ / "deleted.txt");
  fs::permissions(root_ / "exec.sh", fs::perms::owner_exec, fs::perm_options::add);
  Write(root_ / "articles/c/a/images/1.png", "edited image");
  Write(root_ / "articles/c/a/images/2.png", "new image");
  Write(root_ / "articles/c/a/article.md.orvane-tmp", "left by a killed write");
  EXPECT_THAT(be_->Dirty(ctx_, {}), ElementsAre("articles/c/a/images/2.png", "deleted.txt", "edited.txt"));
  EXPECT_THAT(be_->Dirty(ctx_, {"articles/c"}), ElementsAre("articles/c/a/images/2.png"));

  // Restore puts HEAD's content back and leaves untracked files alone.
  ASSERT_TRUE(be_->Restore(ctx_, {"edited.txt", "deleted.txt", "articles"}).has_value());
  EXPECT_EQ(Read(root_ / "edited.txt"), "v1\n");
  EXPECT_EQ(Read(root_ / "deleted.txt"), "d\n");
  EXPECT_EQ(Read(root_ / "articles/c/a/images/1.png"), "png");
  EXPECT_THAT(be_->Dirty(ctx_, {}), ElementsAre("articles/c/a/images/2.png"));
  fs::remove(root_ / "same.txt");
  EXPECT_EQ(be_->Ensure(ctx_, {"same.txt", "no/such/path"}).value_or(-1), 1);
  EXPECT_EQ(be_->Ensure(ctx_, {"same.txt"}).value_or(-1), 0);
}

// The journal is acted on only when the branch reached its target; a journal written before
// the branch moved is dropped, so the work tree is not dragged to a commit it never reached.
TEST_F(BuiltinRepo, JournalIsReplayedOnlyWhenTheBranchReachedItsTarget) {
  Write(root_ / "f.txt", "from\n");
  Commit({"f.txt"}, "from");
  std::string from = Head();
  Write(root_ / "f.txt", "to\n");
  Write(root_ / "new.txt", "new\n");
  Commit({"."}, "to");
  std::string to = Head();
  auto journal = root_ / ".git/orvane-journal";

  struct {
    const char* name;
    std::string branch;
    std::string journal;
    std::string want;  // f.txt after the next operation
  } cases[] = {
      {"branch still at the source", from, fmt::format("{{\"from\":\"{}\",\"to\":\"{}\"}}", from, to),
       "local edit\n"},
      {"branch at the target", to, fmt::format("{{\"from\":\"{}\",\"to\":\"{}\"}}", from, to), "to\n"},
      {"unreadable journal", to, "{not json", "local edit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Git(root_, {"update-ref", "refs/heads/main", c.branch});
    Write(root_ / "f.txt", "local edit\n");
    Write(journal, c.journal);
    Builtin fresh(root_.string(), box_.Func());
    EXPECT_EQ(fresh.Head(ctx_), c.branch);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(Read(root_ / "f.txt"), c.want);
  }
}

// An engine killed while it moved the branch leaves the reference's lock file behind; the next
// write waits for a live writer, then takes an old lock for what it is.
TEST_F(BuiltinRepo, LockLeftByAKilledWriteIsRemoved) {
  Write(root_ / "a.txt", "a\n");
  Commit({"a.txt"}, "a");
  fs::path lock = root_ / ".git/refs/heads/main.lock";
  Write(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  Write(root_ / "a.txt", "b\n");
  EXPECT_FALSE(Commit({"a.txt"}, "b").empty());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(Git(root_, {"log", "-1", "--format=%s"}), "b");
}

TEST_F(BuiltinRepo, FastForwardOnlyToDescendants) {
  Write(root_ / "a.txt", "a\n");
  Commit({"a.txt"}, "a");
  std::string a = Head();
  Write(root_ / "b/b.txt", "b\n");
  Commit({"b"}, "b");
  std::string b = Head();
  Git(root_, {"update-ref", "refs/heads/main", a});
  fs::remove_all(root_ / "b");
  ASSERT_TRUE(be_->FastForward(ctx_, b).has_value());
  EXPECT_EQ(Head(), b);
  EXPECT_EQ(Read(root_ / "b/b.txt"), "b\n");
  ASSERT_TRUE(be_->FastForward(ctx_, b).has_value());
  auto back = be_->FastForward(ctx_, a);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().Text(), "不能快进：本地有云端没有的提交");
  EXPECT_EQ(Head(), b);
}

TEST(BuiltinNoRepo, OperationsSayItIsNoRepository) {
  testkit::TempDir tmp;
  Builtin be(tmp.Path().string(), [] { return Settings{}; });
  Context ctx;
  EXPECT_FALSE(be.IsRepo(ctx));
  EXPECT_EQ(be.Head(ctx), "");
  EXPECT_TRUE(be.Dirty(ctx, {}).empty());
  EXPECT_TRUE(be.Log(ctx, 5)->empty());
  EXPECT_TRUE(be.CommitPaths(ctx, {"x"}, "m").error().Is(ErrNotRepo));
  EXPECT_TRUE(be.Fetch(ctx).error().Is(ErrNoRemote));
  EXPECT_TRUE(be.Push(ctx).error().Is(ErrNoRemote));
}

// ---- remotes ----

// A bare remote with one commit, seeded by the git program.
class BuiltinRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    bare_ = tmp_.Path() / "remote.git";
    Git(tmp_.Path(), {"init", "-q", "--bare", "-b", "main", bare_.string()});
    seed_ = tmp_.Path() / "seed";
    Git(tmp_.Path(), {"init", "-q", "-b", "main", seed_.string()});
    Write(seed_ / "notes.txt", "first\n");
    Write(seed_ / "articles/c/a/article.md", "# A\n");
    Write(seed_ / "articles/c/a/images/1.png", "image one");
    Git(seed_, {"add", "-A"});
    Git(seed_, {"commit", "-q", "-m", "init"});
    Git(seed_, {"remote", "add", "origin", bare_.string()});
    Git(seed_, {"push", "-q", "origin", "main"});
    box_.Set([this](Settings& s) { s.url = bare_.string(); });
  }
  void SeedPush(const std::string& file, const std::string& text) {
    Write(seed_ / file, text);
    Git(seed_, {"add", "-A"});
    Git(seed_, {"commit", "-q", "-m", "seed " + file});
    Git(seed_, {"push", "-q", "origin", "main"});
  }
  std::unique_ptr<Builtin> CloneInto(const fs::path& dir) {
    auto be = std::make_unique<Builtin>(dir.string(), box_.Func());
    auto empty = be->Clone(ctx_);
    EXPECT_TRUE(empty.has_value()) << empty.error().Text();
    return be;
  }
  std::string RemoteHead() { return Git(bare_, {"rev-parse", "main"}); }

  testkit::TempDir tmp_;
  fs::path bare_, seed_;
  SettingsBox box_;
  Context ctx_;
};

TEST_F(BuiltinRemote, CloneCommitPushFetchAndFastForward) {
  fs::path mine = tmp_.Path() / "mine";
  auto be = CloneInto(mine);
  EXPECT_TRUE(BuiltinReady(mine.string()));
  EXPECT_EQ(Read(mine / "articles/c/a/images/1.png"), "image one");
  EXPECT_EQ(be->Head(ctx_), RemoteHead());
  EXPECT_EQ(be->Tracking(ctx_), RemoteHead());
  EXPECT_EQ(Git(mine, {"config", "remote.origin.url"}), bare_.string());

  Write(mine / "mine.txt", "mine\n");
  ASSERT_FALSE(be->CommitPaths(ctx_, {"mine.txt"}, "mine").value_or("").empty());
  ASSERT_TRUE(be->Push(ctx_).has_value());
  EXPECT_EQ(RemoteHead(), be->Head(ctx_));
  EXPECT_EQ(be->Tracking(ctx_), be->Head(ctx_));
  ExpectFsck(bare_);

  Git(seed_, {"pull", "-q", "--no-rebase", "origin", "main"});
  SeedPush("theirs.txt", "theirs\n");
  // Someone pushed first: refused before anything is sent.
  Write(mine / "second.txt", "2\n");
  ASSERT_FALSE(be->CommitPaths(ctx_, {"second.txt"}, "second").value_or("").empty());
  auto refused = be->Push(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrRejected));
  EXPECT_EQ(refused.error().Text(), "远端有新的提交，推送被拒绝（远端有本地没有的提交）");

  ASSERT_TRUE(be->Fetch(ctx_).has_value());
  EXPECT_EQ(be->Tracking(ctx_), RemoteHead());
  auto diverged = be->Push(ctx_);
  ASSERT_FALSE(diverged.has_value());
  EXPECT_EQ(diverged.error().Text(), "远端有新的提交，推送被拒绝（远端的提交不在本地历史里）");
  auto ab = be->CountAheadBehind(ctx_, be->Head(ctx_), be->Tracking(ctx_));
  EXPECT_EQ(ab->ahead, 1);
  EXPECT_EQ(ab->behind, 1);

  // A second clone fast-forwards to what the first pushed.
  fs::path other = tmp_.Path() / "other";
  auto be2 = CloneInto(other);
  SeedPush("more.txt", "more\n");
  ASSERT_TRUE(be2->Fetch(ctx_).has_value());
  ASSERT_TRUE(be2->FastForward(ctx_, be2->Tracking(ctx_)).has_value());
  EXPECT_EQ(Read(other / "more.txt"), "more\n");
  EXPECT_TRUE(be2->Dirty(ctx_, {}).empty());
  ExpectFsck(other);
}

// A folder that returns to an earlier state (a file added, then removed again) has the tree it
// had before; the push still carries everything that tree holds.
// A remote made shared with a group (or with everyone) gets the bits git gives what it writes,
// whatever the pushing process's umask.
TEST_F(BuiltinRemote, PushHonoursTheRemotesSharedRepositorySetting) {
  struct Case {
    const char* shared;
    mode_t want;  // bits every pack, index and branch file must carry
  } cases[] = {{"group", 0440}, {"all", 0444}, {"0640", 0440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared);
    Git(bare_, {"config", "core.sharedRepository", c.shared});
    fs::path mine = tmp_.Path() / (std::string("shared-") + c.shared);
    auto be = CloneInto(mine);
    Write(mine / "mine.txt", c.shared);
    ASSERT_FALSE(be->CommitPaths(ctx_, {"mine.txt"}, "mine").value_or("").empty());
    std::set<fs::path> before;
    for (const auto& f : fs::directory_iterator(bare_ / "objects/pack")) before.insert(f.path());
    mode_t old = ::umask(077);
    auto pushed = be->Push(ctx_);
    ::umask(old);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().Text();
    std::vector<fs::path> written = {bare_ / "refs/heads/main"};
    for (const auto& f : fs::directory_iterator(bare_ / "objects/pack")) {
      if (!before.contains(f.path())) written.push_back(f.path());
    }
    EXPECT_GE(written.size(), 3u) << "a pack and its index were written";
    for (const auto& f : written) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & c.want, c.want) << f << " " << fmt::format("{:o}", st.st_mode & 07777);
      if (std::string(c.shared) == "0640") {
        EXPECT_EQ(st.st_mode & 0007, 0u) << f;
      }
    }
    ExpectFsck(bare_);
  }
}

TEST_F(BuiltinRemote, PushCarriesTreesThatRecurLaterInHistory) {
  fs::path mine = tmp_.Path() / "mine";
  auto be = CloneInto(mine);
  Write(mine / "articles/c/b/article.md", "# B\n");
  ASSERT_FALSE(be->CommitPaths(ctx_, {"articles/c/b/article.md"}, "add b").value_or("").empty());
  Write(mine / "articles/c/x.txt", "x\n");
  ASSERT_FALSE(be->CommitPaths(ctx_, {"articles/c/x.txt"}, "add x").value_or("").empty());
  fs::remove(mine / "articles/c/x.txt");
  ASSERT_FALSE(be->CommitPaths(ctx_, {"articles/c/x.txt"}, "remove x").value_or("").empty());
  ASSERT_TRUE(be->Push(ctx_).has_value());
  EXPECT_EQ(RemoteHead(), be->Head(ctx_));
  ExpectFsck(bare_);
  fs::path other = tmp_.Path() / "other";
  auto be2 = CloneInto(other);
  EXPECT_EQ(Read(other / "articles/c/b/article.md"), "# B\n");
  EXPECT_FALSE(fs::exists(other / "articles/c/x.txt"));
}

// A remote on this computer takes a new tip only when it holds everything under it: a pack that
// lacks an object the commit names leaves the branch where it was.
TEST_F(BuiltinRemote, LocalRemoteRefusesHistoryItDoesNotWhollyHold) {
  fs::path mine = tmp_.Path() / "mine";
  auto be = CloneInto(mine);
  std::string before = RemoteHead();
  // A tree naming a blob that is nowhere here, as a lazy download's trees name images left on
  // the server: the push cannot send it.
  std::string ghost(40, '1');
  auto tree = RunProcess(Context(), {.argv = {"git", "-C", mine.string(), "mktree", "--missing"},
                                     .input = "100644 blob " + ghost + "\tghost.txt\n"});
  ASSERT_TRUE(tree && tree->Success());
  std::string treeID = tree->out.substr(0, 40);
  std::string commit = Git(mine, {"commit-tree", treeID, "-p", "HEAD", "-m", "ghost"});
  Git(mine, {"update-ref", "refs/heads/main", commit});
  auto pushed = be->Push(ctx_);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_THAT(pushed.error().Text(), HasSubstr("missing necessary objects"));
  EXPECT_EQ(RemoteHead(), before);
  ExpectFsck(bare_);
}

TEST_F(BuiltinRemote, EmptyRemotesAndAddressesItCannotUse) {
  fs::path emptyBare = tmp_.Path() / "empty.git";
  Git(tmp_.Path(), {"init", "-q", "--bare", emptyBare.string()});
  box_.Set([&](Settings& s) { s.url = emptyBare.string(); });
  fs::path dir = tmp_.Path() / "fresh";
  Builtin be(dir.string(), box_.Func());
  auto empty = be.Clone(ctx_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(*empty);
  EXPECT_EQ(be.Branch(ctx_), "main");
  EXPECT_FALSE(fs::exists(dir / ".git/orvane-clone"));

  // The first push creates the branch.
  Write(dir / "a.txt", "a\n");
  ASSERT_FALSE(be.CommitPaths(ctx_, {"a.txt"}, "a").value_or("").empty());
  ASSERT_TRUE(be.Push(ctx_).has_value());
  EXPECT_EQ(Git(emptyBare, {"rev-parse", "main"}), be.Head(ctx_));

  struct {
    std::string url;
    std::string message;
  } cases[] = {{"ssh://git@host/x.git", "暂不支持 ssh 协议的远端，请使用 https 地址和访问令牌"},
               {"git@host:x.git", "暂不支持 ssh 协议的远端，请使用 https 地址和访问令牌"},
               {"git://host/x.git", "暂不支持 git 协议的远端，请使用 https 地址和访问令牌"},
               {"  ", std::string(ErrNoRemote.Text())}};
  for (const auto& c : cases) {
    box_.Set([&](Settings& s) { s.url = c.url; });
    auto st = be.Fetch(ctx_);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_EQ(st.error().Text(), c.message);
  }
}

// A library started here (not cloned) names its remote for the git program, and a switch of the
// sync address leaves the old remote's tracking refs behind: the next sync runs against the new
// one, which receives the library when it is empty.
TEST_F(BuiltinRemote, ALibraryStartedHereNamesItsRemoteAndFollowsASwitch) {
  fs::path first = tmp_.Path() / "first.git", second = tmp_.Path() / "second.git";
  for (const auto& bare : {first, second})
    Git(tmp_.Path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  box_.Set([&](Settings& s) { s.url = first.string(); });
  fs::path mine = tmp_.Path() / "mine";
  Builtin be(mine.string(), box_.Func());
  ASSERT_TRUE(be.Init(ctx_).has_value());
  Write(mine / "a.txt", "a\n");
  ASSERT_FALSE(be.CommitPaths(ctx_, {"a.txt"}, "a").value_or("").empty());
  ASSERT_TRUE(be.Fetch(ctx_).has_value());
  ASSERT_TRUE(be.Push(ctx_).has_value());
  EXPECT_EQ(Git(first, {"rev-parse", "main"}), be.Head(ctx_));
  EXPECT_EQ(Git(mine, {"config", "remote.origin.url"}), first.string());
  EXPECT_EQ(Git(mine, {"config", "branch.main.remote"}), "origin");
  EXPECT_EQ(Git(mine, {"config", "branch.main.merge"}), "refs/heads/main");
  // The git program works in it as in a clone of its own.
  Git(mine, {"fetch", "-q"});
  EXPECT_EQ(Git(mine, {"rev-parse", "@{upstream}"}), be.Head(ctx_));

  box_.Set([&](Settings& s) { s.url = second.string(); });
  ASSERT_TRUE(be.Fetch(ctx_).has_value());
  EXPECT_EQ(be.Tracking(ctx_), "") << "the old remote's tracking ref stays";
  EXPECT_EQ(Git(mine, {"for-each-ref", "refs/remotes/"}), "");
  ASSERT_TRUE(be.Push(ctx_).has_value());
  EXPECT_EQ(Git(second, {"rev-parse", "main"}), be.Head(ctx_));
  EXPECT_EQ(be.Tracking(ctx_), be.Head(ctx_));
  EXPECT_EQ(Git(mine, {"config", "remote.origin.url"}), second.string());

  // Back to a remote with a history of its own: the next fetch sees it, not the old tracking tip.
  box_.Set([&](Settings& s) { s.url = bare_.string(); });
  ASSERT_TRUE(be.Fetch(ctx_).has_value());
  EXPECT_EQ(be.Tracking(ctx_), RemoteHead());
}

// ---- smart HTTP, from a test host in a network namespace of its own ----

class BuiltinHTTP : public BuiltinRemote {
 protected:
  // Runs body with the remote served at http://198.51.100.10; skips without the rights.
  void Serve(const std::string& user, const std::function<void(testkit::GitHTTPServer&)>& body) {
    bool ran = testkit::InOwnNetwork({"198.51.100.10"}, [&] {
      testkit::GitHTTPServer server(tmp_.Path(), user, "pa55word", "198.51.100.10");
      ASSERT_TRUE(server.Listening());
      box_.Set([&](Settings& s) {
        s.url = server.URL("");
        s.username = user;
        s.token = "pa55word";
      });
      body(server);
    });
    if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
  }
};

TEST_F(BuiltinHTTP, LazyCloneFetchesImagesOnFirstUse) {
  Git(bare_, {"config", "uploadpack.allowFilter", "true"});
  Git(bare_, {"config", "uploadpack.allowAnySHA1InWant", "true"});
  Serve("alice", [&](testkit::GitHTTPServer&) {
    box_.Set([](Settings& s) { s.lazy = true; });
    std::vector<std::tuple<std::string, int64_t, int64_t>> reports;
    std::mutex mu;
    fs::path mine = tmp_.Path() / "mine";
    Builtin be(mine.string(), box_.Func(),
               {.progress = [&](const std::string& phase, int64_t done, int64_t total) {
                 std::lock_guard lock(mu);
                 reports.emplace_back(phase, done, total);
               }});
    auto empty = be.Clone(ctx_);
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_FALSE(*empty);
    EXPECT_EQ(Read(mine / "articles/c/a/article.md"), "# A\n");
    EXPECT_FALSE(fs::exists(mine / "articles/c/a/images/1.png"));
    std::string imageID = Git(seed_, {"rev-parse", "HEAD:articles/c/a/images/1.png"});
    EXPECT_FALSE(HasObject(mine, imageID)) << "the image must not be stored";
    EXPECT_TRUE(be.Dirty(ctx_, {}).empty());
    EXPECT_EQ(std::get<0>(reports.front()), "连接服务器");
    // Plain git reads it as a partial clone: nothing broken, nothing changed in the work tree.
    EXPECT_EQ(Git(mine, {"config", "remote.origin.promisor"}), "true");
    ExpectFsck(mine);
    EXPECT_EQ(Git(mine, {"status", "--porcelain"}), "");

    // A reader gets the image from the server; Ensure writes it into the work tree.
    auto image = be.ReadFile(ctx_, "HEAD", "articles/c/a/images/1.png");
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    EXPECT_EQ(image->value_or(""), "image one");
    EXPECT_EQ(be.Ensure(ctx_, {"articles/c/a"}).value_or(-1), 1);
    EXPECT_EQ(Read(mine / "articles/c/a/images/1.png"), "image one");

    // A later lazy fetch brings text but leaves new images on the server.
    SeedPush("articles/c/b/article.md", "# B\n");
    SeedPush("articles/c/b/images/2.png", "image two");
    ASSERT_TRUE(be.Fetch(ctx_).has_value());
    ASSERT_TRUE(be.FastForward(ctx_, be.Tracking(ctx_)).has_value());
    EXPECT_EQ(Read(mine / "articles/c/b/article.md"), "# B\n");
    EXPECT_FALSE(fs::exists(mine / "articles/c/b/images/2.png"));
    EXPECT_FALSE(fs::exists(mine / ".git/orvane-nolazy"));
    ExpectFsck(mine);
    EXPECT_EQ(Git(mine, {"status", "--porcelain"}), "");

    // Our own commit goes up without the image we never had.
    Write(mine / "mine.txt", "mine\n");
    ASSERT_FALSE(be.CommitPaths(ctx_, {"mine.txt", "articles"}, "mine").value_or("").empty());
    ASSERT_TRUE(be.Push(ctx_).has_value());
    EXPECT_EQ(RemoteHead(), be.Head(ctx_));
    ExpectFsck(bare_);
  });
}

// A server that refuses objects asked by id: the first lazy fetch turns lazy mode off for
// good and downloads everything.
TEST_F(BuiltinHTTP, ServerRefusingObjectsByIDEndsLazyMode) {
  Git(bare_, {"config", "uploadpack.allowFilter", "true"});
  Serve("alice", [&](testkit::GitHTTPServer& server) {
    // As strict hosts do: only the advertised tip may be asked for.
    std::string tip = RemoteHead();
    server.SetIntercept(
        [tip](const std::string& path, const std::string& body) -> std::optional<std::string> {
          if (!path.ends_with("/git-upload-pack") || body.find("want " + tip) != std::string::npos)
            return std::nullopt;
          return smart::Pkt("ERR upload-pack: not our ref\n");
        });
    box_.Set([](Settings& s) { s.lazy = true; });
    fs::path mine = tmp_.Path() / "mine";
    Builtin be(mine.string(), box_.Func());
    auto cloned = be.Clone(ctx_);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().Text();
    EXPECT_EQ(Read(mine / "notes.txt"), "first\n");
    EXPECT_EQ(Read(mine / ".git/orvane-nolazy"), "server does not allow fetching blobs by id\n");
    ExpectFsck(mine);
  });
}

TEST_F(BuiltinHTTP, RefusedLoginAndRefusedPushAreFailures) {
  Serve("alice", [&](testkit::GitHTTPServer&) {
    fs::path mine = tmp_.Path() / "mine";
    auto be = CloneInto(mine);
    box_.Set([](Settings& s) { s.token = "wrong"; });
    auto auth = be->Fetch(ctx_);
    ASSERT_FALSE(auth.has_value());
    EXPECT_TRUE(auth.error().Is(ErrAuth)) << auth.error().Text();
    box_.Set([](Settings& s) { s.token = "pa55word"; });

    fs::path hook = bare_ / "hooks/pre-receive";
    Write(hook, "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    Write(mine / "x.txt", "x\n");
    ASSERT_FALSE(be->CommitPaths(ctx_, {"x.txt"}, "x").value_or("").empty());
    std::string before = RemoteHead();
    auto refused = be->Push(ctx_);
    ASSERT_FALSE(refused.has_value());
    // The hook's refusal is the server's own decision, told in its words; no pull changes it.
    EXPECT_TRUE(refused.error().Is(ErrPushRefused)) << refused.error().Text();
    EXPECT_FALSE(refused.error().Is(ErrRejected)) << refused.error().Text();
    EXPECT_EQ(refused.error().Text(), "远端拒绝了推送（pre-receive hook declined：no pushes today）");
    EXPECT_EQ(RemoteHead(), before);
    EXPECT_NE(be->Tracking(ctx_), be->Head(ctx_));
  });
}

// ---- crashes ----

// Each run kills a forked child at a random step of a switch or a restore; the next engine on
// the repository must find a work tree that matches its branch. ORVANE_LONG_TESTS=1 runs 50
// kill points per operation instead of a handful.
class BuiltinCrash : public BuiltinRemote {
 protected:
  int Runs() const {
    const char* v = std::getenv("ORVANE_LONG_TESTS");
    return v && std::string_view(v) == "1" ? 50 : 4;
  }
  // mine at the seed's first commit, with a second commit (many files changed) fetched.
  void Prepare() {
    Git(seed_, {"pull", "-q", "--no-rebase", "origin", "main"});
    for (int i = 0; i < 30; ++i) Write(seed_ / fmt::format("f/{:02}.txt", i), fmt::format("before {}\n", i));
    SeedPush("notes.txt", "before\n");
    from_ = RemoteHead();
    for (int i = 0; i < 30; ++i) {
      if (i % 5 == 0)
        fs::remove(seed_ / fmt::format("f/{:02}.txt", i));
      else
        Write(seed_ / fmt::format("f/{:02}.txt", i), fmt::format("after {}\n", i));
      Write(seed_ / fmt::format("g/{:02}.txt", i), "new\n");
    }
    SeedPush("notes.txt", "after\n");
    to_ = RemoteHead();
    mine_ = tmp_.Path() / fmt::format("mine{}", ++copies_);
    auto be = CloneInto(mine_);
    Git(mine_, {"update-ref", "refs/heads/main", from_});
    fs::remove_all(mine_ / "f");
    fs::remove_all(mine_ / "g");
    Git(mine_, {"read-tree", "-u", "--reset", from_});
    ASSERT_TRUE(Builtin(mine_.string(), box_.Func()).Dirty(ctx_, {}).empty());
  }
  // Runs op in a child that dies at the k-th crash point.
  void KillAt(int k, const std::function<void(Builtin&)>& op) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int n = 0;
      Builtin be(mine_.string(), box_.Func(), {.crashPoint = [&](std::string_view) {
                   if (++n == k) ::kill(::getpid(), SIGKILL);
                 }});
      op(be);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  void ExpectWorkTreeMatchesBranch() {
    Builtin be(mine_.string(), box_.Func());
    std::string head = be.Head(ctx_);
    EXPECT_TRUE(head == from_ || head.size() == 40) << head;
    EXPECT_TRUE(be.Dirty(ctx_, {}).empty()) << fmt::format("{}", fmt::join(be.Dirty(ctx_, {}), ", "));
    EXPECT_FALSE(fs::exists(mine_ / ".git/orvane-journal"));
    ExpectFsck(mine_);
  }

  fs::path mine_;
  std::string from_, to_;
  int copies_ = 0;
  std::mt19937 rng_{20261214};
  // The first runs stop right after the journal and right after the branch moved; later ones
  // anywhere in the file writes.
  int KillPoint(int run, int last) {
    if (run < 2) return run + 1;
    return std::uniform_int_distribution<int>(1, last)(rng_);
  }
};

TEST_F(BuiltinCrash, KilledFastForwardIsFinishedByTheNextOpen) {
  for (int run = 0; run < Runs(); ++run) {
    SCOPED_TRACE(run);
    Prepare();
    KillAt(KillPoint(run, 120), [&](Builtin& be) { (void)be.FastForward(ctx_, to_); });
    ExpectWorkTreeMatchesBranch();
  }
}

TEST_F(BuiltinCrash, KilledMergeIsFinishedByTheNextOpen) {
  for (int run = 0; run < Runs(); ++run) {
    SCOPED_TRACE(run);
    Prepare();
    KillAt(KillPoint(run, 120), [&](Builtin& be) {
      auto changes = be.Changes(ctx_, from_, to_);
      if (!changes) ::_exit(3);
      std::vector<Op> ops;
      for (const auto& c : *changes)
        ops.push_back({.path = c.path, .remove = c.status == 'D', .hash = c.newHash});
      (void)be.CommitMerge(ctx_, from_, to_, ops, "merge");
    });
    ExpectWorkTreeMatchesBranch();
  }
}

// A restore writes each file whole: after a kill every file holds either its edit or HEAD's
// content, and the next restore finishes the job.
TEST_F(BuiltinCrash, KilledRestoreLeavesWholeFiles) {
  for (int run = 0; run < Runs(); ++run) {
    SCOPED_TRACE(run);
    Prepare();
    for (int i = 0; i < 30; ++i) Write(mine_ / fmt::format("f/{:02}.txt", i), "local edit\n");
    KillAt(std::uniform_int_distribution<int>(1, 60)(rng_),
           [&](Builtin& be) { (void)be.Restore(ctx_, {"f"}); });
    for (int i = 0; i < 30; ++i) {
      std::string text = Read(mine_ / fmt::format("f/{:02}.txt", i));
      EXPECT_TRUE(text == "local edit\n" || text == fmt::format("before {}\n", i)) << text;
    }
    Builtin be(mine_.string(), box_.Func());
    ASSERT_TRUE(be.Restore(ctx_, {"f"}).has_value());
    ExpectWorkTreeMatchesBranch();
  }
}

}  // namespace
}  // namespace orvane::gitx
