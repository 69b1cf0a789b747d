/*
 * Runs the library's git synchronisation; user syncs, conflict resolution, the push worker, the
 * periodic pull and the pull before a write all go through SyncRemote. Each attempt fetches and
 * integrates in PullPass, then pushes in PushPass if asked, and a moved head or a rejected push
 * starts the next attempt. A run takes the one slot in syncSem_ unless its caller already holds
 * the write lock. remoteMu_ serialises fetches and pushes, stMu_ guards the sync state and the
 * offline memory, and pushMu_ guards the push state. Merges are planned before the write lock is
 * taken, so the head is checked again under it.
 */
#include "library/sync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "library/merge/mergeplan.h"
#include "textutil/ascii.h"

namespace orvane::library::sync {
namespace {

using Clock = std::chrono::steady_clock;
using merge::ConflictUnit;
using merge::ErrNoResolver;
using merge::MergePlan;
using merge::PlanUnit;
using merge::UnitPtr;
using namespace std::chrono_literals;

// Full rounds of fetch, integrate and push within one run.
constexpr int kAttempts = 3;
// Rounds of asking the resolver; the second covers only the units still open after the first.
constexpr int kQuestions = 2;
constexpr auto kWriteFetchLimit = 10s;
// Without this memory, each write made while offline could wait up to kWriteFetchLimit for its
// fetch.
constexpr auto kOfflineMemory = 60s;
// Also sizes the delay table in PushWithRetry: a larger count without a new entry there would
// retry with no wait.
constexpr int kPushAttempts = 3;

// Outcomes of a background push that are not failures of the remote itself.
inline constexpr ErrorKind kErrNoRemote{"no remote configured"};
// This text reaches the user as the error of the push state.
inline constexpr ErrorKind kErrConflicts{"有冲突需要处理"};

// Error texts may quote a remote address; the token in it never leaves the library.
std::string ErrText(const Error& err) { return gitx::MaskCredentials(err.Text()); }

// The side a policy takes, as the log and the decisions name it; empty for the others.
std::string PolicyStrategy(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::Ours:
      return "ours";
    case ConflictPolicy::Theirs:
      return "theirs";
    default:
      return "";
  }
}

std::vector<ConflictInfo> InfoOf(const std::vector<UnitPtr>& units) {
  std::vector<ConflictInfo> out;
  for (const auto& u : units) out.push_back(u->Info());
  return out;
}

// Holds the library's one sync slot for the life of a run.
class SlotHold {
 public:
  // A null slot means the run did not take one, so there is nothing to give back.
  explicit SlotHold(BoundedQueue<char>* slot) : slot_(slot) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    // Uses a fresh Context, not the run's, so that a cancelled run still returns the slot.
    if (slot_) (void)slot_->Pop(Context());
  }

 private:
  BoundedQueue<char>* slot_;
};

}  // namespace

// What one PullPass did. SyncRemote folds it into the run's result, as a run may need several
// passes. If conflicts is not empty, nothing was integrated.
struct Syncer::PullOutcome {
  bool pulled = false;
  bool merged = false;
  int resolved = 0;
  bool byAgent = false;
  std::vector<ConflictInfo> conflicts;
  std::string note;
  bool noResolver = false;
};

// The promise that local content is unchanged holds because PullPass returns open conflicts before
// it integrates anything.
std::string ConflictText(size_t open) {
  return fmt::format("有 {} 处冲突没能自动解决，已中止合并，本地内容没有改动", open);
}

