#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "library/cache/search_internal.h"
#include "library/library.h"
#include "library/test_access.h"
#include "library/test_util.h"
#include "sqlitex/sqlitex.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"
#include "textutil/hash.h"
#include "textutil/markdown_text.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;

sqlitex::Conn CacheConn(const fs::path& root) {
  return sqlitex::Conn::Open("file:" + (root / ".orvane/cache/index.db").string()).value();
}

// sketch_keys holds the keys of every stored sketch below the build's mark (all of them when
// there is none), and nothing else.
void ExpectKeysInStep(sqlitex::Conn& conn) {
  int64_t upto = std::numeric_limits<int64_t>::max();
  auto mark = conn.Query("SELECT CAST(value AS INTEGER) FROM meta WHERE key='sketch_keys_upto'").value();
  if (mark.Step().value()) upto = mark.Int(0);
  std::set<std::string> want, have;
  auto st = conn.Query("SELECT article_id, data FROM sketches").value();
  while (st.Step().value()) {
    std::vector<int64_t> keys = cache::SketchKeys(conn, cache::DecodeSketch(st.BlobView(1))).value();
    for (int64_t key : keys) {
      if (key < upto) want.insert(st.Text(0) + "|" + std::to_string(key));
    }
  }
  auto keys =
      conn.Query("SELECT s.article_id, k.key FROM sketch_keys k LEFT JOIN sketches s ON s.id = k.sketch")
          .value();
  while (keys.Step().value()) have.insert(keys.Text(0) + "|" + std::to_string(keys.Int(1)));
  EXPECT_EQ(have, want);
}

class SearchLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteCatalogue(tmp_.Path(), {
                                    {"机器学习入门", "https://s.example/ml", "ai", "articles/ai/ml", "张三",
                                     100, "2024-01-01", "讲解机器学习的基本概念"},
                                    {"Cache design", "https://s.example/cache", "tech", "articles/tech/cache",
                                     "Ann", 100, "2024-01-02", "How caches work"},
                                    {"Only title word zebra", "https://s.example/zebra", "tech",
                                     "articles/tech/zebra", "", 1, "2024-01-03", "summary mentions nothing"},
                                });
    WriteText(tmp_.Path() / "articles/ai/ml/article.md",
              "# 概述\n\n机器学习是人工智能的一个分支。\n\n## 并发\n\n并发控制与缓存一致性。");
    WriteText(tmp_.Path() / "articles/tech/cache/article.md",
              "# Intro\n\nA cache keeps hot data close.\n\n## Concurrency\n\nLocks guard concurrent cache "
              "writers.");
    WriteText(tmp_.Path() / "articles/tech/cache/metadata.toml", "tags = [\"systems\"]\n");
    lib_ = Open(tmp_.Path(), {.onEvent =
                                  [this](std::string_view name, const nlohmann::json& data) {
                                    events_.push_back(std::string(name) + data.dump());
                                  }})
               .value();
    ASSERT_TRUE(lib_->IndexContent(Context()));
  }

  std::vector<std::string> Titles(std::string_view q, std::string_view cat = "", int limit = 10) {
    std::vector<std::string> out;
    auto hits = lib_->Search(q, cat, limit);
    EXPECT_TRUE(hits) << hits.error().Text();
    for (auto& h : hits.value_or(std::vector<SearchHit>{})) out.push_back(h.article.title);
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<Library> lib_;
  std::vector<std::string> events_;
};

// Each word and each pair of Chinese characters costs the search a phrase, so the query is bounded;
// a search also ends once its asker is gone.
TEST_F(SearchLibrary, BoundsTheQueryAndStopsForAnAskerWhoLeft) {
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "机";  // 85 characters of three bytes each
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "w ";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "w ";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto hits = lib_->Search(c.query, "", 10);
    EXPECT_EQ(hits.has_value(), c.ok) << c.query.size();
    if (!c.ok && !hits) {
      EXPECT_TRUE(IsError(hits.error(), ErrQueryTooLong)) << hits.error().Text();
    }
  }

  Context gone = Context().WithCancel();
  gone.Cancel();
  auto hits = lib_->Search(gone, "cache", "", 10);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(IsError(hits.error(), ErrCanceled)) << hits.error().Text();
}

