// system/*: whether the core is there and in what state, its log files, and stopping it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "api/routes.h"
#include "events/bus.h"
#include "guard/guard.h"
#include "library/library.h"
#include "logx/files.h"
#include "logx/logger.h"
#include "logx/tail.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

#ifdef __APPLE__
// Reported by system/info. A build for anything other than an Apple system says "linux".
constexpr std::string_view kPlatform = "darwin";
#else
constexpr std::string_view kPlatform = "linux";
#endif

// A stop asked for over the API begins this long after the answer, so the answer gets out first.
constexpr auto kShutdownDelay = 150ms;

// Upper limits, in days, used by ValidateLog; the lower limit for both is 1.
constexpr int64_t kMaxRetainDays = 90;
constexpr int64_t kMaxErrorRetainDays = 365;

struct InfoOut {
  std::string version;
  int64_t pid = 0;
  int64_t startedAt = 0;
  std::string dataDir;
  std::string platform;
  bool mobile = false;  // this core runs on the desktop only
  bool libraryReady = false;
  std::string libraryRoot;
  std::string libraryError;
  bool indexing = false;
  bool llmReady = false;
  bool agentReady = false;
  bool ocrAvailable = false;
  int64_t eventSeq = 0;
  template <typename F>
  void Fields(F&& f) {
    f("version", version), f("pid", pid), f("started_at", startedAt), f("data_dir", dataDir),
        f("platform", platform), f("mobile", mobile), f("library_ready", libraryReady),
        f("library_root", libraryRoot), f("library_error", libraryError), f("indexing", indexing),
        f("llm_ready", llmReady), f("agent_ready", agentReady), f("ocr_available", ocrAvailable),
        f("event_seq", eventSeq);
  }
};

// Empty texts mean "no filter", so a request without a body asks for lines of any level, source
// and day.
struct LogsIn {
  int64_t lines = 0;
  std::string level;
  std::string source;
  std::string date;
  std::string query;
  template <typename F>
  void Fields(F&& f) {
    f("lines", lines), f("level", level), f("source", source), f("date", date), f("query", query);
  }
};

struct LogsOut {
  std::vector<std::string> lines;
  template <typename F>
  void Fields(F&& f) {
    f("lines", lines);
  }
};

// LogFiles fills this by position, and the first four members are all strings. Reordering them
// would still compile but put values under the wrong names.
struct FileOut {
  std::string name;
  std::string source;
  std::string kind;
  std::string date;
  int64_t part = 0;
  int64_t size = 0;
  int64_t modifiedAt = 0;
  template <typename F>
  void Fields(F&& f) {
    f("name", name), f("source", source), f("kind", kind), f("date", date), f("part", part), f("size", size),
        f("modified_at", modifiedAt);
  }
};

struct LogFilesOut {
  std::string dir;
  int64_t totalBytes = 0;
  int64_t retainDays = 0;
  int64_t errorRetainDays = 0;
  std::string level;
  std::vector<std::string> dates;
  std::vector<FileOut> files;
  template <typename F>
  void Fields(F&& f) {
    f("dir", dir), f("total_bytes", totalBytes), f("retain_days", retainDays),
        f("error_retain_days", errorRetainDays), f("level", level), f("dates", dates), f("files", files);
  }
};

// With all unset, only files past their retention go; with it set, age no longer matters.
struct LogCleanupIn {
  bool all = false;
  template <typename F>
  void Fields(F&& f) {
    f("all", all);
  }
};

struct LogCleanupOut {
  int64_t removed = 0;
  int64_t freedBytes = 0;
  template <typename F>
  void Fields(F&& f) {
    f("removed", removed), f("freed_bytes", freedBytes);
  }
};

// Without an attached library the root is the one the settings name, which may have failed to open.
InfoOut Info(const core::App& app) {
  // One copy of the settings and one shared pointer to the library serve the whole answer. The
  // pointer also keeps the library alive, so its root and indexing state come from the same one
  // even if another is attached meanwhile.
  config::Config cfg = app.Cfg()->Get();
  std::shared_ptr<library::Reading> lib = app.Library();
  return {.version = app.Version(),
          .pid = ::getpid(),
          .startedAt = app.StartedAt(),
          .dataDir = app.Paths().root.string(),
          .platform = std::string(kPlatform),
          .libraryReady = lib != nullptr,
          .libraryRoot = lib ? lib->Root().string() : cfg.library.root,
          .libraryError = app.LibraryError(),
          .indexing = lib && lib->Indexing(),
          .llmReady = cfg.LLMConfigured(),
          .agentReady = app.Agent() && app.Agent()->Available(),
          .ocrAvailable = app.OCRAvailable(),
          .eventSeq = app.Bus().LastSeq()};
}

// Each filter is checked before the log folder is read, so a mistyped value gives an error instead
// of an empty list that looks like "nothing logged".
Result<LogsOut> Logs(const Services& app, const LogsIn& in) {
  if (!in.date.empty() && !logx::ValidDay(in.date))
    return std::unexpected(BadRequest("日期格式应为 YYYY-MM-DD"));
  // The comparison is exact: "WARN" is refused, and so is "info", which is a log level but not a
  // filter here.
  if (!in.level.empty() && in.level != "warn" && in.level != "error") {
    return std::unexpected(BadRequest("level 只能是 warn / error，留空表示全部"));
  }
  if (!in.source.empty() && in.source != "app" && in.source != "core" && in.source != "crash") {
    return std::unexpected(BadRequest("source 只能是 core / app / crash，留空表示全部"));
  }
  return LogsOut{logx::Tail(app.core->Paths().logDir, in.lines, in.level, in.source,
                            textutil::TrimAscii(in.date), in.query)};
}

