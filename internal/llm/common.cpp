// The pieces both backends share: provider errors, error classes, the attempt log, the
// emitted-text flag, the event-stream reader, the idle watchdog and the exchanges themselves.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "llm/backend.h"
#include "textutil/text.h"

namespace orvane::llm {

namespace {
// Turns one model request into a bounded series of HTTP exchanges and sorts whatever goes wrong
// into error classes. Attempts runs an exchange given to it and decides between tries from the
// error class, the HTTP status packed into the error text, and a flag that tells whether reply
// text has already reached the caller. PlainExchange reads a whole reply; StreamExchange passes
// body chunks through SSEReader while IdleWatch cancels a stream that makes no progress. Both
// report provider statuses as ErrAPI errors and transport failures as classes that Retryable,
// ProviderFault and Reason later tell apart.
constexpr std::string_view kAPIPrefix = "llm api error ";

// The wait a Retry-After header asks for, given in seconds (the date form is not used by model
// providers and is taken as no wait named).
std::optional<std::chrono::seconds> RetryAfterOf(const netguard::Response& res) {
  std::string_view value = textutil::TrimSpace(res.HeaderValue("Retry-After"));
  // At most nine digits, so stoll cannot overflow; "-1" and "1.5" fail the digit test and count as
  // no wait named.
  if (value.empty() || value.size() > 9 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::chrono::seconds(std::stoll(std::string(value)));
}

// The longest beginning of s of at most n bytes.
std::string CutBytes(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Sleep hands on what the context reports: Attempts and IdleWatch both take false as the sign to
// stop waiting and end their loop.
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::steady_clock::duration d) const override {
    return ctx.SleepFor(d);
  }
};
}  // namespace

// One stateless instance serves the whole process; it is built on the first call, and static
// initialization keeps that safe across threads.
std::shared_ptr<const Clock> RealClock() {
  static const auto kClock = std::make_shared<const SteadyClock>();
  return kClock;
}

// The status travels inside the text, as in "llm api error 429: slow down", and AsAPIError reads
// it back from there, so the two must change together. The 500-byte cap applies to the provider's
// message, not to the prefix.
Error MakeAPIError(int status, std::string_view message) {
  return Error(ErrAPI, fmt::format("{}{}: {}", kAPIPrefix, status, CutBytes(message, 500)));
}

// Walks from the error down its causes, so a wrapped API error still yields its status. A link of
// the right kind whose text does not have the expected form is passed over, not treated as the end
// of the search.
std::optional<APIError> AsAPIError(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->HasCause() ? std::optional<Error>(e->Cause()) : std::nullopt) {
    if (e->Kind() != &ErrAPI) continue;
    std::string_view text = e->Message();
    if (!text.starts_with(kAPIPrefix)) continue;
    text.remove_prefix(kAPIPrefix.size());
    // The first ": " ends the status and later ones stay in the message: "llm api error 404:
    // model: none" gives 404 and "model: none".
    auto colon = text.find(": ");
    if (colon == std::string_view::npos) continue;
    APIError out;
    out.status = std::atoi(std::string(text.substr(0, colon)).c_str());
    out.message = std::string(text.substr(colon + 2));
    return out;
  }
  return std::nullopt;
}

namespace detail {

// Removes every header of that name, whatever its case, before appending the new one, so the last
// call for a name wins and no duplicate is sent.
void SetHeader(netguard::Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             // The casts matter: tolower is undefined for a negative char, which a non-ASCII byte
             // can be.
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
  headers.emplace_back(name, value);
}

// Takes the most telling text the body offers: error.message first, then a top-level message, then
// the trimmed body itself. Only the first 64 KiB are looked at; longer JSON cut there no longer
// parses and is reported as raw text.
Error APIErrorFrom(const netguard::Response& response, std::string_view key) {
  std::string_view body =
      std::string_view(response.body).substr(0, std::min<size_t>(response.body.size(), 64 << 10));
  std::string message(textutil::TrimSpace(body));
  // With exceptions turned off, a body that is not JSON (an HTML error page, say) comes back
  // discarded and message keeps the raw body.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    std::string inner;
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end()) inner = text(*m);
    }
    std::string top;
    if (auto m = doc.find("message"); m != doc.end()) top = text(*m);
    if (!inner.empty()) {
      message = inner;
    } else if (!top.empty()) {
      message = top;
    }
  }
  // Masking has to come before MakeAPIError shortens the text: a key cut in half at byte 500 would
  // no longer match and its beginning would stay readable.
  return MakeAPIError(response.status, MaskKey(message, key));
}