// Checks for a passed deadline first, then searches the lower-cased text, so the phrases must be
// lower case themselves. Some are broad: git also says "unable to access" when a server answers
// with an HTTP error. Callers therefore test the specific error kinds before they trust this
// result.
bool IsOffline(const Error& err) {
  if (err.Is(ErrDeadlineExceeded)) return true;
  static constexpr std::string_view kPhrases[] = {"could not resolve host",
                                                  "no such host",
                                                  "network is unreachable",
                                                  "connection refused",
                                                  "connection timed out",
                                                  "failed to connect",
                                                  "operation timed out",
                                                  "timeout",
                                                  "timed out",
                                                  "no route to host",
                                                  "tls handshake",
                                                  "connection reset",
                                                  "unexpected eof",
                                                  "超时",
                                                  "unable to access"};
  std::string text = textutil::AsciiLower(err.Text());
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

Error DirtyError(const std::vector<std::string>& paths) {
  // The minimum keeps the range inside short lists. Four paths a, b, c, d are shown as a、b、c
  // followed by 等; exactly three get no such suffix.
  std::vector<std::string> first(paths.begin(),
                                 paths.begin() + static_cast<long>(std::min<size_t>(3, paths.size())));
  return Error(ErrUncommitted,
               fmt::format("本地有未提交的修改，会被这次同步覆盖（{}{}）：请先提交或还原这些文件",
                           fmt::join(first, "、"), paths.size() > 3 ? " 等" : ""));
}

// ---- published states ----

Syncer::Syncer(Host host) : host_(std::move(host)), be_(host_.backend.get()), log_(host_.log) {}

// The time stamp and the masking are applied here, so callers need not do either. The event is
// sent after stMu_ is released, so a listener that calls State() does not block on it.
void Syncer::SetSync(SyncState state) {
  state.at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  state.error = gitx::MaskCredentials(state.error);
  {
    MutexLock lock(stMu_);
    st_ = state;
  }
  host_.emit("git.sync", nlohmann::json(state));
}

SyncState Syncer::State() const {
  MutexLock lock(stMu_);
  return st_;
}

// ---- entry points ----

PartialResult<GitSyncResult> Syncer::Sync(const Context& ctx) {
  auto synced = SyncRemote(ctx, {.reason = SyncReason::Manual});
  // Being offline is not an error for a user's sync: the partial result comes back as a success
  // with the offline flag and a note. Other errors pass through, and Resolve does not make this
  // conversion.
  if (!synced && synced.error().Is(ErrOffline)) {
    GitSyncResult res = std::move(synced.error().partial);
    res.offline = true;
    res.note = "无法连接远端（可能离线），改动已保存在本地，联网后会自动同步";
    return res;
  }
  return synced;
}

PartialResult<GitSyncResult> Syncer::Resolve(const Context& ctx, std::string_view strategy) {
  ConflictPolicy policy;
  if (strategy == "agent") {
    policy = ConflictPolicy::Agent;
  } else if (strategy == "ours") {
    policy = ConflictPolicy::Ours;
  } else if (strategy == "theirs") {
    policy = ConflictPolicy::Theirs;
  } else {
    // The words are matched exactly, and an unknown one is refused before any run starts.
    return FailWith(Error("strategy 只能是 agent / ours / theirs"), GitSyncResult{});
  }
  log_.Info("conflict resolution requested", {{"strategy", std::string(strategy)}});
  auto synced = SyncRemote(ctx, {.reason = SyncReason::Resolve, .conflicts = policy});
  // SyncRemote reports a missing resolver as a flag on a successful result. Here the user asked
  // for the agent by name, so it becomes an error that still carries the open conflicts.
  if (synced && policy == ConflictPolicy::Agent && synced->noResolver)
    return FailWith(Error(ErrNoResolver), *synced);
  return synced;
}

void Syncer::WakePush(std::string_view commitID) {
  if (commitID.empty() || !host_.settings().autoPush) return;
  (void)pushKick_.TryPush(0);  // one wake-up pending is enough
}

// ---- background push and periodic pull ----

PushState Syncer::Push() const {
  MutexLock lock(pushMu_);
  return pushState_;
}

void Syncer::SetPush(PushStatus state, const std::string& error) {
  PushState copy;
  {
    MutexLock lock(pushMu_);
    pushState_ = PushState{state, gitx::MaskCredentials(error), UnixNow()};
    // Copied under the lock, so the event describes this change even if the state moves on before
    // it is sent.
    copy = pushState_;
  }
  host_.emit("git.push", nlohmann::json(copy));
}

void Syncer::PushLoop(const Context& ctx) {
  const auto tick = host_.timings.pushTick;
  auto nextTick = Clock::now() + tick;
  for (;;) {
    // Waits for a wake-up until the next tick. A failed Pop means either the tick or a cancelled
    // ctx, which is why ctx is tested first.
    auto kick = pushKick_.Pop(ctx.WithDeadline(nextTick));
    if (ctx.Done()) return;
    if (kick) {
      PushWithRetry(ctx);
      // nextTick stays as it was, so frequent wake-ups do not postpone the tick.
      continue;
    }
    // A tick. Ticks missed while a push ran are not made up.
    nextTick = Clock::now() + tick;
    // Only a Failed push is retried on a tick. After an authentication error or a refused push,
    // pushStopped_ holds ticks back until a new wake-up arrives.
    bool retry = false;
    {
      MutexLock lock(pushMu_);
      retry = pushState_.state == PushStatus::Failed && !pushStopped_;
    }
    if (retry) PushWithRetry(ctx);
  }
}

void Syncer::PushWithRetry(const Context& ctx) {
  {
    MutexLock lock(pushMu_);
    // Every call starts afresh: a wake-up lifts an earlier stop, while a tick gets here only when
    // none is set.
    pushStopped_ = false;
  }
  // Waits before attempts one, two and three. With the default timings they are 0, 5 and 20
  // seconds, so the third starts at least 25 seconds after the first.
  const std::chrono::milliseconds delays[kPushAttempts] = {
      std::chrono::milliseconds(0), host_.timings.pushRetry1, host_.timings.pushRetry2};
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kPushAttempts; ++attempt) {
    if (!ctx.SleepFor(delays[attempt - 1]) || ctx.Done()) return;
    SetPush(PushStatus::Pushing, "");
    Status st = PushOnce(ctx.WithTimeout(host_.timings.pushLimit));
    // Tested before the outcome, so an error caused by shutting down is not recorded as a failed
    // push.
    if (ctx.Done()) return;
    if (st) {
      SetPush(PushStatus::Ok, "");
      return;
    }
    // A missing remote gets its own state, not Failed, so ticks leave it alone.
    if (st.error().Is(kErrNoRemote)) {
      SetPush(PushStatus::NoRemote, "");
      return;
    }
    last = st.error();
    log_.Warn("background push failed", {{"attempt", static_cast<int64_t>(attempt)},
                                         {"of", static_cast<int64_t>(kPushAttempts)},
                                         {"err", ErrText(*last)}});
    // Repeating these soon would give the same answer, so the remaining attempts are dropped and
    // ticks are muted as well.
    if (last->Is(gitx::ErrAuth) || last->Is(gitx::ErrPushRefused)) {
      MutexLock lock(pushMu_);
      pushStopped_ = true;
      break;
    }
    // Conflicts end this series but do not set pushStopped_, so the next tick tries again.
    if (last->Is(kErrConflicts)) break;
  }
  // last is set here, because each way out of the loop to this point comes after a failed attempt.
  log_.Error("background push gave up", {{"err", ErrText(*last)}});
  SetPush(PushStatus::Failed, last->Text());
}

