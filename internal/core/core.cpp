#include "core/core.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/clock.h"
#include "collect/collect.h"
#include "connector/manager.h"
#include "library/library.h"
#include "llm/llm.h"
#include "logx/logger.h"
#include "secret/secret.h"

namespace orvane::core {
namespace {

// The collector's summaries and category choice reach the model client through this adapter.
class ModelCompleter : public summarize::Completer {
 public:
  explicit ModelCompleter(std::shared_ptr<llm::Factory> factory) : factory_(std::move(factory)) {}
  Result<summarize::Response> Complete(const Context& ctx, std::string_view role,
                                       const summarize::Request& req) override {
    return factory_->Complete(ctx, role, req);
  }
  bool Configured(std::string_view role) const override { return factory_->Configured(role); }

 private:
  std::shared_ptr<llm::Factory> factory_;
};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// "linux/amd64": the kernel's name and the machine, spelled the way platform pairs usually are.
std::string Platform() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string os = u.sysname;
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view machine = u.machine;
  std::string arch(machine);
  if (machine == "x86_64") arch = "amd64";
  else if (machine == "aarch64") arch = "arm64";
  else if (machine == "i386" || machine == "i686") arch = "386";
  return os + "/" + arch;
}

std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

// "agent=p1/model-a,summary=p2/model-b": every role of the settings, sorted as text.
std::string RoleList(const config::LLMConfig& llm) {
  std::vector<std::string> items;
  for (const auto& [role, rc] : llm.roles) items.push_back(role + "=" + rc.provider + "/" + rc.model);
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ",";
    joined += item;
  }
  return joined;
}

}  // namespace

Error NotLibraryError(const std::filesystem::path& root) {
  return Error(ErrNotLibrary, fmt::format("{} 不是笔记库（没有 {}），而且目录不为空", root.string(), "collection_index.json"));
}

Result<std::unique_ptr<App>> App::Open(std::string_view home, std::string_view version, Options options) {
  auto paths = TRY(appdir::Resolve(home));
  logx::Log log = options.log ? *options.log : logx::Default();

  auto box = secret::Open(paths.keyFile, log);
  if (!box) return Fail("打开密钥失败：{}", box.error());
  auto cfg = config::Manager::Load(paths.config, *box, log);
  if (!cfg) return Fail("读取配置失败：{}", cfg.error());
  if (!(*cfg)->Recovered().empty()) log.Warn((*cfg)->Recovered());

  config::Config settings = (*cfg)->Get();
  if (options.logx) {
    options.logx->SetLevel(settings.log.level);
    options.logx->SetRetention(settings.log.retainDays, settings.log.errorRetainDays);
  }

  auto dbStart = Clock::now();
  auto db = store::DB::Open(paths.db, log);
  if (!db) return Fail("打开数据库失败：{}", db.error());
  log.Info("database opened", {{"path", paths.db.string()}, {"ms", MillisSince(dbStart)}});

  std::unique_ptr<App> app(new App());
  app->Version = std::string(version);
  app->StartedAt = UnixNow();
  app->Paths = paths;
  app->Log = log;
  app->Logx = options.logx;
  app->Cfg = std::move(*cfg);
  app->DB = std::move(*db);
  app->wait_ = std::move(options.wait);
  app->Mobile = options.mobile;

  // Every model call reports to the meter, successful or not.
  app->LLM = std::make_shared<llm::Factory>(
      *app->Cfg,
      [a = app.get()](const llm::Record& r) {
        a->meter(UsageRecord{.role = r.role,
                             .provider = r.provider,
                             .model = r.model,
                             .usage = {.prompt = r.usage.prompt, .completion = r.usage.completion, .cached = r.usage.cached},
                             .jobId = r.jobId,
                             .convId = r.convId,
                             .ms = r.ms,
                             .ok = r.ok,
                             .error = r.error});
      },
      llm::FactoryOptions{.clock = options.llmClock});
  app->LLM->SetLogger(log);

  // The message router is built here once it exists; it becomes the connectors' sink.
  app->Conn = std::make_unique<connector::Manager>(
      connector::Deps{.cfg = app->Cfg.get(), .db = app->DB.get(), .bus = &app->Bus, .log = log, .box = *box});

  if (!settings.library.root.empty()) {
    if (auto attached = app->attachLibrary(settings.library.root); !attached) {
      {
        std::unique_lock lock(app->libMu_);
        app->libErr_ = attached.error().Text();
      }
      log.Error("open library failed", {{"root", settings.library.root}, {"err", attached.error()}});
      app->startLibraryRetry(settings.library.root);
    }
  }

  cleanStale(app->WorkDir(), 24h);

  App* self = app.get();
  auto col = collect::New({.DB = app->DB.get(),
                           .Lib = [self] { return self->Library(); },
                           .Cfg = app->Cfg.get(),
                           .LLM = std::make_shared<ModelCompleter>(app->LLM),
                           .Bus = &app->Bus,
                           .Log = log,
                           .WorkDir = app->WorkDir(),
                           .OnSettled = [self](const store::Job& job) { self->onSettled(job); }});
  collect::Collector* collector = col.get();
  app->Col = std::move(col);

  app->OCR = ocrFromEnv();
  app->OCRAvailable = static_cast<bool>(app->OCR);

  // The assistant's tools and the assistant share one set of dependencies; the API lists and runs
  // the same registry the assistant offers to the model.
  agent::Deps agentDeps{.Lib = [self] { return self->Library(); },
                        .Col = collector,
                        .DB = app->DB.get(),
                        .Cfg = app->Cfg.get(),
                        .LLM = app->LLM,
                        .OCR = app->OCR,
                        .Log = log};
  app->Tools = std::make_shared<agent::Registry>(agentDeps);
  app->Agent = std::make_shared<agent::Agent>(agentDeps, app->Tools);

  if (app->Col && options.collectorWorker) app->Col->Start();
  if (options.connectors && app->Conn) app->Conn->Start();
  app->startMaintenance(app->WorkDir());
  app->logStartup(options.connectors);
  return app;
}

