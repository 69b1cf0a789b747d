// Sync runs of the library with its remote: one run fetches, merges (planning with the merge
// package and asking the resolver where the plan cannot decide), and pushes; the push worker and
// the periodic pull start runs of their own. A Syncer owns the one sync slot, the published sync
// and push states and the locks that guard them; what it needs of the library comes as a Host.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "gitx/backend.h"
#include "library/merge/conflict.h"
#include "library/sync/records.h"
#include "logx/log.h"

namespace orvane::library::merge {
struct MergePlan;
}

namespace orvane::library::sync {

// The local head moved while a run was planning; the attempt is repeated.
inline constexpr ErrorKind kErrStaleHead{"stale head"};

// True when the error says the remote could not be reached (as opposed to refused).
bool IsOffline(const Error& err);
// What a run that stopped at open conflicts says, in its state and in its note.
std::string ConflictText(size_t open);
// Local edits an integration would overwrite: names the first three paths.
Error DirtyError(const std::vector<std::string>& paths);

// What a Syncer needs of the library it syncs. Every function is set.
struct Host {
  std::shared_ptr<gitx::Backend> backend;
  logx::Log log;
  std::function<GitSettings()> settings;
  merge::Resolver resolve;  // absent: ErrNoResolver
  GitTimings timings;
  // Runs fn holding the library's write mutex and its lock file.
  std::function<Status(const Context& ctx, const std::function<Status()>& fn)> underWriteLock;
  // Called under the write lock once the working tree took the remote's commits.
  std::function<void()> afterIntegrate;
  std::function<void(std::string_view name, const nlohmann::json& data)> emit;
};

// How one sync run goes.
struct SyncRun {
  SyncReason reason = SyncReason::Manual;
  bool push = true;
  ConflictPolicy conflicts = ConflictPolicy::Agent;
  bool held = false;                       // the caller holds the write locks already and needs no sync slot
  bool remoteHeld = false;                 // the caller holds the remote lock (a run that does not push)
  std::chrono::milliseconds fetchLimit{};  // zero: no limit of its own
  // A run for a write is quiet: it publishes no state and logs at debug level.
  bool Quiet() const { return reason == SyncReason::Write; }
};

class Syncer {
 public:
  explicit Syncer(Host host);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // A user's sync: an unreachable remote is a result with Offline set, not an error. On failure
  // the error comes with what the run filled in so far.
  PartialResult<GitSyncResult> Sync(const Context& ctx);
  // A sync whose open conflicts are decided by "agent", "ours" or "theirs".
  PartialResult<GitSyncResult> Resolve(const Context& ctx, std::string_view strategy);
  // Brings in the remote's commits before a write; the caller holds the write locks. Never fails
  // the write. Gives the head the write started from when the pull moved it, else nothing.
  std::string PullBeforeWrite(const Context& ctx);
  // After a write: wakes the push worker when commitID is not empty and automatic push is on.
  void WakePush(std::string_view commitID);
  // The background workers; each returns when ctx ends.
  void PushLoop(const Context& ctx);
  void AutoPullLoop(const Context& ctx);

  SyncState State() const EXCLUDES(stMu_);
  PushState Push() const EXCLUDES(pushMu_);

 private:
  struct PullOutcome;
  PartialResult<GitSyncResult> SyncRemote(Context ctx, const SyncRun& run);
  // Publishes the closing state of a run and writes its closing log line.
  void CloseRun(const GitSyncResult& res, const Status& status, const SyncRun& run,
                std::chrono::steady_clock::time_point start);
  Result<PullOutcome> PullPass(const Context& ctx, const SyncRun& run);
  Result<bool> PushPass(const Context& ctx, bool quiet);
  Status WithWriteLock(const Context& ctx, bool held, const std::function<Status()>& fn);
  std::vector<std::string> DirtyOverlap(const Context& ctx, const std::string& head,
                                        const std::string& upstream);
  // Decides what the run's policy can; the value says whether the resolver was asked, and a
  // failure carries it too.
  PartialResult<bool> ResolvePlan(const Context& ctx, merge::MergePlan& plan, const SyncRun& run);
  void SetSync(SyncState state) EXCLUDES(stMu_);
  void SetPush(PushStatus state, const std::string& error) EXCLUDES(pushMu_);
  void PushWithRetry(const Context& ctx);
  Status PushOnce(const Context& ctx);

  const Host host_;
  gitx::Backend* const be_;  // host_.backend
  const logx::Log& log_;     // host_.log

  BoundedQueue<char> syncSem_{1};  // the one sync slot: holding an item is running a sync
  // One fetch or push at a time: both move the remote-tracking branch, and the pull before a
  // write fetches without the sync slot (its caller holds the write lock a sync run may wait
  // for). Two git processes moving one ref at once fail with "cannot lock ref".
  Mutex remoteMu_;
  mutable Mutex stMu_;
  SyncState st_ GUARDED_BY(stMu_);
  // The epoch: the last fetch got through.
  std::chrono::steady_clock::time_point lastOffline_ GUARDED_BY(stMu_) = {};

  mutable Mutex pushMu_;
  PushState pushState_ GUARDED_BY(pushMu_);
  // The last background push failed in a way a later attempt cannot mend (the login or the push
  // itself refused): the timer leaves it until the next write wakes the worker.
  bool pushStopped_ GUARDED_BY(pushMu_) = false;
  BoundedQueue<char> pushKick_{1};  // a pending wake-up of the push worker
};

}  // namespace orvane::library::sync
