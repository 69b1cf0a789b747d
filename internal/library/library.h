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
//
// This header is what callers see: the operations and the records they pass and get. The search
// cache, the write queue, merges, sync runs and the git engine stay behind it in LibraryImpl
// (library_impl.h, for the package's own files).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "library/format/article.h"
#include "library/format/records.h"
#include "library/merge/conflict.h"
#include "library/sync/records.h"
#include "logx/log.h"

namespace orvane::config {
struct GitConfig;
struct SyncConfig;
struct SyncSecretValues;
}  // namespace orvane::config

namespace orvane::gitx {
class Backend;
struct Settings;
}  // namespace orvane::gitx

namespace orvane::library {

// Callers name the records the library's operations take and give as library::X: they live in
// the sub-packages and are handed on here.
using format::ArticleRef;
using format::Byline;
using format::BylineOf;
using format::Category;
using format::ListQuery;
using format::ListResult;
using format::RowMove;
using format::SearchHit;
using format::Severity;
using format::Similar;
using format::SimilarReason;
using format::StatBucket;
using format::Stats;
using format::TrainingRead;
using format::TrainingRow;
// The rule by which a title and an author name the same article, for those that hold articles
// on their way into the library.
using format::MatchTitles;
using format::TitleMatch;

using format::Added;
using format::ArticlePatch;
using format::AuditReport;
using format::Content;
using format::ErrCategory;
using format::ErrClosed;
using format::ErrDuplicate;
using format::ErrNotFound;
using format::ErrQueryTooLong;
using format::FixAction;
using format::FixReport;
using format::Issue;
using format::IssueKind;
using format::kMaxSearchHits;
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
using format::ToText;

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
using BackendFactory = std::function<std::unique_ptr<gitx::Backend>(
    const std::filesystem::path& root, std::function<gitx::Settings()> settings)>;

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

// The faces of the library: small interfaces, one per kind of work a caller does with it, all
// with the one implementation behind Library, so what a caller may do to the library reads off
// the type it holds. A consumer that does several kinds of work holds a handle that joins the
// faces it uses (Assisting, Collecting; each adds no method of its own), and each function that
// calls the library takes the one face it needs. The comments on Library's methods below say
// what each does.

// Naming an article or a category the way a user, a link or a folder names it: what every face
// that takes an article reference builds on (ResolveRef).
class Finding {
 public:
  virtual ~Finding() = default;

  virtual Result<ArticleRef> Get(std::string_view id) = 0;
  virtual Result<ArticleRef> GetBySeq(int64_t seq) = 0;
  virtual Result<ArticleRef> GetByDirectory(std::string_view dir) = 0;
  virtual Result<std::vector<Category>> Categories() = 0;
  virtual std::pair<std::string, bool> FindCategory(std::string_view text) = 0;
};

// Reading the library without changing it: browse, read, search, count, and pick what to read.
class Reading : public virtual Finding {
 public:
  virtual const std::filesystem::path& Root() const = 0;
  virtual std::string Version() = 0;
  virtual bool Indexing() const = 0;
  virtual Result<ListResult> List(const ListQuery& query) = 0;
  virtual Result<Content> ReadContent(std::string_view id) = 0;
  virtual Result<std::vector<SearchHit>> Search(const Context& ctx, std::string_view query,
                                                std::string_view category, int limit) = 0;
  virtual Result<Stats> GetStats() = 0;
  virtual std::vector<StatBucket> TagVocabulary(int limit) = 0;
  virtual Result<PickResult> Pick(PickStrategy strategy, std::string_view category,
                                  const std::vector<std::string>& read, const std::vector<std::string>& skip,
                                  int64_t count, std::chrono::system_clock::time_point now = {}) = 0;
  virtual Result<PlanResult> Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                                  const std::vector<std::string>& read, const std::vector<Started>& started,
                                  const std::vector<std::string>& skip, int64_t restLimit) = 0;
};

// Editing what the user keeps: change or delete articles, keep the categories, and check and
// repair the library's health.
class Editing : public virtual Finding {
 public:
  virtual Result<ArticleRef> Update(const Context& ctx, std::string_view id, const ArticlePatch& patch) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  virtual Status SetCategoryInfo(const Context& ctx, std::string_view id, std::string_view name,
                                 std::string_view description) = 0;
  virtual Status DeleteCategory(const Context& ctx, std::string_view text) = 0;
  virtual Result<int> MergeCategory(const Context& ctx, std::string_view from, std::string_view to) = 0;
  virtual Result<std::shared_ptr<const AuditReport>> AuditCached(const Context& ctx,
                                                                 std::chrono::seconds maxAge) = 0;
  virtual PartialResult<FixReport, std::optional<FixReport>> Fix(const Context& ctx, std::string_view kind,
                                                                 bool dryRun) = 0;
};

