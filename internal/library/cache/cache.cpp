// The search cache: a SQLite file derived entirely from the folder. It can be deleted at any
// time; opening rebuilds it, and it is the only place article identifiers are assigned.
#include "library/cache/cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/scope_exit.h"
#include "library/cache/hot_terms.h"
#include "library/cache/parallel.h"
#include "library/cache/search_internal.h"
#include "library/format/index.h"
#include "library/format/metadata.h"
#include "library/format/tags.h"
#include "sqlitex/sqlitex.h"
#include "textutil/hash.h"
#include "textutil/url.h"

namespace orvane::library::cache {
namespace fs = std::filesystem;
using format::DecodeTags;
using format::EncodeTags;
using format::kCatalogueFile;
using format::NewIndex;
using format::ParseIndexFile;
using format::ReadMeta;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSchemaVersion = "5";
constexpr int kMaxConnections = 4;
// The log's pages (SQLite's own mark) past which it is copied into the database, beside the
// writes rather than inside one: an article's write would otherwise now and then wait tens of
// milliseconds for the copy and its syncs.
constexpr int kCheckpointPages = 1000;
// Threads reading article folders at once during a full synchronisation.
constexpr size_t kReadThreads = 4;

constexpr std::string_view kSchema[] = {
    "DROP TABLE IF EXISTS meta",
    "DROP TABLE IF EXISTS articles",
    "DROP TABLE IF EXISTS url_keys",
    "DROP TABLE IF EXISTS chunk_text",
    "DROP TABLE IF EXISTS chunks_fts",
    "DROP TABLE IF EXISTS sketches",
    "DROP TABLE IF EXISTS sketch_keys",
    "DROP TABLE IF EXISTS sketch_common",
    "DROP TABLE IF EXISTS url_key_claims",
    "DROP TABLE IF EXISTS hot_terms",
    "DROP TABLE IF EXISTS hot_groups",
    "DROP TABLE IF EXISTS hot_postings",
    "DROP TABLE IF EXISTS hot_blocks",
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
    "CREATE INDEX idx_url_keys_article ON url_keys(article_id)",
    "CREATE TABLE url_key_claims (key TEXT NOT NULL, article_id TEXT NOT NULL)",
    "CREATE TABLE chunk_text ("
    " id INTEGER PRIMARY KEY,"
    " article_id TEXT NOT NULL,"
    " ord INTEGER NOT NULL,"
    " heading TEXT NOT NULL DEFAULT '',"
    " text TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX idx_chunk_article ON chunk_text(article_id)",
    "CREATE VIRTUAL TABLE chunks_fts USING fts5(body, tokenize='unicode61')",
    "CREATE TABLE sketches (id INTEGER PRIMARY KEY, article_id TEXT NOT NULL UNIQUE, data BLOB NOT NULL,"
    " n INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE sketch_keys (key INTEGER NOT NULL, sketch INTEGER NOT NULL, PRIMARY KEY(key, sketch))"
    " WITHOUT ROWID",
    "CREATE TABLE sketch_common (hash INTEGER PRIMARY KEY)",
    "INSERT INTO meta(key,value) VALUES('schema','5')",
};

constexpr std::string_view kLaterTables[] = {
    "CREATE INDEX IF NOT EXISTS idx_url_keys_article ON url_keys(article_id)",
    "CREATE TABLE IF NOT EXISTS url_key_claims (key TEXT NOT NULL, article_id TEXT NOT NULL)",
};

// Set by a full synchronisation: url_key_claims holds every link key a row claimed but an
// earlier row owns, so the rows in memory can be rebuilt from the cache alone.
constexpr std::string_view kClaimsKey = "claims_complete";

const std::vector<std::string> kPragmas = {"journal_mode(WAL)", "busy_timeout(5000)", "synchronous(NORMAL)",
                                           "journal_size_limit(33554432)"};

struct FileInfo {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
};

std::optional<FileInfo> StatFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file as one write left it: a rewrite in place changes its times, a replacement its inode.
std::string FileIdentity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool IsSlug(std::string_view key) {
  if (key.size() < 16 || key.size() > 32) return false;
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// 64-bit hashes to values in one array sorted by hash. The rows in memory keep one per link
// key and one per folder named by link keys; as nodes of a hash table they would take more than
// twice the room. A write adds or removes a few, each moving the pairs past it.
template <typename V>
class SortedMap {
 public:
  using Pair = std::pair<uint64_t, V>;

  SortedMap() = default;
  // From pairs in any order; the values of one key are folded into one by fold(into, value).
  template <typename Fold>
  static SortedMap From(std::vector<Pair> pairs, const Fold& fold) {
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (out > 0 && pairs[out - 1].first == pairs[i].first)
        fold(pairs[out - 1].second, pairs[i].second);
      else
        pairs[out++] = pairs[i];
    }
    pairs.resize(out);
    pairs.shrink_to_fit();
    SortedMap m;
    m.pairs_ = std::move(pairs);
    return m;
  }

  // The value of key; none when it has none.
  const V* Find(uint64_t key) const {
    auto it = At(key);
    return it != pairs_.end() && it->first == key ? &it->second : nullptr;
  }
  // The value of key, added as V{} when it has none.
  V& operator[](uint64_t key) {
    auto it = At(key);
    if (it != pairs_.end() && it->first == key) return it->second;
    // Grown by a little at a time: a vector grown by insert doubles.
    if (pairs_.size() == pairs_.capacity()) {
      auto at = it - pairs_.begin();
      pairs_.reserve(pairs_.size() + std::max<size_t>(64, pairs_.size() / 64));
      it = pairs_.begin() + at;
    }
    return pairs_.insert(it, {key, V{}})->second;
  }
  void Erase(uint64_t key) {
    auto it = At(key);
    if (it != pairs_.end() && it->first == key) pairs_.erase(it);
  }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }

 private:
  typename std::vector<Pair>::const_iterator At(uint64_t key) const {
    return std::lower_bound(pairs_.begin(), pairs_.end(), key,
                            [](const Pair& p, uint64_t k) { return p.first < k; });
  }
  typename std::vector<Pair>::iterator At(uint64_t key) {
    return std::lower_bound(pairs_.begin(), pairs_.end(), key,
                            [](const Pair& p, uint64_t k) { return p.first < k; });
  }

  std::vector<Pair> pairs_;
};

// Per folder (by the hash of its path), a fingerprint of the link keys naming it.
using KeyPrintMap = SortedMap<uint64_t>;

// One catalogue entry as the cache last wrote it, in catalogue order: what an incremental
// synchronisation compares a written catalogue against.
struct CachedSlot {
  std::string dir;        // the entry's "directory"
  uint64_t dirHash = 0;   // HashText of dir
  std::string id;         // the identifier of its row; empty: it has no row
  uint64_t print = 0;     // fingerprint of the entry's fields
  uint64_t keyPrint = 0;  // fingerprint of the catalogue's link keys naming its folder
  // The revision of the entry's object in the catalogue compared last (0: none): an entry whose
  // object still has it is unchanged, and its folder and fingerprint are the slot's.
  uint64_t revision = 0;
  std::vector<uint64_t> claims;  // hashes of the link keys its row claims
};

// An identifier before its number: "a…" for the first row of a base, "a…-2" for the second.
std::string_view BaseOf(std::string_view id) { return id.substr(0, id.find('-')); }

