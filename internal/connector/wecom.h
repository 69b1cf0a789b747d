// The WeCom kind: a smart robot in its API long-connection mode. The core opens a WebSocket to
// the service, subscribes with the robot's id and secret, then exchanges JSON commands both ways;
// every request carries an id, and the answer echoing it completes the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

inline constexpr const char* kWeComURL = "wss://openws.work.weixin.qq.com";
inline constexpr const char* kWeComWelcome =
    "我是你的收藏助手：直接把文章链接发给我就会自动收藏，/help 查看全部用法。";

struct WeComKindOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
  std::string url;               // the long-connection address; kWeComURL when empty
};
std::shared_ptr<const Kind> NewWeComKind(WeComKindOptions options = {});

// One command as it arrives.
struct WeComFrame {
  std::string cmd;
  std::string reqID;
  std::string body;       // the raw JSON of "body" ("" without one)
  bool isAnswer = false;  // carries "errcode"
  int64_t errcode = 0;
  std::string errmsg;
};
std::optional<WeComFrame> DecodeWeComFrame(std::string_view message);

// The message of a callback body, or nothing when it cannot be used; the reply reference holds
// the callback's request id and the receipt time (Unix seconds).
std::optional<Inbound> WeComInbound(std::string_view body, std::string_view reqID, int64_t nowUnix);

// The "eventtype" of an event callback's body.
std::string WeComEventType(std::string_view body);

}  // namespace orvane::connector
