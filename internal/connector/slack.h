// The Slack kind: one app over Socket Mode, replies through chat.postMessage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"

namespace orvane::connector {

struct SlackOptions {
  std::string apiBase = "https://slack.com";  // the Web API; tests point this at their fake
};

std::shared_ptr<const Kind> NewSlackKind(SlackOptions options = {});

// The message text with the service's markup turned back into plain text: labelled links become
// their addresses, mentions and channel references go, the three entities are decoded.
std::string SlackText(std::string_view text);

// One "events_api" payload as a message for the router; nothing when the event is not one the
// bot answers (its own messages, edits, channel chatter without a mention).
std::optional<Inbound> SlackEventInbound(std::string_view payload);

}  // namespace orvane::connector