std::string MaskKey(std::string message, std::string_view key) {
  // An empty key would match at every position.
  if (key.empty()) return message;
  // A real key is long and never part of another word; a short placeholder ("x", "EMPTY") shows up
  // inside ordinary words, and masking those would garble the very message that explains the error.
  constexpr size_t kSecretLength = 8;
  auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  // For the key "EMPTY", "EMPTY is no key, EMPTYX" becomes "*** is no key, EMPTYX": the second hit
  // touches a word character and the key is shorter than kSecretLength, so it stays.
  for (size_t at = message.find(key); at != std::string::npos;) {
    bool whole = (at == 0 || !wordChar(message[at - 1])) &&
                 (at + key.size() == message.size() || !wordChar(message[at + key.size()]));
    if (key.size() >= kSecretLength || whole) {
      message.replace(at, key.size(), "***");
      // The search goes on behind the three asterisks, so the replacement is never scanned again.
      at = message.find(key, at + 3);
    } else {
      at = message.find(key, at + 1);
    }
  }
  return message;
}

// A used-up quota and a passing rate limit share status 429, so only the message text can tell
// them apart. The comparison ignores case.
bool QuotaExhausted(const Error& err) {
  auto api = AsAPIError(err);
  if (!api || api->status != 429) return false;
  std::string lower = api->message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("insufficient_quota") != std::string::npos ||
         lower.find("exceeded your current quota") != std::string::npos;
}

bool Retryable(const Error& err) {
  // This has to come first: an exhausted quota is also a 429 and would pass the status test below.
  if (QuotaExhausted(err)) return false;
  if (auto api = AsAPIError(err)) return api->status == 429 || api->status >= 500;
  // A reply refused for its size, nesting or form would be the same again; a provider that let a
  // request time out would only keep the caller waiting as long once more; one that cannot be
  // reached at all (refused, no such host) is not reached a moment later either. Only a
  // connection that broke on the way is tried again.
  return err.Is(ErrConnectionLost);
}

// Replaces req.onText with a wrapper that raises the flag and then calls the original. The flag is
// shared because the wrapper stays in the request. Without a callback it stays false, so a plain
// call is never held back from a retry by it.
std::shared_ptr<std::atomic<bool>> TrackEmitted(Request& req) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (req.onText) {
    req.onText = [flag, inner = std::move(req.onText)](std::string_view piece) {
      // An empty piece shows the user nothing and does not rule out another attempt. The flag is
      // set before the callback runs, so it already holds while the text is being delivered.
      if (!piece.empty()) flag->store(true);
      inner(piece);
    };
  }
  return flag;
}

