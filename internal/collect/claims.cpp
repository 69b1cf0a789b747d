/*
 * Keeps a ticketed list of articles being written and makes a later claimant block until the
 * similar ones before it are gone. Take files an article under a rising ticket, and the Claim it
 * returns erases that entry when released or destroyed, which wakes the waiters. WaitForEarlier
 * compares against a snapshot of the lower tickets, then sleeps until the matching ones have left
 * the map. A Claim points back at its ContentClaims, which must outlive it.
 */
#include "collect/claims.h"

#include <utility>
#include <vector>

#include "collect/text.h"
#include "textutil/markdown_text.h"
#include "textutil/text.h"

namespace orvane::collect {

ContentClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}

ContentClaims::Claim& ContentClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    ticket_ = other.ticket_;
  }
  return *this;
}

void ContentClaims::Claim::Release() {
  // Clearing owner_ first makes a second Release, or one on a moved-from claim, do nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->Drop(ticket_);
}

bool ContentClaims::Alike(const library::Byline& bylineA, std::string_view markdownA,
                          const library::Byline& bylineB, std::string_view markdownB) {
  if (library::MatchTitles(bylineA, bylineB) == library::TitleMatch::SameAuthor) return true;
  return textutil::Similarity(markdownA, markdownB) >= kAlikeContent;
}

ContentClaims::Claim ContentClaims::Take(std::string_view title, std::string_view author,
                                         std::string_view markdown) {
  auto article = std::make_shared<const Article>(
      Article{.byline = library::BylineOf(title, author), .markdown = std::string(markdown)});
  MutexLock lock(mu_);
  uint64_t ticket = next_++;
  held_.emplace(ticket, std::move(article));
  return Claim(this, ticket);
}

Status ContentClaims::WaitForEarlier(const Context& ctx, const Claim& claim,
                                     const std::function<void()>& beforeWait) {
  std::shared_ptr<const Article> mine;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Article>>> earlier;
  {
    MutexLock lock(mu_);
    auto it = held_.find(claim.ticket_);
    // A claim already released has nothing to wait for.
    if (it == held_.end()) return Ok();
    mine = it->second;
    // Only lower tickets count, so two alike claims never wait for each other: 2 waits for 1, not
    // 1 for 2.
    for (auto e = held_.begin(); e != it; ++e) earlier.emplace_back(*e);
  }
  // Compared without the lock: a text comparison is not cheap, and the others claim meanwhile.
  std::vector<uint64_t> alike;
  for (const auto& [ticket, other] : earlier)
    if (Alike(mine->byline, mine->markdown, other->byline, other->markdown)) alike.push_back(ticket);
  if (alike.empty()) return Ok();
  // Runs with mu_ free; a claim dropped meanwhile is still noticed, since settled is checked
  // before sleeping.
  if (beforeWait) beforeWait();
  MutexLock lock(mu_);
  auto settled = [&]() REQUIRES(mu_) {
    // Tickets are not reused, so one missing here is gone for good.
    for (uint64_t t : alike)
      if (held_.contains(t)) return false;
    return true;
  };
  bool ok = ctx.Deadline() ? released_.wait_until(lock, ctx.Token(), *ctx.Deadline(), settled)
                           : released_.wait(lock, ctx.Token(), settled);
  if (!ok) return ctx.Err();
  return Ok();
}

size_t ContentClaims::Held() const {
  MutexLock lock(mu_);
  return held_.size();
}

void ContentClaims::Drop(uint64_t ticket) {
  {
    MutexLock lock(mu_);
    held_.erase(ticket);
  }
  released_.notify_all();
}

}  // namespace orvane::collect
