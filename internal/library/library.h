// A note library: an ordinary folder the user owns, opened as one Library value.
//
//   auto lib = TRY(library::Open(root, {.log = log, .onEvent = busPublish}));
//   auto page = TRY(lib->List({.category = "thoughts", .limit = 20}));
//   auto hits = TRY(lib->Search("缓存 并发", "", 10));
//   lib->Close();
//
// Readers only read the search cache (.orvane/cache/index.db) and never take the write lock.
// Writes take the in-process mutex, then the lock file .orvane/lock, so two cores (or a core and
// another program honouring the lock) never write the folder at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "config/config.h"
#include "gitx/backend.h"
#include "library/cache/cache.h"
#include "library/cache/search.h"
#include "library/format/article.h"
#include "library/format/detect.h"
#include "library/format/index.h"
#include "library/format/metadata.h"
#include "library/format/records.h"
#include "library/format/tags.h"
#include "library/format/utf8.h"
#include "library/merge/conflict.h"
#include "library/sync/records.h"
#include "logx/log.h"

namespace orvane::sqlitex {
class Conn;
class Stmt;
}  // namespace orvane::sqlitex

namespace orvane::library {

// Callers name everything the library offers as library::X: the records and file formats live
// in the sub-packages and are handed on here.
using format::ArticleRef;
using format::Category;
using format::ListQuery;
using format::ListResult;
using format::SearchHit;
using format::Severity;
using format::Similar;
using format::SimilarReason;
using format::StatBucket;
using format::Stats;

using format::Added;
using format::ArticlePatch;
using format::AuditReport;
using format::Content;
using format::ErrCategory;
using format::ErrDuplicate;
using format::FixAction;
using format::FixReport;
using format::Issue;
using format::IssueKind;
using format::NewArticle;
using format::ParseIssueKind;
using format::ParsePickStrategy;
using format::ParsePlanOrder;
using format::ParseRepairKind;
using format::PickResult;
using format::PickStrategy;
using format::PlanItem;
using format::PlanOrder;
using format::PlanResult;
using format::RepairKind;
using format::Started;
using format::SummaryMethod;
using format::ToText;

using format::Candidate;
using format::DecodeTags;
using format::DefaultRoot;
using format::Detect;
using format::EncodeTags;
using format::JSONString;
using format::Meta;
using format::ParseMeta;
using format::ReadMeta;
namespace utf8 = format::utf8;
using format::Entry;
using format::Index;
using format::IndexOf;
using format::LoadIndex;
using format::NewIndex;
using format::ParseIndex;
using format::ParseIndexFile;

using cache::ErrClosed;
using cache::ErrNotFound;
using cache::ErrQueryTooLong;
using cache::kMaxSearchHits;
using cache::PlainText;
using cache::ReadMinutes;
using cache::Similarity;
using cache::SketchOf;
using cache::TrainingRow;

using merge::ConflictInfo;
using merge::ConflictUnit;
using merge::Decision;
using merge::ErrNoResolver;
using merge::Resolver;
using merge::ToText;
using merge::UnitKind;

using sync::ConflictPolicy;
using sync::ErrOffline;
using sync::ErrUncommitted;
using sync::GitLogEntry;
using sync::GitSettings;
using sync::GitStatus;
using sync::GitSyncResult;
using sync::GitTimings;
using sync::PushState;
using sync::PushStatus;
using sync::SyncPhase;
using sync::SyncReason;
using sync::SyncState;
using sync::SyncStatus;
using sync::to_json;
using sync::ToText;

// The folder of the article that owns the link, when err (or one of its causes) is a duplicate.
std::optional<std::string> DuplicateDirectory(const Error& err);
// True for a usable category folder name: not empty, no white space at either end, no leading
// ".", neither "/" nor "\".
bool ValidCategoryID(std::string_view id);
// A valid category identifier made from free text; never empty.
std::string SanitizeCategory(std::string_view text);
inline constexpr ErrorKind ErrLocked{"library is locked by another process"};
// A catalogue or metadata path that would lead outside the library root.
inline constexpr ErrorKind ErrOutsideRoot{"path leads outside the library"};
// A folder or file name the file system cannot take (too long, say).
inline constexpr ErrorKind ErrBadName{"name refused"};
// An article reference that is empty or names no article; the message says which.
inline constexpr ErrorKind ErrNoSuchRef{"article reference names no article"};
// A write that stands (its files and the catalogue are written) but whose commit failed; its
// paths wait in the journal for the next write's commit, and the repository shows them changed.
inline constexpr ErrorKind ErrCommitFailed{"git commit failed"};
// Fix was asked for a kind of repair there is none of (or none at all).
inline constexpr ErrorKind ErrUnknownFixKind{"unknown fix kind"};

using EventFunc = std::function<void(std::string_view name, const nlohmann::json& data)>;
using BackendFactory = std::function<std::unique_ptr<gitx::Backend>(const std::filesystem::path& root,
                                                                    gitx::SettingsFunc settings)>;

// The host's callbacks, read on every use so a changed setting applies at once. Any may be absent.
struct Options {
  logx::Log log;                                              // none: the process-wide default log
  EventFunc onEvent;                                          // every event of the library; absent: dropped
  std::function<config::GitConfig()> git;                     // absent: git on, automatic push on
  std::function<config::SyncConfig()> sync;                   // its sealed token and key are not used
  std::function<Result<config::SyncSecretValues>()> secrets;  // the opened token and SSH key
  std::function<std::string()> proxy;
  BackendFactory newBackend;  // absent: the engine that runs the git program
  Resolver resolve;           // decides conflicts with the assistant; absent: ErrNoResolver
  GitTimings timings;
  // With a catalogue file larger than this, Open leaves comparing it with the search cache to the
  // first Refresh, so a large library opens at once; until that and the full-text pass after it
  // have run, the cache answers from what it held and counts as indexing. Negative: never.
  int64_t syncLaterAbove = -1;
};

// How long one step of a write took. The library keeps the steps of its last write, so a slow
// write can be taken apart where it ran.
struct WriteStep {
  std::string name;
  double ms = 0;
};

// Category texts from .orvane/config.toml.
struct CatCfg {
  std::string name;
  std::string description;
};
struct LibConfig {
  std::map<std::string, CatCfg> categories;
};

// Removes the lock file when released or destroyed.
class LockRelease {
 public:
  LockRelease() = default;
  explicit LockRelease(std::filesystem::path path) : path_(std::move(path)) {}
  LockRelease(LockRelease&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  LockRelease& operator=(LockRelease&& other) noexcept;
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() { Release(); }
  void Release();

 private:
  std::filesystem::path path_;
};

class Library;
struct WriteQueue;
struct BatchOutcome;
namespace sync {
class Syncer;
}
// Opens (and creates when missing) the library at root, brings its search cache in step
// with the catalogue and hands it out shared.
Result<std::shared_ptr<Library>> Open(const std::filesystem::path& root, Options options = {});

class Library {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // ---- lifetime and paths ----
  // Ends background tasks and closes the cache; safe to call more than once, from any task.
  // Later calls on the library fail cleanly with ErrClosed.
  void Close();
  // Runs fn as a background task bound to the library's lifetime; its error is dropped.
  // After Close nothing starts.
  void Go(std::string name, std::function<Status(const Context&)> fn);

