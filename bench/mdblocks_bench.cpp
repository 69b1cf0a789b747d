// Block-tree parse speed of mdblocks.
//
//   mdblocks_bench generate BYTES FILE   writes an article of about BYTES bytes of Markdown
//   mdblocks_bench FILE...               parses each file repeatedly and reports, per file, the
//                                        best and median time of Parse alone and of Parse plus
//                                        the JSON the reader receives
//
// bench/mdblocks-vs-cmark.sh runs it next to the cmark-gfm program on the same files.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "mdblocks/json.h"
#include "mdblocks/mdblocks.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// A small deterministic generator, so every run measures the same file.
class Dice {
 public:
  // A linear congruential step that relies on unsigned wraparound modulo 2^64. The shift keeps the
  // top 31 bits, because the low bits of such a generator repeat after short cycles.
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  // Gives 0 to n - 1; n must not be zero. Every call advances the state, so adding, removing or
  // reordering a draw changes all the text generated after it.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 7;
};

constexpr std::string_view kWords[] = {
    "the",    "library", "keeps",   "every",   "article", "as",          "plain",  "Markdown", "under",
    "git",    "so",      "that",    "readers", "own",     "their",       "notes",  "and",      "can",
    "search", "them",    "offline", "with",    "any",     "tool",        "文章",   "阅读",     "笔记",
    "分类",   "摘要",    "同步",    "知识",    "整理",    "performance", "memory", "parser",   "block",
    "tree",   "heading", "table",   "quote",   "list",    "code",        "image"};

// Joins 8 to 21 words. Five of the 14 style draws add markup, so about a third of the words
// exercise the inline parser. The result ends in a space, which Paragraph depends on.
std::string Sentence(Dice& dice) {
  std::string s;
  size_t words = 8 + dice.Below(14);
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    std::string_view w = kWords[dice.Below(std::size(kWords))];
    switch (dice.Below(14)) {
      case 0:
        s += fmt::format("**{}**", w);
        break;
      case 1:
        s += fmt::format("*{}*", w);
        break;
      case 2:
        s += fmt::format("`{}`", w);
        break;
      case 3:
        s += fmt::format("[{}](https://example.org/{}/{})", w, w, dice.Below(1000));
        break;
      case 4:
        s += fmt::format("~~{}~~", w);
        break;
      default:
        s += w;
    }
  }
  return s + ". ";
}

std::string Paragraph(Dice& dice) {
  std::string p;
  for (size_t i = 0, n = 2 + dice.Below(4); i < n; ++i) p += Sentence(dice);
  // Overwrites the last sentence's trailing space with a line end. There are at least two
  // sentences, so p is never empty here; the newline added next makes the blank line that closes
  // the paragraph.
  p.back() = '\n';
  return p + "\n";
}

std::string List(Dice& dice) {
  std::string out;
  // Drawn once per list, so all its main items share one marker style.
  bool ordered = dice.Below(2) == 0;
  for (size_t i = 0, n = 3 + dice.Below(4); i < n; ++i) {
    out += ordered ? fmt::format("{}. ", i + 1) : "- ";
    out += Sentence(dice) + "\n";
    if (dice.Below(3) == 0) out += "  - " + Sentence(dice) + "\n";
  }
  return out + "\n";
}

std::string Table(Dice& dice) {
  std::string out = "| name | size | note |\n| :--- | ---: | :---: |\n";
  for (size_t i = 0, n = 3 + dice.Below(6); i < n; ++i) {
    out += fmt::format("| {} | {} | {} |\n", kWords[dice.Below(std::size(kWords))], dice.Below(100000),
                       kWords[dice.Below(std::size(kWords))]);
  }
  return out + "\n";
}

