#include "library/cache/hot_terms.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <unordered_map>

#include "base/scope_exit.h"
#include "library/cache/parallel.h"

namespace orvane::library::cache {

namespace {

Result<fts5_api*> FtsAPI(sqlitex::Conn& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.Raw(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
    return Fail("full-text interface: {}", sqlite3_errmsg(conn.Raw()));
  }
  sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(raw);
  sqlite3_finalize(raw);
  if (api == nullptr) return Fail("full-text interface missing");
  return api;
}

}  // namespace

class FtsTokenizer {
 public:
  static Result<FtsTokenizer> Open(sqlitex::Conn& conn) {
    fts5_api* api = TRY(FtsAPI(conn));
    FtsTokenizer t;
    void* user = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user, &t.module_) != SQLITE_OK)
      return Fail("tokenizer missing");
    if (t.module_.xCreate(user, nullptr, 0, &t.tokenizer_) != SQLITE_OK) return Fail("tokenizer failed");
    return t;
  }

  FtsTokenizer(FtsTokenizer&& other) noexcept
      : module_(other.module_), tokenizer_(std::exchange(other.tokenizer_, nullptr)) {}
  FtsTokenizer& operator=(FtsTokenizer&&) = delete;
  ~FtsTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  // Calls fn(token) for every token of text, in order.
  template <typename Fn>
  Status Tokenize(std::string_view text, int flags, Fn&& fn) {
    auto call = [](void* ctx, int tflags, const char* token, int n, int, int) -> int {
      if ((tflags & FTS5_TOKEN_COLOCATED) == 0)
        (*static_cast<Fn*>(ctx))(std::string_view(token, static_cast<size_t>(n)));
      return SQLITE_OK;
    };
    int rc = module_.xTokenize(tokenizer_, &fn, flags, text.data(), static_cast<int>(text.size()), call);
    if (rc != SQLITE_OK) return Fail("tokenize: {}", sqlite3_errstr(rc));
    return Ok();
  }

 private:
  FtsTokenizer() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

namespace {

constexpr std::string_view kStatsKey = "hot_stats";
// The same totals as kept by the writers that keep the full lists: a program from before them
// keeps only the others, and the lists it left behind are then known to be stale.
constexpr std::string_view kFullKey = "hot_full";

// The tokenizer the full-text table was declared with, taken from the connection so the lists
// see exactly the words the table indexes (case and accent folding included).
// The key a one-character prefix search uses: the token's first character and a star, which
// no token contains.
std::string PrefixKey(std::string_view token) {
  auto lead = static_cast<unsigned char>(token[0]);
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::string(token.substr(0, std::min(n, token.size()))) + "*";
}

// The key of two tokens side by side, which a two-token phrase search matches; tokens hold
// no spaces.
std::string PairKey(std::string_view first, std::string_view second) {
  std::string key(first);
  key += ' ';
  key += second;
  return key;
}

// Term frequencies and length of one row: by term, by first character, and by pair of
// neighbouring tokens when both are in `pairsOf` (a frequent pair is made of frequent tokens).
struct RowTerms {
  int64_t length = 0;
  std::map<std::string, int64_t> tf;
};

template <typename Set>
Result<RowTerms> CountTerms(FtsTokenizer& tok, std::string_view body, const Set* pairsOf) {
  RowTerms row;
  std::string previous;
  bool previousHot = false;
  TRY(tok.Tokenize(body, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) {
    ++row.length;
    if (token.empty()) {
      previousHot = false;
      return;
    }
    std::string key(token);
    bool hot = pairsOf != nullptr && pairsOf->contains(key);
    if (hot && previousHot) ++row.tf[PairKey(previous, key)];
    ++row.tf[PrefixKey(token)];
    ++row.tf[key];
    previous = std::move(key);
    previousHot = hot;
  }));
  return row;
}

// Row count and token total of the full-text table, as its ranking reads them.
struct FtsTotals {
  int64_t rows = 0;
  int64_t tokens = 0;
  bool operator==(const FtsTotals&) const = default;
};

