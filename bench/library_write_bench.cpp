// Library write and audit speed on a generated library (library_bench generate N DIR).
//
//   library_write_bench add DIR [M]   M adds (default 20) in a git repository: each add's time,
//                                     its processor time (the bench's threads and the git
//                                     processes it ran), and the steps its write transaction timed (lock,
//                                     recovery, pull, catalogue load, cache rows, folder, journal, files,
//                                     catalogue write, cache sync, full-text index, commit), and
//                                     beside them the full cache sync an outside change of the
//                                     catalogue costs (after the first 3 adds) and the whole tag
//                                     vocabulary asked for before each add, as a collection asks
//                                     for it per article
//   library_write_bench queued DIR [M]
//                                     M adds (default 100) started at once from M threads, so
//                                     all but the first queue behind the library's write lock:
//                                     the wall time of the whole batch, per add, and how many
//                                     commits it made
//   library_write_bench edits DIR [M] M single edits (default 20) of each kind, on articles spread
//                                     over the library: retitle, new tags, a move to another
//                                     category; each kind's p50, p95 and slowest, its processor
//                                     time, every step its write transaction timed; the resident
//                                     set, and again once what the writes keep is let go of as
//                                     after a quiet while; with SETTLE=1 the last edit's
//                                     leftovers are first freed and the disk writes out what it
//                                     left (untimed), so each edit is measured as one made on
//                                     its own; with COLD=1 as well, what the writes keep is let
//                                     go of before each, as the core does after a quiet while
//   library_write_bench first-open DIR
//                                     the first open without a search cache, as the core opens a
//                                     large library: times to open, to a correct answer for an
//                                     article from the middle, and to a complete full-text index,
//                                     with the resident set
//   library_write_bench audit DIR     one full audit
//   library_write_bench objects DIR [R]
//                                     the catalogue's blob as the engines store a large file:
//                                     encoded after R edits, and fed after R more as its writer
//                                     feeds it (the whole, the writer's time, the commit's wait)
//   library_write_bench catalogue DIR [R]
//                                     R rewrites (default 5) of the library's catalogue into a file
//                                     beside it, with the parts measured: load (read and parse),
//                                     recount, and the bytes with their hash written atomically
//                                     (with the processor time of both);
//                                     next to the floor, the atomic write of the same bytes alone;
//                                     then, as a run of adds makes them, three writes of the same
//                                     catalogue with one entry more each: the time and processor
//                                     time of the third (recount and write), its recount alone,
//                                     and the lookup of a free folder name before each
//
// ENGINE=builtin runs the writes on the in-process git engine.
//
// bench/library-writes.sh runs both at 1,000, 20,000 and 50,000 articles, the audit next to the
// I/O floor of reading the same files; bench/library-queued-writes.sh runs the queued adds at
// 1,000 and 50,000 articles and prints the ratio of the two. Reports; asserts nothing.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gitx/builtin.h"
#include "gitx/loose.h"
#include "library/format/index.h"
#include "library/library.h"
#include "library/test_access.h"
#include "osutil/osutil.h"
#include "textutil/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of this process and of the git processes it has waited for, so far.
double CPUMillis() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime})
      ms += static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
  }
  return ms;
}

struct Stats {
  std::vector<double> ms;
  void Add(double v) { ms.push_back(v); }
  std::string Text() {
    if (ms.empty()) return "n=0";
    std::sort(ms.begin(), ms.end());
    return fmt::format("p50={:.1f} p95={:.1f} max={:.1f}", ms[ms.size() / 2], ms[(ms.size() * 95 - 1) / 100],
                       ms.back());
  }
};

std::shared_ptr<library::Library> OpenOrDie(const fs::path& root) {
  library::Options options{.git = [] {
    config::GitConfig g;
    g.autoPush = false;
    return g;
  }};
  // ENGINE=builtin: the in-process git engine in place of the git program.
  if (const char* engine = std::getenv("ENGINE"); engine && std::string_view(engine) == "builtin") {
    options.newBackend = [](const fs::path& libRoot, gitx::SettingsFunc settings) {
      return gitx::NewBuiltin(libRoot.string(), std::move(settings));
    };
  }
  auto lib = library::Open(root, std::move(options));
  if (!lib) {
    fmt::print(stderr, "open: {}\n", lib.error().Text());
    std::exit(1);
  }
  return *lib;
}

