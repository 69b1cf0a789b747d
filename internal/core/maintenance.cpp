// The core's periodic upkeep: old history out of the job store, stale scratch files out of the
// work folder, and the library's own leftovers.
#include <sys/stat.h>

#include <boost/stacktrace.hpp>

#include "base/tasks.h"
#include "core/core.h"
#include "library/library.h"

namespace orvane::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstPass = 30s;
constexpr auto kPassEvery = 6h;
constexpr int64_t kDay = 24 * 3600;
constexpr std::chrono::seconds kTrashKept = 30 * 24h;
constexpr std::chrono::seconds kStagingKept = 1h;

}  // namespace

// Removes entries directly under dir once their own modification time is older than maxAge. A
// folder is judged by its own time, not by its contents, and goes with everything in it. A missing
// or unreadable dir ends the call quietly.
void CleanStale(const fs::path& dir, std::chrono::system_clock::duration maxAge,
                std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Brought to whole Unix seconds to compare with st_mtime. With now at 1000000 and maxAge 24h the
  // cutoff is 913600: an entry of 913599 goes, one of 913600 stays.
  auto cutoff = std::chrono::duration_cast<std::chrono::seconds>((now - maxAge).time_since_epoch()).count();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link is aged and deleted as a link and its
    // target is left alone. An entry that has vanished meanwhile is skipped.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    // The increment that follows sets ec anew, so an entry that can't be deleted doesn't stop the
    // loop.
    if (st.st_mtime < cutoff) fs::remove_all(it->path(), ec);
  }
}

void App::StartMaintenance(const fs::path& workDir) {
  maintenance_ = StartThread("maintenance", [this, workDir](std::stop_token stop) {
    Context ctx(stop);
    // A failing pass would most likely fail again; the core runs on without maintenance.
    try {
      // The wait is the loop condition: the first pass comes 30 seconds after the start, later
      // ones six hours after the previous pass ended.
      for (auto delay = std::chrono::steady_clock::duration(kFirstPass); Wait("maintenance", ctx, delay);
           delay = kPassEvery) {
        MaintainOnce(workDir);
      }
    } catch (const std::exception& e) {
      log_.Error(
          "maintenance panic",
          {{"recover", e.what()}, {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
    } catch (...) {
      log_.Error("maintenance panic",
                 {{"recover", "unknown exception"},
                  {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
    }
  });
}

void App::MaintainOnce(const fs::path& workDir) {
  int64_t now = store::Now();
  // Fields ending in Before are points in time in seconds, here 365 * 86400 = 31536000 before now;
  // the others are row counts.
  int64_t rows = db_->Prune(store::PruneLimits{
      .jobsBefore = now - 365 * kDay,
      .usageBefore = now - 730 * kDay,
      .seenBefore = now - 14 * kDay,
      .connectorConvBefore = now - 180 * kDay,
      .healthConvBefore = now - 30 * kDay,
      .messagesPerConnectorConv = 200,
      .logRowsPerConnector = 500,
      .chatStateBefore = now - 180 * kDay,
      .chatStatesPerConnector = 1000,
      .connectorConvsPerConnector = 1000,
  });
  CleanStale(workDir, 24h);
  if (rows > 0) log_.Info("maintenance pruned history", {{"rows", rows}});
  if (auto lib = Library()) TidyLibrary(*lib);
}

void App::TidyLibrary(library::Library& lib) {
  if (int items = lib.PurgeTrash(kTrashKept); items > 0)
    log_.Info("maintenance purged library trash", {{"items", items}});
  if (int items = lib.CleanTemp(kStagingKept); items > 0) {
    log_.Info("maintenance removed stale temp dirs", {{"items", items}});
  }
}

}  // namespace orvane::core