uint64_t GetVarint(std::string_view data, size_t& at) {
  uint64_t v = 0;
  for (int i = 0; i < 9 && at < data.size(); ++i) {
    auto byte = static_cast<unsigned char>(data[at++]);
    if (i == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return v;
}

Result<FtsTotals> ReadFtsTotals(sqlitex::Conn& conn) {
  auto st = TRY(conn.Query("SELECT block FROM chunks_fts_data WHERE id=1"));
  FtsTotals totals;
  if (!TRY(st.Step())) return totals;
  std::string block = st.Blob(0);
  size_t at = 0;
  totals.rows = static_cast<int64_t>(GetVarint(block, at));
  totals.tokens = static_cast<int64_t>(GetVarint(block, at));
  return totals;
}

Result<std::optional<FtsTotals>> ReadStats(sqlitex::Conn& conn, std::string_view key = kStatsKey) {
  auto st = TRY(conn.Query("SELECT value FROM meta WHERE key=?", key));
  if (!TRY(st.Step())) return std::nullopt;
  FtsTotals totals;
  if (std::sscanf(st.Text(0).c_str(), "%ld %ld", &totals.rows, &totals.tokens) != 2) return std::nullopt;
  return totals;
}

Status WriteStats(sqlitex::Conn& conn, const FtsTotals& totals, std::string_view key = kStatsKey) {
  TRY(conn.Run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
               key, fmt::format("{} {}", totals.rows, totals.tokens)));
  return Ok();
}

double Idf(int64_t rows, int64_t docs) {
  double idf = std::log((static_cast<double>(rows) - static_cast<double>(docs) + 0.5) /
                        (static_cast<double>(docs) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

bool Before(const RankedChunk& a, const RankedChunk& b) {
  return std::tie(a.score, a.id) < std::tie(b.score, b.id);
}

// One phrase's share of a row's rank, as the table's ranking adds it up (larger is better).
// Every ranking here goes through it, so the sums come out bit for bit alike.
double Impact(double idf, double tf, double length, double avgLength) {
  const double k1 = 1.2;
  const double b = 0.75;
  return idf * ((tf * (k1 + 1.0)) / (tf + k1 * (1 - b + b * length / avgLength)));
}

// ---- full lists ----
//
// Besides the shortest rows per frequency, every frequent word and pair of words keeps the
// list of all its rows with their term frequencies, so a query joining several of them is
// ranked from these lists and the rows' lengths instead of by the full-text table, which reads
// the positions of every match. The lists are cut into blocks of kBlockRows row ids, so a
// write rewrites one small block per term, and even the block of a word in every row fits in
// one database page. The rows' lengths are kept the same way, as the list of the empty term,
// which no token is.

constexpr std::string_view kLengthsTerm = "";
constexpr int64_t kBlockRows = 256;

// A row of a full list: the row id and the term's frequency in it (or the row's length).
struct Entry {
  int64_t chunk = 0;
  int64_t value = 0;
};

template <typename Bytes>
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t TakeVarint(std::string_view data, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; at < data.size() && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(data[at++]);
    v |= uint64_t{byte & 0x7FU} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return v;
}

// A block holds its rows in id order, each as the gap from the previous id (the first from the
// block's first id) and the value.
std::string EncodeBlock(int64_t block, const Entry* from, const Entry* to) {
  std::string out;
  int64_t previous = block * kBlockRows;
  for (const Entry* e = from; e != to; ++e) {
    PutVarint(out, static_cast<uint64_t>(e->chunk - previous));
    PutVarint(out, static_cast<uint64_t>(e->value));
    previous = e->chunk;
  }
  return out;
}

void DecodeBlock(int64_t block, std::string_view data, std::vector<Entry>& out) {
  int64_t chunk = block * kBlockRows;
  for (size_t at = 0; at < data.size();) {
    chunk += static_cast<int64_t>(TakeVarint(data, at));
    int64_t value = static_cast<int64_t>(TakeVarint(data, at));
    out.push_back({chunk, value});
  }
}

// Reads a term's full list forward, one row at a time. A row sought in a later block skips the
// rest of the current one, and one a few blocks ahead is found by a seek in the table instead
// of stepping over every block between: a list read for a few scattered rows (the lengths of
// the rows a rare phrase matches) costs a lookup per row, not a walk of the whole list.
class FullCursor {
 public:
  static Result<FullCursor> Open(sqlitex::Conn& conn, const std::string& term) {
    FullCursor c(
        TRY(conn.Prepare("SELECT block, data FROM hot_blocks WHERE term=? AND block>=? ORDER BY block")));
    TRY(c.st_.BindAll(term, int64_t{0}));
    TRY(c.NextBlock(0));
    return c;
  }

  // Moves to the first row at or after `chunk`; false once the list has none.
  Result<bool> SeekTo(int64_t chunk) {
    const int64_t target = chunk / kBlockRows;
    if (valid_ && current_.chunk < chunk && target > block_ + kSeekBlocks) {
      st_.Reset();
      TRY(st_.Bind(2, target));
      TRY(NextBlock(target));
    }
    while (valid_ && current_.chunk < chunk) {
      if (pos_ < data_.size() && target == block_) {
        Decode();
      } else {
        TRY(NextBlock(target));
      }
    }
    return valid_;
  }

  // The next row, or nullopt at the end.
  Result<std::optional<Entry>> Next() {
    if (!valid_) return std::optional<Entry>();
    Entry e = current_;
    if (pos_ < data_.size()) {
      Decode();
    } else {
      TRY(NextBlock(0));
    }
    return std::optional(e);
  }

  const Entry& Current() const { return current_; }

 private:
  // Blocks ahead past which a row is sought rather than stepped to.
  static constexpr int64_t kSeekBlocks = 4;

  explicit FullCursor(sqlitex::Stmt st) : st_(std::move(st)) {}

  void Decode() {
    current_.chunk += static_cast<int64_t>(TakeVarint(data_, pos_));
    current_.value = static_cast<int64_t>(TakeVarint(data_, pos_));
  }

  // Moves to the first row of the next block at or after `from`; stepping a statement past its
  // end would start it again, so once it ends the cursor stays ended.
  Status NextBlock(int64_t from) {
    valid_ = false;
    while (!ended_) {
      if (!TRY(st_.Step())) {
        ended_ = true;
        break;
      }
      int64_t block = st_.Int(0);
      if (block < from) continue;
      data_ = st_.Blob(1);
      if (data_.empty()) continue;
      pos_ = 0;
      block_ = block;
      current_.chunk = block * kBlockRows;
      Decode();
      valid_ = true;
      break;
    }
    return Ok();
  }

  sqlitex::Stmt st_;
  std::string data_;  // the current block
  int64_t block_ = 0;
  size_t pos_ = 0;  // where its next row starts
  Entry current_;
  bool valid_ = false;
  bool ended_ = false;
};

bool IsPrefixKey(std::string_view key) { return !key.empty() && key.back() == '*'; }

// Writes the blocks of a list's rows [begin, end), in row id order; a block is written whole.
Status WriteFullList(sqlitex::Stmt& insert, const std::string& term, const Entry* begin, const Entry* end) {
  for (const Entry* from = begin; from != end;) {
    int64_t block = from->chunk / kBlockRows;
    const Entry* to = from;
    while (to != end && to->chunk / kBlockRows == block) ++to;
    insert.Reset();
    TRY(insert.Bind(1, term));
    TRY(insert.Bind(2, block));
    TRY(insert.BindBlob(3, EncodeBlock(block, from, to)));
    TRY(insert.Exec());
    from = to;
  }
  return Ok();
}

}  // namespace

Status EnsureHotTables(sqlitex::Conn& conn) {
  TRY(conn.Exec(
      "CREATE TABLE IF NOT EXISTS hot_terms (term TEXT PRIMARY KEY, docs INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS hot_groups (term TEXT NOT NULL, tf INTEGER NOT NULL, spill INTEGER NOT "
      "NULL,"
      " max_len INTEGER NOT NULL, max_chunk INTEGER NOT NULL, PRIMARY KEY(term, tf)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS hot_postings (term TEXT NOT NULL, tf INTEGER NOT NULL, len INTEGER NOT "
      "NULL,"
      " chunk INTEGER NOT NULL, PRIMARY KEY(term, tf, len, chunk)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS hot_blocks (term TEXT NOT NULL, block INTEGER NOT NULL, data BLOB NOT NULL,"
      " PRIMARY KEY(term, block)) WITHOUT ROWID;"));
  return Ok();
}

// Lists built before the full lists existed, or written to since by a program that does not
// keep them, count as not built, so the next index pass builds them all again.
Result<bool> HotTermsBuilt(sqlitex::Conn& conn) {
  auto stats = TRY(ReadStats(conn));
  auto full = TRY(ReadStats(conn, kFullKey));
  return stats && full && *stats == *full;
}

namespace {

// Maps looked up by string_view, so counting the tokens of a whole library allocates only for
// terms not seen before.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

template <typename V>
V& Slot(TermMap<V>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), V{}).first;
  return it->second;
}

// The shortest rows of one term and frequency: the best `keep` seen so far, as a heap with the
// longest on top once it is full, so a list never holds more than the rows it keeps.
struct Group {
  std::vector<std::pair<int64_t, int64_t>> rows;  // length, chunk
  int64_t spill = 0;                              // rows seen and not kept
  void Add(int64_t length, int64_t chunk, size_t keep) {
    const std::pair row(length, chunk);
    if (rows.size() < keep) {
      rows.push_back(row);
      if (rows.size() == keep) std::make_heap(rows.begin(), rows.end());
      return;
    }
    ++spill;
    if (!(row < rows.front())) return;
    std::pop_heap(rows.begin(), rows.end());
    rows.back() = row;
    std::push_heap(rows.begin(), rows.end());
  }
};

// A key's full list while the rows are counted: each row not yet written as the gap from the
// previous row id and the frequency, a few bytes a row. The rows come in row id order, so once
// the counting is past a block every row of it is known and the block is written (a pair of
// words once it is known to be frequent); until then a list grows by a quarter at a time:
// grown by doubling, as a string is, the lists would hold a third more than their rows.
struct FullList {
  std::vector<char> rows;
  int64_t base = 0;       // the row id the first row's gap counts from
  int64_t lastChunk = 0;  // the last row added
  void Add(int64_t chunk, int64_t tf) {
    constexpr size_t kMostBytes = 20;  // two varints of 64 bits
    if (rows.capacity() - rows.size() < kMostBytes) rows.reserve(rows.size() + rows.size() / 4 + 64);
    PutVarint(rows, static_cast<uint64_t>(chunk - lastChunk));
    PutVarint(rows, static_cast<uint64_t>(tf));
    lastChunk = chunk;
  }
  // Writes the blocks before block `before` and keeps the rows of the later ones; scratch
  // holds the rows decoded meanwhile.
  Status WriteBlocksBefore(int64_t before, const std::string& term, sqlitex::Stmt& insert,
                           std::vector<Entry>& scratch) {
    if (rows.empty()) return Ok();
    scratch.clear();
    int64_t chunk = base;
    const std::string_view bytes(rows.data(), rows.size());
    for (size_t at = 0; at < bytes.size();) {
      chunk += static_cast<int64_t>(TakeVarint(bytes, at));
      scratch.push_back({chunk, static_cast<int64_t>(TakeVarint(bytes, at))});
    }
    size_t done = 0;
    while (done < scratch.size() && scratch[done].chunk / kBlockRows < before) ++done;
    if (done == 0) return Ok();
    TRY(WriteFullList(insert, term, scratch.data(), scratch.data() + done));
    rows.clear();
    base = scratch[done - 1].chunk;
    int64_t previous = base;
    for (size_t i = done; i < scratch.size(); ++i) {
      PutVarint(rows, static_cast<uint64_t>(scratch[i].chunk - previous));
      PutVarint(rows, static_cast<uint64_t>(scratch[i].value));
      previous = scratch[i].chunk;
    }
    // A pair's list, grown long before it was known to be frequent, lets go of its room, and
    // so does every list once it is written whole.
    if (rows.empty()) {
      std::vector<char>().swap(rows);
    } else if (rows.capacity() > 2 * rows.size() + 4096) {
      rows.shrink_to_fit();
    }
    return Ok();
  }
};

// One key while the lists are built: the rows it is in. A key with a full list has its shortest
// rows per frequency worked out from the list once it is written, so they take no memory while
// every row is counted; a first character keeps no full list and collects its shortest rows as
// it goes.
struct Building {
  int64_t docs = 0;
  bool hot = false;  // a frequent word, whose row count comes from the table's index
  bool full = true;  // keeps the full list (a first character does not)
  FullList list;
  std::map<int64_t, Group> groups;  // by term frequency, for a key without a full list
};

// A pair of frequent words side by side while the rows are counted. Most pairs stay rare and
// are dropped at the end, and there are far more of them than of frequent words, so each holds
// only its count and its full list, which is written as it goes once the pair is frequent.
struct PairBuilding {
  int64_t docs = 0;
  bool frequent = false;
  FullList list;
};

// Counting the keys of every row is most of a build, and rows are independent of one another,
// so runs of rows are counted on a few threads, each with its own tokenizer; the counts are
// then added to the lists per key, again on a few threads that each own a share of the keys,
// so every list still receives its rows in row id order.
constexpr size_t kCountThreads = 4;
// Runs of a batch, more than threads, so a thread that ends early takes another.
constexpr size_t kCountRuns = 4 * kCountThreads;

// A key counted in a row: the number of a frequent word or first character, or a pair of
// frequent words side by side (the first's number plus one in the high half, so a pair is never
// a single number).
uint64_t PairOf(uint64_t first, uint64_t second) { return (first + 1) << 32 | second; }
bool IsPair(uint64_t key) { return key >> 32 != 0; }

// The counts of a run of rows, in row order: each row's id and length, and each key in it with
// its frequency (keys[ends[r - 1]] up to keys[ends[r]] for row r).
struct CountedRows {
  std::vector<int64_t> chunks;
  std::vector<int64_t> lengths;
  std::vector<size_t> ends;
  std::vector<std::pair<uint64_t, int64_t>> keys;
  Status status = Ok();
};

// The first character of a token (the bytes PrefixKey takes) as a number: its bytes and their
// count, so looking it up needs no string.
uint64_t PrefixCode(std::string_view token) {
  auto lead = static_cast<unsigned char>(token[0]);
  size_t n = std::min<size_t>(lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, token.size());
  uint64_t code = n;
  for (size_t i = 0; i < n; ++i) code |= uint64_t{static_cast<unsigned char>(token[i])} << (8 * (i + 1));
  return code;
}

// The numbers of the keys a row is counted under: frequent words by their text, first
// characters by PrefixCode.
struct KeyIDs {
  const TermMap<uint32_t>& words;
  const std::unordered_map<uint64_t, uint32_t>& prefixes;
  size_t count = 0;
};

// Counts the keys of rows [from, to): every first character and frequent word, and every pair
// of frequent words side by side.
Status CountRows(FtsTokenizer& tok, const KeyIDs& ids,
                 const std::vector<std::pair<int64_t, std::string>>& rows, size_t from, size_t to,
                 CountedRows& out) {
  std::vector<int64_t> tf(ids.count, 0);
  std::vector<uint32_t> touched;
  std::vector<uint64_t> pairs;
  for (size_t r = from; r < to; ++r) {
    int64_t length = 0;
    int64_t previous = -1;  // the frequent word just before, if any
    auto count = [&](uint32_t id) {
      if (tf[id]++ == 0) touched.push_back(id);
    };
    TRY(tok.Tokenize(rows[r].second, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) {
      ++length;
      if (token.empty()) {
        previous = -1;
        return;
      }
      if (auto it = ids.prefixes.find(PrefixCode(token)); it != ids.prefixes.end()) count(it->second);
      auto it = ids.words.find(token);
      if (it == ids.words.end()) {
        previous = -1;
        return;
      }
      count(it->second);
      if (previous >= 0) pairs.push_back(PairOf(static_cast<uint64_t>(previous), it->second));
      previous = it->second;
    }));
    out.chunks.push_back(rows[r].first);
    out.lengths.push_back(length);
    for (uint32_t id : touched) {
      out.keys.emplace_back(id, tf[id]);
      tf[id] = 0;
    }
    touched.clear();
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size();) {
      size_t j = i;
      while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
      out.keys.emplace_back(pairs[i], static_cast<int64_t>(j - i));
      i = j;
    }
    pairs.clear();
    out.ends.push_back(out.keys.size());
  }
  return Ok();
}

