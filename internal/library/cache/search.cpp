// Near-duplicate detection, the full-text index and search over it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/file.h"
#include "base/scope_exit.h"
#include "library/cache/cache.h"
#include "library/cache/hot_terms.h"
#include "library/cache/parallel.h"
#include "library/cache/search_internal.h"
#include "library/format/utf8.h"
#include "textutil/hash.h"
#include "textutil/markdown_text.h"
#include "textutil/text.h"

namespace orvane::library::cache {
namespace fs = std::filesystem;
namespace utf8 = format::utf8;

namespace {

using textutil::kSketchSize;
constexpr size_t kMinSketchForContent = 8;
constexpr double kContentThreshold = 0.45;
constexpr size_t kChunkChars = 500;
constexpr size_t kSnippetWidth = 140;
constexpr int kProgressEvery = 25;

std::u32string ToU32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += utf8::Next(s, i);
  return out;
}

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::Append(out, c);
  return out;
}

std::u32string Lower(std::u32string s) {
  for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

// Quotes a phrase for FTS5; a double quote inside is doubled, as FTS5 reads it.
std::string Phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct FileInfo {
  int64_t size = 0;
  int64_t mtime = 0;
};

FileInfo StatOrZero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// ---- sketches ----

std::string EncodeSketch(const std::vector<uint64_t>& sketch) {
  std::string out;
  out.reserve(sketch.size() * 8);
  for (uint64_t h : sketch) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((h >> (8 * i)) & 0xFF);
  }
  return out;
}

size_t DecodeSketchInto(std::string_view data, std::span<uint64_t> out) {
  size_t n = std::min(data.size() / 8, out.size());
  for (size_t k = 0; k < n; ++k) {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h |= uint64_t{static_cast<unsigned char>(data[k * 8 + i])} << (8 * i);
    out[k] = h;
  }
  return n;
}

std::vector<uint64_t> DecodeSketch(std::string_view data) {
  std::vector<uint64_t> out(data.size() / 8);
  DecodeSketchInto(data, out);
  return out;
}

// ---- sketch keys ----
//
// A lookup of near duplicates compares only the stored sketches that share enough keyed hashes
// with the new one, found through sketch_keys, instead of every stored sketch.
//
// Why that finds every match: SketchJaccard counts the s hashes shared among the `taken` smallest
// of the two sketches' union, and a match has s / taken at the threshold. With M the number of
// hashes of a sketch it reads (at most kSketchSize), taken >= M, so s also reaches the threshold
// over M (the same division with a smaller divisor): s >= Need(M). Every shared hash counted is
// among the sketch's first M. Put those M in any fixed order; the k-th shared hash in that order
// has the s - k later ones after it, so it sits at position M - s + k at most, M - Need(M) + k at
// most. A query has at least kMinSketchForContent hashes, so s >= kKeyHits =
// Need(kMinSketchForContent), and the first kKeyHits shared hashes lie within the first
// KeyedPrefix(M) of each sketch's order, KeyedPrefix(M) being at least M - Need(M) + kKeyHits
// (and at most M). A sketch is keyed by those hashes; the sketches that meet a query's kKeyHits
// times or more are the candidates, compared in full.
//
// The order puts the hashes many sketches share (sketch_common, chosen when the keys are built)
// after the rest, so the keyed hashes are the rarer ones and a lookup reads few rows. Keys are
// 32-bit folds of the hashes, which SQLite keeps in 4 bytes: hashes that fold to one key only add
// candidates, never lose one. sketch_keys holds the keys below the mark in meta 'sketch_keys_upto'
// (every key when there is no mark); a long indexing pass clears them and builds them again at its
// end, a range of key values at a time, while writes keep the keys below the mark in step.
namespace {

constexpr int64_t kFirstKey = std::numeric_limits<int32_t>::min();
constexpr int64_t kKeyEnd = int64_t{std::numeric_limits<int32_t>::max()} + 1;
// The common hashes are chosen again once the sketches stored are twice as many as when they were
// chosen, and this many more.
constexpr int64_t kStaleGrowth = 1024;
// Each step of a build reads every sketch once and writes the keys of this many key values.
constexpr int64_t kKeyStep = (kKeyEnd - kFirstKey) / 16;
constexpr std::string_view kKeysUpTo = "sketch_keys_upto";
// The sketches stored when the common hashes were chosen.
constexpr std::string_view kCommonOf = "sketch_common_of";

int64_t KeyOf(uint64_t h) { return static_cast<int32_t>(static_cast<uint32_t>(h ^ (h >> 32))); }

// The fewest shared hashes that reach the threshold over `taken` hashes, by the estimate's own
// division and comparison.
size_t Need(size_t taken) {
  size_t s = 0;
  while (s <= taken && !(static_cast<double>(s) / static_cast<double>(taken) >= kContentThreshold)) ++s;
  return s;
}

struct KeyPlan {
  size_t hits = 0;
  std::array<size_t, kSketchSize + 1> prefix{};  // keyed hashes of a sketch of m hashes
};

const KeyPlan& Plan() {
  static const KeyPlan kPlan = [] {
    KeyPlan p;
    p.hits = Need(kMinSketchForContent);
    size_t widest = 0;
    for (size_t m = 1; m <= kSketchSize; ++m) {
      widest = std::max(widest, m - Need(m) + p.hits);
      p.prefix[m] = std::min(m, widest);
    }
    return p;
  }();
  return kPlan;
}

bool Ascending(std::span<const uint64_t> sketch) {
  return std::adjacent_find(sketch.begin(), sketch.end(), std::greater_equal<>()) == sketch.end();
}

// Hashes found in at least one in this many of the sampled sketches (and in two) are common.
constexpr size_t kCommonShare = 256;
// Sketches sampled to choose the common hashes.
constexpr int64_t kCommonSample = 4096;

// The order keyed hashes are taken in: the common hashes after the rest.
class KeyOrder {
 public:
  explicit KeyOrder(std::vector<uint64_t> common) : common_(std::move(common)) {
    std::sort(common_.begin(), common_.end());
    for (uint64_t h : common_) seen_[h & 0xFFFF] = true;
  }

  bool Common(uint64_t h) const {
    return seen_[h & 0xFFFF] && std::binary_search(common_.begin(), common_.end(), h);
  }

  std::vector<int64_t> Keys(std::span<const uint64_t> sketch) const {
    size_t m = std::min(sketch.size(), kSketchSize);
    size_t n = Plan().prefix[m];
    std::vector<int64_t> keys;
    keys.reserve(n);
    for (bool common : {false, true}) {
      for (size_t i = 0; i < m && keys.size() < n; ++i) {
        if (Common(sketch[i]) == common) keys.push_back(KeyOf(sketch[i]));
      }
    }
    return keys;
  }