// Reduces a run to success or one error for the retry loop. A run stopped by conflicts counts as a
// success in SyncRemote, but it pushed nothing, so here it is a failure.
Status Syncer::PushOnce(const Context& ctx) {
  auto synced = SyncRemote(ctx, {.reason = SyncReason::Push});
  if (!synced) {
    if (synced.error().Is(gitx::ErrNoRemote)) return Fail(kErrNoRemote);
    return Fail(synced.error().error);
  }
  if (!synced->conflicts.empty()) return Fail(kErrConflicts);
  return Ok();
}

void Syncer::AutoPullLoop(const Context& ctx) {
  const auto interval = host_.timings.pullInterval;
  auto nextTick = Clock::now() + interval;
  for (;;) {
    if (!ctx.SleepFor(nextTick - Clock::now())) return;
    // Advances on a fixed grid: if a run outlasts the interval, the next starts at once, unlike in
    // PushLoop. The first pull comes one interval after the start.
    nextTick += interval;
    auto synced =
        SyncRemote(ctx.WithTimeout(host_.timings.pullLimit), {.reason = SyncReason::Auto, .push = false});
    if (ctx.Done()) return;
    // An error is only logged; the loop carries on with the next interval.
    if (!synced) {
      log_.Info("periodic pull skipped", {{"err", ErrText(synced.error())}});
    } else if (synced->pulled || !synced->conflicts.empty()) {
      log_.Info("periodic pull", {{"pulled", synced->pulled},
                                  {"merged", synced->merged},
                                  {"conflicts", static_cast<int64_t>(synced->conflicts.size())}});
    }
  }
}

