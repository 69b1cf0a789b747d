// The Telegram kind: one bot of the Bot API by long polling, plain-text replies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

struct TelegramOptions {
  std::string apiBase = "https://api.telegram.org";  // tests point this at their fake service
  std::shared_ptr<Clock> clock;                      // the system clock when empty
};

std::shared_ptr<const Kind> NewTelegramKind(TelegramOptions options = {});

// The links of one message: "url" entities cut from the text by their UTF-16 offsets and
// "text_link" entities' targets, in entity order. Fails on anything but one update object.
struct TelegramMessage {
  int64_t messageID = 0;
  int64_t fromID = 0;
  bool fromBot = false;
  std::string userName;  // first and last name, else the user name
  int64_t chatID = 0;
  std::string chatType;
  std::string text;  // text, or the caption when there is no text
  std::vector<std::string> links;
};
struct TelegramUpdate {
  int64_t updateID = 0;
  bool hasMessage = false;
  TelegramMessage message;
};
Result<TelegramUpdate> DecodeTelegramUpdate(std::string_view json);

// The part of a UTF-8 text from `offset` for `length` UTF-16 code units; nothing when the range
// does not lie within the text.
std::optional<std::string> UTF16Slice(std::string_view text, int64_t offset, int64_t length);

}  // namespace orvane::connector