// The library opened as one that has lived under git a while: its articles committed once and
// packed, as the maintenance a user's git runs has long since left them. The first commit of a
// generated library leaves a loose object per file and folder; the repacking that follows it would
// otherwise run beside the timed writes.
std::shared_ptr<library::Library> OpenCommitted(const fs::path& root) {
  const std::string git = fmt::format("git -C '{}' ", root.string());
  if (std::system((git + "rev-parse -q --verify HEAD >/dev/null 2>&1").c_str()) != 0) {
    auto lib = OpenOrDie(root);
    const Context ctx;
    if (auto st = lib->GitInit(ctx); !st) fmt::print(stderr, "git init: {}\n", st.error().Text());
    if (auto base = lib->GitCommit(ctx, {"articles", "collection_index.json"}, "bench: base"); !base)
      fmt::print(stderr, "base commit: {}\n", base.error().Text());
    lib->Close();
    // The maintenance the commit started may have left a gc of its own at work: this one runs once
    // that has ended.
    for (int waited = 0; std::system((git + "gc --quiet 2>/dev/null").c_str()) != 0; ++waited) {
      if (waited == 600) {
        fmt::print(stderr, "git gc failed\n");
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return OpenOrDie(root);
}

int Add(const fs::path& root, int m) {
  auto lib = OpenCommitted(root);
  const Context ctx;
  size_t n = library::LoadIndex(root / "collection_index.json").value().Len();

  // The add's own steps as its write transaction timed them, in the order first seen.
  Stats add, cpu, fullSync, vocabulary;
  std::vector<std::string> order;
  std::map<std::string, Stats> steps;
  for (int i = 0; i < m; ++i) {
    library::NewArticle a;
    a.title = fmt::format("基准文章 {}", i);
    a.url = fmt::format("https://bench.example.com/{}/{}", n, i);
    a.category = "thoughts";
    a.markdown = fmt::format("# {}\n\n{}", a.title, std::string(3000, 'x'));
    a.summaryMd = "summary";
    a.tags = {"基准", fmt::format("基准{}", i)};
    // The collector asks for the whole tag vocabulary once per article, between writes.
    auto start = Clock::now();
    (void)lib->TagVocabulary(0);
    vocabulary.Add(MillisSince(start));
    start = Clock::now();
    double cpuBefore = CPUMillis();
    auto added = lib->Add(ctx, a);
    add.Add(MillisSince(start));
    cpu.Add(CPUMillis() - cpuBefore);
    if (!added) {
      fmt::print(stderr, "add: {}\n", added.error().Text());
      return 1;
    }
    std::map<std::string, double> sums;  // a step taken twice counts once, summed
    for (const auto& step : lib->LastWriteSteps()) {
      if (!steps.contains(step.name)) order.push_back(step.name);
      sums[step.name] += step.ms;
      steps[step.name];
    }
    for (const auto& [name, ms] : sums) steps[name].Add(ms);
    // What an outside change of the catalogue costs the next write: the full comparison.
    if (i < 3) {
      std::lock_guard lock(library::LibraryTestAccess::WriteMutex(*lib));
      start = Clock::now();
      (void)library::LibraryTestAccess::SearchCache(*lib).SyncWith(true);
      fullSync.Add(MillisSince(start));
    }
  }
  std::string parts;
  for (const auto& name : order) parts += fmt::format(" | {}_ms {}", name, steps[name].Text());
  fmt::print("add n={} adds={} total_ms {} | cpu_ms {}{} || full_sync_ms {} | vocabulary_ms {}\n", n, m,
             add.Text(), cpu.Text(), parts, fullSync.Text(), vocabulary.Text());
  lib->Close();
  return 0;
}

library::NewArticle BenchArticle(size_t n, const std::string& tag, int i) {
  library::NewArticle a;
  a.title = fmt::format("基准文章 {} {}", tag, i);
  a.url = fmt::format("https://bench.example.com/{}/{}/{}", n, tag, i);
  a.category = "thoughts";
  a.markdown = fmt::format("# {}\n\n{}", a.title, std::string(3000, 'x'));
  a.summaryMd = "summary";
  return a;
}

// The number of commits on the library's branch.
long Commits(const fs::path& root) {
  std::string cmd = "git -C '" + root.string() + "' rev-list --count HEAD 2>/dev/null";
  long n = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%ld", &n) != 1) n = 0;
    ::pclose(p);
  }
  return n;
}

int Queued(const fs::path& root, int m) {
  auto lib = OpenCommitted(root);
  const Context ctx;
  size_t n = library::LoadIndex(root / "collection_index.json").value().Len();
  // One add first, so the catalogue is kept parsed as it is between the adds of a running core.
  if (auto warm = lib->Add(ctx, BenchArticle(n, "warm", 0)); !warm) {
    fmt::print(stderr, "add: {}\n", warm.error().Text());
    return 1;
  }
  long commitsBefore = Commits(root);

  std::atomic<int> ready{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < m; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (auto added = lib->Add(ctx, BenchArticle(n, "queued", i)); !added) {
        fmt::print(stderr, "add: {}\n", added.error().Text());
        ++failed;
      }
    });
  }
  while (ready.load() < m) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double wall = MillisSince(start);
  long commits = Commits(root) - commitsBefore;
  fmt::print("queued n={} adds={} failed={} wall_ms={:.0f} per_add_ms={:.1f} commits={}\n", n, m,
             failed.load(), wall, wall / m, commits);
  lib->Close();
  return failed.load() == 0 ? 0 : 1;
}

