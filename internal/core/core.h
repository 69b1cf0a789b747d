// The core object: builds every long-lived component of the daemon in a fixed order, hands each
// one exactly what it needs, and takes them down again in the reverse order.
//
//   auto app = TRY(core::App::Open(home, "0.1.0", {.log = log, .logx = logger, .connectors = true}));
//   ...serve...
//   app->Close();
//
// Only the local HTTP API holds the App itself; other components receive functions and handles:
// the current library (Library), the bus, the settings, the job store, the usage meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "appdir/appdir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "core/clone.h"
#include "events/bus.h"
#include "library/library.h"
#include "logx/log.h"
#include "store/store.h"

namespace orvane::logx {
class Logger;
}
namespace orvane::library {
class Library;
}
namespace orvane::llm {
class Factory;
class Clock;
}  // namespace orvane::llm
namespace orvane::agent {
class Agent;
class Registry;
}  // namespace orvane::agent
namespace orvane::collect {
class Collector;
}
namespace orvane::connector {
class Manager;
}
namespace orvane::router {
class Router;
}

namespace orvane::core {

// A collection job runs, so the library must not change under it.
inline constexpr ErrorKind ErrBusy{"有收藏任务正在运行，请等它结束后再切换笔记库"};
// A folder with visible content but no catalogue; made by NotLibraryError, which names the folder.
inline constexpr ErrorKind ErrNotLibrary{"不是笔记库"};
// A request for what only the phone's copy of a library has (cloning it, resetting it).
inline constexpr ErrorKind ErrPhoneOnly{"only on the phone"};
Error NotLibraryError(const std::filesystem::path& root);

// One model call as the usage meter receives it.
struct Usage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;
};
struct UsageRecord {
  std::string role;
  std::string provider;
  std::string model;
  Usage usage;
  std::string jobID;   // empty when the call belongs to no job
  std::string convID;  // empty when the call belongs to no conversation
  int64_t ms = 0;
  bool ok = false;
  std::string error;
};

// Recognises the text of an image given by its absolute path.
using OCRFunc = std::function<Result<std::string>(const Context& ctx, const std::string& imagePath)>;

// The OCR function when ORVANE_OCR_CMD names a program, else an empty function.
OCRFunc OCRFromEnv();

