// The least the summaries and the category choice need of a language model: one request for a
// role, one reply with its token counts. The core's model client satisfies this interface through
// a thin adapter; tests script it.
#pragma once

#include "llm/llm.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::summarize {

// The records mirror those of the model client (llm), so that its factory adapts in a few lines.
struct Message {
  std::string role;  // "user", "assistant"
  std::string content;
};

struct Request {
  std::string system;
  std::vector<Message> messages;
  int64_t maxTokens = 0;              // below 1: the role's own limit
  std::optional<double> temperature;  // absent: the role's own
  bool json = false;                  // one JSON object wanted as the reply
  bool cache = false;                 // the prompt may be cached by the provider
  bool quick = false;                 // little reasoning needed
  std::string jobId;
  std::string convId;
};

struct Usage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;
};

struct Response {
  std::string text;
  Usage usage;
  std::string finishReason;
  std::string model;
  // The reply stopped at its output limit.
  bool Truncated() const { return finishReason == "length" || finishReason == "max_tokens"; }
};

class Completer {
 public:
  virtual ~Completer() = default;
  // One model call for the role. Must allow concurrent calls from several tasks.
  virtual orvane::Result<Response> Complete(const Context& ctx, std::string_view role, const Request& req) = 0;
  // Whether the role can be served at all.
  virtual bool Configured(std::string_view role) const = 0;
};

// The reply helpers of the model client, so a summary reads replies exactly as every other caller.
using llm::EstimateTokens;
using llm::ExtractJSON;
using llm::SalvageJSON;
using llm::StripThink;

}  // namespace orvane::summarize
