/*
 * Builds the core out of its parts, connects them and takes them down again. App::Open loads the
 * key, the settings and the database, fills in the App, tries to attach the configured library,
 * then creates collector, assistant and message router, and starts the workers only after the
 * wiring is complete. Small adapter classes translate between the interfaces the router and the
 * summariser expect and the concrete collector, library, agent and model factory. The attached
 * library can be missing or change at run time, so the parts fetch it through App::Library()
 * instead of keeping it. App::Close runs the other way, from the sources of work down to the
 * database.
 */
#include "core/core.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "collect/collect.h"
#include "connector/manager.h"
#include "library/library.h"
#include "llm/llm.h"
#include "logx/logger.h"
#include "router/router.h"
#include "secret/secret.h"
#include "textutil/runes.h"

namespace orvane::core {
namespace {

// The collector's summaries and category choice reach the model client through this adapter.
class ModelCompleter : public summarize::Completer {
 public:
  // Shares ownership of the factory, so it stays alive for as long as the collector holds this
  // adapter.
  explicit ModelCompleter(std::shared_ptr<llm::Factory> factory) : factory_(std::move(factory)) {}
  Result<summarize::Response> Complete(const Context& ctx, std::string_view role,
                                       const summarize::Request& req) override {
    return factory_->Complete(ctx, role, req);
  }
  bool Configured(std::string_view role) const override { return factory_->Configured(role); }

 private:
  std::shared_ptr<llm::Factory> factory_;
};

// What the message router uses of the collector.
// What the router shows of the collector's comparison with the web page.
router::OnlineCheck ToRouter(const collect::OnlineCheck& c) {
  using Verdict = router::OnlineCheck::Verdict;
  // There is no default label, so a compiler can warn when a new state is added; until it is
  // handled, such a state would end up as Unchecked below.
  switch (c.state) {
    case collect::OnlineState::Same:
      return {.verdict = Verdict::Same, .similarity = c.similarity};
    case collect::OnlineState::Changed:
      return {.verdict = Verdict::Changed, .similarity = c.similarity};
    case collect::OnlineState::Gone:
      return {.verdict = Verdict::Gone, .similarity = c.similarity};
    // These states give no verdict on the page, so they leave the switch and share the Unchecked
    // answer, which carries a reason in words.
    case collect::OnlineState::Skipped:
    case collect::OnlineState::Blocked:
    case collect::OnlineState::Error:
      break;
  }
  // A note made only of blanks counts as no note: a Blocked check with the note "  " reports the
  // text of the state itself. The view is copied into a string on return, because it must not
  // outlive the check it came from.
  std::string_view reason = textutil::TrimSpace(c.note);
  if (reason.empty()) reason = collect::ToText(c.state);
  return {.verdict = Verdict::Unchecked, .similarity = c.similarity, .reason = std::string(reason)};
}

// Passes the router's commands on to the collector. The pointer is not owned: the App keeps the
// collector, and Close() closes the router before it stops the collector.
class RouterCollector : public router::Collector {
 public:
  explicit RouterCollector(collect::Collector* col) : col_(col) {}
  Result<store::Job> Submit(const router::SubmitRequest& r) override {
    // The two request types are separate, so the fields are carried over one by one. A field added
    // to the router's request is silently lost unless it is added here too.
    return col_->Submit(collect::SubmitRequest{.url = r.url,
                                               .text = r.text,
                                               .source = r.source,
                                               .batchID = r.batchID,
                                               .connectorID = r.connectorID,
                                               .chatID = r.chatID,
                                               .userID = r.userID,
                                               .messageID = r.messageID,
                                               .replyRef = r.replyRef,
                                               .options = r.options});
  }
  Status Cancel(std::string_view id) override { return col_->Cancel(id); }
  Result<store::Job> Decide(std::string_view id, std::string_view option, std::string_view content) override {
    return col_->Decide(id, option, content);
  }
  Result<router::RecheckReport> Recheck(const Context& ctx, std::string_view id, bool online) override {
    auto r = TRY(col_->Recheck(ctx, id, online));
    router::RecheckReport out{.seq = r.seq, .title = r.title, .ok = r.ok, .issues = r.issues};
    // Left empty when the report holds no online comparison, which keeps "not compared" apart from
    // a comparison that ended as Unchecked.
    if (r.online) out.online = ToRouter(*r.online);
    return out;
  }