// Heading and two paragraphs come every time, then one of six extras with equal chance. Each piece
// ends with a blank line so that the next one starts a new block.
std::string Section(Dice& dice, int number) {
  std::string out = fmt::format("## Section {} {}\n\n", number, kWords[dice.Below(std::size(kWords))]);
  out += Paragraph(dice) + Paragraph(dice);
  switch (dice.Below(6)) {
    case 0:
      out += List(dice);
      break;
    case 1:
      out += Table(dice);
      break;
    case 2:
      out += "```cpp\nint main() {\n  return Parse(text).blocks.size();\n}\n```\n\n";
      break;
    case 3:
      // The bare ">" line keeps both sentences in one quote while splitting them into two
      // paragraphs.
      out += "> " + Sentence(dice) + "\n>\n> " + Sentence(dice) + "\n\n";
      break;
    case 4:
      out += fmt::format("![figure {}](images/{}.webp)\n\n", number, number);
      break;
    default:
      // In CommonMark a blank line ends the HTML block that <details> opens, so "hidden" is parsed
      // as Markdown between two pieces of HTML.
      out += "### Details\n\n" + Paragraph(dice) +
             "<details><summary>more</summary>\n\nhidden\n\n</details>\n\n";
  }
  return out;
}

// Adds whole sections until the size is reached, so the result usually runs somewhat over. With
// bytes at 0 only the title remains. As the seed is fixed, a larger article begins with the full
// text of a smaller one.
std::string Article(size_t bytes) {
  Dice dice;
  std::string out = "# A generated article\n\n";
  for (int number = 1; out.size() < bytes; ++number) out += Section(dice, number);
  return out;
}

// Keeps the compiler from dropping a parse whose result is unused.
volatile size_t sink = 0;

struct Timing {
  double best = 0;
  double median = 0;
};

template <typename F>
Timing Measure(F&& run) {
  std::vector<double> ms;
  auto until = Clock::now() + std::chrono::seconds(1);
  // At least five runs, then more until a second has passed or 10000 are recorded. A 300 ms parse
  // runs five times and takes 1.5 s; a 2 ms parse gets about 500 runs.
  while (ms.size() < 5 || (Clock::now() < until && ms.size() < 10000)) {
    auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper of the two middle values: of six runs, the fourth
  // fastest. The five-run minimum keeps both accesses in range.
  return {ms.front(), ms[ms.size() / 2]};
}

void Report(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error().Text());
    std::exit(1);
  }
  // Parsed once outside the timings for the block count, which also warms up memory before the
  // first measured run.
  size_t blocks = mdblocks::Parse(*text).blocks.size();
  // The parsed tree is a temporary, destroyed before the lambda returns, so the time includes
  // freeing it.
  Timing parse = Measure([&] { sink = mdblocks::Parse(*text).blocks.size(); });
  Timing withJSON = Measure([&] {
    nlohmann::json j = mdblocks::Parse(*text).blocks;
    sink = j.dump().size();
  });
  // Decimal megabytes, divided by the median in seconds: 5,000,000 bytes at a median of 20 ms
  // print as 250 MB/s.
  double mb = static_cast<double>(text->size()) / 1e6;
  fmt::print("{}: {} bytes, {} top-level blocks\n", path, text->size(), blocks);
  fmt::print("  Parse        best {:8.3f} ms  median {:8.3f} ms  {:6.1f} MB/s\n", parse.best, parse.median,
             mb / (parse.median / 1000));
  fmt::print("  Parse + JSON best {:8.3f} ms  median {:8.3f} ms  {:6.1f} MB/s\n", withJSON.best,
             withJSON.median, mb / (withJSON.median / 1000));
}

}  // namespace

int main(int argc, char** argv) {
  // Only the exact four-argument form generates; with another count, "generate" is taken as a file
  // to measure.
  if (argc == 4 && std::string_view(argv[1]) == "generate") {
    auto written = WriteFileAtomic(argv[3], Article(std::strtoull(argv[2], nullptr, 10)), 0644);
    if (!written) {
      fmt::print(stderr, "{}\n", written.error().Text());
      return 1;
    }
    return 0;
  }
  if (argc < 2) {
    fmt::print(stderr, "usage: mdblocks_bench generate BYTES FILE | mdblocks_bench FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) Report(argv[i]);
  return 0;
}
