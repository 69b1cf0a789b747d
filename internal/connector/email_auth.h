// Whether a received mail's sender address can be trusted, judged by the verdicts the receiving
// server wrote into it ("Authentication-Results").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::connector {

// `authResults` is the first "Authentication-Results" header, nothing when the mail has none.
// Accepted: no header at all, a DMARC pass, or (without a DMARC verdict either way) a DKIM or
// SPF pass for a domain aligned with the From domain. A DMARC fail always rejects.
bool SenderVerified(const std::optional<std::string>& authResults, std::string_view from);

// The text without its parenthesised comments (nested ones included).
std::string StripComments(std::string_view text);
// The lower-cased domain of an address or bare domain, without one trailing dot.
std::string AddrDomain(std::string_view text);

}  // namespace orvane::connector