// The first pass: the frequent terms, and the first characters whose terms together are in
// `threshold` rows or more, from the counts of the table's own index.
Result<TermMap<Building>> FrequentKeys(sqlitex::Conn& conn, int64_t threshold) {
  TermMap<Building> hot;
  TRY(conn.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.hot_vocab USING fts5vocab(main, chunks_fts, row)"));
  TermMap<int64_t> prefixes;
  auto st = TRY(conn.Query("SELECT term, doc FROM temp.hot_vocab"));
  while (TRY(st.Step())) {
    std::string term = st.Text(0);
    if (term.empty()) continue;
    int64_t docs = st.Int(1);
    Slot(prefixes, PrefixKey(term)) += docs;
    if (docs >= threshold) hot.emplace(std::move(term), Building{.docs = docs, .hot = true});
  }
  for (const auto& [prefix, docs] : prefixes) {
    if (docs >= threshold) hot.emplace(prefix, Building{.full = false});
  }
  return hot;
}

using RowBatch = std::vector<std::pair<int64_t, std::string>>;

// The second pass over the table's rows: each batch is counted on a few threads and the counts
// added to the lists of their keys, a frequent word, a first character or a pair of frequent
// words side by side (only a pair of frequent tokens can be frequent).
class RowCounter {
 public:
  // Numbers the keys of `hot`, whose lists the counter fills; `hot` outlives it. A pair is
  // frequent once in `threshold` rows.
  RowCounter(TermMap<Building>& hot, size_t keep, int64_t threshold) : keep_(keep), threshold_(threshold) {
    for (auto& [term, b] : hot) {
      if (IsPrefixKey(term)) {
        prefixIDs_.emplace(PrefixCode(std::string_view(term).substr(0, term.size() - 1)),
                           static_cast<uint32_t>(byID_.size()));
      } else {
        ids_.emplace(term, static_cast<uint32_t>(byID_.size()));
      }
      byID_.push_back(&b);
      names_.push_back(&term);
    }
  }

  // Room for the lengths of rows rows, so they do not grow by doubling.
  void ExpectRows(int64_t rows) { lengths_.reserve(static_cast<size_t>(std::max<int64_t>(0, rows))); }

  // Tokenizers for the counting, and the statement the full lists' blocks are written with.
  Status Open(sqlitex::Conn& conn) {
    toks_.reserve(kCountRuns);
    for (size_t i = 0; i < kCountRuns; ++i) toks_.push_back(TRY(FtsTokenizer::Open(conn)));
    insert_.emplace(TRY(conn.Prepare("INSERT INTO hot_blocks(term, block, data) VALUES(?,?,?)")));
    return Ok();
  }

  // Counts a batch of rows, which come after every row counted before. Runs beside the reading
  // of the next batch, so it writes nothing.
  Status Add(const RowBatch& batch) {
    TRY(Count(batch));
    AddCounts();
    for (const CountedRows& c : counted_) {
      for (size_t r = 0; r < c.chunks.size(); ++r) {
        if (c.lengths[r] > 0) lengths_.push_back({c.chunks[r], c.lengths[r]});
      }
    }
    if (!batch.empty()) lastChunk_ = batch.back().first;
    return Ok();
  }

  // Writes the blocks of the full lists the rows counted so far complete (every block, once
  // the last row is counted), of the frequent words and of the pairs found frequent by now.
  Status WriteFinishedBlocks(bool last) {
    const int64_t before = last ? std::numeric_limits<int64_t>::max() : lastChunk_ / kBlockRows;
    for (size_t id = 0; id < byID_.size(); ++id) {
      if (byID_[id]->full) TRY(byID_[id]->list.WriteBlocksBefore(before, *names_[id], *insert_, scratch_));
    }
    for (auto& share : pairs_) {
      for (auto& [key, p] : share) {
        if (!p.frequent && p.docs < threshold_) continue;
        p.frequent = true;
        TRY(p.list.WriteBlocksBefore(before, PairName(key), *insert_, scratch_));
      }
    }
    std::vector<Entry>().swap(scratch_);
    return Ok();
  }

  // Once every row is counted and written: the frequent pairs go into `hot` under their keys.
  void KeepPairs(TermMap<Building>& hot) {
    for (auto& share : pairs_) {
      for (auto& [key, b] : share) {
        if (b.frequent) hot.emplace(PairName(key), Building{.docs = b.docs});
      }
      share = {};
    }
  }

  // The length of every row with tokens, in row order.
  std::vector<Entry> TakeLengths() {
    lengths_.shrink_to_fit();  // held while the lists are written, without the room it grew by
    return std::move(lengths_);
  }

 private:
  // Counts the batch in runs, one run per tokenizer.
  Status Count(const RowBatch& batch) {
    const KeyIDs keyIDs{ids_, prefixIDs_, byID_.size()};
    const size_t per = (batch.size() + kCountRuns - 1) / kCountRuns;
    ForEachParallel(kCountRuns, kCountThreads, [&](size_t run) {
      CountedRows& out = counted_[run];
      out.chunks.clear();
      out.lengths.clear();
      out.ends.clear();
      out.keys.clear();
      const size_t from = std::min(batch.size(), run * per);
      out.status = CountRows(toks_[run], keyIDs, batch, from, std::min(batch.size(), from + per), out);
    });
    for (const CountedRows& c : counted_) TRY(c.status);
    return Ok();
  }

  std::string PairName(uint64_t key) const {
    return PairKey(*names_[(key >> 32) - 1], *names_[key & 0xFFFFFFFFU]);
  }

  // Each thread adds the counts of its share of the keys, reading the runs in order.
  void AddCounts() {
    ForEachParallel(kCountThreads, kCountThreads, [&](size_t share) {
      auto& ownPairs = pairs_[share];
      for (const CountedRows& c : counted_) {
        size_t k = 0;
        for (size_t r = 0; r < c.chunks.size(); ++r) {
          const int64_t chunk = c.chunks[r];
          for (; k < c.ends[r]; ++k) {
            const auto [key, tf] = c.keys[k];
            if (key % kCountThreads != share) continue;
            if (IsPair(key)) {
              PairBuilding& p = ownPairs[key];
              ++p.docs;
              p.list.Add(chunk, tf);
              continue;
            }
            Building& b = *byID_[key];
            if (!b.hot) ++b.docs;  // a first character: its rows are counted here
            if (b.full) {
              b.list.Add(chunk, tf);
            } else {
              b.groups[tf].Add(c.lengths[r], chunk, keep_);
            }
          }
        }
      }
    });
  }

  const size_t keep_;
  const int64_t threshold_;
  std::optional<sqlitex::Stmt> insert_;
  std::vector<Entry> scratch_;
  int64_t lastChunk_ = 0;  // the last row counted
  TermMap<uint32_t> ids_;
  std::unordered_map<uint64_t, uint32_t> prefixIDs_;
  std::vector<Building*> byID_;
  std::vector<const std::string*> names_;  // the frequent words and first characters, by number
  std::vector<FtsTokenizer> toks_;
  std::vector<CountedRows> counted_ = std::vector<CountedRows>(kCountRuns);
  // Pairs, by key; each thread adding counts owns the pairs of its share.
  std::vector<std::unordered_map<uint64_t, PairBuilding>> pairs_ =
      std::vector<std::unordered_map<uint64_t, PairBuilding>>(kCountThreads);
  std::vector<Entry> lengths_;
};

// Reads every row of the table in batches, the next batch while the current one is counted.
Status CountEveryRow(sqlitex::Conn& conn, size_t batchRows, RowCounter& counter) {
  auto st = TRY(conn.Query("SELECT rowid, body FROM chunks_fts"));
  batchRows = std::max<size_t>(1, batchRows);
  bool ended = false;  // a statement stepped past its end would start again
  auto read = [&](RowBatch& batch) -> Status {
    batch.clear();
    while (!ended && batch.size() < batchRows) {
      ended = !TRY(st.Step());
      if (!ended) batch.emplace_back(st.Int(0), st.Text(1));
    }
    return Ok();
  };
  RowBatch current;
  RowBatch next;
  TRY(read(current));
  while (!current.empty()) {
    auto counting = std::async(std::launch::async, [&counter, &current] { return counter.Add(current); });
    Status readStatus = read(next);
    TRY(counting.get());
    TRY(readStatus);
    // On this thread, which owns the connection, while nothing else uses it.
    TRY(counter.WriteFinishedBlocks(false));
    std::swap(current, next);
  }
  return counter.WriteFinishedBlocks(true);
}

// Writes the lists of `hot` in key order, and the rows' lengths; the full lists' blocks are
// written already.
Status WriteHotLists(sqlitex::Conn& conn, TermMap<Building>& hot, const std::vector<Entry>& lengths,
                     size_t keep) {
  std::vector<std::pair<const std::string*, Building*>> ordered;
  for (auto& [term, b] : hot) ordered.emplace_back(&term, &b);
  std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
  auto insTerm = TRY(conn.Prepare("INSERT INTO hot_terms(term, docs) VALUES(?,?)"));
  auto insGroup =
      TRY(conn.Prepare("INSERT INTO hot_groups(term, tf, spill, max_len, max_chunk) VALUES(?,?,?,?,?)"));
  auto insRow = TRY(conn.Prepare("INSERT INTO hot_postings(term, tf, len, chunk) VALUES(?,?,?,?)"));
  auto insBlock = TRY(conn.Prepare("INSERT INTO hot_blocks(term, block, data) VALUES(?,?,?)"));
  TRY(WriteFullList(insBlock, std::string(kLengthsTerm), lengths.data(), lengths.data() + lengths.size()));
  auto readList = TRY(conn.Prepare("SELECT block, data FROM hot_blocks WHERE term=? ORDER BY block"));
  std::vector<Entry> entries;
  for (auto& [term, b] : ordered) {
    if (b->full) {
      entries.clear();
      readList.Reset();
      TRY(readList.Bind(1, *term));
      while (TRY(readList.Step())) DecodeBlock(readList.Int(0), readList.BlobView(1), entries);
      // The shortest rows per frequency, from the full list and the rows' lengths (both in row
      // id order): the same rows as counting them one by one keeps.
      auto length = lengths.begin();
      for (const Entry& e : entries) {
        length = std::lower_bound(length, lengths.end(), e.chunk,
                                  [](const Entry& l, int64_t c) { return l.chunk < c; });
        if (length == lengths.end() || length->chunk != e.chunk) {
          return Fail("hot lists: row {} has no length", e.chunk);
        }
        b->groups[e.value].Add(length->value, e.chunk, keep);
      }
    }
    insTerm.Reset();
    TRY(insTerm.BindAll(*term, b->docs));
    TRY(insTerm.Exec());
    for (auto& [tf, g] : b->groups) {
      std::sort(g.rows.begin(), g.rows.end());
      insGroup.Reset();
      TRY(insGroup.BindAll(*term, tf, g.spill, g.rows.back().first, g.rows.back().second));
      TRY(insGroup.Exec());
      for (const auto& [length, chunk] : g.rows) {
        insRow.Reset();
        TRY(insRow.BindAll(*term, tf, length, chunk));
        TRY(insRow.Exec());
      }
    }
    b->groups.clear();
  }
  return Ok();
}

}  // namespace

