#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "base/file.h"
#include "gitx/builtin.h"
#include "gitx/exec.h"
#include "gitx/loose.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"
#include "textutil/hash.h"

namespace orvane::gitx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Capture = testkit::LogCapture;

// Runs git in a folder for test setup; fails the test on error.
std::string Sh(const fs::path& dir, const std::string& cmd) {
  std::string full = "cd '" + dir.string() + "' && " + cmd + " 2>&1";
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// How many times the engine ran `git <cmd>` successfully.
int GitRuns(const Capture& log, std::string_view cmd) {
  int n = 0;
  for (const auto& record : log.All("git command")) {
    for (const auto& attr : record.attrs) {
      const auto* value = std::get_if<std::string>(&attr.value);
      if (attr.key == "cmd" && value && *value == cmd) ++n;
    }
  }
  return n;
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("orvane-gitx-{}-{}", ::getpid(), counter++);
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
    // Tests never read the developer's own git configuration.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    Sh(Lib(), "git init -q -b main");
    log_ = std::make_shared<Capture>();
    engine_ = std::make_unique<Exec>(
        Lib().string(), [this] { return settings_; }, logx::Log(log_));
  }
  void TearDown() override {
    engine_.reset();  // a maintenance run it started in the background ends first
    fs::remove_all(root_);
  }

  fs::path Lib() const { return root_ / "lib"; }
  // A second repository beside the library, staged and committed by git itself, whose first
  // commit is made, as the library's, of base (a shell command run in both).
  fs::path TwinWithBase(const std::string& base) {
    fs::path twin = root_ / "twin";
    fs::create_directories(twin);
    Sh(twin, "git init -q -b main");
    for (const fs::path& repo : {Lib(), twin})
      Sh(repo, base + " && git add -A && git -c user.name=O -c user.email=o@x commit -q -m base");
    return twin;
  }
  // One step of a comparison with the twin: a change made in both repositories, and the paths
  // committed.
  struct TwinStep {
    std::string what;
    std::string change;
    std::vector<std::string> paths;
  };
  std::string Commit(const std::vector<std::string>& paths, const std::string& msg) {
    auto id = engine_->CommitPaths(ctx_, paths, msg);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
  void AddRemote() {
    Sh(root_, "git init -q --bare -b main remote.git");
    Sh(Lib(), "git remote add origin '" + (root_ / "remote.git").string() + "'");
  }

  static inline int counter = 0;
  fs::path root_;
  Settings settings_;
  std::shared_ptr<Capture> log_;
  std::unique_ptr<Exec> engine_;
  Context ctx_;
};

TEST_F(GitTest, CommitsExactlyTheGivenLiteralPaths) {
  Write(Lib() / "Py[2024]tips" / "a.md", "a");
  Write(Lib() / "Py2tips" / "b.md", "b");  // would match the bracket pattern if paths were globs
  Write(Lib() / "other.md", "o");
  std::string id = Commit({"Py[2024]tips"}, "feat: 收藏 a");
  EXPECT_EQ(id.size(), 40u) << "a full commit id";
  EXPECT_EQ(Sh(Lib(), "git show --name-only --format= HEAD"), "Py[2024]tips/a.md\n");
  EXPECT_THAT(engine_->Dirty(ctx_, {}), ElementsAre("Py2tips/", "other.md"));
  // Nothing changed among the paths: no commit, empty id, no error.
  EXPECT_EQ(Commit({"Py[2024]tips"}, "again"), "");
  // No configured user: the fallback identity.
  EXPECT_EQ(Sh(Lib(), "git log -1 --format=%an"), "Orvane\n");
  EXPECT_EQ(engine_->LastCommit(ctx_).subject, "feat: 收藏 a");

  settings_.authorName = "Ann";
  settings_.authorEmail = "ann@example.org";
  Write(Lib() / "other.md", "o2");
  Commit({"other.md"}, "chore: x");
  EXPECT_EQ(Sh(Lib(), "git log -1 --format='%an <%ae>'"), "Ann <ann@example.org>\n");
}

TEST_F(GitTest, HistoryAndChanges) {
  EXPECT_TRUE(engine_->Log(ctx_, 0)->empty());
  EXPECT_EQ(engine_->Head(ctx_), "");
  Write(Lib() / "a.txt", "1");
  Write(Lib() / "b.txt", "1");
  Commit({"a.txt", "b.txt"}, "first\n\nbody text");
  std::string first = engine_->Head(ctx_);
  Write(Lib() / "a.txt", "2");
  fs::remove(Lib() / "b.txt");
  fs::create_symlink("a.txt", Lib() / "c.txt");
  Commit({"a.txt", "b.txt", "c.txt"}, "second");
  // b.txt becomes a symbolic link: a type change is a modification.
  fs::remove(Lib() / "c.txt");
  Write(Lib() / "c.txt", "now a file");
  Commit({"c.txt"}, "third");
  std::string head = engine_->Head(ctx_);

  auto log = engine_->Log(ctx_, 0).value();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].subject, "first");
  EXPECT_EQ(log[2].body, "body text");
  EXPECT_EQ(log[0].parents, 1);

  auto all = engine_->Changes(ctx_, "", first).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, 'A');
  EXPECT_EQ(all[0].oldHash, "");
  EXPECT_EQ(all[0].newMode, "100644");

  auto changes = engine_->Changes(ctx_, first, head).value();
  std::vector<std::string> summary;
  for (auto& c : changes) summary.push_back(std::string(1, c.status) + " " + c.path);
  EXPECT_THAT(summary, ElementsAre("M a.txt", "D b.txt", "A c.txt"));

  auto prev = log[1].hash;
  auto typeChange = engine_->Changes(ctx_, prev, head).value();
  ASSERT_EQ(typeChange.size(), 1u);
  EXPECT_EQ(typeChange[0].status, 'M');

  EXPECT_EQ(engine_->ReadFile(ctx_, first, "a.txt").value(), std::optional<std::string>("1"));
  EXPECT_EQ(engine_->ReadFile(ctx_, first, "missing.txt").value(), std::nullopt);
  auto ab = engine_->CountAheadBehind(ctx_, head, first).value();
  EXPECT_EQ(ab.ahead, 2);
  EXPECT_EQ(ab.behind, 0);
  EXPECT_EQ(engine_->CountAheadBehind(ctx_, "", first)->ahead, 0);
}