// What the cache holds, kept in memory after each synchronisation of this process, so a write
// rewrites only the rows it changed instead of every row. A large library keeps a slot per
// article, so whether a folder or an identifier base is another row's too, a write finds out
// from one walk over the slots rather than from tables of every folder and base held between
// writes.
struct Rows {
  std::vector<CachedSlot> slots;
  // Per folder named by link keys of the catalogue, the exclusive or of their hashes (0 when
  // absent), as of revision urlRevision of its "url_index" (0: not known).
  KeyPrintMap keyPrints;
  uint64_t urlRevision = 0;
  SortedMap<int> claims;  // link key hash -> rows claiming it
  int64_t count = 0;      // rows of articles
  bool repeated = false;  // some folder is named by two entries
  // The catalogue's changes the slots' revisions follow after (see Index::ChangedSince); none
  // for rows not made from a catalogue kept in memory.
  Index::ChangeMark mark;
};

Status DropSearchRows(sqlitex::Conn& conn, std::string_view id) {
  auto hot = TRY(HotTermsWriter::Open(conn));
  TRY(hot.RemoveArticle(id));
  TRY(conn.Run("DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)", id));
  TRY(conn.Run("DELETE FROM chunk_text WHERE article_id=?", id));
  return PutSketch(conn, id, "");
}

bool UsableKey(std::string_view key) {
  if (key.empty()) return false;
  if (key.starts_with("wx:")) return true;
  if (IsSlug(key)) return true;
  if (key.starts_with("http://") || key.starts_with("https://")) return true;
  size_t slash = key.find('/');
  return slash != std::string_view::npos && slash != 0 && slash != key.size() - 1;
}

Result<ArticleRef> ScanArticle(const sqlitex::Stmt& st) {
  ArticleRef a;
  a.id = st.Text(0);
  a.seq = st.Int(1);
  a.title = st.Text(2);
  a.author = st.Text(3);
  a.category = st.Text(4);
  a.directory = st.Text(5);
  a.url = st.Text(6);
  a.source = st.Text(7);
  a.wordCount = st.Int(8);
  a.collectedAt = st.Text(9);
  a.published = st.Text(10);
  a.hasImages = st.Int(11) != 0;
  a.summary = st.Text(12);
  a.tags = DecodeTags(st.Text(13));
  return a;
}

// ---- opening ----

Result<std::shared_ptr<DB>> Cache::Handle() const {
  MutexLock lock(dbMu_);
  if (!db_) return Fail(ErrClosed);
  return db_;
}

namespace {

// Tells the row versions of one cache from those of any other, in this process or another.
std::string NewRowsTag() {
  std::random_device random;
  uint64_t tag = (static_cast<uint64_t>(random()) << 32) ^ random();
  return fmt::format("{:016x}", tag);
}

constexpr std::string_view kRowsVersionKey = "rows_version";
// Changes of the rows kept for readers of earlier versions; one behind more reads every row.
constexpr size_t kMaxChangeRecords = 256;

}  // namespace

Cache::Cache(Host host) : host_(std::move(host)), rowsTag_(NewRowsTag()) {}

Cache::~Cache() = default;

void Cache::Emit(std::string_view name, const nlohmann::json& data) const {
  if (host_.emit) host_.emit(name, data);
}

Status Cache::Open() {
  fs::path file = root_ / ".orvane" / "cache" / "index.db";
  auto st = OpenAt(file);
  if (st) return st;
  log_.Warn("library cache unusable, rebuilding", {{"err", st.error()}});
  {
    MutexLock lock(dbMu_);
    db_.reset();
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  return OpenAt(file);
}

void Cache::Close() {
  MutexLock lock(dbMu_);
  db_.reset();
}

Status Cache::OpenAt(const fs::path& file) {
  auto pool =
      TRY(sqlitex::Pool::Open(sqlitex::DSN(file.string(), kPragmas), kMaxConnections, kCheckpointPages));
  auto db = std::make_shared<DB>(std::move(pool));
  {
    MutexLock lock(dbMu_);
    db_ = db;
  }
  std::string schema;
  {
    auto conn = TRY(db->pool->Acquire());
    auto st = conn->Query("SELECT value FROM meta WHERE key='schema'");
    if (!st) {
      if (st.error().Text().find("no such table") == std::string::npos) return Fail(st.error());
    } else if (TRY(st->Step())) {
      schema = st->Text(0);
    }
  }
  if (schema != kSchemaVersion) return ResetCache();
  // Added within the same schema: a cache made before them gets them here, and the first full
  // synchronisation fills them (until then writes compare every row).
  auto conn = TRY(db->pool->Acquire());
  for (auto sql : kLaterTables) TRY(conn->Run(sql));
  return EnsureHotTables(*conn);
}

WriteGate::Turn::Turn(WriteGate& gate, Priority priority) : gate_(gate) {
  std::unique_lock lock(gate_.mu_);
  if (gate_.depth_ > 0 && gate_.owner_ == std::this_thread::get_id()) {
    ++gate_.depth_;
    return;
  }
  bool write = priority == Priority::Write;
  if (write) ++gate_.writesWaiting_;
  gate_.cv_.wait(lock, [&] { return gate_.depth_ == 0 && (write || gate_.writesWaiting_ == 0); });
  if (write) --gate_.writesWaiting_;
  gate_.owner_ = std::this_thread::get_id();
  gate_.depth_ = 1;
}

WriteGate::Turn::~Turn() {
  std::lock_guard lock(gate_.mu_);
  if (--gate_.depth_ > 0) return;
  gate_.owner_ = {};
  gate_.cv_.notify_all();
}

int WriteGate::WritesWaiting() {
  std::lock_guard lock(mu_);
  return writesWaiting_;
}

Status Cache::ResetCache() {
  WriteGate::Turn turn(gate_, WriteGate::Priority::Write);
  MutexLock lock(syncMu_);
  idxStat_.clear();
  idxStatSettled_ = false;
  ownWrite_.clear();
  metaRows_.clear();
  synced_.reset();
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  auto tx = sqlitex::Tx::Begin(*conn);
  if (!tx) return WrapFail(tx.error(), "reset cache");
  for (auto sql : kSchema) {
    if (auto r = conn->Run(sql); !r) return WrapFail(r.error(), "reset cache");
  }
  if (auto st = EnsureHotTables(*conn); !st) return WrapFail(st.error(), "reset cache");
  if (auto st = NewRowsVersion(*conn, nullptr); !st) return WrapFail(st.error(), "reset cache");
  return CommitRecount(*tx);
}

Result<std::string> Cache::NewRowsVersion(sqlitex::Conn& conn, std::string* from) {
  if (from) {
    auto st = TRY(conn.Query("SELECT value FROM meta WHERE key=?", kRowsVersionKey));
    *from = TRY(st.Step()) ? st.Text(0) : "";
  }
  std::string version = fmt::format("{}:{}", rowsTag_, ++rowsCount_);
  TRY(conn.Run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
               kRowsVersionKey, version));
  return version;
}

Status Cache::CommitRows(sqlitex::Tx& tx, const std::vector<Tallies::Row>& gone,
                         const std::vector<Tallies::Row>& added, RowChangeRecord record) {
  MutexLock lock(talliesMu_);
  TRY(tx.Commit());
  if (tallies_) tallies_->Apply(gone, added);
  MutexLock changes(changesMu_);
  if (changes_.size() >= kMaxChangeRecords) changes_.erase(changes_.begin());
  changes_.push_back(std::move(record));
  return Ok();
}

Status Cache::CommitRecount(sqlitex::Tx& tx) {
  MutexLock lock(talliesMu_);
  tallies_.reset();
  {
    // Whether or not the commit succeeds, no change read from the records leads past it.
    MutexLock changes(changesMu_);
    changes_.clear();
  }
  return tx.Commit();
}

