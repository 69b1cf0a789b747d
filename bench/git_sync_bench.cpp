// Library git speed on generated repositories.
//
//   git_sync_bench commit N   a repository of N articles; 20 library writes committed through the
//                             library, next to 20 plain `git add -- PATHS && git commit` of the
//                             same kind of change (the floor)
//   git_sync_bench pull K     a remote K commits ahead: one manual sync that fast-forwards, and
//                             one that merges (the library also has a commit of its own)
//
// Run it at N = 10000 and 50000 and K = 100. Reports; asserts nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "config/config.h"
#include "library/library.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// Each round yields one library sample and one plain git sample, so a full run adds 40 commits to
// the repository.
constexpr int kWrites = 20;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Passes no identity, so a repository needs user.name and user.email in its own configuration
// before the first commit made through here; Generate and Pull set them. A failing command ends
// the process with code 1.
void Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Context(), {.argv = argv});
  if (!res || !res->Success()) {
    fmt::print(stderr, "git {} failed: {}\n", args.front(), res ? res->err : res.error().Text());
    std::exit(1);
  }
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  if (!WriteFileAtomic(path, text, 0644)) std::exit(1);
}

// Article 45 gives articles/c5/2024-01-01-article-45. Generate and Pull share this function, which
// is how Pull finds existing articles to change.
std::string ArticleDir(int i) { return fmt::format("articles/c{}/2024-01-01-article-{}", i % 20, i); }

// N articles and a catalogue listing them, committed once.
void Generate(const fs::path& root, int n) {
  std::string entries;
  for (int i = 0; i < n; ++i) {
    std::string dir = ArticleDir(i);
    Write(root / dir / "article.md", fmt::format("# Article {}\n\nSome text of article {}.\n", i, i));
    Write(root / dir / "metadata.toml", fmt::format("title = \"Article {}\"\n", i));
    // The separator goes in front of every entry but the first, so the JSON array has no trailing
    // comma.
    entries += fmt::format("{}    {{\n      \"title\": \"Article {}\",\n      \"directory\": \"{}\"\n    }}",
                           i ? ",\n" : "", i, dir);
  }
  Write(root / "collection_index.json", fmt::format("{{\n  \"articles\": [\n{}\n  ]\n}}\n", entries));
  Git(root, {"init", "-q", "-b", "main"});
  // Stored in the repository before the commit that needs it. Clones do not inherit this
  // configuration, which is why Pull sets it again in each of them.
  Git(root, {"config", "user.name", "Bench"});
  Git(root, {"config", "user.email", "bench@example.com"});
  Git(root, {"add", "-A"});
  Git(root, {"commit", "-q", "-m", "init"});
}

// One write: a new article folder and a changed catalogue.
std::vector<std::string> NewArticle(const fs::path& root, const std::string& tag, int i) {
  // The tag keeps library and plain articles with the same number apart: articles/new/lib-3 and
  // articles/new/plain-3. The folder name is also written into the catalogue, so its content
  // changes with every call. The returned paths are relative to root, the form git add takes when
  // run there.
  std::string dir = fmt::format("articles/new/{}-{}", tag, i);
  Write(root / dir / "article.md", fmt::format("# {} {}\n", tag, i));
  Write(root / "collection_index.json", fmt::format("{{\n  \"last\": \"{}\"\n}}\n", dir));
  return {dir, "collection_index.json"};
}

// Sorts its own copy of the samples, which must not be empty. For 20 samples p50 is ms[10], the
// upper of the two middle values.
void Report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<28} p50 {:8.1f} ms   max {:8.1f} ms\n", what, ms[ms.size() / 2], ms.back());
}