TEST_F(SearchLibrary, FindsChineseEnglishPhrasesAndPrefixes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Titles("机器学习"), V{"机器学习入门"});
  EXPECT_EQ(Titles("学"), V{"机器学习入门"});
  EXPECT_EQ(Titles("concurrent"), V{"Cache design"});
  EXPECT_EQ(Titles("hot data"), V{"Cache design"});
  EXPECT_EQ(Titles("systems"), V{"Cache design"});  // a tag, through the metadata chunk
  EXPECT_EQ(Titles("cache", "ai"), V{});
  EXPECT_TRUE(Titles("a").empty());
  EXPECT_TRUE(Titles("\"unbalanced NEAR( *").empty());
  EXPECT_TRUE(Titles("   ").empty());
}

TEST_F(SearchLibrary, AndFirstThenAnyWord) {
  auto both = lib_->Search("cache 并发", "", 10).value();
  // No article holds both words, so the fallback finds each.
  ASSERT_EQ(both.size(), 2u);
  auto one = lib_->Search("cache locks", "", 10).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].heading, "Concurrency");
  EXPECT_NE(one[0].snippet.find("Locks guard concurrent cache writers."), std::string::npos);
  EXPECT_EQ(lib_->Search("cache locks", "", 10).value()[0].score, one[0].score);  // stable
}

TEST_F(SearchLibrary, TitleOnlyWordsHitTheMetadataChunk) {
  auto hits = lib_->Search("zebra", "", 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].heading, "");
  EXPECT_EQ(hits[0].snippet, "summary mentions nothing");
  EXPECT_EQ(hits[0].matches, 1);
}

// A title that holds the query words makes the metadata chunk the best one, and its stand-in,
// the summary, may not hold them: the snippet then comes from a part of the body that does.
TEST(SearchSnippets, HoldAQueryWordWhereTheBodyHasOne) {
  TempDir tmp;
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "这一段只是铺垫，讲一些别的事情，和主题没有直接关系。";
  WriteCatalogue(tmp.Path(), {{"深度学习实践", "https://s.example/dl", "ai", "articles/ai/dl", "李四", 100,
                               "2024-02-01", "一篇关于训练技巧的笔记"},
                              {"Zebra notes", "https://s.example/z", "ai", "articles/ai/z", "", 1,
                               "2024-02-02", "nothing here"}});
  WriteText(tmp.Path() / "articles/ai/dl/article.md",
            "# 引言\n\n" + filler + "\n\n## 方法\n\n" + filler + "\n\n## 数据\n\n深度学习需要大量数据。");
  WriteText(tmp.Path() / "articles/ai/z/article.md", "# Intro\n\nStripes and more stripes.");
  auto lib = Open(tmp.Path(), {}).value();
  ASSERT_TRUE(lib->IndexContent(Context()));
  struct {
    const char *query, *snippetHolds;
  } cases[] = {
      {"深度学习", "深度学习需要大量数据"},
      {"深度学习 训练", "训练技巧"},  // the summary holds the second word: it stays the source
      {"zebra", "nothing here"},      // a word of the title alone: the summary, as before
  };
  for (const auto& c : cases) {
    auto hits = lib->Search(c.query, "", 10);
    ASSERT_TRUE(hits) << hits.error().Text();
    ASSERT_EQ(hits->size(), 1u) << c.query;
    EXPECT_NE((*hits)[0].snippet.find(c.snippetHolds), std::string::npos)
        << c.query << ": " << (*hits)[0].snippet;
  }
}

TEST_F(SearchLibrary, IndexingOnlyRedoesChangedArticles) {
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(library.synced{"count":3})", R"(library.indexing{"done":0,"total":3})",
                         R"(library.indexing{"done":3,"total":3})", R"(library.indexed{"count":3})"}));
  EXPECT_EQ(lib_->GetStats().value().indexedDocs, 2);  // the article without text has no sketch

  events_.clear();
  ASSERT_TRUE(lib_->IndexContent(Context()));
  EXPECT_TRUE(events_.empty());

  WriteText(tmp_.Path() / "articles/tech/cache/article.md", "Completely new words: giraffe.");
  ASSERT_TRUE(lib_->IndexContent(Context()));
  EXPECT_EQ(events_.back(), R"(library.indexed{"count":1})");
  EXPECT_EQ(Titles("giraffe"), std::vector<std::string>{"Cache design"});
  EXPECT_TRUE(Titles("concurrent").empty());

  // A resynchronisation keeps the stamps: nothing needs indexing again.
  events_.clear();
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).SyncWith(true));
  ASSERT_TRUE(lib_->IndexContent(Context()));
  EXPECT_EQ(events_, std::vector<std::string>{R"(library.synced{"count":3})"});
  EXPECT_FALSE(lib_->Indexing());
}

