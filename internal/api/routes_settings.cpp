// settings/*: the general settings. Providers, sync credentials, the library root and the
// connectors have routes of their own.
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "api/routes.h"
#include "events/bus.h"
#include "jobs/summary.h"
#include "textutil/names.h"
#include "textutil/text.h"
#include "textutil/uri.h"

namespace orvane::api {
namespace {

using textutil::OneOf;

struct SettingsLibrary {
  std::string root;
  GitSection git;
  SyncView sync;
  template <typename F>
  void Fields(F&& f) {
    f("root", root), f("git", git), f("sync", sync);
  }
};

struct SettingsOut {
  SettingsLibrary library;
  CollectSection collect;
  NetworkSection network;
  RouterSection router;
  LogSection log;
  template <typename F>
  void Fields(F&& f) {
    f("library", library), f("collect", collect), f("network", network), f("router", router), f("log", log);
  }
};

// A section left out (or null) keeps what is stored.
struct SettingsUpdateIn {
  std::optional<GitSection> git;
  std::optional<CollectSection> collect;
  std::optional<NetworkSection> network;
  std::optional<RouterSection> router;
  std::optional<LogSection> log;
  template <typename F>
  void Fields(F&& f) {
    f("git", git), f("collect", collect), f("network", network), f("router", router), f("log", log);
  }
};

constexpr int64_t kMinCategories = 2;
constexpr int64_t kMaxCategories = 100;

// Answers both settings/get and settings/update, so a client sees the same shape from either. The
// sync part goes through ViewSync, which turns the stored token into a plain has_token flag.
SettingsOut SettingsView(const config::Config& c) {
  return {
      .library = {.root = c.library.root, .git = ViewGit(c.library.git), .sync = ViewSync(c.library.sync)},
      .collect = ViewCollect(c.collect),
      .network = {c.network.proxy},
      .router = {c.router.repeatWindowHours},
      .log = ViewLog(c.log)};
}

// Takes the section by reference because the browser path is trimmed in place and stored that way.
// The checks run in order and the first one that fails gives the answer.
Status ValidateCollect(CollectSection& c) {
  if (!jobs::ParseSummaryMode(c.summaryMode)) {
    return std::unexpected(BadRequest("摘要方式只能是 auto / llm / extractive"));
  }
  if (!OneOf(c.imagePolicy, {"download", "skip"}))
    return std::unexpected(BadRequest("图片策略只能是 download / skip"));
  if (c.maxImageMb < 1 || c.maxImageMb > 200)
    return std::unexpected(BadRequest("单张图片上限需要在 1–200 MB 之间"));
  if (c.summaryInputChars < 2000 || c.summaryInputChars > 200000) {
    return std::unexpected(BadRequest("摘要输入字数需要在 2000–200000 之间"));
  }
  // Zero passes because ApplySections reads it as "not sent" and keeps the stored limit. So 0, 2
  // and 100 are accepted, while 1 and 101 are refused.
  if (c.maxCategories != 0 && (c.maxCategories < kMinCategories || c.maxCategories > kMaxCategories)) {
    return std::unexpected(BadRequest("分类数量上限需要在 {}–{} 之间", kMinCategories, kMaxCategories));
  }
  // Trimming comes before the control character check, so a stray newline at the end of a pasted
  // path is dropped, while a control character inside the path is still refused.
  c.headlessBrowser = std::string(textutil::TrimAscii(c.headlessBrowser));
  if (textutil::HasControlChars(c.headlessBrowser)) {
    return std::unexpected(BadRequest("浏览器程序的路径不能包含控制字符"));
  }
  return Ok();
}

// A proxy given without a scheme is taken as an HTTP proxy, and stored that way.
Status NormalizeProxy(std::string& proxy) {
  proxy = std::string(textutil::TrimAscii(proxy));
  if (proxy.empty()) return Ok();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto url = textutil::uri::Parse(proxy);
  if (!url || url->host.empty()) return std::unexpected(BadRequest("代理地址无效：{}", proxy));
  if (!OneOf(url->scheme, {"http", "https", "socks5", "socks5h"})) {
    return std::unexpected(BadRequest("代理只支持 http / https / socks5"));
  }
  return Ok();
}

Status ValidateGit(GitSection& g) {
  // Static, so each pattern is compiled once, on the first call, and then shared by later
  // requests.
  static const RE2 kRemoteName(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)");
  static const RE2 kBranchName(R"(^[A-Za-z0-9][A-Za-z0-9._/-]{0,127}$)");
  g.remote = std::string(textutil::TrimAscii(g.remote));
  g.branch = std::string(textutil::TrimAscii(g.branch));
  if (g.remote.empty()) g.remote = "origin";
  if (!RE2::FullMatch(g.remote, kRemoteName)) {
    return std::unexpected(BadRequest("远端名称只能包含字母、数字、点、下划线和连字符，且以字母或数字开头"));
  }
  // An empty branch is accepted and stored as empty. The pattern alone lets dots and slashes
  // through, so "a..b", "x/" and "main.lock" need the extra checks.
  if (!g.branch.empty() &&
      (!RE2::FullMatch(g.branch, kBranchName) || g.branch.find("..") != std::string::npos ||
       g.branch.ends_with("/") || g.branch.ends_with(".lock"))) {
    return std::unexpected(BadRequest("分支名称无效：{}", g.branch));
  }
  return Ok();
}

Status ValidateRouter(const RouterSection& r) {
  if (r.repeatWindowHours < 0 || r.repeatWindowHours > 720) {
    return std::unexpected(BadRequest("重复输入判定窗口需要在 0–720 小时之间"));
  }
  return Ok();
}

// Checks and normalizes every section sent before the configuration is touched, so one bad section
// blocks the good ones beside it. With several bad sections, the order here decides which message
// the client gets.
Status ValidateSections(SettingsUpdateIn& in) {
  if (in.collect) TRY(ValidateCollect(*in.collect));
  if (in.log) TRY(ValidateLog(*in.log));
  if (in.network) TRY(NormalizeProxy(in.network->proxy));
  if (in.git) TRY(ValidateGit(*in.git));
  if (in.router) TRY(ValidateRouter(*in.router));
  return Ok();
}

// Copies sections that ValidateSections has already normalized; nothing is checked again here.
void ApplySections(const SettingsUpdateIn& in, config::Config& c) {
  if (in.git) {
    const GitSection& g = *in.git;
    // The whole struct is replaced, so a setting missing from this list would fall back to its
    // default on each update. A new git setting has to be added here as well.
    c.library.git = {.enabled = g.enabled,
                     .autoPush = g.autoPush,
                     .remote = g.remote,
                     .branch = g.branch,
                     .commitTemplate = g.commitTemplate};
  }
  if (in.collect) {
    const CollectSection& s = *in.collect;
    // The new value is built completely before it is assigned, which is why the stored c.collect
    // can still be read for the last two fields.
    c.collect = {.summaryMode = s.summaryMode,
                 .summaryInputChars = s.summaryInputChars,
                 .imagePolicy = s.imagePolicy,
                 .maxImageMb = s.maxImageMb,
                 .headlessBrowser = s.headlessBrowser,
                 .jinaFallback = s.jinaFallback,
                 .classifyLLMFallback = s.classifyLLMFallback,
                 .ackOnReceive = s.ackOnReceive,
                 // A client that leaves these out has not asked to change them.
                 .autoNewCategory = s.autoNewCategory ? s.autoNewCategory : c.collect.autoNewCategory,
                 .maxCategories = s.maxCategories != 0 ? s.maxCategories : c.collect.maxCategories};
  }
  if (in.network) c.network.proxy = in.network->proxy;
  if (in.router) c.router.repeatWindowHours = in.router->repeatWindowHours;
  if (in.log)
    c.log = {
        .level = in.log->level, .retainDays = in.log->retainDays, .errorRetainDays = in.log->errorRetainDays};
}

// The names of the sections sent, sorted, joined with ",".
std::string SectionNames(const SettingsUpdateIn& in) {
  // Nothing sorts the names later, so the checks themselves stand in alphabetical order. A new
  // section belongs at its alphabetical place.
  std::vector<std::string_view> names;
  if (in.collect) names.push_back("collect");
  if (in.git) names.push_back("git");
  if (in.log) names.push_back("log");
  if (in.network) names.push_back("network");
  if (in.router) names.push_back("router");
  return fmt::format("{}", fmt::join(names, ","));
}

// Takes its own copy of the request, because validation trims and completes the values in place.
Result<SettingsOut> SettingsUpdate(const Services& app, SettingsUpdateIn in) {
  TRY(ValidateSections(in));
  auto updated = app.core->Cfg()->Update([&](config::Config& c) -> Status {
    ApplySections(in, c);
    return Ok();
  });
  // A failed save returns here, before the log settings are applied and before clients are told of
  // a change.
  if (!updated) {
    app.log.Warn("settings update failed", {{"err", updated.error()}});
    return std::unexpected(updated.error());
  }
  app.log.Info("settings updated", {{"sections", SectionNames(in)}});
  // Has to follow the update, since ApplyLogConfig reads the stored configuration and not the
  // request.
  if (in.log) ApplyLogConfig(app);
  app.core->Bus().Publish("settings.changed");
  // Read back instead of echoing the request, because the manager may fill in values: a repeat
  // window sent as 0 comes back as 24.
  return SettingsView(app.core->Cfg()->Get());
}

}  // namespace

void Server::SettingsRoutes() {
  // Without a core there is no configuration to serve, so neither route is registered and both
  // answer 404.
  if (!app_.core) return;
  Register("settings/get", Handle<Empty>([this](const Context&, const Empty&) -> Result<SettingsOut> {
             return SettingsView(app_.core->Cfg()->Get());
           }));
  Register("settings/update", Handle<SettingsUpdateIn>([this](const Context&, const SettingsUpdateIn& in) {
             return SettingsUpdate(app_, in);
           }),
           kLongBody);
}

}  // namespace orvane::api
