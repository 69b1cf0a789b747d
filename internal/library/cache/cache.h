// The search cache of a library: a SQLite file (.orvane/cache/index.db) derived entirely from the
// folder, holding one row per catalogue entry, the link keys naming them, the full-text index and
// the similarity sketches. It can be deleted at any time; opening rebuilds it, and it is the only
// place article identifiers are assigned. Readers only read it; synchronisations are started by
// the library's writes, which serialise them under their own write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/cache/tallies.h"
#include "library/format/article.h"
#include "library/format/index.h"
#include "library/format/records.h"
#include "logx/log.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library::cache {

using format::ArticleRef;
using format::Entry;
using format::EntryView;
using format::Index;
using format::ListQuery;
using format::ListResult;
using format::PickResult;
using format::PickStrategy;
using format::PlanItem;
using format::PlanOrder;
using format::PlanResult;
using format::RowMove;
using format::SearchHit;
using format::Similar;
using format::Started;
using format::StatBucket;
using format::Stats;
using format::TrainingRead;
using format::TrainingRow;

using format::ErrClosed;
using format::ErrNotFound;
using format::ErrQueryTooLong;
using format::kMaxSearchHits;

// The longest query a search takes, in characters and in words. Every word becomes a phrase of
// the full-text query and a long run of Chinese text a phrase of as many tokens, so the cost of
// a search grows with its query; these are far beyond anything typed or asked.
inline constexpr size_t kMaxQueryChars = 256;
inline constexpr size_t kMaxQueryTerms = 32;

// Minutes to read an article of this many words; at least 1.
int64_t ReadMinutes(int64_t words);

// The open database.
struct DB {
  explicit DB(std::unique_ptr<sqlitex::Pool> p) : pool(std::move(p)) {}
  std::unique_ptr<sqlitex::Pool> pool;
};

// The 14 columns ScanArticle reads, in its order.
inline constexpr std::string_view kArticleColumns =
    "id,seq,title,author,category,directory,url,source,word_count,collected_at,published,has_images,summary,"
    "tags";

// True when a link key may be stored or looked up: host-only keys never name an article.
bool UsableKey(std::string_view key);

// "id NOT IN (?,...)" for at most the first 3,000 identifiers (trimmed, empty ones dropped),
// their values appended to args; empty when none is left.
std::string IDClause(const std::vector<std::string>& ids, std::vector<std::string>& args);

// Drops the full-text rows (and what the frequent-term lists count of them) and the sketch filed
// under an article identifier.
Status DropSearchRows(sqlitex::Conn& conn, std::string_view id);

// One row of kArticleColumns as an article.
Result<ArticleRef> ScanArticle(const sqlitex::Stmt& st);

// What the cache needs of the library holding it.
struct Host {
  std::filesystem::path root;
  logx::Log log;
  // The folder a catalogue "directory" names, refused when it leads outside the root.
  std::function<Result<std::filesystem::path>(std::string_view rel)> safeDir;
  // Publishes one event of the library.
  std::function<void(std::string_view name, const nlohmann::json& data)> emit;
};

// Turns at writing the cache's database. A write's cache update goes ahead of the indexing pass,
// which takes a turn per batch and lets waiting writes in between, so neither meets the other's
// lock inside the database. A thread holding a turn may take it again.
class WriteGate {
 public:
  enum class Priority { Write, Pass };
  class Turn {
   public:
    Turn(WriteGate& gate, Priority priority);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    WriteGate& gate_;
  };
  // Writes waiting for their turn.
  int WritesWaiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  int writesWaiting_ = 0;
};

struct Rows;  // the rows last synchronised; defined in cache.cpp

class Cache {
 public:
  explicit Cache(Host host);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Opens the file, rebuilding it when it is unusable or of another schema.
  Status Open();
  // Requests still holding the handle finish on it; new ones get ErrClosed.
  void Close();
  // The open database; ErrClosed after Close.
  Result<std::shared_ptr<DB>> Handle() const;

