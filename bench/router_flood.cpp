// Messages from thousands of chats at once through the router, with a slow assistant and a slow
// reply callback: the process's threads and resident memory before, at their peak and once the
// router is idle again, so a change that makes either grow with the number of chats shows.
//
//   router_flood [chats=3000] [model_ms=500] [callback_ms=250] [watch_s=60]
//   router_flood 3000 25000 2000     # the assistant and callback of a slow real setup (long)
//   router_flood 1000 500 -1 60      # a callback that never answers: watched for 60 s, then the
//                                    # router is closed and what it leaves behind is measured
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "router/router.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

struct SlowAgent final : router::Agent {
  std::chrono::milliseconds delay;
  explicit SlowAgent(std::chrono::milliseconds d) : delay(d) {}
  Result<std::string> Chat(const Context& ctx, const router::ChatRequest& req) override {
    (void)ctx.SleepFor(delay);
    return "收到：" + req.message + std::string(200, '.');
  }
};

struct Ready final : router::Models {
  bool Configured(std::string_view) const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int chats = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::chrono::milliseconds model(argc > 2 ? std::atoi(argv[2]) : 500);
  std::chrono::milliseconds callback(argc > 3 ? std::atoi(argv[3]) : 250);
  const bool never = callback.count() < 0;  // the callback holds until the router gives up on it
  std::chrono::seconds watch(argc > 4 ? std::atoi(argv[4]) : 60);

  fs::path dir = fs::temp_directory_path() / ("bench-router-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto db = store::DB::Open(dir / "orvane.db");
    if (!db) {
      fmt::print(stderr, "open store: {}\n", db.error().Text());
      return 1;
    }
    std::atomic<long> sent = 0;
    auto r = std::make_unique<router::Router>(
        router::Deps{.db = db->get(),
                     .agent = std::make_shared<SlowAgent>(model),
                     .models = std::make_shared<Ready>(),
                     .send = [&](const Context& ctx, std::string_view, std::string_view, std::string_view,
                                 std::string_view) -> Status {
                       if (never) {
                         (void)ctx.SleepFor(std::chrono::hours(24));
                         return Fail("callback did not answer");
                       }
                       (void)ctx.SleepFor(callback);
                       ++sent;
                       return Ok();
                     },
                     .wait = [](const Context& ctx,
                                std::chrono::seconds) { return ctx.SleepFor(std::chrono::hours(1)); }});

    std::atomic<bool> done = false;
    std::atomic<long> peakThreads = 0, peakRSS = 0;
    std::thread sampler([&] {
      while (!done) {
        peakThreads = std::max(peakThreads.load(), ProcStatus("Threads:"));
        peakRSS = std::max(peakRSS.load(), ProcStatus("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const long idleThreads = ProcStatus("Threads:");
    fmt::print("idle         threads {:>5}  rss {:>7} kB\n", idleThreads, ProcStatus("VmRSS:"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < chats; ++i) {
      r->Handle({.connectorID = "bench",
                 .kind = "webhook",
                 .chatID = "chat" + std::to_string(i),
                 .messageID = std::to_string(i),
                 .text = "你好"});
    }
    fmt::print("queued       threads {:>5}  rss {:>7} kB\n", ProcStatus("Threads:"), ProcStatus("VmRSS:"));
    if (never) {
      // Nothing is ever answered: the workers stay taken until the router closes.
      std::this_thread::sleep_for(watch);
    } else {
      while (!r->WaitIdle(std::chrono::seconds(1))) {
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    fmt::print("peak         threads {:>5}  rss {:>7} kB   ({} chats, {} answers, {:.1f} s)\n",
               peakThreads.load(), peakRSS.load(), chats, sent.load(), secs);
    if (never) {
      r.reset();
      fmt::print("closed       threads {:>5}  rss {:>7} kB\n", ProcStatus("Threads:"), ProcStatus("VmRSS:"));
    } else {
      fmt::print("idle again   threads {:>5}  rss {:>7} kB\n", ProcStatus("Threads:"), ProcStatus("VmRSS:"));
    }
    ::malloc_trim(0);
    fmt::print("after trim   threads {:>5}  rss {:>7} kB\n", ProcStatus("Threads:"), ProcStatus("VmRSS:"));
    fmt::print("thread bound: at most {} above idle at the peak\n", peakThreads.load() - idleThreads);
    r.reset();
  }
  fs::remove_all(dir);
  return 0;
}
