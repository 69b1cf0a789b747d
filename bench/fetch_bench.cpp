// Plain-HTTP page fetch speed: a handful of real article pages served under 100 different paths
// and fetched one after another by a fetcher, as the capture ladder's first step takes them
// (request, decoding, judging). Reports pages per second; asserts nothing.
//
//   fetch_bench [PAGES_DIR] [COUNT]   (default /work/shared/corpus/pages and 100)
//
// The outbound guard refuses loopback, so the pages come from 198.51.100.10, an address that only
// exists on the loopback device of a network namespace the benchmark makes for itself. That takes
// CAP_NET_ADMIN: run it as root or under `unshare -rn`; without the rights it says so and stops.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "fetch/fetch.h"
#include "httpx/server.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "198.51.100.10";
constexpr const char* kName = "news.example";

// Articles of different sizes and layouts, all UTF-8.
constexpr const char* kPages[] = {"ars-1", "bbc-1", "lemonde-1", "nytimes-1", "wikipedia"};

// Serves page i % pages.size() at /articles/i, so every path is a page of its own to the fetcher.
httpx::Handler Site(const std::vector<std::string>& pages) {
  return [&pages](httpx::ResponseWriter& w, const httpx::Request& r) {
    size_t n = 0;
    if (std::sscanf(r.path.c_str(), "/articles/%zu", &n) != 1) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(pages[n % pages.size()]);
  };
}

struct Tally {
  std::map<std::string, int> verdicts;
  size_t attempts = 0;
  int64_t bytes = 0;
};

void Run(const std::vector<std::string>& pages, int count) {
  auto server = httpx::Server::Listen(kHost, 0, Site(pages));
  if (!server) {
    fmt::print(stderr, "listen: {}\n", server.error().Text());
    return;
  }
  fetch::Fetcher fetcher = fetch::New({.resolve = [](const Context&, const std::string& host) {
    return host == kName ? std::vector<std::string>{kHost} : std::vector<std::string>{};
  }});
  std::string base = fmt::format("http://{}:{}/articles/", kName, (*server)->Port());
  fetcher.Fetch(Context(), base + "0");  // the first connection is not part of the measure

  Tally tally;
  auto start = Clock::now();
  for (int i = 1; i <= count; ++i) {
    fetch::Outcome out = fetcher.Fetch(Context(), base + std::to_string(i));
    ++tally.verdicts[std::string(fetch::ToText(out.verdict))];
    tally.attempts += out.attempts.size();
    if (out.page) tally.bytes += int64_t(out.page->html.size());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fetcher.Close();

  std::string verdicts;
  for (const auto& [verdict, n] : tally.verdicts) verdicts += fmt::format(" {}={}", verdict, n);
  fmt::print("fetch: {} pages ({} distinct) over plain HTTP, one at a time\n", count, pages.size());
  fmt::print("  verdicts:{}; {:.2f} attempts per page; {:.1f} MB of page text\n", verdicts,
             double(tally.attempts) / count, tally.bytes / 1e6);
  fmt::print("  {:.3f} s: {:.1f} pages/s, {:.2f} ms per page\n", seconds, count / seconds,
             seconds * 1000 / count);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? argv[1] : "/work/shared/corpus/pages";
  int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

  std::vector<std::string> pages;
  for (const char* name : kPages) {
    auto html = ReadFile(dir / name / "source.html");
    if (!html) {
      fmt::print(stderr, "{}\n", html.error().Text());
      return 1;
    }
    pages.push_back(std::move(*html));
  }
  if (!testkit::InOwnNetwork({kHost}, [&] { Run(pages, count); })) {
    fmt::print(
        "fetch_bench skipped: no rights to make a network namespace (needs CAP_NET_ADMIN; "
        "run as root or under `unshare -rn`)\n");
  }
  return 0;
}