// Syncing: the repository's state and one sync run.
class Syncing {
 public:
  virtual ~Syncing() = default;

  virtual library::GitStatus GitStatus(const Context& ctx) = 0;
  virtual PartialResult<GitSyncResult> GitSync(const Context& ctx) = 0;
};

// Looking after the folder: its repository (start it, sync, decide conflicts, history), the
// images a lazy clone left on the remote, and rebuilding the search cache in the background.
class Maintaining : public virtual Finding, public virtual Syncing {
 public:
  virtual Status GitInit(const Context& ctx) = 0;
  virtual PartialResult<GitSyncResult> GitResolve(const Context& ctx, std::string_view strategy) = 0;
  virtual Result<std::vector<GitLogEntry>> GitLog(const Context& ctx, int n) = 0;
  virtual Result<int> EnsureAssets(const Context& ctx, std::string_view id) = 0;
  virtual Status EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel) = 0;
  virtual std::filesystem::path AbsDir(std::string_view rel) const = 0;
  virtual Status Reindex(const Context& ctx) = 0;
  virtual void Go(std::string name, std::function<Status(const Context&)> fn) = 0;
};

// Filing a collected link or text: look up what is stored under its links and what is alike,
// and file, replace or alias the article.
class Filing {
 public:
  virtual ~Filing() = default;

  virtual Result<ArticleRef> Get(std::string_view id) = 0;
  virtual Result<ArticleRef> GetByDirectory(std::string_view dir) = 0;
  virtual std::optional<ArticleRef> LookupURL(std::string_view link) = 0;
  virtual std::optional<ArticleRef> LookupKey(std::string_view key) = 0;
  virtual std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                           std::string_view markdown) = 0;
  virtual Result<Content> ReadContent(std::string_view id) = 0;
  virtual std::filesystem::path AbsDir(std::string_view rel) const = 0;
  virtual std::shared_ptr<void> AnnounceAdd() { return nullptr; }
  virtual Result<Added> Add(const Context& ctx, NewArticle article) = 0;
  virtual Result<ArticleRef> RewriteSummary(const Context& ctx, std::string_view id,
                                            std::string_view summaryMD, std::string_view summary,
                                            const std::vector<std::string>& tags) = 0;
  virtual Status AddURLAlias(const Context& ctx, std::string_view id, std::string_view link) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
};

// What the summary's tags and the category classifier learn from: the categories, the tags in
// use, and the training rows with the version that says when they changed.
class Training {
 public:
  virtual ~Training() = default;

  virtual Result<std::vector<Category>> Categories() = 0;
  virtual std::vector<StatBucket> TagVocabulary(int limit) = 0;
  virtual std::optional<std::map<std::string, std::vector<std::string>>> CategoryTopTags(int max) = 0;
  virtual std::string RowsVersion() = 0;
  virtual Status EachTrainingRowSince(std::string_view since,
                                      const std::function<void(const TrainingRead&)>& begin,
                                      const std::function<void(const TrainingRow&)>& fn) = 0;
};

// The collector's handle: its pipeline files, its classifier and summary learn.
class Collecting : public Filing, public Training {};

// The assistant's handle: its tools read, edit and sync (its tool for sync only runs one and
// reports the repository's state).
class Assisting : public Reading, public Editing, public virtual Syncing {};

class Library;
// Opens (and creates when missing) the library at root, brings its search cache in step
// with the catalogue and hands it out shared.
Result<std::shared_ptr<Library>> Open(const std::filesystem::path& root, Options options = {});

class Library : public Assisting, public Maintaining, public Collecting {
 public:
  ~Library() override = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // ---- lifetime and paths ----
  // Ends background tasks and closes the cache; safe to call more than once, from any task.
  // Later calls on the library fail cleanly with ErrClosed.
  virtual void Close() = 0;
  // Runs fn as a background task bound to the library's lifetime; its error is dropped.
  // After Close nothing starts.
  void Go(std::string name, std::function<Status(const Context&)> fn) override = 0;

  const std::filesystem::path& Root() const override = 0;
  virtual const logx::Log& Log() const = 0;
  // The folder a catalogue "directory" names. Anything that is not a plain relative path
  // inside the root maps to .orvane/invalid-directory, which is never created.
  std::filesystem::path AbsDir(std::string_view rel) const override = 0;

