// The search cache: a SQLite file derived entirely from the folder. It can be deleted at any
// time; opening rebuilds it, and it is the only place article identifiers are assigned.
#include <sys/stat.h>

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "library/cache.h"
#include "library/index.h"
#include "library/library.h"
#include "store/store.h"
#include "textutil/hash.h"
#include "textutil/url.h"

namespace orvane::library {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Must equal the value that the last statement of `kSchema` stores, or each opening would reset
// the cache. Raise both whenever the tables change; otherwise an existing file keeps its old
// tables.
constexpr std::string_view kSchemaVersion = "4";
// `syncWith` still holds one connection when `metaSet` takes another, so a sync needs at least
// two.
constexpr int kMaxConnections = 4;

// Run in this order by `resetCache`. The drops come first and tolerate missing tables, so the same
// list serves a new file and one with an older schema.
constexpr std::string_view kSchema[] = {
    "DROP TABLE IF EXISTS meta",
    "DROP TABLE IF EXISTS articles",
    "DROP TABLE IF EXISTS url_keys",
    "DROP TABLE IF EXISTS chunk_text",
    "DROP TABLE IF EXISTS chunks_fts",
    "DROP TABLE IF EXISTS sketches",
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE articles ("
    " id TEXT PRIMARY KEY,"
    " seq INTEGER NOT NULL,"
    " title TEXT NOT NULL DEFAULT '',"
    " author TEXT NOT NULL DEFAULT '',"
    " category TEXT NOT NULL DEFAULT '',"
    " directory TEXT NOT NULL UNIQUE,"
    " url TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " source_key TEXT NOT NULL DEFAULT '',"
    " word_count INTEGER NOT NULL DEFAULT 0,"
    " collected_at TEXT NOT NULL DEFAULT '',"
    " published TEXT NOT NULL DEFAULT '',"
    " has_images INTEGER NOT NULL DEFAULT 0,"
    " summary TEXT NOT NULL DEFAULT '',"
    " tags TEXT NOT NULL DEFAULT '[]',"
    " stamp TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX idx_articles_cat ON articles(category, seq)",
    "CREATE INDEX idx_articles_seq ON articles(seq)",
    "CREATE TABLE url_keys (key TEXT PRIMARY KEY, article_id TEXT NOT NULL)",
    "CREATE TABLE chunk_text ("
    " id INTEGER PRIMARY KEY,"
    " article_id TEXT NOT NULL,"
    " ord INTEGER NOT NULL,"
    " heading TEXT NOT NULL DEFAULT '',"
    " text TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX idx_chunk_article ON chunk_text(article_id)",
    "CREATE VIRTUAL TABLE chunks_fts USING fts5(body, tokenize='unicode61')",
    "CREATE TABLE sketches (article_id TEXT PRIMARY KEY, data BLOB NOT NULL, n INTEGER NOT NULL DEFAULT 0)",
    "INSERT INTO meta(key,value) VALUES('schema','4')",
};

// WAL lets readers carry on during a write and is the reason for the "-wal" and "-shm" files that
// `openCache` deletes. With synchronous(NORMAL) a power cut may lose the latest commits, which a
// cache that can be rebuilt can bear.
const std::vector<std::string> kPragmas = {"journal_mode(WAL)", "busy_timeout(5000)", "synchronous(NORMAL)",
                                          "journal_size_limit(33554432)"};

struct FileInfo {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
};

std::optional<FileInfo> StatFile(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened before multiplying: 1,700,000,000 seconds become 1.7e18 nanoseconds,
  // which fits in 64 bits but not in 32.
  return FileInfo{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool IsSlug(std::string_view key) {
  if (key.size() < 16 || key.size() > 32) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Each article gets "a" and ten digits of its key's hash; later articles with the same base
// are numbered "-2", "-3", ...
class IDMaker {
 public:
  // Hashing the link's key keeps an identifier stable when the folder is renamed; the folder is
  // used when there is no such key. The suffix depends on the order of calls, so entries must be
  // passed in catalogue order: two entries with one link get "a…" and "a…-2".
  std::string Next(const Entry& entry) {
    std::string key = textutil::SourceKey(entry.URL);
    if (key.empty()) key = "dir:" + entry.Directory;
    std::string base = "a" + textutil::SHA1Hex(key).substr(0, 10);
    int n = ++seen_[base];
    return n == 1 ? base : fmt::format("{}-{}", base, n);
  }

 private:
  std::map<std::string, int> seen_;
};

}  // namespace

bool usableKey(std::string_view key) {
  if (key.empty()) return false;
  if (key.starts_with("wx:")) return true;
  if (IsSlug(key)) return true;
  if (key.starts_with("http://") || key.starts_with("https://")) return true;
  size_t slash = key.find('/');
  // Only the first slash is examined. "e.com/p" passes, "/lead" and "trail/" fail, and
  // "example.com/a/" passes because its first slash is not the final character.
  return slash != std::string_view::npos && slash != 0 && slash != key.size() - 1;
}

// Reads columns by position, so a query must select them in exactly this order. The table itself
// has `source_key` in ninth place, where the word count is expected here, so "SELECT *" would not
// do.
Result<ArticleRef> scanArticle(const sqlitex::Stmt& st) {
  ArticleRef a;
  a.ID = st.Text(0);
  a.Seq = st.Int(1);
  a.Title = st.Text(2);
  a.Author = st.Text(3);
  a.Category = st.Text(4);
  a.Directory = st.Text(5);
  a.URL = st.Text(6);
  a.Source = st.Text(7);
  a.WordCount = st.Int(8);
  a.CollectedAt = st.Text(9);
  a.Published = st.Text(10);
  a.HasImages = st.Int(11) != 0;
  a.Summary = st.Text(12);
  a.Tags = DecodeTags(st.Text(13));
  return a;
}

// ---- opening ----

Result<std::shared_ptr<Library::Cache>> Library::cache() const {
  // The lock covers just the copying of the pointer. A caller's copy keeps the pool alive even if
  // `openCache` drops `db_` meanwhile.
  std::lock_guard lock(dbMu_);
  if (!db_) return Fail(ErrClosed);
  return db_;
}

Status Library::openCache() {
  fs::path file = root_ / ".orvane" / "cache" / "index.db";
  auto st = openCacheAt(file);
  if (st) return st;
  log_.Warn("library cache unusable, rebuilding", {{"err", st.error()}});
  {
    std::lock_guard lock(dbMu_);
    // `openCacheAt` may have set `db_` before it failed, so the reference is given up before the
    // files beneath it are deleted.
    db_.reset();
  }
  std::error_code ec;
  // The two side files belong to the old database and must go with it. Errors are ignored, since a
  // file may simply not be there; a real obstacle shows when the second opening fails.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  return openCacheAt(file);
}

Status Library::openCacheAt(const fs::path& file) {
  auto pool = TRY(sqlitex::Pool::Open(store::DSN(file.string(), kPragmas), kMaxConnections));
  auto db = std::make_shared<Cache>(std::move(pool));
  {
    std::lock_guard lock(dbMu_);
    // Published before the schema is checked, because `resetCache` gets the database through
    // `cache()`.
    db_ = db;
  }
  std::string schema;
  {
    // The inner block gives the connection up before `resetCache` acquires its own.
    auto conn = TRY(db->pool->Acquire());
    auto st = conn->Query("SELECT value FROM meta WHERE key='schema'");
    if (!st) {
      // A new file has no `meta` table; that error leaves `schema` empty and leads to the reset
      // below. Other errors are returned, which makes `openCache` delete the file and try again.
      if (st.error().Text().find("no such table") == std::string::npos) return Fail(st.error());
    } else if (TRY(st->Step())) {
      schema = st->Text(0);
    }
  }
  if (schema != kSchemaVersion) return resetCache();
  return Ok();
}

Status Library::resetCache() {
  // What is remembered of the last sync must go along with the tables. Otherwise `syncWith` would
  // find the catalogue's stamp unchanged, return early and leave the new tables empty.
  idxStat_.clear();
  metaRows_.clear();
  auto db = TRY(cache());
  auto conn = TRY(db->pool->Acquire());
  auto tx = sqlitex::Tx::Begin(*conn);
  if (!tx) return WrapFail(tx.error(), "reset cache");
  for (auto sql : kSchema) {
    if (auto r = conn->Run(sql); !r) return WrapFail(r.error(), "reset cache");
  }
  return tx->Commit();
}

// ---- key-value table ----

std::string Library::metaGet(std::string_view key) {
  // A failure and an absent key both give "". For "index_hash" that matches no hash, so `syncWith`
  // goes on to rebuild.
  auto db = cache();
  if (!db) return "";
  auto conn = (*db)->pool->Acquire();
  if (!conn) return "";
  auto st = (*conn)->Query("SELECT value FROM meta WHERE key=?", key);
  if (!st) return "";
  auto row = st->Step();
  return row && *row ? st->Text(0) : "";
}

// Failures are dropped silently, so store only values that can be lost. Without "index_hash", a
// later sync merely rebuilds when it need not.
void Library::metaSet(std::string_view key, std::string_view value) {
  auto db = cache();
  if (!db) return;
  auto conn = (*db)->pool->Acquire();
  if (!conn) return;
  (void)(*conn)->Run(
      "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key, value);
}

// ---- synchronisation ----

Library::MetaRow Library::loadMetaRow(const std::string& dir, const fs::path& abs,
                                      const std::map<std::string, MetaRow>& previous) const {
  fs::path file = abs / "metadata.toml";
  auto info = StatFile(file);
  if (!info) return MetaRow{};
  // Size and modification time must both be unchanged for the parsed row to be reused, which saves
  // reading each metadata.toml on every rebuild.
  if (auto it = previous.find(dir); it != previous.end() && it->second.size == info->size &&
                                      it->second.mtime == info->mtime) {
    return it->second;
  }
  auto meta = ReadMeta(file);
  // A file that cannot be read counts as having no metadata, so one bad article does not stop the
  // sync.
  if (!meta) return MetaRow{};
  MetaRow row;
  row.size = info->size;
  row.mtime = info->mtime;
  row.source = meta->Source;
  row.originalURL = meta->OriginalURL;
  row.url = meta->URL;
  row.sourceKey = meta->SourceKey;
  row.published = meta->PublishTime.empty() ? meta->Date : meta->PublishTime;
  row.wordCount = meta->WordCount;
  row.hasImages = meta->HasImages;
  row.tags = EncodeTags(meta->Tags);
  return row;
}

Status Library::Sync() { return syncWith(false); }

Result<bool> Library::Refresh() {
  std::lock_guard lock(mu_);
  std::string before = metaGet("index_hash");
  TRY(syncWith(false));
  // True only if the catalogue's content hash changed; a file rewritten with the same bytes gives
  // false.
  return metaGet("index_hash") != before;
}

// Two checks avoid work: an equal size and time skips reading the catalogue, and an equal hash
// skips the rebuild. Both look at the catalogue alone, so an edit to a metadata.toml by itself is
// picked up only with `force` or at the next catalogue change.
Status Library::syncWith(bool force) {
  auto db = TRY(cache());
  fs::path catalogue = root_ / "collection_index.json";
  auto info = StatFile(catalogue);
  std::string fileStamp = info ? fmt::format("{}:{}", info->size, info->mtime) : "";
  if (!force && !fileStamp.empty() && fileStamp == idxStat_) return Ok();

  std::string content;
  bool exists = fs::exists(catalogue);
  if (exists) content = TRY(ReadFile(catalogue));
  std::string hash = textutil::SHA1Hex(content);
  if (!force && hash == metaGet("index_hash")) {
    idxStat_ = fileStamp;
    return Ok();
  }

  auto start = Clock::now();
  // Parsed before anything is deleted, so a malformed catalogue returns an error and leaves the
  // old rows in place.
  Index index = exists ? TRY(ParseIndexFile(content)) : NewIndex();
  std::vector<Entry> entries = index.Entries();
  std::map<std::string, std::vector<std::string>> keysByDir;
  for (auto& [key, dir] : index.URLKeyTargets()) keysByDir[dir].push_back(key);

  auto conn = TRY(db->pool->Acquire());
  // The stamps exist only in the rows about to be deleted, so they are saved by folder and written
  // back; a new folder starts with an empty one.
  std::map<std::string, std::string> stamps;
  if (auto st = conn->Query("SELECT directory, stamp FROM articles")) {
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      stamps[st->Text(0)] = st->Text(1);
    }
  }

  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  TRY(conn->Run("DELETE FROM articles"));
  TRY(conn->Run("DELETE FROM url_keys"));
  auto insertArticle = TRY(conn->Prepare(
      "INSERT INTO articles(id,seq,title,author,category,directory,url,source,source_key,word_count,"
      "collected_at,published,has_images,summary,tags,stamp) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  // If two articles claim one key, the one earlier in the catalogue keeps it.
  auto insertKey = TRY(conn->Prepare("INSERT OR IGNORE INTO url_keys(key,article_id) VALUES(?,?)"));

  std::map<std::string, MetaRow> rows;
  IDMaker ids;
  int64_t count = 0;
  int64_t position = 0;
  for (const Entry& e : entries) {
    // Counted before the skips, so `seq` is the place in the catalogue and may have gaps: if the
    // second of three entries has no folder, the others get 1 and 3.
    ++position;
    // The first entry for a folder wins; a second would break the UNIQUE rule on `directory` and
    // fail the whole sync.
    if (e.Directory.empty() || rows.contains(e.Directory)) continue;
    auto abs = SafeDir(e.Directory);
    if (!abs) {
      log_.Warn("article folder refused", {{"dir", e.Directory}, {"err", abs.error()}});
      continue;
    }
    MetaRow row = loadMetaRow(e.Directory, *abs, metaRows_);
    // Recorded even when there is no metadata, because `rows` also serves as the set of folders
    // already seen.
    rows[e.Directory] = row;
    std::string id = ids.Next(e);
    std::error_code ec;
    bool images = row.hasImages || fs::is_directory(*abs / "images", ec);
    std::string sourceKey = row.sourceKey.empty() ? textutil::SourceKey(e.URL) : row.sourceKey;
    // The catalogue's word count takes precedence, and zero there means to use the one from the
    // metadata.
    int64_t words = e.WordCount != 0 ? e.WordCount : row.wordCount;
    auto stamp = stamps.find(e.Directory);

    insertArticle.Reset();
    auto bound = insertArticle.BindAll(id, position, e.Title, e.Author, e.Category, e.Directory, e.URL, row.source,
                                       sourceKey, words, e.CollectedAt, row.published, images ? 1 : 0, e.Summary,
                                       row.tags, stamp == stamps.end() ? std::string() : stamp->second);
    if (bound) bound = insertArticle.Exec();
    if (!bound) return WrapFail(bound.error(), "insert article {:?}", e.Directory);
    ++count;

    // The links of the entry, its metadata and the catalogue often yield the same variants; the
    // set keeps one of each.
    std::set<std::string> keys;
    auto addVariants = [&](std::string_view link) {
      for (auto& k : textutil::KeyVariants(link)) {
        if (usableKey(k)) keys.insert(k);
      }
    };
    addVariants(e.URL);
    addVariants(row.originalURL);
    addVariants(row.url);
    if (usableKey(row.sourceKey)) keys.insert(row.sourceKey);
    for (auto& k : keysByDir[e.Directory]) addVariants(k);
    for (const auto& key : keys) {
      insertKey.Reset();
      TRY(insertKey.BindAll(key, id));
      TRY(insertKey.Exec());
    }
  }
  TRY(tx.Commit());

  // Updated only after the commit, so that a failed sync leaves the old stamp and the next call
  // tries again. `metaSet` writes through a second connection, which the open transaction would
  // have blocked.
  metaRows_ = std::move(rows);
  idxStat_ = fileStamp;
  metaSet("index_hash", hash);
  emit("library.synced", {{"count", count}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_.Write(ms > 500 ? logx::Level::Info : logx::Level::Debug, "library cache rebuilt",
             {{"articles", count}, {"forced", force}, {"ms", static_cast<int64_t>(ms)}});
  return Ok();
}

// ---- change token ----

std::string Library::Version() {
  // Builds the token from the number of articles, the highest `seq`, the folder at that place and
  // a hash of the counts per category, such as "misc=1;tech=2;". Moving an article between
  // categories changes it, while editing a title does not. Parts that cannot be read keep their
  // zero or empty value.
  int64_t n = 0, m = 0;
  std::string last, counts;
  if (auto db = cache()) {
    if (auto conn = (*db)->pool->Acquire()) {
      auto& c = **conn;
      if (auto st = c.Query("SELECT COUNT(*), COALESCE(MAX(seq),0) FROM articles"); st && st->Step().value_or(false)) {
        n = st->Int(0);
        m = st->Int(1);
      }
      if (auto st = c.Query("SELECT directory FROM articles ORDER BY seq DESC LIMIT 1");
          st && st->Step().value_or(false)) {
        last = st->Text(0);
      }
      if (auto st = c.Query("SELECT category, COUNT(*) FROM articles GROUP BY category ORDER BY category")) {
        while (st->Step().value_or(false)) counts += fmt::format("{}={};", st->Text(0), st->Int(1));
      }
    }
  }
  return fmt::format("{}:{}:{}:{}", n, m, last, textutil::SHA1Hex(counts).substr(0, 6));
}

}  // namespace orvane::library
