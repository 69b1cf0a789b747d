// Catalogue parse + write speed of ojson.
//
//   ojson_bench generate N FILE   writes a catalogue of N articles to FILE
//   ojson_bench roundtrip FILE    parses FILE, writes it back to standard output, and reports the
//                                 time of each step on standard error
//   ojson_bench warm FILE ROUNDS  repeats parse + write in one process and reports the best times
//
// bench/ojson-vs-jq.sh runs both next to `jq . FILE` and compares time and peak memory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "ojson/ojson.h"

namespace {

using namespace orvane;

// A small deterministic generator, so every run measures the same file.
class Dice {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 42;
};

constexpr std::string_view kCategories[] = {"tech",    "ai",      "design", "life", "finance", "reading",
                                            "science", "history", "travel", "food", "health",  "misc"};
constexpr std::string_view kWords[] = {"语言", "模型", "笔记",     "系统",  "设计",  "数据",   "阅读", "工具",
                                       "Rust", "Go",   "compiler", "notes", "cache", "search", "的",   "和"};

std::string Words(Dice& dice, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && dice.Below(3) == 0) out += ' ';
    out += kWords[dice.Below(std::size(kWords))];
  }
  return out;
}

ojson::ValuePtr Entry(Dice& dice, size_t i, std::string& directory, std::string& url) {
  std::string_view category = kCategories[dice.Below(std::size(kCategories))];
  std::string title = fmt::format("{} #{}", Words(dice, 6), i);
  url = fmt::format("https://site{}.example/posts/{}/{}?id={}", dice.Below(500), 2020 + dice.Below(5), i,
                    dice.Next());
  directory = fmt::format("articles/{}/{}", category, Words(dice, 4) + std::to_string(i));

  auto e = ojson::NewObj();
  e->Set("title", ojson::Str(title));
  e->Set("url", ojson::Str(url));
  e->Set("category", ojson::Str(std::string(category)));
  e->Set("author", ojson::Str(dice.Below(4) == 0 ? "" : Words(dice, 2)));
  e->Set("word_count", ojson::Int(static_cast<int64_t>(500 + dice.Below(8000))));
  e->Set("directory", ojson::Str(directory));
  e->Set("collected_at", ojson::Str(fmt::format("2024-{:02}-{:02}", 1 + dice.Below(12), 1 + dice.Below(28))));
  e->Set("summary", ojson::Str(Words(dice, 60) + "。\n\"引用\"\t结束"));
  if (dice.Below(5) == 0) {  // keys written by the other tool
    auto tags = std::make_shared<ojson::Value>();
    tags->kind = ojson::Kind::Array;
    tags->arr = {ojson::Str("tag-a"), ojson::Str("标签")};
    e->Set("tags", tags);
    auto rating = std::make_shared<ojson::Value>();
    rating->kind = ojson::Kind::Number;
    rating->raw = "4.50";
    e->Set("rating", rating);
  }
  return ojson::ObjValue(e);
}

std::string Generate(size_t count) {
  Dice dice;
  auto articles = std::make_shared<ojson::Value>();
  articles->kind = ojson::Kind::Array;
  auto urlIndex = ojson::NewObj();
  for (size_t i = 0; i < count; ++i) {
    std::string directory, url;
    articles->arr.push_back(Entry(dice, i, directory, url));
    urlIndex->Set(url.substr(8), ojson::Str(directory));
    if (i % 5 == 0) urlIndex->Set(url, ojson::Str(directory));
  }
  auto stats = ojson::NewObj();
  for (std::string_view c : kCategories)
    stats->Set(std::string(c), ojson::Int(static_cast<int64_t>(count / 12)));

  auto top = ojson::NewObj();
  top->Set("version", ojson::Str("2.0"));
  top->Set("total_count", ojson::Int(static_cast<int64_t>(count)));
  top->Set("statistics", ojson::ObjValue(stats));
  top->Set("articles", articles);
  top->Set("updated_at", ojson::Str("2024-12-31"));
  top->Set("url_index", ojson::ObjValue(urlIndex));
  return ojson::Marshal(ojson::ObjValue(top)) + "\n";
}

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole file in one read into a buffer of its size, as a loader that knows the size does.
Result<std::string> ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!in || ec) return Fail("open {}: cannot read", path);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return Fail("read {}: short read", path);
  return bytes;
}

int RoundTrip(const char* path) {
  auto bytes = ReadWhole(path);
  if (!bytes) {
    fmt::print(stderr, "{}\n", bytes.error());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto root = ojson::Parse(*bytes);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return 1;
  }
  double parseMs = MillisSince(start);
  start = std::chrono::steady_clock::now();
  std::string out = ojson::Marshal(*root);
  double writeMs = MillisSince(start);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);  // the catalogue's final line end
  fmt::print(stderr, "ojson: {} bytes, parse {:.1f} ms, write {:.1f} ms\n", bytes->size(), parseMs, writeMs);
  return 0;
}

// Parse + write repeated in one process: the cost of the code once memory has been handed out,
// which a long-running core sees on every catalogue write after the first.
int Warm(const char* path, int rounds) {
  auto bytes = ReadWhole(path);
  if (!bytes) {
    fmt::print(stderr, "{}\n", bytes.error());
    return 1;
  }
  double bestParse = 1e18, bestWrite = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto root = ojson::Parse(*bytes);
    if (!root) return 1;
    bestParse = std::min(bestParse, MillisSince(start));
    start = std::chrono::steady_clock::now();
    std::string out = ojson::Marshal(*root);
    bestWrite = std::min(bestWrite, MillisSince(start));
  }
  fmt::print("ojson warm (best of {}): parse {:.1f} ms, write {:.1f} ms\n", rounds, bestParse, bestWrite);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 4) {
    auto written = WriteFileAtomic(argv[3], Generate(std::strtoull(argv[2], nullptr, 10)), 0644);
    if (!written) {
      fmt::print(stderr, "{}\n", written.error());
      return 1;
    }
    return 0;
  }
  if (command == "roundtrip" && argc == 3) return RoundTrip(argv[2]);
  if (command == "warm" && argc == 4) return Warm(argv[2], std::atoi(argv[3]));
  fmt::print(stderr, "usage: ojson_bench generate N FILE | roundtrip FILE | warm FILE ROUNDS\n");
  return 2;
}
