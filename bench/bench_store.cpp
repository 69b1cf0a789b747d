// Job list and usage summary queries on a store of 100,000 jobs and 1,000,000 usage events.
// Run with --benchmark_repetitions=N to get the p50/p99 rows next to mean and stddev.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "jobs/jobs.h"
#include "sqlitex/sqlitex.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using orvane::store::DB;

constexpr int kJobs = 100'000;
constexpr int kUsageEvents = 1'000'000;
constexpr int64_t kDay = 86400;

double Percentile(const std::vector<double>& v, double p) {
  // Sorts a copy, so the caller's samples keep their order. The samples must not be empty, as the
  // last index is size minus one.
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  // The index is cut to a whole number, with no interpolation: for ten samples p99 gives 0.99 * 9
  // = 8.91, so index 8, the second largest.
  return sorted[static_cast<size_t>(p * (sorted.size() - 1))];
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<DB> db;
  ~Fixture() {
    // The database has to close before its directory is deleted under it.
    db.reset();
    fs::remove_all(dir);
  }
};

// One store for the whole run, filled once: a year of jobs and two years of usage.
DB& Store() {
  static Fixture fixture = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench-store-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the database path can only be built after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::path path = fs::path(tmpl) / "orvane.db";
    auto opened = DB::Open(path);
    if (!opened) std::abort();
    // The rows go in as plain SQL over a second connection. It opens after DB::Open, because
    // nothing here creates the tables the inserts need.
    auto conn = orvane::sqlitex::Conn::Open(orvane::sqlitex::DSN(path.string(), {"busy_timeout(5000)"}));
    if (!conn) std::abort();
    const int64_t now = orvane::store::Now();
    const char* states[] = {"done",   "done",   "done",      "duplicate",
                            "failed", "queued", "cancelled", "needs_decision"};
    auto fill = [&]() -> orvane::Status {
      // One transaction spans all 1.1 million inserts, which spares a commit per row.
      auto tx = TRY(orvane::sqlitex::Tx::Begin(*conn));
      auto job =
          TRY(conn->Prepare("INSERT INTO jobs (id, state, batch_id, url, title, connector_id, tokens_in, "
                            "tokens_out, created_at) "
                            "VALUES (?,?,?,?,?,?,?,?,?)"));
      for (int i = 0; i < kJobs; ++i) {
        // Jobs lie 315 seconds apart, oldest first: job 0 is 31,500,000 seconds old, about 365
        // days, and the last one 315 seconds.
        TRY(job.BindAll(
            fmt::format("job{:08d}", i), states[i % 8], i % 10 == 0 ? fmt::format("b{}", i / 50) : "",
            fmt::format("https://site{}.example/post/{}", i % 300, i), fmt::format("Article number {}", i),
            i % 4 == 0 ? "tg" : "", i % 1000, i % 300, now - (kJobs - i) * 315));
        TRY(job.Exec());
        job.Reset();
      }
      auto usage = TRY(conn->Prepare(
          "INSERT INTO usage_events (ts, role, provider, model, prompt_tokens, completion_tokens, ok) "
          "VALUES (?,?,?,?,?,?,?)"));
      const char* roles[] = {"summary", "agent", "default"};
      for (int i = 0; i < kUsageEvents; ++i) {
        // The moduli interact: ok is false at multiples of 50, which are even and divisible by 5,
        // so every failed event belongs to p2 and m-small.
        TRY(usage.BindAll(now - (kUsageEvents - i) * 63, roles[i % 3], i % 2 ? "p1" : "p2",
                          i % 5 ? "m-large" : "m-small", i % 2000, i % 500, i % 50 != 0));
        TRY(usage.Exec());
        usage.Reset();
      }
      return tx.Commit();
    };
    if (!fill()) std::abort();
    // Built in place as the static's value, so no temporary Fixture is destroyed and takes the
    // directory with it.
    return Fixture{tmpl, std::move(*opened)};
  }();
  return *fixture.db;
}

void BmListJobsNewest(benchmark::State& state) {
  DB& db = Store();
  for (auto _ : state) benchmark::DoNotOptimize(db.ListJobs({}, 100, 0, "", ""));
}

void BmListJobsByStateAndSearch(benchmark::State& state) {
  DB& db = Store();
  // Site 42 has 334 jobs, numbered 42 + 300k. Modulo 8 that is 2 or 6, so 167 of them are done and
  // none failed.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        db.ListJobs({orvane::jobs::State::Done, orvane::jobs::State::Failed}, 100, 0, "", "site42."));
}

void BmListJobsBatch(benchmark::State& state) {
  DB& db = Store();
  // Batch b100 holds five jobs: 5000, 5010, 5020, 5030 and 5040.
  for (auto _ : state) benchmark::DoNotOptimize(db.JobsInBatch("b100"));
}

void BmListUnnotifiedJobs(benchmark::State& state) {
  DB& db = Store();
  for (auto _ : state) benchmark::DoNotOptimize(db.ListUnnotifiedJobs(orvane::store::Now() - 7 * kDay, 50));
}

void BmUsageSummary(benchmark::State& state) {
  DB& db = Store();
  // Fixed before the loop, so every iteration asks for the same period.
  int64_t since = orvane::store::Now() - state.range(0) * kDay;
  for (auto _ : state) benchmark::DoNotOptimize(db.Usage(since));
}

void WithPercentiles(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.50); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return Percentile(v, 0.99); });
}

BENCHMARK(BmListJobsNewest)->Apply(WithPercentiles);
BENCHMARK(BmListJobsByStateAndSearch)->Apply(WithPercentiles);
BENCHMARK(BmListJobsBatch)->Apply(WithPercentiles);
BENCHMARK(BmListUnnotifiedJobs)->Apply(WithPercentiles);
// The arguments are days. With an event every 63 seconds they span about 9,600, 41,000 and 500,000
// events.
BENCHMARK(BmUsageSummary)->Arg(7)->Arg(30)->Arg(365)->Apply(WithPercentiles);

}  // namespace

BENCHMARK_MAIN();
