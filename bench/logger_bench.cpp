// Logger throughput: one INFO line with six string fields per iteration, each line one write to
// the day file, as the core writes it. Reports lines per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logx/logger.h"

namespace {

void BmLoggerSixStringFields(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  // Parts large enough that the daily cap never drops a line during the run.
  auto opened = orvane::logx::Open({.dir = dir, .maxBytes = int64_t{1} << 40});
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  auto logger = *opened;
  orvane::logx::Log log = logger->AsLog();
  int64_t lines = 0;
  for (auto _ : state) {
    log.Info("pipeline step finished", {{"job", "01JH8Z3K4M5N6P7Q8R9S0T1V2W"},
                                        {"step", "extract"},
                                        {"url", "https://example.com/articles/2026/01/a-long-title?ref=feed"},
                                        {"title", "一篇关于个人知识库的文章"},
                                        {"category", "技术/数据库"},
                                        {"status", "ok"}});
    // Keep the file from growing without bound on long runs.
    if (++lines % 200000 == 0) {
      state.PauseTiming();
      logger->Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  logger->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BmLoggerSixStringFields);

}  // namespace

BENCHMARK_MAIN();