  // ---- synchronisation with the catalogue ----
  // The library's writes serialise these already; each also holds the cache's own sync lock,
  // so the state they share with one another is checked to be theirs alone.
  // Compares the catalogue with the rows and rewrites them when its content changed (always,
  // when forced).
  Status SyncWith(bool force) EXCLUDES(syncMu_);
  // After a write of this process: brings the cache in step with index, the catalogue the write
  // left (bytes hashing to hash; empty: the write left the file as it was), rewriting only the
  // rows of entries that differ from the last synchronisation and of the folders in touched
  // (library-relative paths; a folder's files count for it). Falls back to the full comparison
  // when the catalogue file was not the one last synchronised (loadedStamp: its stamp when the
  // write loaded it) or when the change is too wide to follow row by row.
  Status SyncAfterWrite(const Index& index, const std::string& hash, const std::vector<std::string>& touched,
                        const std::string& loadedStamp) EXCLUDES(syncMu_);
  // Before a write changes anything: takes the rows of the cache into memory from loaded, the
  // catalogue the write starts from, when that is the one the cache last synchronised (stamp:
  // its file's). A write that finds them compares row by row.
  void LoadCacheRows(const Index& loaded, const std::string& stamp) EXCLUDES(syncMu_);
  // Lets go of the rows in memory and of what the folders' metadata files said; the next write
  // takes the rows in again. True when anything was held.
  bool ReleaseRows() EXCLUDES(syncMu_);
  // The size and modification time of the catalogue file, as the cache stamps it.
  std::string CatalogueStamp() const;
  // How many times a synchronisation has read the whole catalogue file.
  uint64_t CatalogueReads() const { return catalogueReads_.load(); }
  // Empties every table.
  Status ResetCache() EXCLUDES(syncMu_);
  std::string MetaGet(std::string_view key);
  void MetaSet(std::string_view key, std::string_view value);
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
  // Every row's training fields in catalogue order, with none of the cost of All.
  Status EachTrainingRow(const std::function<void(const TrainingRow&)>& fn);
  // A token that changes with every change of the article rows, whichever process made it: each
  // change writes a new one with the rows.
  std::string RowsVersion();
  // The training rows changed since the rows of version since; see Library::EachTrainingRowSince.
  Status EachTrainingRowSince(std::string_view since, const std::function<void(const TrainingRead&)>& begin,
                              const std::function<void(const TrainingRow&)>& fn) EXCLUDES(changesMu_);
  // Articles per category identifier.
  Result<std::map<std::string, int64_t>> CategoryCounts();
  // Everything but the categories; since is the date from which an article counts as recent.
  Result<Stats> GetStats(std::string_view since);
  std::vector<StatBucket> TagVocabulary(int limit);
  // Per category, its tags used at least twice, most used first; none when the cache fails.
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryTopTags(int max);