bool Cache::WithTallies(const std::function<void(const Tallies&)>& fn) {
  MutexLock lock(talliesMu_);
  if (!tallies_) {
    auto db = Handle();
    if (!db) return false;
    auto conn = (*db)->pool->Acquire();
    if (!conn) return false;
    auto counted = Tallies::Count(**conn);
    if (!counted) {
      log_.Debug("library cache tallies not counted", {{"err", counted.error()}});
      return false;
    }
    tallies_ = std::move(*counted);
  }
  fn(*tallies_);
  return true;
}

// ---- key-value table ----

std::string Cache::MetaGet(std::string_view key) {
  auto db = Handle();
  if (!db) return "";
  auto conn = (*db)->pool->Acquire();
  if (!conn) return "";
  auto st = (*conn)->Query("SELECT value FROM meta WHERE key=?", key);
  if (!st) return "";
  auto row = st->Step();
  return row && *row ? st->Text(0) : "";
}

void Cache::MetaSet(std::string_view key, std::string_view value) {
  auto db = Handle();
  if (!db) return;
  auto conn = (*db)->pool->Acquire();
  if (!conn) return;
  (void)(*conn)->Run(
      "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
}

// ---- synchronisation ----

Cache::MetaRow Cache::LoadMetaRow(const std::string& dir, const fs::path& abs,
                                  const std::map<std::string, MetaRow>& previous) const {
  fs::path file = abs / "metadata.toml";
  auto info = StatFile(file);
  if (!info) return MetaRow{};
  if (auto it = previous.find(dir);
      it != previous.end() && it->second.size == info->size && it->second.mtime == info->mtime) {
    return it->second;
  }
  auto meta = ReadMeta(file);
  if (!meta) return MetaRow{};
  MetaRow row;
  row.size = info->size;
  row.mtime = info->mtime;
  row.wordCount = meta->wordCount;
  row.hasImages = meta->hasImages;
  row.Set({meta->source, meta->originalURL, meta->url, meta->sourceKey,
           meta->publishTime.empty() ? meta->date : meta->publishTime, EncodeTags(meta->tags)});
  return row;
}

std::string_view Cache::MetaRow::Get(Text which) const {
  if (texts.empty()) return which == Text::Tags ? "[]" : "";
  size_t at = 0;
  for (auto i = static_cast<int>(which); at + 4 <= texts.size(); --i) {
    uint32_t n = 0;
    std::memcpy(&n, texts.data() + at, 4);
    if (i == 0) return std::string_view(texts).substr(at + 4, n);
    at += 4 + n;
  }
  return {};
}

void Cache::MetaRow::Set(std::initializer_list<std::string_view> inOrder) {
  size_t total = 0;
  for (std::string_view t : inOrder) total += 4 + t.size();
  texts.clear();
  texts.reserve(total);
  for (std::string_view t : inOrder) {
    auto n = static_cast<uint32_t>(t.size());
    texts.append(reinterpret_cast<const char*>(&n), 4);
    texts.append(t);
  }
}

std::string Cache::CatalogueStamp() const {
  auto info = StatFile(root_ / kCatalogueFile);
  return info ? fmt::format("{}:{}", info->size, info->mtime) : "";
}

namespace {

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

EntryView ViewOf(const Entry& e) {
  return EntryView{e.title, e.url, e.category, e.author, e.wordCount, e.directory, e.collectedAt, e.summary};
}

// Every field of the entry the cache reads.
uint64_t EntryPrint(const EntryView& e) {
  uint64_t h = HashText(e.title);
  for (std::string_view f : {e.url, e.category, e.author, e.directory, e.collectedAt, e.summary}) {
    h = Mix(h, HashText(f));
  }
  return Mix(h, static_cast<uint64_t>(e.wordCount));
}

// Per folder the catalogue's link keys name (by HashText of its path), the exclusive or of the
// hashes of those keys, so their order does not matter.
KeyPrintMap KeyPrints(const Index& index) {
  std::vector<KeyPrintMap::Pair> prints;
  const ojson::Obj& urls = index.URLIndex();
  const auto& keys = urls.Keys();
  const auto& targets = urls.Values();
  prints.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const ojson::ValuePtr& v = targets[i];
    if (!v || v->kind != ojson::Kind::String || v->str.empty()) continue;
    prints.emplace_back(HashText(v->str), HashText(keys[i]));
  }
  return KeyPrintMap::From(std::move(prints), [](uint64_t& into, uint64_t print) { into ^= print; });
}

uint64_t KeyPrintOf(const KeyPrintMap& prints, uint64_t dirHash) {
  const uint64_t* print = prints.Find(dirHash);
  return print ? *print : 0;
}

// The rows claiming each link key, from the hashes of every row's keys.
SortedMap<int> CountClaims(const std::vector<CachedSlot>& slots) {
  std::vector<std::pair<uint64_t, int>> claims;
  for (const CachedSlot& s : slots)
    for (uint64_t h : s.claims) claims.emplace_back(h, 1);
  return SortedMap<int>::From(std::move(claims), [](int& into, int n) { into += n; });
}

std::string IDBase(const Entry& entry) {
  // Text that is no link (the placeholder every typed note carries) would give all such notes
  // one base, and their numbers would shift with every delete; their folder tells them apart.
  std::string key = textutil::SourceKeyOfLink(entry.url);
  if (key.empty() && !textutil::SourceKey(entry.url).empty()) {
    // A typed note: its link is the placeholder every note shares. The folder's own name tells
    // notes apart and, unlike the whole path, stays the same when the note moves to another
    // category, as the placeholder's id did.
    key = "note:" + fs::path(entry.directory).filename().string();
  }
  if (key.empty()) key = "dir:" + entry.directory;
  return "a" + textutil::SHA1Hex(key).substr(0, 10);
}

std::string NumberedID(const std::string& base, int n) {
  return n == 1 ? base : fmt::format("{}-{}", base, n);
}

// The library-relative folders a write touched: every path and each folder above it.
std::unordered_set<std::string> TouchedFolders(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> out;
  for (const auto& p : paths) {
    std::string rel = fs::path(p).lexically_normal().generic_string();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    while (!rel.empty() && out.insert(rel).second) {
      size_t slash = rel.rfind('/');
      if (slash == std::string::npos) break;
      rel.resize(slash);
    }
  }
  return out;
}

// The content stamp of every row, by identifier. A row's full-text rows are filed under its
// identifier, so its stamp stays with the identifier: a row that takes over an identifier from
// another folder finds a stamp its own content does not match and is indexed again, and one
// whose identifier changed starts without a stamp.
Result<std::unordered_map<std::string, std::string>> StampsByID(sqlitex::Conn& conn) {
  std::unordered_map<std::string, std::string> out;
  auto st = TRY(conn.Query("SELECT id, stamp FROM articles"));
  while (TRY(st.Step())) out.emplace(st.Text(0), st.Text(1));
  return out;
}

// File times advance in coarse steps and a rewrite may keep the size, so the stamp of a file
// written moments ago may also be the stamp of the next write. A stamp taken then does not prove
// the content unchanged later; one taken after the file had aged past the step does.
bool StampSettled(std::string_view stamp) {
  constexpr int64_t kStepNs = 2'000'000'000;
  size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) return false;
  int64_t mtime = 0;
  std::string_view digits = stamp.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), mtime).ec != std::errc()) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return now - mtime > kStepNs;
}

// Rows an incremental synchronisation rewrites at most; past that the full pass is as cheap.
constexpr size_t kMaxIncrementalRows = 512;