// Library and plain commits alternate in one repository, so both are measured at nearly the same
// size and history length instead of one after the other has finished. Generating the articles is
// timed and printed separately.
int Commit(int n) {
  fs::path root = fs::temp_directory_path() / fmt::format("git-sync-bench-{}", ::getpid());
  auto start = Clock::now();
  Generate(root, n);
  fmt::print("{} articles generated and committed in {:.0f} ms\n", n, MillisSince(start));

  auto lib = library::Open(root, {.git = [] { return config::GitConfig{.autoPush = false}; }});
  if (!lib) return 1;
  Context ctx;
  std::vector<double> library, plain;
  for (int i = 0; i < kWrites; ++i) {
    auto paths = NewArticle(root, "lib", i);
    // Started after NewArticle has written its files, so neither side is charged for the writes.
    auto t = Clock::now();
    if (!(*lib)->GitCommit(ctx, paths, "feat: 收藏 bench")) return 1;
    library.push_back(MillisSince(t));

    paths = NewArticle(root, "plain", i);
    t = Clock::now();
    // The "--" makes git read what follows as paths, not options. This sample covers two git
    // processes, one for add and one for commit.
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    Git(root, add);
    Git(root, {"commit", "-q", "-m", "plain"});
    plain.push_back(MillisSince(t));
  }
  Report(fmt::format("library commit, {} articles", n), library);
  Report("git add && git commit", plain);
  (*lib)->Close();
  // The library is closed first, so its directory is not removed while it is still open.
  fs::remove_all(root);
  return 0;
}

// Sets up a bare remote with two clones: "mine" is opened by the library and synced, "theirs"
// plays the other machine that moves the remote ahead. The two syncs must run in this order,
// because the fast-forward needs a clone without commits of its own.
int Pull(int k) {
  fs::path base = fs::temp_directory_path() / fmt::format("git-sync-bench-{}", ::getpid());
  fs::create_directories(base);
  // A seed of 100 articles, numbers 0 to 99, so K = 100 changes each of them once per batch.
  Generate(base / "seed", 100);
  Git(base, {"clone", "-q", "--bare", (base / "seed").string(), (base / "remote.git").string()});
  for (const char* name : {"mine", "theirs"}) {
    Git(base, {"clone", "-q", (base / "remote.git").string(), (base / name).string()});
    Git(base / name, {"config", "user.name", name});
    Git(base / name, {"config", "user.email", "bench@example.com"});
  }
  auto pushTheirs = [&](const std::string& tag) {
    for (int i = 0; i < k; ++i) {
      // The tag is part of the text, so the second batch differs from the first; with equal text
      // git would find nothing to commit.
      Write(base / "theirs" / ArticleDir(i) / "article.md", fmt::format("# changed {} {}\n", tag, i));
      // The -a option stages tracked files only, so the article has to be in the seed already.
      Git(base / "theirs", {"commit", "-q", "-am", fmt::format("{} {}", tag, i)});
    }
    // Needs no pull beforehand: both batches are pushed before this benchmark commits anything in
    // "mine".
    Git(base / "theirs", {"push", "-q", "origin", "main"});
  };

  auto lib = library::Open(base / "mine", {.git = [] { return config::GitConfig{.autoPush = false}; }});
  if (!lib) return 1;
  Context ctx;
  pushTheirs("first");
  auto t = Clock::now();
  auto ff = (*lib)->GitSync(ctx);
  // The note is printed whether or not the sync succeeded; success is checked in the return value
  // at the end.
  fmt::print("sync, remote {} commits ahead (fast-forward): {:.1f} ms  ({})\n", k, MillisSince(t),
             ff.ValueOrPartial().note);

  pushTheirs("second");
  // Committed after the second batch is pushed, so the histories have split: one local commit
  // against K remote ones. No fast-forward is possible then, and as the other clone has no
  // local.txt, the merge meets no conflict. The clock is reset afterwards, leaving this commit
  // out.
  Write(base / "mine" / "local.txt", "local\n");
  if (!(*lib)->GitCommit(ctx, {"local.txt"}, "local")) return 1;
  t = Clock::now();
  auto merged = (*lib)->GitSync(ctx);
  fmt::print("sync, remote {} commits ahead (merge):        {:.1f} ms  ({})\n", k, MillisSince(t),
             merged.ValueOrPartial().note);
  (*lib)->Close();
  fs::remove_all(base);
  // Both results are judged after the clean-up, so a failed sync also leaves no directory behind.
  return ff && merged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  // std::atoi gives 0 for a missing or non-numeric count, which falls through to the usage text
  // and code 2.
  if (mode == "commit" && n > 0) return Commit(n);
  if (mode == "pull" && n > 0) return Pull(n);
  fmt::print(stderr, "usage: git_sync_bench commit N | pull K\n");
  return 2;
}