// Removes every entry of dir (with its content) last modified more than maxAge ago. Quiet: an
// unreadable folder or a failed removal is left as it is.
void CleanStale(const std::filesystem::path& dir, std::chrono::system_clock::duration maxAge,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How the background tasks wait. `task` is the waiting task's name ("library retry",
// "maintenance", "library index loop", "router sweep"); the answer is true when the whole time passed and
// false when the context ended first. Tests replace it to run schedules without sleeping.
using WaitFunc =
    std::function<bool(std::string_view task, const Context& ctx, std::chrono::steady_clock::duration d)>;

struct Options {
  std::optional<logx::Log> log;        // the process-wide default log when absent
  std::shared_ptr<logx::Logger> logx;  // the log files, when the daemon has them
  bool connectors = true;
  // false: the collector's worker never starts, so jobs stay as they were stored (for tests that
  // write the job store directly).
  bool collectorWorker = true;
  // The mode for a device without the git program: the library runs on the in-process git engine.
  bool mobile = false;
  WaitFunc wait;  // real sleeping when empty
  // How the model client measures time and waits; the real clock when absent.
  std::shared_ptr<const llm::Clock> llmClock;
  // How long one collection job may run; zero means the collector's own limit. Tests shorten it.
  std::chrono::milliseconds jobLimit{0};
};

class App {
 public:
  // Starts the core on a data folder already resolved (see appdir::Resolve). Steps that fail
  // before the job store is open leave nothing to close; nothing after it fails.
  static Result<std::unique_ptr<App>> Open(const appdir::Paths& paths, std::string_view version,
                                           Options options = {});
  // The same for a data folder given as the command line names it ("" for the default).
  static Result<std::unique_ptr<App>> Open(std::string_view home, std::string_view version,
                                           Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the background tasks and the components, detaches the library and closes the job
  // store. Only the first call does anything.
  void Close();

  // ---- what the core was started with and what it built ----
  const std::string& Version() const { return version_; }
  int64_t StartedAt() const { return startedAt_; }  // Unix seconds
  const appdir::Paths& Paths() const { return paths_; }
  const logx::Log& Log() const { return log_; }
  const std::shared_ptr<logx::Logger>& Logx() const { return logger_; }  // may be absent
  config::Manager* Cfg() const { return cfg_.get(); }
  store::DB* DB() const { return db_.get(); }
  events::Bus& Bus() const { return bus_; }
  const std::shared_ptr<llm::Factory>& LLM() const { return models_; }
  collect::Collector* Collector() const { return collector_.get(); }
  const std::shared_ptr<agent::Agent>& Agent() const { return agent_; }
  const std::shared_ptr<agent::Registry>& Tools() const { return tools_; }
  connector::Manager* Conn() const { return connectors_.get(); }  // the chat connectors
  const OCRFunc& OCR() const { return ocr_; }                     // empty without an OCR command
  bool OCRAvailable() const { return static_cast<bool>(ocr_); }
  bool Mobile() const { return mobile_; }

  // The scratch folder of the collector: "work" in the data folder.
  std::filesystem::path WorkDir() const { return paths_.root / "work"; }

  // The usage meter every model call reports to: one usage row and a "usage.recorded" event.
  void Meter(const UsageRecord& record);
  // Decides sync conflicts with the model of the role "agent"; the library's conflict resolver.
  Result<std::vector<library::Decision>> ResolveConflicts(const Context& ctx,
                                                          const std::vector<library::ConflictUnit>& units);

  // ---- the note library ----
  // The attached library, or none.
  std::shared_ptr<library::Library> Library() const;
  // Why the configured folder failed to open; empty once a library is attached.
  std::string LibraryError() const;
  // Attaches the folder the user chose and saves it as the settings' library root.
  Status SetLibraryRoot(std::string_view root, bool init);
  // One maintenance pass: prune history, clear the scratch folder, tidy the library.
  void MaintainOnce(const std::filesystem::path& workDir);

  // ---- library downloads, which this core never makes ----
  CloneState CloneStatus() const;
  Status StartClone();
  void CancelClone();
  Status ResetLocalLibrary(const Context& ctx, bool force);

 private:
  App() = default;

  bool Wait(std::string_view task, const Context& ctx, std::chrono::steady_clock::duration d) const;
  // The collector's settle hook: hands the job to the message router.
  void OnSettled(const store::Job& job);
  void LogStartup(bool connectors);

  Status AttachLibrary(const std::filesystem::path& root);
  // The start-up attach: a configured folder that is gone (a drive not mounted) is reported
  // missing, never created afresh; the reopen task picks it up when it comes back.
  Status AttachConfiguredLibrary(const std::filesystem::path& root);
  Status AttachLibraryLocked(const std::filesystem::path& root) REQUIRES(attachMu_);
  // Starts the library's periodic refresh and indexing; the result stops it and closes the library.
  std::function<void()> StartIndexTask(const std::shared_ptr<library::Library>& lib);
  void StartLibraryRetry(const std::filesystem::path& root);
  // One reopen attempt; true when the task has nothing left to do.
  bool RetryLibrary(const std::filesystem::path& root, int attempt, std::chrono::seconds delay);
  void StartMaintenance(const std::filesystem::path& workDir);
  void TidyLibrary(library::Library& lib);

  std::string version_;
  int64_t startedAt_ = 0;
  appdir::Paths paths_;
  logx::Log log_;
  std::shared_ptr<logx::Logger> logger_;
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<store::DB> db_;
  mutable events::Bus bus_;  // publishing is safe from any thread
  std::shared_ptr<llm::Factory> models_;
  std::unique_ptr<collect::Collector> collector_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<agent::Registry> tools_;
  std::unique_ptr<router::Router> router_;  // the chat message router, the connectors' sink
  std::unique_ptr<connector::Manager> connectors_;
  OCRFunc ocr_;
  bool mobile_ = false;
  WaitFunc wait_;

  mutable SharedMutex libMu_;
  std::shared_ptr<library::Library> lib_ GUARDED_BY(libMu_);
  std::function<void()> libStop_ GUARDED_BY(libMu_);
  std::string libErr_ GUARDED_BY(libMu_);

  Mutex attachMu_;  // one attach at a time, from start-up, the user or the reopen task
  std::jthread reopen_;
  std::jthread maintenance_;
  std::once_flag closeOnce_;
};

}  // namespace orvane::core
