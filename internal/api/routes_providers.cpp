// providers/*: the model providers and which provider and model serve each role. Keys are
// stored sealed and never leave the core; an answer only says whether one is stored.
#include <algorithm>
#include <set>

#include "api/routes.h"
#include "events/bus.h"
#include "llm/llm.h"
#include "textutil/text.h"
#include "textutil/uri.h"

namespace orvane::api {
namespace {

// What a client sees of one stored provider. The template Fields pairs each member with its wire
// name, so the visitor passed in decides whether the struct is read or written; a new member stays
// out of the exchange until it is listed there.
struct ProviderView {
  std::string id;
  std::string name;
  std::string kind;
  std::string baseURL;
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;
  bool useProxy = false;
  bool hasKey = false;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("name", name), f("kind", kind), f("base_url", baseURL), f("models", models),
        f("headers", headers), f("use_proxy", useProxy), f("has_key", hasKey);
  }
};

struct RoleView {
  std::string provider;
  std::string model;
  int64_t maxTokens = 0;
  double temperature = 0;
  template <typename F>
  void Fields(F&& f) {
    f("provider", provider), f("model", model), f("max_tokens", maxTokens), f("temperature", temperature);
  }
};

struct ProvidersOut {
  std::vector<ProviderView> providers;
  std::map<std::string, RoleView> roles;
  template <typename F>
  void Fields(F&& f) {
    f("providers", providers), f("roles", roles);
  }
};

// One shape serves both create and edit: an empty id creates. The optional members tell "not sent"
// from "sent empty": a missing models list leaves the stored one alone, while an empty list clears
// it. The plain strings name, kind and apiKey can't make that distinction, so empty means
// unchanged, and clearKey exists to remove a key.
struct ProviderSaveIn {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> baseURL;
  std::string apiKey;
  bool clearKey = false;
  std::optional<std::vector<std::string>> models;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> useProxy;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("name", name), f("kind", kind), f("base_url", baseURL), f("api_key", apiKey),
        f("clear_key", clearKey), f("models", models), f("headers", headers), f("use_proxy", useProxy);
  }
};

// An empty provider unassigns the role, and then model, maxTokens and temperature are ignored. A
// maxTokens of zero or less asks for the role's default.
struct SetRoleIn {
  std::string role;
  std::string provider;
  std::string model;
  int64_t maxTokens = 0;
  double temperature = 0;
  template <typename F>
  void Fields(F&& f) {
    f("role", role), f("provider", provider), f("model", model), f("max_tokens", maxTokens),
        f("temperature", temperature);
  }
};

struct ModelsOut {
  std::vector<std::string> models;
  template <typename F>
  void Fields(F&& f) {
    f("models", models);
  }
};

struct ProviderTestIn {
  std::string id;
  std::string model;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("model", model);
  }
};

struct UsageView {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  template <typename F>
  void Fields(F&& f) {
    f("prompt_tokens", promptTokens), f("completion_tokens", completionTokens),
        f("cached_tokens", cachedTokens);
  }
};

// A failed probe still fills this struct: ok is false and error holds the text, while reply and
// usage keep their defaults unless a response came back.
struct ProviderTestOut {
  bool ok = false;
  int64_t ms = 0;
  std::string reply;
  UsageView usage;
  std::string error;
  template <typename F>
  void Fields(F&& f) {
    f("ok", ok), f("ms", ms), f("reply", reply), f("usage", usage), f("error", error);
  }
};

// The stored key is reduced to hasKey by testing it for emptiness, so the result can go into an
// answer even when p still holds the key itself.
ProviderView ViewProvider(const config::ProviderConfig& p) {
  // Header values are kept sealed like the key and, like it, never leave the core: only the
  // names are shown.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : p.headers) headers[name] = "";
  return {.id = p.id,
          .name = p.name,
          .kind = p.kind,
          .baseURL = p.baseURL,
          .models = p.models,
          .headers = std::move(headers),
          .useProxy = p.useProxy,
          .hasKey = !p.apiKey.empty()};
}

// Builds the full answer for list, delete and set_role, so a client can replace its whole picture
// after either change instead of patching it.
ProvidersOut ViewProviders(const config::Config& c) {
  ProvidersOut out;
  for (const auto& p : c.llm.providers) out.providers.push_back(ViewProvider(p));
  for (const auto& [name, r] : c.llm.roles) {
    out.roles[name] = {
        .provider = r.provider, .model = r.model, .maxTokens = r.maxTokens, .temperature = r.temperature};
  }
  return out;
}