// Fills the slot of catalogue entry i with its folder and fingerprints. True when the entry has
// a row: it names a folder no entry before it named (dirs: those named so far, views into the
// entries).
bool PlaceSlot(Rows& rows, size_t i, const Entry& e, uint64_t revision, uint64_t keyPrint,
               std::unordered_set<std::string_view>& dirs) {
  CachedSlot& slot = rows.slots[i];
  slot.dir = e.directory;
  slot.dirHash = HashText(e.directory);
  slot.print = EntryPrint(ViewOf(e));
  slot.keyPrint = keyPrint;
  slot.revision = revision;
  if (e.directory.empty()) return false;
  if (!dirs.insert(e.directory).second) {
    rows.repeated = true;
    return false;
  }
  return true;
}

}  // namespace

// What one catalogue entry becomes in the cache: the row of articles and the link keys it
// claims. Shared by the full and the incremental synchronisation, so both write the same rows.
struct Cache::BuiltRow {
  std::string sourceKey, published, source, tags;
  int64_t words = 0;
  bool images = false;
  std::set<std::string> keys;
  MetaRow meta;
};

Cache::BuiltRow Cache::BuildRow(const Entry& e, const fs::path& abs,
                                const std::vector<std::string>& catalogueKeys,
                                const std::map<std::string, MetaRow>& previous) const {
  BuiltRow b;
  b.meta = LoadMetaRow(e.directory, abs, previous);
  const MetaRow& row = b.meta;
  using Text = MetaRow::Text;
  const std::string_view sourceKey = row.Get(Text::SourceKey);
  std::error_code ec;
  b.images = row.hasImages || fs::is_directory(abs / "images", ec);
  b.sourceKey = sourceKey.empty() ? textutil::SourceKey(e.url) : std::string(sourceKey);
  b.words = e.wordCount != 0 ? e.wordCount : row.wordCount;
  b.published = row.Get(Text::Published);
  b.source = row.Get(Text::Source);
  b.tags = row.Get(Text::Tags);
  auto addVariants = [&](std::string_view link) {
    for (auto& k : textutil::KeyVariants(link)) {
      if (UsableKey(k)) b.keys.insert(k);
    }
  };
  addVariants(e.url);
  addVariants(row.Get(Text::OriginalURL));
  addVariants(row.Get(Text::URL));
  if (UsableKey(sourceKey)) b.keys.insert(std::string(sourceKey));
  for (const auto& k : catalogueKeys) addVariants(k);
  return b;
}

namespace {

constexpr std::string_view kInsertArticle =
    "INSERT INTO articles(id,seq,title,author,category,directory,url,source,source_key,word_count,"
    "collected_at,published,has_images,summary,tags,stamp) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertKey = "INSERT OR IGNORE INTO url_keys(key,article_id) VALUES(?,?)";
constexpr std::string_view kInsertClaim = "INSERT INTO url_key_claims(key,article_id) VALUES(?,?)";

}  // namespace

Status Cache::WriteRow(sqlitex::Conn& conn, sqlitex::Stmt& insertArticle, sqlitex::Stmt& insertKey,
                       sqlitex::Stmt* insertClaim, const Entry& e, const BuiltRow& b, const std::string& id,
                       int64_t position, const std::string& stamp) {
  insertArticle.Reset();
  auto bound = insertArticle.BindAll(id, position, e.title, e.author, e.category, e.directory, e.url,
                                     b.source, b.sourceKey, b.words, e.collectedAt, b.published,
                                     b.images ? 1 : 0, e.summary, b.tags, stamp);
  if (bound) bound = insertArticle.Exec();
  if (!bound) return WrapFail(bound.error(), "insert article {:?}", e.directory);
  for (const auto& key : b.keys) {
    insertKey.Reset();
    TRY(insertKey.BindAll(key, id));
    TRY(insertKey.Exec());
    // The key belongs to an earlier row; the claim is kept for the rows in memory.
    if (insertClaim && conn.Changes() == 0) {
      insertClaim->Reset();
      TRY(insertClaim->BindAll(key, id));
      TRY(insertClaim->Exec());
    }
  }
  return Ok();
}

Status Cache::SyncWith(bool force) {
  WriteGate::Turn turn(gate_, WriteGate::Priority::Write);
  MutexLock lock(syncMu_);
  return SyncAllLocked(force);
}

bool Cache::StampUnchanged(const std::string& fileStamp, const fs::path& catalogue) {
  if (fileStamp.empty() || fileStamp != idxStat_) return false;
  // A stamp taken soon after a write does not tell a later rewrite apart (see StampSettled).
  // After this process's own write it need not: the file it wrote is still there while its
  // inode (another writer's replacement has its own) and its change time (which a rewrite in
  // place moves, short of one within the same clock step as the write) are as it left them.
  return idxStatSettled_ || (!ownWrite_.empty() && ownWrite_ == FileIdentity(catalogue));
}

bool Cache::KeepSameContent(const std::string& fileStamp, const std::string& hash) {
  if (hash != MetaGet("index_hash")) return false;
  // Rows another process brought in step are counted again.
  if (fileStamp != idxStat_) {
    MutexLock tally(talliesMu_);
    tallies_.reset();
  }
  idxStat_ = fileStamp;
  idxStatSettled_ = StampSettled(fileStamp);
  return true;
}

