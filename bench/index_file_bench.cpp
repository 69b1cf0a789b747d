// The git index file's own share of a commit on a large repository, from a copy of its index.
//
//   index_file_bench REPO [M]   M updates (default 30) of a copy of REPO's .git/index, each
//                               placing again one entry spread over the index as a commit of one
//                               changed file does: with nothing held between updates (the
//                               in-process engine), and with the entries under the entry's
//                               folder held before and after it (the staging of the git-program
//                               engine); each one's p50 and p95, and the first read with its
//                               check
//
// The repository itself is only read. Reports; asserts nothing.
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gitx/index_file.h"

namespace {

namespace fs = std::filesystem;
using orvane::gitx::IndexFile;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of this thread, which the machine's other work does not lengthen.
double CPUMillis() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string Text(std::vector<double> ms) {
  if (ms.empty()) return "-";
  std::sort(ms.begin(), ms.end());
  return fmt::format("p50={:.1f} p95={:.1f} max={:.1f}", ms[ms.size() / 2], ms[ms.size() * 95 / 100],
                     ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: index_file_bench REPO [M]\n");
    return 2;
  }
  fs::path repo = fs::absolute(argv[1]);
  int m = argc > 2 ? std::atoi(argv[2]) : 30;
  fs::path dir = fs::temp_directory_path() / fmt::format("index-file-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::string copy = (dir / "index").string();
  fs::copy_file(repo / ".git" / "index", copy);

  auto start = Clock::now();
  auto all = IndexFile::Load(copy, repo.string());
  if (!all) {
    fmt::print(stderr, "load: {}\n", all.error().Text());
    return 1;
  }
  double loadMs = MillisSince(start);
  size_t count = (*all)->Count();
  std::vector<IndexFile::Entry> picked;
  for (int i = 0; i < m && count > 0; ++i) {
    auto v = (*all)->At((static_cast<size_t>(i) * 7919) % count);
    IndexFile::Entry e{.path = std::string(v.path), .mode = v.mode, .id = std::string(v.id)};
    struct stat st {};
    if (::lstat((repo / e.path).c_str(), &st) == 0) e.stamp = st;
    picked.push_back(std::move(e));
  }
  all->reset();

  auto index = IndexFile::Load(copy, repo.string(), IndexFile::Focus());
  if (!index) return 1;
  std::vector<double> bare, held, bareCPU, heldCPU;
  for (const auto& e : picked) {
    start = Clock::now();
    double cpu = CPUMillis();
    auto st = (*index)->Update({}, {e}, IndexFile::Keep::Stamp);
    bare.push_back(MillisSince(start));
    bareCPU.push_back(CPUMillis() - cpu);
    if (!st) fmt::print(stderr, "update: {}\n", st.error().Text());
  }
  for (const auto& e : picked) {
    start = Clock::now();
    double cpu = CPUMillis();
    IndexFile::Focus focus;
    focus.Under(fs::path(e.path).parent_path().string());
    auto st = (*index)->Hold(focus);
    if (st) st = (*index)->Update({}, {e});
    held.push_back(MillisSince(start));
    heldCPU.push_back(CPUMillis() - cpu);
    if (!st) fmt::print(stderr, "update: {}\n", st.error().Text());
    (*index)->Release();
  }
  fmt::print(
      "index entries={} mb={:.1f} || load_ms {:.1f} || update_ms {} | cpu_ms {} || held_update_ms {} | "
      "cpu_ms {}\n",
      count, static_cast<double>(fs::file_size(copy)) / (1 << 20), loadMs, Text(bare), Text(bareCPU),
      Text(held), Text(heldCPU));
  fs::remove_all(dir);
  return 0;
}
