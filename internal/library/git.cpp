#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "library/library.h"
#include "library/sync.h"

namespace orvane::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultTemplate = "feat: 收藏 {title}";
constexpr int kPushAttempts = 3;
constexpr int kDefaultLogSize = 30;
constexpr int kMaxLogSize = 200;

// Outcomes of a background push that are not failures of the remote itself.
inline constexpr ErrorKind errNoRemote{"no remote configured"};
inline constexpr ErrorKind errConflicts{"有冲突需要处理"};

std::string ErrText(const Error& err) { return gitx::MaskCredentials(err.Text()); }

// An image download that failed for want of a network says so first, and stays ErrOffline.
Error OfflineAssets(const Error& cause) {
  return Error(ErrOffline, fmt::format("{}：图片还没有下载，联网后再试（{}）", ErrOffline.Text(), cause.Text()));
}

}  // namespace

// ---- records as JSON ----

std::string_view ToText(PushStatus status) {
  switch (status) {
    case PushStatus::Idle: return "idle";
    case PushStatus::Pushing: return "pushing";
    case PushStatus::Ok: return "ok";
    case PushStatus::NoRemote: return "no_remote";
    case PushStatus::Failed: return "failed";
  }
  return "";
}

void to_json(nlohmann::json& j, const PushState& p) {
  j = {{"state", ToText(p.State)}, {"error", p.Err}, {"at", p.At}};
}

void to_json(nlohmann::json& j, const GitStatus& s) {
  j = {{"enabled", s.Enabled},
       {"is_repo", s.IsRepo},
       {"branch", s.Branch},
       {"remote", s.Remote},
       {"remote_url", s.RemoteURL},
       {"has_upstream", s.HasUpstream},
       {"ahead", s.Ahead},
       {"behind", s.Behind},
       {"dirty", s.Dirty},
       {"last_commit", s.LastCommit},
       {"last_subject", s.LastSubject},
       {"push", s.Push},
       {"engine", s.Engine},
       {"lazy_assets", s.LazyAssets},
       {"sync", s.Sync}};
}

void to_json(nlohmann::json& j, const GitLogEntry& e) {
  j = {{"hash", e.Hash},     {"short", e.Short}, {"subject", e.Subject}, {"body", e.Body},
       {"author", e.Author}, {"time", e.Time},   {"merge", e.Merge}};
}

// ---- settings and commits ----

GitSettings Library::gitSettings() const {
  GitSettings s;
  if (opts_.Git) {
    config::GitConfig g = opts_.Git();
    s = GitSettings{g.enabled, g.autoPush, g.remote, g.commitTemplate};
  }
  if (s.Remote.empty() || s.Remote.front() == '-') s.Remote = "origin";
  if (s.Template.empty()) s.Template = kDefaultTemplate;
  return s;
}

gitx::Settings Library::gitxSettings() const {
  gitx::Settings s;
  s.Remote = gitSettings().Remote;
  if (opts_.Git) s.Branch = opts_.Git().branch;
  if (opts_.Sync) {
    config::SyncConfig y = opts_.Sync();
    s.URL = y.url;
    s.Username = y.username;
    s.AuthorName = y.authorName;
    s.AuthorEmail = y.authorEmail;
    s.Lazy = y.lazyAssets;
  }
  if (opts_.Secrets) {
    if (auto secrets = opts_.Secrets()) {
      s.Token = secrets->token;
      s.SSHKey = secrets->sshKey;
    } else {
      log_.Warn("sync secrets unavailable", {{"err", secrets.error().Text()}});
    }
  }
  if (opts_.Proxy) s.Proxy = opts_.Proxy();
  return s;
}

Result<std::string> Library::gitCommit(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::string& message) {
  if (!gitSettings().Enabled || !be_->IsRepo(ctx)) return std::string();
  return be_->CommitPaths(ctx, paths, message);
}

void Library::wakePush(std::string_view commitId) {
  if (commitId.empty() || !gitSettings().AutoPush) return;
  (void)pushKick_.TryPush(0);  // one wake-up pending is enough
}

// ---- entry points ----