Status Cache::SyncAllLocked(bool force) {
  auto db = TRY(Handle());
  fs::path catalogue = root_ / kCatalogueFile;
  std::string fileStamp = CatalogueStamp();
  if (!force && StampUnchanged(fileStamp, catalogue)) return Ok();
  ownWrite_.clear();

  std::string content;
  bool exists = fs::exists(catalogue);
  if (exists) {
    content = TRY(ReadFile(catalogue));
    ++catalogueReads_;
  }
  std::string hash = textutil::GitBlobID(content);
  if (!force && KeepSameContent(fileStamp, hash)) return Ok();

  auto start = Clock::now();
  Index index = exists ? TRY(ParseIndexFile(content)) : NewIndex();
  std::vector<Entry> entries = index.Entries();
  std::map<std::string, std::vector<std::string>> keysByDir;
  for (auto& [key, dir] : index.URLKeyTargets()) keysByDir[dir].push_back(key);
  KeyPrintMap keyPrints = KeyPrints(index);

  // The folders are read on a few threads before the write begins: on a large library their
  // metadata files are most of the time a synchronisation takes.
  std::vector<std::optional<Result<fs::path>>> folders(entries.size());
  std::vector<std::optional<BuiltRow>> built(entries.size());
  const std::vector<std::string> noKeys;
  // The readers run while this synchronisation holds syncMu_ and waits for them.
  const std::map<std::string, MetaRow>* previous = &metaRows_;
  ForEachParallel(entries.size(), kReadThreads, [&](size_t i) {
    const Entry& e = entries[i];
    if (e.directory.empty()) return;
    folders[i] = SafeDir(e.directory);
    if (!*folders[i]) return;
    auto keys = keysByDir.find(e.directory);
    built[i] = BuildRow(e, **folders[i], keys == keysByDir.end() ? noKeys : keys->second, *previous);
  });

  synced_.reset();
  auto conn = TRY(db->pool->Acquire());
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  // Read inside the write transaction, so an index pass committing meanwhile cannot have its
  // stamps replaced by older ones.
  std::unordered_map<std::string, std::string> stamps = TRY(StampsByID(*conn));
  TRY(conn->Run("DELETE FROM articles"));
  TRY(conn->Run("DELETE FROM url_keys"));
  TRY(conn->Run("DELETE FROM url_key_claims"));
  TRY(conn->Run("DELETE FROM meta WHERE key=?", kClaimsKey));
  auto insertArticle = TRY(conn->Prepare(kInsertArticle));
  auto insertKey = TRY(conn->Prepare(kInsertKey));
  auto insertClaim = TRY(conn->Prepare(kInsertClaim));

  auto rows = std::make_shared<Rows>();
  rows->slots.resize(entries.size());
  std::map<std::string, MetaRow> metas;
  std::unordered_set<std::string_view> dirs;
  std::unordered_map<std::string, int> bases;  // identifier base -> rows numbered from it so far
  int64_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The catalogue parsed here goes with this synchronisation: no later one has its revisions.
    if (!PlaceSlot(*rows, i, e, 0, KeyPrintOf(keyPrints, HashText(e.directory)), dirs)) continue;
    CachedSlot& slot = rows->slots[i];
    if (const auto& abs = *folders[i]; !abs) {
      log_.Warn("article folder refused", {{"dir", e.directory}, {"err", abs.error()}});
      continue;
    }
    BuiltRow b = std::move(*built[i]);
    std::string base = IDBase(e);
    slot.id = NumberedID(base, ++bases[base]);
    auto stamp = stamps.find(slot.id);
    TRY(WriteRow(*conn, insertArticle, insertKey, &insertClaim, e, b, slot.id, static_cast<int64_t>(i + 1),
                 stamp == stamps.end() ? std::string() : stamp->second));
    if (stamp != stamps.end()) stamps.erase(stamp);
    for (const auto& k : b.keys) slot.claims.push_back(HashText(k));
    metas[e.directory] = std::move(b.meta);
    ++count;
  }
  // Identifiers no row has any more: their full-text rows would answer searches for nobody.
  for (const auto& [id, stamp] : stamps) TRY(cache::DropSearchRows(*conn, id));
  TRY(conn->Run("INSERT INTO meta(key,value) VALUES(?,'1')", kClaimsKey));
  TRY(NewRowsVersion(*conn, nullptr));
  TRY(CommitRecount(tx));

  metaRows_ = std::move(metas);
  rows->claims = CountClaims(rows->slots);
  rows->keyPrints = std::move(keyPrints);
  rows->count = count;
  synced_ = std::move(rows);
  idxStat_ = fileStamp;
  idxStatSettled_ = StampSettled(fileStamp);
  MetaSet("index_hash", hash);
  Emit("library.synced", {{"count", count}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_.Write(ms > 500 ? logx::Level::Info : logx::Level::Debug, "library cache rebuilt",
             {{"articles", count}, {"forced", force}, {"ms", static_cast<int64_t>(ms)}});
  return Ok();
}

void Cache::LoadCacheRows(const Index& loaded, const std::string& stamp) {
  MutexLock lock(syncMu_);
  if (synced_ || stamp.empty() || stamp != idxStat_ || MetaGet(kClaimsKey) != "1") return;
  auto built = [&]() -> Result<std::shared_ptr<Rows>> {
    auto db = TRY(Handle());
    auto conn = TRY(db->pool->Acquire());
    // One read transaction, so the rows and their keys are of the same synchronisation.
    TRY(conn->Exec("BEGIN"));
    ScopeExit end([&c = *conn] { (void)c.Exec("COMMIT"); });
    std::unordered_map<std::string, std::string> idByDir;
    {
      auto st = TRY(conn->Query("SELECT directory, id FROM articles"));
      while (TRY(st.Step())) idByDir.emplace(st.Text(0), st.Text(1));
    }
    std::unordered_map<std::string, std::vector<uint64_t>> claimsByID;
    {
      auto st = TRY(conn->Query(
          "SELECT key, article_id FROM url_keys UNION ALL SELECT key, article_id FROM url_key_claims"));
      while (TRY(st.Step())) claimsByID[st.Text(1)].push_back(HashText(st.Text(0)));
    }
    std::vector<Entry> entries = loaded.Entries();
    std::vector<uint64_t> revisions = loaded.Revisions();
    auto rows = std::make_shared<Rows>();
    rows->mark = loaded.Mark();
    rows->keyPrints = KeyPrints(loaded);
    rows->urlRevision = loaded.URLRevision();
    rows->slots.resize(entries.size());
    std::unordered_set<std::string_view> dirs;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (!PlaceSlot(*rows, i, e, revisions[i], KeyPrintOf(rows->keyPrints, HashText(e.directory)), dirs))
        continue;
      CachedSlot& slot = rows->slots[i];
      auto it = idByDir.find(e.directory);
      if (it == idByDir.end()) continue;
      slot.id = it->second;
      if (auto c = claimsByID.find(slot.id); c != claimsByID.end()) slot.claims = std::move(c->second);
      ++rows->count;
    }
    if (static_cast<size_t>(rows->count) != idByDir.size())
      return Fail("cache rows do not follow the catalogue");
    rows->claims = CountClaims(rows->slots);
    return rows;
  }();
  if (!built) {
    log_.Debug("library cache rows not loaded", {{"err", built.error()}});
    return;
  }
  synced_ = std::move(*built);
}

// A write's change to the rows, followed row by row. Entries [0, a) and those past newEnd are
// kept in place (past oldEnd among the old slots); the old slots [a, oldEnd) are gone and the new
// entries [a, newEnd) are new.
struct Cache::RowChange {
  // A row to write: the new entry at pos, and its row unless it has none.
  struct Planned {
    size_t pos;
    Entry entry;
    CachedSlot slot;
    std::optional<BuiltRow> row;
    std::string base;  // of its identifier, when it has a row
  };

  // A new entry whose row is written again: its object's revision, folder (a view into the
  // catalogue or the old slots, until they change) and fingerprints.
  struct Changed {
    size_t pos;
    uint64_t revision;
    std::string_view dir;
    uint64_t print;
    uint64_t keyPrint;
  };

  size_t n = 0;
  // The index's changes the rows follow after this one.
  Index::ChangeMark mark;
  // The revisions of the new entries: every one (walked), or those of the entries the index
  // changed since the rows were made (by position; the others kept theirs).
  bool walked = true;
  std::vector<uint64_t> revisions;
  std::vector<std::pair<size_t, uint64_t>> revised;
  // The link keys' fingerprints per folder now: all of them (whole), or those of the folders
  // whose keys changed since the rows' revision of "url_index" (urlRevision now).
  KeyPrintMap keysNow;
  bool whole = false;
  uint64_t urlRevision = 0;
  size_t a = 0;
  size_t oldEnd = 0;
  size_t newEnd = 0;
  std::vector<Changed> changed;  // new entries whose row is written again, by position
  std::vector<size_t> dropped;   // old slots whose rows go
  std::vector<Planned> planned;  // the new rows, built before anything is written

  // Whether new entry i is kept in place, and its old slot then.
  bool Kept(size_t i) const { return i < a || i >= newEnd; }
  size_t OldSlot(size_t i, size_t m) const { return i < a ? i : i - n + m; }

  // The link keys naming each folder: the rows' fingerprints followed through the logged changes,
  // or all of them counted again without a log. Gives the folders whose keys changed.
  template <typename Log>
  std::vector<std::string_view> FollowKeys(const Rows& rows, const Index& index, const Log& logged) {
    urlRevision = index.URLRevision();
    whole = !logged;
    std::vector<std::string_view> keyed;
    if (whole) {
      keysNow = KeyPrints(index);
      return keyed;
    }
    for (const auto& c : *logged) {
      uint64_t h = HashText(c.key);
      for (const std::string& d : {std::cref(c.before), std::cref(c.after)}) {
        if (d.empty()) continue;
        keyed.push_back(d);
        const uint64_t dirHash = HashText(d);
        if (!keysNow.Find(dirHash)) keysNow[dirHash] = KeyPrintOf(rows.keyPrints, dirHash);
        keysNow[dirHash] ^= h;
      }
    }
    return keyed;
  }