TEST_F(GitTest, MergeCommitAppliesOpsWithoutTouchingTheIndex) {
  Write(Lib() / "keep.txt", "k");
  Write(Lib() / "gone.txt", "g");
  Commit({"keep.txt", "gone.txt"}, "base");
  std::string base = engine_->Head(ctx_);
  Sh(Lib(),
     "git checkout -q -b theirs && echo t > t.txt && git add t.txt && "
     "git -c user.name=x -c user.email=x@y commit -qm theirs && git checkout -q main");
  std::string theirs = Trim(Sh(Lib(), "git rev-parse theirs"));
  Write(Lib() / "mine.txt", "m");
  Commit({"mine.txt"}, "mine");
  std::string ours = engine_->Head(ctx_);

  auto bad = engine_->CommitMerge(ctx_, ours, theirs, {{.path = "a\nb", .content = "x"}}, "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "不支持的路径：\"a\\nb\"");
  EXPECT_EQ(engine_->Head(ctx_), ours);

  // Something staged in the repository's own index: a merge built in that index would lose it.
  Write(Lib() / "staged.txt", "s");
  Sh(Lib(), "git add staged.txt");

  std::vector<Op> ops = {{.path = "gone.txt", .remove = true},
                         {.path = "t.txt", .content = "t\n"},
                         {.path = "new dir/n.txt", .content = "new"}};
  auto id = engine_->CommitMerge(ctx_, ours, theirs, ops, "merge: 同步云端更新（x）");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(engine_->Head(ctx_), *id);
  EXPECT_EQ(engine_->Log(ctx_, 1).value()[0].parents, 2);
  EXPECT_FALSE(fs::exists(Lib() / "gone.txt"));
  EXPECT_EQ(ReadFile(Lib() / "new dir" / "n.txt").value(), "new");
  EXPECT_EQ(Sh(Lib(), "git diff --cached --name-only"), "staged.txt\n");
  EXPECT_EQ(Sh(Lib(), "git ls-files --error-unmatch t.txt staged.txt mine.txt"),
            "mine.txt\nstaged.txt\nt.txt\n");
  EXPECT_EQ(engine_->Dirty(ctx_, {}), std::vector<std::string>{"staged.txt"});
  // The private index lives in the repository's own folder and is gone afterwards.
  ASSERT_TRUE(fs::is_directory(Lib() / ".git" / "orvane-tmp"));
  EXPECT_TRUE(fs::is_empty(Lib() / ".git" / "orvane-tmp"));
  (void)base;
}

TEST_F(GitTest, RemoteOperations) {
  Write(Lib() / "a.txt", "1");
  Commit({"a.txt"}, "first");
  EXPECT_TRUE(IsError(engine_->Fetch(ctx_).error(), ErrNoRemote));
  EXPECT_TRUE(IsError(engine_->Push(ctx_).error(), ErrNoRemote));

  AddRemote();
  settings_.remote = "-evil";  // never reaches a command line
  settings_.branch = "main";
  ASSERT_TRUE(engine_->Push(ctx_)) << engine_->Push(ctx_).error().Text();
  EXPECT_EQ(Trim(Sh(root_ / "remote.git", "git rev-parse main")), engine_->Head(ctx_));

  // Someone else pushes first: our push is rejected, then fetch shows their tip.
  Sh(root_,
     "git clone -q remote.git other && cd other && echo x > b.txt && git add b.txt && "
     "git -c user.name=o -c user.email=o@o commit -qm other && git push -q origin main");
  Write(Lib() / "a.txt", "2");
  Commit({"a.txt"}, "second");
  auto pushed = engine_->Push(ctx_);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(IsError(pushed.error(), ErrRejected));
  EXPECT_FALSE(IsError(pushed.error(), ErrAuth));
  EXPECT_THAT(pushed.error().Text(), HasSubstr("（git push"));
  ASSERT_TRUE(engine_->Fetch(ctx_));
  EXPECT_EQ(engine_->Tracking(ctx_), Trim(Sh(root_ / "remote.git", "git rev-parse main")));
}

// A path that is gone: its removal is committed when git knows it (even when an interrupted
// commit already staged the removal), and it is left out when git never knew it.
TEST_F(GitTest, VanishedPathsCommitTheirRemovalOrNothing) {
  Write(Lib() / "kept.md", "k");
  Write(Lib() / "gone" / "a.md", "a");
  Write(Lib() / "staged" / "b.md", "b");
  Commit({"kept.md", "gone", "staged"}, "first");
  fs::remove_all(Lib() / "gone");
  fs::remove_all(Lib() / "staged");
  Sh(Lib(), "git add -A -- staged");  // a commit killed between its add and its commit
  Write(Lib() / "kept.md", "k2");

  std::string id = Commit({"kept.md", "gone", "staged", "never-there"}, "second");
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(Sh(Lib(), "git show --name-status --format= HEAD"), "D\tgone/a.md\nM\tkept.md\nD\tstaged/b.md\n");
  EXPECT_EQ(Commit({"never-there"}, "third"), "") << "nothing to commit is no error";
  EXPECT_EQ(Sh(Lib(), "git status --porcelain"), "");
}

// A scoped commit holds exactly its paths: what else the index holds stays staged, and with
// nothing else staged the commit is the same.
TEST_F(GitTest, ScopedCommitHoldsOnlyItsPaths) {
  Write(Lib() / "a.md", "a");
  Commit({"a.md"}, "first");
  Write(Lib() / "other.md", "o");
  Sh(Lib(), "git add other.md");
  Write(Lib() / "a.md", "a2");
  Write(Lib() / "dir" / "b.md", "b");
  Commit({"a.md", "dir"}, "second");
  EXPECT_EQ(Sh(Lib(), "git show --name-status --format= HEAD"), "M\ta.md\nA\tdir/b.md\n");
  EXPECT_EQ(Sh(Lib(), "git diff --cached --name-only"), "other.md\n");

  Sh(Lib(), "git reset -q -- other.md");
  Write(Lib() / "dir" / "c.md", "c");
  Write(Lib() / "dir2" / "d.md", "d");
  Commit({"dir/"}, "third");
  EXPECT_EQ(Sh(Lib(), "git show --name-status --format= HEAD"), "A\tdir/c.md\n");
  EXPECT_EQ(Sh(Lib(), "git log -1 --format=%s"), "third\n");
  EXPECT_EQ(Sh(Lib(), "git status --porcelain"), "?? dir2/\n?? other.md\n");
}

// When the scoped commit fails, nothing else of the index is committed in its place.
TEST_F(GitTest, AFailedScopedCommitIsReportedNotWidened) {
  Write(Lib() / "a.txt", "a");
  Commit({"a.txt"}, "first");
  Write(Lib() / "a.txt", "a2");
  Write(Lib() / "unrelated.txt", "u");
  Sh(Lib(), "git add unrelated.txt");
  // A merge in progress refuses every partial commit.
  Sh(Lib(), "git rev-parse HEAD > .git/MERGE_HEAD");
  std::string head = Trim(Sh(Lib(), "git rev-parse HEAD"));

  auto id = engine_->CommitPaths(ctx_, {"a.txt"}, "second");
  EXPECT_FALSE(id);
  EXPECT_EQ(Trim(Sh(Lib(), "git rev-parse HEAD")), head);
  EXPECT_EQ(Sh(Lib(), "git diff --cached --name-only"), "a.txt\nunrelated.txt\n");
}

TEST_F(GitTest, WaitsForABusyLockFile) {
  Write(Lib() / "a.txt", "1");
  Write(Lib() / ".git" / "index.lock", "");
  // The lock goes only once a git run has met it and given up (git's own trace says so), so a
  // slow machine cannot start the first run after the lock is already gone.
  fs::path trace = root_ / "trace2.json";
  ::setenv("GIT_TRACE2_EVENT", trace.c_str(), 1);
  std::jthread unlock([&] {
    auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(trace);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(R"("event":"exit")") != std::string::npos &&
          text.find(R"("code":128)") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::remove(Lib() / ".git" / "index.lock");
  });
  EXPECT_EQ(Commit({"a.txt"}, "first").size(), 40u);
  unlock.join();
  ::unsetenv("GIT_TRACE2_EVENT");
  EXPECT_TRUE(log_->Has("git waited for the repository lock"));
  EXPECT_FALSE(log_->Has("git command failed"));
}