// The match is exact, with no trimming or case folding. The pointer refers into c.llm.providers:
// it allows editing in place but is invalidated once the vector grows or an erase shifts the
// element. Returns null when no id matches.
config::ProviderConfig* FindProvider(config::Config& c, std::string_view id) {
  auto it =
      std::find_if(c.llm.providers.begin(), c.llm.providers.end(), [&](const auto& p) { return p.id == id; });
  return it == c.llm.providers.end() ? nullptr : &*it;
}

Error UnknownProvider(std::string_view id) { return NotFound("供应商 {} 不存在", textutil::Quote(id)); }

// The name in lower case with every run of other characters than a-z and 0-9 made one "-";
// "provider" when nothing is left; "-2", "-3", ... appended while the id is taken.
std::string NewProviderID(config::Config& c, std::string_view name) {
  // For example "My GPT (v4)" becomes "my-gpt-v4": the space and the bracket after it give one
  // "-", and the one from the closing bracket is stripped at the end. Separators are never added
  // to an empty base, so the id can't start with "-".
  std::string base;
  for (char ch : name) {
    // The cast to unsigned char matters for UTF-8 names, whose bytes may be negative as char,
    // which std::tolower doesn't accept.
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (keep)
      base += lower;
    else if (!base.empty() && base.back() != '-')
      base += '-';
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  // A name written wholly in Chinese ends up here, since none of its bytes is kept.
  if (base.empty()) base = "provider";
  std::string id = base;
  // With "openai" and "openai-2" taken, the loop tries n = 2, finds it in use, and stops at
  // "openai-3".
  for (int n = 2; FindProvider(c, id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

// Entries trimmed; empty ones and repeats dropped, first occurrences in order.
std::vector<std::string> CleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : list) {
    std::string_view t = textutil::TrimAscii(item);
    // emplace reports whether the entry was new, so one call does both the test and the recording:
    // " a", "b", "a", "" gives "a", "b".
    if (!t.empty() && seen.emplace(t).second) out.emplace_back(t);
  }
  return out;
}

Status CheckBaseURL(std::string_view url) {
  if (url.empty()) return Ok();
  auto parsed = textutil::uri::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return std::unexpected(BadRequest("接口地址需要以 http:// 或 https:// 开头"));
  }
  return Ok();
}

// Merges a request into p field by field, leaving what wasn't sent. It writes as it goes, so an
// error can leave p partly changed; the caller must pass the error on and not use p as a finished
// result. ProvidersSave runs it inside the config update for both new and existing providers.
Status ApplySave(const ProviderSaveIn& in, config::ProviderConfig& p) {
  if (std::string_view name = textutil::TrimAscii(in.name); !name.empty()) p.name = name;
  if (!in.kind.empty()) {
    if (in.kind != "openai" && in.kind != "anthropic") {
      return std::unexpected(BadRequest("协议只支持 openai（OpenAI 兼容）或 anthropic"));
    }
    p.kind = in.kind;
  }
  if (in.baseURL) {
    std::string url(textutil::TrimAscii(*in.baseURL));
    TRY(CheckBaseURL(url));
    p.baseURL = url;
  }
  // The list sent replaces the stored one as a whole; it isn't merged.
  if (in.models) p.models = CleanList(*in.models);
  if (in.headers) {
    // A name sent back without a value (as the view shows it) keeps the value stored for it.
    std::map<std::string, std::string> kept = std::move(p.headers);
    // A moved-from map is valid but its content is unspecified, so it is cleared before being
    // refilled. Headers missing from the request are thereby dropped.
    p.headers.clear();
    for (const auto& [name, value] : *in.headers) {
      std::string_view n = textutil::TrimAscii(name);
      if (n.empty()) continue;
      std::string_view v = textutil::TrimAscii(value);
      auto old = kept.find(std::string(n));
      // Stored {"X-Org": "a"} and sent {"X-Org": "", "X-New": "b"} gives "a" and "b". An empty
      // value under a name not stored before is kept as empty. If two names are equal after
      // trimming, the later one in map order wins.
      p.headers[std::string(n)] = v.empty() && old != kept.end() ? old->second : std::string(v);
    }
  }
  if (in.useProxy) p.useProxy = *in.useProxy;
  // Clearing comes before the new key is applied, so a request with both clear_key and api_key
  // ends with the new key stored.
  if (in.clearKey) p.apiKey.clear();
  // The settings manager seals the key before anything is kept or written.
  if (std::string_view key = textutil::TrimAscii(in.apiKey); !key.empty()) p.apiKey = key;
  return Ok();
}

// Lookup or creation, merging and validation all happen inside one Update callback, which works on
// the config it is handed. The event is published only after the update succeeded.
Result<ProviderView> ProvidersSave(const Services& app, const ProviderSaveIn& in) {
  config::ProviderConfig saved;
  auto updated = app.core->Cfg()->Update([&](config::Config& c) -> Status {
    config::ProviderConfig* p = nullptr;
    if (!in.id.empty()) {
      // An id that is sent must exist; it never creates a provider under that id.
      p = FindProvider(c, in.id);
      if (!p) return std::unexpected(UnknownProvider(in.id));
    } else {
      std::string name(textutil::TrimAscii(in.name));
      std::string id = NewProviderID(c, name);
      // The id is chosen before the entry is added, so the search for a free one doesn't meet the
      // new entry itself. The pointer is taken from emplace_back because growth may move the
      // vector's elements. A blank name falls back to the id, and a blank kind to "openai"; a kind
      // that was sent is checked next, in ApplySave.
      p = &c.llm.providers.emplace_back(config::ProviderConfig{
          .id = id, .name = name.empty() ? id : name, .kind = in.kind.empty() ? "openai" : in.kind});
    }
    TRY(ApplySave(in, *p));
    // Copied out because p points into the config of the callback and must not be used after it.
    // Afterwards the key in this copy is only tested for emptiness, and ViewProvider blanks the
    // header values.
    saved = *p;
    return Ok();
  });
  if (!updated) {
    app.log.Warn("provider save failed", {{"id", in.id}, {"err", updated.error()}});
    return std::unexpected(updated.error());
  }
  app.log.Info("provider saved", {{"id", saved.id},
                                  {"kind", saved.kind},
                                  {"base_url", saved.baseURL},
                                  {"models", saved.models.size()},
                                  {"has_key", !saved.apiKey.empty()},
                                  {"use_proxy", saved.useProxy}});
  app.core->Bus().Publish("settings.changed");
  return ViewProvider(saved);
}

// Removes the provider together with the roles that use it. An unknown id returns through TRY
// before anything is logged or published.
Result<ProvidersOut> ProvidersDelete(const Services& app, const IDIn& in) {
  TRY(app.core->Cfg()->Update([&](config::Config& c) -> Status {
    auto removed = std::erase_if(c.llm.providers, [&](const auto& p) { return p.id == in.id; });
    if (removed == 0) return std::unexpected(UnknownProvider(in.id));
    // Without this, a role would go on naming a provider that no longer exists, which
    // ProvidersSetRole refuses to set up in the first place.
    std::erase_if(c.llm.roles, [&](const auto& role) { return role.second.provider == in.id; });
    return Ok();
  }));
  app.log.Info("provider deleted", {{"id", in.id}});
  app.core->Bus().Publish("settings.changed");
  return ViewProviders(app.core->Cfg()->Get());
}

// Assigns a provider and model to one of three fixed roles, or unassigns the role. The model only
// has to be non-empty; it isn't compared with the provider's own list, so a model missing from
// that list is accepted.
Result<ProvidersOut> ProvidersSetRole(const Services& app, const SetRoleIn& in) {
  if (in.role != "default" && in.role != "summary" && in.role != "agent") {
    return std::unexpected(BadRequest("角色只能是 default / summary / agent"));
  }
  // Declared outside the callback for the log line below; after an unassignment it is still
  // default-constructed there.
  config::RoleConfig role;
  TRY(app.core->Cfg()->Update([&](config::Config& c) -> Status {
    if (in.provider.empty()) {
      // Erasing a role that isn't set does nothing, so unassigning twice succeeds both times.
      c.llm.roles.erase(in.role);
      return Ok();
    }
    if (!FindProvider(c, in.provider)) return std::unexpected(UnknownProvider(in.provider));
    std::string model(textutil::TrimAscii(in.model));
    if (model.empty()) return std::unexpected(BadRequest("请选择模型"));
    // A request with 0 gives 2400 for "summary" and 4096 for "default" and "agent". A positive
    // value is taken as sent, with no upper limit here.
    int64_t maxTokens = in.maxTokens > 0 ? in.maxTokens : (in.role == "summary" ? 2400 : 4096);
    if (in.temperature < 0 || in.temperature > 2)
      return std::unexpected(BadRequest("temperature 需要在 0–2 之间"));
    role = {.provider = in.provider, .model = model, .maxTokens = maxTokens, .temperature = in.temperature};
    c.llm.roles[in.role] = role;
    return Ok();
  }));
  app.log.Info("model role set", {{"role", in.role},
                                  {"provider", role.provider},
                                  {"model", role.model},
                                  {"max_tokens", role.maxTokens}});
  app.core->Bus().Publish("settings.changed");
  return ViewProviders(app.core->Cfg()->Get());
}

// Works on a copy of the config because FindProvider takes a mutable reference.
bool ProviderExists(const Services& app, std::string_view id) {
  config::Config c = app.core->Cfg()->Get();
  return FindProvider(c, id) != nullptr;
}

// Asks the provider itself for its models and returns them without storing them; a client that
// wants to keep them sends them through providers/save. An unknown id is reported as not found,
// while a missing client or a failed call becomes ErrUpstream.
Result<ModelsOut> ProvidersFetchModels(const Services& app, const Context& ctx, const IDIn& in) {
  if (!ProviderExists(app, in.id)) return std::unexpected(UnknownProvider(in.id));
  if (!app.core->LLM()) return std::unexpected(CodedError(ErrUpstream, "模型客户端不可用"));
  auto ids = app.core->LLM()->ListModels(ctx, in.id);
  if (!ids) return std::unexpected(CodedError(ErrUpstream, ids.error().Text()));
  return ModelsOut{.models = std::move(*ids)};
}

// Every failure of the probe is part of the answer, never an error status.
Result<ProviderTestOut> ProvidersTest(const Services& app, const Context& ctx, const ProviderTestIn& in) {
  // An id that isn't configured is still an error status, because no probe has started yet.
  if (!ProviderExists(app, in.id)) return std::unexpected(UnknownProvider(in.id));
  if (!app.core->LLM()) return ProviderTestOut{.error = "模型客户端不可用"};
  auto t = app.core->LLM()->Test(ctx, in.id, in.model);
  ProviderTestOut out{.ok = t.status.has_value(), .ms = t.elapsed.count()};
  // The response and the status are looked at separately, so a reply and its token counts are
  // shown whenever a response exists, and the error text whenever the status failed.
  if (t.response) {
    out.reply = textutil::Truncate(textutil::TrimSpace(t.response->text), 80);
    out.usage = {.promptTokens = t.response->usage.prompt,
                 .completionTokens = t.response->usage.completion,
                 .cachedTokens = t.response->usage.cached};
  }
  if (!t.status) out.error = t.status.error().Text();
  return out;
}

}  // namespace