// ---- one run ----

PartialResult<GitSyncResult> Syncer::SyncRemote(Context ctx, const SyncRun& run) {
  GitSyncResult res;
  // Sync being switched off is a success with a note, so callers need no special case.
  if (!host_.settings().enabled) {
    res.note = "git 同步已关闭";
    return res;
  }
  if (!be_->IsRepo(ctx)) return FailWith(Error("库不在 git 仓库内"), res);
  // These runs start in the background or inside a write, where nobody can answer a prompt.
  if (run.reason == SyncReason::Auto || run.reason == SyncReason::Push || run.reason == SyncReason::Write) {
    ctx = gitx::NonInteractive(ctx);
  }
  BoundedQueue<char>* slot = nullptr;
  // A run with held set must not wait for the slot: its caller has the write lock, and the slot's
  // holder may be waiting for that lock to integrate, so both would hang.
  if (!run.held) {
    if (auto st = syncSem_.Push(ctx, 0); !st) return FailWith(st.error(), res);
    slot = &syncSem_;
  }
  SlotHold hold(slot);

  const bool quiet = run.Quiet();
  if (!quiet) SetSync({.state = SyncStatus::Syncing, .phase = SyncPhase::Fetching, .reason = run.reason});
  auto start = Clock::now();
  log_.Write(quiet ? logx::Level::Debug : logx::Level::Info, "sync start",
             {{"reason", std::string(ToText(run.reason))},
              {"push", run.push},
              {"agent", run.conflicts == ConflictPolicy::Agent},
              {"strategy", PolicyStrategy(run.conflicts)}});

  Status status = Ok();
  std::optional<Error> rejected;  // the last attempt ended with the remote refusing our push
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Only a rejection by the last attempt counts. Rejected once, then pulled and pushed, is a
    // success.
    rejected.reset();
    auto out = PullPass(ctx, run);
    if (!out) {
      // A write moved the head while the merge was being prepared, so the next attempt fetches and
      // plans again.
      if (out.error().Is(kErrStaleHead)) continue;
      status = Fail(out.error());
      break;
    }
    // Results add up over attempts. If the first settles two units and its push is rejected, and
    // the second settles one more, resolved is 3.
    res.pulled = res.pulled || out->pulled;
    res.merged = res.merged || out->merged;
    res.resolved += out->resolved;
    res.byAgent = res.byAgent || out->byAgent;
    if (!out->note.empty()) res.note = out->note;
    if (!out->conflicts.empty()) {
      // Open conflicts end the run before the push, with status still Ok; callers must look at
      // conflicts as well as at the error.
      res.conflicts = out->conflicts;
      res.noResolver = out->noResolver;
      res.note = ConflictText(res.conflicts.size());
      break;
    }
    if (run.push) {
      auto pushed = PushPass(ctx, quiet);
      if (!pushed) {
        if (pushed.error().Is(gitx::ErrRejected)) {
          rejected = pushed.error();
          continue;
        }
        status = Fail(pushed.error());
        break;
      }
      // False means there was nothing to push. The push note is used only when the pull left none.
      if (*pushed) {
        res.pushed = true;
        if (res.note.empty()) res.note = "已推送到云端";
      }
    }
    break;
  }
  // A remote that refused every push has not received our commits: that is a failure, which
  // the push worker retries later, never "up to date".
  if (status && rejected) status = Fail(*rejected);
  if (status && res.note.empty()) res.note = "已是最新";

  // Runs while a slot taken above is still held, so the next run waiting for it cannot publish its
  // start before this closing state.
  CloseRun(res, status, run, start);
  if (!status) return FailWith(status.error(), std::move(res));
  return res;
}

