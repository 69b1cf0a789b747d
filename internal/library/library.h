// A note library: an ordinary folder the user owns, opened as one Library value.
//
//   auto lib = TRY(library::Open(root, {.Log = log, .OnEvent = bus_publish}));
//   auto page = TRY(lib->List({.Category = "thoughts", .Limit = 20}));
//   auto hits = TRY(lib->Search("缓存 并发", "", 10));
//   lib->Close();
//
// Readers only read the search cache (.orvane/cache/index.db) and never take the write lock.
// Writes take the in-process mutex, then the lock file .orvane/lock, so two cores (or a core and
// another program honouring the lock) never write the folder at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "library/article.h"
#include "logx/log.h"

namespace orvane::library {

inline constexpr ErrorKind ErrNotFound{"article not found"};
inline constexpr ErrorKind ErrLocked{"library is locked by another process"};
// A catalogue or metadata path that would lead outside the library root.
inline constexpr ErrorKind ErrOutsideRoot{"path leads outside the library"};

// The git engine bound to one library root, as far as the library uses it so far.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Kind() const = 0;  // "git" for the engine that runs the git program
};

using EventFunc = std::function<void(std::string_view name, const nlohmann::json& data)>;
using BackendFactory = std::function<std::shared_ptr<Backend>(const std::filesystem::path& root)>;

struct Options {
  logx::Log Log;
  EventFunc OnEvent;           // every event of the library; absent: events are dropped
  BackendFactory NewBackend;   // absent: the library runs without git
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
// Opens (and creates when missing) the library at root, brings its search cache in step
// with the catalogue and hands it out shared.
Result<std::shared_ptr<Library>> Open(const std::filesystem::path& root, Options options = {});

class Library {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Ends background tasks and closes the cache; safe to call more than once, from any task.
  // Later calls on the library fail cleanly with ErrClosed.
  void Close();
  // Runs fn as a background task bound to the library's lifetime; its error is dropped.
  // After Close nothing starts.
  void Go(std::string name, std::function<Status(const Context&)> fn);

  const std::filesystem::path& Root() const { return root_; }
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
  Result<std::vector<Category>> Categories();
  Result<Stats> GetStats();
  std::vector<StatBucket> TagVocabulary(int limit);

  // ---- near duplicates and full-text search ----
  std::vector<Similar> FindSimilar(std::string_view title, std::string_view author,
                                   const std::vector<uint64_t>& sketch);
  // Brings the full-text index in step with the articles whose content changed.
  Status IndexContent(const Context& ctx);
  bool Indexing() const;
  Result<std::vector<SearchHit>> Search(std::string_view query, std::string_view category, int limit);

  // ---- used by the library's own writes (and tests) ----
  // Takes the cross-process lock file; callers hold WriteMutex() first.
  Result<LockRelease> acquireLock(const Context& ctx);
  std::mutex& WriteMutex() { return mu_; }
  LibConfig loadLibConfig() const;
  void emit(std::string_view name, const nlohmann::json& data);
  Status syncWith(bool force);
  Status resetCache();
  Status indexArticle(const ArticleRef& article);
  std::string contentStamp(const ArticleRef& article) const;
  std::string metaGet(std::string_view key);
  void metaSet(std::string_view key, std::string_view value);
  struct Cache;  // the open database; defined inside the package

 private:
  struct TaskGroup;  // counts running background tasks
  // What the cache needs of one metadata.toml, kept between synchronisations so unchanged
  // files are not parsed again.
  struct MetaRow {
    int64_t size = 0;
    int64_t mtime = 0;
    std::string source, originalURL, url, sourceKey, published;
    int64_t wordCount = 0;
    bool hasImages = false;
    std::string tags = "[]";
  };

  Library(std::filesystem::path root, Options options);
  friend Result<std::shared_ptr<Library>> Open(const std::filesystem::path&, Options);

  Status openCache();
  Status openCacheAt(const std::filesystem::path& file);
  Result<std::shared_ptr<Cache>> cache() const;
  MetaRow loadMetaRow(const std::string& dir, const std::filesystem::path& abs,
                      const std::map<std::string, MetaRow>& previous) const;
  void ensureGitExclude() const;
  // Name and description from a category folder's .category.toml, trimmed.
  CatCfg readCategoryMeta(std::string_view id) const;

  const std::filesystem::path root_;
  std::filesystem::path realRoot_;  // root_ with symbolic links resolved
  const Options opts_;
  const logx::Log log_;
  std::mutex mu_;  // the in-process write mutex

  mutable std::mutex dbMu_;  // guards the handle itself, not its use
  std::shared_ptr<Cache> db_;

  mutable std::mutex idxMu_;
  bool indexing_ = false;
  std::string idxStat_;
  std::map<std::string, MetaRow> metaRows_;

  std::shared_ptr<Backend> be_;
  std::atomic<uint64_t> gen_{0};

  Context ctx_;
  std::mutex bgMu_;
  bool closed_ = false;
  std::shared_ptr<TaskGroup> wg_;
  std::once_flag closeOnce_;
};

inline constexpr ErrorKind ErrClosed{"library is closed"};

// The local date as YYYY-MM-DD; every write stores it as the catalogue's "updated_at".
std::string today();
// The local date n days from now, YYYY-MM-DD.
std::string timeNowAddDays(int n);

}  // namespace orvane::library