Status Library::GitInit(const Context& ctx) {
  if (be_->IsRepo(ctx)) return Ok();
  TRY(be_->Init(ctx));
  ensureGitExclude();
  return Ok();
}

library::GitStatus Library::GitStatus(const Context& ctx) {
  GitSettings settings = gitSettings();
  library::GitStatus s;
  s.Enabled = settings.Enabled;
  s.Remote = settings.Remote;
  s.Engine = be_->Kind();
  s.LazyAssets = lazyAssets();
  s.Sync = syncState();
  s.Push = pushState();
  if (!be_->IsRepo(ctx)) return s;
  s.IsRepo = true;
  s.Branch = be_->Branch(ctx);
  s.RemoteURL = gitx::MaskCredentials(be_->RemoteURL(ctx));
  std::string head = be_->Head(ctx), tracking = be_->Tracking(ctx);
  if (!tracking.empty()) {
    s.HasUpstream = true;
    if (auto counts = be_->CountAheadBehind(ctx, head, tracking)) {
      s.Ahead = counts->ahead;
      s.Behind = counts->behind;
    }
  }
  s.Dirty = static_cast<int>(be_->Dirty(ctx, {"."}).size());
  gitx::LastCommitInfo last = be_->LastCommit(ctx);
  s.LastCommit = last.shortId;
  s.LastSubject = last.subject;
  return s;
}

PartialResult<GitSyncResult> Library::GitSync(const Context& ctx) {
  auto synced = syncRemote(ctx, {.reason = SyncReason::Manual});
  if (!synced && synced.error().Is(ErrOffline)) {
    GitSyncResult res = std::move(synced.error().partial);
    res.Offline = true;
    res.Note = "无法连接远端（可能离线），改动已保存在本地，联网后会自动同步";
    return res;
  }
  return synced;
}

PartialResult<GitSyncResult> Library::GitResolve(const Context& ctx, std::string_view strategy) {
  ConflictPolicy policy;
  if (strategy == "agent") {
    policy = ConflictPolicy::Agent;
  } else if (strategy == "ours") {
    policy = ConflictPolicy::Ours;
  } else if (strategy == "theirs") {
    policy = ConflictPolicy::Theirs;
  } else {
    return FailWith(Error("strategy 只能是 agent / ours / theirs"), GitSyncResult{});
  }
  log_.Info("conflict resolution requested", {{"strategy", std::string(strategy)}});
  auto synced = syncRemote(ctx, {.reason = SyncReason::Resolve, .conflicts = policy});
  if (synced && policy == ConflictPolicy::Agent && synced->noResolver) return FailWith(Error(ErrNoResolver), *synced);
  return synced;
}

Result<std::vector<GitLogEntry>> Library::GitLog(const Context& ctx, int n) {
  if (n < 1 || n > kMaxLogSize) n = kDefaultLogSize;
  auto commits = TRY(be_->Log(ctx, n));
  std::vector<GitLogEntry> out;
  for (const auto& c : commits) {
    out.push_back({c.Hash, gitx::Short(c.Hash), c.Subject, c.Body, c.Author, c.Time, c.Parents > 1});
  }
  return out;
}

bool Library::lazyAssets() { return be_ && be_->Kind() == "builtin" && opts_.Sync && opts_.Sync().lazyAssets; }

Result<int> Library::EnsureAssets(const Context& ctx, std::string_view id) {
  if (!lazyAssets()) return 0;
  ArticleRef article = TRY(Get(id));
  auto start = Clock::now();
  auto files = be_->Ensure(ctx, {article.Directory + "/images"});
  if (!files) {
    Error err = isOffline(files.error()) ? OfflineAssets(files.error()) : files.error();
    log_.Warn("fetch article images failed",
              {{"article", std::string(id)}, {"ms", MillisSince(start)}, {"err", ErrText(err)}});
    return Fail(err);
  }
  if (*files > 0) {
    log_.Info("fetched article images",
              {{"article", std::string(id)}, {"files", static_cast<int64_t>(*files)}, {"ms", MillisSince(start)}});
  }
  return *files;
}

