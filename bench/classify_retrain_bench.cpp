// What the collector's classifier costs a job when the library has just changed: the retraining
// after one added article, at each library size given, side by side.
//
//   classify_retrain_bench [-n ROUNDS] DIR...
//   classify_retrain_bench -p ROUNDS DIR   only trainings of a corpus fed from the rows in
//                                          memory: one whole, then ROUNDS after one added row
//                                          each (for profiling), and the heap the corpus and
//                                          its model hold between trainings; TRAIN_WORKERS=N
//                                          sets the training's threads
//
// Each DIR is a library made by `library_bench generate N DIR` that this run may change (give it
// a copy: every round adds an article). For each library: the first training (every row read,
// nothing known yet), then ROUNDS times (default 5) one article added through the library and
// the classifier asked again, which is what the summarize step of the next job does. Beside it:
// reading the training rows alone, the library's change token, the rows' version the classifier
// checks, the categories and their common tags a job asks for, and a full training from scratch
// on the same documents. The last lines compare each size's retraining per article with the
// smallest size's. Reports; asserts nothing.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "classify/classify.h"
#include "collect/collect.h"
#include "library/format/tags.h"
#include "library/library.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of every thread of the process so far: a training shares its work over threads, and
// what a job costs the machine is their sum.
double CPUMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Bytes of heap in use now.
double HeapMB() {
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  size_t articles = 0;
  double first = 0;
  std::vector<double> retrain, retrainCPU, read, version, rowsVersion, categories, topTags, full, fullCPU;
};

std::shared_ptr<library::Library> OpenOrDie(const fs::path& root) {
  auto lib = library::Open(root, library::Options{.git = [] {
                             config::GitConfig g;
                             g.autoPush = false;
                             return g;
                           }});
  if (!lib) {
    fmt::print(stderr, "open {}: {}\n", root.string(), lib.error().Text());
    std::exit(1);
  }
  return *lib;
}

// The documents a full training reads, straight from the rows.
std::vector<classify::Doc> Docs(library::Library& lib) {
  std::vector<classify::Doc> docs;
  (void)lib.EachTrainingRow([&](const library::TrainingRow& r) {
    if (r.category == "uncategorized") return;
    docs.push_back(collect::TrainingDoc(r));
  });
  return docs;
}

Figures Run(const fs::path& root, int rounds) {
  auto lib = OpenOrDie(root);
  const Context ctx;
  Figures f;
  collect::Collector col({.lib = [lib] { return lib; }});
  auto start = Clock::now();
  auto model = col.Classifier(*lib);
  f.first = MillisSince(start);
  f.articles = model ? static_cast<size_t>(model->GetReport().docs) : 0;
  for (int i = 0; i < rounds; ++i) {
    library::NewArticle a;
    a.title = fmt::format("重训练基准文章 {} 第 {} 篇", f.articles, i);
    a.url = fmt::format("https://bench.example.com/retrain/{}/{}", f.articles, i);
    a.category = "thoughts";
    a.summary = fmt::format("一篇用来测重新训练分类器的文章，第 {} 篇，讲模型训练和评测。", i);
    a.tags = {"基准", fmt::format("round{}", i)};
    a.markdown = fmt::format("# {}\n\n{}", a.title, a.summary);
    a.summaryMd = a.summary;
    if (auto added = lib->Add(ctx, a); !added) {
      fmt::print(stderr, "add: {}\n", added.error().Text());
      std::exit(1);
    }
    start = Clock::now();
    double cpu = CPUMillis();
    model = col.Classifier(*lib);
    f.retrain.push_back(MillisSince(start));
    f.retrainCPU.push_back(CPUMillis() - cpu);
  }
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    size_t rows = 0;
    (void)lib->EachTrainingRow([&](const library::TrainingRow&) { ++rows; });
    f.read.push_back(MillisSince(start));
    start = Clock::now();
    (void)lib->Version();
    f.version.push_back(MillisSince(start));
    start = Clock::now();
    (void)lib->RowsVersion();
    f.rowsVersion.push_back(MillisSince(start));
    start = Clock::now();
    (void)lib->Categories();
    f.categories.push_back(MillisSince(start));
    start = Clock::now();
    (void)lib->CategoryTopTags(5);
    f.topTags.push_back(MillisSince(start));
  }
  std::vector<classify::Doc> docs = Docs(*lib);
  for (int i = 0; i < 2; ++i) {
    start = Clock::now();
    double cpu = CPUMillis();
    classify::Model full = classify::Model::Train(docs);
    f.full.push_back(MillisSince(start));
    f.fullCPU.push_back(CPUMillis() - cpu);
  }
  f.articles = docs.size();
  lib->Close();
  return f;
}

