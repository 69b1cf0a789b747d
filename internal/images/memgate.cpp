/*
 * Limits how much estimated memory runs at once. Admit takes weight from free_ or queues a Waiter;
 * a Permit's Release hands the weight back through Give, which wakes waiters in arrival order.
 */
#include "images/memgate.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "images/images.h"

namespace orvane::images {
namespace {

std::atomic<int64_t> memoryLimit{0};

}  // namespace

void SetMemoryLimit(int64_t bytes) { memoryLimit.store(bytes); }

Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), weight_(std::exchange(other.weight_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    weight_ = std::exchange(other.weight_, 0);
  }
  return *this;
}

void Permit::Release() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->Give(weight_);
  weight_ = 0;
}

// limit_ must be declared before free_, which is computed from it.
MemGate::MemGate(int64_t limit) : limit_(limit > 0 ? limit : kDefaultLimit), free_(limit_ / 3) {}

orvane::Result<Permit> MemGate::Admit(const Context& ctx, int64_t cost) {
  if (cost > MaxCost()) return Permit();
  // A cost between a third and half of the limit takes the whole capacity and so runs alone: with
  // limit 1200, cost 500 takes 400.
  int64_t weight = std::min(cost, Capacity());
  MutexLock lock(mu_);
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (queue_.empty() && free_ >= weight) {
    free_ -= weight;
    return Permit(this, weight);
  }

  Waiter me{weight};
  auto at = queue_.insert(queue_.end(), &me);
  auto granted = [&] { return me.granted; };
  bool ok = ctx.Deadline() ? cv_.wait_until(lock, ctx.Token(), *ctx.Deadline(), granted)
                           : cv_.wait(lock, ctx.Token(), granted);
  if (ok) return Permit(this, weight);

  // Not granted, so GrantInOrder has not popped this entry and the iterator is still valid; left
  // behind, it would point to a dead stack object.
  queue_.erase(at);
  // Leaving the head of the queue may let the requests behind in.
  GrantInOrder();
  auto st = ctx.Err();
  return Fail(st ? Error(ErrCanceled) : st.error());
}

int MemGate::Waiting() const {
  MutexLock lock(mu_);
  return static_cast<int>(queue_.size());
}

void MemGate::Give(int64_t weight) {
  MutexLock lock(mu_);
  free_ += weight;
  GrantInOrder();
}

void MemGate::GrantInOrder() {
  bool any = false;
  while (!queue_.empty() && free_ >= queue_.front()->weight) {
    free_ -= queue_.front()->weight;
    queue_.front()->granted = true;
    queue_.pop_front();
    any = true;
  }
  if (any) cv_.notify_all();
}

// The limit is read once, on the first call; a later SetMemoryLimit does not change this gate.
MemGate& InitGate() {
  static MemGate gate(memoryLimit.load());
  return gate;
}

orvane::Result<Permit> Admit(const Context& ctx, int64_t cost) { return InitGate().Admit(ctx, cost); }

}  // namespace orvane::images