// The indexing pass writes many articles per transaction from entries prepared on other
// threads; the rows must be the ones the one-article path (used after each write) produces.
TEST_F(SearchLibrary, IndexPassWritesTheRowsOfSingleArticleIndexing) {
  auto dump = [&] {
    std::vector<std::string> rows;
    auto conn = sqlitex::Conn::Open("file:" + (tmp_.Path() / ".orvane/cache/index.db").string()).value();
    auto st = conn.Query(
                      "SELECT c.id || '|' || c.article_id || '|' || c.ord || '|' || c.heading || '|' || "
                      "c.text || '|' || "
                      "f.body FROM chunk_text c JOIN chunks_fts f ON f.rowid = c.id "
                      "UNION ALL SELECT article_id || '|' || hex(data) || '|' || n FROM sketches "
                      "UNION ALL SELECT id || '|' || stamp FROM articles")
                  .value();
    while (st.Step().value()) rows.push_back(st.Text(0));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto keys = [&] {
    std::vector<std::string> rows;
    auto conn = CacheConn(tmp_.Path());
    auto st =
        conn.Query(
                "SELECT s.article_id || '|' || k.key FROM sketch_keys k JOIN sketches s ON s.id = k.sketch")
            .value();
    while (st.Step().value()) rows.push_back(st.Text(0));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::vector<std::string> batched = dump();
  ASSERT_EQ(batched.size(), 12u);  // 7 chunks, 2 sketches, 3 stamps
  std::vector<std::string> batchedKeys = keys();
  ASSERT_FALSE(batchedKeys.empty());

  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).ResetCache());
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).SyncWith(true));
  std::vector<std::string> ids;
  {
    auto conn = sqlitex::Conn::Open("file:" + (tmp_.Path() / ".orvane/cache/index.db").string()).value();
    auto st = conn.Query("SELECT id FROM articles").value();
    while (st.Step().value()) ids.push_back(st.Text(0));
  }
  cache::Cache& cache = LibraryTestAccess::SearchCache(*lib_);
  for (const auto& id : ids) ASSERT_TRUE(cache.IndexArticle(lib_->Get(id).value()));
  EXPECT_EQ(dump(), batched);
  EXPECT_EQ(keys(), batchedKeys);
}

// A rebuild empties the cache first; all the while the index says it is busy, never idle.
TEST_F(SearchLibrary, ReindexReportsBusyFromItsStart) {
  std::unique_lock writes(LibraryTestAccess::WriteMutex(*lib_));  // holds the rebuild at its start
  std::thread rebuild([&] { EXPECT_TRUE(lib_->Reindex(Context())); });
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (!lib_->Indexing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(lib_->Indexing()) << "a waiting rebuild must already count as busy";
  writes.unlock();
  rebuild.join();
  EXPECT_FALSE(lib_->Indexing());
  EXPECT_EQ(Titles("zebra").size(), 1u);
}

// A write waiting for the cache goes before the pass's next batch, and a thread may take the
// turn it holds again.
TEST(WriteGateTest, WritesGoBeforeThePassesNextTurn) {
  using Gate = cache::WriteGate;
  Gate gate;
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](const char* who) {
    std::lock_guard lock(mu);
    order.push_back(who);
  };
  auto pass = std::make_unique<Gate::Turn>(gate, Gate::Priority::Pass);
  std::thread nextBatch([&] {
    Gate::Turn turn(gate, Gate::Priority::Pass);
    note("pass");
  });
  std::thread write([&] {
    Gate::Turn turn(gate, Gate::Priority::Write);
    Gate::Turn again(gate, Gate::Priority::Write);
    note("write");
  });
  testkit::WaitFor([&] { return gate.WritesWaiting() > 0; });
  ASSERT_EQ(gate.WritesWaiting(), 1);
  pass.reset();
  write.join();
  nextBatch.join();
  EXPECT_EQ(order, (std::vector<std::string>{"write", "pass"}));
}