void LogAttempt(const logx::Log& log, std::string_view model, int attempt, std::chrono::nanoseconds took,
                const Error& err, std::string_view next, const Request& req) {
  std::vector<logx::Attr> attrs{{"model", model},
                                {"attempt", attempt},
                                {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
                                {"stream", static_cast<bool>(req.onText)}};
  if (!req.jobID.empty()) attrs.emplace_back("job", req.jobID);
  if (auto api = AsAPIError(err)) attrs.emplace_back("status", api->status);
  attrs.emplace_back("next", next);
  attrs.emplace_back("err", err);
  log.Write(logx::Level::Warn, "llm attempt failed", std::move(attrs));
}

NextAttempt RetryAfter(std::chrono::milliseconds wait, std::string_view lead) {
  return {.again = true, .wait = wait, .note = std::string(lead) + WaitText(wait)};
}

// Calls once up to kMaxAttempts times and returns the first success or the last error. once may
// leave a provider's wait in note.retryAfter; fix is asked only on 400 and 422 and names the fix
// to retry with, or returns nothing to give up. ctx is the caller's own context, while retries can
// also end because the provider was marked down; here it stops waits and further attempts, not an
// exchange already running.
Result<Response> Attempts(const BackendConfig& c, const Context& ctx, const Context& retries,
                          std::string_view model, Request& req,
                          const std::function<Result<Response>(ExchangeNote& note)>& once,
                          const std::function<std::optional<std::string>(const Error& err)>& fix) {
  using std::chrono::milliseconds;
  auto emitted = TrackEmitted(req);
  // Status and network failures are counted apart, so one kind does not use up the tries of the
  // other. Retries with a compat fix count towards neither and are bounded by kMaxAttempts alone.
  int statusFailures = 0;
  int networkFailures = 0;
  Error last("no attempt made");
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto began = c.clock->Now();
    ExchangeNote note;
    auto res = once(note);
    if (res) return res;
    last = res.error();
    auto took = c.clock->Now() - began;
    auto decide = [&]() -> NextAttempt {
      // Tested before everything else: a new attempt would stream the reply from its beginning,
      // after text the user has already seen.
      if (emitted->load()) return GiveUp("give up: text already streamed to the UI");
      // Factory::Complete derives retries from ctx, so a caller who leaves ends both. ctx is
      // tested first to keep that case from being logged as a provider marked down.
      if (ctx.Done()) return GiveUp();
      if (retries.Done()) return GiveUp("give up: provider marked down");
      if (attempt == kMaxAttempts) return GiveUp();
      if (auto api = AsAPIError(last)) {
        if (api->status == 400 || api->status == 422) {
          if (auto name = fix(last)) return RetryNow("retry with compat fix: " + *name);
          return GiveUp();
        }
        if (api->status != 429 && api->status < 500) return GiveUp();
        if (QuotaExhausted(last)) return GiveUp("give up: quota exhausted");
        // The counter rises before the test: the first such failure waits 2 s, a second one 4 s,
        // and the one that reaches kStatusTries ends the call without a wait.
        if (++statusFailures >= kStatusTries) return GiveUp();
        milliseconds wait(2000 * statusFailures);
        if (note.retryAfter) {
          // A wait beyond the cap ends the call at once and does not hold the caller. A shorter
          // one replaces the computed wait, even when it is zero.
          if (*note.retryAfter > kRetryAfterCap)
            return GiveUp("give up: retry after " + WaitText(milliseconds(*note.retryAfter)));
          wait = *note.retryAfter;
        }
        return RetryAfter(wait);
      }
      // One retry for a broken connection: the first failure makes the counter 1 and passes, the
      // second makes it 2 and gives up. API errors have all returned above, so Retryable judges
      // only the other classes here.
      if (!Retryable(last) || ++networkFailures > 1) return GiveUp();
      return RetryAfter(milliseconds(1500), "network error, retry in ");
    };
    NextAttempt next = decide();
    LogAttempt(c.log, model, attempt, took, last, next.note, req);
    if (!next.again) return Fail(last);
    // The wait hangs on retries, not on ctx, so that Settle in another call can cut it short. A
    // zero wait goes straight to the next attempt.
    if (next.wait.count() > 0 && !c.clock->Sleep(retries, next.wait)) {
      // The caller left, or another call found the provider down meanwhile.
      c.log.Info("llm retry dropped", {{"model", model},
                                       {"attempt", attempt},
                                       {"why", ctx.Done() ? "canceled" : "provider marked down"}});
      return Fail(last);
    }
  }
  // The last attempt already gives up inside the loop, so this is reached only if kMaxAttempts is
  // below one.
  return Fail(last);
}

// Whole seconds print without a fraction: 2000 ms gives "2s", 1500 ms gives "1.5s".
std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}s", static_cast<double>(wait.count()) / 1000.0);
}

int64_t MillisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A rough figure for the log line at the start of a call; tool definitions are not counted.
int64_t EstimateRequest(const Request& req) {
  int64_t n = EstimateTokens(req.system);
  for (const auto& m : req.messages) n += EstimateTokens(m.content);
  return n;
}

// ---- event streams ----