// A git that fails its first runs of one command the way a busy or refusing repository does,
// then hands over to the real program.
class FlakyGit {
 public:
  FlakyGit(const fs::path& dir, const std::string& cmd, int times, const std::string& text,
           const std::string& sleep = "")
      : dir_(dir), path_(::getenv("PATH") ? ::getenv("PATH") : "") {
    std::string real = Trim(Sh(dir, "command -v git"));
    fs::create_directories(dir / "bin");
    Write(dir / "bin" / "git",
          "#!/bin/sh\n"
          "if [ \"$3\" = \"$ORVANE_FAKE_CMD\" ]; then\n"
          "  n=$(cat \"$ORVANE_FAKE_COUNT\" 2>/dev/null || echo 0); n=$((n+1))\n"
          "  echo $n > \"$ORVANE_FAKE_COUNT\"\n"
          "  if [ $n -le $ORVANE_FAKE_TIMES ]; then\n"
          "    [ -n \"$ORVANE_FAKE_SLEEP\" ] && exec sleep \"$ORVANE_FAKE_SLEEP\"\n"
          "    printf '%s\\n' \"$ORVANE_FAKE_TEXT\" >&2; exit 1\n"
          "  fi\n"
          "fi\n"
          "exec '" +
              real + "' \"$@\"\n");
    fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
    ::setenv("ORVANE_FAKE_CMD", cmd.c_str(), 1);
    ::setenv("ORVANE_FAKE_TIMES", std::to_string(times).c_str(), 1);
    ::setenv("ORVANE_FAKE_TEXT", text.c_str(), 1);
    ::setenv("ORVANE_FAKE_SLEEP", sleep.c_str(), 1);
    ::setenv("ORVANE_FAKE_COUNT", (dir / "count").c_str(), 1);
    ::setenv("PATH", ((dir / "bin").string() + ":" + path_).c_str(), 1);
  }
  ~FlakyGit() {
    ::setenv("PATH", path_.c_str(), 1);
    for (const char* v : {"ORVANE_FAKE_CMD", "ORVANE_FAKE_TIMES", "ORVANE_FAKE_TEXT", "ORVANE_FAKE_SLEEP",
                          "ORVANE_FAKE_COUNT"}) {
      ::unsetenv(v);
    }
    fs::remove_all(dir_ / "bin");
    fs::remove(dir_ / "count");
  }
  int Runs() const { return std::atoi(Trim(ReadFile(dir_ / "count").value_or("0")).c_str()); }

 private:
  fs::path dir_;
  std::string path_;
};

TEST_F(GitTest, RefRacesAreRetriedRemoteRefusalsAreRejectionsAndTheCallersLimitIsATimeout) {
  Write(Lib() / "a.txt", "1");
  Commit({"a.txt"}, "first");
  AddRemote();
  settings_.branch = "main";
  {
    // Another fetch in the same clone moved the remote-tracking reference under ours.
    FlakyGit git(root_, "fetch", 2,
                 "error: cannot lock ref 'refs/remotes/origin/main': is at 1111 but expected 2222");
    auto fetched = engine_->Fetch(ctx_);
    EXPECT_TRUE(fetched) << fetched.error().Text();
    EXPECT_EQ(git.Runs(), 3);
    EXPECT_TRUE(log_->Has("git waited for the repository lock"));
    EXPECT_FALSE(log_->Has("git command failed"));
  }
  {
    // The remote's own refusal is its answer: no retry here; the sync run pulls and pushes again.
    FlakyGit git(root_, "push", 1,
                 " ! [remote rejected] main -> main (failed to update ref)\nerror: failed to push some refs");
    auto pushed = engine_->Push(ctx_);
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(IsError(pushed.error(), ErrRejected)) << pushed.error().Text();
    EXPECT_EQ(git.Runs(), 1);
  }
  {
    FlakyGit git(root_, "fetch", 1, "", "30");
    auto fetched = engine_->Fetch(ctx_.WithTimeout(std::chrono::milliseconds(300)));
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(IsError(fetched.error(), ErrDeadlineExceeded)) << fetched.error().Text();
    EXPECT_TRUE(log_->Has("git command timed out"));
  }
  {
    // The same limit running out while the remote's address is looked up is still a time-out,
    // not a missing remote.
    FlakyGit git(root_, "remote", 1, "", "30");
    auto fetched = engine_->Fetch(ctx_.WithTimeout(std::chrono::milliseconds(300)));
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(IsError(fetched.error(), ErrDeadlineExceeded)) << fetched.error().Text();
    EXPECT_FALSE(IsError(fetched.error(), ErrNoRemote)) << fetched.error().Text();
  }
  {
    // The caller giving up while git runs is a cancellation, told by its kind.
    FlakyGit git(root_, "fetch", 1, "", "30");
    Context cancellable = ctx_.WithCancel();
    std::jthread stop([&] {
      if (testkit::WaitFor([&] { return git.Runs() >= 1; })) cancellable.Cancel();
    });
    auto fetched = engine_->Fetch(cancellable);
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(IsError(fetched.error(), ErrCanceled)) << fetched.error().Text();
  }
}

// Whether the library is a repository is asked of git once, not for every commit; a git folder
// gone since is noticed, and one that came back.
TEST_F(GitTest, ARepositoryIsAskedForOnceAndItsGoingNoticed) {
  EXPECT_TRUE(engine_->IsRepo(ctx_));
  int asked = GitRuns(*log_, "rev-parse");
  EXPECT_TRUE(engine_->IsRepo(ctx_));
  EXPECT_EQ(GitRuns(*log_, "rev-parse"), asked);
  fs::rename(Lib() / ".git", root_ / "away.git");
  EXPECT_FALSE(engine_->IsRepo(ctx_));
  fs::rename(root_ / "away.git", Lib() / ".git");
  EXPECT_TRUE(engine_->IsRepo(ctx_));
}

TEST_F(GitTest, LeftoverTemporaryIndexesAreRemovedAtStart) {
  Write(Lib() / "a.txt", "1");
  Commit({"a.txt"}, "first");
  fs::path tmp = Lib() / ".git" / "orvane-tmp";
  ASSERT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms::owner_all);
  Write(tmp / "orvane-index-abc123", "left by a killed merge");
  Write(tmp / "other", "not ours to remove");
  Exec again(Lib().string(), {}, {});
  EXPECT_FALSE(fs::exists(tmp / "orvane-index-abc123"));
  EXPECT_TRUE(fs::exists(tmp / "other"));
}