// Edits while the first pass over a library runs (long enough to be written in several batches
// and merged at its end) all land: none fails on the cache, a moved article is found where it
// went, and search ends up with the edits.
TEST(WritesDuringPassTest, EditsLandWhileTheFirstPassRuns) {
  TempDir tmp;
  constexpr int kArticles = 1100;
  std::vector<TestEntry> entries;
  for (int i = 0; i < kArticles; ++i) {
    std::string dir = "articles/" + std::string(i % 2 ? "tech" : "life") + "/a" + std::to_string(i);
    entries.push_back({"Article " + std::to_string(i), "https://s.example/" + std::to_string(i),
                       i % 2 ? "tech" : "life", dir, "", 10, "2024-01-01", "summary " + std::to_string(i)});
    WriteText(tmp.Path() / dir / "article.md",
              "# Part\n\nBody of article " + std::to_string(i) + " about caches and locks.\n");
  }
  WriteCatalogue(tmp.Path(), entries);
  auto log = std::make_shared<testkit::LogCapture>();
  auto lib = Open(tmp.Path(), {.log = logx::Log(log)}).value();
  auto all = lib->All().value();
  ASSERT_EQ(all.size(), static_cast<size_t>(kArticles));

  std::thread pass([&] { EXPECT_TRUE(lib->IndexContent(Context())); });
  std::vector<std::string> moved;
  for (int i = 0; i < 12; ++i) {
    const ArticleRef& a = all[static_cast<size_t>(i * 97)];
    auto r = lib->Update(Context(), a.id, {.category = a.category == "tech" ? "life" : "tech"});
    ASSERT_TRUE(r) << r.error().Text();
    auto again = lib->Update(Context(), r->id, {.title = "Moved zebra " + std::to_string(i)});
    ASSERT_TRUE(again) << again.error().Text();
    auto got = lib->Get(again->id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->directory, again->directory);
    moved.push_back(again->id);
  }
  pass.join();
  EXPECT_FALSE(log->Has("sync after write failed")) << log->Text();
  ASSERT_TRUE(lib->IndexContent(Context()));
  // The pass built the sketch keys at its end; the moves' writes kept them in step meanwhile.
  auto conn = CacheConn(tmp.Path());
  ExpectKeysInStep(conn);
  EXPECT_FALSE(conn.Query("SELECT 1 FROM meta WHERE key='sketch_keys_upto'").value().Step().value());
  auto hits = lib->Search("zebra", "", 50).value();
  EXPECT_EQ(hits.size(), moved.size());
  lib->Close();
}

TEST_F(SearchLibrary, CancelledPassStopsBeforeTheNextArticle) {
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).ResetCache());
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).SyncWith(true));
  events_.clear();
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto st = lib_->IndexContent(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrCanceled));
  EXPECT_EQ(events_, std::vector<std::string>{R"(library.indexing{"done":0,"total":3})"});
  EXPECT_FALSE(lib_->Indexing());
}

// One article failing to index leaves none of its rows, the others of its batch are indexed, and
// the next pass tries it again.
TEST_F(SearchLibrary, AnArticleThatFailsToIndexLeavesTheRestIndexed) {
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).ResetCache());
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib_).SyncWith(true));
  auto conn = sqlitex::Conn::Open((tmp_.Path() / ".orvane/cache/index.db").string()).value();
  ASSERT_TRUE(
      conn.Exec("CREATE TRIGGER refuse_cache BEFORE INSERT ON chunk_text WHEN NEW.article_id = "
                "(SELECT id FROM articles WHERE directory='articles/tech/cache') BEGIN SELECT RAISE(ABORT, "
                "'refused'); END"));
  ASSERT_TRUE(lib_->IndexContent(Context()));
  using V = std::vector<std::string>;
  EXPECT_EQ(Titles("机器学习"), V{"机器学习入门"});
  EXPECT_EQ(Titles("zebra"), V{"Only title word zebra"});
  EXPECT_EQ(Titles("concurrent"), V{});
  auto rows = conn.Query(
                      "SELECT COUNT(*) FROM chunk_text c JOIN articles a ON a.id=c.article_id "
                      "WHERE a.directory='articles/tech/cache'")
                  .value();
  ASSERT_TRUE(rows.Step().value());
  EXPECT_EQ(rows.Int(0), 0);

  ASSERT_TRUE(conn.Exec("DROP TRIGGER refuse_cache"));
  ASSERT_TRUE(lib_->IndexContent(Context()));
  EXPECT_EQ(Titles("concurrent"), V{"Cache design"});
}

