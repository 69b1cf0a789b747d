// The WeChat kind: a personal account's bot through the service's iLink bot API. The user logs
// in by scanning a QR code, which yields the bot token; the adapter long-polls for updates and
// keeps, per user, the latest context token without which the service accepts no reply.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

inline constexpr const char* kWeChatBase = "https://ilinkai.weixin.qq.com";

struct WeChatKindOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
};
std::shared_ptr<const Kind> NewWeChatKind(WeChatKindOptions options = {});

// Every link in a decoded JSON value, at any depth: texts whose trimmed form starts with
// "http://" or "https://".
std::vector<std::string> CollectURLs(const nlohmann::json& value);

// The message of one update entry ("replyRef" holds its context token), or nothing for the
// bot's own messages and entries without sender, context token or id.
std::optional<Inbound> WeChatInbound(const nlohmann::json& msg);

// The login state an answer of the QR status query gives.
LoginStatus WeChatLoginStatus(const nlohmann::json& answer);

}  // namespace orvane::connector
