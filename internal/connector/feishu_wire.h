// What the Feishu/Lark long connection carries inside its frames: events split into parts, the
// message content forms, the acknowledgement a data frame needs and the ping interval the
// service asks for. Pure functions, so the decoding of service input is tested and fuzzed alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/pbframe.h"
#include "connector/timing.h"
#include "router/inbound.h"

namespace orvane::connector {

// The service's ping interval in seconds, kept between 10 seconds and 10 minutes.
int64_t ClampFeishuPing(int64_t seconds);

// The acknowledgement of a received data frame: the same frame with a "biz_rt" header (the
// handling time in milliseconds) and the fixed success payload. The service drops a bot whose
// acknowledgements differ, so everything else is copied unchanged.
PbFrame FeishuAck(const PbFrame& received, int64_t bizRtMillis);

// A positive "PingInterval" carried by a pong frame, clamped; nothing for any other frame.
std::optional<int64_t> FeishuPongInterval(const PbFrame& frame);

// Whether a data frame carries an event (no "type" header, or "event" in any case).
bool IsFeishuEventFrame(const PbFrame& frame);

// Joins the parts of events the service splits over several frames. Belongs to one
// connection; entries older than 30 seconds are forgotten, so a lost part cannot hold memory.
class FeishuParts {
 public:
  // The whole payload once every part arrived (at once for a frame that is not split).
  std::optional<std::string> Add(const PbFrame& frame, Clock::TimePoint now);
  size_t Pending() const { return parts_.size(); }

 private:
  struct Part {
    std::vector<std::string> chunks;  // empty until its part arrived
    size_t got = 0;
    Clock::TimePoint created;
  };
  std::map<std::string, Part> parts_;
};

struct FeishuText {
  std::string text;
  std::vector<std::string> links;
};

// Text and links of a message's content by message type ("text", "post"); empty for the rest.
FeishuText FeishuContent(std::string_view messageType, std::string_view content);

// The message of a received-message event from a user; nothing for any other payload.
// The connector and kind of the message are left for the host to fill in.
std::optional<router::Inbound> FeishuEventInbound(std::string_view payload);

}  // namespace orvane::connector