TEST_F(SearchLibrary, LimitsOfSearch) {
  std::vector<TestEntry> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back({"common title " + std::to_string(i), "https://s.example/n" + std::to_string(i), "c",
                    "articles/c/" + std::to_string(i)});
  }
  WriteCatalogue(tmp_.Path(), many);
  ASSERT_TRUE(lib_->Refresh().value());
  ASSERT_TRUE(lib_->IndexContent(Context()));
  EXPECT_EQ(lib_->Search("common", "", 0).value().size(), 10u);
  EXPECT_EQ(lib_->Search("common", "", 51).value().size(), 10u);
  EXPECT_EQ(lib_->Search("common", "", 50).value().size(), 50u);
}

// The same title is the same article only when both sides name the same author; where one side
// names none, only the texts can tell.
TEST_F(SearchLibrary, NearDuplicates) {
  const std::string storedText = "机器学习是人工智能的一个分支。\n\n## 并发\n\n并发控制与缓存一致性。";
  struct Case {
    std::string name, title, author, text;
    std::string firstTitle;  // empty: nothing found
    SimilarReason reason = SimilarReason::Content;
    bool duplicate = false;  // the same title and author, or a text alike (0.6 or more)
  } cases[] = {
      {"same title and author", "机器学习 入门!", "张三", "", "机器学习入门", SimilarReason::TitleAuthor,
       true},
      {"same title, another author", "机器学习入门", "李四", "", "机器学习入门", SimilarReason::Title},
      {"no author here, the same text", "机器学习入门", "", storedText, "机器学习入门",
       SimilarReason::Content, true},
      {"no author here, another text", "机器学习入门", "", "园艺入门：花卉的浇水、施肥与修剪方法。",
       "机器学习入门", SimilarReason::Content},
      {"no author stored, the same title", "Only title word zebra", "Someone", "a text of its own here",
       "Only title word zebra", SimilarReason::Content},
      {"another title, the same text", "Cache design notes", "Someone",
       "# Intro\n\nA cache keeps hot data close.\n\n## Concurrency\n\nLocks guard concurrent cache writers.",
       "Cache design", SimilarReason::Content, true},
      {"nothing alike", "", "", "tiny", ""},
  };
  for (const Case& c : cases) {
    auto found = lib_->FindSimilar(c.title, c.author, c.text);
    if (c.firstTitle.empty()) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(found.empty()) << c.name;
    EXPECT_EQ(found[0].article.title, c.firstTitle) << c.name;
    EXPECT_EQ(found[0].reason, c.reason) << c.name;
    bool duplicate = found[0].reason == SimilarReason::TitleAuthor ||
                     (found[0].reason == SimilarReason::Content && found[0].score >= 0.6);
    EXPECT_EQ(duplicate, c.duplicate) << c.name << ": " << found[0].score;
  }
  EXPECT_DOUBLE_EQ(lib_->FindSimilar("机器学习入门", "李四", "")[0].score, 0.7);
}