// Maps the result to one final state and one log line. For quiet runs, success, conflicts, offline
// and a missing remote are not published, but authentication and other failures are.
void Syncer::CloseRun(const GitSyncResult& res, const Status& status, const SyncRun& run,
                      std::chrono::steady_clock::time_point start) {
  const bool quiet = run.Quiet();
  SyncState st{.reason = run.reason};
  logx::Level level = quiet ? logx::Level::Debug : logx::Level::Info;
  std::string message = "sync done";
  bool publish = !quiet;
  if (status && !res.conflicts.empty()) {
    st.state = SyncStatus::Conflict;
    st.error = ConflictText(res.conflicts.size());
    st.conflicts = res.conflicts;
    level = logx::Level::Warn;
    message = "sync stopped by conflicts";
  } else if (status) {
    st.state = SyncStatus::Ok;
    st.note = res.note;
  } else {
    const Error& e = status.error();
    st.error = ErrText(e);
    if (e.Is(ErrOffline) || e.Is(gitx::ErrNoRemote)) {
      st.state = e.Is(ErrOffline) ? SyncStatus::Offline : SyncStatus::NoRemote;
      message = "sync skipped";
      level = logx::Level::Info;
    } else if (e.Is(gitx::ErrAuth)) {
      st.state = SyncStatus::AuthFailed;
      message = "sync failed: authentication";
      level = logx::Level::Warn;
      publish = true;
    } else {
      st.state = SyncStatus::Failed;
      message = "sync failed";
      level = logx::Level::Error;
      publish = true;
    }
  }
  if (publish) SetSync(st);

  std::vector<logx::Attr> attrs = {{"reason", std::string(ToText(run.reason))},
                                   {"ms", MillisSince(start)},
                                   {"pulled", res.pulled},
                                   {"merged", res.merged},
                                   {"pushed", res.pushed},
                                   {"conflicts", static_cast<int64_t>(res.conflicts.size())},
                                   {"note", res.note}};
  if (!status) attrs.emplace_back("err", ErrText(status.error()));
  log_.Write(level, message, std::move(attrs));
}

// ---- pull ----