  // Finds the entries that differ from the rows; the reason to compare everything instead when
  // there are too many or a folder is named twice. When the index tells which entries it changed
  // since the rows were made, only those are looked at, with the entries of the folders the
  // write touched or whose link keys changed; else every entry is.
  std::optional<std::string_view> Compare(const Rows& rows, const Index& index,
                                          const std::unordered_set<std::string>& folders) {
    const size_t m = rows.slots.size();
    n = index.Len();
    mark = index.Mark();

    // The link keys naming each folder: the rows' fingerprints followed through the changes the
    // catalogue logged since, or all of them counted again when those do not lead here.
    auto logged = rows.urlRevision == 0 ? std::nullopt : index.URLKeyChangesSince(rows.urlRevision);
    // The folders whose keys changed, for the entries to look at.
    const std::vector<std::string_view> keyed = FollowKeys(rows, index, logged);
    auto keyPrintOf = [&](uint64_t dirHash) {
      if (const uint64_t* print = keysNow.Find(dirHash)) return *print;
      return whole ? 0 : KeyPrintOf(rows.keyPrints, dirHash);
    };
    // An unchanged entry is read from its slot unless its folder is one of these: touched by the
    // write, or named by keys that changed.
    const std::unordered_set<std::string_view> touched(folders.begin(), folders.end());
    std::unordered_set<uint64_t> look;
    for (std::string_view d : touched) look.insert(HashText(d));
    if (!whole)
      for (const auto& [dirHash, print] : keysNow) look.insert(dirHash);

    std::optional<std::vector<size_t>> at;
    if (!whole && !touched.contains("")) at = index.ChangedSince(rows.mark);
    walked = !at;
    auto revisionAt = [&](size_t i) { return walked ? revisions[i] : index.RevisionAt(i); };
    auto unchanged = [&](size_t i, size_t old) {
      uint64_t r = revisionAt(i);
      return r != 0 && r == rows.slots[old].revision;
    };
    auto sameFolder = [&](size_t i, size_t old) {
      return unchanged(i, old) || rows.slots[old].dir == index.ViewAt(i).directory;
    };

    // The entries kept in place at either end; those between were removed or added. An entry
    // the index did not change keeps its folder in place, so the ends are found among the ones
    // it changed, unless a folder changed and entries were added or removed too.
    bool ends = false;
    if (at && n >= m) {
      auto moved = [&](size_t i) { return i < m && !sameFolder(i, i); };
      auto first = std::find_if(at->begin(), at->end(), moved);
      if (first == at->end()) {
        a = oldEnd = m;
        newEnd = n;
        ends = true;
      } else if (n == m) {
        // Only in place: the first and last entries whose folder changed bound the ones between.
        a = *first;
        oldEnd = newEnd = *std::find_if(at->rbegin(), at->rend(), moved) + 1;
        ends = true;
      }
    }
    if (!ends) {
      walked = true;
      revisions = index.Revisions();
      a = 0;
      while (a < m && a < n && sameFolder(a, a)) ++a;
      size_t b = 0;
      while (b < m - a && b < n - a && sameFolder(n - 1 - b, m - 1 - b)) ++b;
      oldEnd = m - b;
      newEnd = n - b;
    }
    if ((oldEnd - a) + (newEnd - a) > kMaxIncrementalRows) return "many entries moved";

    auto lookAt = [&](size_t i) {
      std::string_view dir;
      uint64_t print = 0;
      const CachedSlot* s = Kept(i) ? &rows.slots[OldSlot(i, m)] : nullptr;
      if (s && unchanged(i, OldSlot(i, m))) {
        dir = s->dir;
        print = s->print;
        if (!whole && !look.contains(s->dirHash)) return;
      } else {
        EntryView e = index.ViewAt(i);
        dir = e.directory;
        print = EntryPrint(e);
      }
      uint64_t keyPrint = keyPrintOf(HashText(dir));
      if (!s || s->print != print || s->keyPrint != keyPrint || touched.contains(dir))
        changed.push_back(
            {.pos = i, .revision = revisionAt(i), .dir = dir, .print = print, .keyPrint = keyPrint});
    };
    if (walked) {
      for (size_t i = 0; i < n; ++i) lookAt(i);
    } else {
      // The entries between the kept ends, those the index changed, and those whose folder is
      // looked at (an unchanged one keeps its folder, so it is found by it).
      std::vector<size_t> each(*at);
      for (size_t i = a; i < newEnd; ++i) each.push_back(i);
      for (std::string_view d : touched) {
        if (int64_t i = index.FindByDirectory(d); i >= 0) each.push_back(static_cast<size_t>(i));
      }
      for (std::string_view d : keyed) {
        if (int64_t i = index.FindByDirectory(d); i >= 0) each.push_back(static_cast<size_t>(i));
      }
      std::sort(each.begin(), each.end());
      each.erase(std::unique(each.begin(), each.end()), each.end());
      for (size_t i : each) lookAt(i);
      for (size_t i : *at) revised.emplace_back(i, index.RevisionAt(i));
    }
    if (changed.size() > kMaxIncrementalRows) return "many entries changed";
    return DropOldRows(rows);
  }

  // The old slots whose rows go (the removed ones and the old rows of the changed kept entries);
  // the reason to compare everything when a folder would be named twice.
  std::optional<std::string_view> DropOldRows(const Rows& rows) {
    const size_t m = rows.slots.size();
    for (size_t i = a; i < oldEnd; ++i) dropped.push_back(i);
    for (const Changed& c : changed) {
      if (c.pos < a)
        dropped.push_back(c.pos);
      else if (c.pos >= newEnd)
        dropped.push_back(c.pos - n + m);
    }
    // A folder named twice makes the first of them the only row; following that row by row is
    // not worth it. The new entries' folders are new unless a kept slot names one: the slots
    // [a, oldEnd) go, and a kept entry keeps its folder.
    std::unordered_set<std::string_view> newDirs;
    std::unordered_set<uint64_t> newHashes;
    for (const Changed& c : changed) {
      if (c.pos < a || c.pos >= newEnd || c.dir.empty()) continue;
      if (!newDirs.insert(c.dir).second) return "folder named twice";
      newHashes.insert(HashText(c.dir));
    }
    if (newDirs.empty()) return std::nullopt;
    uint64_t filter = 0;  // a bit per new folder's hash, to pass over most slots at once
    for (uint64_t h : newHashes) filter |= uint64_t{1} << (h & 63);
    auto named = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        const CachedSlot& s = rows.slots[i];
        if (((filter >> (s.dirHash & 63)) & 1) && newHashes.contains(s.dirHash) && newDirs.contains(s.dir))
          return true;
      }
      return false;
    };
    if (named(0, a) || named(oldEnd, m)) return "folder named twice";
    return std::nullopt;
  }

  // Identifiers and link keys: a row-by-row change is exact only while every identifier base
  // and every link key it touches belongs to at most one row before and after. The reason to
  // compare everything when one is shared; else each planned row takes its base as identifier.
  std::optional<std::string_view> AssignIDs(const Rows& rows) {
    std::unordered_map<std::string_view, int> baseDelta;
    std::unordered_map<uint64_t, int> claimDelta;
    for (size_t i : dropped) {
      const CachedSlot& s = rows.slots[i];
      if (s.id.empty()) continue;
      --baseDelta[BaseOf(s.id)];
      for (uint64_t h : s.claims) --claimDelta[h];
    }
    for (const auto& p : planned) {
      if (!p.row) continue;
      ++baseDelta[p.base];
      for (uint64_t h : p.slot.claims) ++claimDelta[h];
    }
    // The rows numbered from each base touched: one walk over the slots, most of them passed
    // over on a bit of their base's last characters alone.
    std::unordered_map<std::string_view, int> baseBefore;
    auto bit = [](std::string_view base) {
      uint64_t mix = base.size();
      for (size_t i = base.size() > 4 ? base.size() - 4 : 0; i < base.size(); ++i)
        mix = mix * 131 + static_cast<unsigned char>(base[i]);
      return uint64_t{1} << (mix & 63);
    };
    uint64_t filter = 0;
    for (const auto& [base, delta] : baseDelta) {
      baseBefore.emplace(base, 0);
      filter |= bit(base);
    }
    if (!baseBefore.empty()) {
      for (const CachedSlot& s : rows.slots) {
        if (s.id.empty()) continue;
        std::string_view base = BaseOf(s.id);
        if (!(filter & bit(base))) continue;
        if (auto it = baseBefore.find(base); it != baseBefore.end()) ++it->second;
      }
    }
    for (const auto& [base, delta] : baseDelta) {
      int before = baseBefore[base];
      if (before > 1 || before + delta > 1) return "shared identifier";
    }
    for (const auto& [h, delta] : claimDelta) {
      const int* claimed = rows.claims.Find(h);
      int before = claimed ? *claimed : 0;
      if (before > 1 || before + delta > 1) return "shared link key";
    }
    for (auto& p : planned) {
      if (p.row) p.slot.id = p.base;
    }
    return std::nullopt;
  }
};

