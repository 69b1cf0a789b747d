// What the two provider backends, the factory and the model listing share inside the package.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "llm/llm.h"
#include "netguard/netguard.h"

namespace orvane::llm::detail {

// The shared HTTP client of one proxy choice. Model providers are services the user set up by
// hand, a server on this computer included, so any address may be reached; redirects stay on
// the first request's origin.
class HTTPClient {
 public:
  explicit HTTPClient(netguard::Client client) : client_(std::move(client)) {}
  Result<netguard::Response> Do(netguard::Request req) const {
    req.redirects = netguard::Redirects::SameOrigin;
    return client_.Do(req);
  }
  void CloseIdleConnections() const { client_.CloseIdleConnections(); }

 private:
  netguard::Client client_;
};

inline constexpr std::chrono::seconds kIdleLimitDefault{90};
inline constexpr std::chrono::seconds kExchangeLimitDefault{240};

struct BackendConfig {
  std::string baseURL;
  std::string key;
  std::map<std::string, std::string> headers;
  std::shared_ptr<HTTPClient> hc;
  logx::Log log;  // carries "provider"
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const Clock> idleClock;
  std::chrono::milliseconds idleLimit{kIdleLimitDefault};
  std::chrono::milliseconds exchangeLimit{kExchangeLimitDefault};  // one exchange, plain or streamed
  size_t maxReply = kMaxReply;                                     // the longest reply taken in
};

class Backend {
 public:
  virtual ~Backend() = default;
  // One call with its attempts; the request already carries the role's defaults.
  virtual Result<Response> Complete(const Context& ctx, const std::string& model, Request req) = 0;
  // No further attempt is made once this context has ended (the provider was found down by
  // another call meanwhile); a wait for the next attempt ends with it too. It must end with the
  // call's own context, as one derived from it does.
  void StopRetriesWith(Context retries) { retries_ = std::move(retries); }

 protected:
  // The context that ends the attempts of a call made under ctx.
  const Context& Retries(const Context& ctx) const { return retries_ ? *retries_ : ctx; }

 private:
  std::optional<Context> retries_;
};

std::unique_ptr<Backend> NewOpenAIBackend(BackendConfig config);
std::unique_ptr<Backend> NewAnthropicBackend(BackendConfig config);

// The chat-completions and messages URLs a provider's base URL leads to; exposed for tests.
std::string OpenAIEndpoint(std::string_view baseURL);
std::string AnthropicEndpoint(std::string_view baseURL);
bool IsOpenRouter(std::string_view baseURL);
inline constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";

// Request headers: later settings replace earlier ones of the same name, whatever its case.
void SetHeader(netguard::Headers& headers, std::string_view name, std::string_view value);

// The message with the API key hidden as "***": everywhere when the key is long enough to be a
// secret, else only where it stands as a word of its own.
std::string MaskKey(std::string message, std::string_view key);
// The provider error an answer outside 2xx stands for, read from at most 64 KiB of its body.
// Providers like to quote the key they refused; it is masked with MaskKey.
Error APIErrorFrom(const netguard::Response& response, std::string_view key = {});

bool QuotaExhausted(const Error& err);
bool Retryable(const Error& err);

// The connection broke after it was made (reset, closed early): worth one more try, unlike a
// provider that cannot be reached at all.
inline constexpr ErrorKind ErrConnectionLost{"model provider connection lost"};

// Replaces the request's onText with one that notes whether any text reached the caller.
std::shared_ptr<std::atomic<bool>> TrackEmitted(Request& req);

// WARN "llm attempt failed".
void LogAttempt(const logx::Log& log, std::string_view model, int attempt, std::chrono::nanoseconds took,
                const Error& err, std::string_view next, const Request& req);

// What comes after a failed attempt: try again (after a wait, or at once when the request was
// changed), or give up. `note` is what the attempt log says comes next.
struct NextAttempt {
  bool again = false;
  std::chrono::milliseconds wait{0};
  std::string note = "give up";
};
inline NextAttempt GiveUp(std::string note = "give up") { return {.note = std::move(note)}; }
inline NextAttempt RetryNow(std::string note) { return {.again = true, .note = std::move(note)}; }
// The note is lead followed by the wait ("retry in 2s").
NextAttempt RetryAfter(std::chrono::milliseconds wait, std::string_view lead = "retry in ");

// The retry policy of a model call, the one place that decides it:
//   a request the provider refused for a field it does not know: the backend's fix, at once;
//   429: the wait its Retry-After asks for (or 2 s, 4 s), at most 3 tries, and none when the
//        wait is over kRetryAfterCap or the quota is used up;
//   5xx: after 2 s and 4 s, at most 3 tries;
//   a connection that broke after it was made: once more after 1.5 s;
//   anything else (no connection at all, a time-out, an unreadable reply, a refusal): give up.
inline constexpr int kMaxAttempts = 6;
inline constexpr int kStatusTries = 3;
inline constexpr std::chrono::seconds kRetryAfterCap{10};

// How a failed exchange ended besides its error: the wait the provider asked for, if any.
struct ExchangeNote {
  std::optional<std::chrono::seconds> retryAfter;
};

// The attempts of one call, the same for every backend. once() sends the request and fills the
// note; fix(err) may change the request for the provider's refusal and names the fix when it did.
// A call whose text already reached the caller is never tried again (the text would come twice),
// and none is once retries has ended. req's onText is wrapped to see whether text went out; once()
// must send req as it is then.
Result<Response> Attempts(const BackendConfig& c, const Context& ctx, const Context& retries,
                          std::string_view model, Request& req,
                          const std::function<Result<Response>(ExchangeNote& note)>& once,
                          const std::function<std::optional<std::string>(const Error& err)>& fix);

// A wait as a duration text: "1s", "1.5s", "16s".
std::string WaitText(std::chrono::milliseconds wait);
int64_t MillisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// Prompt tokens of a request as estimated: the system text and every message's content.
int64_t EstimateRequest(const Request& req);

// Reads a server-sent-event stream handed over in pieces of any size. Lines end at "\n" (a "\r"
// before it is dropped); a line longer than the limit ends the read with an error.
class SSEReader {
 public:
  using Handler = std::function<Status(std::string_view event, std::string_view data)>;
  static constexpr size_t kMaxLine = 16 << 20;