Status SSEReader::Feed(std::string_view chunk) {
  // The first failure is kept: later calls to Feed or Finish return the same error and no further
  // event reaches the handler.
  if (failed_) return Fail(*failed_);
  while (!chunk.empty()) {
    // Chunks may break anywhere. After "data: a\nda" the line "data: a" is handled and "da" waits
    // in partial_ for the next chunk.
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // The size is tested before the append, so partial_ never grows beyond maxLine_ however long
      // a line goes on.
      if (partial_.size() + chunk.size() > maxLine_) {
        failed_ = Error("event stream: line too long");
        return Fail(*failed_);
      }
      partial_.append(chunk);
      return Ok();
    }
    std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    Status st;
    // A line that lies wholly in this chunk is parsed in place, without a copy.
    if (partial_.empty()) {
      if (piece.size() > maxLine_) {
        failed_ = Error("event stream: line too long");
        return Fail(*failed_);
      }
      st = Line(piece);
    } else {
      if (partial_.size() + piece.size() > maxLine_) {
        failed_ = Error("event stream: line too long");
        return Fail(*failed_);
      }
      partial_.append(piece);
      std::string line = std::move(partial_);
      // A moved-from string may hold anything, so it is cleared before the next line starts to
      // collect in it.
      partial_.clear();
      st = Line(line);
    }
    if (!st) {
      failed_ = st.error();
      return st;
    }
  }
  return Ok();
}

// To be called once the body has ended. A last line without its newline is still parsed, and an
// event without its closing blank line is still dispatched, so a stream that stops short of either
// does not lose its final event.
Status SSEReader::Finish() {
  if (failed_) return Fail(*failed_);
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (auto st = Line(line); !st) {
      failed_ = st.error();
      return st;
    }
  }
  if (hasData_) {
    if (auto st = Dispatch(); !st) {
      failed_ = st.error();
      return st;
    }
  }
  return Ok();
}

// Field lines collect into event_ and data_ until a blank line dispatches them. Lines starting
// with a colon are comments, and fields other than event and data are ignored.
Status SSEReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // An event name with no data line is dropped without a call to the handler. The state is reset
    // even when the handler fails.
    Status st = hasData_ ? Dispatch() : Ok();
    event_.clear();
    data_.clear();
    hasData_ = false;
    return st;
  }
  if (line.front() == ':') return Ok();
  if (line.starts_with("event:")) {
    event_ = std::string(textutil::TrimSpace(line.substr(6)));
  } else if (line.starts_with("data:")) {
    std::string_view rest = line.substr(5);
    // Only one space after the colon belongs to the format; further ones are content and are kept.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // "data: a" followed by "data: b" gives "a\nb". hasData_ is tested because an empty data line
    // counts too, and data_ alone could not show that.
    if (hasData_) data_ += '\n';
    data_.append(rest);
    hasData_ = true;
  }
  return Ok();
}

// The handler sees the collected buffers only for the length of the call, as data_ is cleared
// right after it; whatever it wants to keep it must copy. The event name is left for Line to
// clear.
Status SSEReader::Dispatch() {
  Status st = handler_(event_, data_);
  data_.clear();
  hasData_ = false;
  return st;
}

// ---- idle watchdog ----

IdleWatch::IdleWatch(const Context& parent, std::chrono::nanoseconds limit,
                     std::shared_ptr<const Clock> clock)
    : ctx_(parent.WithCancel()), clock_(std::move(clock)) {
  // Set before the thread starts; otherwise its first check could measure the idle time from an
  // unset value.
  last_.store(clock_->Now().time_since_epoch().count());
  watcher_ = std::jthread([this, limit](std::stop_token) {
    // Checking four times per limit bounds the delay: with a limit of 60 s the checks come every
    // 15 s, and a stall is noticed after 60 to about 75 s.
    auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit / 4);
    while (clock_->Sleep(ctx_, tick)) {
      auto idle = clock_->Now().time_since_epoch().count() - last_.load();
      if (std::chrono::steady_clock::duration(idle) > limit) {
        ctx_.Cancel();
        return;
      }
    }
  });
}

// Cancelling first wakes the watcher from its Sleep; the join alone could last until the idle
// limit ran out. The thread uses clock_, ctx_ and last_, so it must be gone before they are
// destroyed.
IdleWatch::~IdleWatch() {
  ctx_.Cancel();
  if (watcher_.joinable()) watcher_.join();
}

