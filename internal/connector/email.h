// The e-mail kind: the owner mails links or notes to the bot's mailbox, read over IMAP; replies
// go back by SMTP as threaded answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector/timing.h"

namespace orvane::connector {

struct EmailOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
  // A certificate file trusted besides the system's for IMAP and SMTP; when empty, the one the
  // host's HTTP clients trust.
  std::string extraCA;
};

std::shared_ptr<const Kind> NewEmailKind(EmailOptions options = {});

// The reply to the owner's message: headers in their fixed order, the text in base64 lines.
struct EmailReply {
  std::string sender;     // bare address
  std::string recipient;  // bare address
  std::string message;    // with CR LF line ends
};
Result<EmailReply> ComposeEmailReply(std::string_view username, std::string_view chatID,
                                     std::string_view replyRef, std::string_view text);

}  // namespace orvane::connector