  // ---- cache synchronisation ----
  // Re-checks the catalogue under the write lock; true when its content changed.
  virtual Result<bool> Refresh() = 0;
  // Lets go of what the writes keep from one to the next (the catalogue parsed, the search
  // cache's rows) once no write came for quiet; the next write reads them again. False, letting
  // go of nothing, while a write runs or when nothing was kept.
  virtual bool ReleaseIdle(std::chrono::steady_clock::duration /*quiet*/) { return false; }
  // A token that changes with the number of articles, the last position, the last folder
  // or any category's count.
  std::string Version() override = 0;

  // ---- queries ----
  Result<ArticleRef> Get(std::string_view id) override = 0;
  Result<ArticleRef> GetByDirectory(std::string_view dir) override = 0;
  Result<ArticleRef> GetBySeq(int64_t seq) override = 0;
  std::optional<ArticleRef> LookupURL(std::string_view link) override = 0;
  std::optional<ArticleRef> LookupKey(std::string_view key) override = 0;
  // On a failure after counting, the error carries no rows; the partial page is dropped.
  Result<ListResult> List(const ListQuery& query) override = 0;
  virtual Result<std::vector<ArticleRef>> All() = 0;
  // Every article's training fields for the category classifier, in catalogue order, without
  // the cost of All.
  virtual Status EachTrainingRow(const std::function<void(const TrainingRow&)>& fn) = 0;
  // A token that changes with every change of the article rows, whichever process made it, at
  // the cost of one lookup.
  std::string RowsVersion() override = 0;
  // The training rows changed since the rows of version since (a RowsVersion): begin is called
  // once with what is read, then fn for each row in catalogue order: the rows written since that
  // are still there, or every row when the changes since are not known (since is empty, too old
  // or followed by another process's change).
  Status EachTrainingRowSince(std::string_view since, const std::function<void(const TrainingRead&)>& begin,
                              const std::function<void(const TrainingRow&)>& fn) override = 0;
  Result<std::vector<Category>> Categories() override = 0;
  Result<Stats> GetStats() override = 0;
  std::vector<StatBucket> TagVocabulary(int limit) override = 0;