Status RebuildHotTerms(sqlitex::Conn& conn, const HotTermsOptions& options) {
  TRY(EnsureHotTables(conn));

  // In how many rows each term appears, from the table's own index: the frequent terms, and
  // the first characters whose terms together are in enough rows to be frequent (their own
  // row counts come from reading the rows below).
  const FtsTotals totals = TRY(ReadFtsTotals(conn));
  const int64_t threshold = std::max(options.minDocs, totals.rows / kHotShareDivisor);
  TermMap<Building> hot = TRY(FrequentKeys(conn, threshold));

  // Second pass: the rows of each frequent term, first character and pair of frequent tokens
  // side by side.
  const auto keep = static_cast<size_t>(std::max<int64_t>(1, options.listLength));
  TRY(conn.Exec(
      "DELETE FROM hot_terms; DELETE FROM hot_groups; DELETE FROM hot_postings; DELETE FROM hot_blocks;"));
  std::vector<Entry> lengths;
  if (!hot.empty()) {
    RowCounter counter(hot, keep, threshold);
    counter.ExpectRows(totals.rows);
    TRY(counter.Open(conn));
    TRY(CountEveryRow(conn, options.batchRows, counter));
    counter.KeepPairs(hot);
    lengths = counter.TakeLengths();
  }
  std::erase_if(hot, [&](const auto& entry) { return entry.second.docs < threshold; });

  TRY(WriteHotLists(conn, hot, lengths, keep));
  TRY(WriteStats(conn, totals, kFullKey));
  return WriteStats(conn, totals);
}