void Server::ProviderRoutes() {
  // Without a core no provider route is registered. The handlers rely on this and use app_.core
  // unchecked. They also capture this, so the server must outlive them.
  if (!app_.core) return;
  // The return type is spelled out because ViewProviders yields a plain ProvidersOut, whereas the
  // other handlers already return a Result.
  Register("providers/list", Handle<Empty>([this](const Context&, const Empty&) -> Result<ProvidersOut> {
             return ViewProviders(app_.core->Cfg()->Get());
           }));
  // The only route here registered with kLongBody, as a save can carry whole model lists and
  // header maps.
  Register("providers/save", Handle<ProviderSaveIn>([this](const Context&, const ProviderSaveIn& in) {
             return ProvidersSave(app_, in);
           }),
           kLongBody);
  Register("providers/delete",
           Handle<IDIn>([this](const Context&, const IDIn& in) { return ProvidersDelete(app_, in); }));
  Register("providers/fetch_models", Handle<IDIn>([this](const Context& ctx, const IDIn& in) {
             return ProvidersFetchModels(app_, ctx, in);
           }));
  Register("providers/test", Handle<ProviderTestIn>([this](const Context& ctx, const ProviderTestIn& in) {
             return ProvidersTest(app_, ctx, in);
           }));
  Register("providers/set_role", Handle<SetRoleIn>([this](const Context&, const SetRoleIn& in) {
             return ProvidersSetRole(app_, in);
           }));
}

}  // namespace orvane::api
