/*
 * Connects the library to its git backend and its syncer. The host's option callbacks are asked on
 * each call, so changed settings apply without reopening the library; GitSettings fills in
 * defaults and GitxSettings builds on it for the backend. Commits, history and status go to the
 * backend, while pulling, pushing and resolving go to the syncer. With lazy assets on, image files
 * are fetched on demand, and a fetch that fails for lack of a network is reported as ErrOffline.
 */
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "library/library_impl.h"
#include "library/sync/sync.h"

namespace orvane::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultTemplate = "feat: 收藏 {title}";
constexpr int kDefaultLogSize = 30;
constexpr int kMaxLogSize = 200;

std::string ErrText(const Error& err) { return gitx::MaskCredentials(err.Text()); }

// An image download that failed for want of a network says so first, and stays ErrOffline.
Error OfflineAssets(const Error& cause) {
  return Error(ErrOffline,
               fmt::format("{}：图片还没有下载，联网后再试（{}）", ErrOffline.Text(), cause.Text()));
}

}  // namespace

// ---- settings and commits ----

library::GitSettings LibraryImpl::GitSettings() const {
  library::GitSettings s;
  if (opts_.git) {
    config::GitConfig g = opts_.git();
    s = library::GitSettings{g.enabled, g.autoPush, g.remote, g.commitTemplate};
  }
  // A git command line would read a name with a leading dash as an option, so such a name is
  // replaced as an empty one is. The empty test must come first, since front() needs a character.
  if (s.remote.empty() || s.remote.front() == '-') s.remote = "origin";
  if (s.commitTemplate.empty()) s.commitTemplate = kDefaultTemplate;
  return s;
}

gitx::Settings LibraryImpl::GitxSettings() const {
  gitx::Settings s;
  // Taken from GitSettings, not from the raw configuration, so that the fallback to origin holds
  // here too.
  s.remote = GitSettings().remote;
  if (opts_.git) s.branch = opts_.git().branch;
  if (opts_.sync) {
    config::SyncConfig y = opts_.sync();
    s.url = y.url;
    s.username = y.username;
    s.authorName = y.authorName;
    s.authorEmail = y.authorEmail;
    s.lazy = y.lazyAssets;
  }
  if (opts_.secrets) {
    if (auto secrets = opts_.secrets()) {
      s.token = secrets->token;
      s.sshKey = secrets->sshKey;
    } else {
      // A failure to read the secrets is only logged: the settings still go out, with token and
      // sshKey unset.
      log_.Warn("sync secrets unavailable", {{"err", secrets.error().Text()}});
    }
  }
  if (opts_.proxy) s.proxy = opts_.proxy();
  return s;
}

Result<std::string> LibraryImpl::GitCommit(const Context& ctx, const std::vector<std::string>& paths,
                                           const std::string& message) {
  // An empty id is a success that means nothing was committed, because git is switched off or the
  // folder is no repository.
  if (!GitSettings().enabled || !be_->IsRepo(ctx)) return std::string();
  return be_->CommitPaths(ctx, paths, message);
}

void LibraryImpl::WakePush(std::string_view commitID) { sync_->WakePush(commitID); }

std::string LibraryImpl::PullBeforeWrite(const Context& ctx) { return sync_->PullBeforeWrite(ctx); }

// ---- entry points ----

Status LibraryImpl::GitInit(const Context& ctx) {
  if (be_->IsRepo(ctx)) return Ok();
  TRY(be_->Init(ctx));
  // Has to follow Init, as EnsureGitExclude does nothing until the .git folder exists.
  EnsureGitExclude();
  return Ok();
}