// The resident set of this process now and at its peak, in MB.
std::pair<double, double> RSS() {
  double now = 0, peak = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kb = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) now = kb / 1024.0;
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) peak = kb / 1024.0;
    }
    std::fclose(f);
  }
  return {now, peak};
}

// M single edits of each kind on articles spread over the library, as the app makes them one at a
// time: a new title, new tags, and a move to another category (and back on the next one).
int Edits(const fs::path& root, int m) {
  auto lib = OpenCommitted(root);
  const Context ctx;
  // Only its length: a parsed catalogue held here would count in the resident set beside the
  // library's own.
  size_t n = library::LoadIndex(root / "collection_index.json").value().Len();
  struct Kind {
    std::string name;
    std::function<library::ArticlePatch(const library::ArticleRef&, int)> patch;
  };
  const std::vector<Kind> kinds = {
      {"retitle",
       [](const library::ArticleRef& a, int i) {
         return library::ArticlePatch{.title = fmt::format("基准编辑 {} {}", a.seq, i)};
       }},
      {"tags",
       [](const library::ArticleRef&, int i) {
         return library::ArticlePatch{.tags = std::vector<std::string>{"基准", fmt::format("编辑{}", i)}};
       }},
      {"move",
       [](const library::ArticleRef& a, int) {
         return library::ArticlePatch{.category =
                                          std::string(a.category == "thoughts" ? "other-tech" : "thoughts")};
       }},
  };
  const bool settle = std::getenv("SETTLE") != nullptr;
  const bool cold = std::getenv("COLD") != nullptr;
  std::string line = fmt::format("edits n={} m={}{}{}", n, m, settle ? " settled" : "", cold ? " cold" : "");
  for (const auto& kind : kinds) {
    Stats total, cpu;
    std::map<std::string, Stats> steps;
    std::vector<std::string> order;
    for (int i = 0; i < m; ++i) {
      // Articles from the whole library, not the few last ones a cache keeps warm.
      int64_t seq = static_cast<int64_t>((static_cast<size_t>(i) * 7919 + kind.name.size() * 104729) % n) + 1;
      auto article = lib->GetBySeq(seq);
      if (!article) continue;
      if (settle) {
        // The last edit's leftovers are freed on a background thread just after it returns; an
        // edit made on its own comes after that, and after the disk has written what they leave.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::sync();
      }
      if (cold) {
        // As after a quiet while in the core: what the writes kept is let go of.
        (void)lib->ReleaseIdle(std::chrono::seconds(0));
        (void)osutil::TrimHeapOver(0);
      }
      auto start = Clock::now();
      double cpuBefore = CPUMillis();
      auto done = lib->Update(ctx, article->id, kind.patch(*article, i));
      total.Add(MillisSince(start));
      cpu.Add(CPUMillis() - cpuBefore);
      if (!done) {
        fmt::print(stderr, "{}: {}\n", kind.name, done.error().Text());
        return 1;
      }
      std::map<std::string, double> sums;
      for (const auto& step : lib->LastWriteSteps()) {
        if (!steps.contains(step.name)) order.push_back(step.name);
        sums[step.name] += step.ms;
        steps[step.name];
      }
      for (const auto& [name, ms] : sums) steps[name].Add(ms);
    }
    line += fmt::format(" || {} total_ms {} | cpu_ms {}", kind.name, total.Text(), cpu.Text());
    for (const auto& name : order) line += fmt::format(" | {}_ms {}", name, steps[name].Text());
  }
  auto [rss, peak] = RSS();
  // As the core does once no write came for a while: what the writes kept is let go of.
  (void)lib->ReleaseIdle(std::chrono::seconds(0));
  (void)osutil::TrimHeapOver(0);
  auto [idle, _] = RSS();
  fmt::print("{} || rss_mb={:.0f} peak_rss_mb={:.0f} idle_rss_mb={:.0f}\n", line, rss, peak, idle);
  lib->Close();
  return 0;
}