void IdleWatch::Touch() { last_.store(clock_->Now().time_since_epoch().count()); }

// Sorts a failed exchange by who ended it. ctx is the caller's context and exchange the narrower
// one the request ran under; the order of the tests decides the class.
Error TransportError(const Context& ctx, const Context& exchange, const Error& err) {
  if (ctx.Done()) return err;  // the caller's own end, whatever the transport made of it
  if (err.Is(netguard::ErrTimeout)) return Error(ErrTimeout, err.Text());
  // The exchange ended while the caller's context did not, so its time limit or the idle watchdog
  // cut it. That is a timeout, whatever the transport called it.
  if (exchange.Done()) return Error(ErrTimeout, err.Text() + " (nothing came in time)");
  if (err.Is(netguard::ErrCannotConnect) || err.Is(netguard::ErrNoSuchHost) || err.Is(netguard::ErrBlocked))
    return Error(ErrUnreachable, err.Text());
  // Anything not recognised above lands here, and this is the class Retryable tries again.
  return Error(ErrConnectionLost, err.Text());
}

Error ReplyTooLarge(size_t limit) {
  // Uses the largest unit that divides the limit exactly: 1572864 is not a whole number of MiB and
  // prints as "1536 KiB".
  std::string size = limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                     : limit % 1024 == 0    ? fmt::format("{} KiB", limit >> 10)
                                            : fmt::format("{} bytes", limit);
  return Error(ErrReplyTooLarge, fmt::format("model reply too large (over {})", size));
}

Result<netguard::Response> PlainExchange(const BackendConfig& c, const Context& ctx, std::string_view model,
                                         netguard::Request request, ExchangeNote& note) {
  const auto start = std::chrono::steady_clock::now();
  // Read now, because the request is moved away before the log line is written.
  const size_t requestBytes = request.body.size();
  Context exchange = ctx.WithTimeout(c.exchangeLimit);
  request.ctx = exchange;
  request.maxBody = c.maxReply;
  request.idleTimeout = c.idleLimit;
  auto sent = c.hc->Do(std::move(request));
  if (!sent) return Fail(TransportError(ctx, exchange, sent.error()));
  auto res = std::move(*sent);
  // The status is tested before truncation, so an oversized error answer is still reported with
  // its status.
  if (res.status < 200 || res.status > 299) {
    note.retryAfter = RetryAfterOf(res);
    return Fail(APIErrorFrom(res, c.key));
  }
  if (res.truncated) return Fail(ReplyTooLarge(c.maxReply));
  c.log.Debug("llm http done", {{"model", model},
                                {"stream", false},
                                {"request_bytes", requestBytes},
                                {"headers_ms", MillisBetween(start, res.headersAt)},
                                {"total_ms", MillisBetween(start, std::chrono::steady_clock::now())}});
  return res;
}