// For profiling: the rows read once into memory, a first training on all but the last ROUNDS,
// then ROUNDS retrainings of that corpus each given one more row at its place, as the collector
// does after an add; nothing else in the process runs meanwhile.
int Profile(const fs::path& root, int rounds) {
  struct Row {
    std::string category, title, summary, tags, author, source;
    int64_t seq = 0;
  };
  std::vector<Row> rows;
  {
    auto lib = OpenOrDie(root);
    (void)lib->EachTrainingRow([&](const library::TrainingRow& r) {
      if (r.category == "uncategorized") return;
      rows.push_back({std::string(r.category), std::string(r.title), std::string(r.summary),
                      std::string(r.tags), std::string(r.author), std::string(r.source), r.seq});
    });
    lib->Close();
  }
  if (const char* w = std::getenv("TRAIN_WORKERS")) classify::detail::trainWorkers = std::atoi(w);
  if (rows.size() <= static_cast<size_t>(rounds)) {
    fmt::print(stderr, "{} rows: too few for {} rounds\n", rows.size(), rounds);
    return 1;
  }
  classify::Corpus corpus;
  auto take = [&](const Row& r) {
    library::TrainingRow row{r.category, r.title, r.summary, r.tags, r.author, r.source, r.seq};
    return corpus.TakeAt(r.seq, r.category, {r.title, r.summary, r.tags, r.author, r.source},
                         [&] { return collect::TrainingDoc(row); });
  };
  size_t first = rows.size() - static_cast<size_t>(rounds);
  const double heapBefore = HeapMB();
  auto start = Clock::now();
  double cpuStart = CPUMillis();
  for (size_t i = 0; i < first; ++i) take(rows[i]);
  classify::Model m = corpus.Train();
  double wholeMs = MillisSince(start), wholeCPU = CPUMillis() - cpuStart;
  std::vector<double> ms, cpu;
  for (size_t i = first; i < rows.size(); ++i) {
    start = Clock::now();
    cpuStart = CPUMillis();
    if (!corpus.Revise({}) || !take(rows[i])) {
      fmt::print(stderr, "row {} does not fit the corpus\n", rows[i].seq);
      return 1;
    }
    m = corpus.Train();
    ms.push_back(MillisSince(start));
    cpu.push_back(CPUMillis() - cpuStart);
  }
  // What the corpus and the model in use hold between trainings, beyond the rows.
  const double held = HeapMB() - heapBefore;
  fmt::print(
      "corpus docs={} whole_ms={:.1f} cpu_ms={:.1f} retrain rounds={} ms p50={:.1f} cpu_ms p50={:.1f} "
      "min={:.1f} held_mb={:.1f}\n",
      first, wholeMs, wholeCPU, rounds, Median(ms), Median(cpu), *std::min_element(cpu.begin(), cpu.end()),
      held);
  // What was trained, to the bit: the report and a digest of the predictions for some rows, so
  // runs of two builds can be compared.
  uint64_t digest = 0xCBF29CE484222325ULL;
  auto mix = [&](const void* p, size_t n) {
    for (size_t k = 0; k < n; ++k)
      digest = (digest ^ static_cast<const unsigned char*>(p)[k]) * 0x100000001B3ULL;
  };
  std::vector<double> predictMs;
  for (size_t i = 0; i < rows.size(); i += 97) {
    library::TrainingRow row{rows[i].category, rows[i].title,  rows[i].summary,
                             rows[i].tags,     rows[i].author, rows[i].source};
    classify::Doc d = collect::TrainingDoc(row);
    start = Clock::now();
    classify::Prediction p = m.Predict(d.title, d.summary, d.tags, d.author, d.source);
    predictMs.push_back(MillisSince(start));
    mix(p.category.data(), p.category.size());
    for (double x : {p.score, p.margin}) mix(&x, sizeof x);
    for (const classify::Candidate& c : p.top) mix(&c.score, sizeof c.score);
    for (const classify::Neighbor& n : p.neighbors) {
      mix(n.title.data(), n.title.size());
      mix(&n.score, sizeof n.score);
    }
  }
  fmt::print("model {} predictions={:016x} predict_ms p50={:.2f}\n", classify::ReportJSON(m.GetReport()),
             digest, Median(predictMs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "-p" && i + 2 < argc)
      return Profile(argv[i + 2], std::max(1, std::atoi(argv[i + 1])));
    else
      roots.emplace_back(arg);
  }
  if (roots.empty()) {
    fmt::print(stderr, "usage: classify_retrain_bench [-n ROUNDS] DIR...\n");
    return 2;
  }
  std::vector<Figures> all;
  for (const fs::path& root : roots) {
    Figures f = Run(root, rounds);
    fmt::print(
        "retrain articles={} first_ms={:.1f} after_one_add_ms p50={:.1f} max={:.1f} cpu_ms p50={:.1f} "
        "read_rows_ms={:.1f} version_ms={:.1f} rows_version_ms={:.2f} categories_ms={:.1f} "
        "top_tags_ms={:.1f} "
        "full_train_ms={:.1f} cpu_ms={:.1f}\n",
        f.articles, f.first, Median(f.retrain), *std::max_element(f.retrain.begin(), f.retrain.end()),
        Median(f.retrainCPU), Median(f.read), Median(f.version), Median(f.rowsVersion), Median(f.categories),
        Median(f.topTags), Median(f.full), Median(f.fullCPU));
    all.push_back(std::move(f));
  }
  const Figures& base = all.front();
  for (const Figures& f : all)
    fmt::print(
        "articles={:>6} retrain_after_add_ms={:>8.1f} cpu_ms={:>8.1f} ratio_to_{}={:.2f} cpu_ratio={:.2f}\n",
        f.articles, Median(f.retrain), Median(f.retrainCPU), base.articles,
        Median(f.retrain) / std::max(0.001, Median(base.retrain)),
        Median(f.retrainCPU) / std::max(0.001, Median(base.retrainCPU)));
  return 0;
}