// The first open without a search cache, as the core makes it: the library opens with its
// comparison left for later while an index task compares and indexes. Meanwhile one article from
// the middle of the catalogue is asked for by its sequence number; the times to open, to that
// first correct answer and to a complete full-text index, and the resident set at each.
int FirstOpen(const fs::path& root) {
  fs::remove_all(root / ".orvane" / "cache");
  size_t n = 0;
  std::string wantDir;
  {
    auto index = library::LoadIndex(root / "collection_index.json").value();
    n = index.Len();
    wantDir = index.EntryAt(n / 2).directory;
  }
  auto start = Clock::now();
  library::Options options{.git =
                               [] {
                                 config::GitConfig g;
                                 g.autoPush = false;
                                 return g;
                               },
                           .syncLaterAbove = 1 << 20};
  auto opened = library::Open(root, std::move(options));
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Text());
    return 1;
  }
  auto lib = *opened;
  double openMs = MillisSince(start);
  double indexedMs = 0;
  std::thread indexer([&] {
    (void)lib->Refresh();
    (void)lib->IndexContent(Context());
    indexedMs = MillisSince(start);
  });
  auto found = lib->GetBySeq(static_cast<int64_t>(n / 2) + 1);
  double answerMs = MillisSince(start);
  bool correct = found && found->directory == wantDir;
  auto [rssDuring, peakDuring] = RSS();
  indexer.join();
  auto hits = lib->Search(Context(), "基准", "", 10);
  auto [rssAfter, peakAfter] = RSS();
  fmt::print(
      "first_open n={} open_ms={:.0f} first_answer_ms={:.0f} correct={} full_search_ms={:.0f} hits={} | "
      "rss_at_answer_mb={:.0f} rss_after_mb={:.0f} peak_rss_mb={:.0f}\n",
      n, openMs, answerMs, correct, indexedMs, hits ? hits->size() : 0, rssDuring, rssAfter, peakAfter);
  lib->Close();
  return correct ? 0 : 1;
}

int Audit(const fs::path& root) {
  auto lib = OpenOrDie(root);
  auto start = Clock::now();
  auto report = lib->Audit(Context());
  if (!report) {
    fmt::print(stderr, "audit: {}\n", report.error().Text());
    return 1;
  }
  fmt::print("audit n={} ms={:.0f} findings={}\n", report->articles, MillisSince(start),
             report->issues.size());
  lib->Close();
  return 0;
}

int Catalogue(const fs::path& root, int rounds) {
  const fs::path out = root / ".orvane" / "catalogue-bench.json";
  fs::create_directories(out.parent_path());
  Stats load, finalize, write, total, totalCPU, floor, again, againCPU, againRecount, lookup;
  size_t n = 0, size = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto idx = library::LoadIndex(root / "collection_index.json");
    load.Add(MillisSince(start));
    if (!idx) {
      fmt::print(stderr, "load: {}\n", idx.error().Text());
      return 1;
    }
    n = idx->Len();
    auto begin = Clock::now();
    double cpuBegin = CPUMillis();
    start = begin;
    idx->Finalize("2024-12-31");
    finalize.Add(MillisSince(start));
    start = Clock::now();
    if (auto hash = idx->WriteFile(out, 0644); !hash) {
      fmt::print(stderr, "write: {}\n", hash.error().Text());
      return 1;
    }
    write.Add(MillisSince(start));
    total.Add(MillisSince(begin));
    totalCPU.Add(CPUMillis() - cpuBegin);
    std::string bytes = idx->Marshal();
    size = bytes.size();
    start = Clock::now();
    (void)WriteFileAtomic(out, bytes, 0644);
    floor.Add(MillisSince(start));
    // A run of adds: the catalogue written again with one entry more each time; the last write
    // counts.
    for (int add = 0; add < 3; ++add) {
      std::string name = fmt::format("{}-{}", i, add);
      idx->Append("基准文章 " + name, "https://bench.example.com/again/" + name, "thoughts", "", 3000,
                  "articles/thoughts/again-" + name, "2024-12-31", "summary");
      // As an add looks for a free folder: a name no entry has.
      start = Clock::now();
      (void)idx->FindByDirectory("articles/thoughts/again-" + name + "-2");
      lookup.Add(MillisSince(start));
      start = Clock::now();
      double cpuBefore = CPUMillis();
      idx->Finalize("2024-12-31");
      if (add == 2) againRecount.Add(MillisSince(start));
      if (auto hash = idx->WriteFile(out, 0644); !hash) {
        fmt::print(stderr, "write: {}\n", hash.error().Text());
        return 1;
      }
      if (add == 2) {
        again.Add(MillisSince(start));
        againCPU.Add(CPUMillis() - cpuBefore);
      }
    }
  }
  fs::remove(out);
  fmt::print(
      "catalogue n={} bytes={} rounds={} write_total_ms {} cpu_ms {} | floor_atomic_write_ms {} | load_ms {} "
      "| "
      "recount_ms {} | "
      "bytes_hash_and_write_ms {} | after_add_write_total_ms {} cpu_ms {} recount_ms {} | "
      "after_add_lookup_ms {}\n",
      n, size, rounds, total.Text(), totalCPU.Text(), floor.Text(), load.Text(), finalize.Text(),
      write.Text(), again.Text(), againCPU.Text(), againRecount.Text(), lookup.Text());
  return 0;
}

