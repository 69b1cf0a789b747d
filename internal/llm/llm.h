// The core's one door to language models.
//
// Callers name a role ("summary", "agent", "default") and hand over a Request; the Factory looks
// the role up in the settings, talks to the provider it names (OpenAI-compatible chat completions
// or Anthropic Messages, plain or streamed), repeats failed calls, logs them and reports one usage
// Record per call to the meter.
//
//   llm::Request req{.system = "…", .messages = {{.role = "user", .content = text}}};
//   auto reply = factory.Complete(ctx, "summary", req);        // Result<Response>
//   req.onText = [&](std::string_view piece) { ui.Append(piece); };  // streamed
//
//   auto out = factory.CompleteJSON(ctx, "agent", req, [&](std::string_view object) -> Status {
//     return DecodeMine(object, dest);                          // the caller's own decoder
//   });
//   if (!out.status) ... out.response may still hold the reply text
//
// This header stays free of JSON and HTTP libraries so that any package may include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logx/log.h"

namespace orvane::config {
class Manager;
struct ProviderConfig;
struct RoleConfig;
}  // namespace orvane::config

namespace orvane::llm {

// No usable role entry (neither the role nor "default" names a provider and a model), or the
// entry names a provider that is not configured.
inline constexpr ErrorKind ErrNotConfigured{"llm not configured"};
// A provider answered with an HTTP error (or sent an error object inside a stream); the status
// and message are read back with AsAPIError.
inline constexpr ErrorKind ErrAPI{"llm api error"};
// CompleteJSON: the reply held no JSON object.
inline constexpr ErrorKind ErrNoJSON{"model did not return JSON"};
// The provider did not answer in time: no headers within the client's limit, or a reply that went
// silent for the idle limit. Not repeated: a provider that hangs once hangs again.
inline constexpr ErrorKind ErrTimeout{"model provider timed out"};
// The provider's answer could not be read (not JSON, no choices). Not repeated either: the same
// request brings the same answer.
inline constexpr ErrorKind ErrBadReply{"unusable reply"};
// The provider could not be reached at all (refused, no route, name unknown, TLS).
inline constexpr ErrorKind ErrUnreachable{"model provider unreachable"};
// The provider failed a moment ago and is left alone for a while: the call was not made.
inline constexpr ErrorKind ErrProviderDown{"model provider down"};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
  bool operator==(const ToolCall&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  std::string parameters;  // a JSON schema as raw JSON text; empty = no parameters
};

struct Message {
  std::string role;  // "user", "assistant", "tool"; others are passed through
  std::string content;
  std::vector<ToolCall> toolCalls;  // assistant messages only
  std::string toolCallID;           // tool messages: the call this message answers
};

struct Usage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;  // prompt tokens served from the provider's cache, also counted in prompt
  bool operator==(const Usage&) const = default;
};

struct Request {
  std::string system;
  std::vector<Message> messages;  // oldest first
  std::vector<ToolSpec> tools;
  int64_t maxTokens = 0;              // below 1: the role's limit
  std::optional<double> temperature;  // absent: the role's when above 0, else none sent
  bool json = false;                  // one JSON object wanted as the reply
  bool cache = false;                 // the prompt may be cached by the provider
  bool quick = false;                 // little reasoning needed
  // When set the call is streamed and every piece of reply text arrives here, in order, on the
  // calling thread. A streamed call that has passed text on is never repeated.
  std::function<void(std::string_view)> onText;
  std::string jobID;
  std::string convID;
};

struct Response {
  std::string text;
  std::vector<ToolCall> toolCalls;
  Usage usage;
  std::string finishReason;
  std::string model;
  bool Truncated() const { return finishReason == "length" || finishReason == "max_tokens"; }
};

// One model call as the usage meter receives it.
struct Record {
  std::string role;  // as the caller named it, not the role that served it
  std::string provider;
  std::string model;
  Usage usage;
  std::string jobID;
  std::string convID;
  int64_t ms = 0;
  bool ok = false;
  std::string error;  // at most 300 bytes
};

struct APIError {
  int status = 0;
  std::string message;  // at most 500 bytes
};

// An error whose text is "llm api error <status>: <message>".
Error MakeAPIError(int status, std::string_view message);
// The provider error in err's chain, if there is one.
std::optional<APIError> AsAPIError(const Error& err);

// How the client measures time and waits, so retry schedules and idle limits run in tests
// without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Waits the duration; false when the context ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::steady_clock::duration d) const = 0;
};
std::shared_ptr<const Clock> RealClock();

using Meter = std::function<void(const Record&)>;
// Decodes the JSON object taken from a reply into the caller's value.
using JSONDecoder = std::function<Status(std::string_view object)>;

// A reply together with the way the call ended: a JSON call can fail after the model answered,
// and the caller may still want the text.
struct Outcome {
  std::optional<Response> response;
  Status status;
};

struct ProviderTest {
  std::optional<Response> response;
  std::chrono::milliseconds elapsed{0};  // zero when the provider was never called
  Status status;
};

// How long a provider that timed out, answered unusably or could not be reached is left alone.
inline constexpr std::chrono::minutes kProviderDownFor{5};
// The longest reply, plain or streamed, a call takes in.
inline constexpr size_t kMaxReply = 32 << 20;