 private:
  collect::Collector* col_;
};

// What the message router uses of the attached library.
class RouterLibrary : public router::Library {
 public:
  // The shared pointer keeps this library object in memory while the router works with the
  // adapter, even if the App switches to another one. It does not keep the library open: the
  // switch still closes it.
  explicit RouterLibrary(std::shared_ptr<library::Library> lib) : lib_(std::move(lib)) {}
  Result<library::ArticleRef> Get(std::string_view id) override { return lib_->Get(id); }
  Result<library::ArticleRef> GetBySeq(int64_t seq) override { return lib_->GetBySeq(seq); }
  std::optional<library::ArticleRef> LookupURL(std::string_view link) override {
    return lib_->LookupURL(link);
  }
  Result<std::vector<library::ArticleRef>> Recent(int limit) override {
    // No order is requested here, so "recent" rests on the order in which List returns its first
    // page.
    auto page = TRY(lib_->List({.limit = limit}));
    return std::move(page.items);
  }
  Result<std::vector<library::SearchHit>> Search(const Context& ctx, std::string_view query,
                                                 int limit) override {
    return lib_->Search(ctx, query, "", limit);
  }
  Result<library::Stats> Stats() override { return lib_->GetStats(); }
  Result<std::vector<library::Category>> Categories() override { return lib_->Categories(); }
  Result<std::string> SummaryMD(std::string_view id) override {
    auto content = TRY(lib_->ReadContent(id));
    return std::move(content.summaryMd);
  }
  Status Delete(const Context& ctx, std::string_view id) override { return lib_->Delete(ctx, id); }
  Result<library::ArticleRef> RestoreReplaced(const Context& ctx, std::string_view id,
                                              std::string_view replaced) override {
    return lib_->RestoreReplaced(ctx, id, replaced);
  }
  std::string Root() override { return lib_->Root().string(); }
  router::GitInfo Git(const Context& ctx) override {
    library::GitStatus gs = lib_->GitStatus(ctx);
    return router::GitInfo{.enabled = gs.enabled,
                           .isRepo = gs.isRepo,
                           .branch = gs.branch,
                           .ahead = gs.ahead,
                           .behind = gs.behind,
                           .dirty = gs.dirty,
                           .push = std::string(library::ToText(gs.push.state))};
  }

 private:
  std::shared_ptr<library::Library> lib_;
};

// Free chat text the router hands on becomes one assistant turn, without a stream.
class RouterAgent : public router::Agent {
 public:
  explicit RouterAgent(std::shared_ptr<agent::Agent> agent) : agent_(std::move(agent)) {}
  Result<std::string> Chat(const Context& ctx, const router::ChatRequest& req) override {
    return agent_->Chat(ctx, nullptr,
                        {.convID = req.conversationID,
                         .message = req.message,
                         .title = req.title,
                         .origin = req.origin,
                         .connectorID = req.connectorID,
                         .chatID = req.chatID,
                         .maxSteps = req.stepLimit});
  }

