// The two git engines side by side on the same generated repositories.
//
//   git_engine_bench [N] [K]   N articles (default 10000), K remote commits (default 100)
//
// For each engine: the commit of one new article (20 times), a dirty scan of the whole work tree
// (the first and a repeated one), the push of one changed article to a remote that holds the rest
// (20 times), and a fetch of K remote commits followed by the merge commit that integrates them.
// Reports; asserts nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "gitx/builtin.h"
#include "gitx/exec.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// Rounds for both the commit loop and the push loop in Run. The push loop edits articles 0 to 19
// of the generated set, one per round.
constexpr int kCommits = 20;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Exits the whole process on failure, so callers go on without checking. The identity travels with
// each call as -c options, because main points git's global configuration at /dev/null and a
// commit needs an author.
void Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=Bench", "-c", "user.email=b@example.com"};
  // The subcommand has to follow -C and -c, which git accepts as options only in front of it.
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Context(), {.argv = argv});
  // Two kinds of failure meet here: no result at all, described by res.error(), and a git that ran
  // but failed, described by its own error output.
  if (!res || !res->Success()) {
    fmt::print(stderr, "git {} failed: {}\n", args.front(), res ? res->err : res.error().Text());
    std::exit(1);
  }
}

// Plain writes: the generated repository needs no durability, only speed.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::exit(1);
}

// Articles are spread over 20 folders by i % 20, so article 45 lands in
// articles/c5/2024-01-01-article-45. The push loop in Run builds the same path again to edit
// existing files, so both format strings have to change together. The writes also create root,
// which must exist before git is started in it with -C.
void Generate(const fs::path& root, int n) {
  for (int i = 0; i < n; ++i) {
    std::string dir = fmt::format("articles/c{}/2024-01-01-article-{}", i % 20, i);
    Write(root / dir / "article.md", fmt::format("# Article {}\n\nSome text of article {}.\n", i, i));
    Write(root / dir / "metadata.toml", fmt::format("title = \"Article {}\"\n", i));
  }
  Write(root / "collection_index.json", "{}\n");
  Git(root, {"init", "-q", "-b", "main"});
  Git(root, {"add", "-A"});
  Git(root, {"commit", "-q", "-m", "init"});
}

// Takes the samples by value because sorting reorders them. The list must not be empty. With 20
// samples p50 is ms[10], the upper of the two middle values; with a single sample p50 and max are
// the same number.
void Report(const std::string& engine, const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<8} {:<34} p50 {:9.1f} ms   max {:9.1f} ms\n", engine, what, ms[ms.size() / 2], ms.back());
  std::fflush(stdout);
}

using Factory = std::function<std::unique_ptr<gitx::Backend>(const fs::path&, gitx::SettingsFunc)>;