// The git-program engine's own store of a large file: the catalogue encoded as a loose object
// once cold, then R times after an edit near its end (as an add makes), with the pieces of the
// version before. Then R more edits given to a feed as fast as a writer can give them, in runs of
// a mebibyte as the catalogue's writer gives them, and taken as a commit takes the blob: the
// whole, the writer's own time in the feed, and the wait from its last byte to the blob's id.
// The objects are written to a folder of their own in the library's .orvane, removed at the end.
int Objects(const fs::path& root, int rounds) {
  auto text = ReadFile(root / "collection_index.json");
  if (!text) {
    fmt::print(stderr, "read: {}\n", text.error().Text());
    return 1;
  }
  const fs::path objects = root / ".orvane" / "objects-bench";
  gitx::ObjectWriter writer(objects);
  auto start = Clock::now();
  (void)writer.EncodeBlob("catalogue", *text);
  double cold = MillisSince(start);
  Stats warm;
  auto edit = [&](int i) {
    text->insert(text->size() - text->size() / 50, fmt::format("    {{\"title\": \"edit {}\"}},\n", i));
  };
  for (int i = 0; i < rounds; ++i) {
    edit(i);
    start = Clock::now();
    (void)writer.EncodeBlob("catalogue", *text);
    warm.Add(MillisSince(start));
  }
  Stats fed, given, wait;
  const fs::path file = objects / "catalogue.json";
  std::error_code ec;
  fs::create_directories(objects, ec);
  bool same = true;
  for (int i = 0; i < rounds; ++i) {
    edit(rounds + i);
    if (auto st = WriteFileAtomic(file, *text, 0644); !st) {
      fmt::print(stderr, "write: {}\n", st.error().Text());
      return 1;
    }
    struct stat placed {};
    ::stat(file.c_str(), &placed);
    start = Clock::now();
    auto feed = writer.Feed("catalogue", text->size());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 1 << 20);
      feed->Put(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    feed->Finish(placed);
    auto last = Clock::now();
    auto id = writer.WriteBlobFile("catalogue", file);
    auto end = Clock::now();
    fed.Add(std::chrono::duration<double, std::milli>(end - start).count());
    given.Add(std::chrono::duration<double, std::milli>(last - start).count());
    wait.Add(std::chrono::duration<double, std::milli>(end - last).count());
    same = same && id && *id == textutil::SHA1Hex(fmt::format("blob {}", text->size()) + '\0' + *text);
  }
  fmt::print(
      "objects bytes={} cold_ms={:.1f} | after_edit_ms {} | fed_ms {} given_ms {} wait_ms {} ids_right={} | "
      "compressed={} reused={}\n",
      text->size(), cold, warm.Text(), fed.Text(), given.Text(), wait.Text(), same ? "yes" : "NO",
      writer.Compressed(), writer.Reused());
  fs::remove_all(objects, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "add")
    return Add(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 20);
  if (args.size() >= 2 && args[0] == "queued") {
    return Queued(args[1], args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 100);
  }
  if (args.size() == 2 && args[0] == "audit") return Audit(args[1]);
  if (args.size() >= 2 && args[0] == "edits")
    return Edits(args[1], args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 20);
  if (args.size() == 2 && args[0] == "first-open") return FirstOpen(args[1]);
  if (args.size() >= 2 && args[0] == "objects") {
    return Objects(args[1], args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 5);
  }
  if (args.size() >= 2 && args[0] == "catalogue") {
    return Catalogue(args[1], args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 5);
  }
  fmt::print(
      stderr,
      "usage: library_write_bench add DIR [M] | queued DIR [M] | edits DIR [M] | first-open DIR | audit DIR "
      "| catalogue DIR [R]\n");
  return 2;
}
