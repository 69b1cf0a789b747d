// Reading received mail: the parts of a message the e-mail connector uses (sender, subject,
// message id, authentication verdicts) and its readable text and links, HTML included.
// GMime parses the MIME structure; ICU converts character sets named by their web labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::connector {

struct MailAddress {
  std::string name;     // display name, encoded words decoded
  std::string address;  // as written
};

struct ParsedMail {
  std::optional<MailAddress> from;  // nothing when From is not exactly one address
  // The first "Authentication-Results" header (the receiving server's), nothing when none.
  std::optional<std::string> authResults;
  std::string subject;    // encoded words decoded
  std::string messageID;  // as written, trimmed, angle brackets kept
  std::string plain;      // the text/plain parts joined
  std::string html;       // the text/html parts joined
};

// Fails only when the bytes are no message at all.
Result<ParsedMail> ParseMail(std::string_view raw);

// One address ("Name <a@b>" or a bare address); fails on anything else, lists included.
Result<MailAddress> ParseMailAddress(std::string_view text);

// A header value with RFC 2047 encoded words decoded (character sets by their web labels);
// words that cannot be decoded stay as written.
std::string DecodeEncodedWords(std::string_view value);

// The bytes converted to UTF-8 from the encoding a web label names; nothing for unknown labels.
std::optional<std::string> DecodeCharset(std::string_view bytes, std::string_view label);

// Readable lines of an HTML text and its absolute http(s) links in document order.
std::pair<std::string, std::vector<std::string>> HTMLToText(std::string_view html);

// No-break spaces to spaces, lines trimmed, runs of blank lines cut to one, the whole trimmed.
std::string CollapseBlank(std::string_view text);

}  // namespace orvane::connector
