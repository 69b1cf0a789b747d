// A service's access token, fetched when first needed and kept until shortly before it expires.
// The lock is held through a fetch, so senders that need a token at the same time wait for one
// fetch instead of each making their own.
//
//   TokenCache tokens_{clock};
//   std::string token = TRY(tokens_.Get([&]() -> Result<FetchedToken> { ... }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "connector/timing.h"

namespace orvane::connector {

struct FetchedToken {
  std::string token;
  std::chrono::seconds keep{0};  // how long it may be used from now
};

class TokenCache {
 public:
  explicit TokenCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // The kept token while it is fresh, else fetch()'s, kept for its time; force fetches anew.
  Result<std::string> Get(const std::function<Result<FetchedToken>()>& fetch, bool force = false)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!force && !token_.empty() && clock_->Now() < expires_) return token_;
    FetchedToken fresh = TRY(fetch());
    token_ = fresh.token;
    expires_ = clock_->Now() + fresh.keep;
    return std::move(fresh.token);
  }

 private:
  std::shared_ptr<Clock> clock_;
  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  Clock::TimePoint expires_ GUARDED_BY(mu_){};
};

}  // namespace orvane::connector