// A commit of the paths is the very commit `git commit -m` makes of the same index (same id at
// the same time and identity, so the same tree, parent, people and cleaned message), with the
// same reflog line and nothing left staged.
TEST_F(GitTest, ACommitOfThePathsIsTheCommitGitWouldMake) {
  ::setenv("GIT_AUTHOR_DATE", "1700000000 +0800", 1);
  ::setenv("GIT_COMMITTER_DATE", "1700000000 +0800", 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("GIT_AUTHOR_DATE");
      ::unsetenv("GIT_COMMITTER_DATE");
    }
  } unset;
  fs::path twin = root_ / "twin";
  fs::create_directories(twin);
  Sh(twin, "git init -q -b main");
  for (const fs::path& dir : {Lib(), twin}) {
    Write(dir / "base.md", "b");
    Sh(dir, "git add base.md && git -c user.name=Orvane -c user.email=orvane@localhost commit -q -m base");
  }
  ASSERT_EQ(Sh(Lib(), "git rev-parse HEAD"), Sh(twin, "git rev-parse HEAD"));
  const std::vector<std::string> messages = {
      "feat: 收藏 标题",
      "  lead  \n\n\n\nbody line\t \n\n",
      "title\r\n\r\nbody\r\n",
      "\n\n  \nsubject after blank lines",
      "# not a comment with -m\n\nbody",
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    std::string dir = fmt::format("articles/cat/a{}", i);
    for (const fs::path& repo : {Lib(), twin}) {
      Write(repo / dir / "article.md", fmt::format("text {}", i));
      Write(repo / "index.json", fmt::format("{{\"n\": {}}}", i));
    }
    std::string id = Commit({dir, "index.json"}, messages[i]);
    Write(twin / "message.txt", messages[i]);
    Sh(twin, "git add -A -- " + dir +
                 " index.json && "
                 "git -c user.name=Orvane -c user.email=orvane@localhost commit -q -F message.txt && rm "
                 "message.txt");
    EXPECT_EQ(id + "\n", Sh(twin, "git rev-parse HEAD"));
    EXPECT_EQ(Sh(Lib(), "git reflog -1 --format=%gs"), Sh(twin, "git reflog -1 --format=%gs"));
    EXPECT_EQ(Sh(Lib(), "git status --porcelain"), "");
  }
}

// A large file that changes a little between versions, given in memory and read from the file:
// every version's object is the one git would store under the same id, intact, and most of its
// compressed bytes come from the version before.
TEST_F(GitTest, LargeBlobsAreGitsObjectsAndReuseTheLastVersion) {
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i)
    text += fmt::format("    {{\"title\": \"entry {}\", \"n\": {}}},\n", i, i * 7);
  struct Version {
    std::string_view what;
    std::function<void(std::string&)> edit;
    bool reuses;
  };
  const std::vector<Version> versions = {
      {"first", [](std::string&) {}, false},
      {"same again", [](std::string&) {}, true},
      {"insertion near the start", [](std::string& t) { t.insert(100, "inserted line\n"); }, true},
      {"change in the middle", [](std::string& t) { t[t.size() / 2] = '#'; }, true},
      {"range removed", [](std::string& t) { t.erase(t.size() / 3, 200000); }, true},
      {"appended", [](std::string& t) { t += "appended\n"; }, true},
      {"shorter than a piece", [](std::string& t) { t.resize(1000); }, false},
      {"empty", [](std::string& t) { t.clear(); }, false},
  };
  // Two stores of their own, so that each version's object is written by the one that reads the
  // file too (an object already there is not written again).
  ObjectWriter blobs(Lib() / ".git" / "objects");
  ObjectWriter files(Lib() / ".git" / "objects-from-files");
  for (const auto& v : versions) {
    SCOPED_TRACE(v.what);
    v.edit(text);
    Write(Lib() / "big.json", text);
    size_t reusedBefore = blobs.Reused(), fileReusedBefore = files.Reused();
    auto id = blobs.WriteBlob("big.json", text);
    ASSERT_TRUE(id) << id.error().Text();
    auto fromFile = files.WriteBlobFile("big.json", Lib() / "big.json");
    ASSERT_TRUE(fromFile) << fromFile.error().Text();
    EXPECT_EQ(*fromFile, *id);
    EXPECT_EQ(*id + "\n", Sh(Lib(), "git hash-object big.json"));
    EXPECT_TRUE(Sh(Lib(), "git cat-file blob " + *id + " | cmp - big.json").empty());
    std::string object = id->substr(0, 2) + "/" + id->substr(2);
    EXPECT_EQ(ReadFile(Lib() / ".git" / "objects" / object).value(),
              ReadFile(Lib() / ".git" / "objects-from-files" / object).value());
    if (v.reuses) {
      EXPECT_GT(blobs.Reused() - reusedBefore, text.size() * 9 / 10);
      EXPECT_EQ(files.Reused() - fileReusedBefore, blobs.Reused() - reusedBefore);
    }
  }
  // Every loose object (not only those reachable) is read and checked.
  EXPECT_EQ(Sh(Lib(), "git fsck --strict --no-dangling 2>&1 | grep -v '^notice' || true"), "");
}

// The loose object of a large blob as a single thread makes it, written out plainly: the bytes
// cut where a rolling hash of the last 64 bytes has its top 16 bits clear, into pieces of 16 to
// 256 KiB; each piece compressed on its own and ended on a byte boundary; all of them behind
// zlib's header and the compressed object header, then a final empty block and the checksum.
const std::array<uint64_t, 256>& OneThreadGear() {
  static const std::array<uint64_t, 256> kGear = [] {
    std::array<uint64_t, 256> gear{};
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& v : gear) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
    return gear;
  }();
  return kGear;
}