library::GitStatus LibraryImpl::GitStatus(const Context& ctx) {
  library::GitSettings settings = GitSettings();
  library::GitStatus s;
  s.enabled = settings.enabled;
  s.remote = settings.remote;
  s.engine = be_->Kind();
  s.lazyAssets = LazyAssets();
  s.sync = SyncState();
  s.push = PushState();
  // What was filled in above holds without a repository; the rest keeps its defaults.
  if (!be_->IsRepo(ctx)) return s;
  s.isRepo = true;
  s.branch = be_->Branch(ctx);
  s.remoteURL = gitx::MaskCredentials(be_->RemoteURL(ctx));
  std::string head = be_->Head(ctx), tracking = be_->Tracking(ctx);
  if (!tracking.empty()) {
    s.hasUpstream = true;
    // If counting fails, ahead and behind stay at their defaults although hasUpstream is true, so
    // zeros do not prove the two sides are level.
    if (auto counts = be_->CountAheadBehind(ctx, head, tracking)) {
      s.ahead = counts->ahead;
      s.behind = counts->behind;
    }
  }
  s.dirty = static_cast<int>(be_->Dirty(ctx, {"."}).size());
  gitx::LastCommitInfo last = be_->LastCommit(ctx);
  s.lastCommit = last.shortID;
  s.lastSubject = last.subject;
  return s;
}

PartialResult<GitSyncResult> LibraryImpl::GitSync(const Context& ctx) { return sync_->Sync(ctx); }

PartialResult<GitSyncResult> LibraryImpl::GitResolve(const Context& ctx, std::string_view strategy) {
  return sync_->Resolve(ctx, strategy);
}

Result<std::vector<GitLogEntry>> LibraryImpl::GitLog(const Context& ctx, int n) {
  // A size out of range is not clamped but replaced by the default: 500 gives 30 entries, not 200.
  if (n < 1 || n > kMaxLogSize) n = kDefaultLogSize;
  auto commits = TRY(be_->Log(ctx, n));
  std::vector<GitLogEntry> out;
  for (const auto& c : commits) {
    out.push_back({c.hash, gitx::Short(c.hash), c.subject, c.body, c.author, c.time, c.parents > 1});
  }
  return out;
}

bool LibraryImpl::LazyAssets() {
  return be_ && be_->Kind() == "builtin" && opts_.sync && opts_.sync().lazyAssets;
}

Result<int> LibraryImpl::EnsureAssets(const Context& ctx, std::string_view id) {
  // Without lazy assets nothing is fetched and the id is not even looked up, so an unknown id also
  // returns 0.
  if (!LazyAssets()) return 0;
  ArticleRef article = TRY(Get(id));
  auto start = Clock::now();
  auto files = be_->Ensure(ctx, {article.directory + "/images"});
  if (!files) {
    Error err = sync::IsOffline(files.error()) ? OfflineAssets(files.error()) : files.error();
    log_.Warn("fetch article images failed",
              {{"article", std::string(id)}, {"ms", MillisSince(start)}, {"err", ErrText(err)}});
    return Fail(err);
  }
  if (*files > 0) {
    log_.Info(
        "fetched article images",
        {{"article", std::string(id)}, {"files", static_cast<int64_t>(*files)}, {"ms", MillisSince(start)}});
  }
  return *files;
}

Status LibraryImpl::EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel) {
  if (!LazyAssets()) return Ok();
  std::string path = fmt::format("{}/{}", dir, rel);
  // Ok here means there was nothing to fetch, not that the file exists.
  if (!gitx::IsLazy(path) || rel.find("..") != std::string_view::npos) return Ok();
  if (auto files = be_->Ensure(ctx, {path}); !files) {
    if (sync::IsOffline(files.error())) return Fail(OfflineAssets(files.error()));
    return Fail(files.error());
  }
  return Ok();
}

// Runs with the library's write lock held, as the syncer's host callback asserts. The cache is
// synced first so that indexing, which runs on a background thread, starts from the pulled state;
// if the sync fails, that is logged and indexing is still queued.
void LibraryImpl::AfterIntegrate() {
  if (auto st = cache_->SyncWith(true); !st)
    log_.Warn("sync cache after pull failed", {{"err", st.error().Text()}});
  Go("index after pull", [this](const Context& ctx) { return IndexContent(ctx); });
}

SyncState LibraryImpl::SyncState() const { return sync_->State(); }

PushState LibraryImpl::PushState() const { return sync_->Push(); }

}  // namespace orvane::library