  // ---- near duplicates and full-text search ----
  // The stored articles a new one with this title, author and Markdown text may repeat, most
  // alike first: the same title and author (TitleAuthor), the same title under another author
  // (Title), or a text much alike (Content; also where one side names no author, since a shared
  // title alone is then no evidence).
  std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                   std::string_view markdown) override = 0;
  // Brings the full-text index in step with the articles whose content changed.
  virtual Status IndexContent(const Context& ctx) = 0;
  bool Indexing() const override = 0;
  // Full-text hits; stops once ctx is done (the asker left) and refuses an over-long query with
  // ErrQueryTooLong, whose message is for the user.
  Result<std::vector<SearchHit>> Search(const Context& ctx, std::string_view query, std::string_view category,
                                        int limit) override = 0;
  // A search no one can call off.
  Result<std::vector<SearchHit>> Search(std::string_view query, std::string_view category, int limit) {
    return Search(Context(), query, category, limit);
  }

  // ---- categories ----
  // The category that user text names: its identifier exactly, else the first category (most
  // articles first) whose identifier or display name matches in any letter case.
  std::pair<std::string, bool> FindCategory(std::string_view text) override = 0;
  // Sets (or, with both texts empty, removes) a category's name and description.
  Status SetCategoryInfo(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view description) override = 0;
  // Removes a category without articles; ErrCategory when it has some or holds other files.
  Status DeleteCategory(const Context& ctx, std::string_view text) override = 0;
  // Moves every article of one category into another (made when new); the number moved.
  Result<int> MergeCategory(const Context& ctx, std::string_view from, std::string_view to) override = 0;
  // Per category, its tags used at least twice, most used first; none when the cache fails.
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryTopTags(int max) override = 0;

  // ---- article writes ----
  // Tells the library an Add is on its way (a collected article still in its other steps), until
  // the handle goes or the Add it is handed to (NewArticle::announced) waits its turn. While adds
  // are announced, an add that finds no other write waiting keeps its catalogue write and commit
  // open for them, no longer than such a write took last, so the adds of a burst into a large
  // library share them.
  std::shared_ptr<void> AnnounceAdd() override { return nullptr; }
  // Files a prepared article. ErrDuplicate when one of its links names an article already.
  Result<Added> Add(const Context& ctx, NewArticle article) override = 0;
  // Applies the patch, moving the folder when the category changes; the fresh row.
  Result<ArticleRef> Update(const Context& ctx, std::string_view id, const ArticlePatch& patch) override = 0;
  Result<ArticleRef> RewriteSummary(const Context& ctx, std::string_view id, std::string_view summaryMD,
                                    std::string_view summary,
                                    const std::vector<std::string>& tags) override = 0;
  // Takes the article out of the catalogue and moves its folder to the trash.
  Status Delete(const Context& ctx, std::string_view id) override = 0;
  // Undoes a replacement (NewArticle::replaces): the version it moved to the trash (replaced, as
  // Added::replaced gives it) takes the place of the article id again, at its position, in its
  // folder and with every link of the article; article id goes to the trash. The restored row.
  virtual Result<ArticleRef> RestoreReplaced(const Context& ctx, std::string_view id,
                                             std::string_view replaced) = 0;
  // Files one more link under the article.
  Status AddURLAlias(const Context& ctx, std::string_view id, std::string_view link) override = 0;
  Result<Content> ReadContent(std::string_view id) override = 0;
  // Rebuilds the search cache and the full-text index from the folder.
  Status Reindex(const Context& ctx) override = 0;
  // Staging folders and trash entries older than maxAge are removed; the number removed.
  virtual int CleanTemp(std::chrono::seconds maxAge) = 0;
  virtual int PurgeTrash(std::chrono::seconds maxAge) = 0;

  // ---- reading ----
  // A few articles to read now; now of zero means the current time.
  Result<PickResult> Pick(PickStrategy strategy, std::string_view category,
                          const std::vector<std::string>& read, const std::vector<std::string>& skip,
                          int64_t count, std::chrono::system_clock::time_point now = {}) override = 0;
  // Articles that fill budget minutes, begun ones first.
  Result<PlanResult> Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                          const std::vector<std::string>& read, const std::vector<Started>& started,
                          const std::vector<std::string>& skip, int64_t restLimit) override = 0;

  // ---- health ----
  // Checks the whole folder against the catalogue; changes nothing and takes no lock.
  virtual Result<AuditReport> Audit(const Context& ctx) = 0;
  // The last report while it is younger than maxAge and nothing changed since; else a fresh one.
  Result<std::shared_ptr<const AuditReport>> AuditCached(const Context& ctx,
                                                         std::chrono::seconds maxAge) override = 0;
  // Runs one repair kind (or lists what it would do). Some failures of an applied run come with
  // the report made so far.
  PartialResult<FixReport, std::optional<FixReport>> Fix(const Context& ctx, std::string_view kind,
                                                         bool dryRun) override = 0;

  // ---- git ----
  // Makes the library folder a repository when it is none yet.
  Status GitInit(const Context& ctx) override = 0;
  // Never fails: whatever cannot be probed stays empty.
  library::GitStatus GitStatus(const Context& ctx) override = 0;
  // Pulls, merges and pushes; an unreachable remote is a result with Offline set, not an error.
  // On failure the error comes with what the run filled in so far.
  PartialResult<GitSyncResult> GitSync(const Context& ctx) override = 0;
  // A sync whose open conflicts are decided by "agent", "ours" or "theirs". On failure the error
  // comes with what the run filled in so far.
  PartialResult<GitSyncResult> GitResolve(const Context& ctx, std::string_view strategy) override = 0;
  Result<std::vector<GitLogEntry>> GitLog(const Context& ctx, int n) override = 0;
  // Downloads the images of one article that a lazy engine left on the remote.
  Result<int> EnsureAssets(const Context& ctx, std::string_view id) override = 0;
  Status EnsureAsset(const Context& ctx, std::string_view dir, std::string_view rel) override = 0;
  virtual library::SyncState SyncState() const = 0;

  // Commits exactly these library-relative paths. An empty id and no error: nothing committed
  // (git off, no repository, or nothing changed).
  virtual Result<std::string> GitCommit(const Context& ctx, const std::vector<std::string>& paths,
                                        const std::string& message) = 0;

  // ---- diagnostics ----
  // The steps of the last write that went through the write transaction, in the order taken.
  virtual std::vector<WriteStep> LastWriteSteps() const = 0;

 protected:
  Library() = default;
};

// The local date as YYYY-MM-DD; every write stores it as the catalogue's "updated_at".
std::string Today();
// The local date n days from now, YYYY-MM-DD.
std::string TimeNowAddDays(int n);

// The article a reference names, as the user and the assistant write it: "#N" or N as a
// sequence number, else an article id, else a library-relative folder. White space around the
// reference and after the "#" does not count. Fails with ErrNoSuchRef whose message is
// "缺少文章引用（序号或 id）" or "找不到文章：<the reference>".
Result<ArticleRef> ResolveRef(Finding& lib, std::string_view ref);

}  // namespace orvane::library