std::optional<std::string_view> Cache::PlanRowChange(const Rows& rows, const Index& index,
                                                     const std::vector<std::string>& touched,
                                                     RowChange& change) {
  std::unordered_set<std::string> folders = TouchedFolders(touched);
  if (auto why = change.Compare(rows, index, folders)) return why;

  // The new rows, built before anything is written.
  change.planned.reserve(change.changed.size());
  std::vector<std::string> noKeys;
  std::map<std::string, std::vector<std::string>> keysByDir;
  for (const auto& c : change.changed) {
    if (c.dir.empty() || keysByDir.contains(std::string(c.dir))) continue;
    if (auto keys = index.URLKeysNaming(c.dir); !keys.empty()) keysByDir.emplace(c.dir, std::move(keys));
  }
  std::map<std::string, MetaRow> none;
  for (const auto& c : change.changed) {
    RowChange::Planned p{.pos = c.pos, .entry = index.EntryAt(c.pos)};
    const Entry& e = p.entry;
    p.slot = {.dir = e.directory,
              .dirHash = HashText(e.directory),
              .print = c.print,
              .keyPrint = c.keyPrint,
              .revision = c.revision};
    if (!e.directory.empty()) {
      if (auto abs = SafeDir(e.directory)) {
        auto keys = keysByDir.find(e.directory);
        // A folder the write touched has its metadata read again whatever its stamp says.
        p.row = BuildRow(e, *abs, keys == keysByDir.end() ? noKeys : keys->second,
                         folders.contains(e.directory) ? none : metaRows_);
        p.base = IDBase(e);
        for (const auto& k : p.row->keys) p.slot.claims.push_back(HashText(k));
      } else {
        log_.Warn("article folder refused", {{"dir", e.directory}, {"err", abs.error()}});
      }
    }
    change.planned.push_back(std::move(p));
  }
  return change.AssignIDs(rows);
}

Status Cache::WriteRowChange(const Rows& rows, const RowChange& change) {
  const size_t m = rows.slots.size();
  const size_t n = change.n;
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  std::unordered_map<std::string, std::string> stamps;  // of the rows dropped, by identifier
  std::vector<Tallies::Row> gone, added;
  // A row's place is its entry's position from 1: the rows of the kept entries past the change
  // move with them.
  RowChangeRecord record;
  record.move.after = static_cast<int64_t>(change.a);
  record.move.by = static_cast<int64_t>(n) - static_cast<int64_t>(m);
  {
    auto stampOf = TRY(conn->Prepare("SELECT stamp, category, title, author, tags FROM articles WHERE id=?"));
    auto dropKeys = TRY(conn->Prepare("DELETE FROM url_keys WHERE article_id=?"));
    auto dropRow = TRY(conn->Prepare("DELETE FROM articles WHERE id=?"));
    for (size_t i : change.dropped) {
      const CachedSlot& s = rows.slots[i];
      if (s.id.empty()) continue;
      record.move.gone.push_back(static_cast<int64_t>(i + 1));
      stampOf.Reset();
      TRY(stampOf.BindAll(s.id));
      if (TRY(stampOf.Step())) {
        stamps[s.id] = stampOf.Text(0);
        gone.push_back({s.id, stampOf.Text(1), stampOf.Text(2), stampOf.Text(3), stampOf.Text(4)});
      }
      dropKeys.Reset();
      TRY(dropKeys.BindAll(s.id));
      TRY(dropKeys.Exec());
      dropRow.Reset();
      TRY(dropRow.BindAll(s.id));
      TRY(dropRow.Exec());
    }
  }
  if (n != m) {
    TRY(conn->Run("UPDATE articles SET seq=seq+? WHERE seq>?",
                  static_cast<int64_t>(n) - static_cast<int64_t>(m), static_cast<int64_t>(change.a)));
  }
  {
    auto insertArticle = TRY(conn->Prepare(kInsertArticle));
    auto insertKey = TRY(conn->Prepare(kInsertKey));
    for (const auto& p : change.planned) {
      if (!p.row) continue;
      auto stamp = stamps.find(p.slot.id);
      TRY(WriteRow(*conn, insertArticle, insertKey, nullptr, p.entry, *p.row, p.slot.id,
                   static_cast<int64_t>(p.pos + 1), stamp == stamps.end() ? std::string() : stamp->second));
      if (stamp != stamps.end()) stamps.erase(stamp);
      const Entry& e = p.entry;
      added.push_back({p.slot.id, e.category, e.title, e.author, p.row->tags});
      record.added.push_back(static_cast<int64_t>(p.pos + 1));
    }
  }
  for (const auto& [id, stamp] : stamps) TRY(cache::DropSearchRows(*conn, id));
  std::sort(record.move.gone.begin(), record.move.gone.end());
  record.to = TRY(NewRowsVersion(*conn, &record.from));
  return CommitRows(tx, gone, added, std::move(record));
}

