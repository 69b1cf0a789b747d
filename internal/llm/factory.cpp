// The factory: roles to providers, the shared HTTP clients, the call-level retries, the call log
// and the usage records; the provider test and the model listing.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/scope_exit.h"
#include "base/utf8.h"
#include "config/config.h"
#include "llm/backend.h"
#include "llm/wire.h"
#include "logx/logger.h"
#include "textutil/text.h"
#include "textutil/uri.h"

namespace orvane::llm {

using namespace std::chrono_literals;
using detail::Backend;
using detail::HTTPClient;

namespace {

// Carries a call from a role name to a provider and back: the role is resolved against the
// configuration, the down memory is asked, the backend runs, and the outcome goes to the log, the
// meter and the down memory. Calls on different threads share the HTTP clients under mu_, and the
// down memory with the list of running calls under downMu_. A provider at fault is refused until
// its time is up; then one call is let through to probe it. The provider test and the model
// listing address a provider by id and do not ask the down memory.
constexpr size_t kMaxClients = 4;

// The first n bytes of text, not splitting a character.
std::string CutText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // Steps back over UTF-8 continuation bytes: with n at 300 and a three-byte character on bytes
  // 299 to 301, the cut falls at 299.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The pointer leads into c, so it is valid only while the caller keeps that configuration copy.
// With duplicate ids the first entry wins.
const config::ProviderConfig* FindProvider(const config::Config& c, std::string_view id) {
  for (const auto& p : c.llm.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The role's entry when it names a provider and a model, else "default"'s under the same test.
const config::RoleConfig* FindRole(const config::Config& c, std::string_view role) {
  auto complete = [&](std::string_view name) -> const config::RoleConfig* {
    auto it = c.llm.roles.find(std::string(name));
    if (it == c.llm.roles.end() || it->second.provider.empty() || it->second.model.empty()) return nullptr;
    return &it->second;
  };
  // A null result means that neither entry is complete. Like FindProvider, this returns a pointer
  // into c.
  if (auto* r = complete(role)) return r;
  return complete("default");
}

// The down memory knows a provider by its id and address: pointing it elsewhere starts afresh.
std::string DownKey(const config::ProviderConfig& p) {
  // The address is trimmed so that added blanks do not pass for a new one.
  return p.id + "\n" + std::string(textutil::TrimSpace(p.baseURL));
}

Error UnknownProvider(std::string_view id) {
  return Error(fmt::format("供应商 {} 不存在", textutil::Quote(id)));
}

}  // namespace

// What one call needs after the configuration copy is gone; the role is therefore held by value,
// not as a pointer into it.
struct Factory::Resolved {
  std::unique_ptr<Backend> backend;
  config::RoleConfig role;
  std::string provider;
  std::string downKey;  // the provider as the down memory knows it: its id and its address
};

// cfg_ is a reference, so the manager must outlive the factory. The call clock and the idle
// watchdog's clock can be replaced separately; each falls back to the real one.
Factory::Factory(config::Manager& cfg, Meter meter, FactoryOptions options)
    : cfg_(cfg),
      meter_(std::move(meter)),
      clock_(options.clock ? options.clock : RealClock()),
      idleClock_(options.idleClock ? options.idleClock : RealClock()),
      downFor_(options.downFor),
      headerLimit_(options.headerLimit),
      idleLimit_(options.idleLimit),
      exchangeLimit_(options.exchangeLimit),
      maxReply_(options.maxReply) {}

Factory::~Factory() = default;

// The logger is swapped as a whole behind an atomic pointer, and Logger returns a copy, so a call
// in progress keeps the one it started with.
void Factory::SetLogger(logx::Log log) { log_.store(std::make_shared<const logx::Log>(std::move(log))); }

logx::Log Factory::Logger() const {
  auto log = log_.load();
  return log ? *log : logx::Default();
}

// Checks names only; a missing key or unreadable headers show up when the backend is built.
bool Factory::Configured(std::string_view role) const {
  config::Config c = cfg_.Get();
  const auto* r = FindRole(c, role);
  return r && FindProvider(c, r->provider);
}

// One client per proxy address, shared by the providers that use it so that connections are
// reused. The empty key stands for a direct connection, which is also what useProxy gives when no
// proxy is set.
std::shared_ptr<HTTPClient> Factory::ClientFor(const std::string& proxy, bool useProxy) const {
  MutexLock lock(mu_);
  std::string key = useProxy ? proxy : std::string();
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  if (clients_.size() >= kMaxClients) {
    // A fifth distinct proxy address empties the table. Calls under way hold their own shared_ptr,
    // so their client lives on until they finish.
    for (auto& [k, c] : clients_) c->CloseIdleConnections();
    clients_.clear();
  }
  // No overall limit: every exchange bounds itself. Headers must come within the header limit.
  auto client = std::make_shared<HTTPClient>(
      netguard::NewClient(key, std::chrono::milliseconds(0), headerLimit_, netguard::Policy::AnyAddress));
  clients_[key] = client;
  return client;
}

Result<std::unique_ptr<Backend>> Factory::BackendForProvider(const std::string& proxy,
                                                             const config::ProviderConfig& provider) const {
  std::string key = TRY(cfg_.ProviderKey(provider.id));
  auto headers = TRY(cfg_.ProviderHeaders(provider.id));
  detail::BackendConfig bc{.baseURL = provider.baseURL,
                           .key = std::move(key),
                           .headers = std::move(headers),
                           .hc = ClientFor(proxy, provider.useProxy),
                           .log = Logger().With({{"provider", provider.id}}),
                           .clock = clock_,
                           .idleClock = idleClock_,
                           .idleLimit = idleLimit_,
                           .exchangeLimit = exchangeLimit_,
                           .maxReply = maxReply_};
  // Any other kind is treated as OpenAI-compatible, as it is in FetchModels.
  if (provider.kind == "anthropic") return detail::NewAnthropicBackend(std::move(bc));
  return detail::NewOpenAIBackend(std::move(bc));
}

// Role, provider and proxy come from one configuration copy, so a change made meanwhile cannot mix
// old and new settings among them.
Result<Factory::Resolved> Factory::BackendFor(std::string_view role) const {
  config::Config c = cfg_.Get();
  const auto* r = FindRole(c, role);
  if (!r) return Fail(ErrNotConfigured);
  const auto* p = FindProvider(c, r->provider);
  // A role may still name a provider that was removed. Keeping the ErrNotConfigured class makes
  // Reason give the same hint as for an empty configuration.
  if (!p) {
    return Fail(Error(ErrNotConfigured, fmt::format("{}: provider {} not found", ErrNotConfigured.Text(),
                                                    textutil::Quote(r->provider))));
  }
  auto backend = TRY(BackendForProvider(c.network.proxy, *p));
  return Resolved{.backend = std::move(backend), .role = *r, .provider = p->id, .downKey = DownKey(*p)};
}

// Returns nothing when the call may go ahead, else the error to hand back. probe tells the caller
// that it is the one call testing a down provider, and it must be passed on to Settle.
std::optional<Error> Factory::Admit(const std::string& key, bool& probe) {
  probe = false;
  // A period of zero or less switches the down memory off; Settle makes the same test.
  if (downFor_.count() <= 0) return std::nullopt;
  MutexLock lock(downMu_);
  auto it = down_.find(key);
  if (it == down_.end()) return std::nullopt;
  Down& d = it->second;
  const auto now = clock_->Now();
  // Test and set happen under one lock, so when several calls arrive after the period only the
  // first becomes the probe; the others are refused until it has settled.
  if (now >= d.until && !d.probing) {
    d.probing = true;
    probe = true;
    return std::nullopt;
  }
  // Whole seconds, rounded down: with 12.7 s left the message says 12.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(d.until - now).count();
  std::string when = d.probing || left <= 0 ? std::string("正在试探它是否恢复")
                                            : fmt::format("约 {} 秒后再试", std::max<int64_t>(left, 1));
  return Error(ErrProviderDown, fmt::format("模型服务暂时不可用（{}），{}", d.reason, when));
}

// Success forgets the provider's entry, a provider fault starts or restarts the down period, and
// any other failure only gives back the probe.
void Factory::Settle(const std::string& key, const Context& ctx, const Result<Response>& res, bool probe,
                     const logx::Log& log) {
  if (downFor_.count() <= 0) return;
  // A call whose own context has ended says nothing about the provider, whatever error it came
  // back with.
  const bool fault = !res && !ctx.Done() && ProviderFault(res.error());
  {
    MutexLock lock(downMu_);
    auto it = down_.find(key);
    if (res) {
      if (it == down_.end()) return;
      down_.erase(it);
    } else if (fault) {
      // A failed probe arrives here too: its entry is replaced and the period starts over from
      // now.
      down_[key] = Down{.until = clock_->Now() + downFor_, .reason = Reason(res.error())};
      // The calls still trying this provider make no further attempt.
      auto [first, last] = retrying_.equal_range(key);
      // Ends only the retry contexts, so exchanges already running may still succeed. The present
      // call is on the list as well, which does no harm because its attempts are over.
      for (auto r = first; r != last; ++r) r->second.Cancel();
    } else {
      // Without this a cancelled probe would leave the entry marked as probing, and later calls
      // would go on being refused.
      if (probe && it != down_.end()) it->second.probing = false;  // the next call probes again
      return;
    }
  }
  // Logging happens after the lock is released. A success with no entry has returned above, so
  // this line appears only on a real recovery.
  if (res) {
    log.Info("llm provider back", {{"probe", probe}});
  } else {
    log.Warn("llm provider down",
             {{"for_s", std::chrono::duration_cast<std::chrono::seconds>(downFor_).count()},
              {"probe", probe},
              {"err", res.error()}});
  }
}

// Order matters: the request is completed from the role, Admit decides, the call is listed for
// Settle to reach, and only then does the backend run. Settle comes last, on success and failure
// alike.
Result<Response> Factory::Complete(const Context& ctx, std::string_view role, Request req) {
  auto resolved = BackendFor(role);
  if (!resolved) {
    Logger().Warn("llm unavailable", {{"role", role}, {"job", req.jobID}, {"err", resolved.error()}});
    return Fail(resolved.error());
  }
  Backend& backend = *resolved->backend;
  const std::string& model = resolved->role.model;
  // The request's own value wins; the role only fills in what is not set.
  if (req.maxTokens < 1) req.maxTokens = resolved->role.maxTokens;
  if (!req.temperature && resolved->role.temperature > 0) req.temperature = resolved->role.temperature;

  std::vector<logx::Attr> bound{{"role", role}, {"provider", resolved->provider}, {"model", model}};
  if (!req.jobID.empty()) bound.emplace_back("job", req.jobID);
  if (!req.convID.empty()) bound.emplace_back("conv", req.convID);
  logx::Log log = Logger().With(std::move(bound));

  bool probe = false;
  // Once probe is set, Settle has to run: an early return added further down would leave the
  // provider marked as probing.
  if (auto down = Admit(resolved->downKey, probe)) {
    // No request is made, so there is nothing to meter either.
    log.Info("llm call skipped, provider down", {{"err", *down}});
    return Fail(*down);
  }
  // A child of ctx: the caller's cancellation ends both, while cancelling retries leaves ctx and
  // the running exchange alone.
  Context retries = ctx.WithCancel();
  decltype(retrying_)::iterator listed;
  {
    MutexLock lock(downMu_);
    // Several calls can be listed under one key. The iterator stays valid while other calls come
    // and go, so the scope exit removes exactly this entry.
    listed = retrying_.emplace(resolved->downKey, retries);
  }
  ScopeExit unlist([&] {
    MutexLock lock(downMu_);
    retrying_.erase(listed);
  });
  // The backend was built for this call alone, so no other call is affected.
  backend.StopRetriesWith(retries);

  const auto start = clock_->Now();
  auto elapsedMs = [&] { return detail::MillisBetween(start, clock_->Now()); };
  log.Info("llm call start", {{"stream", static_cast<bool>(req.onText)},
                              {"in_tokens_est", detail::EstimateRequest(req)},
                              {"max_tokens", req.maxTokens},
                              {"tools", req.tools.size()},
                              {"json", req.json}});
  auto stopWatch = logx::Watch(log, "llm call", 30s, 180s);

  // The backend's attempts are the call's only retries.
  auto res = backend.Complete(ctx, model, req);

  // Measured once, so that the log and the usage record show the same time.
  const int64_t ms = elapsedMs();
  if (!res) {
    if (ctx.Done()) {
      log.Info("llm call canceled", {{"ms", ms}, {"err", res.error()}});
    } else {
      log.Error("llm call failed", {{"ms", ms}, {"err", res.error()}});
    }
  } else {
    log.Info("llm call done", {{"ms", ms},
                               {"finish", res->finishReason},
                               {"prompt_tokens", res->usage.prompt},
                               {"completion_tokens", res->usage.completion},
                               {"cached_tokens", res->usage.cached},
                               {"reply_chars", utf8::Count(res->text)},
                               {"tool_calls", res->toolCalls.size()}});
  }
  // Failed calls are recorded too, with zero usage and the error text cut to 300 bytes. A call
  // refused by Admit never gets here.
  if (meter_) {
    meter_(Record{.role = std::string(role),
                  .provider = resolved->provider,
                  .model = model,
                  .usage = res ? res->usage : Usage{},
                  .jobID = req.jobID,
                  .convID = req.convID,
                  .ms = ms,
                  .ok = res.has_value(),
                  .error = res ? std::string() : CutText(res.error().Text(), 300)});
  }
  stopWatch();
  Settle(resolved->downKey, ctx, res, probe, log);
  return res;
}

// Response and status are set separately: when the reply holds no JSON or does not decode, the
// response is still returned beside the error, so the caller can look at its text and usage. Such
// a failure does not count against the provider, since Complete has already settled the call.
Outcome Factory::CompleteJSON(const Context& ctx, std::string_view role, Request req,
                              const JSONDecoder& decode) {
  req.json = true;
  auto res = Complete(ctx, role, std::move(req));
  if (!res) return {.response = std::nullopt, .status = Fail(res.error())};
  std::string object = ExtractJSON(res->text);
  if (object.empty()) return {.response = std::move(*res), .status = Fail(ErrNoJSON)};
  if (auto st = decode(object); !st) {
    return {.response = std::move(*res), .status = WrapFail(st.error(), "decode model JSON")};
  }
  return {.response = std::move(*res), .status = Ok()};
}

// Works while the provider is marked down, as it calls the backend without Admit. A failure here
// does not mark it down either.
ProviderTest Factory::Test(const Context& ctx, std::string_view providerID, std::string_view model) {
  config::Config c = cfg_.Get();
  const auto* p = FindProvider(c, providerID);
  if (!p) return {.status = Fail(UnknownProvider(providerID))};
  std::string chosen(model);
  // A blank model name stands for the first one the provider lists; with no list there is nothing
  // to try.
  if (textutil::TrimSpace(model).empty()) chosen = p->models.empty() ? std::string() : p->models.front();
  if (chosen.empty()) return {.status = Fail("请先选择一个模型")};
  auto backend = BackendForProvider(c.network.proxy, *p);
  if (!backend) return {.status = Fail(backend.error())};

  Context probe = ctx.WithTimeout(60s);
  Request req{.system = "You are a connectivity probe. Reply with the single word: OK",
              .messages = {{.role = "user", .content = "ping"}},
              .maxTokens = 32};
  auto start = clock_->Now();
  auto res = (*backend)->Complete(probe, chosen, req);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start);

  logx::Log log = Logger();
  if (res) {
    log.Info("provider test ok", {{"provider", p->id}, {"model", chosen}, {"ms", elapsed.count()}});
  } else {
    log.Warn("provider test failed",
             {{"provider", p->id}, {"model", chosen}, {"ms", elapsed.count()}, {"err", res.error()}});
  }
  // Recorded under the role "test", since the probe uses tokens like any other call.
  if (meter_) {
    meter_(Record{.role = "test",
                  .provider = p->id,
                  .model = chosen,
                  .usage = res ? res->usage : Usage{},
                  .ms = elapsed.count(),
                  .ok = res.has_value(),
                  .error = res ? std::string() : CutText(res.error().Text(), 300)});
  }
  ProviderTest out{.elapsed = elapsed};
  // A successful test lifts the down period at once, so ordinary calls need not wait it out.
  if (res) {
    MutexLock lock(downMu_);
    down_.erase(DownKey(*p));
  }
  if (res) {
    out.response = std::move(*res);
  } else {
    out.status = Fail(res.error());
  }
  return out;
}

Result<std::vector<std::string>> Factory::ListModels(const Context& ctx, std::string_view providerID) {
  auto start = clock_->Now();
  auto res = FetchModels(ctx, providerID);
  int64_t ms = detail::MillisBetween(start, clock_->Now());
  if (!res) {
    Logger().Warn("list models failed", {{"provider", providerID}, {"ms", ms}, {"err", res.error()}});
  } else {
    Logger().Info("list models", {{"provider", providerID}, {"count", res->size()}, {"ms", ms}});
  }
  return res;
}

// Accepts a base address in the forms users enter, with or without the endpoint path, and derives
// the listing address from it. Errors come back prefixed by the step that failed.
Result<std::vector<std::string>> Factory::FetchModels(const Context& ctx, std::string_view providerID) {
  config::Config c = cfg_.Get();
  const auto* p = FindProvider(c, providerID);
  if (!p) return Fail(UnknownProvider(providerID));
  std::string key = TRY(cfg_.ProviderKey(p->id));
  auto headers = TRY(cfg_.ProviderHeaders(p->id));

  // Trailing slashes go first, or the suffix tests below would not match.
  std::string base(textutil::TrimSpace(p->baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  netguard::Request req{.method = "GET", .ctx = ctx.WithTimeout(30s), .maxBody = 4 << 20};
  if (p->kind == "anthropic") {
    if (base.empty()) base = detail::kAnthropicBase;
    // The endpoint has to be cut before the version: a path of "/v1/messages" loses 9 characters,
    // then "/v1" loses 3, and the full listing path is appended to what is left.
    if (base.ends_with("/messages")) base.resize(base.size() - 9);
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    req.url = base + "/v1/models?limit=200";
    detail::SetHeader(req.headers, "anthropic-version", "2023-06-01");
    if (!key.empty()) detail::SetHeader(req.headers, "x-api-key", key);
  } else {
    if (base.empty()) base = detail::kOpenAIBase;
    // Only the 17 characters of the endpoint are cut. A "/v1" stays in place, because just
    // "/models" is added here.
    if (base.ends_with("/chat/completions")) base.resize(base.size() - 17);
    req.url = base + "/models";
    // Without a key no such header is sent, which suits servers that ask for none.
    if (!key.empty()) detail::SetHeader(req.headers, "Authorization", "Bearer " + key);
  }
  // Applied last: SetHeader replaces by name, so a configured header overrides the version or
  // authorization set above.
  for (const auto& [name, value] : headers) detail::SetHeader(req.headers, name, value);

  auto parsed = textutil::uri::Parse(req.url);
  // The address comes from the settings, so a missing host or another scheme is refused here with
  // a message that quotes it, before a request is made.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Fail(
        Prefixed("供应商地址无效：", Error(fmt::format("unsupported address {}", textutil::Quote(req.url)))));
  }

  auto res = ClientFor(c.network.proxy, p->useProxy)->Do(req);
  if (!res) return Fail(Prefixed("请求模型列表失败：", res.error()));
  if (res->status >= 400) return Fail(detail::APIErrorFrom(*res, key));
  auto ids = detail::ParseModelList(res->body);
  if (!ids) return Fail(Prefixed("解析模型列表失败：", ids.error()));
  return ids;
}

namespace detail {

// Takes both common shapes, a "data" array and a "models" array, and merges them if a reply has
// both. A JSON object with neither gives an empty list, not an error.
Result<std::vector<std::string>> ParseModelList(std::string_view body) {
  using json = nlohmann::json;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!doc.is_object()) return Fail("model list is not an object");
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view id) {
    id = textutil::TrimSpace(id);
    // "models/abc" and "abc" name the same model; with the prefix removed before the lookup, only
    // one of them is kept.
    if (id.starts_with("models/")) id.remove_prefix(7);
    if (id.empty() || seen.contains(id)) return;
    seen.emplace(id);
    ids.emplace_back(id);
  };
  if (const json* data = Arr(doc, "data")) {
    for (const auto& m : *data) {
      if (m.is_object()) add(Str(m, "id"));
    }
  }
  if (const json* models = Arr(doc, "models")) {
    for (const auto& m : *models) {
      if (!m.is_object()) continue;
      std::string id = Str(m, "id");
      // Entries in this array may carry only a name, which then serves as the id.
      add(id.empty() ? Str(m, "name") : id);
    }
  }
  std::sort(ids.begin(), ids.end());
  // Cut after sorting, so the 500 kept are the first in byte order, not the first the provider
  // sent.
  if (ids.size() > 500) ids.resize(500);
  return ids;
}

}  // namespace detail
}  // namespace orvane::llm