std::string OneThreadObject(std::string_view content) {
  constexpr size_t kMin = 16 << 10, kMax = 256 << 10;
  const auto& gear = OneThreadGear();
  auto deflated = [](std::string_view in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  const std::string header = fmt::format("blob {}", content.size()) + '\0';
  std::string out = "\x78\x01" + deflated(header);
  uLong adler = adler32(1, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  adler = adler32(adler, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  while (!content.empty()) {
    size_t end = std::min(content.size(), kMax), length = end;
    uint64_t h = 0;
    for (size_t i = kMin - 64; end > kMin && i < end; ++i) {
      h = (h << 1) + gear[static_cast<uint8_t>(content[i])];
      if (i + 1 >= kMin && (h >> 48) == 0) {
        length = i + 1;
        break;
      }
    }
    out += deflated(content.substr(0, length));
    content.remove_prefix(length);
  }
  out += std::string("\x03\x00", 2);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
  return out;
}

// Made on several threads, a large blob's loose object is byte for byte the one a single thread
// makes, whether its bytes are in memory, read from the file or fed in runs of any length, over
// versions of random text with random edits: pieces kept from the version before, pieces
// repeated within one version, runs with no cut at all, a version small enough for one thread.
TEST_F(GitTest, LargeBlobsAreTheObjectsOneThreadMakes) {
  std::mt19937 rng(20261218);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> words = {"title", "entry", "url", "tags", "分类",
                                          "note",  "{",     "}",   "\n",   ", "};
  auto randomText = [&](size_t n) {
    std::string t;
    while (t.size() < n) {
      t += below(50) == 0 ? fmt::format("{}", rng()) : words[below(words.size())];
      t += ' ';
    }
    return t;
  };
  const std::vector<std::function<void(std::string&)>> edits = {
      [&](std::string& t) { t.insert(below(t.size()), randomText(below(300) + 1)); },
      [&](std::string& t) { t.erase(below(t.size() / 2), below(400000) + 1); },
      [&](std::string& t) { t[below(t.size())] ^= 1; },
      [&](std::string& t) {  // a long run repeated further on: the same pieces twice in one version
        size_t from = below(t.size() / 2);
        t.insert(t.size() / 2 + below(t.size() / 2), t.substr(from, 600000));
      },
      [&](std::string& t) { t.insert(below(t.size()), std::string(700000, 'a')); },  // never cut by the hash
      [&](std::string& t) { t.append(randomText(below(5000) + 1)); },
  };
  // 64 bytes whose hash calls for a cut, put where a piece is one byte short of its shortest or
  // longest, or just that long: only the second and the last of these cut at the window.
  std::string window;
  for (uint64_t h = ~uint64_t{0}; (h >> 48) != 0;) {
    window = randomText(64).substr(0, 64);
    h = 0;
    for (char c : window) h = (h << 1) + OneThreadGear()[static_cast<uint8_t>(c)];
  }
  const size_t kMin = 16 << 10, kMax = 256 << 10;
  const std::map<int, size_t> planted = {{14, kMin - 65}, {15, kMin - 64}, {16, kMax - 64}, {17, kMax - 65}};
  ObjectWriter memory(Lib() / ".git" / "objects");
  ObjectWriter files(Lib() / "from-files");
  ObjectWriter feeds(Lib() / "from-feeds");
  std::string text = randomText(3 << 20);
  for (int round = 0; round < 18; ++round) {
    SCOPED_TRACE(round);
    if (round == 9) text.resize(600000);  // made on the caller's thread alone
    if (auto at = planted.find(round); at != planted.end()) {
      text = std::string(at->second, 'a') + window + randomText(1 << 20);
    } else if (round > 0 && round != 9) {
      edits[below(edits.size())](text);
    }
    Write(Lib() / "big.json", text);
    const std::string object = OneThreadObject(text);
    const std::string id = textutil::SHA1Hex(fmt::format("blob {}", text.size()) + '\0' + text);
    auto stored = [&](const fs::path& objects) {
      return ReadFile(objects / id.substr(0, 2) / id.substr(2)).value_or("missing");
    };

    auto inMemory = memory.WriteBlob("big.json", text);
    ASSERT_TRUE(inMemory) << inMemory.error().Text();
    EXPECT_EQ(*inMemory, id);
    EXPECT_TRUE(stored(Lib() / ".git" / "objects") == object);
    EXPECT_TRUE(Sh(Lib(), "git cat-file blob " + id + " | cmp - big.json").empty());

    auto fromFile = files.WriteBlobFile("big.json", Lib() / "big.json");
    ASSERT_TRUE(fromFile) << fromFile.error().Text();
    EXPECT_EQ(*fromFile, id);
    EXPECT_TRUE(stored(Lib() / "from-files") == object);

    // Finished with the status of a file of other bytes: the id can come only from the feed.
    Write(Lib() / "decoy.json", std::string(text.size(), 'x'));
    struct stat decoy {};
    ASSERT_EQ(::stat((Lib() / "decoy.json").c_str(), &decoy), 0);
    {
      auto feed = feeds.Feed("big.json", text.size());
      std::string_view rest = text;
      const size_t runs[] = {1, 7, 4096, 65536, 300000, 1 << 20, 3 << 20};
      while (!rest.empty()) {
        size_t n = std::min(rest.size(), runs[below(std::size(runs))]);
        feed->Put(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      feed->Finish(decoy);
      EXPECT_EQ(feed->ID(), id);
    }
    auto fed = feeds.WriteBlobFile("big.json", Lib() / "decoy.json");
    ASSERT_TRUE(fed) << fed.error().Text();
    EXPECT_EQ(*fed, id);
    EXPECT_TRUE(stored(Lib() / "from-feeds") == object);
  }
  EXPECT_GT(memory.Reused(), memory.Compressed());
  EXPECT_EQ(files.Reused(), memory.Reused());
  EXPECT_EQ(feeds.Reused(), memory.Reused());
}

// Gives bytes to a feed in pieces, more of them than a feed holds before its writer waits.
void FeedAll(BlobFeed& feed, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 50000);
    feed.Put(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// A fed blob is taken by the status its feed finished with, without reading the file: given the
// status of a file that holds other bytes, the fed blob is what comes out. After any change of
// the file since, or from a feed that did not finish with all of its bytes, the file is read.
TEST_F(GitTest, AFedBlobIsTakenOnlyWhileTheFileIsAsPlaced) {
  auto text = [](char mark) {
    std::string t;
    for (int i = 0; t.size() < (2 << 20); ++i)
      t += fmt::format("    {{\"title\": \"entry {} {}\"}},\n", mark, i);
    return t;
  };
  const std::string placed = text('a'), fed = text('b'), changed = text('c');  // of one size
  const fs::path file = Lib() / "big.json";
  Write(Lib() / "fed.json", fed);
  const std::string fedID = Trim(Sh(Lib(), "git hash-object -w fed.json"));
  auto setTimes = [](const fs::path& p, const struct timespec& mtime) {
    const struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto overwrite = [](const fs::path& p, std::string_view bytes, int flags) {
    int fd = ::open(p.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, bytes));
    ::close(fd);
  };
  struct Case {
    std::string_view what;
    std::function<void(const struct stat&)> after;  // done to the file once the feed finished
    bool taken;
    bool finish = true;
    size_t missing = 0;  // bytes never given
    size_t size = 0;     // the size the feed is made for, when not that of the bytes
  };
  const std::vector<Case> cases = {
      {"untouched", [](const struct stat&) {}, true},
      {"written in place, another modification time",
       [&](const struct stat& st) {
         overwrite(file, changed, 0);
         setTimes(file, {st.st_mtim.tv_sec - 1, st.st_mtim.tv_nsec});
       },
       false},
      {"replaced by a file of the same size and times",
       [&](const struct stat& st) {
         Write(Lib() / "next.json", changed);
         setTimes(Lib() / "next.json", st.st_mtim);
         fs::rename(Lib() / "next.json", file);
       },
       false},
      {"grown in place", [&](const struct stat&) { overwrite(file, "more\n", O_APPEND); }, false},
      {"feed dropped unfinished", [](const struct stat&) {}, false, false},
      {"feed short of its last byte", [](const struct stat&) {}, false, true, 1},
      // Its blob is made of the first bytes, up to a run's end; the writer goes on all the same.
      {"feed given more than its size", [](const struct stat&) {}, false, true, 0, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectWriter writer(Lib() / ".git" / "objects");
    Write(file, placed);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    {
      auto feed = writer.Feed("big.json", c.size ? c.size : fed.size());
      ASSERT_TRUE(feed);
      FeedAll(*feed, std::string_view(fed).substr(0, fed.size() - c.missing));
      if (c.finish) feed->Finish(st);
      // The id it tells is of a blob of every byte it was made for; none when it has not all.
      if (!c.finish || c.missing) {
        EXPECT_FALSE(feed->ID());
      } else if (!c.size) {
        EXPECT_EQ(feed->ID(), fedID);
      }
    }
    c.after(st);
    auto id = writer.WriteBlobFile("big.json", file);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, c.taken ? fedID : Trim(Sh(Lib(), "git hash-object big.json")));
    if (!c.taken) {
      EXPECT_NE(*id, fedID);
    }
  }
  // Every loose object, the fed ones among them, is read and checked.
  EXPECT_EQ(Sh(Lib(), "git fsck --strict --no-dangling 2>&1 | grep -v '^notice' || true"), "");
}

// Both engines commit a large file from the blob fed while it was written, and from the file
// once it changed after its feed finished: either way the commit holds the file's bytes.
TEST_F(GitTest, EnginesCommitAFedFileAsItIsOnDisk) {
  std::string text;
  for (int i = 0; text.size() < (2 << 20); ++i) text += fmt::format("line {} of the catalogue\n", i);
  const fs::path file = Lib() / "big.json";
  for (bool builtin : {false, true}) {
    SCOPED_TRACE(builtin ? "builtin" : "git program");
    std::unique_ptr<Backend> engine = builtin ? NewBuiltin(Lib().string(), [this] { return settings_; })
                                              : NewExec(Lib().string(), [this] { return settings_; });
    // The first commit of a large file makes the store that feeds go to.
    text.insert(0, builtin ? "builtin\n" : "git\n");
    Write(file, text);
    ASSERT_TRUE(engine->CommitPaths(ctx_, {"big.json"}, "first"));
    for (bool changedAfter : {false, true}) {
      text.insert(text.size() / 2, "inserted\n");
      auto feed = engine->FeedBlob("big.json", text.size());
      ASSERT_TRUE(feed);
      auto out = AtomicFile::Create(file, 0644);
      ASSERT_TRUE(out);
      ASSERT_TRUE(out->Write(text));
      FeedAll(*feed, text);
      struct stat placed {};
      ASSERT_TRUE(out->Commit(&placed));
      ASSERT_NE(placed.st_ino, 0u);
      feed->Finish(placed);
      if (changedAfter) {
        std::ofstream(file, std::ios::app) << "appended\n";
      }
      auto id = engine->CommitPaths(ctx_, {"big.json"}, changedAfter ? "changed after" : "fed");
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(Trim(Sh(Lib(), "git rev-parse HEAD:big.json")), Trim(Sh(Lib(), "git hash-object big.json")));
      EXPECT_EQ(Sh(Lib(), "git status --porcelain"), "");
    }
  }
  EXPECT_EQ(Sh(Lib(), "git fsck --strict --no-dangling 2>&1 | grep -v '^notice' || true"), "");
}

// A feed still open gives the id of its bytes once it has them all, and its file's status once
// the feed finishes and the blob is stored: none when it is dropped, the file placed is not the
// one fed, or the blob could not be stored.
TEST_F(GitTest, AnOpenFeedIsTakenAsTheFileItPlaces) {
  std::string text;
  for (int i = 0; text.size() < (2 << 20); ++i) text += fmt::format("line {} of the catalogue\n", i);
  const fs::path file = Lib() / "big.json";
  Write(Lib() / "fed.json", text);
  const std::string fedID = Trim(Sh(Lib(), "git hash-object fed.json"));
  ObjectWriter writer(Lib() / ".git" / "objects");
  EXPECT_FALSE(writer.TakePlacing("big.json")) << "no feed";
  struct Case {
    std::string_view what;
    std::string placed;  // what the file holds once in place; none: the feed is dropped
    bool taken;
  };
  for (const auto& c : std::vector<Case>{{"placed", text, true},
                                         {"dropped", "", false},
                                         {"placed with another length", text + "more\n", false}}) {
    SCOPED_TRACE(c.what);
    auto feed = writer.Feed("big.json", text.size());
    FeedAll(*feed, text);
    auto placing = writer.TakePlacing("big.json");
    ASSERT_TRUE(placing);
    EXPECT_EQ(placing->id().value_or(""), fedID);
    auto placed = std::async(std::launch::async, placing->placed);
    struct stat st {};
    if (c.placed.empty()) {
      feed.reset();
    } else {
      Write(file, c.placed);
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      feed->Finish(st);
    }
    auto got = placed.get();
    ASSERT_EQ(got.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(got->st_ino, st.st_ino);
      EXPECT_EQ(Sh(Lib(), "git cat-file -t " + fedID), "blob\n") << "stored once placed";
    }
    EXPECT_FALSE(writer.TakePlacing("big.json")) << "the feed is over";
  }

  // The id is told before the object is written: a blob that then cannot be stored (its folder
  // taken by a file) fails the wait rather than leave the id naming nothing.
  const fs::path objects = Lib() / "other-objects";
  Write(objects / fedID.substr(0, 2), "in the way");
  ObjectWriter blocked(objects);
  auto feed = blocked.Feed("big.json", text.size());
  FeedAll(*feed, text);
  auto placing = blocked.TakePlacing("big.json");
  ASSERT_TRUE(placing);
  EXPECT_EQ(placing->id().value_or(""), fedID);
  Write(file, text);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  feed->Finish(st);
  auto got = placing->placed();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("not stored"));
}

// The branch's file that git renames the moved one over is held while git moves it, and let go
// of after.
TEST_F(GitTest, TheBranchFileACommitReplacesIsLetGoOf) {
  std::unique_ptr<Backend> engine = NewExec(Lib().string(), [this] { return settings_; });
  auto heldRemoved = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::string target = fs::read_symlink(it->path(), ec).string();
      n += target.starts_with((Lib() / ".git" / "refs").string()) && target.ends_with(" (deleted)");
    }
    return n;
  };
  for (std::string text : {"one", "two", "three"}) {
    Write(Lib() / "a.md", text);
    ASSERT_TRUE(engine->CommitPaths(ctx_, {"a.md"}, text));
    EXPECT_EQ(Trim(Sh(Lib(), "git log -1 --format=%s")), text);
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return heldRemoved() == 0; }));
}

// A commit that names a file while its feed is still open stages the file's entry as it is
// placed: everything else is written meanwhile, and the entry waits in the index lock. A feed
// dropped instead fails the commit, which changes nothing.
TEST_F(GitTest, TheGitProgramCommitsAFileAsItsOpenFeedPlacesIt) {
  std::string text;
  for (int i = 0; text.size() < (2 << 20); ++i) text += fmt::format("line {} of the catalogue\n", i);
  const fs::path file = Lib() / "big.json";
  const fs::path lock = Lib() / ".git" / "index.lock";
  std::unique_ptr<Backend> engine = NewExec(Lib().string(), [this] { return settings_; });
  Write(file, text);
  Write(Lib() / "a.md", "a");
  ASSERT_TRUE(engine->CommitPaths(ctx_, {"a.md", "big.json"}, "first"));
  for (bool placed : {true, false, true}) {
    SCOPED_TRACE(placed ? "placed" : "dropped");
    const std::string head = Trim(Sh(Lib(), "git rev-parse HEAD")),
                      index = ReadFile(Lib() / ".git" / "index").value();
    text.insert(text.size() / 2, "inserted\n");
    Write(Lib() / "a.md", text.substr(text.size() / 2, 40));
    auto feed = engine->FeedBlob("big.json", text.size());
    ASSERT_TRUE(feed);
    auto commit = std::async(std::launch::async, [&] {
      return engine->CommitPaths(ctx_, {"a.md", "big.json"}, "while placing");
    });
    auto out = AtomicFile::Create(file, 0644);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Write(text));
    FeedAll(*feed, text);
    // The commit holds the index's lock, its entry for the file waiting.
    ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(lock); }));
    if (!placed) {
      feed.reset();
      EXPECT_FALSE(commit.get());
      EXPECT_EQ(Trim(Sh(Lib(), "git rev-parse HEAD")), head);
      EXPECT_EQ(ReadFile(Lib() / ".git" / "index").value(), index);
      EXPECT_FALSE(fs::exists(lock));
      Write(file, text);  // as the writer's undo leaves it, in step with the index again
      Sh(Lib(), "git add big.json a.md");
      continue;
    }
    struct stat st {};
    ASSERT_TRUE(out->Commit(&st));
    feed->Finish(st);
    auto id = commit.get();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, Trim(Sh(Lib(), "git rev-parse HEAD")));
    EXPECT_EQ(Trim(Sh(Lib(), "git rev-parse HEAD:big.json")), Trim(Sh(Lib(), "git hash-object big.json")));
    EXPECT_EQ(Sh(Lib(), "git show HEAD:a.md"), ReadFile(Lib() / "a.md").value());
    // The entries' stamps are the files' own, as placed: git need not read them again.
    EXPECT_EQ(Sh(Lib(), "git diff-files --name-only"), "");
    EXPECT_EQ(Sh(Lib(), "git status --porcelain"), "");
  }
  EXPECT_EQ(Sh(Lib(), "git fsck --strict --no-dangling 2>&1 | grep -v '^notice' || true"), "");
}

