// The memory gate of image re-encoding. Decoding a picture costs memory in proportion to its pixel
// count, not its file size, so a few large images at once could take the process down. Every
// re-encoding estimates its peak first and waits here until that much is free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace orvane::images {

class MemGate;

// Admitted memory, given back when the permit goes (or on Release). A permit that was not
// admitted holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit() { Release(); }

  bool Admitted() const { return gate_ != nullptr; }
  int64_t Weight() const { return weight_; }
  void Release();

 private:
  friend class MemGate;
  Permit(MemGate* gate, int64_t weight) : gate_(gate), weight_(weight) {}
  MemGate* gate_ = nullptr;
  int64_t weight_ = 0;
};

// A weighted semaphore of a third of the memory limit, served first come, first served: a large
// request at the head of the queue holds back smaller ones behind it, so it cannot starve.
class MemGate {
 public:
  static constexpr int64_t kDefaultLimit = int64_t{1} << 30;

  // limit: the process's memory limit; not positive means kDefaultLimit.
  explicit MemGate(int64_t limit);
  MemGate(const MemGate&) = delete;
  MemGate& operator=(const MemGate&) = delete;

  int64_t Capacity() const { return limit_ / 3; }
  // Anything dearer is never admitted: it would not be safe even alone.
  int64_t MaxCost() const { return limit_ / 2; }

  // A permit for min(cost, Capacity()) once that much is free and every earlier request was
  // served; a permit that is not admitted when cost > MaxCost(); the context's error when it
  // ends first.
  orvane::Result<Permit> Admit(const Context& ctx, int64_t cost);

  // Requests waiting now.
  int Waiting() const;

 private:
  friend class Permit;
  struct Waiter {
    int64_t weight;
    bool granted = false;
  };

  void Give(int64_t weight);
  void GrantInOrder() REQUIRES(mu_);

  const int64_t limit_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_ GUARDED_BY(mu_);
  std::list<Waiter*> queue_ GUARDED_BY(mu_);  // a Waiter's `granted` is guarded by mu_ too
};

// The process's gate, made on first use from the memory limit set by SetMemoryLimit.
MemGate& InitGate();

// Admission at the process's gate.
orvane::Result<Permit> Admit(const Context& ctx, int64_t cost);

}  // namespace orvane::images
