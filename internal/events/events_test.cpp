/*
 * Checks how the bus numbers, replays, delivers and ends its event streams. The tests publish into
 * a local bus and read a subscriber's queue back, comparing sequence numbers. All but one read
 * with a zero timeout, so an empty queue ends the read at once instead of hanging. The expected
 * numbers follow from the bus's ring of 256 events and queue of 384, and must change with them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "testkit/patience.h"

namespace orvane::events {
namespace {

// Everything queued now, without waiting; closed tells whether the queue then ended.
struct Drained {
  std::vector<int64_t> seqs;
  bool closed = false;
};

// Pops until Pop fails. The error then tells a closed queue from one that is merely empty for now.
Drained Drain(Queue& queue) {
  Drained d;
  for (;;) {
    auto ev = queue.Pop(Context().WithTimeout(std::chrono::seconds(0)));
    if (!ev) {
      d.closed = IsError(ev.error(), ErrClosed);
      return d;
    }
    d.seqs.push_back(ev->seq);
  }
}

// Both ends are included; from above to gives an empty list.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(Bus, NumbersEventsAndReplaysTheRing) {
  Bus bus([] { return int64_t{1767600000}; });
  EXPECT_EQ(bus.LastSeq(), 0);
  for (int i = 0; i < 300; ++i) bus.Publish("job.updated");
  EXPECT_EQ(bus.LastSeq(), 300);

  // Of 300 events the ring keeps the last 256, so the oldest is 300 - 256 + 1 = 45 and a
  // subscriber that saw 1 starts there. Zero asks for no replay, and nothing is newer than 300 or
  // 5000.
  struct Case {
    int64_t since;
    std::vector<int64_t> want;
  } cases[] = {{1, Range(45, 300)}, {299, {300}}, {0, {}}, {300, {}}, {5000, {}}};
  for (const auto& c : cases) {
    auto sub = bus.Subscribe(c.since);
    EXPECT_EQ(Drain(*sub.queue).seqs, c.want) << c.since;
    sub.cancel();
  }
}

TEST(Bus, DropsASubscriberThatFallsBehind) {
  Bus bus;
  auto sub = bus.Subscribe(0);
  // Nothing reads meanwhile, so these fill the queue exactly.
  for (int i = 0; i < 384; ++i) bus.Publish("x");
  bus.Publish("x");  // the 385th finds the queue full
  Drained d = Drain(*sub.queue);
  EXPECT_EQ(d.seqs, Range(1, 384));
  EXPECT_TRUE(d.closed);
  sub.cancel();  // after the drop: nothing happens
  sub.cancel();
  bus.Publish("x");
  // 384 + 1 + 1: numbering goes on without subscribers.
  EXPECT_EQ(bus.LastSeq(), 386);
}

TEST(Bus, CancelEndsTheQueueAfterWhatIsQueued) {
  Bus bus;
  auto sub = bus.Subscribe(0);
  bus.Publish("a");
  sub.cancel();
  bus.Publish("b");
  Drained d = Drain(*sub.queue);
  EXPECT_EQ(d.seqs, std::vector<int64_t>{1});
  EXPECT_TRUE(d.closed);
}

TEST(Bus, EventJSONKeepsKeyOrderAndOmitsMissingData) {
  Bus bus([] { return int64_t{1767600000}; });
  auto sub = bus.Subscribe(0);
  bus.Publish("settings.changed");
  // The lone 0xFF byte is invalid UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
  bus.Publish("library.changed", Data({{"kind", "add"}, {"id", "a0123456789"}, {"directory", "目录/\xff"}}));
  auto ctx = Context().WithTimeout(std::chrono::seconds(0));
  EXPECT_EQ(ToJSON(*sub.queue->Pop(ctx)), R"({"seq":1,"type":"settings.changed","ts":1767600000})");
  EXPECT_EQ(ToJSON(*sub.queue->Pop(ctx)),
            "{\"seq\":2,\"type\":\"library.changed\",\"ts\":1767600000,"
            "\"data\":{\"kind\":\"add\",\"id\":\"a0123456789\",\"directory\":\"目录/\xEF\xBF\xBD\"}}");
}

// Replay and live delivery meet without a duplicate or a gap, whatever the timing.
TEST(Bus, ReplayThenLiveInStrictOrder) {
  Bus bus;
  for (int i = 0; i < 100; ++i) bus.Publish("x");
  std::atomic<bool> go{false};
  std::jthread publisher([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) bus.Publish("x");
  });
  // Released just before Subscribe, so that publishing and subscribing overlap.
  go = true;
  // At most 250 events follow number 50, fewer than the queue's 384, so this subscriber can't be
  // dropped however late it reads.
  auto sub = bus.Subscribe(50);
  std::vector<int64_t> got;
  while (got.empty() || got.back() < 300) {
    auto ev = sub.queue->Pop(Context().WithTimeout(testkit::kPatience));
    ASSERT_TRUE(ev.has_value());
    got.push_back(ev->seq);
  }
  EXPECT_EQ(got, Range(got.front(), 300));
  EXPECT_LE(got.front(), 51 + 200);
}

TEST(Bus, PublisherIsAPlainFunction) {
  Bus bus;
  // The function holds a bare pointer to the bus, which must outlive it.
  PublishFunc publish = bus.Publisher();
  auto sub = bus.Subscribe(0);
  publish("usage.recorded", Data({{"role", "summary"}, {"tokens", 12}}));
  auto ev = sub.queue->Pop(Context().WithTimeout(std::chrono::seconds(0)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "usage.recorded");
  EXPECT_EQ((*ev->data)["tokens"], 12);
}

}  // namespace
}  // namespace orvane::events