// A lookup through the sketch keys compares only the sketches that share enough first hashes with
// the new one; it must find exactly what comparing every stored sketch finds. The stored set plants
// sketches around the threshold: sharing the new sketch's last hashes (the shared ones as late as
// they can be in it) or its first ones after hashes of their own (as late as they can be in the
// stored one), short sketches, random edits, and hashes that fold to one key.
TEST_F(SearchLibrary, SketchKeysFindWhatComparingEverySketchFinds) {
  std::mt19937_64 rng(52);
  auto random = [&](size_t n, uint64_t lo, uint64_t hi) {
    std::set<uint64_t> s;
    while (s.size() < n) s.insert(lo + rng() % (hi - lo));
    return s;
  };
  constexpr uint64_t kLow = uint64_t{1} << 62, kHigh = uint64_t{3} << 62;
  auto conn = CacheConn(tmp_.Path());
  std::vector<std::vector<uint64_t>> stored, queries;
  for (size_t w : {8, 9, 12, 20, 50, 100, 127, 128, 128, 128}) {
    std::set<uint64_t> base = random(w, kLow, kHigh);
    std::vector<uint64_t> q(base.begin(), base.end());
    queries.push_back(q);
    stored.push_back(q);
    size_t mid = w * 45 / 100;
    for (size_t k = mid > 3 ? mid - 3 : 1; k <= std::min(w, mid + 4); ++k) {
      for (size_t fill : {0, 1, 5, 60}) {
        std::set<uint64_t> tail(q.end() - static_cast<ptrdiff_t>(k), q.end());
        tail.merge(random(fill, kHigh, ~uint64_t{0}));
        std::set<uint64_t> head(q.begin(), q.begin() + static_cast<ptrdiff_t>(k));
        head.merge(random(fill, 0, kLow));
        std::set<uint64_t> late(q.end() - static_cast<ptrdiff_t>(k), q.end());
        late.merge(random(fill, 0, kLow));
        std::set<uint64_t> edited;
        for (uint64_t h : q) edited.insert(rng() % w < k ? h : kLow + rng() % (kHigh - kLow));
        for (const auto* s : {&tail, &head, &late, &edited}) stored.emplace_back(s->begin(), s->end());
      }
    }
    for (size_t k = 1; k < 8 && k <= w; ++k) {  // short sketches
      std::set<uint64_t> some;
      for (size_t i = 0; i < k; ++i) some.insert(q[rng() % w]);
      stored.emplace_back(some.begin(), some.end());
    }
  }
  {
    // Four low hashes that fold to two keys, shared by a sketch of only those four.
    uint64_t a = rng() % (uint64_t{1} << 40), b = a + (uint64_t{1} << 41), d = (rng() % 255) + 1;
    std::set<uint64_t> low = {a, a ^ (d << 32 | d), b, b ^ (d << 32 | d)};
    ASSERT_EQ(low.size(), 4u);
    std::vector<uint64_t> four(low.begin(), low.end());
    std::set<uint64_t> q = random(4, kLow, kHigh);
    q.insert(low.begin(), low.end());
    queries.emplace_back(q.begin(), q.end());
    stored.push_back(four);
    ASSERT_EQ(cache::SketchKeys(conn, four).value()[0], cache::SketchKeys(conn, four).value()[1]);
  }
  for (size_t i = 0; i < 40; ++i) {  // planted sketches as the new one, the roles reversed
    const auto& s = stored[rng() % stored.size()];
    if (s.size() >= 8) queries.push_back(s);
  }

  {
    auto tx = sqlitex::Tx::Begin(conn).value();
    for (size_t i = 0; i < stored.size(); ++i) {
      ASSERT_TRUE(cache::PutSketch(conn, "planted" + std::to_string(i), cache::EncodeSketch(stored[i])));
    }
    ASSERT_TRUE(tx.Commit());
  }
  auto compare = [&] {
    ExpectKeysInStep(conn);
    for (const auto& q : queries) {
      auto keyed = cache::ContentMatches(conn, q);
      auto scanned = cache::ScanContentMatches(conn, q);
      ASSERT_TRUE(keyed && scanned);
      EXPECT_EQ(*keyed, *scanned) << "query of " << q.size();
    }
  };
  compare();  // keys written with each sketch, in hash order
  {
    // Built again: the hashes many planted sketches share go after the rest.
    auto tx = sqlitex::Tx::Begin(conn).value();
    ASSERT_TRUE(cache::ClearSketchKeys(conn));
    while (cache::BuildSketchKeysStep(conn).value()) {
    }
    ASSERT_TRUE(tx.Commit());
    auto common = conn.Query("SELECT count(*) FROM sketch_common").value();
    ASSERT_TRUE(common.Step().value());
    EXPECT_GT(common.Int(0), 100);
  }
  compare();

  size_t atThreshold = 0, justBelow = 0;
  for (const auto& q : queries) {
    for (const auto& s : stored) {
      double j = textutil::SketchJaccard(q, s, 128);
      atThreshold += j >= 0.45 && j < 0.46;
      justBelow += j >= 0.43 && j < 0.45;
    }
  }
  EXPECT_GT(atThreshold, 20u);
  EXPECT_GT(justBelow, 20u);
}