// ---- keeping the lists in step with writes ----

Result<HotTermsWriter> HotTermsWriter::Open(sqlitex::Conn& conn) {
  HotTermsWriter w(conn);
  if (!TRY(HotTermsBuilt(conn))) return w;
  auto st = TRY(conn.Query("SELECT term FROM hot_terms"));
  while (TRY(st.Step())) w.hot_.emplace(st.Text(0), true);
  w.active_ = true;
  w.tok_ = std::make_shared<FtsTokenizer>(TRY(FtsTokenizer::Open(conn)));
  return w;
}

Result<sqlitex::Stmt*> HotTermsWriter::Statement(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(std::string(sql), TRY(conn_->Prepare(sql))).first;
  it->second.Reset();
  return &it->second;
}

Status HotTermsWriter::RemoveArticle(std::string_view articleID) {
  if (!active_) return Ok();
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = TRY(conn_->Query(
        "SELECT rowid, body FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)",
        articleID));
    while (TRY(st.Step())) rows.emplace_back(st.Int(0), st.Text(1));
  }
  for (const auto& [chunk, body] : rows) TRY(Apply(chunk, body, -1));
  return Ok();
}

Status HotTermsWriter::AddRow(int64_t chunk, std::string_view body) {
  if (!active_) return Ok();
  return Apply(chunk, body, +1);
}