Result<Syncer::PullOutcome> Syncer::PullPass(const Context& ctx, const SyncRun& run) {
  const bool quiet = run.Quiet();
  const bool held = run.held;
  const auto fetchLimit = run.fetchLimit;
  // The run's own limit covers the fetch alone; zero means no extra limit.
  Context fetchCtx = fetchLimit.count() > 0 ? ctx.WithTimeout(fetchLimit) : ctx;
  auto fetchStart = Clock::now();
  Status fetched = [&] {
    // PullBeforeWrite has already locked remoteMu_, so it must not be locked again here.
    if (run.remoteHeld) return be_->Fetch(fetchCtx);
    MutexLock lock(remoteMu_);
    return be_->Fetch(fetchCtx);
  }();
  if (auto& st = fetched; !st) {
    const Error& e = st.error();
    // Tested before the offline check, whose phrases could also match the text of these errors.
    if (e.Is(gitx::ErrNoRemote) || e.Is(gitx::ErrAuth)) return Fail(e);
    // True when the fetch used up its own limit while the run as a whole may go on. A remote too
    // slow for a write is thus treated as offline, but a cancelled run is not.
    bool ownLimit = fetchLimit.count() > 0 && fetchCtx.Expired() && !ctx.Done();
    if (IsOffline(e) || ownLimit) {
      {
        MutexLock lock(stMu_);
        lastOffline_ = Clock::now();
      }
      return Fail(gitx::Classed(ErrOffline, e));
    }
    return Fail(e);
  }
  {
    MutexLock lock(stMu_);
    // The remote answered, so the next write may try it again without waiting out the offline
    // memory.
    lastOffline_ = {};
  }

  PullOutcome out;
  const std::string head = be_->Head(ctx);
  const std::string upstream = be_->Tracking(ctx);
  // Without a tracking branch there is nothing to integrate; whether to push is left to PushPass.
  bool upToDate = upstream.empty() || upstream == head;
  log_.Debug("sync: fetched", {{"ms", MillisSince(fetchStart)}, {"up_to_date", upToDate}});
  if (upToDate) return out;
  if (head.empty()) return Fail("本地还没有任何提交，无法和远端合并");
  auto counts = TRY(be_->CountAheadBehind(ctx, head, upstream));
  // Only local commits differ, which is work for PushPass.
  if (counts.behind == 0) return out;

  // Only the integration runs under the write lock; it starts over when a write moved the head.
  auto integrate = [&](const std::function<Status()>& change) {
    return WithWriteLock(ctx, held, [&]() -> Status {
      // The change was prepared against this head. If a write has committed since, applying it
      // would leave that commit out of the merge.
      if (be_->Head(ctx) != head) return Fail(kErrStaleHead);
      // Checked under the write lock and just before the change, and any overlap stops the
      // integration.
      if (auto overlap = DirtyOverlap(ctx, head, upstream); !overlap.empty())
        return Fail(DirtyError(overlap));
      TRY(change());
      // Called under the write lock, and only once the change has succeeded.
      host_.afterIntegrate();
      return Ok();
    });
  };

  // No local commits of our own, so moving the branch forward is enough. Ahead 0 and behind 4
  // gives a note about 4 new commits.
  if (counts.ahead == 0) {
    TRY(integrate([&] { return be_->FastForward(ctx, upstream); }));
    out.pulled = true;
    out.note = fmt::format("已拉取云端的 {} 个新提交", counts.behind);
    log_.Info("sync: fast-forwarded", {{"commits", static_cast<int64_t>(counts.behind)},
                                       {"reason", std::string(ToText(run.reason))}});
    return out;
  }

  if (!quiet) SetSync({.state = SyncStatus::Syncing, .phase = SyncPhase::Merging, .reason = run.reason});
  auto plan = TRY(merge::PlanMerge(*be_, ctx, head, upstream));
  if (!plan->units.empty()) {
    // An error here does not end the pass by itself; what counts is which units are still open
    // afterwards.
    auto decided = ResolvePlan(ctx, *plan, run);
    // Asking the assistant is not deciding: only a unit it settled counts.
    out.byAgent = std::any_of(plan->units.begin(), plan->units.end(), [](const merge::UnitPtr& u) {
      return u->decided && u->by == merge::Decider::Agent;
    });
    // One open unit is enough to give up the whole merge. With three units and two settled, the
    // remaining one is reported and nothing is committed.
    if (auto open = plan->Pending(); !open.empty()) {
      out.conflicts = InfoOf(open);
      // A missing resolver is passed on as a flag for Resolve to judge; other errors are logged,
      // and the conflicts stay open.
      if (!decided && decided.error().Is(ErrNoResolver)) {
        out.noResolver = true;
      } else if (!decided) {
        log_.Warn("resolve conflicts failed", {{"err", ErrText(decided.error())}});
      }
      return out;
    }
  }
  // Reached only when no unit is pending. The operations and the message are ready before the
  // write lock is taken, which keeps it short.
  auto ops = TRY(plan->Finish());
  std::string message = plan->Message(upstream);
  TRY(integrate([&]() -> Status {
    TRY(be_->CommitMerge(ctx, head, upstream, ops, message));
    return Ok();
  }));
  out.pulled = true;
  out.merged = true;
  // Counts every unit of the plan, since by now none is open, whoever decided it.
  out.resolved = static_cast<int>(plan->units.size());
  out.note = plan->units.empty() ? "已合并云端的更新"
                                 : fmt::format("已合并云端的更新，解决了 {} 处冲突", plan->units.size());
  log_.Info("sync: merged", {{"ahead", static_cast<int64_t>(counts.ahead)},
                             {"behind", static_cast<int64_t>(counts.behind)},
                             {"conflict_units", static_cast<int64_t>(plan->units.size())},
                             {"by_agent", out.byAgent},
                             {"reason", std::string(ToText(run.reason))}});
  return out;
}

