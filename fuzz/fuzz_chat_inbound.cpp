// The chat services' inbound JSON as the Telegram, Slack, Discord and Matrix adapters decode
// it. Nothing crashes or throws, whatever the shapes and types of the fields.
//
// Input: one byte chooses the decoder, the rest is the JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/discord.h"
#include "connector/matrix.h"
#include "connector/slack.h"
#include "connector/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::connector;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto up = DecodeTelegramUpdate(text)) {
        for (const auto& l : up->message.links) {
          if (l.size() > text.size()) __builtin_trap();
        }
      }
      (void)UTF16Slice(text, data[0] % 7, data[0] % 11);
      break;
    case 1:
      (void)SlackEventInbound(text);
      (void)SlackText(text);
      break;
    case 2:
      (void)DiscordMessageInbound(text, "42");
      break;
    case 3:
      (void)DecodeMatrixSync(text, "@bot:x", "@owner:x");
      break;
    default:
      (void)MatrixPlain(text);
      (void)MatrixLinks(text);
      break;
  }
  return 0;
}
