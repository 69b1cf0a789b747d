// The DingTalk kind: an enterprise-internal app robot in the service's stream mode. The core
// asks the open API for a stream endpoint and ticket, opens a WebSocket to it, acknowledges
// every pushed frame and turns robot messages into messages for the router. Replies go to the
// conversation's session webhook while it is valid, else through the robot message API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

inline constexpr const char* kDingTalkAPI = "https://api.dingtalk.com";

struct DingTalkKindOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
  std::string apiBase;           // the open API's address; kDingTalkAPI when empty
};
std::shared_ptr<const Kind> NewDingTalkKind(DingTalkKindOptions options = {});

// One frame of the stream, as far as the adapter reads it.
struct DingFrame {
  std::string type;       // "SYSTEM", "CALLBACK", ...
  std::string topic;      // trimmed
  std::string messageID;  // trimmed
  std::string data;       // the data text: a JSON string decoded, else the raw JSON ("" for none)
};
// Nothing when the message is not such a JSON object.
std::optional<DingFrame> DecodeDingFrame(std::string_view message);

enum class DingAction { Ack, AckAndHandle, Disconnect };
DingAction DingActionOf(const DingFrame& frame);
// The text message acknowledging the frame; "" when the frame has no message id.
std::string DingAck(const DingFrame& frame);

// The message a robot callback carries (its data text), or nothing when it cannot be used.
std::optional<Inbound> DingInbound(const DingFrame& frame);

}  // namespace orvane::connector
