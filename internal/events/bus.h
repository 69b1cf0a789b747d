// The core's in-process publish and subscribe hub. Components publish typed events; each client
// of the event stream subscribes with the last sequence number it saw and receives what the bus
// still remembers, then every new event. A slow subscriber is dropped, never waited for.
//
//   bus.Publish("library.changed", events::Data({{"kind", "add"}, {"id", id}}));
//   auto sub = bus.Subscribe(lastSeen);
//   while (auto ev = sub.queue->Pop(ctx)) Send(events::ToJSON(*ev));   // ends when dropped
//   sub.cancel();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"

namespace orvane::events {

// An event's payload, shared read-only by every subscriber; null when the event has none.
using Payload = std::shared_ptr<const nlohmann::ordered_json>;

// The payload from a JSON value (keys keep the order they were given in).
Payload Data(nlohmann::ordered_json value);

struct Event {
  int64_t seq = 0;
  std::string type;
  int64_t ts = 0;  // Unix seconds at publication
  Payload data;
};

// {"seq":1,"type":"job.created","ts":1767600000,"data":{...}}; "data" is left out without one.
std::string ToJSON(const Event& event);

using Queue = BoundedQueue<Event>;

struct Subscription {
  std::shared_ptr<Queue> queue;
  // Ends the subscription and closes the queue; harmless after the bus dropped it, or twice.
  // The bus must outlive the call (it lives as long as the core object).
  std::function<void()> cancel;
};

// The publish function as handed to components that should not know the bus.
using PublishFunc = std::function<void(std::string_view type, Payload data)>;

class Bus {
 public:
  static constexpr size_t kRingSize = 256;
  static constexpr size_t kQueueSize = 384;

  // unixNow gives the publication time; the system clock when empty.
  explicit Bus(std::function<int64_t()> unixNow = nullptr);

  // Never waits and never fails.
  void Publish(std::string_view type, Payload data = nullptr);
  // Replays the remembered events after `since` (none for 0), then delivers every new one.
  Subscription Subscribe(int64_t since);
  int64_t LastSeq() const;
  PublishFunc Publisher();

 private:
  void Drop(const std::shared_ptr<Queue>& queue);

  const std::function<int64_t()> unixNow_;
  mutable Mutex mu_;
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::array<Event, kRingSize> ring_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t filled_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Queue>> subscribers_ GUARDED_BY(mu_);
};

}  // namespace orvane::events