  const std::filesystem::path& Root() const { return root_; }
  const logx::Log& Log() const { return log_; }
  // The folder a catalogue "directory" names. Anything that is not a plain relative path
  // inside the root maps to .orvane/invalid-directory, which is never created.
  std::filesystem::path AbsDir(std::string_view rel) const;
  // AbsDir, refusing a folder that leaves the root lexically or through a symbolic link.
  Result<std::filesystem::path> SafeDir(std::string_view rel) const;
  // The change generation: grows with every "library.changed" and "library.synced".
  uint64_t Generation() const { return gen_.load(); }

  // ---- cache synchronisation ----
  // Unforced synchronisation without the write lock; only where nothing else can sync.
  Status Sync();
  // Re-checks the catalogue under the write lock; true when its content changed.
  Result<bool> Refresh();
  // A token that changes with the number of articles, the last position, the last folder
  // or any category's count.
  std::string Version();

  // ---- queries ----
  Result<ArticleRef> Get(std::string_view id);
  Result<ArticleRef> GetByDirectory(std::string_view dir);
  Result<ArticleRef> GetBySeq(int64_t seq);
  std::optional<ArticleRef> LookupURL(std::string_view link);
  std::optional<ArticleRef> LookupKey(std::string_view key);
  // On a failure after counting, the error carries no rows; the partial page is dropped.
  Result<ListResult> List(const ListQuery& query);
  Result<std::vector<ArticleRef>> All();
  // Every article's training fields for the category classifier, in catalogue order, without
  // the cost of All.
  Status EachTrainingRow(const std::function<void(const cache::TrainingRow&)>& fn);
  Result<std::vector<Category>> Categories();
  Result<Stats> GetStats();
  std::vector<StatBucket> TagVocabulary(int limit);

