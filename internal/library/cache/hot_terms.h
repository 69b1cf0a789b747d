// Impact-ordered lists of the words found in a large share of the full-text rows, so a search
// for one of them ranks without scoring every row that contains it.
//
// For each frequent word (and each first character, which a one-character prefix search
// matches, and each frequent pair of neighbouring words, which a two-word phrase matches) the
// cache keeps, per term frequency, the rows ordered by length, shortest first:
// within one frequency the full-text ranking only falls as a row grows, so the best rows of
// the word are among the first few of each list. Each list keeps the first kHotListLength rows
// and counts the rest, which lets a write add or remove a row without rebuilding anything.
// Each frequent word and pair also keeps its full list of rows with their term frequencies,
// and the rows' lengths are kept beside them, so a query joining several frequent words is
// ranked without the full-text table reading the positions of every row they share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library::cache {

// One full-text row in ranking order; score is the full-text rank (lower is better).
struct RankedChunk {
  int64_t id = 0;
  double score = 0;
};

// A word is frequent once it is in this share of the rows (and in at least kMinHotDocs).
inline constexpr int64_t kHotShareDivisor = 50;
inline constexpr int64_t kMinHotDocs = 200;
// Rows kept per word and term frequency: more than a search of the usual ten hits ranks; a
// search for more that reads a list to its end ranks every match instead.
inline constexpr int64_t kHotListLength = 256;

// The tables, created when missing so an older cache keeps working until its next build.
Status EnsureHotTables(sqlitex::Conn& conn);

struct HotTermsOptions {
  int64_t minDocs = kMinHotDocs;
  int64_t listLength = kHotListLength;
  // Rows read from the table at a time while the lists are counted on several threads. The
  // counts of a whole batch are held at once, hundreds of keys a row, so a batch stays small.
  size_t batchRows = 1024;
};

// Works out the lists from every full-text row; runs inside the caller's transaction.
Status RebuildHotTerms(sqlitex::Conn& conn, const HotTermsOptions& options = {});

// Whether the lists were ever built for this cache.
Result<bool> HotTermsBuilt(sqlitex::Conn& conn);

// Keeps the lists in step with writes to the full-text table: remove the rows of an article
// before they are deleted, add each row after it is inserted. Does nothing while the lists
// are not built. Runs inside the writer's transaction.
class FtsTokenizer;

class HotTermsWriter {
 public:
  static Result<HotTermsWriter> Open(sqlitex::Conn& conn);

  Status RemoveArticle(std::string_view articleID);
  Status AddRow(int64_t chunk, std::string_view body);

 private:
  explicit HotTermsWriter(sqlitex::Conn& conn) : conn_(&conn) {}
  Status Apply(int64_t chunk, std::string_view body, int sign);
  // Sets a row's value in a term's full list; 0 takes the row out.
  Status SetFullEntry(const std::string& term, int64_t chunk, int64_t value);
  // A statement prepared once per writer, reset and ready to bind.
  Result<sqlitex::Stmt*> Statement(std::string_view sql);
  template <typename... Args>
  Result<int64_t> Run(std::string_view sql, const Args&... args) {
    sqlitex::Stmt* st = TRY(Statement(sql));
    TRY(st->BindAll(args...));
    TRY(st->Exec());
    return conn_->Changes();
  }

  sqlitex::Conn* conn_;
  bool active_ = false;
  std::unordered_map<std::string, bool> hot_;  // the frequent terms
  std::shared_ptr<FtsTokenizer> tok_;
  std::map<std::string, sqlitex::Stmt, std::less<>> statements_;
};

// One phrase of a query: its text, and whether its last token is a prefix.
struct HotPhrase {
  std::string text;
  bool prefix = false;
  std::string fts;  // the phrase as the full-text query writes it
};

// The best `limit` rows matching every phrase, ranked exactly as the full-text table ranks
// them, ties by row id. Served when every phrase is a frequent word, a frequent pair of words
// or a frequent one-character prefix; nullopt otherwise (and when the lists are stale, or too
// short with no full list to fall back on, or nothing matches), and the caller ranks every
// match instead.
Result<std::optional<std::vector<RankedChunk>>> HotTopK(sqlitex::Conn& conn,
                                                        const std::vector<HotPhrase>& phrases, int64_t limit);

// The best `limit` rows matching every phrase, ranked exactly as the full-text table ranks
// them, ties by row id, by scoring every match; the in how many rows each phrase appears comes
// from the lists where they have it, so a frequent word is not counted again for every query.
Result<std::vector<RankedChunk>> RankEveryMatch(sqlitex::Conn& conn, const std::vector<HotPhrase>& phrases,
                                                const std::string& query, int64_t limit);

}  // namespace orvane::library::cache