 private:
  std::vector<uint64_t> common_;
  std::bitset<0x10000> seen_;  // low 16 bits of the common hashes
};

Result<KeyOrder> LoadKeyOrder(sqlitex::Conn& conn) {
  std::vector<uint64_t> common;
  auto st = TRY(conn.Query("SELECT hash FROM sketch_common"));
  while (TRY(st.Step())) common.push_back(static_cast<uint64_t>(st.Int(0)));
  return KeyOrder(std::move(common));
}

// Chooses the common hashes again from a sample of the stored sketches; the keys must be built
// again after.
Status ChooseCommonHashes(sqlitex::Conn& conn) {
  int64_t count = 0;
  {
    auto st = TRY(conn.Query("SELECT count(*) FROM sketches"));
    if (TRY(st.Step())) count = st.Int(0);
  }
  int64_t stride = std::max<int64_t>(1, count / kCommonSample);
  std::vector<uint64_t> seen;
  size_t sampled = 0;
  {
    auto st = TRY(conn.Query("SELECT data FROM sketches WHERE id % ? = 0", stride));
    std::array<uint64_t, kSketchSize> hashes{};
    while (TRY(st.Step())) {
      size_t n = DecodeSketchInto(st.BlobView(0), hashes);
      seen.insert(seen.end(), hashes.begin(), hashes.begin() + static_cast<ptrdiff_t>(n));
      ++sampled;
    }
  }
  std::sort(seen.begin(), seen.end());
  TRY(conn.Run("DELETE FROM sketch_common"));
  auto add = TRY(conn.Prepare("INSERT INTO sketch_common(hash) VALUES(?)"));
  size_t least = std::max<size_t>(2, sampled / kCommonShare);
  for (size_t i = 0; i < seen.size();) {
    size_t j = i;
    while (j < seen.size() && seen[j] == seen[i]) ++j;
    if (j - i >= least) {
      add.Reset();
      TRY(add.BindAll(static_cast<int64_t>(seen[i])));
      TRY(add.Exec());
    }
    i = j;
  }
  TRY(conn.Run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", kCommonOf, std::to_string(count)));
  return Ok();
}

}  // namespace

Result<std::vector<int64_t>> SketchKeys(sqlitex::Conn& conn, std::span<const uint64_t> sketch) {
  auto order = TRY(LoadKeyOrder(conn));
  return order.Keys(sketch);
}

size_t SketchKeyHits() { return Plan().hits; }

namespace {

// Below it the keys are all kept; kKeyEnd when every key is.
Result<int64_t> KeysUpTo(sqlitex::Conn& conn) {
  auto st = TRY(conn.Query("SELECT CAST(value AS INTEGER) FROM meta WHERE key=?", kKeysUpTo));
  return TRY(st.Step()) ? st.Int(0) : kKeyEnd;
}

// The statements that keep a stored sketch and its keys in step, prepared once for many articles.
struct SketchWriter {
  sqlitex::Conn& conn;
  sqlitex::Stmt upTo, find, insert, update, remove, addKey, dropKey;
  std::optional<KeyOrder> order = {};  // read when first needed

  static Result<SketchWriter> Prepare(sqlitex::Conn& conn) {
    return SketchWriter{
        conn,
        TRY(conn.Prepare(fmt::format("SELECT CAST(value AS INTEGER) FROM meta WHERE key='{}'", kKeysUpTo))),
        TRY(conn.Prepare("SELECT id, data FROM sketches WHERE article_id=?")),
        TRY(conn.Prepare("INSERT INTO sketches(article_id,data,n) VALUES(?,?,?)")),
        TRY(conn.Prepare("UPDATE sketches SET data=?, n=? WHERE id=?")),
        TRY(conn.Prepare("DELETE FROM sketches WHERE id=?")),
        TRY(conn.Prepare("INSERT OR IGNORE INTO sketch_keys(key,sketch) VALUES(?,?)")),
        TRY(conn.Prepare("DELETE FROM sketch_keys WHERE key=? AND sketch=?")),
    };
  }

  void ResetAll() {
    for (sqlitex::Stmt* st : {&upTo, &find, &insert, &update, &remove, &addKey, &dropKey}) st->Reset();
    order.reset();
  }

  static Status Run(sqlitex::Stmt& st, const auto&... args) {
    st.Reset();
    TRY(st.BindAll(args...));
    return st.Exec();
  }

  Status Keys(sqlitex::Stmt& st, int64_t id, std::string_view data, int64_t upto) {
    if (upto <= kFirstKey) return Ok();
    if (!order) order = TRY(LoadKeyOrder(conn));
    std::array<uint64_t, kSketchSize> hashes{};
    size_t n = DecodeSketchInto(data, hashes);
    for (int64_t key : order->Keys(std::span<const uint64_t>(hashes.data(), n))) {
      if (key < upto) TRY(Run(st, key, id));
    }
    return Ok();
  }