  // ---- near duplicates and full-text search ----
  std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                   const std::vector<uint64_t>& sketch);
  // Brings the full-text index in step with the articles whose content changed.
  Status IndexContent(const Context& ctx);
  bool Indexing() const;
  // Full-text hits; stops once ctx is done (the asker left) and refuses an over-long query with
  // ErrQueryTooLong, whose message is for the user.
  Result<std::vector<SearchHit>> Search(const Context& ctx, std::string_view query, std::string_view category,
                                        int limit);
  // A search no one can call off.
  Result<std::vector<SearchHit>> Search(std::string_view query, std::string_view category, int limit) {
    return Search(Context(), query, category, limit);
  }

  // ---- categories ----
  // The category that user text names: its identifier exactly, else the first category (most
  // articles first) whose identifier or display name matches in any letter case.
  std::pair<std::string, bool> FindCategory(std::string_view text);
  // Sets (or, with both texts empty, removes) a category's name and description.
  Status SetCategoryInfo(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view description);
  // Removes a category without articles; ErrCategory when it has some or holds other files.
  Status DeleteCategory(const Context& ctx, std::string_view text);
  // Moves every article of one category into another (made when new); the number moved.
  Result<int> MergeCategory(const Context& ctx, std::string_view from, std::string_view to);
  // Per category, its tags used at least twice, most used first; none when the cache fails.
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryTopTags(int max);

  // ---- article writes ----
  // Files a prepared article. ErrDuplicate when one of its links names an article already.
  Result<Added> Add(const Context& ctx, NewArticle article);
  // Applies the patch, moving the folder when the category changes; the fresh row.
  Result<ArticleRef> Update(const Context& ctx, std::string_view id, const ArticlePatch& patch);
  Result<ArticleRef> RewriteSummary(const Context& ctx, std::string_view id, std::string_view summaryMD,
                                    std::string_view summary, const std::vector<std::string>& tags);
  // Takes the article out of the catalogue and moves its folder to the trash.
  Status Delete(const Context& ctx, std::string_view id);
  // Files one more link under the article.
  Status AddURLAlias(const Context& ctx, std::string_view id, std::string_view link);
  Result<Content> ReadContent(std::string_view id);
  // Rebuilds the search cache and the full-text index from the folder.
  Status Reindex(const Context& ctx);
  // Staging folders and trash entries older than maxAge are removed; the number removed.
  int CleanTemp(std::chrono::seconds maxAge);
  int PurgeTrash(std::chrono::seconds maxAge);

  // ---- reading ----
  // A few articles to read now; now of zero means the current time.
  Result<PickResult> Pick(PickStrategy strategy, std::string_view category,
                          const std::vector<std::string>& read, const std::vector<std::string>& skip,
                          int64_t count, std::chrono::system_clock::time_point now = {});
  // Articles that fill budget minutes, begun ones first.
  Result<PlanResult> Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                          const std::vector<std::string>& read, const std::vector<Started>& started,
                          const std::vector<std::string>& skip, int64_t restLimit);

  // ---- health ----
  // Checks the whole folder against the catalogue; changes nothing and takes no lock.
  Result<AuditReport> Audit(const Context& ctx);
  // The last report while it is younger than maxAge and nothing changed since; else a fresh one.
  Result<std::shared_ptr<const AuditReport>> AuditCached(const Context& ctx, std::chrono::seconds maxAge);
  // Runs one repair kind (or lists what it would do). Some failures of an applied run come with
  // the report made so far.
  PartialResult<FixReport, std::optional<FixReport>> Fix(const Context& ctx, std::string_view kind,
                                                         bool dryRun);

