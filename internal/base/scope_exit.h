// ScopeExit: runs a function when the scope ends, however it ends — the one way to undo a step
// (close, release, restore) on every path out of a function, early returns and errors included.
#pragma once

#include <utility>

namespace orvane {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace orvane
