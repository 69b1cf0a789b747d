// Links collected while the summary model is in trouble: how long they take in all, how many
// jobs end "done" with local summaries, and how many requests reached the model. The collector
// talks to the model through the real model client, against a fake provider on this machine.
// Reports; asserts nothing.
//
//   collect_hung_model_bench [MODE] [LINKS] [JOB_LIMIT_SECONDS] [BATCH]
//
// MODE (default "hang"):
//   hang     the provider takes every request and never answers, not even with headers
//   stall    it sends the headers of its answer and then nothing
//   junk     it answers at once with a page that is not JSON
//   refused  nothing listens where the provider should be
//   429      it answers every request with 429 (too many requests), without a Retry-After
// LINKS defaults to 20 and JOB_LIMIT_SECONDS to 720 (the real limit). BATCH "single" (default)
// sends every link on its own, as the app, the API and one chat message per link do; "one" sends
// them as one batch. After the links a text without a link is sent, a job that needs no model
// (it stops to ask what to do with the text); "no_model_job_s" is how long it took to get there.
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
#include "config/config.h"
#include "httpx/server.h"
#include "jobs/jobs.h"
#include "library/library.h"
#include "llm/llm.h"
#include "secret/secret.h"
#include "store/store.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "198.51.100.10";

// The collector reaches the model client as the core's own adapter does.
class FactoryCompleter : public summarize::Completer {
 public:
  explicit FactoryCompleter(llm::Factory& factory) : factory_(factory) {}
  Result<summarize::Response> Complete(const Context& ctx, std::string_view role,
                                       const summarize::Request& req) override {
    return factory_.Complete(ctx, role, req);
  }
  bool Configured(std::string_view role) const override { return factory_.Configured(role); }

 private:
  llm::Factory& factory_;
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

void Run(const std::string& mode, int links, int limitSeconds, bool single) {
  auto site = httpx::Server::Listen(kHost, 0, [](httpx::ResponseWriter& w, const httpx::Request& r) {
    int n = 0;
    if (std::sscanf(r.path.c_str(), "/a/%d", &n) != 1) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(Page(n));
  });
  auto fake = testkit::FakeLLM::Start();
  if (!site || !fake) {
    std::fprintf(stderr, "listen: %s\n", (!site ? site.error() : fake.error()).Text().c_str());
    return;
  }
  std::string base = (*fake)->URL("/v1");
  if (mode == "hang") {
    (*fake)->SetDefault({.hang = true});
  } else if (mode == "stall") {
    (*fake)->SetDefault({.body = "{}", .stallAfter = 0});
  } else if (mode == "junk") {
    (*fake)->SetDefault({.body = "<html><body>502 Bad Gateway</body></html>"});
  } else if (mode == "429") {
    (*fake)->SetDefault({.status = 429, .body = R"({"error":{"message":"Rate limit reached"}})"});
  } else if (mode == "refused") {
    base = fmt::format("http://127.0.0.1:{}/v1", testkit::FreePort());
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return;
  }

  testkit::TempDir dir;
  auto cfg = config::Manager::Load(dir / "config.toml", secret::NewBox(std::string(32, 'k')));
  auto db = store::DB::Open(dir / "orvane.db");
  auto lib = library::Open(dir / "lib");
  if (!cfg || !db || !lib) {
    std::fprintf(stderr, "open: %s\n", (!cfg ? cfg.error() : !db ? db.error() : lib.error()).Text().c_str());
    return;
  }
  (void)(*cfg)->Update([&](config::Config& c) -> Status {
    c.llm.providers.push_back({.id = "p", .name = "P", .kind = "openai", .baseURL = base, .apiKey = "k"});
    c.llm.roles["summary"] = {.provider = "p", .model = "m"};
    return Ok();
  });
  llm::Factory factory(**cfg, nullptr);
  factory.SetLogger(logx::Log());  // no handler: discards
  auto model = std::make_shared<FactoryCompleter>(factory);

  std::shared_ptr<library::Library> library = *lib;
  auto col = collect::New({.db = db->get(),
                           .lib = [&] { return library; },
                           .llm = model,
                           .log = logx::Log(),  // no handler: discards
                           .workDir = dir / "work",
                           .jobLimit = std::chrono::seconds(limitSeconds),
                           .resolve =
                               [](const Context&, const std::string& host) {
                                 return host == "news.example" ? std::vector<std::string>{kHost}
                                                               : std::vector<std::string>{};
                               }});
  col->Start();
  std::string pages = "http://news.example:" + std::to_string((*site)->Port());
  auto start = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < links; ++i) {
    // The pages look alike; duplicate checks are off so every link is collected. Without a batch
    // each job is a batch of its own.
    auto job = col->Submit({.url = fmt::format("{}/a/{}", pages, i),
                            .batchID = single ? "" : "bench-batch",
                            .options = {.force = true}});
    if (job) ids.push_back(job->id);
  }
  auto quickStart = Clock::now();
  auto quick = col->Submit({.text = "一段没有链接的文字"});
  double quickSeconds = -1;
  // The text's question settles its job too, so the links are looked at one by one.
  auto linksAtRest = [&] {
    for (const auto& id : ids) {
      auto j = (*db)->GetJob(id);
      if (j && (j->state == jobs::State::Queued || j->state == jobs::State::Running)) return false;
    }
    return true;
  };
  while (quickSeconds < 0 || !linksAtRest()) {
    if (quickSeconds < 0 && quick) {
      auto j = (*db)->GetJob(quick->id);
      if (j && j->state != jobs::State::Queued && j->state != jobs::State::Running)
        quickSeconds = std::chrono::duration<double>(Clock::now() - quickStart).count();
    }
    if (!quick) quickSeconds = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int done = 0, local = 0, failed = 0, other = 0;
  double slowest = 0;
  for (const auto& id : ids) {
    auto j = (*db)->GetJob(id);
    if (!j) continue;
    for (const auto& s : j->steps)
      if (s.name == jobs::Step::Summarize) slowest = std::max(slowest, static_cast<double>(s.ms) / 1000);
    if (j->state == jobs::State::Done) {
      ++done;
      if (j->result && j->result->summarizer == "extractive") ++local;
    } else if (j->state == jobs::State::Failed) {
      ++failed;
    } else {
      ++other;
    }
  }
  size_t requests = (*fake)->Requests().size();
  col->Stop();
  library->Close();
  (*fake)->Stop();
  std::printf(
      "mode=%s batches=%s links=%d job_limit_s=%d total_s=%.1f slowest_summary_s=%.1f done=%d "
      "local_summaries=%d failed=%d other=%d model_requests=%zu no_model_job_s=%.1f\n",
      mode.c_str(), single ? "single" : "one", links, limitSeconds, seconds, slowest, done, local, failed,
      other, requests, quickSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "hang";
  int links = argc > 2 ? std::atoi(argv[2]) : 20;
  int limit = argc > 3 ? std::atoi(argv[3]) : 720;
  bool single = argc > 4 ? std::string(argv[4]) != "one" : true;
  if (!testkit::InOwnNetwork({kHost}, [&] { Run(mode, links, limit, single); })) {
    std::fprintf(stderr, "no rights to make a network namespace (needs CAP_NET_ADMIN)\n");
    return 1;
  }
  return 0;
}