Status HotTermsWriter::SetFullEntry(const std::string& term, int64_t chunk, int64_t value) {
  const int64_t block = chunk / kBlockRows;
  std::vector<Entry> entries;
  {
    sqlitex::Stmt* st = TRY(Statement("SELECT data FROM hot_blocks WHERE term=? AND block=?"));
    TRY(st->BindAll(term, block));
    if (TRY(st->Step())) DecodeBlock(block, st->Blob(0), entries);
    st->Reset();
  }
  auto at = std::lower_bound(entries.begin(), entries.end(), chunk,
                             [](const Entry& e, int64_t c) { return e.chunk < c; });
  bool present = at != entries.end() && at->chunk == chunk;
  if (value == 0) {
    if (!present) return Ok();
    entries.erase(at);
  } else if (present) {
    at->value = value;
  } else {
    entries.insert(at, Entry{chunk, value});
  }
  if (entries.empty()) {
    TRY(Run("DELETE FROM hot_blocks WHERE term=? AND block=?", term, block));
    return Ok();
  }
  sqlitex::Stmt* st = TRY(Statement("INSERT OR REPLACE INTO hot_blocks(term, block, data) VALUES(?,?,?)"));
  TRY(st->Bind(1, term));
  TRY(st->Bind(2, block));
  TRY(st->BindBlob(3, EncodeBlock(block, entries.data(), entries.data() + entries.size())));
  return st->Exec();
}

Status HotTermsWriter::Apply(int64_t chunk, std::string_view body, int sign) {
  RowTerms row = TRY(CountTerms(*tok_, body, &hot_));
  auto stats = TRY(ReadStats(*conn_));
  if (!stats) return Ok();
  stats->rows += sign;
  stats->tokens += sign * row.length;
  TRY(WriteStats(*conn_, *stats));
  TRY(WriteStats(*conn_, *stats, kFullKey));
  TRY(SetFullEntry(std::string(kLengthsTerm), chunk, sign > 0 ? row.length : 0));

  for (const auto& [term, tf] : row.tf) {
    if (!hot_.contains(term)) continue;
    if (!IsPrefixKey(term)) TRY(SetFullEntry(term, chunk, sign > 0 ? tf : 0));
    TRY(Run("UPDATE hot_terms SET docs=docs+? WHERE term=?", sign, term));
    if (sign < 0) {
      if (TRY(Run("DELETE FROM hot_postings WHERE term=? AND tf=? AND len=? AND chunk=?", term, tf,
                  row.length, chunk)) == 0) {
        TRY(Run("UPDATE hot_groups SET spill=spill-1 WHERE term=? AND tf=?", term, tf));
      }
      continue;
    }
    bool store = true;
    std::optional<std::pair<int64_t, int64_t>> last;  // the last row of a trimmed list
    bool found = false;
    {
      sqlitex::Stmt* st =
          TRY(Statement("SELECT spill, max_len, max_chunk FROM hot_groups WHERE term=? AND tf=?"));
      TRY(st->BindAll(term, tf));
      found = TRY(st->Step());
      if (found && st->Int(0) > 0) last = std::pair(st->Int(1), st->Int(2));
      st->Reset();
    }
    if (!found) {
      TRY(Run("INSERT INTO hot_groups(term, tf, spill, max_len, max_chunk) VALUES(?,?,0,?,?)", term, tf,
              row.length, chunk));
    } else if (last) {
      // A trimmed list holds every row up to its last one; a longer row is only counted.
      store = std::pair(row.length, chunk) <= *last;
    }
    if (store) {
      TRY(Run("INSERT OR IGNORE INTO hot_postings(term, tf, len, chunk) VALUES(?,?,?,?)", term, tf,
              row.length, chunk));
    } else {
      TRY(Run("UPDATE hot_groups SET spill=spill+1 WHERE term=? AND tf=?", term, tf));
    }
  }
  return Ok();
}

// ---- ranking ----