Status Syncer::WithWriteLock(const Context& ctx, bool held, const std::function<Status()>& fn) {
  // The caller has the write lock already, so fn runs directly.
  if (held) return fn();
  return host_.underWriteLock(ctx, fn);
}

// Lists the paths that are both uncommitted here and changed between head and upstream, which is
// what an integration would overwrite.
std::vector<std::string> Syncer::DirtyOverlap(const Context& ctx, const std::string& head,
                                              const std::string& upstream) {
  auto dirty = be_->Dirty(ctx, {"."});
  if (dirty.empty()) return {};
  auto changes = be_->Changes(ctx, head, upstream);
  if (!changes) return {};
  std::set<std::string> exact(dirty.begin(), dirty.end());
  std::vector<std::string> folders;
  for (const auto& d : dirty) {
    // An entry ending in a slash stands for everything below it: "notes/" also covers a change to
    // "notes/a.md".
    if (d.ends_with('/')) folders.push_back(d);
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& c : *changes) {
    bool hit =
        exact.contains(c.path) || std::any_of(folders.begin(), folders.end(),
                                              [&](const std::string& f) { return c.path.starts_with(f); });
    // The insert reports whether the path is new, so each is listed once, in the order of the
    // changes.
    if (hit && taken.insert(c.path).second) out.push_back(c.path);
  }
  return out;
}

// ---- push ----

Result<bool> Syncer::PushPass(const Context& ctx, bool quiet) {
  const std::string head = be_->Head(ctx);
  if (head.empty()) return false;
  if (std::string upstream = be_->Tracking(ctx); !upstream.empty()) {
    // Skips the push only when the count succeeds and shows nothing ahead. Without a tracking
    // branch, or if counting fails, the push is attempted.
    if (auto counts = be_->CountAheadBehind(ctx, head, upstream); counts && counts->ahead == 0) return false;
  }
  if (!quiet)
    SetSync({.state = SyncStatus::Syncing, .phase = SyncPhase::Pushing, .reason = SyncReason::Push});
  auto start = Clock::now();
  Status pushed = [&] {
    MutexLock lock(remoteMu_);
    return be_->Push(ctx);
  }();
  if (auto& st = pushed; !st) {
    const Error& e = st.error();
    // An answer from the remote is not offline, even if its text contains one of the phrases.
    if (IsOffline(e) && !e.Is(gitx::ErrAuth) && !e.Is(gitx::ErrRejected) && !e.Is(gitx::ErrPushRefused)) {
      return Fail(gitx::Classed(ErrOffline, e));
    }
    if (e.Is(gitx::ErrRejected))
      log_.Info("sync: push rejected, will pull again", {{"ms", MillisSince(start)}});
    // A rejection goes back unchanged, because SyncRemote recognises it by kind and starts another
    // attempt.
    return Fail(e);
  }
  log_.Info("sync: pushed", {{"ms", MillisSince(start)}});
  return true;
}

// ---- before a write ----