  // ---- near duplicates and full-text search ----
  // The stored articles a new one with this title, author and Markdown text may repeat, most
  // alike first.
  std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                   std::string_view markdown);
  // Brings the full-text index in step with the articles whose content changed.
  Status IndexContent(const Context& ctx);
  // True while a pass of IndexContent or a rebuild is under way.
  bool Indexing() const;
  // Marks a rebuild under way for as long as it lives.
  class Rebuilding {
   public:
    explicit Rebuilding(Cache& cache);
    ~Rebuilding();
    Rebuilding(const Rebuilding&) = delete;
    Rebuilding& operator=(const Rebuilding&) = delete;

   private:
    Cache& cache_;
  };
  Status IndexArticle(const ArticleRef& article);
  std::string ContentStamp(const ArticleRef& article) const;
  // Drops an article's full-text rows and sketch; failures are ignored.
  void DropSearchRows(std::string_view id);
  // Stops with ctx's error once ctx is done (the client left); ErrQueryTooLong past the bounds.
  Result<std::vector<SearchHit>> Search(const Context& ctx, std::string_view query, std::string_view category,
                                        int limit);

  // ---- reading ----
  // A few articles to read now; now of zero means the current time.
  Result<PickResult> Pick(PickStrategy strategy, std::string_view category,
                          const std::vector<std::string>& read, const std::vector<std::string>& skip,
                          int64_t count, std::chrono::system_clock::time_point now = {});
  // Articles that fill budget minutes, begun ones first.
  Result<PlanResult> Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                          const std::vector<std::string>& read, const std::vector<Started>& started,
                          const std::vector<std::string>& skip, int64_t restLimit);

 private:
  // What the cache needs of one metadata.toml, kept between synchronisations so unchanged
  // files are not parsed again.
  // A large library keeps one per article, so its texts share one block.
  struct MetaRow {
    enum class Text { Source, OriginalURL, URL, SourceKey, Published, Tags };
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t wordCount = 0;
    bool hasImages = false;
    // The texts in the order of Text, each after its length (4 bytes); empty: all empty, and
    // the tags "[]".
    std::string texts;

    std::string_view Get(Text which) const;
    void Set(std::initializer_list<std::string_view> inOrder);
  };
  // One catalogue entry made into its cache row; see cache.cpp.
  struct BuiltRow;

  BuiltRow BuildRow(const Entry& e, const std::filesystem::path& abs,
                    const std::vector<std::string>& catalogueKeys,
                    const std::map<std::string, MetaRow>& previous) const;
  Status WriteRow(sqlitex::Conn& conn, sqlitex::Stmt& insertArticle, sqlitex::Stmt& insertKey,
                  sqlitex::Stmt* insertClaim, const Entry& e, const BuiltRow& b, const std::string& id,
                  int64_t position, const std::string& stamp);
  Status OpenAt(const std::filesystem::path& file) EXCLUDES(syncMu_);
  Status SyncAllLocked(bool force) REQUIRES(syncMu_);
  // Whether the rows follow the catalogue file as it stands, by its stamp alone: the one the
  // last synchronisation took, on a file that had aged or that this process wrote.
  bool StampUnchanged(const std::string& fileStamp, const std::filesystem::path& catalogue) REQUIRES(syncMu_);
  // With the catalogue's content the one the rows were built from (its hash), takes its stamp as
  // synchronised and true; false when the content differs.
  bool KeepSameContent(const std::string& fileStamp, const std::string& hash) REQUIRES(syncMu_);
  // The steps of SyncAfterWrite: plan the change of the rows against the ones in memory (the
  // reason to compare everything instead, when it cannot be followed row by row), write it in one
  // transaction, then bring the rows in memory in step.
  struct RowChange;
  std::optional<std::string_view> PlanRowChange(const Rows& rows, const Index& index,
                                                const std::vector<std::string>& touched, RowChange& change)
      REQUIRES(syncMu_);
  Status WriteRowChange(const Rows& rows, const RowChange& change) REQUIRES(syncMu_);
  void ApplyRowChange(Rows& rows, RowChange& change) REQUIRES(syncMu_);
  MetaRow LoadMetaRow(const std::string& dir, const std::filesystem::path& abs,
                      const std::map<std::string, MetaRow>& previous) const;
  Result<std::filesystem::path> SafeDir(std::string_view rel) const { return host_.safeDir(rel); }
  // Runs fn on the tallies, counting them first when none are kept; false when they cannot be
  // counted.
  bool WithTallies(const std::function<void(const Tallies&)>& fn) EXCLUDES(talliesMu_);
  // One change of the rows as a later reader follows it: from the rows of version from to those
  // of version to, the rows that stayed moved by move and the rows at the places added written.
  struct RowChangeRecord {
    std::string from, to;
    RowMove move;
    std::vector<int64_t> added;
  };
  // Gives the rows of the transaction on conn a new version, and returns it; from: the one they
  // had.
  Result<std::string> NewRowsVersion(sqlitex::Conn& conn, std::string* from) REQUIRES(syncMu_);
  // The places now of the rows written since version since, followed by the changes from since
  // to now (moves gets how each moved the other rows); none when the changes do not lead there.
  std::optional<std::vector<int64_t>> WrittenSince(std::string_view since, std::string_view now,
                                                   std::vector<RowMove>& moves) EXCLUDES(changesMu_);
  // Commits tx with the rows it removed and wrote, and brings the tallies and the record of
  // changes in step under the same turn: a count that runs meanwhile sees the rows either before
  // or after both.
  Status CommitRows(sqlitex::Tx& tx, const std::vector<Tallies::Row>& gone,
                    const std::vector<Tallies::Row>& added, RowChangeRecord record)
      EXCLUDES(talliesMu_, changesMu_);
  // Commits tx after which the rows are to be counted again, and that no record of changes leads
  // to.
  Status CommitRecount(sqlitex::Tx& tx) EXCLUDES(talliesMu_, changesMu_);
  void Emit(std::string_view name, const nlohmann::json& data) const;

  const Host host_;
  const logx::Log& log_ = host_.log;
  const std::filesystem::path& root_ = host_.root;

  mutable Mutex dbMu_;  // guards the handle itself, not its use
  std::shared_ptr<DB> db_ GUARDED_BY(dbMu_);

  WriteGate gate_;

  mutable Mutex idxMu_;
  bool indexing_ GUARDED_BY(idxMu_) = false;
  int rebuilding_ GUARDED_BY(idxMu_) = 0;  // rebuilds under way

  // The synchronisations' own state, held for a whole synchronisation.
  Mutex syncMu_;
  std::string idxStat_ GUARDED_BY(syncMu_);  // the catalogue's stamp at the last synchronisation
  bool idxStatSettled_ GUARDED_BY(syncMu_) =
      false;  // taken once the file had aged: an equal stamp means no change
  // The catalogue file as this process last wrote it (see FileIdentity); empty once anything
  // else may have written it since.
  std::string ownWrite_ GUARDED_BY(syncMu_);
  std::atomic<uint64_t> catalogueReads_ = 0;
  std::map<std::string, MetaRow> metaRows_ GUARDED_BY(syncMu_);
  std::shared_ptr<Rows> synced_ GUARDED_BY(syncMu_);  // none: the next synchronisation compares everything

  Mutex talliesMu_;                                        // taken after syncMu_
  std::optional<Tallies> tallies_ GUARDED_BY(talliesMu_);  // none: counted at the next question

  // The versions of the rows this cache writes: its own tag and a count, so no other cache or
  // process writes the same one.
  const std::string rowsTag_;
  uint64_t rowsCount_ GUARDED_BY(syncMu_) = 0;
  // The last changes of the rows, oldest first, so a reader of an earlier version reads only what
  // changed since.
  Mutex changesMu_;  // taken after talliesMu_
  std::vector<RowChangeRecord> changes_ GUARDED_BY(changesMu_);
};

}  // namespace orvane::library::cache