// A large file git cleans through a filter is committed as git makes it; the object stored ahead
// is the raw file's and stays unused.
TEST_F(GitTest, ALargeFileUnderAFilterIsCommittedAsGitCleansIt) {
  Write(Lib() / "a.md", "a");
  Commit({"a.md"}, "first");
  Sh(Lib(), "git config filter.upper.clean 'tr a-z A-Z' && echo 'big.txt filter=upper' > .gitattributes");
  std::string text;
  while (text.size() < (2 << 20)) text += "lower case line\n";
  Write(Lib() / "big.txt", text);
  Commit({"big.txt"}, "big");
  std::string stored = Sh(Lib(), "git cat-file blob HEAD:big.txt");
  EXPECT_EQ(stored.size(), text.size());
  EXPECT_EQ(stored.substr(0, 16), "LOWER CASE LINE\n");
  EXPECT_EQ(Sh(Lib(), "git status --porcelain -- big.txt"), "");
}

// The tree of a commit of paths is the one `git commit --only` makes, whatever the paths do to
// the folders on their way, with the library in a folder of the repository and other changes
// staged beside them.
TEST_F(GitTest, TreesOfThePathsAreThoseGitMakes) {
  Sh(Lib(), "mkdir lib");
  engine_ = std::make_unique<Exec>((Lib() / "lib").string(), [this] { return settings_; }, logx::Log(log_));
  fs::path twin = TwinWithBase(
      "mkdir -p lib/a/b lib/x lib/f && echo c > lib/a/b/c.md && echo d > lib/a/d.md && echo y > lib/x/y.md "
      "&& "
      "echo z > lib/z.md && echo t > lib/top.md && echo f > lib/f/g.md && echo o > outside.md");
  const std::vector<TwinStep> steps = {
      {"new folders deep down",
       "mkdir -p lib/a/new/images && echo p > lib/a/new/images/p.webp && echo n > lib/a/new/article.md && "
       "echo z2 > lib/z.md && echo am > lib/a.md",
       {"a/new", "z.md", "a.md"}},  // a.md goes before the folder a in git's order
      {"folder removed", "rm -r lib/x", {"x"}},
      {"folder becomes a file", "rm -r lib/f && echo f > lib/f", {"f"}},
      {"paths inside one another", "echo c2 > lib/a/b/c.md && echo e > lib/a/b/e.md", {"a/b", "a/b/c.md"}},
      {"executable and link",
       "echo run > lib/run.sh && chmod +x lib/run.sh && ln -s top.md lib/link.md",
       {"run.sh", "link.md"}},
      {"other changes staged beside",
       "echo t2 > lib/top.md && echo o2 > outside.md && git add lib/top.md outside.md && echo z3 > lib/z.md",
       {"z.md"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::string list;
    for (const auto& p : step.paths) list += " lib/" + p;
    for (const fs::path& repo : {Lib(), twin}) Sh(repo, step.change);
    Commit(step.paths, step.what);
    Sh(twin, "git add -A --" + list + " && git -c user.name=O -c user.email=o@x commit -q --only -m step --" +
                 list);
    EXPECT_EQ(Sh(Lib(), "git rev-parse HEAD^{tree}"), Sh(twin, "git rev-parse HEAD^{tree}"));
    EXPECT_EQ(Sh(Lib(), "git status --porcelain"), Sh(twin, "git status --porcelain"));
  }
  EXPECT_EQ(GitRuns(*log_, "add"), 0) << "staged in process, below the top of the work tree";
  std::string head = Sh(Lib(), "git rev-parse HEAD");
  EXPECT_EQ(Commit({"z.md", "a"}, "nothing"), "");
  EXPECT_EQ(Sh(Lib(), "git rev-parse HEAD"), head);
}

// The paths staged without `git add` leave the index, the tree and the work tree's status just
// as `git add -A` and `git commit --only` leave them, entries' file stamps included (git takes
// them as up to date without reading the files), and git's own later commits build on that index
// the tree they should.
TEST_F(GitTest, PathsStagedInProcessMakeGitsIndexAndTree) {
  fs::path twin = TwinWithBase(
      "mkdir -p articles/c/a0 f && echo a > articles/c/a0/article.md && echo f > f/g.md && "
      "printf '*.tmp\\n' > .gitignore && echo o > other.md");
  // index.json is a large file, stored ahead and staged from its stamp.
  const std::vector<TwinStep> steps = {
      {"new folder and a large file",
       "mkdir -p articles/c/a1 articles/c/a2 && echo 1 > articles/c/a1/article.md && echo old > "
       "articles/c/a1/old.md && echo x > articles/c/a1/x.md && echo 2 > articles/c/a2/article.md && "
       "seq 1 200000 > index.json",
       {"articles/c/a1", "articles/c/a2", "index.json"}},
      {"changed file and large file",
       "echo 1b > articles/c/a1/article.md && seq 1 200001 > index.json",
       {"articles/c/a1", "index.json"}},
      {"folder with a new and a removed file",
       "rm articles/c/a1/old.md && echo n > articles/c/a1/new.md",
       {"articles/c/a1"}},
      {"file removed on its own", "rm articles/c/a1/x.md", {"articles/c/a1/x.md"}},
      {"folder removed", "rm -r articles/c/a2", {"articles/c/a2", "index.json"}},
      {"ignored, executable and link in a folder",
       "mkdir -p articles/c/a3 && echo s > articles/c/a3/scratch.tmp && echo run > articles/c/a3/run.sh && "
       "chmod +x articles/c/a3/run.sh && ln -s run.sh articles/c/a3/link",
       {"articles/c/a3"}},
      {"folder becomes a file", "rm -r f && echo f > f", {"f"}},
      {"unchanged", "true", {"articles/c/a1", "index.json"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::string list;
    for (const auto& p : step.paths) list += " " + p;
    for (const fs::path& repo : {Lib(), twin}) Sh(repo, step.change);
    Commit(step.paths, step.what);
    Sh(twin, "git add -A --" + list +
                 " && git -c user.name=O -c user.email=o@x commit -q --allow-empty --only -m s --" + list);
    EXPECT_EQ(Sh(Lib(), "git ls-files -s"), Sh(twin, "git ls-files -s"));
    EXPECT_EQ(Sh(Lib(), "git rev-parse HEAD^{tree}"), Sh(twin, "git rev-parse HEAD^{tree}"));
    EXPECT_EQ(Sh(Lib(), "git diff-files --name-only"), "") << "stamps as git writes them";
    EXPECT_EQ(Sh(Lib(), "git diff --cached --name-only"), "");
    EXPECT_EQ(Sh(Lib(), "git status --porcelain"), Sh(twin, "git status --porcelain"));
  }
  EXPECT_EQ(GitRuns(*log_, "add"), 0);
  EXPECT_EQ(GitRuns(*log_, "ls-files"), 0) << "the index kept in memory tells the paths gone from the disk";
  EXPECT_EQ(GitRuns(*log_, "cat-file"), 0) << "HEAD's folders are read in process too";
  // The trees git keeps in the index for its own commits are right.
  EXPECT_EQ(Sh(Lib(), "git write-tree"), Sh(Lib(), "git rev-parse HEAD^{tree}"));
  for (const fs::path& repo : {Lib(), twin}) {
    Sh(repo,
       "echo u > articles/c/a1/article.md && echo u > articles/c/a0/article.md && git add -A && "
       "git -c user.name=O -c user.email=o@x commit -q -m user");
  }
  EXPECT_EQ(Sh(Lib(), "git rev-parse HEAD^{tree}"), Sh(twin, "git rev-parse HEAD^{tree}"));
  EXPECT_EQ(Sh(Lib(), "git fsck --strict --no-dangling 2>&1 | grep -v '^notice' || true"), "");
}

// What libgit2 cannot make as git does is staged by git, and comes out right.
TEST_F(GitTest, StagingIsLeftToGitWhereLibgit2WouldDiffer) {
  struct Case {
    std::string what;
    std::string setup;
  };
  const std::vector<Case> cases = {
      {"split index", "git update-index --split-index"},
      {"filter attribute",
       "git config filter.upper.clean 'tr a-z A-Z' && echo 'note.txt filter=upper' > .gitattributes"},
      {"filter attribute only in the index",
       "git config filter.upper.clean 'tr a-z A-Z' && echo 'note.txt filter=upper' > .gitattributes && "
       "git add .gitattributes && rm .gitattributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // a repository of its own for each case
    SetUp();
    Write(Lib() / "note.txt", "first\n");
    Sh(Lib(), "git add -A && git -c user.name=O -c user.email=o@x commit -q -m base");
    Sh(Lib(), c.setup);
    Write(Lib() / "note.txt", "second\n");
    Commit({"note.txt"}, c.what);
    EXPECT_EQ(GitRuns(*log_, "add"), 1);
    EXPECT_EQ(Sh(Lib(), "git status --porcelain -- note.txt"), "");
    std::string stored = Sh(Lib(), "git cat-file blob HEAD:note.txt");
    EXPECT_TRUE(stored == "second\n" || stored == "SECOND\n") << stored;
  }
}

// The index kept in memory between commits is read again once git wrote it: what git staged
// meanwhile stays staged, and is not committed with the paths.
TEST_F(GitTest, AnIndexGitWroteBetweenCommitsIsReadAgain) {
  Write(Lib() / "a.md", "a");
  Write(Lib() / "b.md", "b");
  Commit({"a.md", "b.md"}, "first");
  Write(Lib() / "a.md", "a2");
  Commit({"a.md"}, "second");
  Write(Lib() / "b.md", "b2");
  Write(Lib() / "other.md", "o");
  Sh(Lib(), "git add other.md && git rm -q --cached b.md");
  Write(Lib() / "a.md", "a3");
  Commit({"a.md"}, "third");
  EXPECT_EQ(Sh(Lib(), "git show --name-status --format= HEAD"), "M\ta.md\n");
  EXPECT_EQ(Sh(Lib(), "git diff --cached --name-status"), "D\tb.md\nA\tother.md\n");
  EXPECT_EQ(GitRuns(*log_, "add"), 0);
  // Let go of while idle, and read again by the next commit.
  EXPECT_TRUE(engine_->ReleaseIdle());
  EXPECT_FALSE(engine_->ReleaseIdle());
  Write(Lib() / "a.md", "a4");
  Commit({"a.md"}, "fourth");
  EXPECT_EQ(Sh(Lib(), "git show --name-status --format= HEAD"), "M\ta.md\n");
  EXPECT_EQ(Sh(Lib(), "git diff --cached --name-status"), "D\tb.md\nA\tother.md\n");
}

// What only `git commit` does still happens: hooks run and may refuse.
TEST_F(GitTest, CommitHooksStillRun) {
  Write(Lib() / "a.md", "a");
  Commit({"a.md"}, "first");
  fs::path hook = Lib() / ".git" / "hooks" / "pre-commit";
  Write(hook, "#!/bin/sh\ntouch hook-ran\n");
  fs::permissions(hook, fs::perms::owner_all);
  Write(Lib() / "a.md", "a2");
  EXPECT_EQ(Commit({"a.md"}, "second").size(), 40u);
  EXPECT_TRUE(fs::exists(Lib() / "hook-ran"));

  Write(hook, "#!/bin/sh\nexit 1\n");
  Write(Lib() / "a.md", "a3");
  std::string head = Sh(Lib(), "git rev-parse HEAD");
  EXPECT_FALSE(engine_->CommitPaths(ctx_, {"a.md"}, "refused"));
  EXPECT_EQ(Sh(Lib(), "git rev-parse HEAD"), head);
}

TEST(Classify, ReadsGitsFailureTexts) {
  struct Case {
    std::string text;
    const ErrorKind* kind;
  };
  std::vector<Case> cases = {
      {"git push: ! [rejected] main -> main (non-fast-forward)", &ErrRejected},
      {"git push: ! [rejected] main -> main (fetch first)\nerror: failed to push some refs", &ErrRejected},
      {"git fetch: fatal: unable to access 'https://h/r.git/': The requested URL returned error: 403",
       &ErrAuth},
      {"git push: fatal: could not read Username for 'https://h': terminal prompts disabled", &ErrAuth},
      {"git push: ! [remote rejected] main -> main (failed to update ref)\nerror: failed to push some refs",
       &ErrRejected},
      {"git fetch: fatal: unable to access 'https://h/': Could not resolve host: h", nullptr},
  };
  // The remote's own refusal: its reason and its hook's words, not the whole of git's text.
  std::string hook =
      "git push: remote: no pushes today        \nremote: ask the admin\nTo /srv/notes.git\n"
      " ! [remote rejected] HEAD -> main (pre-receive hook declined)\nerror: failed to push some refs";
  Error refused = Classify(Error(hook));
  EXPECT_TRUE(IsError(refused, ErrPushRefused)) << refused.Text();
  EXPECT_EQ(refused.Text(), "远端拒绝了推送（pre-receive hook declined：no pushes today；ask the admin）");
  for (const auto& c : cases) {
    Error e = Classify(Error(c.text));
    if (c.kind) {
      EXPECT_TRUE(IsError(e, *c.kind)) << c.text;
      EXPECT_EQ(e.Text(), fmt::format("{}（{}）", c.kind->Text(), c.text));
    } else {
      EXPECT_EQ(e.Kind(), nullptr) << c.text;
    }
  }
}

TEST(Helpers, LazyShortAndMasking) {
  EXPECT_TRUE(IsLazy("articles/tech/a1/images/image_1.webp"));
  EXPECT_TRUE(IsLazy("notes/articles/tech/a1/images/x/y.png"));
  EXPECT_FALSE(IsLazy("articles/a1/images/x.png"));
  EXPECT_EQ(Short("0123456789abcdef"), "0123456");
  EXPECT_EQ(Short("abc"), "abc");
  EXPECT_EQ(MaskCredentials("fatal: unable to access 'https://bob:ghp_secret@h.example/r.git/'"),
            "fatal: unable to access 'https://***@h.example/r.git/'");
  EXPECT_EQ(MaskCredentials("https://h.example/r.git"), "https://h.example/r.git");
  EXPECT_TRUE(IsNonInteractive(NonInteractive(Context()).WithCancel()));
}

}  // namespace
}  // namespace orvane::gitx
