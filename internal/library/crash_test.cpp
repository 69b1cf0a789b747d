// Kills a process in the middle of library writes, many times over, and checks that the library
// it leaves behind always opens, never names a folder that is not there, lists every article
// folder it holds, leaves git clean after the next write, and passes the audit.
//
// Each write kind runs a few times by default; ORVANE_CRASH_RUNS=200 runs it 200 times.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/file.h"
#include "library/library.h"
#include "library/write_test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;

constexpr int kDefaultRuns = 4;
constexpr int kMaxDelayMicros = 120000;

int Runs() {
  const char* env = std::getenv("ORVANE_CRASH_RUNS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : kDefaultRuns;
}

Options WithoutGit() {
  return Options{.git = [] {
    config::GitConfig g;
    g.enabled = false;
    return g;
  }};
}

Options WithGit() {
  return Options{.git = [] {
    config::GitConfig g;
    g.autoPush = false;
    return g;
  }};
}

using Writes = std::function<void(Library& lib, int run, int i)>;

// Forks a child that opens the library, says it is ready, then writes until it is killed at a
// random moment. The git programs it started are waited for, as after a real crash they would
// finish on their own.
void KillDuringWrites(const fs::path& root, const Options& options, int run, std::mt19937& rng,
                      const Writes& writes) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(pipefd[0]);
    auto lib = Open(root, options);
    if (!lib) ::_exit(2);
    char one = 1;
    (void)!::write(pipefd[1], &one, 1);
    for (int i = 0;; ++i) writes(**lib, run, i);
  }
  ::close(pipefd[1]);
  char ready = 0;
  bool opened = ::read(pipefd[0], &ready, 1) == 1;
  ::close(pipefd[0]);
  if (opened) ::usleep(std::uniform_int_distribution<int>(0, kMaxDelayMicros)(rng));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(opened) << "the child could not open the library";
}

// The article folders on disk, hidden ones (staging, trash) left out.
std::set<std::string> ArticleFolders(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& category : fs::directory_iterator(root / "articles", ec)) {
    if (!category.is_directory() || category.path().filename().string().starts_with('.')) continue;
    for (const auto& entry : fs::directory_iterator(category.path())) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory() && !name.starts_with('.')) {
        out.insert("articles/" + category.path().filename().string() + "/" + name);
      }
    }
  }
  return out;
}

// What every kill must leave: a catalogue that parses and names exactly the folders there are.
void ExpectConsistent(const fs::path& root, int run) {
  auto index = LoadIndex(root / "collection_index.json");
  ASSERT_TRUE(index) << "run " << run << ": " << index.error().Text();
  std::set<std::string> listed;
  for (const auto& e : index->Entries()) {
    EXPECT_TRUE(fs::exists(root / e.directory / "article.md")) << "run " << run << ": " << e.directory;
    listed.insert(e.directory);
  }
  EXPECT_EQ(ArticleFolders(root), listed) << "run " << run;
  EXPECT_FALSE(fs::exists(root / ".orvane/journal.json"))
      << "run " << run << ": the open settles the journal";
}

struct Kind {
  std::string name;
  std::function<void(TestLibrary&)> seed;  // before the first run, in the parent
  Writes writes;                           // in the child, until killed
};

// Damage for the repairs, committed so that only the repairs change the work tree.
void Damage(TestLibrary& t, int run) {
  std::error_code ec;
  for (const auto& category : fs::directory_iterator(t.Root() / "articles", ec)) {
    ASSERT_TRUE(WriteFileAtomic(category.path() / ".DS_Store", "junk", 0644));
    for (const auto& folder : fs::directory_iterator(category.path())) {
      if (!folder.is_directory()) continue;
      ASSERT_TRUE(WriteFileAtomic(folder.path() / ".DS_Store", "junk", 0644));
      if (run % 2 == 0 && fs::exists(folder.path() / "summary.md")) {
        fs::rename(folder.path() / "summary.md", folder.path() / "summy.md");
      }
      (void)WriteFileAtomic(folder.path() / "metadata.toml", "title = \"broken\"\n", 0644);
    }
  }
  t.Git("add -A");
  t.Git("commit -q -m damage");
}

// The name of the i-th write of a run. Titles are told apart as folded, without punctuation:
// "r1-10" and "r11-0" would be one title twice, so a letter stands between the numbers.
std::string Name(std::string_view kind, int run, int i) {
  return std::string(kind) + std::to_string(run) + "i" + std::to_string(i);
}

NewArticle Article(const std::string& name, const std::string& category) {
  return MakeArticle(name, "https://e.com/" + name, category);
}