  // ---- git ----
  // Makes the library folder a repository when it is none yet.
  Status GitInit(const Context& ctx);
  // Never fails: whatever cannot be probed stays empty.
  library::GitStatus GitStatus(const Context& ctx);
  // Pulls, merges and pushes; an unreachable remote is a result with Offline set, not an error.
  // On failure the error comes with what the run filled in so far.
  PartialResult<GitSyncResult> GitSync(const Context& ctx);
  // A sync whose open conflicts are decided by "agent", "ours" or "theirs". On failure the error
  // comes with what the run filled in so far.
  PartialResult<GitSyncResult> GitResolve(const Context& ctx, std::string_view strategy);
  Result<std::vector<GitLogEntry>> GitLog(const Context& ctx, int n);
  // Downloads the images of one article that a lazy engine left on the remote.
  Result<int> EnsureAssets(const Context& ctx, std::string_view id);
  Status EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel);
  // Images may be missing locally because the engine fetches them on demand.
  bool LazyAssets();
  library::SyncState SyncState() const;
  library::PushState PushState() const;

  // Commits exactly these library-relative paths. An empty id and no error: nothing committed
  // (git off, no repository, or nothing changed).
  Result<std::string> GitCommit(const Context& ctx, const std::vector<std::string>& paths,
                                const std::string& message);

  // ---- diagnostics ----
  // The steps of the last write that went through the write transaction, in the order taken.
  std::vector<WriteStep> LastWriteSteps() const;

 private:
  struct TaskGroup;  // counts running background tasks
  Library(std::filesystem::path root, Options options);
  friend Result<std::shared_ptr<Library>> Open(const std::filesystem::path&, Options);

  // ---- the write protocol ----
  // A write holds the write mutex through a WriteLock (write_internal.h) and takes the lock
  // file, the catalogue and its place among the queued writes through a WriteTx (write_tx.h).
  // Only they and the two steps that run under them (the flush of a batch of queued writes, the
  // recovery of an unfinished write) reach this part; the package's tests and the benchmarks do
  // through LibraryTestAccess (test_access.h).
  friend class WriteLock;
  friend class WriteTx;
  friend BatchOutcome FlushBatch(Library& lib);
  friend Status RecoverJournal(Library& lib, const Context& ctx, std::vector<std::string>* pending);
  friend struct LibraryTestAccess;

  // The in-process write mutex; writes hold it through a WriteLock.
  Mutex& WriteMutex() RETURN_CAPABILITY(mu_) { return mu_; }
  // Takes the cross-process lock file; callers hold WriteMutex() first.
  Result<LockRelease> AcquireLock(const Context& ctx) REQUIRES(mu_);
  // Brings in the remote's commits before a write; callers hold WriteMutex() and the lock file.
  // Never fails the write.
  void PullBeforeWrite(const Context& ctx) REQUIRES(mu_);
  // The catalogue a write starts from: the one the last write left, kept parsed, while the file
  // is still the one it wrote; else the file parsed. Callers hold the write locks.
  Result<Index> TakeCatalogue() REQUIRES(mu_);
  // Keeps a catalogue just written to the file for the next write. Callers hold the write locks.
  void KeepCatalogue(Index index) REQUIRES(mu_);
  // Writes that queue behind the write mutex may share one catalogue write and one commit (see
  // WriteTx). WriteLock counts the writers waiting for the mutex here.
  void QueueWriter(int delta) { queuedWriters_ += delta; }
  int QueuedWriters() const { return queuedWriters_.load(); }
  WriteQueue& Writes() { return *writes_; }
  // Writes the catalogue and commits for the writes of an open batch now (FlushBatch).
  void FlushWrites() REQUIRES(mu_);
  // FlushWrites, unless another writer waits for the mutex and will see to the batch.
  void SettleWrites() REQUIRES(mu_);
  // After a write: wakes the push worker when commitID is not empty and automatic push is on.
  void WakePush(std::string_view commitID);
  // Keeps a finished write's steps for LastWriteSteps.
  void KeepWriteSteps(std::vector<WriteStep> steps);
  // The search cache; the library's writes synchronise it under the write lock.
  cache::Cache& SearchCache() { return *cache_; }

  // ---- shared by the library's operations ----
  library::GitSettings GitSettings() const;
  gitx::Settings GitxSettings() const;
  LibConfig LoadLibConfig() const;
  // Counts the change generation and hands the event to the host.
  void Emit(std::string_view name, const nlohmann::json& data);
  // Writes .category.toml into an existing category folder that has neither name nor
  // description yet; true when written. Callers hold the write locks.
  bool WriteCategoryMetaIfMissing(std::string_view id, std::string_view name, std::string_view description)
      REQUIRES(mu_);
  // Removes a category folder that has no articles and holds only junk files. Callers hold the
  // write locks.
  bool PruneEmptyCategory(std::string_view id) REQUIRES(mu_);
  // The files PruneEmptyCategory would remove (the folder itself when it is empty); none when
  // it would keep the folder. Callers hold the write locks, so the answer stays true.
  std::vector<std::string> EmptyCategoryFiles(std::string_view id) REQUIRES(mu_);

  // The open cache database; ErrClosed after Close.
  Result<std::shared_ptr<cache::DB>> CacheDB() const { return cache_->Handle(); }
  void EnsureGitExclude() const;
  void RecoverAtOpen();

  // Brings the cache and the full-text index in step after a sync run changed the folder; the
  // run holds the write locks meanwhile.
  void AfterIntegrate() REQUIRES(mu_);

  // Name and description from a category folder's .category.toml, trimmed.
  CatCfg ReadCategoryMeta(std::string_view id) const;
  // The category's folder; empty for an invalid identifier or one that leads outside.
  std::filesystem::path CategoryDir(std::string_view id) const;
  Result<int64_t> CountCategory(std::string_view id);

  const std::filesystem::path root_;
  std::filesystem::path realRoot_;  // root_ with symbolic links resolved
  const Options opts_;
  const logx::Log log_;
  Mutex mu_;  // the in-process write mutex
  std::atomic<int> queuedWriters_{0};
  std::shared_ptr<WriteQueue> writes_;  // the batch of queued writes; touched under mu_

  std::unique_ptr<cache::Cache> cache_;

  std::shared_ptr<gitx::Backend> be_;
  std::atomic<uint64_t> gen_{0};

  std::unique_ptr<sync::Syncer> sync_;  // the sync runs and the push and pull workers

  // Taken and put back under the write locks. The stamp (device, inode, size and change times)
  // tells an outside change: a replaced file has another inode, a rewritten one other times.
  std::optional<Index> kept_ GUARDED_BY(mu_);
  // Marks the cache as indexing from an Open that left the comparison for later until the first Refresh and
  // the first full-text pass after it have run.
  Mutex openMu_;
  std::unique_ptr<cache::Cache::Rebuilding> opening_ GUARDED_BY(openMu_);
  bool openSynced_ GUARDED_BY(openMu_) = false;
  std::string keptStamp_ GUARDED_BY(mu_);

  mutable Mutex stepsMu_;
  std::vector<WriteStep> lastSteps_ GUARDED_BY(stepsMu_);

  Mutex auditMu_;  // one audit at a time
  std::shared_ptr<const AuditReport> auditCache_ GUARDED_BY(auditMu_);
  uint64_t auditGen_ GUARDED_BY(auditMu_) = 0;

  Context ctx_;
  Mutex bgMu_;
  bool closed_ GUARDED_BY(bgMu_) = false;
  std::shared_ptr<TaskGroup> wg_;
  std::once_flag closeOnce_;
};

// The local date as YYYY-MM-DD; every write stores it as the catalogue's "updated_at".
std::string Today();
// The local date n days from now, YYYY-MM-DD.
std::string TimeNowAddDays(int n);

// The article a reference names, as the user and the assistant write it: "#N" or N as a
// sequence number, else an article id, else a library-relative folder. White space around the
// reference and after the "#" does not count. Fails with ErrNoSuchRef whose message is
// "缺少文章引用（序号或 id）" or "找不到文章：<the reference>".
Result<ArticleRef> ResolveRef(Library& lib, std::string_view ref);

}  // namespace orvane::library
