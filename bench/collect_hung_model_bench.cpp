// A batch of 20 links collected while the model accepts requests and never answers: how long the
// batch takes, how many jobs end "done" with local summaries, and how many model calls were
// made. The first job spends the model's share of its time once; the rest of the batch does not
// wait for the model again. Reports; asserts nothing.
//
//   collect_hung_model_bench [LINKS] [JOB_LIMIT_SECONDS]   (default 20 and 720, the real limit)
//
// The pages come from 198.51.100.10 on the loopback device of a network namespace the benchmark
// makes for itself (the outbound guard refuses loopback). That takes CAP_NET_ADMIN: run it as
// root or under `unshare -rn`; without the rights it says so and stops.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "collect/collect.h"
#include "httpx/server.h"
#include "jobs/jobs.h"
#include "library/library.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "198.51.100.10";

// A model that takes every call and answers none: each call ends only with its context.
class HungModel : public summarize::Completer {
 public:
  Result<summarize::Response> Complete(const Context& ctx, std::string_view,
                                       const summarize::Request&) override {
    ++calls;
    while (!ctx.Done()) ctx.SleepFor(std::chrono::milliseconds(50));
    return Fail(ctx.Err().error());
  }
  bool Configured(std::string_view) const override { return true; }
  std::atomic<int> calls{0};
};

std::string Page(int n) {
  std::string body;
  for (int p = 0; p < 12; ++p)
    body += fmt::format(
        "<p>第 {} 篇第 {} 段：并发程序里的缓存一致性问题常常被忽视，读写顺序与内存屏障决定了结果是否正确，"
        "编号 {} 的例子说明了这一点。</p>\n",
        n, p, n * 100 + p);
  return fmt::format(
      "<!doctype html><html><head><title>文章 {0}</title></head><body><article><h1>文章 {0}</h1>{1}"
      "</article></body></html>",
      n, body);
}

void Run(int links, int limitSeconds) {
  auto site = httpx::Server::Listen(kHost, 0, [](httpx::ResponseWriter& w, const httpx::Request& r) {
    int n = 0;
    if (std::sscanf(r.path.c_str(), "/a/%d", &n) != 1) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(Page(n));
  });
  if (!site) {
    std::fprintf(stderr, "listen: %s\n", site.error().Text().c_str());
    return;
  }
  testkit::TempDir dir;
  auto db = store::DB::Open(dir / "orvane.db");
  auto lib = library::Open(dir / "lib");
  if (!db || !lib) {
    std::fprintf(stderr, "open: %s\n", (!db ? db.error() : lib.error()).Text().c_str());
    return;
  }
  std::shared_ptr<library::Library> library = *lib;
  auto model = std::make_shared<HungModel>();
  std::atomic<int> settled{0};
  auto col = collect::New({.db = db->get(),
                           .lib = [&] { return library; },
                           .llm = model,
                           .log = logx::Log(),  // no handler: discards
                           .workDir = dir / "work",
                           .onSettled = [&](const store::Job&) { ++settled; },
                           .jobLimit = std::chrono::seconds(limitSeconds),
                           .resolve =
                               [](const Context&, const std::string& host) {
                                 return host == "news.example" ? std::vector<std::string>{kHost}
                                                               : std::vector<std::string>{};
                               }});
  col->Start();
  std::string base = "http://news.example:" + std::to_string((*site)->Port());
  auto start = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < links; ++i) {
    // The pages look alike; duplicate checks are off so every link is collected.
    auto job = col->Submit(
        {.url = fmt::format("{}/a/{}", base, i), .batchID = "bench-batch", .options = {.force = true}});
    if (job) ids.push_back(job->id);
  }
  while (settled.load() < static_cast<int>(ids.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int done = 0, local = 0, failed = 0, other = 0;
  for (const auto& id : ids) {
    auto j = (*db)->GetJob(id);
    if (!j) continue;
    if (j->state == jobs::State::Done) {
      ++done;
      if (j->result && j->result->summarizer == "extractive") ++local;
    } else if (j->state == jobs::State::Failed) {
      ++failed;
    } else {
      ++other;
    }
  }
  col->Stop();
  library->Close();
  std::printf(
      "links=%d job_limit_s=%d batch_s=%.1f done=%d local_summaries=%d failed=%d other=%d model_calls=%d\n",
      links, limitSeconds, seconds, done, local, failed, other, model->calls.load());
}

}  // namespace

int main(int argc, char** argv) {
  int links = argc > 1 ? std::atoi(argv[1]) : 20;
  int limit = argc > 2 ? std::atoi(argv[2]) : 720;
  if (!testkit::InOwnNetwork({kHost}, [&] { Run(links, limit); })) {
    std::fprintf(stderr, "no rights to make a network namespace (needs CAP_NET_ADMIN)\n");
    return 1;
  }
  return 0;
}
