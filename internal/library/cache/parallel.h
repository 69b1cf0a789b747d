// Runs independent pieces of work on a few threads, the calling one among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace orvane::library::cache {

// Calls fn(i) for every i in [0, n) on at most maxThreads threads; returns once all are done.
// fn must be safe to call from several threads at once.
template <typename Fn>
void ForEachParallel(size_t n, size_t maxThreads, const Fn& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  size_t threads = std::min<size_t>({std::max(1U, std::thread::hardware_concurrency()), maxThreads, n});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace orvane::library::cache