// Runs one streamed exchange. onEvent gets each event, and progress returns a figure that must
// change when the model has delivered something; only such a change restarts the idle time.
Status StreamExchange(const BackendConfig& c, const Context& ctx, std::string_view model,
                      netguard::Request request, const SSEReader::Handler& onEvent,
                      const std::function<uint64_t()>& progress, ExchangeNote& note) {
  const auto start = std::chrono::steady_clock::now();
  const size_t requestBytes = request.body.size();
  // A stream that keeps trickling content still ends within the limit of a plain exchange.
  Context exchange = ctx.WithTimeout(c.exchangeLimit);
  // Its context derives from exchange, so the request below ends with the caller, the exchange
  // limit or the watchdog, whichever comes first.
  IdleWatch idle(exchange, c.idleLimit, c.idleClock);
  // Stays -1 in the log when no event was dispatched; the time is that of the first event, not of
  // the first byte.
  int64_t firstChunkMs = -1;
  uint64_t seen = progress();
  SSEReader reader([&](std::string_view name, std::string_view data) -> Status {
    if (firstChunkMs < 0) firstChunkMs = MillisBetween(start, std::chrono::steady_clock::now());
    Status st = onEvent(name, data);
    // Comments, pings and empty deltas keep a connection busy without the model getting anywhere.
    if (uint64_t now = progress(); now != seen) {
      seen = now;
      idle.Touch();
    }
    return st;
  });
  // Keeps the reason our own body callback refused a chunk. The transport only reports that the
  // request failed, and taking that for a lost connection would cause a pointless retry.
  std::optional<Error> readError;
  request.ctx = idle.Ctx();
  request.maxBody = 64 << 10;  // only an error answer is kept whole, and only its start is read
  size_t received = 0;
  request.onBody = [&](std::string_view chunk) -> Status {
    // The stream is held whole as it is read (text, tool input), so it gets the plain reply's cap.
    received += chunk.size();
    if (received > c.maxReply) {
      readError = ReplyTooLarge(c.maxReply);
      return Fail(*readError);
    }
    auto st = reader.Feed(chunk);
    if (!st) readError = st.error();
    return st;
  };
  auto res = c.hc->Do(std::move(request));
  if (!res && !readError) return Fail(TransportError(ctx, idle.Ctx(), res.error()));
  if (res && (res->status < 200 || res->status > 299)) {
    note.retryAfter = RetryAfterOf(*res);
    return Fail(APIErrorFrom(*res, c.key));
  }
  // Finish runs only when no chunk was refused; it may still dispatch a last event, and so can
  // fail itself.
  Status st = readError ? Status(std::unexpected(*readError)) : reader.Finish();
  c.log.Debug("llm http done", {{"model", model},
                                {"stream", true},
                                {"request_bytes", requestBytes},
                                {"headers_ms", res ? MillisBetween(start, res->headersAt) : int64_t(-1)},
                                {"first_chunk_ms", firstChunkMs},
                                {"total_ms", MillisBetween(start, std::chrono::steady_clock::now())}});
  return st;
}

}  // namespace detail

// Decides which failures count against the provider in the down memory. It reaches further than
// Retryable: timeouts, unreachable hosts and unreadable replies are not retried but count here, as
// does an exhausted quota. A 400 or 401 does not, since it concerns the request or the key.
bool ProviderFault(const Error& err) {
  if (err.Is(ErrTimeout) || err.Is(ErrBadReply) || err.Is(ErrUnreachable) ||
      err.Is(detail::ErrConnectionLost) || err.Is(detail::ErrReplyTooLarge) || err.Is(ErrTooDeep))
    return true;
  auto api = AsAPIError(err);
  return api && (api->status == 429 || api->status >= 500);
}

// Gives the text shown to users. Settle stores it as the reason for a down provider, and Admit
// puts it into the message of ErrProviderDown, which is why that message is returned as it is.
std::string Reason(const Error& err) {
  if (err.Is(ErrProviderDown)) return err.Message();
  if (err.Is(ErrNotConfigured)) return "还没有配置模型";
  if (err.Is(ErrTimeout)) return "模型服务没有及时回应";
  if (err.Is(ErrBadReply) || err.Is(detail::ErrReplyTooLarge) || err.Is(ErrTooDeep))
    return "模型服务的回复无法解析";
  if (err.Is(ErrNoJSON)) return "模型没有按要求返回 JSON";
  if (err.Is(ErrUnreachable)) return "连不上模型服务";
  if (err.Is(detail::ErrConnectionLost)) return "与模型服务的连接中断";
  if (err.Is(ErrDeadlineExceeded)) return "模型没有在限定时间内回应";
  if (err.Is(ErrCanceled)) return "已取消";
  if (auto api = AsAPIError(err)) {
    // Must come before the plain 429 case, which would otherwise tell the user to slow down when
    // the quota is gone.
    if (detail::QuotaExhausted(err)) return "模型服务的额度已用完（HTTP 429）";
    if (api->status == 429) return "模型服务的请求太频繁（HTTP 429）";
    if (api->status == 401 || api->status == 403)
      return fmt::format("模型服务拒绝了请求，请检查密钥和权限（HTTP {}）", api->status);
    if (api->status == 404) return "模型服务找不到这个模型或地址（HTTP 404）";
    if (api->status >= 500) return fmt::format("模型服务出错（HTTP {}）", api->status);
    return fmt::format("模型服务拒绝了请求（HTTP {}）", api->status);
  }
  return "模型调用失败";
}

}  // namespace orvane::llm
