#include "events/bus.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace orvane::events {

Payload Data(nlohmann::ordered_json value) {
  return std::make_shared<const nlohmann::ordered_json>(std::move(value));
}

std::string ToJSON(const Event& event) {
  nlohmann::ordered_json doc;
  doc["seq"] = event.seq;
  doc["type"] = event.type;
  doc["ts"] = event.ts;
  if (event.data) doc["data"] = *event.data;
  // A payload carrying broken UTF-8 (a page title, say) must not stop the stream.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Bus::Bus(std::function<int64_t()> unixNow)
    : unixNow_(unixNow ? std::move(unixNow) : [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      }) {}

void Bus::Publish(std::string_view type, Payload data) {
  MutexLock lock(mu_);
  Event event{++seq_, std::string(type), unixNow_(), std::move(data)};
  ring_[next_] = event;
  next_ = (next_ + 1) % kRingSize;
  filled_ = std::min(filled_ + 1, kRingSize);
  // A full queue means its reader fell too far behind: it gets what it has, then the end, and
  // reconnects with the last sequence number it saw.
  std::erase_if(subscribers_, [&](const std::shared_ptr<Queue>& queue) {
    if (queue->TryPush(event)) return false;
    queue->Close();
    return true;
  });
}

Subscription Bus::Subscribe(int64_t since) {
  auto queue = std::make_shared<Queue>(kQueueSize);
  {
    MutexLock lock(mu_);
    if (since > 0) {
      for (size_t i = 0; i < filled_; ++i) {
        const Event& event = ring_[(next_ + kRingSize - filled_ + i) % kRingSize];
        if (event.seq > since) queue->TryPush(event);
      }
    }
    subscribers_.push_back(queue);
  }
  return {queue, [this, queue] { Drop(queue); }};
}

void Bus::Drop(const std::shared_ptr<Queue>& queue) {
  MutexLock lock(mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  queue->Close();
}

int64_t Bus::LastSeq() const {
  MutexLock lock(mu_);
  return seq_;
}

PublishFunc Bus::Publisher() {
  return [this](std::string_view type, Payload data) { Publish(type, std::move(data)); };
}

}  // namespace orvane::events