struct FactoryOptions {
  std::shared_ptr<const Clock> clock;      // retry waits and call times; the real clock when absent
  std::shared_ptr<const Clock> idleClock;  // the idle watchdog of streams; the real clock when absent
  // How long a failed provider is skipped before one call may try it again; zero remembers nothing.
  std::chrono::steady_clock::duration downFor = kProviderDownFor;
  // How long a provider may take to send its answer's headers, and how long an answer may then
  // stay silent (a stream's wait for its headers counts as silence too).
  std::chrono::milliseconds headerLimit{std::chrono::minutes(3)};
  std::chrono::milliseconds idleLimit{std::chrono::seconds(90)};
  // The longest one exchange with a provider may take, plain or streamed, however it trickles.
  std::chrono::milliseconds exchangeLimit{std::chrono::minutes(4)};
  // A reply longer than this many bytes (positive) fails the call with ErrReplyTooLarge's text.
  size_t maxReply = kMaxReply;
};

namespace detail {
class HTTPClient;
class Backend;
}  // namespace detail

class Factory {
 public:
  // cfg must outlive the factory; meter may be empty.
  Factory(config::Manager& cfg, Meter meter, FactoryOptions options = {});
  ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  void SetLogger(logx::Log log);

  // True when the role (or else "default") names a provider and a model, and that provider is
  // configured. The key is not checked.
  bool Configured(std::string_view role) const;

  // Calls fail at once with ErrProviderDown while the role's provider is remembered as down: it
  // timed out, answered unusably, could not be reached or kept failing with 429 or 5xx; the calls
  // to it still in flight then make no further attempt. Once
  // downFor has passed, the next call goes through as the probe (the others still fail at once
  // while it runs): its success forgets the failure, its failure starts the period again. A
  // change of the provider's address, or a successful provider test, forgets it too.
  Result<Response> Complete(const Context& ctx, std::string_view role, Request req);
  // Asks for a JSON reply, takes its first complete object and hands it to decode. Fails with
  // ErrNoJSON or "decode model JSON: <cause>"; the response comes back whenever there is one.
  Outcome CompleteJSON(const Context& ctx, std::string_view role, Request req, const JSONDecoder& decode);

  // A tiny fixed request to one provider and model (the provider's first model when blank).
  ProviderTest Test(const Context& ctx, std::string_view providerID, std::string_view model);
  // The model ids the provider offers: sorted, unique, at most 500.
  Result<std::vector<std::string>> ListModels(const Context& ctx, std::string_view providerID);

 private:
  struct Resolved;
  logx::Log Logger() const;
  Result<Resolved> BackendFor(std::string_view role) const;
  Result<std::unique_ptr<detail::Backend>> BackendForProvider(const std::string& proxy,
                                                              const config::ProviderConfig& provider) const;
  std::shared_ptr<detail::HTTPClient> ClientFor(const std::string& proxy, bool useProxy) const EXCLUDES(mu_);
  Result<std::vector<std::string>> FetchModels(const Context& ctx, std::string_view providerID);

  // The provider's state before a call: nullopt lets the call go; else the error to fail with.
  struct Down {
    std::chrono::steady_clock::time_point until;
    std::string reason;  // Reason of the failure that put it down
    bool probing = false;
  };
  std::optional<Error> Admit(const std::string& key, bool& probe) EXCLUDES(downMu_);
  void Settle(const std::string& key, const Context& ctx, const Result<Response>& res, bool probe,
              const logx::Log& log) EXCLUDES(downMu_);

  config::Manager& cfg_;
  Meter meter_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const Clock> idleClock_;
  std::atomic<std::shared_ptr<const logx::Log>> log_;
  mutable Mutex mu_;
  mutable std::map<std::string, std::shared_ptr<detail::HTTPClient>> clients_ GUARDED_BY(mu_);
  std::chrono::steady_clock::duration downFor_;
  std::chrono::milliseconds headerLimit_;
  std::chrono::milliseconds idleLimit_;
  std::chrono::milliseconds exchangeLimit_;
  size_t maxReply_;
  Mutex downMu_;
  std::map<std::string, Down> down_ GUARDED_BY(downMu_);  // by provider id and address
  // The calls in flight by provider, each with the context that ends its retries.
  std::multimap<std::string, Context> retrying_ GUARDED_BY(downMu_);
};

// Whether a failed call says the provider itself is in trouble (and worth leaving alone), rather
// than the caller giving up or the request being refused.
bool ProviderFault(const Error& err);
// A short reason for a failed call in Chinese, for the user: never a library's or a server's text.
std::string Reason(const Error& err);

// Rough token count: wide characters (U+2E80 and up) at 1.5 per token, others at 4, plus one.
int64_t EstimateTokens(std::string_view text);

// The reply without reasoning blocks (think / thinking tags), trimmed.
std::string StripThink(std::string_view reply);
// The first balanced JSON object of the cleaned reply, or the empty text.
std::string ExtractJSON(std::string_view reply);
// The longest valid JSON object the beginning of the reply's first object supports (a reply cut
// at the output limit), or the empty text.
std::string SalvageJSON(std::string_view reply);

}  // namespace orvane::llm