  // Stores the encoded sketch of an article, or drops it when empty; its keys follow.
  Status Put(std::string_view articleID, std::string_view data) {
    find.Reset();
    TRY(find.BindAll(articleID));
    std::optional<int64_t> id;
    std::string old;
    if (TRY(find.Step())) id = find.Int(0), old = find.Blob(1);
    find.Reset();
    if (id ? old == data : data.empty()) return Ok();
    upTo.Reset();
    int64_t upto = TRY(upTo.Step()) ? upTo.Int(0) : kKeyEnd;
    upTo.Reset();
    if (id) TRY(Keys(dropKey, *id, old, upto));
    if (data.empty()) return Run(remove, *id);
    int64_t n = static_cast<int64_t>(data.size() / 8);
    if (id) {
      update.Reset();
      TRY(update.BindBlob(1, data));
      TRY(update.Bind(2, n));
      TRY(update.Bind(3, *id));
      TRY(update.Exec());
    } else {
      insert.Reset();
      TRY(insert.Bind(1, articleID));
      TRY(insert.BindBlob(2, data));
      TRY(insert.Bind(3, n));
      TRY(insert.Exec());
      id = conn.LastInsertRowid();
    }
    return Keys(addKey, *id, data, upto);
  }
};

}  // namespace

Status PutSketch(sqlitex::Conn& conn, std::string_view articleID, std::string_view data) {
  auto writer = TRY(SketchWriter::Prepare(conn));
  return writer.Put(articleID, data);
}

Status ClearSketchKeys(sqlitex::Conn& conn) {
  TRY(conn.Run("DELETE FROM sketch_keys"));
  TRY(conn.Run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", kKeysUpTo, std::to_string(kFirstKey)));
  return Ok();
}

Status ClearStaleSketchKeys(sqlitex::Conn& conn) {
  if (TRY(KeysUpTo(conn)) < kKeyEnd) return Ok();
  int64_t of = 0, count = 0;
  {
    auto st = TRY(conn.Query("SELECT CAST(value AS INTEGER) FROM meta WHERE key=?", kCommonOf));
    if (TRY(st.Step())) of = st.Int(0);
  }
  {
    auto st = TRY(conn.Query("SELECT count(*) FROM sketches"));
    if (TRY(st.Step())) count = st.Int(0);
  }
  if (count < 2 * of + kStaleGrowth) return Ok();
  return ClearSketchKeys(conn);
}

Result<bool> BuildSketchKeysStep(sqlitex::Conn& conn) {
  int64_t from = TRY(KeysUpTo(conn));
  if (from >= kKeyEnd) return false;
  int64_t to = std::min(kKeyEnd, from + kKeyStep);
  if (from == kFirstKey) TRY(ChooseCommonHashes(conn));
  KeyOrder order = TRY(LoadKeyOrder(conn));
  // (key, sketch id) of the range, sorted so the rows are appended in key order.
  std::vector<std::pair<int32_t, int64_t>> rows;
  {
    auto st = TRY(conn.Query("SELECT id, data FROM sketches"));
    std::array<uint64_t, kSketchSize> hashes{};
    while (TRY(st.Step())) {
      size_t n = DecodeSketchInto(st.BlobView(1), hashes);
      for (int64_t key : order.Keys(std::span<const uint64_t>(hashes.data(), n))) {
        if (key >= from && key < to) rows.emplace_back(static_cast<int32_t>(key), st.Int(0));
      }
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  auto add = TRY(conn.Prepare("INSERT OR IGNORE INTO sketch_keys(key,sketch) VALUES(?,?)"));
  for (const auto& [key, id] : rows) {
    add.Reset();
    TRY(add.BindAll(int64_t{key}, id));
    TRY(add.Exec());
  }
  if (to >= kKeyEnd) {
    TRY(conn.Run("DELETE FROM meta WHERE key=?", kKeysUpTo));
  } else {
    TRY(conn.Run("UPDATE meta SET value=? WHERE key=?", std::to_string(to), kKeysUpTo));
  }
  return to < kKeyEnd;
}

Result<std::vector<std::pair<std::string, double>>> ScanContentMatches(sqlitex::Conn& conn,
                                                                       std::span<const uint64_t> sketch) {
  std::vector<std::pair<std::string, double>> out;
  if (sketch.size() < kMinSketchForContent) return out;
  auto st = TRY(conn.Query("SELECT data, article_id FROM sketches ORDER BY id"));
  // Every stored sketch is compared, so each is read in place into one buffer.
  std::array<uint64_t, kSketchSize> other{};
  while (TRY(st.Step())) {
    // A stored sketch holds at most kSketchSize hashes, the smallest, which is all a comparison
    // reads.
    size_t n = DecodeSketchInto(st.BlobView(0), other);
    double j = textutil::SketchJaccard(sketch, std::span<const uint64_t>(other.data(), n),
                                       static_cast<int>(kSketchSize));
    if (j >= kContentThreshold) out.emplace_back(st.Text(1), j);
  }
  return out;
}

Result<std::vector<std::pair<std::string, double>>> ContentMatches(sqlitex::Conn& conn,
                                                                   std::span<const uint64_t> sketch) {
  std::vector<std::pair<std::string, double>> out;
  if (sketch.size() < kMinSketchForContent) return out;
  // Keys stand for sketches of hashes in ascending order, as SketchOf makes them; any other list,
  // or keys part-way through a build, is compared with every sketch.
  if (!Ascending(sketch) || TRY(KeysUpTo(conn)) < kKeyEnd) return ScanContentMatches(conn, sketch);

  std::unordered_map<int64_t, size_t> met;  // sketch id -> keys met
  {
    auto order = TRY(LoadKeyOrder(conn));
    auto st = TRY(conn.Prepare("SELECT sketch FROM sketch_keys WHERE key=?"));
    // One lookup per hash, even when two hashes fold to one key, so each shared hash counts.
    for (int64_t key : order.Keys(sketch)) {
      st.Reset();
      TRY(st.BindAll(key));
      while (TRY(st.Step())) ++met[st.Int(0)];
    }
  }
  std::vector<int64_t> candidates;
  for (const auto& [id, count] : met) {
    if (count >= Plan().hits) candidates.push_back(id);
  }
  std::sort(candidates.begin(), candidates.end());  // stored order, as a scan meets them
  auto st = TRY(conn.Prepare("SELECT data, article_id FROM sketches WHERE id=?"));
  std::array<uint64_t, kSketchSize> other{};
  for (int64_t id : candidates) {
    st.Reset();
    TRY(st.BindAll(id));
    if (!TRY(st.Step())) continue;
    size_t n = DecodeSketchInto(st.BlobView(0), other);
    double j = textutil::SketchJaccard(sketch, std::span<const uint64_t>(other.data(), n),
                                       static_cast<int>(kSketchSize));
    if (j >= kContentThreshold) out.emplace_back(st.Text(1), j);
  }
  return out;
}

// ---- near duplicates ----

namespace {

// A stored article's text without its title line, as a new article's text comes.
std::string_view WithoutTitleLine(std::string_view md) {
  if (!md.starts_with("# ")) return md;
  auto eol = md.find('\n');
  return eol == std::string_view::npos ? std::string_view() : md.substr(eol + 1);
}

}  // namespace

std::vector<Similar> Cache::FindSimilar(std::string_view title, std::string_view author,
                                        std::string_view markdown) {
  std::vector<uint64_t> sketch = textutil::SketchOf(markdown);
  std::vector<Similar> result;
  auto raise = [&](const std::string& id, double score, format::SimilarReason reason) {
    for (auto& s : result) {
      if (s.article.id != id) continue;
      if (s.score < score) s.score = score, s.reason = reason;
      return;
    }
    auto article = Get(id);
    if (article) result.push_back({std::move(*article), score, reason});
  };
  auto db = Handle();
  if (!db) return result;

  // Titles alone name the same article only when both name its author (format::MatchTitles).
  const format::Byline mine = format::BylineOf(title, author);
  std::vector<std::pair<std::string, format::TitleMatch>> titleMatches;
  if (!mine.title.empty()) {
    std::vector<std::string> sameTitle;
    (void)WithTallies([&](const Tallies& t) { sameTitle = t.MayHaveTitle(mine.title); });
    for (const auto& id : sameTitle) {
      auto stored = Get(id);
      if (!stored) continue;
      format::Byline theirs = format::BylineOf(stored->title, stored->author);
      if (theirs.title == mine.title) titleMatches.emplace_back(id, format::MatchTitles(mine, theirs));
    }
  }
  for (const auto& [id, match] : titleMatches) {
    switch (match) {
      case format::TitleMatch::None:
        break;
      case format::TitleMatch::SameAuthor:
        raise(id, 1.0, format::SimilarReason::TitleAuthor);
        break;
      case format::TitleMatch::OtherAuthor:
        raise(id, 0.7, format::SimilarReason::Title);
        break;
      case format::TitleMatch::AuthorUnknown: {
        auto stored = Get(id);
        if (!stored) break;
        std::string text;
        if (auto dir = SafeDir(stored->directory)) text = ReadFile(*dir / "article.md").value_or("");
        raise(id, textutil::Similarity(markdown, WithoutTitleLine(text)), format::SimilarReason::Content);
        break;
      }
    }
  }

  std::vector<std::pair<std::string, double>> contentMatches;
  if (auto conn = (*db)->pool->Acquire(); conn && sketch.size() >= kMinSketchForContent) {
    // One snapshot: the keys and the sketches they lead to agree.
    if (auto tx = sqlitex::Tx::Begin(**conn, sqlitex::Tx::Mode::Deferred)) {
      if (auto found = ContentMatches(**conn, sketch)) contentMatches = std::move(*found);
      (void)tx->Commit();
    }
  }
  for (const auto& [id, j] : contentMatches) raise(id, j, format::SimilarReason::Content);

  std::stable_sort(result.begin(), result.end(),
                   [](const Similar& a, const Similar& b) { return a.score > b.score; });
  return result;
}

// ---- chunking ----

std::vector<Chunk> ChunkMarkdown(std::string_view markdown) {
  static const RE2 kHeadingRE(R"(^#{1,6}\s+(.+)$)");
  std::vector<Chunk> out;
  int64_t nextOrd = 1;
  std::string heading;
  std::vector<std::string> parts;
  size_t count = 0;

  auto flush = [&] {
    std::string text(utf8::TrimSpace(fmt::format("{}", fmt::join(parts, "\n"))));
    parts.clear();
    count = 0;
    if (!text.empty()) out.push_back({nextOrd++, heading, std::move(text)});
  };

  size_t pos = 0;
  while (pos <= markdown.size()) {
    size_t end = markdown.find("\n\n", pos);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view block = utf8::TrimSpace(markdown.substr(pos, end - pos));
    pos = end + 2;
    if (block.empty()) continue;

    std::string title;
    if (block.find('\n') == std::string_view::npos && RE2::FullMatch(block, kHeadingRE, &title)) {
      flush();
      heading = std::string(utf8::TrimSpace(textutil::PlainText(title)));
      parts.push_back(heading);
      count = utf8::Count(heading);
      continue;
    }
    std::string text(utf8::TrimSpace(textutil::PlainText(block)));
    if (text.empty()) continue;
    count += utf8::Count(text);
    parts.push_back(std::move(text));
    if (count >= kChunkChars) flush();
  }
  flush();
  return out;
}

std::string MetaBody(const ArticleRef& a) {
  std::string title = textutil::FTSText(a.title);
  return fmt::format("{0} {0} {0} {1} {2} {3}", title, textutil::FTSText(a.author),
                     textutil::FTSText(fmt::format("{}", fmt::join(a.tags, " "))),
                     textutil::FTSText(a.summary));
}

// ---- indexing ----

std::string Cache::ContentStamp(const ArticleRef& a) const {
  FileInfo info;
  if (auto dir = SafeDir(a.directory)) info = StatOrZero(*dir / "article.md");
  std::string facts = fmt::format("{}|{}|{}|{}", a.title, a.author, fmt::join(a.tags, ","), a.summary);
  return fmt::format("{}:{}:{}", info.mtime, info.size, textutil::SHA1Hex(facts).substr(0, 8));
}

Status Cache::IndexArticle(const ArticleRef& a) {
  std::string markdown;
  if (auto dir = SafeDir(a.directory)) markdown = ReadFile(*dir / "article.md").value_or("");
  std::vector<Chunk> chunks = ChunkMarkdown(markdown);
  std::vector<uint64_t> sketch = textutil::SketchOf(markdown);
  std::string stamp = ContentStamp(a);

  WriteGate::Turn turn(gate_, WriteGate::Priority::Write);
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  auto hot = TRY(HotTermsWriter::Open(*conn));
  TRY(hot.RemoveArticle(a.id));
  TRY(conn->Run("DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)",
                a.id));
  TRY(conn->Run("DELETE FROM chunk_text WHERE article_id=?", a.id));

  auto insertChunk = [&](int64_t ord, const std::string& heading, const std::string& text,
                         const std::string& body) -> Status {
    TRY(conn->Run("INSERT INTO chunk_text(article_id,ord,heading,text) VALUES(?,?,?,?)", a.id, ord, heading,
                  text));
    int64_t rowid = conn->LastInsertRowid();
    TRY(conn->Run("INSERT INTO chunks_fts(rowid, body) VALUES(?,?)", rowid, body));
    return hot.AddRow(rowid, body);
  };
  TRY(insertChunk(0, "", textutil::Truncate(a.summary, 400), MetaBody(a)));
  for (const auto& c : chunks) TRY(insertChunk(c.ord, c.heading, c.text, textutil::FTSText(c.text)));

  TRY(PutSketch(*conn, a.id, sketch.empty() ? std::string() : EncodeSketch(sketch)));
  TRY(conn->Run("UPDATE articles SET stamp=? WHERE id=?", stamp, a.id));
  return tx.Commit();
}

bool Cache::Indexing() const {
  MutexLock lock(idxMu_);
  return indexing_ || rebuilding_ > 0;
}

Cache::Rebuilding::Rebuilding(Cache& cache) : cache_(cache) {
  MutexLock lock(cache_.idxMu_);
  ++cache_.rebuilding_;
}

Cache::Rebuilding::~Rebuilding() {
  MutexLock lock(cache_.idxMu_);
  --cache_.rebuilding_;
}

void Cache::DropSearchRows(std::string_view id) {
  WriteGate::Turn turn(gate_, WriteGate::Priority::Write);
  auto db = Handle();
  if (!db) return;
  auto conn = (*db)->pool->Acquire();
  if (!conn) return;
  // One transaction, so the frequent-term lists never count rows the full-text table lost.
  auto tx = sqlitex::Tx::Begin(**conn);
  if (!tx) return;
  if (!cache::DropSearchRows(**conn, id)) return;
  (void)tx->Commit();
}

namespace {

// What one article puts into the full-text index, worked out away from the database so the
// reading and tokenising of many articles can run side by side while one connection writes.
struct IndexEntry {
  std::string id;
  std::string directory;
  std::string summaryText;  // the text of the metadata chunk (ord 0)
  std::string summaryBody;  // its full-text body
  std::vector<Chunk> chunks;
  std::vector<std::string> bodies;  // full-text body of each chunk
  std::string sketch;               // encoded; empty when the article has no sketch
  std::string stamp;
  // The row as the pass found it: its stamp and the columns the entry was made from.
  std::string seenStamp, title, author, summary, tags;
};

// Articles per write transaction in the indexing pass: large enough that commits and the
// full-text flushes they cause are rare (one transaction per article was most of the pass), small
// enough that a write waiting for the lock is held up well under a second.
constexpr size_t kIndexBatch = 256;

// Pages one step of the merge at the end of a bulk pass writes, and the most steps it takes.
constexpr int kMergePages = 2000;
constexpr int kMaxMergeSteps = 100000;

Result<int64_t> TotalChanges(sqlitex::Conn& conn) {
  auto st = TRY(conn.Query("SELECT total_changes()"));
  TRY(st.Step());
  return st.Int(0);
}

// Threads comparing the stamps of the articles' files at the start of a pass.
constexpr size_t kStampThreads = 4;

// Articles past which a pass counts as a bulk build: merging is held off until its end.
constexpr size_t kBulkPass = 4 * kIndexBatch;

// The full-text table's default merging while it is written to, or none. Changing the setting
// makes every connection reload the table's settings, so it is left alone when already right.
Status SetAutomerge(sqlitex::Conn& conn, bool on) {
  bool isOn = true;
  {
    auto st = TRY(conn.Query("SELECT v FROM chunks_fts_config WHERE k='automerge'"));
    if (TRY(st.Step())) isOn = st.Int(0) != 0;
  }
  if (isOn == on) return Ok();
  return conn.Exec(on ? "INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', 4)"
                      : "INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', 0)");
}

// The statements of the indexing pass, prepared once and reused for every article; the rows are
// the ones IndexArticle writes for one article.
struct IndexWriter {
  sqlitex::Conn& conn;
  sqlitex::Stmt unchanged, hasText, deleteFTS, deleteText, insertText, insertFTS, setStamp;
  HotTermsWriter hot;
  SketchWriter sketches;

  static Result<IndexWriter> Prepare(sqlitex::Conn& conn) {
    return IndexWriter{
        conn,
        TRY(conn.Prepare(
            "SELECT 1 FROM articles WHERE id=? AND directory=? AND stamp=? AND title=? AND author=? "
            "AND summary=? AND tags=?")),
        TRY(conn.Prepare("SELECT 1 FROM chunk_text WHERE article_id=? LIMIT 1")),
        TRY(conn.Prepare(
            "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)")),
        TRY(conn.Prepare("DELETE FROM chunk_text WHERE article_id=?")),
        TRY(conn.Prepare("INSERT INTO chunk_text(article_id,ord,heading,text) VALUES(?,?,?,?)")),
        TRY(conn.Prepare("INSERT INTO chunks_fts(rowid, body) VALUES(?,?)")),
        TRY(conn.Prepare("UPDATE articles SET stamp=? WHERE id=?")),
        TRY(HotTermsWriter::Open(conn)),
        TRY(SketchWriter::Prepare(conn)),
    };
  }

  // Before a rollback, so no statement is left part-way through its rows.
  void ResetAll() {
    for (sqlitex::Stmt* st :
         {&unchanged, &hasText, &deleteFTS, &deleteText, &insertText, &insertFTS, &setStamp}) {
      st->Reset();
    }
    sketches.ResetAll();
  }

  static Status Run(sqlitex::Stmt& st, const auto&... args) {
    st.Reset();
    TRY(st.BindAll(args...));
    return st.Exec();
  }

  Status InsertChunk(const std::string& id, int64_t ord, const std::string& heading, const std::string& text,
                     const std::string& body) {
    TRY(Run(insertText, id, ord, heading, text));
    int64_t rowid = conn.LastInsertRowid();
    TRY(Run(insertFTS, rowid, body));
    return hot.AddRow(rowid, body);
  }

  // False when the row changed since the pass read it: a write indexed it meanwhile, changed what
  // its index holds or took it away, and the entry would put back what is gone.
  Result<bool> Unchanged(const IndexEntry& e) {
    unchanged.Reset();
    TRY(unchanged.BindAll(e.id, e.directory, e.seenStamp, e.title, e.author, e.summary, e.tags));
    return unchanged.Step();
  }

  Status Write(const IndexEntry& e) {
    TRY(hot.RemoveArticle(e.id));
    // A delete from the full-text table writes out what it holds in memory, so an article
    // indexed for the first time skips it.
    hasText.Reset();
    TRY(hasText.BindAll(e.id));
    if (TRY(hasText.Step())) {
      hasText.Reset();
      TRY(Run(deleteFTS, e.id));
      TRY(Run(deleteText, e.id));
    }
    TRY(InsertChunk(e.id, 0, "", e.summaryText, e.summaryBody));
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      TRY(InsertChunk(e.id, e.chunks[i].ord, e.chunks[i].heading, e.chunks[i].text, e.bodies[i]));
    }
    TRY(sketches.Put(e.id, e.sketch));
    return Run(setStamp, e.stamp, e.id);
  }
};

// Works out the index entries of a run of articles on a few threads; entries keep the
// articles' order, so the single writer assigns the same row ids as one article at a time.
// An article's row as the pass reads it: the article, and its row's stamp and tags column.
struct PassRow {
  ArticleRef article;
  std::string stamp, tags;
};

// Rows of articles read at a time while the pass looks for the ones that changed.
constexpr size_t kStampRun = 2048;

// The articles whose content changed since they were indexed, by identifier in row order. Only
// their identifiers are held: on a large library every article's record, held for the whole pass,
// was a large share of its memory; each is read again when its entry is made.
struct ToIndex {
  std::vector<std::string> ids;
};

Result<ToIndex> ChangedArticles(const Cache& cache) {
  ToIndex out;
  auto db = TRY(cache.Handle());
  std::vector<PassRow> run;
  std::vector<char> unchanged;
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    run.clear();
    {
      auto conn = TRY(db->pool->Acquire());
      auto st = TRY(conn->Query(
          fmt::format("SELECT {}, stamp, rowid FROM articles WHERE rowid>? ORDER BY rowid LIMIT ?",
                      kArticleColumns),
          after, static_cast<int64_t>(kStampRun)));
      while (TRY(st.Step())) {
        run.push_back({TRY(ScanArticle(st)), st.Text(14), st.Text(13)});
        after = st.Int(15);
      }
    }
    if (run.empty()) break;
    // Every article file is looked at; on a large library that is done on a few threads.
    unchanged.assign(run.size(), 0);
    ForEachParallel(run.size(), kStampThreads, [&](size_t i) {
      unchanged[i] = cache.ContentStamp(run[i].article) == run[i].stamp ? 1 : 0;
    });
    for (size_t i = 0; i < run.size(); ++i) {
      if (!unchanged[i]) out.ids.push_back(std::move(run[i].article.id));
    }
  }
  return out;
}

// The rows of ids[from, to) as they are now; an article gone since has no row (nullopt).
Result<std::vector<std::optional<PassRow>>> ReadPassRows(DB& db, const std::vector<std::string>& ids,
                                                         size_t from, size_t to) {
  std::vector<std::optional<PassRow>> rows(to - from);
  auto conn = TRY(db.pool->Acquire());
  auto st = TRY(conn->Prepare(fmt::format("SELECT {}, stamp FROM articles WHERE id=?", kArticleColumns)));
  for (size_t i = from; i < to; ++i) {
    st.Reset();
    TRY(st.Bind(1, ids[i]));
    if (TRY(st.Step())) rows[i - from] = PassRow{TRY(ScanArticle(st)), st.Text(14), st.Text(13)};
  }
  return rows;
}

// The entries of ids[from, to), made on a few threads. An article gone since the pass began has
// an entry of no identifier, which no row matches, so its write is skipped.
Result<std::vector<IndexEntry>> PrepareEntries(DB& db, const std::vector<std::string>& ids, size_t from,
                                               size_t to,
                                               const std::function<IndexEntry(const PassRow&)>& prepare) {
  std::vector<std::optional<PassRow>> rows = TRY(ReadPassRows(db, ids, from, to));
  std::vector<IndexEntry> out(rows.size());
  ForEachParallel(out.size(), 4, [&](size_t i) {
    if (rows[i]) out[i] = prepare(*rows[i]);
  });
  return out;
}

// The index entry of an article, from the text of its file and the stamp taken after reading it.
IndexEntry EntryOf(const PassRow& row, const std::string& markdown, std::string stamp) {
  const ArticleRef& a = row.article;
  const PassRow& f = row;
  IndexEntry e;
  e.seenStamp = f.stamp;
  e.tags = f.tags;
  e.title = a.title;
  e.author = a.author;
  e.summary = a.summary;
  e.id = a.id;
  e.directory = a.directory;
  e.chunks = ChunkMarkdown(markdown);
  e.bodies.reserve(e.chunks.size());
  for (const auto& c : e.chunks) e.bodies.push_back(textutil::FTSText(c.text));
  std::vector<uint64_t> sketch = textutil::SketchOf(markdown);
  if (!sketch.empty()) e.sketch = EncodeSketch(sketch);
  e.stamp = std::move(stamp);
  e.summaryText = textutil::Truncate(a.summary, 400);
  e.summaryBody = MetaBody(a);
  return e;
}

// The frequent-term lists are worked out once every article is in the full-text table;
// after that each write keeps them in step.
Status BuildHotTermsOnce(WriteGate& gate, const Cache& cache) {
  WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
  auto db = TRY(cache.Handle());
  auto conn = TRY(db->pool->Acquire());
  if (TRY(HotTermsBuilt(*conn))) return Ok();
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  TRY(RebuildHotTerms(*conn));
  return tx.Commit();
}

// A pass interrupted while merging was off leaves it off; any pass puts it back.
Status SetMerging(WriteGate& gate, const Cache& cache, bool on) {
  WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
  auto db = TRY(cache.Handle());
  auto conn = TRY(db->pool->Acquire());
  return SetAutomerge(*conn, on);
}

// A long pass stores sketches without their keys and builds the keys at its end, in key order:
// keeping them in step as it goes would rewrite most pages of the keys for every batch.
Status StartSketchKeys(WriteGate& gate, const Cache& cache) {
  WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
  auto db = TRY(cache.Handle());
  auto conn = TRY(db->pool->Acquire());
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  TRY(ClearSketchKeys(*conn));
  return tx.Commit();
}

// Builds the keys left to build (all of them when the library grew much since the common hashes
// were chosen) one range of key values per turn, so a write waiting for the cache goes in
// between; nothing when they are all built.
Status BuildSketchKeys(const Context& ctx, WriteGate& gate, const Cache& cache) {
  {
    WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
    auto db = TRY(cache.Handle());
    auto conn = TRY(db->pool->Acquire());
    auto tx = TRY(sqlitex::Tx::Begin(*conn));
    TRY(ClearStaleSketchKeys(*conn));
    TRY(tx.Commit());
  }
  while (true) {
    bool more = false;
    {
      WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
      auto db = TRY(cache.Handle());
      auto conn = TRY(db->pool->Acquire());
      auto tx = TRY(sqlitex::Tx::Begin(*conn));
      more = TRY(BuildSketchKeysStep(*conn));
      TRY(tx.Commit());
    }
    if (!more) return Ok();
    TRY(ctx.Err());
  }
}

// How far a batch got: the entries done, and ctx's error when it ended part-way.
struct BatchDone {
  size_t done = 0;
  Status stopped = Ok();
};

// Writes a batch in one transaction. A batch is first written without savepoints: releasing one
// makes the full-text table write out a segment, so a savepoint per article cost more than the
// rest of the pass. When an article fails, the batch is rolled back and written again with a
// savepoint per article, so the failed one leaves none of its rows and the rest go on.
Result<BatchDone> WriteBatch(const Context& ctx, sqlitex::Conn& conn, const std::vector<IndexEntry>& batch,
                             const logx::Log& log) {
  auto writer = TRY(IndexWriter::Prepare(conn));
  BatchDone out;
  for (bool guarded : {false, true}) {
    std::optional<sqlitex::Tx> tx = TRY(sqlitex::Tx::Begin(conn));
    out = {};
    bool failed = false;
    for (const IndexEntry& e : batch) {
      if (out.stopped = ctx.Err(); !out.stopped) break;
      if (!TRY(writer.Unchanged(e))) {
        ++out.done;
        continue;
      }
      if (!guarded) {
        if (auto st = writer.Write(e); !st) {
          if (IsError(st.error(), ErrClosed)) return std::unexpected(st.error());
          failed = true;
          break;
        }
        ++out.done;
        continue;
      }
      TRY(conn.Exec("SAVEPOINT article"));
      if (auto st = writer.Write(e); !st) {
        TRY(conn.Exec("ROLLBACK TO article; RELEASE article"));
        if (IsError(st.error(), ErrClosed)) return std::unexpected(st.error());
        log.Warn("index article failed", {{"dir", e.directory}, {"err", st.error()}});
      } else {
        TRY(conn.Exec("RELEASE article"));
      }
      ++out.done;
    }
    if (failed) {
      writer.ResetAll();
      tx.reset();  // rolls the batch back
      continue;
    }
    TRY(tx->Commit());
    break;
  }
  return out;
}

// Merges the full-text table into one segment a step at a time, so a write waiting for the
// cache is let in between steps instead of waiting for the whole merge.
Status MergeSegments(WriteGate& gate, DB& db) {
  for (int step = 0; step < kMaxMergeSteps; ++step) {
    WriteGate::Turn turn(gate, WriteGate::Priority::Pass);
    auto conn = TRY(db.pool->Acquire());
    int64_t before = TRY(TotalChanges(*conn));
    TRY(conn->Exec(
        fmt::format("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('merge', -{})", kMergePages)));
    if (TRY(TotalChanges(*conn)) - before < 2) break;
  }
  return Ok();
}

}  // namespace

Status Cache::IndexContent(const Context& ctx) {
  {
    MutexLock lock(idxMu_);
    if (indexing_) return Ok();
    indexing_ = true;
  }
  ScopeExit clear([this] {
    MutexLock lock(idxMu_);
    indexing_ = false;
  });

  ToIndex todo = TRY(ChangedArticles(*this));
  if (todo.ids.empty()) {
    TRY(SetMerging(gate_, *this, true));
    TRY(BuildSketchKeys(ctx, gate_, *this));
    return BuildHotTermsOnce(gate_, *this);
  }
  auto prepare = [this](const PassRow& row) {
    std::string markdown;
    if (auto dir = SafeDir(row.article.directory)) markdown = ReadFile(*dir / "article.md").value_or("");
    std::string stamp = ContentStamp(row.article);
    return EntryOf(row, markdown, std::move(stamp));
  };

  const size_t total = todo.ids.size();
  // A long pass writes its segments without merging them on the way, and merges them into one
  // at its end: merging as it goes rewrites the growing index again and again.
  const bool bulk = total > kBulkPass;
  TRY(SetMerging(gate_, *this, !bulk));
  if (bulk) TRY(StartSketchKeys(gate_, *this));
  ScopeExit restore([this, bulk] {
    if (bulk) (void)SetMerging(gate_, *this, true);
  });
  Emit("library.indexing", {{"done", 0}, {"total", static_cast<int64_t>(total)}});
  auto db = TRY(Handle());
  // The next batch is read and tokenised while the current one is written.
  std::future<Result<std::vector<IndexEntry>>> ahead =
      std::async(std::launch::async, PrepareEntries, std::ref(*db), std::cref(todo.ids), 0,
                 std::min(total, kIndexBatch), prepare);
  for (size_t from = 0; from < total; from += kIndexBatch) {
    size_t to = std::min(total, from + kIndexBatch);
    std::vector<IndexEntry> batch = TRY(ahead.get());
    if (to < total) {
      ahead = std::async(std::launch::async, PrepareEntries, std::ref(*db), std::cref(todo.ids), to,
                         std::min(total, to + kIndexBatch), prepare);
    }

    // Writes waiting for the cache go first; the batch then holds the database for well under
    // a second.
    WriteGate::Turn turn(gate_, WriteGate::Priority::Pass);
    auto conn = TRY(db->pool->Acquire());
    BatchDone written = TRY(WriteBatch(ctx, *conn, batch, log_));
    for (size_t i = from + 1; i <= from + written.done; ++i) {
      if (i % kProgressEvery == 0 || i == total) {
        Emit("library.indexing", {{"done", static_cast<int64_t>(i)}, {"total", static_cast<int64_t>(total)}});
      }
    }
    if (!written.stopped) {
      if (ahead.valid()) ahead.wait();
      return written.stopped;
    }
  }
  todo = ToIndex();
  TRY(BuildSketchKeys(ctx, gate_, *this));
  if (bulk) TRY(MergeSegments(gate_, *db));
  TRY(BuildHotTermsOnce(gate_, *this));
  Emit("library.indexed", {{"count", static_cast<int64_t>(total)}});
  return Ok();
}

// ---- search ----

std::vector<std::string> SplitTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  for (size_t i = 0; i < query.size();) {
    char32_t c = utf8::Next(query, i);
    if (utf8::IsSpace(c)) {
      if (!current.empty()) terms.push_back(std::exchange(current, {}));
    } else {
      utf8::Append(current, c);
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::string FTSQuery(const std::vector<std::string>& terms, std::string_view op) {
  std::vector<std::string> parts;
  for (const auto& term : terms) {
    std::vector<std::string> tokens = textutil::Tokens(term);
    if (tokens.empty()) continue;
    if (tokens.size() == 1 && utf8::Count(tokens[0]) == 1)
      parts.push_back(Phrase(tokens[0]) + "*");
    else
      parts.push_back(Phrase(fmt::format("{}", fmt::join(tokens, " "))));
  }
  return fmt::format("{}", fmt::join(parts, fmt::format(" {} ", op)));
}

namespace {

Result<std::vector<RankedRow>> RunFTS(sqlitex::Conn& conn, const std::string& query, int64_t limit) {
  std::vector<RankedRow> rows;
  if (query.empty()) return rows;
  // Ranking inside the full-text table first and joining only the rows kept makes a common
  // word cost one bm25 per match instead of a join per match.
  auto st =
      TRY(conn.Query("SELECT c.article_id, c.ord, c.heading, c.text, f.score\n"
                     "FROM (SELECT rowid AS id, bm25(chunks_fts) AS score FROM chunks_fts\n"
                     "      WHERE chunks_fts MATCH ? ORDER BY score LIMIT ?) f\n"
                     "JOIN chunk_text c ON c.id = f.id ORDER BY f.score",
                     query, limit));
  while (TRY(st.Step())) rows.push_back({st.Text(0), st.Int(1), st.Text(2), st.Text(3), st.Float(4)});
  return rows;
}

// The phrases of the query, as FTSQuery writes them.
std::vector<HotPhrase> PhrasesOf(const std::vector<std::string>& terms) {
  std::vector<HotPhrase> phrases;
  for (const auto& term : terms) {
    std::vector<std::string> tokens = textutil::Tokens(term);
    if (tokens.empty()) continue;
    bool prefix = tokens.size() == 1 && utf8::Count(tokens[0]) == 1;
    phrases.push_back({fmt::format("{}", fmt::join(tokens, " ")), prefix, FTSQuery({term}, "AND")});
  }
  return phrases;
}

// The rows of ranked chunks, in their order; a chunk whose row is gone is left out.
Result<std::vector<RankedRow>> RowsOf(sqlitex::Conn& conn, const std::vector<RankedChunk>& ranked) {
  std::vector<RankedRow> rows;
  auto st = TRY(conn.Prepare("SELECT article_id, ord, heading, text FROM chunk_text WHERE id=?"));
  for (const RankedChunk& r : ranked) {
    st.Reset();
    TRY(st.Bind(1, r.id));
    if (!TRY(st.Step())) continue;
    rows.push_back({st.Text(0), st.Int(1), st.Text(2), st.Text(3), r.score});
  }
  return rows;
}

}  // namespace

Result<std::vector<RankedRow>> RankRows(sqlitex::Conn& conn, const std::vector<std::string>& terms,
                                        int64_t limit, Ranking ranking) {
  if (ranking == Ranking::Best) {
    // Frequent words from their lists; anything else by scoring every match, without counting
    // again the rows of the words the lists know.
    // A failure on these paths leaves the plain ranking below to answer.
    std::vector<HotPhrase> phrases = PhrasesOf(terms);
    if (auto ranked = HotTopK(conn, phrases, limit); ranked && *ranked) return RowsOf(conn, **ranked);
    if (auto ranked = RankEveryMatch(conn, phrases, FTSQuery(terms, "AND"), limit)) {
      auto rows = TRY(RowsOf(conn, *ranked));
      if (!rows.empty() || terms.size() < 2) return rows;
      return RunFTS(conn, FTSQuery(terms, "OR"), limit);
    }
  }
  auto rows = TRY(RunFTS(conn, FTSQuery(terms, "AND"), limit));
  if (rows.empty() && terms.size() >= 2) rows = TRY(RunFTS(conn, FTSQuery(terms, "OR"), limit));
  return rows;
}

std::string PlainSnippet(std::string_view text) {
  static const RE2 kDelimiterRow(R"((?m)^[ \t]*\|?(?:[ \t]*:?-{3,}:?[ \t]*\|?)+[ \t]*$)");
  std::string s(text);
  RE2::GlobalReplace(&s, kDelimiterRow, "");
  s = textutil::PlainText(s);
  std::replace(s.begin(), s.end(), '|', ' ');
  return s;
}

namespace {

// The snippet's text of a source: its visible words on one line.
std::u32string SnippetText(std::string_view text) { return ToU32(textutil::Squash(PlainSnippet(text))); }

// Where the first of the terms (in their order) occurs in the lower-cased text.
std::optional<size_t> FirstTerm(const std::u32string& lower, const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    std::u32string t = Lower(ToU32(term));
    if (t.empty()) continue;
    if (size_t p = lower.find(t); p != std::u32string::npos) return p;
  }
  return std::nullopt;
}

bool HasTerm(std::string_view text, const std::vector<std::string>& terms) {
  return FirstTerm(Lower(SnippetText(text)), terms).has_value();
}

}  // namespace

std::string MakeSnippet(std::string_view text, const std::vector<std::string>& terms, size_t width) {
  std::u32string s = SnippetText(text);
  if (s.size() <= width) return ToUTF8(s);
  std::optional<size_t> match = FirstTerm(Lower(s), terms);
  if (!match) return ToUTF8(s.substr(0, width)) + "…";
  size_t len = s.size();
  size_t start = *match > width / 3 ? *match - width / 3 : 0;
  size_t end = start + width;
  if (end > len) {
    start = len > width ? len - width : 0;
    end = len;
  }
  return (start > 0 ? "…" : "") + ToUTF8(s.substr(start, end - start)) + (end < len ? "…" : "");
}

Result<std::vector<SearchHit>> Cache::Search(const Context& ctx, std::string_view query,
                                             std::string_view category, int limit) {
  // Counted before the terms are split, so a huge query costs one pass over its bytes.
  if (utf8::Count(query) > kMaxQueryChars) {
    return Fail(Error(ErrQueryTooLong, fmt::format("检索词太长：最多 {} 个字符", kMaxQueryChars)));
  }
  std::vector<std::string> terms = SplitTerms(query);
  if (terms.size() > kMaxQueryTerms) {
    return Fail(Error(ErrQueryTooLong, fmt::format("检索词太多：最多 {} 个词", kMaxQueryTerms)));
  }
  if (terms.empty()) return std::vector<SearchHit>{};
  TRY(ctx.Err());
  int64_t n = limit >= 1 && limit <= kMaxSearchHits ? limit : 10;
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  sqlitex::CancelGuard cancel(*conn, ctx);
  auto found = [&]() -> Result<std::vector<SearchHit>> {
    // One read transaction for the whole search: every step sees the same snapshot, and the
    // database is locked once instead of once for each of the many small statements.
    auto tx = TRY(sqlitex::Tx::Begin(*conn, sqlitex::Tx::Mode::Deferred));
    std::vector<RankedRow> rows = TRY(RankRows(*conn, terms, kRowsPerHit * n, Ranking::Best));
    TRY(ctx.Err());
    auto hits = TRY(HitsOf(*conn, rows, terms, category, n));
    TRY(tx.Commit());
    return hits;
  }();
  // A step cut short by the client's leaving fails with SQLite's "interrupted"; the context
  // tells why.
  if (!found && ctx.Done()) return Fail(ctx.Err().error());
  return found;
}

Result<std::vector<SearchHit>> HitsOf(sqlitex::Conn& conn, const std::vector<RankedRow>& rows,
                                      const std::vector<std::string>& terms, std::string_view category,
                                      int64_t n) {
  struct Agg {
    RankedRow best;
    int64_t matches = 0;
    std::vector<const RankedRow*> ranked;  // every row of the article, best first
  };
  std::vector<std::string> order;
  std::map<std::string, Agg> byArticle;
  for (const auto& row : rows) {
    auto [it, fresh] = byArticle.try_emplace(row.articleID);
    it->second.ranked.push_back(&row);
    if (fresh) {
      order.push_back(row.articleID);
      it->second.best = row;
      it->second.matches = 1;
      continue;
    }
    ++it->second.matches;
    if (row.score < it->second.best.score) it->second.best = row;
  }
  // A query that matched through the title, the tags or across punctuation can leave the best
  // chunk (or the summary standing in for chunk 0) without any query word as written. The snippet
  // then comes from the first text of the article that has one: its other matched rows, best
  // first, then its body chunks in order.
  auto body = TRY(conn.Prepare("SELECT text FROM chunk_text WHERE article_id=? AND ord>0 ORDER BY ord"));
  auto sourceWithTerm = [&](const std::string& id, const Agg& a) -> Result<std::optional<std::string>> {
    for (const RankedRow* r : a.ranked) {
      if (r->ord > 0 && HasTerm(r->text, terms)) return std::optional(r->text);
    }
    body.Reset();
    TRY(body.Bind(1, id));
    while (TRY(body.Step())) {
      std::string text = body.Text(0);
      if (HasTerm(text, terms)) return std::optional(std::move(text));
    }
    return std::optional<std::string>();
  };

  // The snippet is cut only for the hits returned; until then each hit keeps its source text.
  std::vector<std::pair<SearchHit, std::string>> hits;
  auto get = TRY(conn.Prepare(fmt::format("SELECT {} FROM articles WHERE id=?", kArticleColumns)));
  for (const auto& id : order) {
    const Agg& a = byArticle[id];
    get.Reset();
    TRY(get.Bind(1, id));
    if (!get.Step().value_or(false)) continue;
    auto article = ScanArticle(get);
    if (!article) continue;
    if (!category.empty() && article->category != category) continue;
    std::string source = a.best.ord == 0 ? article->summary : a.best.text;
    if (!HasTerm(source, terms)) {
      if (auto other = TRY(sourceWithTerm(id, a))) source = std::move(*other);
    }
    article->summary = textutil::Truncate(article->summary, 240);
    hits.emplace_back(SearchHit{std::move(*article), 0.05 * static_cast<double>(a.matches) - a.best.score, "",
                                a.best.heading, a.matches},
                      std::move(source));
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& x, const auto& y) { return x.first.score > y.first.score; });
  if (hits.size() > static_cast<size_t>(n)) hits.resize(static_cast<size_t>(n));
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (auto& [hit, source] : hits) {
    hit.snippet = MakeSnippet(source, terms, kSnippetWidth);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace orvane::library::cache