// Measures one engine from start to end. The name keeps its three clones apart from the other
// engine's, and both engines start from the same seed. The steps build on each other: the pushes
// need the commits before them, the scans expect a fully committed tree, and the merge needs a
// second clone that is level with the remote.
void Run(const std::string& name, const Factory& make, const fs::path& base, const fs::path& seed, int k) {
  Context ctx;
  fs::path bare = base / (name + "-remote.git");
  fs::path work = base / (name + "-work");
  fs::path other = base / (name + "-other");
  // The remote is bare because git by default refuses a push into the checked-out branch of an
  // ordinary repository.
  Git(base, {"clone", "-q", "--bare", seed.string(), bare.string()});
  Git(base, {"clone", "-q", bare.string(), work.string()});
  Git(base, {"clone", "-q", bare.string(), other.string()});
  gitx::SettingsFunc settings = [bare] {
    gitx::Settings s;
    s.remote = "origin";
    s.url = bare.string();
    s.authorName = "Bench";
    s.authorEmail = "b@example.com";
    return s;
  };
  auto be = make(work, settings);

  std::vector<double> commit;
  for (int i = 0; i < kCommits; ++i) {
    std::string dir = fmt::format("articles/new/{}", i);
    Write(work / dir / "article.md", fmt::format("# new {}\n", i));
    Write(work / "collection_index.json", fmt::format("{{\"last\": {}}}\n", i));
    // The clock starts after both files are written, so the sample holds the engine's work alone.
    // Each round has a new folder and new index text, which gives every commit something to
    // record; an empty id therefore counts as a failure.
    auto start = Clock::now();
    auto id = be->CommitPaths(ctx, {dir, "collection_index.json"}, "feat: 收藏 new");
    commit.push_back(MillisSince(start));
    if (!id || id->empty()) std::exit(2);
  }
  Report(name, "commit of one article", commit);

  // Sends the 20 commits made above before timing starts. Without this the first timed push would
  // carry them as well as its own.
  if (!be->Push(ctx)) std::exit(6);
  std::vector<double> push;
  for (int i = 0; i < kCommits; ++i) {
    std::string dir = fmt::format("articles/c{}/2024-01-01-article-{}", i % 20, i);
    Write(work / dir / "article.md", fmt::format("# Article {}\n\nChanged text {}.\n", i, i));
    auto id = be->CommitPaths(ctx, {dir}, "edit");
    if (!id || id->empty()) std::exit(2);
    auto start = Clock::now();
    auto st = be->Push(ctx);
    // The sample ends before the result is examined. The commit that precedes each push is outside
    // it.
    push.push_back(MillisSince(start));
    if (!st) {
      fmt::print(stderr, "push failed: {}\n", st.error().Text());
      std::exit(6);
    }
  }
  Report(name, "push of one changed article", push);
  // This clone dates from before the 40 commits pushed above. It has to catch up first, or its own
  // push further down would be rejected as not a fast-forward.
  Git(other, {"pull", "-q", "origin", "main"});

  // The same scan runs twice with nothing changed in between. Everything written to the work tree
  // has been committed by now, so an entry in the result is unexpected and gets printed.
  for (const char* what : {"status of the work tree (first)", "status of the work tree (again)"}) {
    auto start = Clock::now();
    auto dirty = be->Dirty(ctx, {"."});
    Report(name, what, {MillisSince(start)});
    if (!dirty.empty()) fmt::print("{:<8} unexpected dirty entries: {}\n", name, dirty.size());
  }

  // Builds the remote side untimed: K commits, each adding one file under articles/remote, a
  // folder the measured work tree has not touched.
  for (int i = 0; i < k; ++i) {
    Write(other / fmt::format("articles/remote/{}/article.md", i), fmt::format("# remote {}\n", i));
    Git(other, {"add", "-A"});
    Git(other, {"commit", "-q", "-m", fmt::format("remote {}", i)});
  }
  Git(other, {"push", "-q", "origin", "main"});
  auto start = Clock::now();
  // Each engine step that fails ends the run with its own exit code: 2 commit, 3 fetch, 4 change
  // list, 5 merge, 6 push. Code 1 comes from the Git and Write helpers.
  if (!be->Fetch(ctx)) std::exit(3);
  std::string head = be->Head(ctx);
  std::string theirs = be->Tracking(ctx);
  // The work tree has gained no commit since the other clone pulled, so the merge base is head
  // itself and the changes from there to theirs are the K added files.
  auto base2 = be->MergeBase(ctx, head, theirs);
  auto changes = be->Changes(ctx, base2.value_or(""), theirs);
  if (!changes) std::exit(4);
  // Their changes can be taken over one for one, since our side changed nothing after the base.
  // Status 'D' becomes a removal; other changes carry the new hash and mode.
  std::vector<gitx::Op> ops;
  for (const auto& c : *changes)
    ops.push_back({.path = c.path, .remove = c.status == 'D', .hash = c.newHash, .mode = c.newMode});
  auto merged = be->CommitMerge(ctx, head, theirs, ops, "merge: 同步云端更新");
  if (!merged) {
    fmt::print(stderr, "merge failed: {}\n", merged.error().Text());
    std::exit(5);
  }
  Report(name, fmt::format("fetch + merge of {} commits", k), {MillisSince(start)});
  (void)be->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int k = argc > 2 ? std::atoi(argv[2]) : 100;
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // The process id keeps runs that overlap in separate directories.
  fs::path base = fs::temp_directory_path() / fmt::format("git-engine-bench-{}", ::getpid());
  fs::create_directories(base);
  fs::path seed = base / "seed";
  fmt::print("generating {} articles\n", n);
  Generate(seed, n);
  Run(
      "git",
      [](const fs::path& root, gitx::SettingsFunc s) { return gitx::NewExec(root.string(), std::move(s)); },
      base, seed, k);
  Run(
      "builtin",
      [](const fs::path& root, gitx::SettingsFunc s) {
        return gitx::NewBuiltin(root.string(), std::move(s));
      },
      base, seed, k);
  std::error_code ec;
  // With the error code overload a failed clean-up does not throw, and the finished benchmark
  // still returns 0.
  fs::remove_all(base, ec);
  return 0;
}