namespace {

// The list key of a phrase, if it can have one.
Result<std::optional<std::string>> KeyOf(FtsTokenizer& tok, const HotPhrase& phrase) {
  std::optional<std::string> none;
  std::vector<std::string> tokens;
  TRY(tok.Tokenize(phrase.text, FTS5_TOKENIZE_QUERY | (phrase.prefix ? FTS5_TOKENIZE_PREFIX : 0),
                   [&](std::string_view t) { tokens.emplace_back(t); }));
  if (phrase.prefix) {
    if (tokens.size() != 1 || tokens[0].empty()) return none;
    std::string key = PrefixKey(tokens[0]);
    if (key.size() != tokens[0].size() + 1) return none;  // only a one-character prefix has a list
    return std::optional(std::move(key));
  }
  if (tokens.size() == 1 && !tokens[0].empty()) return std::optional(tokens[0]);
  if (tokens.size() == 2 && !tokens[0].empty() && !tokens[1].empty())
    return std::optional(PairKey(tokens[0], tokens[1]));
  return none;
}

// The table's ranking with the weight of each phrase given instead of counted per query:
// orvane_rank(chunks_fts, idf0, idf1, ..., avgLength). Per row it does what the table's own
// ranking does, in the same order, so the results are the same doubles.
constexpr const char* kRankFunction = "orvane_rank";

struct WorseFirst {
  bool operator()(const RankedChunk& a, const RankedChunk& b) const { return Before(a, b); }
};

// The best rows so far of the ranking running on this thread. With it the rank function keeps
// the best rows itself and skips the length lookup of a row that cannot enter even at the
// shortest length its matches allow.
struct RankState {
  int64_t limit = 0;
  std::priority_queue<RankedChunk, std::vector<RankedChunk>, WorseFirst> best;
  // The rows' lengths from the full lists when they are current: matches come in row id
  // order, so reading them forward replaces a lookup in the table's own lengths per row.
  std::optional<FullCursor> lengths;
};
thread_local RankState* tRankState = nullptr;

void RankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                  sqlite3_value** values) {
  int phrases = api->xPhraseCount(fts);
  if (nVal != phrases + 1) {
    sqlite3_result_error(ctx, "orvane_rank: wrong number of arguments", -1);
    return;
  }
  std::vector<double> freq(static_cast<size_t>(phrases), 0.0);
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) freq[static_cast<size_t>(phrase)] += 1.0;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double avgLength = sqlite3_value_double(values[phrases]);
  auto rankAt = [&](double length) {
    double score = 0.0;
    for (int i = 0; i < phrases; ++i) {
      score += Impact(sqlite3_value_double(values[i]), freq[static_cast<size_t>(i)], length, avgLength);
    }
    return -1.0 * score;
  };
  RankState* state = tRankState;
  const int64_t rowid = api->xRowid(fts);
  if (state != nullptr && !freq.empty() && static_cast<int64_t>(state->best.size()) == state->limit) {
    // A row holds at least as many tokens as any phrase has matches in it, and a shorter row
    // only ranks better.
    double shortest = *std::max_element(freq.begin(), freq.end());
    if (!Before({rowid, rankAt(shortest)}, state->best.top())) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  int64_t tokens = -1;
  if (state != nullptr && state->lengths) {
    auto found = state->lengths->SeekTo(rowid);
    if (found && *found && state->lengths->Current().chunk == rowid) tokens = state->lengths->Current().value;
  }
  if (tokens < 0) {
    int size = 0;
    if (rc = api->xColumnSize(fts, -1, &size); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    tokens = size;
  }
  RankedChunk row{rowid, rankAt(static_cast<double>(tokens))};
  if (state != nullptr && state->limit > 0) {
    if (static_cast<int64_t>(state->best.size()) < state->limit) {
      state->best.push(row);
    } else if (Before(row, state->best.top())) {
      state->best.pop();
      state->best.push(row);
    }
  }
  sqlite3_result_double(ctx, row.score);
}

Status RegisterRankFunction(sqlitex::Conn& conn) {
  fts5_api* api = TRY(FtsAPI(conn));
  if (api->xCreateFunction(api, kRankFunction, nullptr, RankFunction, nullptr) != SQLITE_OK) {
    return Fail("register rank function");
  }
  return Ok();
}

// The rows of one query key in falling contribution to the rank, ties by row id: a merge of
// its lists, one per term frequency, each already in that order.
class KeyStream {
 public:
  struct Row {
    int64_t chunk = 0;
    double impact = 0;  // this key's share of the row's rank, larger is better
  };

  static Result<std::optional<KeyStream>> Open(sqlitex::Conn& conn, const std::string& key, int64_t rows,
                                               double avgLength) {
    KeyStream s;
    {
      auto st = TRY(conn.Query("SELECT docs FROM hot_terms WHERE term=?", key));
      if (!TRY(st.Step())) return std::optional<KeyStream>();
      s.docs = st.Int(0);
      s.idf = Idf(rows, s.docs);
    }
    s.avgLength_ = avgLength;
    auto st = TRY(conn.Query("SELECT tf, spill FROM hot_groups WHERE term=?", key));
    while (TRY(st.Step())) {
      Group g{st.Int(0), st.Int(1),
              TRY(conn.Query("SELECT len, chunk FROM hot_postings WHERE term=? AND tf=? ORDER BY len, chunk",
                             key, st.Int(0)))};
      TRY(s.Advance(g));
      s.groups_.push_back(std::move(g));
    }
    return std::optional<KeyStream>(std::move(s));
  }

  double Impact(int64_t tf, int64_t length) const { return cache::Impact(idf, tf, length, avgLength_); }

  // The next row, or nullopt at the end; `Short` then tells whether rows were left out of a
  // list before the end, so the order past it is unknown.
  Result<std::optional<Row>> Next() {
    Group* best = nullptr;
    for (Group& g : groups_) {
      if (g.done) continue;
      if (best == nullptr || g.impact > best->impact || (g.impact == best->impact && g.chunk < best->chunk))
        best = &g;
    }
    // A list that ended early hides rows that may come before any other list's next row.
    for (const Group& g : groups_) {
      if (g.done && g.spill > 0) {
        short_ = true;
        return std::optional<Row>();
      }
    }
    if (best == nullptr) return std::optional<Row>();
    Row row{best->chunk, best->impact};
    TRY(Advance(*best));
    return std::optional<Row>(row);
  }

  bool Short() const { return short_; }

  int64_t docs = 0;  // rows with the key
  double idf = 0;

 private:
  struct Group {
    int64_t tf;
    int64_t spill;
    sqlitex::Stmt rows;
    bool done = false;
    int64_t chunk = 0;
    double impact = 0;
  };

  KeyStream() = default;

  Status Advance(Group& g) {
    if (!TRY(g.rows.Step())) {
      g.done = true;
      return Ok();
    }
    g.chunk = g.rows.Int(1);
    g.impact = Impact(g.tf, g.rows.Int(0));
    return Ok();
  }

  double avgLength_ = 1;
  std::vector<Group> groups_;
  bool short_ = false;
};

// How often each key occurs in a row, and the row's length: keys are tokens, first characters
// ("c*") and neighbouring pairs ("a b").
Result<int64_t> CountKeys(FtsTokenizer& tok, std::string_view body, const std::vector<std::string>& keys,
                          std::vector<int64_t>& tf) {
  std::fill(tf.begin(), tf.end(), 0);
  int64_t length = 0;
  std::string previous;
  TRY(tok.Tokenize(body, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token) {
    ++length;
    for (size_t j = 0; j < keys.size(); ++j) {
      std::string_view key = keys[j];
      if (key.back() == '*') {
        tf[j] += token.starts_with(key.substr(0, key.size() - 1)) ? 1 : 0;
      } else if (size_t space = key.find(' '); space != std::string_view::npos) {
        tf[j] += previous == key.substr(0, space) && token == key.substr(space + 1) ? 1 : 0;
      } else {
        tf[j] += token == key ? 1 : 0;
      }
    }
    previous.assign(token);
  }));
  return length;
}

// The best `limit` rows having every key, from the keys' full lists: the lists are joined on
// row id and each row in all of them is ranked from its frequencies and its length, so no row
// is read and no position is decoded. `lead` is the key in the fewest rows, whose list drives
// the join. Empty when no row has every key.
Result<std::vector<RankedChunk>> FullTopK(sqlitex::Conn& conn, const std::vector<std::string>& keys,
                                          const std::vector<double>& idfs, size_t lead, double avgLength,
                                          int64_t limit) {
  std::vector<FullCursor> lists;
  for (const auto& key : keys) lists.push_back(TRY(FullCursor::Open(conn, key)));
  FullCursor lengths = TRY(FullCursor::Open(conn, std::string(kLengthsTerm)));
  std::vector<int64_t> tf(keys.size(), 0);

  auto worse = [](const RankedChunk& a, const RankedChunk& b) { return Before(a, b); };
  std::priority_queue<RankedChunk, std::vector<RankedChunk>, decltype(worse)> best(worse);
  bool more = true;  // every other list still has rows
  while (more) {
    auto e = TRY(lists[lead].Next());
    if (!e) break;
    bool all = true;
    for (size_t i = 0; i < lists.size() && all; ++i) {
      if (i == lead) {
        tf[i] = e->value;
        continue;
      }
      more = TRY(lists[i].SeekTo(e->chunk));
      all = more && lists[i].Current().chunk == e->chunk;
      if (all) tf[i] = lists[i].Current().value;
    }
    if (!all) continue;
    if (!TRY(lengths.SeekTo(e->chunk)) || lengths.Current().chunk != e->chunk) {
      return Fail("full lists: row {} has no length", e->chunk);
    }
    const int64_t length = lengths.Current().value;

    // Summed in phrase order, as the table's ranking does, so the doubles are the same.
    double score = 0.0;
    for (size_t i = 0; i < lists.size(); ++i) score += Impact(idfs[i], tf[i], length, avgLength);
    RankedChunk row{e->chunk, -1.0 * score};
    if (static_cast<int64_t>(best.size()) == limit) {
      if (!Before(row, best.top())) continue;
      best.pop();
    }
    best.push(row);
  }
  std::vector<RankedChunk> out;
  out.reserve(best.size());
  for (; !best.empty(); best.pop()) out.push_back(best.top());
  std::reverse(out.begin(), out.end());
  return out;
}

// The rank of a row from each phrase's share, summed in phrase order as the table does.
double RankOf(const std::vector<double>& impacts) {
  double score = 0.0;
  for (double impact : impacts) score += impact;
  return -1.0 * score;
}

}  // namespace

