// The assistant's per-call work that grows with input: keyword windows over a long article, the
// history window's repair and token estimate over a full conversation, and encoding a large tool
// result. Reports; asserts nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace {

using namespace orvane;

// Size counts UTF-8 bytes, not characters. The length is checked only before a chapter starts, so
// the text ends on a whole chapter and can run past the request by up to one; zero gives just the
// heading and opening paragraph.
std::string Article(size_t bytes) {
  std::string md = "# 长文\n\n开头一段，介绍缓存与并发。\n\n";
  for (int chapter = 1; md.size() < bytes; ++chapter) {
    md += fmt::format("## 第 {} 章\n\n", chapter);
    // Holds both 屏障 and Git, so matches grow in number with the article; the third query word,
    // "nowhere", occurs in no chapter.
    md +=
        "多核处理器各有缓存，写入何时被别的核看到，取决于屏障与协议。The Git branch model keeps work apart. ";
    md +=
        "这一段没有关键词，只是铺陈上下文，让文章像真的一样长。More prose without the words we look for.\n\n";
  }
  return md;
}

void FindWindows(benchmark::State& state) {
  std::string md = Article(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent::FindWindows(md, "Git 屏障 nowhere", 5, 140));
  // Throughput uses the built length, which can exceed the requested one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(md.size()));
}
BENCHMARK(FindWindows)->Arg(10 << 10)->Arg(200 << 10)->Arg(2 << 20);

void HistoryWindow(benchmark::State& state) {
  std::vector<llm::Message> msgs;
  // Twenty rounds of four messages make 80; round 3's call and its tool answer share the id "c3",
  // so each call is paired.
  for (int i = 0; i < 20; ++i) {
    msgs.push_back({.role = "user", .content = "帮我找一下关于缓存的文章，再读一下第二节"});
    msgs.push_back(
        {.role = "assistant",
         .toolCalls = {{.id = fmt::format("c{}", i), .name = "read", .arguments = R"({"ref":"12"})"}}});
    msgs.push_back({.role = "tool", .content = std::string(4000, 'x'), .toolCallID = fmt::format("c{}", i)});
    msgs.push_back({.role = "assistant", .content = "找到了「#12《缓存》」，第二节讲的是内存屏障。"});
  }
  for (auto _ : state) {
    int64_t total = 0;
    for (const auto& m : msgs) total += agent::EstimateMessage(m);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(agent::RepairToolCalls(msgs));
  }
}
BENCHMARK(HistoryWindow);

void EncodeResult(benchmark::State& state) {
  agent::JSON hits = agent::JSON::array();
  for (int i = 0; i < 400; ++i)
    hits.push_back({{"seq", i}, {"title", "缓存 <与> 并发 & 更多"}, {"snippet", std::string(120, 'a')}});
  // Built before the timed loop, so only encoding is measured. The count is written by hand and
  // must follow the loop bound above.
  agent::JSON result = {{"count", 400}, {"hits", hits}};
  for (auto _ : state) benchmark::DoNotOptimize(agent::EncodeCompact(result));
}
BENCHMARK(EncodeResult);

}  // namespace

BENCHMARK_MAIN();