App::~App() { Close(); }

void App::Close() {
  std::call_once(closeOnce_, [this] {
    auto start = Clock::now();
    Log.Info("core closing");
    // The producers of work go first, so nothing reaches the library or the store after they
    // are gone.
    if (reopen_.joinable()) {
      reopen_.request_stop();
      reopen_.join();
    }
    if (maintenance_.joinable()) {
      maintenance_.request_stop();
      maintenance_.join();
    }
    if (Conn) Conn->Stop();
    if (Router) Router->Close();
    if (Col) Col->Stop();

    std::function<void()> stopLibrary;
    {
      std::unique_lock lock(libMu_);
      stopLibrary = std::exchange(libStop_, nullptr);
      lib_.reset();
    }
    if (stopLibrary) stopLibrary();

    DB->Close();
    Log.Info("core closed", {{"ms", MillisSince(start)}});
  });
}

bool App::wait(std::string_view task, const Context& ctx, Clock::duration d) const {
  if (wait_) return wait_(task, ctx, d);
  return ctx.SleepFor(d);
}

void App::meter(const UsageRecord& r) {
  // A lost usage row only costs a line in the statistics; the model call itself went through.
  (void)DB->AddUsage(store::UsageEvent{.role = r.role,
                                       .provider = r.provider,
                                       .model = r.model,
                                       .promptTokens = r.usage.prompt,
                                       .completionTokens = r.usage.completion,
                                       .cachedTokens = r.usage.cached,
                                       .jobId = r.jobId,
                                       .convId = r.convId,
                                       .ms = r.ms,
                                       .ok = r.ok,
                                       .error = r.error});
  Bus.Publish("usage.recorded", events::Data({{"role", r.role}, {"tokens", r.usage.prompt + r.usage.completion}}));
}

void App::onSettled(const store::Job& job) {
  if (Router) Router->OnJobSettled(job);
}

void App::logStartup(bool connectors) {
  config::Config cfg = Cfg->Get();
  auto lib = Library();
  Log.Info("core ready", {{"version", Version},
                          {"toolchain", Toolchain()},
                          {"os", Platform()},
                          {"pid", static_cast<int64_t>(getpid())},
                          {"mobile", Mobile},
                          {"connectors", connectors},
                          {"data_dir", Paths.root.string()},
                          {"library", lib ? lib->Root().string() : std::string()},
                          {"library_error", LibraryError()},
                          {"providers", static_cast<int64_t>(cfg.llm.providers.size())},
                          {"roles", RoleList(cfg.llm)},
                          {"proxy", !cfg.network.proxy.empty()},
                          {"log_level", cfg.log.level},
                          {"log_retain_days", cfg.log.retainDays},
                          {"log_error_retain_days", cfg.log.errorRetainDays}});
}

}  // namespace orvane::core
