// The least the summaries and the category choice need of a language model: one request for a
// role, one reply with its token counts. The core's model client satisfies this interface through
// a thin adapter; tests script it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace orvane::summarize {

// The records are the model client's own, so its factory serves as a completer in a few lines.
using llm::Message;
using llm::Request;
using llm::Response;
using llm::Usage;

class Completer {
 public:
  virtual ~Completer() = default;
  // One model call for the role. Must allow concurrent calls from several tasks.
  virtual orvane::Result<Response> Complete(const Context& ctx, std::string_view role,
                                            const Request& req) = 0;
  // Whether the role can be served at all.
  virtual bool Configured(std::string_view role) const = 0;
};

// The reply helpers of the model client, so a summary reads replies exactly as every other caller.
using llm::EstimateTokens;
using llm::ExtractJSON;
using llm::SalvageJSON;
using llm::StripThink;

}  // namespace orvane::summarize
