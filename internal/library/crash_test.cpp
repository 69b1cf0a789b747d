// Kills a process in the middle of adding articles, many times over, and checks that the
// library it leaves behind always opens, never names a folder that is not there, and that the
// audit and its repairs clear whatever the crash left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "library/records.h"
#include "library/write_test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;

constexpr int kRuns = 200;
constexpr int kMaxDelayMicros = 40000;

Options WithoutGit() {
  return Options{.Git = [] {
    config::GitConfig g;
    g.enabled = false;
    return g;
  }};
}

// Runs in the forked child: tells the parent it is ready, then adds articles until killed.
[[noreturn]] void AddForever(const fs::path& root, int run, int ready) {
  auto lib = Open(root, WithoutGit());
  if (!lib) ::_exit(2);
  char one = 1;
  (void)!::write(ready, &one, 1);
  for (int i = 0;; ++i) {
    std::string name = "r" + std::to_string(run) + "-" + std::to_string(i);
    NewArticle a = MakeArticle(name, "https://e.com/" + name, i % 2 ? "tech" : "life");
    (void)(*lib)->Add(Context(), a);
  }
}

void KillDuringAdds(const fs::path& root, int run, std::mt19937& rng) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    AddForever(root, run, pipefd[1]);
  }
  ::close(pipefd[1]);
  char ready = 0;
  bool opened = ::read(pipefd[0], &ready, 1) == 1;
  ::close(pipefd[0]);
  if (opened) ::usleep(std::uniform_int_distribution<int>(0, kMaxDelayMicros)(rng));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(opened) << "the child could not open the library";
}

TEST(CrashTest, KilledAddsNeverLeaveTheLibraryHalfWritten) {
  TempDir tmp;
  std::mt19937 rng(20240601);
  for (int run = 0; run < kRuns; ++run) {
    KillDuringAdds(tmp.path(), run, rng);
    if (HasFatalFailure()) return;
    auto index = LoadIndex(tmp.path() / "collection_index.json");
    ASSERT_TRUE(index) << "run " << run << ": " << index.error().Text();
    for (const auto& e : index->Entries()) {
      ASSERT_TRUE(fs::exists(tmp.path() / e.Directory / "article.md")) << "run " << run << ": " << e.Directory;
      ASSERT_TRUE(fs::exists(tmp.path() / e.Directory / "metadata.toml")) << "run " << run << ": " << e.Directory;
    }
  }

  auto opened = Open(tmp.path(), WithoutGit());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto lib = *opened;
  const Context ctx;
  auto before = lib->Audit(ctx);
  ASSERT_TRUE(before);
  for (const auto& [kind, n] : before->Counts) {
    EXPECT_TRUE(kind == "dir_not_in_index") << kind << " x" << n << " is not something a crash may leave";
  }

  lib->CleanTemp(std::chrono::seconds(0));
  auto fixed = lib->Fix(ctx, "add_orphans", false);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Text();
  auto after = lib->Audit(ctx);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Healthy);
  EXPECT_TRUE(after->Counts.empty());

  size_t folders = 0;
  for (const auto& category : fs::directory_iterator(tmp.path() / "articles")) {
    for (const auto& entry : fs::directory_iterator(category.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
      ++folders;
    }
  }
  EXPECT_EQ(static_cast<size_t>(after->Articles), folders);
  EXPECT_GT(folders, 0u);
  lib->Close();
}

}  // namespace
}  // namespace orvane::library
