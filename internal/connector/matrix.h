// The Matrix kind: a bot account on a homeserver by long-polled /sync (client-server API v3).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

struct MatrixOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
};

std::shared_ptr<const Kind> NewMatrixKind(MatrixOptions options = {});

// A message body without the quoted fallback a reply starts with.
std::string MatrixPlain(std::string_view body);
// The http(s) links of a formatted body in order, permalinks to users, rooms and events left out.
std::vector<std::string> MatrixLinks(std::string_view formattedBody);

// What one /sync answer asks of the bot.
struct MatrixSyncResult {
  std::string nextBatch;
  std::vector<std::string> joinRooms;  // invitations from the owner
  std::vector<Inbound> messages;
};
// Fails when the answer is not a JSON object.
Result<MatrixSyncResult> DecodeMatrixSync(std::string_view body, std::string_view botID,
                                          std::string_view owner);

}  // namespace orvane::connector
