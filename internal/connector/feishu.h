// The Feishu/Lark kind: a self-built app bot that receives over the service's long connection
// (no public address needed) and replies through the open platform's message API.
#pragma once

#include <memory>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

inline constexpr const char* kFeishuBase = "https://open.feishu.cn";
inline constexpr const char* kLarkBase = "https://open.larksuite.com";

struct FeishuKindOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
};
std::shared_ptr<const Kind> NewFeishuKind(FeishuKindOptions options = {});

}  // namespace orvane::connector