// The keys follow every write of a sketch. A build clears them and writes them back a range of
// key values at a time; the writes in between keep the range already built in step.
TEST_F(SearchLibrary, SketchKeysStayInStepWithWrites) {
  cache::Cache& cache = LibraryTestAccess::SearchCache(*lib_);
  auto conn = CacheConn(tmp_.Path());
  ExpectKeysInStep(conn);
  auto all = lib_->All().value();
  auto byDir = [&](std::string_view dir) {
    return *std::find_if(all.begin(), all.end(), [&](const ArticleRef& a) { return a.directory == dir; });
  };
  ArticleRef cached = byDir("articles/tech/cache"), ml = byDir("articles/ai/ml");
  auto matches = [&](std::string_view text) {
    std::vector<std::string> ids;
    auto found = cache::ContentMatches(conn, textutil::SketchOf(text)).value();
    for (const auto& [id, score] : found) ids.push_back(id);
    return ids;
  };
  std::string before =
      "# Intro\n\nA cache keeps hot data close.\n\n## Concurrency\n\nLocks guard concurrent cache writers.";
  std::string after = "# Eviction\n\nLeast recently used entries leave first when the cache is full of data.";
  EXPECT_EQ(matches(before), std::vector<std::string>{cached.id});

  WriteText(tmp_.Path() / cached.directory / "article.md", after);
  ASSERT_TRUE(cache.IndexArticle(cached));
  ExpectKeysInStep(conn);
  EXPECT_TRUE(matches(before).empty());
  EXPECT_EQ(matches(after), std::vector<std::string>{cached.id});

  cache.DropSearchRows(cached.id);
  ExpectKeysInStep(conn);
  EXPECT_TRUE(matches(after).empty());

  std::mt19937_64 rng(7);
  // Stores count sketches of size random hashes under name0, name1, ...
  auto plant = [&](const std::string& name, int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      std::set<uint64_t> s;
      while (s.size() < size) s.insert(rng());
      ASSERT_TRUE(
          cache::PutSketch(conn, name + std::to_string(i), cache::EncodeSketch({s.begin(), s.end()})));
    }
  };
  {
    auto tx = sqlitex::Tx::Begin(conn).value();
    plant("planted", 40, 128);
    ASSERT_TRUE(cache::ClearSketchKeys(conn));
    ASSERT_TRUE(tx.Commit());
  }
  auto step = [&] {
    auto tx = sqlitex::Tx::Begin(conn).value();
    bool more = cache::BuildSketchKeysStep(conn).value();
    EXPECT_TRUE(tx.Commit());
    return more;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(step());
  ASSERT_TRUE(cache.IndexArticle(cached));
  cache.DropSearchRows(ml.id);
  ASSERT_TRUE(cache::PutSketch(conn, "planted3", ""));
  ASSERT_TRUE(cache::PutSketch(conn, "planted4", cache::EncodeSketch({1, 2, 3, 4, 5, 6, 7, 8, 9})));
  ExpectKeysInStep(conn);
  EXPECT_EQ(matches(after), std::vector<std::string>{cached.id});  // compared with every sketch meanwhile
  int steps = 0;
  while (step()) ASSERT_LT(++steps, 100);
  ExpectKeysInStep(conn);
  EXPECT_FALSE(conn.Query("SELECT 1 FROM meta WHERE key='sketch_keys_upto'").value().Step().value());
  EXPECT_EQ(matches(after), std::vector<std::string>{cached.id});

  // Once the library has grown much since the order of the keys was chosen, the next indexing
  // pass chooses it again and builds the keys anew.
  {
    auto tx = sqlitex::Tx::Begin(conn).value();
    plant("grown", 1100, 16);
    ASSERT_TRUE(tx.Commit());
  }
  ASSERT_TRUE(lib_->IndexContent(Context()));
  auto chosenAt = conn.Query("SELECT CAST(value AS INTEGER) FROM meta WHERE key='sketch_common_of'").value();
  ASSERT_TRUE(chosenAt.Step().value());
  auto count = conn.Query("SELECT count(*) FROM sketches").value();
  ASSERT_TRUE(count.Step().value());
  EXPECT_EQ(chosenAt.Int(0), count.Int(0));
  ExpectKeysInStep(conn);
  EXPECT_EQ(matches(after), std::vector<std::string>{cached.id});
}

}  // namespace
}  // namespace orvane::library
