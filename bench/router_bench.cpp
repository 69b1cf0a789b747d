// The chat router's costs: reading outside text (a message of 10,000 links, a megabyte of text,
// command parsing and option matching) and whole messages through the router on a real store.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "router/parse.h"
#include "router/router.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

std::string ManyLinks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "https://m.example/" + std::to_string(i) + " ";
  return s;
}

void BmDescribeTenThousandLinks(benchmark::State& state) {
  // Built before the timed loop, so generating the text does not count towards the cost of
  // Describe.
  router::Inbound msg{.text = ManyLinks(10000)};
  for (auto _ : state) benchmark::DoNotOptimize(router::Describe(msg));
}
BENCHMARK(BmDescribeTenThousandLinks)->Unit(benchmark::kMillisecond);

void BmHashOfOneMegabyte(benchmark::State& state) {
  std::string text(1 << 20, 'a');
  // Puts a space at offsets 0, 64, 128 and so on, which splits the 1,048,576 bytes into 16,384
  // runs of 63 letters instead of one unbroken word.
  for (size_t i = 0; i < text.size(); i += 64) text[i] = ' ';
  for (auto _ : state) benchmark::DoNotOptimize(router::HashOf(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BmHashOfOneMegabyte)->Unit(benchmark::kMillisecond);

void BmParseCommand(benchmark::State& state) {
  const char* texts[] = {"/recent 5", "搜索 缓存 一致性", "#983", "一段普通的话，不是命令", "／help@bot"};
  size_t i = 0;
  // The inputs take turns, so the reported time is an average over the five. The modulus has to
  // match the length of texts.
  for (auto _ : state) benchmark::DoNotOptimize(router::ParseCommand(texts[i++ % 5]));
}
BENCHMARK(BmParseCommand);

void BmMatchOption(benchmark::State& state) {
  store::Decision d{.options = {{.id = "1", .action = "retry"},
                                {.id = "2", .action = "provide_text"},
                                {.id = "3", .action = "skip"}}};
  // The first reply is a full-width digit, the others are words. The modulus below has to follow
  // the length of this list.
  const char* replies[] = {"２", "好的！", "不用了", "替换"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router::MatchOption(d, replies[i++ % 4]));
}
BENCHMARK(BmMatchOption);

// "/help" messages of one chat through Handle until the answer is sent: de-duplication, the
// connector log, the chat's memory read and written back, and the reply.
void BmHelpMessageRoundTrip(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("bench-router-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The store and the router live in this inner block, so both are gone before the folder is
    // deleted.
    auto db = store::DB::Open(dir / "orvane.db");
    if (!db) {
      state.SkipWithError(db.error().Text().c_str());
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    int64_t sent = 0;
    router::Router r(
        {.db = db->get(),
         .send =
             [&](const Context&, std::string_view, std::string_view, std::string_view, std::string_view) {
               std::lock_guard lock(mu);
               ++sent;
               cv.notify_all();
               return Ok();
             },
         .wait = [](const Context& ctx,
                    std::chrono::seconds) { return ctx.SleepFor(std::chrono::hours(1)); }});
    int64_t n = 0;
    for (auto _ : state) {
      // Each message needs a fresh ID: one dropped as a duplicate would get no answer, and the
      // wait below would not end.
      r.Handle({.connectorID = "bench", .chatID = "c", .messageID = std::to_string(++n), .text = "/help"});
      std::unique_lock lock(mu);
      // Holds the next message back until this one is answered, so the figure is the latency of a
      // single message. The count also covers an answer sent before the wait begins: in the third
      // round, sent is already 3 and the wait returns at once.
      cv.wait(lock, [&] { return sent >= n; });
    }
    r.Close();
  }
  // The library may call this function several times to settle on an iteration count, and n
  // restarts at 1 each time. An empty folder keeps those IDs new.
  fs::remove_all(dir);
}
BENCHMARK(BmHelpMessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
