// Read operations over the search cache. None takes the write lock: they run beside writes
// and see the rows of the last committed synchronisation.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/file.h"
#include "library/cache/cache.h"
#include "library/format/tags.h"
#include "library/format/utf8.h"
#include "textutil/url.h"

namespace orvane::library::cache {
namespace utf8 = format::utf8;
using format::DecodeTags;
using format::JSONString;

namespace {

// Counts entries of the exclusion list, blank ones included; entries past this many are not looked
// at, which bounds the placeholders in one statement.
constexpr size_t kMaxExcluded = 3000;
// Used for any limit outside 1 to kMaxListLimit, so a request for 5000 rows gets 100, not 1000.
constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

// The result is spliced into the SQL text, so the caller's sort only selects one of these fixed
// strings and an unknown value falls through to descending seq. Sorts on other columns end in seq
// to order rows that tie.
std::string_view ListOrder(std::string_view sort) {
  if (sort == "title") return "title COLLATE NOCASE ASC, seq DESC";
  if (sort == "seq_asc" || sort == "collected_asc") return "seq ASC";
  if (sort == "words_asc") return "word_count ASC, seq DESC";
  if (sort == "words_desc") return "word_count DESC, seq DESC";
  // The comparison yields 0 for dated rows and 1 for blank ones, so articles without a date come
  // last in both directions.
  if (sort == "published_asc") return "published='' ASC, published ASC, seq ASC";
  if (sort == "published_desc") return "published='' ASC, published DESC, seq DESC";
  return "seq DESC";
}

// %"tag"% with LIKE's wildcards escaped, so only that exact tag of a stored list matches.
std::string TagPattern(std::string_view tag) { return sqlitex::ContainsPattern(JSONString(tag)); }

}  // namespace

// Appends one value to args for each placeholder it writes, so the clause must sit in the
// statement after every condition whose values are already in args. Blank ids are skipped: {"a", "
// ", "b"} gives "id NOT IN (?,?)" and adds a and b. With no usable id it returns an empty string
// and leaves args alone.
std::string IDClause(const std::vector<std::string>& ids, std::vector<std::string>& args) {
  std::string placeholders;
  size_t limit = std::min(ids.size(), kMaxExcluded);
  for (size_t i = 0; i < limit; ++i) {
    auto id = utf8::TrimSpace(ids[i]);
    if (id.empty()) continue;
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  return placeholders.empty() ? "" : "id NOT IN (" + placeholders + ")";
}

namespace {

// The where text goes into the SQL as it is, so callers pass fixed text with one placeholder and
// hand the value over in arg. No matching row becomes ErrNotFound.
template <typename Arg>
Result<ArticleRef> GetOne(const std::shared_ptr<DB>& db, std::string_view where, const Arg& arg) {
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM articles WHERE {}", kArticleColumns, where), arg));
  if (!TRY(st.Step())) return Fail(ErrNotFound);
  return ScanArticle(st);
}

}  // namespace

Result<ArticleRef> Cache::Get(std::string_view id) { return GetOne(TRY(Handle()), "id=?", id); }

Result<ArticleRef> Cache::GetByDirectory(std::string_view dir) {
  return GetOne(TRY(Handle()), "directory=?", dir);
}

Result<ArticleRef> Cache::GetBySeq(int64_t seq) { return GetOne(TRY(Handle()), "seq=?", seq); }

// Every failure on the way, from an unusable key to a failed query, looks the same to the caller
// as a key that is not there.
std::optional<ArticleRef> Cache::LookupKey(std::string_view key) {
  if (!UsableKey(key)) return std::nullopt;
  auto db = Handle();
  if (!db) return std::nullopt;
  std::string articleID;
  {
    // The inner scope gives this connection back before Get acquires its own, so one lookup never
    // holds two at once.
    auto conn = (*db)->pool->Acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->Query("SELECT article_id FROM url_keys WHERE key=?", key);
    if (!st || !st->Step().value_or(false)) return std::nullopt;
    articleID = st->Text(0);
  }
  auto article = Get(articleID);
  if (!article) return std::nullopt;
  return *article;
}

std::optional<ArticleRef> Cache::LookupURL(std::string_view link) {
  // The first variant with an article wins, so the order KeyVariants returns them in decides
  // between several matches.
  for (const auto& key : textutil::KeyVariants(link)) {
    if (auto found = LookupKey(key)) return found;
  }
  return std::nullopt;
}

// Each condition is pushed together with its value, which keeps args in placeholder order. The
// count and the page share the same WHERE text and values, so total covers every match whatever
// the limit and offset.
Result<ListResult> Cache::List(const ListQuery& q) {
  std::vector<std::string> conds;
  std::vector<std::string> args;
  if (!q.category.empty()) conds.push_back("category=?"), args.push_back(q.category);
  if (!q.author.empty()) conds.push_back("author=?"), args.push_back(q.author);
  if (!q.tag.empty()) conds.push_back("tags LIKE ? ESCAPE '\\'"), args.push_back(TagPattern(q.tag));
  if (!q.since.empty()) conds.push_back("collected_at>=?"), args.push_back(q.since);
  if (auto clause = IDClause(q.exclude, args); !clause.empty()) conds.push_back(clause);
  std::string where = conds.empty() ? "" : " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));

  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  // SQLite numbers parameters from 1, hence the shift from the vector index.
  auto bindArgs = [&](sqlitex::Stmt& st) -> Status {
    for (size_t i = 0; i < args.size(); ++i) TRY(st.Bind(static_cast<int>(i + 1), args[i]));
    return Ok();
  };

  ListResult result;
  auto count = TRY(conn->Prepare("SELECT COUNT(*) FROM articles" + where));
  TRY(bindArgs(count));
  if (TRY(count.Step())) result.total = count.Int(0);

  int64_t limit = q.limit >= 1 && q.limit <= kMaxListLimit ? q.limit : kDefaultListLimit;
  auto st = TRY(conn->Prepare(fmt::format("SELECT {} FROM articles{} ORDER BY {} LIMIT ? OFFSET ?",
                                          kArticleColumns, where, ListOrder(q.sort))));
  TRY(bindArgs(st));
  // The limit and offset follow the filter values: with two of those, they bind at 3 and 4.
  TRY(st.Bind(static_cast<int>(args.size() + 1), limit));
  TRY(st.Bind(static_cast<int>(args.size() + 2), q.offset));
  while (TRY(st.Step())) result.items.push_back(TRY(ScanArticle(st)));
  return result;
}

Result<std::vector<ArticleRef>> Cache::All() {
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM articles ORDER BY seq ASC", kArticleColumns)));
  std::vector<ArticleRef> all;
  while (TRY(st.Step())) all.push_back(TRY(ScanArticle(st)));
  return all;
}

Status Cache::EachTrainingRow(const std::function<void(const TrainingRow&)>& fn) {
  return EachTrainingRowSince(
      "", [](const TrainingRead&) {}, fn);
}

// Falls back to counting in SQL when WithTallies reports that it did not run the callback.
Result<std::map<std::string, int64_t>> Cache::CategoryCounts() {
  std::map<std::string, int64_t> counts;
  // A collection asks for every article it files: the tallies answer without a walk of the rows.
  if (WithTallies([&](const Tallies& t) { counts = t.CategoryCounts(); })) return counts;
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query("SELECT category, COUNT(*) FROM articles GROUP BY category"));
  while (st.Step().value_or(false)) counts[st.Text(0)] = st.Int(1);
  return counts;
}

Result<Stats> Cache::GetStats(std::string_view since) {
  Stats s;
  {
    auto db = TRY(Handle());
    auto conn = TRY(db->pool->Acquire());
    // SUM over no rows is NULL, so COALESCE makes an empty table report zeros.
    auto st = TRY(conn->Query(
        "SELECT COUNT(*), COALESCE(SUM(word_count),0), COALESCE(SUM(has_images),0) FROM articles"));
    if (TRY(st.Step())) s.total = st.Int(0), s.words = st.Int(1), s.withImages = st.Int(2);

    // A failed query counts as 0 here, so one missing figure does not fail the whole report.
    auto single = [&](std::string_view sql, auto... args) -> int64_t {
      auto q = conn->Query(sql, args...);
      return q && q->Step().value_or(false) ? q->Int(0) : 0;
    };
    // The window is whatever since the caller passes; no other figure depends on it.
    s.last7Days = single("SELECT COUNT(*) FROM articles WHERE collected_at>=?", since);
    s.indexedDocs = single("SELECT COUNT(*) FROM sketches");

    auto buckets = [&](std::string_view sql) {
      std::vector<StatBucket> out;
      auto q = conn->Query(sql);
      if (!q) return out;
      while (q->Step().value_or(false)) {
        std::string key = q->Text(0);
        if (!key.empty()) out.push_back({std::move(key), q->Int(1)});
      }
      return out;
    };
    // The first seven characters of a date such as 2024-05-17 are its month, 2024-05. Descending
    // order with the limit keeps the latest 24 months that have articles.
    s.byMonth = buckets(
        "SELECT substr(collected_at,1,7) m, COUNT(*) FROM articles WHERE length(collected_at)>=7 "
        "GROUP BY m ORDER BY m DESC LIMIT 24");
    s.topAuthors = buckets(
        "SELECT author, COUNT(*) c FROM articles WHERE author NOT IN ('','未知','unknown') "
        "GROUP BY author ORDER BY c DESC LIMIT 10");
  }
  // Comes after the block so the connection is already released; the tags are read from the
  // tallies.
  s.topTags = TagVocabulary(15);
  return s;
}

// Returns an empty list when the tallies are unavailable, which callers cannot tell from having no
// tags.
std::vector<StatBucket> Cache::TagVocabulary(int limit) {
  std::vector<StatBucket> out;
  (void)WithTallies([&](const Tallies& t) { out = t.Vocabulary(limit); });
  return out;
}

// Unlike TagVocabulary, returns nullopt when the tallies are unavailable, so an empty map means
// they were read and held nothing.
std::optional<std::map<std::string, std::vector<std::string>>> Cache::CategoryTopTags(int max) {
  std::map<std::string, std::vector<std::string>> out;
  if (!WithTallies([&](const Tallies& t) { out = t.CategoryTopTags(max); })) return std::nullopt;
  return out;
}

}  // namespace orvane::library::cache
