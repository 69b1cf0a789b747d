/*
 * Adapts a bus subscription to the blocking queue that the event stream reads, with payloads
 * turned into JSON text on the way out.
 */
#include "api/bus_feed.h"

#include <nlohmann/json.hpp>

#include "api/json.h"

namespace orvane::api {
namespace {

class BusQueue final : public EventQueue {
 public:
  explicit BusQueue(events::Subscription sub) : sub_(std::move(sub)) {}
  // Ends the subscription together with its queue object, so dropping the pointer from Subscribe
  // is all a reader has to do.
  ~BusQueue() override { sub_.cancel(); }

  Wait Next(const Context& ctx, std::chrono::steady_clock::time_point until, Event& out) override {
    auto popped = sub_.queue->Pop(ctx.WithDeadline(until));
    // Any failure other than ErrClosed is reported as TimedOut, and `out` keeps its old content.
    if (!popped) return IsError(popped.error(), ErrClosed) ? Wait::Closed : Wait::TimedOut;
    out = Event{.seq = popped->seq, .type = popped->type, .ts = popped->ts};
    if (popped->data) out.data = json::detail::Dump(*popped->data);
    return Wait::Event;
  }

 private:
  events::Subscription sub_;
};

class Feed final : public EventFeed {
 public:
  explicit Feed(events::Bus& bus) : bus_(bus) {}
  std::unique_ptr<EventQueue> Subscribe(int64_t since) override {
    return std::make_unique<BusQueue>(bus_.Subscribe(since));
  }
  int64_t LastSeq() override { return bus_.LastSeq(); }

 private:
  events::Bus& bus_;
};

}  // namespace

std::unique_ptr<EventFeed> BusFeed(events::Bus& bus) { return std::make_unique<Feed>(bus); }

}  // namespace orvane::api