// The retention and level come from the settings, not from the log manager, so this works without
// one as well.
LogFilesOut LogFiles(const Services& app) {
  config::LogConfig cfg = app.core->Cfg()->Get().log;
  std::vector<logx::File> files = logx::List(app.core->Paths().logDir);
  LogFilesOut out{.dir = app.core->Paths().logDir.string(),
                  .totalBytes = logx::TotalSize(files),
                  .retainDays = cfg.retainDays,
                  .errorRetainDays = cfg.errorRetainDays,
                  .level = cfg.level};
  for (const auto& f : files) {
    // Keeps the first sight of each day, so the days follow the order of the file list. Several
    // files of one day, such as the normal and the error log, give one entry.
    if (std::find(out.dates.begin(), out.dates.end(), f.date) == out.dates.end()) out.dates.push_back(f.date);
    out.files.push_back({f.name, f.source, f.kind, f.date, f.part, f.size, f.modified});
  }
  return out;
}

LogCleanupOut LogCleanup(const Services& app, const LogCleanupIn& in) {
  config::LogConfig cfg = app.core->Cfg()->Get().log;
  logx::Freed freed;
  // With a log manager the work goes through it, as it holds the current files open: clearing
  // empties those and deletes the rest. Without one, the functions for the bare folder are used.
  if (app.core->Logx()) {
    freed = in.all ? app.core->Logx()->Clear() : app.core->Logx()->Cleanup();
  } else if (in.all) {
    freed = logx::Clear(app.core->Paths().logDir, nullptr);
  } else {
    // No manager knows the retention in this case, so the stored days are passed in by hand.
    freed = logx::Cleanup(app.core->Paths().logDir, cfg.retainDays, cfg.errorRetainDays,
                          std::chrono::system_clock::now(), nullptr);
  }
  app.log.Info("logs cleaned up", {{"all", in.all}, {"removed", freed.files}, {"freed_bytes", freed.bytes}});
  return {.removed = freed.files, .freedBytes = freed.bytes};
}

}  // namespace

// Shared with settings/update, which stores the section as changed here: " DEBUG " becomes "debug"
// and an empty level becomes "info". The two retention periods are checked separately, not against
// each other.
Status ValidateLog(LogSection& section) {
  std::string level(textutil::TrimAscii(section.level));
  // The unsigned char parameter matters, as std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
  section.level = level.empty() ? "info" : level;
  if (section.level != "info" && section.level != "debug") {
    return std::unexpected(BadRequest("日志级别只能是 info / debug"));
  }
  // The message spells out 90, so it has to change together with kMaxRetainDays.
  if (section.retainDays < 1 || section.retainDays > kMaxRetainDays) {
    return std::unexpected(BadRequest("普通日志保留天数需要在 1–90 之间"));
  }
  if (section.errorRetainDays < 1 || section.errorRetainDays > kMaxErrorRetainDays) {
    return std::unexpected(BadRequest("错误日志保留天数需要在 1–{} 之间", kMaxErrorRetainDays));
  }
  return Ok();
}

// Brings the running log manager in line with the stored settings, so it must be called after they
// are saved. Without a manager there is nothing to adjust.
void ApplyLogConfig(const Services& app) {
  if (!app.core->Logx()) return;
  config::LogConfig cfg = app.core->Cfg()->Get().log;
  app.core->Logx()->SetLevel(cfg.level);
  app.core->Logx()->SetRetention(cfg.retainDays, cfg.errorRetainDays);
}

// Ping, events and shutdown come before the core check, so they are served even by a server
// without a core. The routes after the check use the core and are absent without one.
void Server::SystemRoutes() {
  Register("system/ping",
           Handle<Empty>([](const Context&, const Empty&) -> Result<OkOut> { return OkOut{}; }));
  // Registered directly and not through Handle, because the stream writes to the response itself
  // instead of returning one value.
  Register("system/events", [this](httpx::ResponseWriter& w, const httpx::Request& r) { EventStream(w, r); });
  Register("system/shutdown", Handle<Empty>([this](const Context&, const Empty&) -> Result<OkOut> {
             // An empty callback means whoever built the server gave no way to stop it, so the
             // request is refused before a thread is started.
             if (!shutdown_) return std::unexpected(BadRequest("当前运行方式不支持远程关闭"));
             app_.log.Info("remote shutdown requested");
             // The thread holds its own copy of the callback and does not touch the server, which
             // may be gone when the delay ends. Detaching it lets the handler return its answer at
             // once.
             guard::Go("api shutdown", [stop = shutdown_](std::stop_token) {
               std::this_thread::sleep_for(kShutdownDelay);
               stop();
             }).detach();
             return OkOut{};
           }));
  if (!app_.core) return;
  Register("system/info", Handle<Empty>([this](const Context&, const Empty&) -> Result<InfoOut> {
             return Info(*app_.core);
           }));
  Register("system/logs",
           Handle<LogsIn>([this](const Context&, const LogsIn& in) { return Logs(app_, in); }));
  Register("system/log_files", Handle<Empty>([this](const Context&, const Empty&) -> Result<LogFilesOut> {
             return LogFiles(app_);
           }));
  Register("system/log_cleanup", Handle<LogCleanupIn>([this](const Context&, const LogCleanupIn& in) {
             // LogCleanup has no failure to report, so its value is wrapped to give the handler
             // the result type the other routes have.
             return Result<LogCleanupOut>(LogCleanup(app_, in));
           }));
}

}  // namespace orvane::api