 private:
  std::shared_ptr<agent::Agent> agent_;
};

// Lets the router ask whether a role has a model without handing it a way to call one.
class RouterModels : public router::Models {
 public:
  explicit RouterModels(std::shared_ptr<llm::Factory> factory) : factory_(std::move(factory)) {}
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
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view machine = u.machine;
  std::string arch(machine);
  if (machine == "x86_64")
    arch = "amd64";
  else if (machine == "aarch64")
    arch = "arm64";
  else if (machine == "i386" || machine == "i686")
    arch = "386";
  // A machine name not mapped above is passed through unchanged: Linux on "riscv64" gives
  // "linux/riscv64".
  return os + "/" + arch;
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc. The version macros are string literals, so the text is joined at compile time.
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
  // Sorting the finished entries makes the log line independent of the order in which the settings
  // hold the roles, so two starts with equal settings can be compared as text.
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

// Carries the ErrNotLibrary code so that callers can tell this case from other failures.
// InspectRoot returns it for a folder that has visible entries but no catalogue, when "init" was
// not asked for. The file name in the message has to stay equal to kCatalogue in attach.cpp.
Error NotLibraryError(const std::filesystem::path& root) {
  return Error(ErrNotLibrary, fmt::format("{} 不是笔记库（没有 {}），而且目录不为空", root.string(),
                                          "collection_index.json"));
}

// Resolves the data paths and hands over to the overload below; if that fails, the error is
// returned before the key, settings or database are touched here.
Result<std::unique_ptr<App>> App::Open(std::string_view home, std::string_view version, Options options) {
  return Open(TRY(appdir::Resolve(home)), version, std::move(options));
}

// A failure of the key, the settings or the database ends the open with an error. A library that
// cannot be attached does not: the App comes up without one, remembers the error and retries in
// the background.
Result<std::unique_ptr<App>> App::Open(const appdir::Paths& paths, std::string_view version,
                                       Options options) {
  logx::Log log = options.log ? *options.log : logx::Default();

  // The key comes first because loading the settings needs the box; the connector manager is given
  // the same one later.
  auto box = secret::Open(paths.keyFile, log);
  if (!box) return Fail("打开密钥失败：{}", box.error());
  auto cfg = config::Manager::Load(paths.config, *box, log);
  if (!cfg) return Fail("读取配置失败：{}", cfg.error());
  if (!(*cfg)->Recovered().empty()) log.Warn((*cfg)->Recovered());

  // One copy of the settings serves the rest of this function. Parts that must see later changes
  // get the manager, not this copy.
  config::Config settings = (*cfg)->Get();
  // Applied before the database is opened, so the messages from that step on already follow the
  // configured level. A caller without a logger object simply skips this.
  if (options.logx) {
    options.logx->SetLevel(settings.log.level);
    options.logx->SetRetention(settings.log.retainDays, settings.log.errorRetainDays);
  }

  auto dbStart = Clock::now();
  auto db = store::DB::Open(paths.db, log);
  if (!db) return Fail("打开数据库失败：{}", db.error());
  log.Info("database opened", {{"path", paths.db.string()}, {"ms", MillisSince(dbStart)}});

  // From here on, destroying the App runs Close(), which uses log_ and db_ without a null check.
  // Both must therefore be set before anything that could return early or throw is added below.
  std::unique_ptr<App> app(new App());
  app->version_ = std::string(version);
  app->startedAt_ = UnixNow();
  app->paths_ = paths;
  app->log_ = log;
  app->logger_ = options.logx;
  app->cfg_ = std::move(*cfg);
  app->db_ = std::move(*db);
  // wait_ and mobile_ must be in place before the library is attached: attaching reads mobile_ to
  // choose the git backend, and the index thread it starts calls Wait(). They are read without a
  // lock, so they must not change once threads run.
  app->wait_ = std::move(options.wait);
  app->mobile_ = options.mobile;

  // Every model call reports to the meter, successful or not.
  app->models_ = std::make_shared<llm::Factory>(
      *app->cfg_,
      [a = app.get()](const llm::Record& r) {
        a->Meter(UsageRecord{
            .role = r.role,
            .provider = r.provider,
            .model = r.model,
            .usage = {.prompt = r.usage.prompt, .completion = r.usage.completion, .cached = r.usage.cached},
            .jobID = r.jobID,
            .convID = r.convID,
            .ms = r.ms,
            .ok = r.ok,
            .error = r.error});
      },
      llm::FactoryOptions{.clock = options.llmClock});
  app->models_->SetLogger(log);

  app->connectors_ = std::make_unique<connector::Manager>(connector::Deps{
      .cfg = app->cfg_.get(), .db = app->db_.get(), .bus = &app->bus_, .log = log, .box = *box});

  // An empty root means no folder is configured, so there is nothing to attach and nothing to
  // retry.
  if (!settings.library.root.empty()) {
    if (auto attached = app->AttachConfiguredLibrary(settings.library.root); !attached) {
      {
        WriterLock lock(app->libMu_);
        app->libErr_ = attached.error().Text();
      }
      log.Error("open library failed", {{"root", settings.library.root}, {"err", attached.error()}});
      // Started only after libErr_ is written. A successful retry clears that text, and a write
      // coming after it would bring the old error back. The waits double from 15 s through 30, 60,
      // 120 and 240 s and then stay at 300 s.
      app->StartLibraryRetry(settings.library.root);
    }
  }

  // Runs before the collector, which is given the same folder, is created.
  CleanStale(app->WorkDir(), 24h);

  // The callbacks below hold this plain address. The App lives on the heap, so the address stays
  // valid when the unique_ptr is returned, but none of them may run after the App is destroyed.
  App* self = app.get();
  auto col = collect::New({.db = app->db_.get(),
                           .lib = [self] { return self->Library(); },
                           .cfg = app->cfg_.get(),
                           .llm = std::make_shared<ModelCompleter>(app->models_),
                           .bus = &app->bus_,
                           .log = log,
                           .workDir = app->WorkDir(),
                           .onSettled = [self](const store::Job& job) { self->OnSettled(job); },
                           .crashMark = app->paths_.CrashMark(),
                           .jobLimit = options.jobLimit});
  // Kept as a plain pointer for the assistant and the router; ownership moves to the App on the
  // next line.
  collect::Collector* collector = col.get();
  app->collector_ = std::move(col);

  app->ocr_ = OCRFromEnv();

  // The assistant's tools and the assistant share one set of dependencies; the API lists and runs
  // the same registry the assistant offers to the model.
  agent::Deps agentDeps{.lib = [self] { return self->Library(); },
                        .col = collector,
                        .db = app->db_.get(),
                        .cfg = app->cfg_.get(),
                        .llm = app->models_,
                        .ocr = app->ocr_,
                        .log = log};
  app->tools_ = std::make_shared<agent::Registry>(agentDeps);
  app->agent_ = std::make_shared<agent::Agent>(agentDeps, app->tools_);

  // The message router answers in the chats through the connector manager and is its sink.
  connector::Manager* conn = app->connectors_.get();
  app->router_ = std::make_unique<router::Router>(router::Deps{
      .db = app->db_.get(),
      .lib = [self]() -> std::shared_ptr<router::Library> {
        // Looked up on each call, so a switched library is seen at once. With none attached the
        // answer is a null pointer and not an adapter around one, because the adapter's methods
        // use their library without checking it.
        auto lib = self->Library();
        return lib ? std::make_shared<RouterLibrary>(std::move(lib)) : nullptr;
      },
      .col = std::make_shared<RouterCollector>(collector),
      .agent = std::make_shared<RouterAgent>(app->agent_),
      .models = std::make_shared<RouterModels>(app->models_),
      .cfg = app->cfg_.get(),
      .log = log,
      .send = [conn](const Context& ctx, std::string_view id, std::string_view chat, std::string_view ref,
                     std::string_view text) { return conn->Send(ctx, id, chat, ref, text); },
      .wait = [self](const Context& ctx,
                     std::chrono::seconds d) { return self->Wait("router sweep", ctx, d); }});
  router::Router* routerPtr = app->router_.get();
  // The manager and the router need each other: the router sends through the manager, and the
  // manager delivers to the router. The manager is built first and gets its sink here, before
  // Start(), so the first incoming message already has a receiver.
  app->connectors_->SetSink([routerPtr](const router::Inbound& msg) { routerPtr->Handle(msg); });

  // The workers start last because a settled job and an incoming message both lead to the router.
  // With the worker option off, the collector still exists and can be called; it is just not
  // started.
  if (app->collector_ && options.collectorWorker) app->collector_->Start();
  if (options.connectors && app->connectors_) app->connectors_->Start();
  app->StartMaintenance(app->WorkDir());
  app->LogStartup(options.connectors);
  return app;
}

App::~App() { Close(); }

// Can be called by hand and again by the destructor: the body runs once, and a second caller
// arriving meanwhile waits until it has finished.
void App::Close() {
  std::call_once(closeOnce_, [this] {
    auto start = Clock::now();
    log_.Info("core closing");
    // The producers of work go first, so nothing reaches the library or the store after they
    // are gone.
    if (reopen_.joinable()) {
      // The retry thread must be gone before libStop_ is taken below. An attach still in progress
      // could otherwise install a library afterwards, and nobody would stop its index thread.
      reopen_.request_stop();
      reopen_.join();
    }
    if (maintenance_.joinable()) {
      maintenance_.request_stop();
      maintenance_.join();
    }
    // Connectors feed the router and the router feeds the collector, so they stop in that order.
    // They are stopped but not destroyed here, so a job that settles while the collector stops
    // still finds a router object to report to.
    if (connectors_) connectors_->Stop();
    if (router_) router_->Close();
    if (collector_) collector_->Stop();

    std::function<void()> stopLibrary;
    {
      WriterLock lock(libMu_);
      // Taken out under the lock but called after it is released: the stop function joins the
      // index thread and closes the library, and holding the lock meanwhile would block callers of
      // Library(). From here on Library() returns null. The function is empty if no library was
      // attached.
      stopLibrary = std::exchange(libStop_, nullptr);
      lib_.reset();
    }
    if (stopLibrary) stopLibrary();

    // The database closes last because the parts stopped above may still record jobs and model
    // usage while they wind down.
    db_->Close();
    log_.Info("core closed", {{"ms", MillisSince(start)}});
  });
}

// The pause used by the background loops. A wait function given in the options replaces the real
// sleep, and the task name tells it which loop is asking. The index and retry loops end as soon as
// this returns false.
bool App::Wait(std::string_view task, const Context& ctx, Clock::duration d) const {
  if (wait_) return wait_(task, ctx, d);
  return ctx.SleepFor(d);
}

void App::Meter(const UsageRecord& r) {
  // A lost usage row only costs a line in the statistics; the model call itself went through.
  (void)db_->AddUsage(store::UsageEvent{.role = r.role,
                                        .provider = r.provider,
                                        .model = r.model,
                                        .promptTokens = r.usage.prompt,
                                        .completionTokens = r.usage.completion,
                                        .cachedTokens = r.usage.cached,
                                        .jobID = r.jobID,
                                        .convID = r.convID,
                                        .ms = r.ms,
                                        .ok = r.ok,
                                        .error = r.error});
  // Published even if the row could not be stored. Cached tokens are not added: 1200 prompt, 300
  // completion and 800 cached tokens are announced as 1500.
  bus_.Publish("usage.recorded",
               events::Data({{"role", r.role}, {"tokens", r.usage.prompt + r.usage.completion}}));
}

// The collector is created before the router and receives this callback at that point, so the
// router may not exist yet; a job settling then is not reported to it.
void App::OnSettled(const store::Job& job) {
  if (router_) router_->OnJobSettled(job);
}

void App::LogStartup(bool connectors) {
  config::Config cfg = cfg_->Get();
  auto lib = Library();
  // With no library attached the "library" field is empty and "library_error" holds the reason, if
  // there is one. A proxy address can contain a user name and password, so only whether one is set
  // is logged.
  log_.Info("core ready", {{"version", version_},
                           {"toolchain", Toolchain()},
                           {"os", Platform()},
                           {"pid", static_cast<int64_t>(getpid())},
                           {"mobile", mobile_},
                           {"connectors", connectors},
                           {"data_dir", paths_.root.string()},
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