Result<std::optional<std::vector<RankedChunk>>> HotTopK(sqlitex::Conn& conn,
                                                        const std::vector<HotPhrase>& phrases,
                                                        int64_t limit) {
  std::optional<std::vector<RankedChunk>> none;
  if (phrases.empty() || limit <= 0) return none;
  auto tok = TRY(FtsTokenizer::Open(conn));
  std::vector<std::string> keys;
  for (const HotPhrase& phrase : phrases) {
    auto key = TRY(KeyOf(tok, phrase));
    if (!key) return none;
    keys.push_back(std::move(*key));
  }

  // Lists that missed a write would rank from stale counts; the table's own totals tell.
  auto stats = TRY(ReadStats(conn));
  FtsTotals totals = TRY(ReadFtsTotals(conn));
  if (!stats || *stats != totals || totals.rows <= 0) return none;
  const double avgLength = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);
  std::vector<KeyStream> streams;
  for (const auto& key : keys) {
    auto s = TRY(KeyStream::Open(conn, key, totals.rows, avgLength));
    if (!s) return none;
    streams.push_back(std::move(*s));
  }

  // The worst of the best rows so far sits on top.
  auto worse = [](const RankedChunk& a, const RankedChunk& b) { return Before(a, b); };
  std::priority_queue<RankedChunk, std::vector<RankedChunk>, decltype(worse)> best(worse);
  auto offer = [&](const RankedChunk& r) {
    if (static_cast<int64_t>(best.size()) == limit) {
      if (!Before(r, best.top())) return;
      best.pop();
    }
    best.push(r);
  };
  auto finish = [&] {
    std::vector<RankedChunk> out;
    out.reserve(best.size());
    for (; !best.empty(); best.pop()) out.push_back(best.top());
    std::reverse(out.begin(), out.end());
    return out;
  };

  // Words and pairs of words have full lists (first characters do not).
  bool full = TRY(ReadStats(conn, kFullKey)) == totals;
  for (const auto& key : keys) full = full && !IsPrefixKey(key);
  auto fromFullLists = [&]() -> Result<std::optional<std::vector<RankedChunk>>> {
    std::vector<double> idfs;
    size_t lead = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
      idfs.push_back(streams[i].idf);
      if (streams[i].docs < streams[lead].docs) lead = i;
    }
    auto ranked = TRY(FullTopK(conn, keys, idfs, lead, avgLength, limit));
    if (ranked.empty()) return none;  // no match at all: the caller widens the query
    return std::optional(std::move(ranked));
  };

  if (streams.size() == 1) {
    // One phrase: the stream is the ranking itself.
    while (static_cast<int64_t>(best.size()) < limit) {
      auto row = TRY(streams[0].Next());
      if (!row) {
        if (streams[0].Short()) return full ? fromFullLists() : none;
        break;
      }
      best.push({row->chunk, RankOf({row->impact})});
    }
    return finish();
  }
  if (full) return fromFullLists();

  // Several phrases, all of which must match: read the streams side by side; each row seen
  // for the first time is ranked in full from its text. A row not yet seen in any stream ranks
  // at best as the last rows read from every stream, so once the best rows beat that, or a
  // stream ends (every row with that phrase was seen), no other row can enter.
  // Rows are ranked from their text only up to a budget: when the phrases rarely meet in the
  // best rows of each, ranking every match is cheaper than reading on.
  const int64_t budget = std::max<int64_t>(64, limit);
  int64_t reads = 0;
  std::unordered_map<int64_t, bool> seen;
  auto text = TRY(conn.Prepare("SELECT body FROM chunks_fts WHERE rowid=?"));
  std::vector<double> last(streams.size());
  std::vector<double> impacts(streams.size());
  std::vector<int64_t> tf(keys.size());
  for (;;) {
    for (size_t i = 0; i < streams.size(); ++i) {
      auto row = TRY(streams[i].Next());
      if (!row) {
        if (streams[i].Short()) return none;
        return best.empty() ? none : std::optional(finish());  // no match at all: the caller widens the query
      }
      last[i] = row->impact;
      if (!seen.emplace(row->chunk, true).second) continue;
      if (++reads > budget) return none;
      text.Reset();
      TRY(text.Bind(1, row->chunk));
      if (!TRY(text.Step())) continue;
      int64_t length = TRY(CountKeys(tok, text.Text(0), keys, tf));
      bool all = true;
      for (size_t j = 0; j < streams.size() && all; ++j) {
        all = tf[j] > 0;
        if (all) impacts[j] = streams[j].Impact(tf[j], length);
      }
      if (all) offer({row->chunk, RankOf(impacts)});
    }
    if (static_cast<int64_t>(best.size()) == limit && best.top().score < RankOf(last)) return finish();
  }
}

Result<std::vector<RankedChunk>> RankEveryMatch(sqlitex::Conn& conn, const std::vector<HotPhrase>& phrases,
                                                const std::string& query, int64_t limit) {
  std::vector<RankedChunk> out;
  if (phrases.empty() || query.empty()) return out;
  auto tok = TRY(FtsTokenizer::Open(conn));
  auto stats = TRY(ReadStats(conn));
  FtsTotals totals = TRY(ReadFtsTotals(conn));
  const bool listsCurrent = stats && *stats == totals;
  if (totals.rows <= 0) return out;

  std::string sql = fmt::format("SELECT rowid, {}(chunks_fts", kRankFunction);
  std::vector<double> args;
  for (const HotPhrase& phrase : phrases) {
    std::optional<int64_t> docs;
    if (auto key = TRY(KeyOf(tok, phrase)); key && listsCurrent) {
      auto st = TRY(conn.Query("SELECT docs FROM hot_terms WHERE term=?", *key));
      if (TRY(st.Step())) docs = st.Int(0);
    }
    if (!docs) {
      auto st = TRY(conn.Query("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?", phrase.fts));
      docs = TRY(st.Step()) ? st.Int(0) : 0;
    }
    args.push_back(Idf(totals.rows, *docs));
    sql += ", ?";
  }
  args.push_back(static_cast<double>(totals.tokens) / static_cast<double>(totals.rows));
  sql += ", ?) FROM chunks_fts WHERE chunks_fts MATCH ?";

  auto prepared = conn.Prepare(sql);
  if (!prepared) {
    // Functions live on a connection: the first search on each adds it.
    TRY(RegisterRankFunction(conn));
    prepared = TRY(conn.Prepare(sql));
  }
  sqlitex::Stmt& st = *prepared;
  int at = 0;
  for (double arg : args) TRY(st.Bind(++at, arg));
  TRY(st.Bind(++at, query));
  // The rank function keeps the best rows while every match steps by.
  RankState state;
  state.limit = limit;
  if (listsCurrent && TRY(ReadStats(conn, kFullKey)) == totals) {
    state.lengths = TRY(FullCursor::Open(conn, std::string(kLengthsTerm)));
  }
  tRankState = &state;
  ScopeExit clearRankState([] { tRankState = nullptr; });
  while (TRY(st.Step())) {
  }
  for (; !state.best.empty(); state.best.pop()) out.push_back(state.best.top());
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace orvane::library::cache
