// What the library's own files see of it: the implementation behind the Library face, with the
// write protocol, the search cache, the sync runs and the git engine it holds. Callers outside
// the package go through library.h.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "gitx/backend.h"
#include "library/cache/cache.h"
#include "library/format/detect.h"
#include "library/format/index.h"
#include "library/format/metadata.h"
#include "library/format/tags.h"
#include "library/format/utf8.h"
#include "library/library.h"
#include "logx/log.h"

namespace orvane::library {

// The file formats and the cache's helpers, named as the package's own.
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

using cache::ReadMinutes;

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

struct WriteQueue;
struct BatchOutcome;
namespace sync {
class Syncer;
}

class LibraryImpl final : public Library {
 public:
  LibraryImpl(std::filesystem::path root, Options options);
  ~LibraryImpl() override;

  // The operations of Library, described in library.h.
  void Close() override;
  void Go(std::string name, std::function<Status(const Context&)> fn) override;
  const std::filesystem::path& Root() const override { return root_; }
  const logx::Log& Log() const override { return log_; }
  std::filesystem::path AbsDir(std::string_view rel) const override;
  Result<bool> Refresh() override;
  bool ReleaseIdle(std::chrono::steady_clock::duration quiet) override;
  std::string Version() override;
  Result<ArticleRef> Get(std::string_view id) override;
  Result<ArticleRef> GetByDirectory(std::string_view dir) override;
  Result<ArticleRef> GetBySeq(int64_t seq) override;
  std::optional<ArticleRef> LookupURL(std::string_view link) override;
  std::optional<ArticleRef> LookupKey(std::string_view key) override;
  Result<ListResult> List(const ListQuery& query) override;
  Result<std::vector<ArticleRef>> All() override;
  Status EachTrainingRow(const std::function<void(const TrainingRow&)>& fn) override;
  std::string RowsVersion() override;
  Status EachTrainingRowSince(std::string_view since, const std::function<void(const TrainingRead&)>& begin,
                              const std::function<void(const TrainingRow&)>& fn) override;
  Result<std::vector<Category>> Categories() override;
  Result<Stats> GetStats() override;
  std::vector<StatBucket> TagVocabulary(int limit) override;
  std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                   std::string_view markdown) override;
  Status IndexContent(const Context& ctx) override;
  bool Indexing() const override;
  Result<std::vector<SearchHit>> Search(const Context& ctx, std::string_view query, std::string_view category,
                                        int limit) override;
  using Library::Search;
  std::pair<std::string, bool> FindCategory(std::string_view text) override;
  Status SetCategoryInfo(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view description) override;
  Status DeleteCategory(const Context& ctx, std::string_view text) override;
  Result<int> MergeCategory(const Context& ctx, std::string_view from, std::string_view to) override;
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryTopTags(int max) override;
  std::shared_ptr<void> AnnounceAdd() override;
  Result<Added> Add(const Context& ctx, NewArticle article) override;
  Result<ArticleRef> Update(const Context& ctx, std::string_view id, const ArticlePatch& patch) override;
  Result<ArticleRef> RewriteSummary(const Context& ctx, std::string_view id, std::string_view summaryMD,
                                    std::string_view summary, const std::vector<std::string>& tags) override;
  Status Delete(const Context& ctx, std::string_view id) override;
  Result<ArticleRef> RestoreReplaced(const Context& ctx, std::string_view id,
                                     std::string_view replaced) override;
  Status AddURLAlias(const Context& ctx, std::string_view id, std::string_view link) override;
  Result<Content> ReadContent(std::string_view id) override;
  Status Reindex(const Context& ctx) override;
  int CleanTemp(std::chrono::seconds maxAge) override;
  int PurgeTrash(std::chrono::seconds maxAge) override;
  Result<PickResult> Pick(PickStrategy strategy, std::string_view category,
                          const std::vector<std::string>& read, const std::vector<std::string>& skip,
                          int64_t count, std::chrono::system_clock::time_point now = {}) override;
  Result<PlanResult> Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                          const std::vector<std::string>& read, const std::vector<Started>& started,
                          const std::vector<std::string>& skip, int64_t restLimit) override;
  Result<AuditReport> Audit(const Context& ctx) override;
  Result<std::shared_ptr<const AuditReport>> AuditCached(const Context& ctx,
                                                         std::chrono::seconds maxAge) override;
  PartialResult<FixReport, std::optional<FixReport>> Fix(const Context& ctx, std::string_view kind,
                                                         bool dryRun) override;
  Status GitInit(const Context& ctx) override;
  library::GitStatus GitStatus(const Context& ctx) override;
  PartialResult<GitSyncResult> GitSync(const Context& ctx) override;
  PartialResult<GitSyncResult> GitResolve(const Context& ctx, std::string_view strategy) override;
  Result<std::vector<GitLogEntry>> GitLog(const Context& ctx, int n) override;
  Result<int> EnsureAssets(const Context& ctx, std::string_view id) override;
  Status EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel) override;
  library::SyncState SyncState() const override;
  Result<std::string> GitCommit(const Context& ctx, const std::vector<std::string>& paths,
                                const std::string& message) override;
  // The catalogue written from index (format::Index::WriteFile), its blob made beside the write
  // for the commit that follows when git is on and the engine takes it; the bytes' SHA-1.
  // committing, when given, is called as the bytes begin to go out, should git commit the
  // catalogue as it is placed from them (Backend::CommitTakesFeeds): a commit started then
  // finds the catalogue of this write once inPlace, when given, has done what it does once the
  // catalogue is in place (format::Index::WriteFile).
  Result<std::string> WriteCatalogue(const format::Index& index, const std::function<void()>& committing = {},
                                     const std::function<Status()>& inPlace = {});
  std::vector<WriteStep> LastWriteSteps() const override;

  // ---- for the package's own files ----
  // AbsDir, refusing a folder that leaves the root lexically or through a symbolic link.
  Result<std::filesystem::path> SafeDir(std::string_view rel) const;
  // The change generation: grows with every "library.changed" and "library.synced".
  uint64_t Generation() const { return gen_.load(); }
  // Unforced synchronisation without the write lock; only where nothing else can sync.
  Status Sync();
  // Images may be missing locally because the engine fetches them on demand.
  bool LazyAssets();
  // True from an Open that left comparing the catalogue with the rows for later until that
  // comparison has run: the rows may lack articles the catalogue holds.
  bool RowsPending() const { return rowsPending_.load(); }
  // Runs that comparison now, or waits for the one under way; a lookup that misses while the
  // rows are pending asks again after it, so an article in the catalogue is never reported
  // missing for want of its row.
  void AwaitRows();
  library::PushState PushState() const;

 private:
  struct TaskGroup;  // counts running background tasks
  friend Result<std::shared_ptr<Library>> Open(const std::filesystem::path&, Options);

  // ---- the write protocol ----
  // A write holds the write mutex through a WriteLock (write_internal.h) and takes the lock
  // file, the catalogue and its place among the queued writes through a WriteTx (write_tx.h).
  // Only they and the two steps that run under them (the flush of a batch of queued writes, the
  // recovery of an unfinished write) reach this part; the package's tests and the benchmarks do
  // through LibraryTestAccess (test_access.h).
  friend class WriteLock;
  friend class WriteTx;
  friend BatchOutcome FlushBatch(LibraryImpl& lib);
  friend Status RecoverJournal(LibraryImpl& lib, const Context& ctx, std::vector<std::string>* pending);
  friend struct LibraryTestAccess;

  // The in-process write mutex; writes hold it through a WriteLock.
  Mutex& WriteMutex() RETURN_CAPABILITY(mu_) { return mu_; }
  // Takes the cross-process lock file; callers hold WriteMutex() first.
  Result<LockRelease> AcquireLock(const Context& ctx) REQUIRES(mu_);
  // Brings in the remote's commits before a write; callers hold WriteMutex() and the lock file.
  // Never fails the write. Gives the head the write started from when the pull moved it.
  std::string PullBeforeWrite(const Context& ctx) REQUIRES(mu_);
  // The catalogue a write starts from: the one the last write left, kept parsed, while the file
  // is still the one it wrote; else the file parsed. Callers hold the write locks.
  Result<Index> TakeCatalogue() REQUIRES(mu_);
  // Keeps a catalogue just written to the file for the next write. Callers hold the write locks.
  void KeepCatalogue(Index index) REQUIRES(mu_);
  // Writes that queue behind the write mutex may share one catalogue write and one commit (see
  // WriteTx). WriteLock counts the writers waiting for the mutex here.
  void QueueWriter(int delta) { queuedWriters_ += delta; }
  int QueuedWriters() const { return queuedWriters_.load(); }
  WriteQueue& Writes() REQUIRES(mu_) { return *writes_; }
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
  // The folders directly under articles/ that can be categories (no hidden ones).
  std::set<std::string> CategoryFolders() const;
  // Fills in c's name and description for its id: the built-in texts, then the configuration's,
  // then its folder's .category.toml; the id when nothing names it.
  void NameCategory(Category& c, const LibConfig& cfg) const;
  // Every category identifier the rows and the folders know, without counting any articles.
  Result<std::set<std::string>> CategoryIDs();
  // The category's folder; empty for an invalid identifier or one that leads outside.
  std::filesystem::path CategoryDir(std::string_view id) const;
  Result<int64_t> CountCategory(std::string_view id);
  Result<bool> CategoryHasArticles(std::string_view id, int64_t atLeast = 1);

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
  std::atomic<bool> rowsPending_{false};
  Mutex rowsMu_;  // one AwaitRows compares, the others wait for it
  std::string keptStamp_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point keptAt_ GUARDED_BY(mu_);  // when the last write kept its catalogue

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

}  // namespace orvane::library