Status Library::EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel) {
  if (!lazyAssets()) return Ok();
  std::string path = fmt::format("{}/{}", dir, rel);
  if (!gitx::IsLazy(path) || rel.find("..") != std::string_view::npos) return Ok();
  if (auto files = be_->Ensure(ctx, {path}); !files) {
    if (isOffline(files.error())) return Fail(OfflineAssets(files.error()));
    return Fail(files.error());
  }
  return Ok();
}

// ---- background push and periodic pull ----

PushState Library::pushState() const {
  std::lock_guard lock(pushMu_);
  return pushState_;
}

void Library::setPush(PushStatus state, const std::string& error) {
  PushState copy;
  {
    std::lock_guard lock(pushMu_);
    pushState_ = PushState{state, gitx::MaskCredentials(error), UnixNow()};
    copy = pushState_;
  }
  emit("git.push", nlohmann::json(copy));
}

void Library::pushLoop(const Context& ctx) {
  const auto tick = opts_.Timings.PushTick;
  auto nextTick = Clock::now() + tick;
  for (;;) {
    auto kick = pushKick_.Pop(ctx.WithDeadline(nextTick));
    if (ctx.Done()) return;
    if (kick) {
      pushWithRetry(ctx);
      continue;
    }
    // A tick. Ticks missed while a push ran are not made up.
    nextTick = Clock::now() + tick;
    bool retry = false;
    {
      std::lock_guard lock(pushMu_);
      retry = pushState_.State == PushStatus::Failed && !pushAuthFailed_;
    }
    if (retry) pushWithRetry(ctx);
  }
}

void Library::pushWithRetry(const Context& ctx) {
  {
    std::lock_guard lock(pushMu_);
    pushAuthFailed_ = false;
  }
  const std::chrono::milliseconds delays[kPushAttempts] = {std::chrono::milliseconds(0), opts_.Timings.PushRetry1,
                                                           opts_.Timings.PushRetry2};
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kPushAttempts; ++attempt) {
    if (!ctx.SleepFor(delays[attempt - 1]) || ctx.Done()) return;
    setPush(PushStatus::Pushing, "");
    Status st = pushOnce(ctx.WithTimeout(opts_.Timings.PushLimit));
    if (ctx.Done()) return;
    if (st) {
      setPush(PushStatus::Ok, "");
      return;
    }
    if (st.error().Is(errNoRemote)) {
      setPush(PushStatus::NoRemote, "");
      return;
    }
    last = st.error();
    log_.Warn("background push failed", {{"attempt", static_cast<int64_t>(attempt)},
                                         {"of", static_cast<int64_t>(kPushAttempts)},
                                         {"err", ErrText(*last)}});
    if (last->Is(gitx::ErrAuth)) {
      std::lock_guard lock(pushMu_);
      pushAuthFailed_ = true;
      break;
    }
    if (last->Is(errConflicts)) break;
  }
  log_.Error("background push gave up", {{"err", ErrText(*last)}});
  setPush(PushStatus::Failed, last->Text());
}

Status Library::pushOnce(const Context& ctx) {
  auto synced = syncRemote(ctx, {.reason = SyncReason::Push});
  if (!synced) {
    if (synced.error().Is(gitx::ErrNoRemote)) return Fail(errNoRemote);
    return Fail(synced.error().error);
  }
  if (!synced->Conflicts.empty()) return Fail(errConflicts);
  return Ok();
}

void Library::autoPullLoop(const Context& ctx) {
  const auto interval = opts_.Timings.PullInterval;
  auto nextTick = Clock::now() + interval;
  for (;;) {
    if (!ctx.SleepFor(nextTick - Clock::now())) return;
    nextTick += interval;
    auto synced = syncRemote(ctx.WithTimeout(opts_.Timings.PullLimit), {.reason = SyncReason::Auto, .push = false});
    if (ctx.Done()) return;
    if (!synced) {
      log_.Info("periodic pull skipped", {{"err", ErrText(synced.error())}});
    } else if (synced->Pulled || !synced->Conflicts.empty()) {
      log_.Info("periodic pull", {{"pulled", synced->Pulled},
                                  {"merged", synced->Merged},
                                  {"conflicts", static_cast<int64_t>(synced->Conflicts.size())}});
    }
  }
}

}  // namespace orvane::library
