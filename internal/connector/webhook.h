// The local webhook kind: scripts and phone shortcuts POST links or texts to a small HTTP
// endpoint of the core; replies go to an optional callback URL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

// The webhook kind on a clock; `refill` is how long one failed-token credit takes to come back.
std::shared_ptr<const Kind> NewWebhookKind(std::shared_ptr<Clock> clock = nullptr, Duration refill = 6s);

// True for "localhost" and loopback addresses (brackets allowed around IPv6).
bool IsLoopbackListen(std::string_view listen);

// One request body; keys are matched without regard to case, other keys ignored.
struct WebhookRequest {
  std::string text;
  std::string url;
  std::vector<std::string> urls;
  std::string chatID;
  std::string messageID;
};
// Fails on anything but one JSON object (or null) with values of the right types.
Result<WebhookRequest> DecodeWebhookRequest(std::string_view body);

}  // namespace orvane::connector