void SeedArticles(TestLibrary& t, int n) {
  for (int i = 0; i < n; ++i) {
    auto added = t.lib->Add(Context(), Article("seed-" + std::to_string(i), i % 2 ? "a" : "b"));
    ASSERT_TRUE(added) << added.error().Text();
  }
}

std::string FirstID(Library& lib, std::string_view category = "") {
  auto page = lib.List({.category = std::string(category), .limit = 1});
  return page && !page->items.empty() ? page->items[0].id : "";
}

std::vector<Kind> Kinds() {
  const Context ctx;
  return {
      {"add", [](TestLibrary&) {},
       [ctx](Library& lib, int run, int i) {
         std::string name = Name("r", run, i);
         (void)lib.Add(ctx, Article(name, i % 2 ? "tech" : "life"));
       }},
      // Adds from several threads at once queue behind one another and share catalogue writes
      // and commits.
      {"queued_add", [](TestLibrary&) {},
       [ctx](Library& lib, int run, int i) {
         std::vector<std::thread> threads;
         for (int k = 0; k < 4; ++k) {
           threads.emplace_back([&, k] {
             std::string name = Name("q", run, i) + "k" + std::to_string(k);
             (void)lib.Add(ctx, Article(name, k % 2 ? "tech" : "life"));
           });
         }
         for (auto& t : threads) t.join();
       }},
      {"update", [](TestLibrary& t) { SeedArticles(t, 4); },
       [ctx](Library& lib, int run, int i) {
         std::string id = FirstID(lib);
         ArticlePatch patch;
         patch.title = Name("t", run, i);
         patch.category = i % 2 ? "a" : "c";
         (void)lib.Update(ctx, id, patch);
       }},
      // With a catalogue large enough for git to take its blob as it is written, an edit commits
      // while the catalogue goes out.
      {"update_large",
       [](TestLibrary& t) {
         SeedArticles(t, 4);
         auto big = t.lib->Update(Context(), FirstID(*t.lib, "b"),
                                  ArticlePatch{.summary = std::string(3 << 19, 's')});
         ASSERT_TRUE(big) << big.error().Text();
       },
       [ctx](Library& lib, int run, int i) {
         ArticlePatch patch;
         patch.title = Name("t", run, i);
         if (i % 3 == 2) patch.category = i % 2 ? "a" : "b";
         (void)lib.Update(ctx, FirstID(lib, "a"), patch);
       }},
      {"delete", [](TestLibrary&) {},
       [ctx](Library& lib, int run, int i) {
         std::string name = Name("d", run, i);
         auto added = lib.Add(ctx, Article(name, "a"));
         if (added) (void)lib.Delete(ctx, added->id);
       }},
      {"merge_category", [](TestLibrary& t) { SeedArticles(t, 6); },
       [ctx](Library& lib, int, int i) {
         (void)lib.MergeCategory(ctx, i % 2 ? "b" : "a", i % 2 ? "a" : "b");
         (void)lib.Add(ctx, Article(Name("m", ::getpid(), i), "b"));
       }},
      {"delete_category", [](TestLibrary& t) { SeedArticles(t, 1); },
       [ctx](Library& lib, int run, int i) {
         std::string id = "x" + std::to_string(run) + "-" + std::to_string(i);
         (void)lib.SetCategoryInfo(ctx, id, "X", "");
         (void)lib.DeleteCategory(ctx, id);
       }},
      // A replacement swaps two folders (in place, or into another category) in one write; some
      // are undone again.
      {"replace", [](TestLibrary& t) { SeedArticles(t, 3); },
       [ctx](Library& lib, int run, int i) {
         auto first = lib.GetBySeq(1);
         if (!first) return;
         NewArticle a = Article(Name("v", run, i), i % 3 ? "a" : "c");
         a.url = first->url;
         a.replaces = first->directory;
         auto added = lib.Add(ctx, a);
         if (added && i % 2) (void)lib.RestoreReplaced(ctx, added->id, added->replaced);
       }},
      {"fix", [](TestLibrary& t) { SeedArticles(t, 3); },
       [ctx](Library& lib, int, int i) {
         static constexpr std::string_view kKinds[] = {"remove_ds_store", "rename_summary_typo",
                                                       "rebuild_metadata", "recount"};
         (void)lib.Fix(ctx, kKinds[i % 4], false);
       }},
  };
}

class CrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashTest, KilledWritesNeverLeaveTheLibraryHalfWritten) {
  Kind kind = Kinds()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(kind.name);
  TestLibrary t;
  kind.seed(t);
  if (HasFatalFailure()) return;
  std::mt19937 rng(20240601 + GetParam());
  const Context ctx;
  for (int run = 0, runs = Runs(); run < runs; ++run) {
    if (kind.name == "fix") Damage(t, run);
    if (HasFatalFailure()) return;
    t.lib->Close();
    t.lib.reset();
    KillDuringWrites(t.Root(), WithGit(), run, rng, kind.writes);
    if (HasFatalFailure()) return;
    t.Reopen();
    ASSERT_TRUE(t.lib);
    ExpectConsistent(t.Root(), run);
    if (HasFatalFailure()) return;

    auto next = t.lib->Add(ctx, Article("next-" + kind.name + std::to_string(run), "next"));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(t.Git("status --porcelain --untracked-files=all"), "") << "run " << run;
    auto audit = t.lib->Audit(ctx);
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->healthy) << "run " << run;
    // The repairs' own damage may still be there when the kill came first; nothing else may.
    if (kind.name == "fix") continue;
    for (const auto& [finding, n] : audit->counts)
      ADD_FAILURE() << "run " << run << ": " << ToText(finding) << " x" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, CrashTest, ::testing::Range(0, 8),
                         [](const auto& info) { return Kinds()[static_cast<size_t>(info.param)].name; });

// A metadata rebuild rewrites many files. Killed halfway, it is undone as a whole: the files it
// rewrote are put back, and the commit that settles the journal holds no half of it.
TEST(CrashTestRepair, AKilledMetadataRebuildIsUndoneWhole) {
  constexpr int kArticles = 400;
  TestLibrary t;
  t.lib->Close();
  t.lib.reset();
  Index index = NewIndex();
  for (int i = 0; i < kArticles; ++i) {
    std::string dir = "articles/c/n" + std::to_string(i);
    fs::create_directories(t.Root() / dir);
    ASSERT_TRUE(WriteFileAtomic(t.Root() / dir / "article.md", "# n\n\ntext\n", 0644));
    index.Append("n" + std::to_string(i), "https://e.com/" + std::to_string(i), "c", "", 1, dir, "2024-01-01",
                 "");
  }
  index.Finalize("2024-01-01");
  ASSERT_TRUE(index.WriteFile(t.Root() / "collection_index.json", 0644));
  t.Git("add -A");
  t.Git("commit -q -m seed");
  const fs::path first = t.Root() / "articles/c/n0/metadata.toml";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    auto lib = Open(t.Root(), WithGit());
    if (!lib) ::_exit(2);
    (void)(*lib)->Fix(Context(), "rebuild_metadata", false);
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (!fs::exists(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuild ended before the kill";

  t.Reopen();
  ASSERT_TRUE(t.lib);
  int onDisk = 0;
  for (int i = 0; i < kArticles; ++i)
    onDisk += fs::exists(t.Root() / ("articles/c/n" + std::to_string(i)) / "metadata.toml");
  auto committed = TestLibrary::Lines(t.Git("ls-files '*metadata.toml'")).size();
  EXPECT_TRUE(onDisk == 0 || onDisk == kArticles) << onDisk << " of " << kArticles << " files rewritten";
  EXPECT_TRUE(committed == 0 || committed == static_cast<size_t>(kArticles)) << committed << " committed";
  EXPECT_EQ(t.Git("status --porcelain --untracked-files=all"), "");
}

// Without git the adds alone, at a faster pace: the staging folder and the catalogue.
TEST(CrashTestNoGit, KilledAddsNeverLeaveTheLibraryHalfWritten) {
  TempDir tmp;
  std::mt19937 rng(20240601);
  const Context ctx;
  Writes adds = [ctx](Library& lib, int run, int i) {
    std::string name = Name("r", run, i);
    (void)lib.Add(ctx, Article(name, i % 2 ? "tech" : "life"));
  };
  for (int run = 0, runs = Runs() * 4; run < runs; ++run) {
    KillDuringWrites(tmp.Path(), WithoutGit(), run, rng, adds);
    if (HasFatalFailure()) return;
    auto opened = Open(tmp.Path(), WithoutGit());
    ASSERT_TRUE(opened) << opened.error().Text();
    ExpectConsistent(tmp.Path(), run);
    auto audit = (*opened)->Audit(ctx);
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->healthy) << "run " << run;
    for (const auto& [finding, n] : audit->counts)
      ADD_FAILURE() << "run " << run << ": " << ToText(finding) << " x" << n;
    (*opened)->Close();
  }
}

}  // namespace
}  // namespace orvane::library