  explicit SSEReader(Handler handler, size_t maxLine = kMaxLine)
      : handler_(std::move(handler)), maxLine_(maxLine) {}

  // The handler's first error, or the line-length error; nothing more is read after one.
  Status Feed(std::string_view chunk);
  // The end of the input: a last unterminated line and pending data are delivered.
  Status Finish();

 private:
  Status Line(std::string_view line);
  Status Dispatch();

  Handler handler_;
  size_t maxLine_;
  std::string partial_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  std::optional<Error> failed_;
};

// A child context cancelled once nothing was touched for the idle limit, checked every quarter of
// the limit on the given clock. Destroying it ends the watcher and cancels the context.
class IdleWatch {
 public:
  IdleWatch(const Context& parent, std::chrono::nanoseconds limit, std::shared_ptr<const Clock> clock);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Touch();

 private:
  Context ctx_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<int64_t> last_;
  std::jthread watcher_;
};

// A reply, plain or streamed, longer than the backend's maxReply.
inline constexpr ErrorKind ErrReplyTooLarge{"model reply too large"};
Error ReplyTooLarge(size_t limit);
// What a failed exchange tells the caller: the caller's own end as it is, a time-out (the
// transport's, or the exchange's own limits) as ErrTimeout, no connection made as ErrUnreachable,
// and a connection that broke as ErrConnectionLost.
Error TransportError(const Context& ctx, const Context& exchange, const Error& err);

std::string Unfence(std::string_view text);

// One whole exchange with a provider: request (built by the backend; its context is set here) is
// sent within the exchange limit, given up once its answer stays silent for the idle limit, and
// "llm http done" logged with its timings. An answer outside 2xx becomes the provider's error, and
// the note gets the wait it asked for.
Result<netguard::Response> PlainExchange(const BackendConfig& c, const Context& ctx, std::string_view model,
                                         netguard::Request request, ExchangeNote& note);
// One streamed exchange: the answer's server-sent events go to onEvent as they arrive. Only
// content counts as the stream going on: after each event progress() is asked, and the exchange
// is given up once that count has not moved for the idle limit (comments and keep-alive events
// do not move it), or once the whole exchange took the exchange limit. "llm http done" is logged
// with the time of the first event as well. An answer outside 2xx becomes the provider's error.
Status StreamExchange(const BackendConfig& c, const Context& ctx, std::string_view model,
                      netguard::Request request, const SSEReader::Handler& onEvent,
                      const std::function<uint64_t()>& progress, ExchangeNote& note);

}  // namespace orvane::llm::detail
