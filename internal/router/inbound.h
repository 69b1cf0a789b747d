// One received chat message, as every chat adapter builds it and the message router takes it.
#pragma once

#include <string>
#include <vector>

namespace orvane::router {

struct Inbound {
  std::string connectorID;        // always overwritten with the delivering runner's id
  std::string kind;               // likewise
  std::string chatID;             // where replies go; opaque outside the adapter
  std::string userID;             // the sender's stable id on the service
  std::string userName;           // may be empty
  std::string messageID;          // unique within the connector; empty never counts as seen
  std::string text;               // the bot's own mention already removed
  std::vector<std::string> urls;  // links found outside the plain text, in order
  std::string replyRef;           // opaque; handed back unchanged to the adapter's Send
  bool isGroup = false;
};

}  // namespace orvane::router
