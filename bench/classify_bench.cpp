// Category classifier speed and quality on a generated library: training with the leave-one-out
// calibration, predictions per second, accuracy on held-out articles, and memory.
//
//   classify_bench [DOCS] [CATEGORIES] [TOKENS_FILE]
//
// Articles are drawn from per-category vocabularies mixed with a shared one (topics overlap in
// pairs, so the task is not trivial). The last 10 % are held out. With TOKENS_FILE, every
// article's weighted token list is written there (one per line: split, category, tokens), so
// bench/classify-vs-sklearn.sh can give the same lists to scikit-learn. Reports; asserts nothing.
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "classify/classify.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  double Unit() { return static_cast<double>(Next() % 1000000) / 1000000.0; }
  // Index in [0, n) with a Zipf-like skew: a few words everywhere, most words rare.
  size_t Zipf(size_t n) { return static_cast<size_t>(std::pow(static_cast<double>(n), Unit())) - 1; }

 private:
  uint64_t state_;
};

std::string Word(std::string_view prefix, size_t i) {
  std::string w(prefix);
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i);
  return w;
}

struct Corpus {
  std::vector<classify::Doc> docs;
};

Corpus Generate(size_t count, size_t cats) {
  Dice dice(42);
  Corpus c;
  c.docs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    size_t cat = dice.Next() % cats;
    // Each category shares a sub-topic with its neighbour, so pairs of categories overlap.
    size_t sibling = (cat + 1) % cats;
    auto pick = [&] {
      double r = dice.Unit();
      if (r < 0.12) return Word("t" + std::to_string(cat) + "x", dice.Zipf(3000));
      if (r < 0.18) return Word("t" + std::to_string(sibling) + "x", dice.Zipf(3000));
      return Word("g", dice.Zipf(30000));
    };
    classify::Doc d;
    d.category = fmt::format("category-{:02d}", cat);
    for (int k = 0; k < 8; ++k) d.title += pick() + " ";
    for (int k = 0; k < 60; ++k) d.summary += pick() + " ";
    for (int k = 0; k < 4; ++k) d.tags.push_back(pick());
    d.author = fmt::format("author {}", dice.Zipf(2000));
    d.source = fmt::format("site{}", dice.Zipf(300));
    c.docs.push_back(std::move(d));
  }
  return c;
}

// The weighted token list the classifier counts: title ×3, summary ×1, tags ×2, author and
// source terms ×2, each weight written as repetitions.
classify::detail::TokenDoc TokenList(const classify::Doc& d) {
  classify::detail::TokenDoc out{d.category, {}};
  auto emit = [&](std::string_view text, int times) {
    for (const std::string& t : textutil::Tokens(text))
      for (int i = 0; i < times; ++i) (out.tokens += t) += ' ';
  };
  emit(d.title, 3);
  emit(d.summary, 1);
  for (const std::string& tag : d.tags) emit(tag, 2);
  auto name = [&](std::string_view prefix, std::string_view v) {
    std::string term = std::string(prefix) + textutil::runes::Lower(textutil::TrimSpace(v));
    for (char& ch : term)
      if (ch == ' ') ch = '_';  // one term, kept whole by a whitespace split
    out.tokens += term + ' ' + term + ' ';
  };
  name("@a:", d.author);
  name("@s:", d.source);
  return out;
}

long PeakKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}
long CurrentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
size_t HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::stoul(argv[1]) : 50000;
  size_t cats = argc > 2 ? std::stoul(argv[2]) : 40;
  Corpus corpus = Generate(count, cats);
  size_t trainCount = count - count / 10;
  std::vector<classify::Doc> train(corpus.docs.begin(), corpus.docs.begin() + static_cast<long>(trainCount));
  std::vector<classify::Doc> test(corpus.docs.begin() + static_cast<long>(trainCount), corpus.docs.end());
  // From the articles' text, tokenising included: what the collector does.
  long before = CurrentKB();
  size_t heapBefore = HeapBytes();
  ResetPeak();
  auto start = Clock::now();
  classify::Model model = classify::Model::Train(train);
  double trainMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  long peak = PeakKB();
  size_t heapAfter = HeapBytes();

  std::vector<classify::detail::TokenDoc> lists;
  for (const classify::Doc& d : train) lists.push_back(TokenList(d));
  if (argc > 3) {
    std::ofstream out(argv[3]);
    for (size_t i = 0; i < corpus.docs.size(); ++i) {
      classify::detail::TokenDoc t = TokenList(corpus.docs[i]);
      out << (i >= trainCount ? "test" : "train") << '\t' << t.category << '\t' << t.tokens << '\n';
    }
  }

  // From the token lists scikit-learn gets; the best of three runs, as the first pays for the
  // process's first touches of fresh memory.
  double listsMs = 1e18;
  classify::Model fromLists;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    fromLists = classify::detail::TrainTokens(lists);
    listsMs = std::min(listsMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  lists.clear();
  lists.shrink_to_fit();

  size_t right = 0;
  start = Clock::now();
  for (const classify::Doc& d : test) {
    classify::Prediction p = model.Predict(d.title, d.summary, d.tags, d.author, d.source);
    right += p.category == d.category;
  }
  double predictMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  classify::Report r = model.GetReport();
  fmt::print("orvane classify: {} training articles, {} categories\n", r.docs, r.categories);
  fmt::print("  train + leave-one-out calibration from the token lists: {:.0f} ms\n", listsMs);
  fmt::print("  train + leave-one-out calibration from the text (tokenising included): {:.0f} ms\n", trainMs);
  // The token lists spell a name's inner blanks as '_', and a term's spelling decides where it
  // stands in a vector's sums, so the two reports may differ in the last bits.
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(a)); };
  classify::Report a = fromLists.GetReport(), b = model.GetReport();
  if (a.docs != b.docs || a.categories != b.categories || !near(a.looAccuracy, b.looAccuracy) ||
      !near(a.margin, b.margin) || !near(a.coverage, b.coverage) || !near(a.precision, b.precision) ||
      !near(a.novelty, b.novelty))
    fmt::print("  (the two models' reports differ!)\n");
  fmt::print("  report: {}\n", classify::ReportJSON(r));
  fmt::print("  held-out accuracy: {:.4f} ({} of {})\n",
             static_cast<double>(right) / static_cast<double>(test.size()), right, test.size());
  fmt::print("  predictions: {:.0f}/s (with 5 neighbours each)\n",
             static_cast<double>(test.size()) / (predictMs / 1000));
  fmt::print("  memory: model kept {:.1f} MiB, peak during training +{:.1f} MiB\n",
             static_cast<double>(heapAfter - heapBefore) / (1 << 20),
             static_cast<double>(peak - before) / 1024);
  return 0;
}