std::string Syncer::PullBeforeWrite(const Context& ctx) {
  // Must be called with the write lock held, as the run below is told so. Failures are not
  // returned: the result is the head from before the pull if something was integrated, and
  // otherwise empty, and the write goes on either way.
  if (!host_.settings().enabled) return "";
  {
    MutexLock lock(stMu_);
    // The default time point means no offline failure is remembered. One from 20 seconds ago skips
    // the pull; after 60 seconds the remote is tried again.
    if (lastOffline_ != Clock::time_point{} && Clock::now() - lastOffline_ < kOfflineMemory) return "";
  }
  // The write does not wait while a sync run fetches or pushes (a push may take long, and the
  // write lock is held): it goes on from what it has, and that run merges it afterwards.
  if (!remoteMu_.TryLock()) {
    log_.Info("pull before write skipped", {{"err", "a sync run is using the remote"}});
    return "";
  }
  // Read before the run, so the caller gets the commit from which the pull moved on.
  const std::string head = be_->Head(ctx);
  auto synced = SyncRemote(ctx, {.reason = SyncReason::Write,
                                 .push = false,
                                 .conflicts = ConflictPolicy::Leave,
                                 .held = true,
                                 .remoteHeld = true,
                                 .fetchLimit = kWriteFetchLimit});
  // There must be no return between TryLock and this line, or later fetches and pushes would
  // block.
  remoteMu_.Unlock();
  if (!synced) {
    if (!synced.error().Is(gitx::ErrNoRemote))
      log_.Info("pull before write skipped", {{"err", ErrText(synced.error())}});
    return "";
  }
  if (!synced->conflicts.empty()) {
    log_.Warn("pull before write: conflicts deferred to next sync",
              {{"n", static_cast<int64_t>(synced->conflicts.size())}});
  }
  return synced->pulled || synced->merged ? head : "";
}

// ---- conflict decisions ----

PartialResult<bool> Syncer::ResolvePlan(const Context& ctx, MergePlan& plan, const SyncRun& run) {
  // Decides the open units by the run's policy. True means the resolver was asked, not that all is
  // settled, so callers must check Pending again.
  auto open = plan.Pending();
  if (open.empty()) return false;
  if (run.conflicts == ConflictPolicy::Ours || run.conflicts == ConflictPolicy::Theirs) {
    merge::Choice side = run.conflicts == ConflictPolicy::Ours ? merge::Choice::Ours : merge::Choice::Theirs;
    for (const auto& u : open) {
      // Recorded as the user's decision, so PullPass does not report the merge as made by the
      // agent.
      if (auto st = u->Decide(side, "", merge::Decider::User, ""); !st) return FailWith(st.error(), false);
    }
    return false;
  }
  // Leave keeps the units open, and PullPass then reports them as conflicts.
  if (run.conflicts != ConflictPolicy::Agent) return false;
  const merge::Resolver& resolve = host_.resolve;
  if (!resolve) return FailWith(Error(ErrNoResolver), false);

  SetSync({.state = SyncStatus::Syncing, .phase = SyncPhase::Resolving, .reason = run.reason});
  for (int question = 0; question < kQuestions && !open.empty(); ++question) {
    std::vector<ConflictUnit> asked;
    for (const auto& u : open) asked.push_back(static_cast<const ConflictUnit&>(*u));
    auto answer = resolve(ctx, asked);
    // Decisions from an earlier round stay on their units.
    if (!answer) return FailWith(answer.error(), true);

    std::map<PlanUnit*, std::string> problems;
    for (const auto& d : *answer) {
      auto it = std::find_if(open.begin(), open.end(), [&](const UnitPtr& u) { return u->id == d.id; });
      // Answers with an unknown id are ignored, as are further answers for a unit already decided.
      if (it == open.end() || (*it)->decided) continue;
      // Tolerates case and surrounding blanks: " Ours " is read as "ours".
      std::string choice = textutil::AsciiLower(textutil::TrimAscii(d.choice));
      if (auto st = (*it)->Decide(std::string_view(choice), d.content, merge::Decider::Agent, d.reason);
          !st) {
        problems[it->get()] = st.error().Text();
      }
    }
    // Checks the plan after all answers are in. A unit found invalid loses its decision, so
    // Pending lists it again.
    for (auto& [unit, text] : plan.Validate()) {
      unit->decided = false;
      problems[unit] = text;
    }
    open = plan.Pending();
    for (const auto& u : open) {
      auto p = problems.find(u.get());
      // Tells the next round why a unit is asked again. If three are open and one gets a valid
      // answer, one an invalid one and one none, the latter two return with different hints.
      u->hint = p != problems.end() ? "上次的回答无效：" + p->second : "上次的回答里没有这一处，请给出决定";
    }
  }
  return true;
}

}  // namespace orvane::library::sync