void Cache::ApplyRowChange(Rows& rows, RowChange& change) {
  // The claims change by their sum: a row written again keeps most of its link keys, and each
  // key dropped and added back would move every pair past it twice.
  std::unordered_map<uint64_t, int> claimDelta;
  for (size_t i : change.dropped) {
    CachedSlot& s = rows.slots[i];
    if (!s.id.empty()) {
      --rows.count;
      for (uint64_t h : s.claims) --claimDelta[h];
      metaRows_.erase(s.dir);
    }
  }
  // The slots between the kept ends make way for the new ones (in place, as many as there are
  // of both); the kept ones take the revisions their entries have now.
  const size_t gone = change.oldEnd - change.a;
  const size_t made = change.newEnd - change.a;
  const size_t kept = std::min(gone, made);
  auto slots = rows.slots.begin() + static_cast<std::ptrdiff_t>(change.a);
  std::fill(slots, slots + static_cast<std::ptrdiff_t>(kept), CachedSlot{});
  rows.slots.erase(slots + static_cast<std::ptrdiff_t>(kept), slots + static_cast<std::ptrdiff_t>(gone));
  // Grown by a little at a time: a vector grown by insert doubles, and a large library's slots
  // would then hold room for as many again for as long as the rows are kept.
  if (size_t need = rows.slots.size() + (made - kept); need > rows.slots.capacity())
    rows.slots.reserve(need + std::max<size_t>(64, need / 64));
  rows.slots.insert(rows.slots.begin() + static_cast<std::ptrdiff_t>(change.a + kept), made - kept,
                    CachedSlot{});
  if (change.walked) {
    for (size_t i = 0; i < change.n; ++i) rows.slots[i].revision = change.revisions[i];
  } else {
    for (auto [i, revision] : change.revised) rows.slots[i].revision = revision;
  }
  rows.mark = change.mark;
  if (change.whole) {
    rows.keyPrints = std::move(change.keysNow);
  } else {
    for (auto [dirHash, print] : change.keysNow) {
      if (print == 0) {
        rows.keyPrints.Erase(dirHash);
      } else {
        rows.keyPrints[dirHash] = print;
      }
    }
  }
  rows.urlRevision = change.urlRevision;
  for (auto& p : change.planned) {
    if (p.row) {
      ++rows.count;
      for (uint64_t h : p.slot.claims) ++claimDelta[h];
      metaRows_[p.slot.dir] = std::move(p.row->meta);
    }
    rows.slots[p.pos] = std::move(p.slot);
  }
  for (auto [h, delta] : claimDelta) {
    if (delta == 0) continue;
    if ((rows.claims[h] += delta) == 0) rows.claims.Erase(h);
  }
}

Status Cache::SyncAfterWrite(const Index& index, const std::string& hash,
                             const std::vector<std::string>& touched, const std::string& loadedStamp) {
  WriteGate::Turn turn(gate_, WriteGate::Priority::Write);
  MutexLock lock(syncMu_);
  auto full = [&](std::string_view why) REQUIRES(syncMu_) {
    log_.Debug("library cache full sync after write", {{"why", std::string(why)}});
    return SyncAllLocked(true);
  };
  if (!synced_) return full("no rows in memory");
  if (synced_->repeated) return full("folder named twice");
  if (loadedStamp.empty() || loadedStamp != idxStat_) return full("catalogue changed outside");
  auto start = Clock::now();
  RowChange change;
  if (auto why = PlanRowChange(*synced_, index, touched, change)) return full(*why);

  // Until the rows are written the ones in memory are not to be trusted: a failure from here
  // leaves none, and the next write compares everything.
  std::shared_ptr<Rows> held = std::exchange(synced_, nullptr);
  TRY(WriteRowChange(*held, change));
  // The rows in memory follow the cache.
  ApplyRowChange(*held, change);
  synced_ = std::move(held);

  idxStat_ = CatalogueStamp();
  idxStatSettled_ = StampSettled(idxStat_);
  if (!hash.empty()) {
    MetaSet("index_hash", hash);
    ownWrite_ = FileIdentity(root_ / kCatalogueFile);
  }
  Emit("library.synced", {{"count", synced_->count}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_.Debug("library cache synced after write", {{"rows", static_cast<int64_t>(change.planned.size())},
                                                  {"walked", change.walked},
                                                  {"ms", static_cast<int64_t>(ms)}});
  return Ok();
}

bool Cache::ReleaseRows() {
  std::shared_ptr<Rows> held;
  std::map<std::string, MetaRow> metas;
  {
    MutexLock lock(syncMu_);
    held = std::exchange(synced_, nullptr);
    // What the folders' metadata said spares a full synchronisation reading every file again;
    // a quiet library does not need it, and at tens of thousands of articles it is as large as
    // the rows.
    metas.swap(metaRows_);
  }
  return held != nullptr || !metas.empty();
}

// ---- versions of the rows ----

std::string Cache::RowsVersion() { return MetaGet(kRowsVersionKey); }

std::optional<std::vector<int64_t>> Cache::WrittenSince(std::string_view since, std::string_view now,
                                                        std::vector<RowMove>& moves) {
  if (since.empty() || now.empty()) return std::nullopt;
  MutexLock lock(changesMu_);
  std::vector<int64_t> written, next;
  size_t i = 0;
  while (i < changes_.size() && changes_[i].from != since) ++i;
  for (std::string_view at = since; at != now; ++i) {
    if (i >= changes_.size() || changes_[i].from != at) return std::nullopt;
    const RowChangeRecord& r = changes_[i];
    next.clear();
    for (int64_t place : written) {
      if (std::binary_search(r.move.gone.begin(), r.move.gone.end(), place)) continue;
      next.push_back(place > r.move.after ? place + r.move.by : place);
    }
    next.insert(next.end(), r.added.begin(), r.added.end());
    std::sort(next.begin(), next.end());
    written.swap(next);
    moves.push_back(r.move);
    at = r.to;
  }
  return written;
}

namespace {

constexpr std::string_view kTrainingColumns = "seq, category, title, summary, tags, author, source";

// A training row with its own copies of the texts.
struct OwnedTrainingRow {
  int64_t seq = 0;
  std::string category, title, summary, tags, author, source;

  explicit OwnedTrainingRow(const sqlitex::Stmt& st)
      : seq(st.Int(0)),
        category(st.Text(1)),
        title(st.Text(2)),
        summary(st.Text(3)),
        tags(st.Text(4)),
        author(st.Text(5)),
        source(st.Text(6)) {}
  TrainingRow View() const { return {category, title, summary, tags, author, source, seq}; }
};

}  // namespace

Status Cache::EachTrainingRowSince(std::string_view since,
                                   const std::function<void(const TrainingRead&)>& begin,
                                   const std::function<void(const TrainingRow&)>& fn) {
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  // One read transaction, so the rows are those of the version read.
  TRY(conn->Exec("BEGIN"));
  ScopeExit end([&c = *conn] { (void)c.Exec("COMMIT"); });
  TrainingRead read;
  {
    auto st = TRY(conn->Query("SELECT value FROM meta WHERE key=?", kRowsVersionKey));
    if (TRY(st.Step())) read.version = st.Text(0);
  }
  if (auto written = WrittenSince(since, read.version, read.moves)) {
    // Read before begin is told anything: a row that is not where the changes put it makes
    // every row read instead.
    std::vector<OwnedTrainingRow> rows;
    rows.reserve(written->size());
    auto st = TRY(conn->Prepare(fmt::format("SELECT {} FROM articles WHERE seq=?", kTrainingColumns)));
    for (int64_t place : *written) {
      st.Reset();
      TRY(st.BindAll(place));
      if (!TRY(st.Step())) break;
      rows.emplace_back(st);
    }
    if (rows.size() == written->size()) {
      read.whole = false;
      begin(read);
      for (const OwnedTrainingRow& r : rows) fn(r.View());
      return Ok();
    }
    log_.Warn("library cache rows not where their changes put them", {{"since", std::string(since)}});
    read.moves.clear();
  }
  begin(read);
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM articles ORDER BY seq ASC", kTrainingColumns)));
  while (TRY(st.Step()))
    fn({st.TextView(1), st.TextView(2), st.TextView(3), st.TextView(4), st.TextView(5), st.TextView(6),
        st.Int(0)});
  return Ok();
}

// ---- change token ----

std::string Cache::Version() {
  int64_t n = 0, m = 0;
  std::string last, counts;
  if (auto db = Handle()) {
    if (auto conn = (*db)->pool->Acquire()) {
      auto& c = **conn;
      if (auto st = c.Query("SELECT COUNT(*), COALESCE(MAX(seq),0) FROM articles");
          st && st->Step().value_or(false)) {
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

}  // namespace orvane::library::cache
