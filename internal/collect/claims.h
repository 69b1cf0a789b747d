// Articles on their way into the library, so that two jobs carrying the same text never both
// write it. A job claims its article before it writes and lets go once the write settled; a job
// that looks for stored copies first waits for the claims taken before its own whose article is
// alike, then looks in the library again, where it now finds theirs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/library.h"

namespace orvane::collect {

class ContentClaims {
 public:
  // A claim, held until it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { Release(); }

    void Release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ContentClaims;
    Claim(ContentClaims* owner, uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    ContentClaims* owner_ = nullptr;
    uint64_t ticket_ = 0;
  };

  // Claims an article about to be written.
  Claim Take(std::string_view title, std::string_view author, std::string_view markdown);
  // Waits until no claim taken before the given one is held for an article alike (see Alike);
  // the context's error when it ends first. beforeWait runs once when there is anything to wait
  // for, before the wait.
  Status WaitForEarlier(const Context& ctx, const Claim& claim, const std::function<void()>& beforeWait = {});
  // The number of claims held; for tests.
  size_t Held() const;

  // Whether two articles count as the same one: the same title by the same named author, or
  // texts of high similarity (as the look for stored copies counts them).
  static bool Alike(const library::Byline& bylineA, std::string_view markdownA,
                    const library::Byline& bylineB, std::string_view markdownB);

 private:
  struct Article {
    library::Byline byline;
    std::string markdown;
  };
  void Drop(uint64_t ticket);

  mutable Mutex mu_;
  std::condition_variable_any released_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::shared_ptr<const Article>> held_ GUARDED_BY(mu_);
};

}  // namespace orvane::collect
