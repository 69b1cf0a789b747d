// The Discord kind: one bot on the gateway (version 10, JSON), replies through the REST API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

struct DiscordOptions {
  std::string apiBase = "https://discord.com";              // the REST API; tests point this at their fake
  std::string defaultGateway = "wss://gateway.discord.gg";  // when the REST answer names none
  Duration heartbeatFloor = 5s;                             // shortest heartbeat interval accepted
};

std::shared_ptr<const Kind> NewDiscordKind(DiscordOptions options = {});

// One "MESSAGE_CREATE" payload as a message for the router; nothing for the bot's own messages,
// other bots and server messages that do not mention the bot.
std::optional<Inbound> DiscordMessageInbound(std::string_view data, std::string_view ownID);

// The gateway's close codes that no retry can mend, as the user's text; other errors unchanged.
Error DiscordCloseError(const Error& readError);

}  // namespace orvane::connector
