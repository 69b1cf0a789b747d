#include "library/cache/hot_terms.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "library/cache/search_internal.h"
#include "sqlitex/sqlitex.h"
#include "textutil/hash.h"
#include "textutil/text.h"

namespace orvane::library::cache {
namespace {

// A full-text table like the cache's, filled with rows where a few words are everywhere, most
// are rare, and many rows share a length, so ties in the ranking are common.
class HotTermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(sqlitex::Conn::Open("file::memory:").value());
    ASSERT_TRUE(conn_->Exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE chunk_text (id INTEGER PRIMARY KEY, article_id TEXT NOT NULL, ord INTEGER NOT NULL,"
        " heading TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '');"
        "CREATE VIRTUAL TABLE chunks_fts USING fts5(body, tokenize='unicode61');"));
    ASSERT_TRUE(EnsureHotTables(*conn_));
  }

  std::string RandomText(std::mt19937& rng) {
    static const char* common[] = {"agent", "cache", "的", "机器学习", "Agent", "agént"};
    static const char* rare[] = {"zebra", "quartz", "并发控制", "学", "x", "kernel"};
    std::string text;
    size_t words = 2 + rng() % 6;  // short rows: the same length comes up often
    for (size_t i = 0; i < words; ++i) {
      if (rng() % 60 == 0) text += "unicorn ";
      text += rng() % 3 == 0 ? rare[rng() % std::size(rare)] : common[rng() % std::size(common)];
      text += " ";
    }
    return text;
  }

  // Writes one article of a few rows the way the indexer does, keeping the lists in step.
  void WriteArticle(const std::string& id, std::mt19937& rng, bool keepLists = true) {
    auto tx = sqlitex::Tx::Begin(*conn_).value();
    auto hot = HotTermsWriter::Open(*conn_).value();
    if (keepLists) {
      ASSERT_TRUE(hot.RemoveArticle(id));
    }
    ASSERT_TRUE(conn_->Run(
        "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)", id));
    ASSERT_TRUE(conn_->Run("DELETE FROM chunk_text WHERE article_id=?", id));
    for (int64_t ord = 0, n = 1 + static_cast<int64_t>(rng() % 3); ord < n; ++ord) {
      std::string body = textutil::FTSText(RandomText(rng));
      ASSERT_TRUE(conn_->Run("INSERT INTO chunk_text(article_id, ord, text) VALUES(?,?,?)", id, ord, body));
      int64_t rowid = conn_->LastInsertRowid();
      ASSERT_TRUE(conn_->Run("INSERT INTO chunks_fts(rowid, body) VALUES(?,?)", rowid, body));
      if (keepLists) {
        ASSERT_TRUE(hot.AddRow(rowid, body));
      }
    }
    ASSERT_TRUE(tx.Commit());
  }

  void DeleteArticle(const std::string& id) {
    auto tx = sqlitex::Tx::Begin(*conn_).value();
    auto hot = HotTermsWriter::Open(*conn_).value();
    ASSERT_TRUE(hot.RemoveArticle(id));
    ASSERT_TRUE(conn_->Run(
        "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunk_text WHERE article_id=?)", id));
    ASSERT_TRUE(conn_->Run("DELETE FROM chunk_text WHERE article_id=?", id));
    ASSERT_TRUE(tx.Commit());
  }

  // Every query ranks to the same rows, with the same scores, as ranking every match.
  void ExpectSameRanking(const std::string& when) {
    const char* queries[] = {"agent",
                             "cache",
                             "的",
                             "学",
                             "a",
                             "x",
                             "机器",
                             "机器学",
                             "机器学习",
                             "agent cache",
                             "cache 的 agent",
                             "agent unicorn",
                             "agent agent",
                             "unicorn",
                             "nothing",
                             "agént",
                             "机器学 cache"};
    for (const char* q : queries) {
      for (int64_t limit : {1, 3, 7, 40}) {
        auto terms = SplitTerms(q);
        auto best = RankRows(*conn_, terms, limit, Ranking::Best);
        auto every = RankRows(*conn_, terms, limit, Ranking::EveryMatch);
        ASSERT_TRUE(best && every) << q;
        ASSERT_EQ(best->size(), every->size()) << when << " " << q << " limit " << limit;
        for (size_t i = 0; i < best->size(); ++i) {
          EXPECT_EQ((*best)[i].articleID, (*every)[i].articleID)
              << when << " " << q << " limit " << limit << " #" << i;
          EXPECT_EQ((*best)[i].ord, (*every)[i].ord) << when << " " << q << " limit " << limit << " #" << i;
          EXPECT_EQ((*best)[i].score, (*every)[i].score)
              << when << " " << q << " limit " << limit << " #" << i;
        }
      }
    }
  }

  // Short lists, so most of them are trimmed and the counts of rows left out matter.
  void Rebuild(size_t batchRows = 8192) {
    auto tx = sqlitex::Tx::Begin(*conn_).value();
    ASSERT_TRUE(RebuildHotTerms(*conn_, {.minDocs = 20, .listLength = 16, .batchRows = batchRows}));
    ASSERT_TRUE(tx.Commit());
  }

  // Every row of every table of the lists, in key order.
  std::vector<std::string> AllLists() {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT term, docs FROM hot_terms ORDER BY term",
                            "SELECT term, tf, spill, max_len, max_chunk FROM hot_groups ORDER BY term, tf",
                            "SELECT term, tf, len, chunk FROM hot_postings ORDER BY term, tf, len, chunk",
                            "SELECT term, block, hex(data) FROM hot_blocks ORDER BY term, block"}) {
      auto st = conn_->Query(sql).value();
      while (st.Step().value()) {
        std::string row;
        for (int i = 0; i < st.ColumnCount(); ++i) row += st.Text(i) + "|";
        out.push_back(std::move(row));
      }
    }
    return out;
  }

  using Blocks = std::map<std::pair<std::string, int64_t>, std::string>;

  // Every block of the full lists, by term and block.
  Blocks FullLists() {
    Blocks out;
    auto st = conn_->Query("SELECT term, block, data FROM hot_blocks").value();
    while (st.Step().value()) out[{st.Text(0), st.Int(1)}] = st.Blob(2);
    return out;
  }

  std::set<std::string> Frequent() {
    std::set<std::string> out;
    auto st = conn_->Query("SELECT term FROM hot_terms").value();
    while (st.Step().value()) out.insert(st.Text(0));
    return out;
  }

  bool Served(const std::vector<HotPhrase>& phrases) {
    auto ranked = HotTopK(*conn_, phrases, 3);
    EXPECT_TRUE(ranked);
    return ranked && ranked->has_value();
  }

  std::optional<sqlitex::Conn> conn_;
};

TEST_F(HotTermsTest, ListsRankLikeEveryMatchThroughWrites) {
  std::mt19937 rng(7);
  for (int i = 0; i < 150; ++i) WriteArticle("a" + std::to_string(i), rng);
  EXPECT_FALSE(Served({{"agent"}}));  // not built yet: every match is ranked

  Rebuild();
  EXPECT_TRUE(Served({{"agent"}}));
  EXPECT_TRUE(Served({{"的", true}}));
  EXPECT_FALSE(Served({{"unicorn"}}));   // rare
  EXPECT_TRUE(Served({{"机器 器学"}}));  // a frequent pair of tokens
  EXPECT_TRUE(Served({{"agent"}, {"cache"}, {"的", true}}));
  EXPECT_FALSE(Served({{"机器 器学 学习"}}));  // longer phrases have no lists
  EXPECT_FALSE(Served({{"agent"}, {"unicorn"}}));
  ExpectSameRanking("built");

  // Updates, deletions and additions keep the lists exact; a list that ran short falls back.
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < 150; i += 2) WriteArticle("a" + std::to_string(i), rng);
  }
  for (int i = 1; i < 150; i += 5) DeleteArticle("a" + std::to_string(i));
  for (int i = 150; i < 190; ++i) WriteArticle("a" + std::to_string(i), rng);
  ExpectSameRanking("after writes");
  EXPECT_TRUE(Served({{"cache"}}));

  // The full lists the writes kept are the ones a new build writes (for the terms frequent
  // both before and after it).
  auto kept = FullLists();
  auto frequent = Frequent();
  Rebuild();
  auto built = FullLists();
  auto stillFrequent = Frequent();
  auto inBoth = [&](const auto& block) {
    const std::string& term = block.first.first;
    return term.empty() || (frequent.contains(term) && stillFrequent.contains(term));
  };
  std::erase_if(kept, [&](const auto& block) { return !inBoth(block); });
  std::erase_if(built, [&](const auto& block) { return !inBoth(block); });
  EXPECT_GT(built.size(), 10U);
  EXPECT_EQ(kept, built);

  // The rows are counted in batches on several threads: any batch size builds the same lists,
  // with every full list in row id order.
  auto whole = AllLists();
  EXPECT_GT(whole.size(), 100U);
  for (size_t batchRows : {5, 64}) {
    Rebuild(batchRows);
    EXPECT_EQ(AllLists(), whole) << batchRows;
  }

  // Lists built before the full lists existed, or written to since by a program that does not
  // keep them: search ranks as before, and the next index pass builds them again.
  for (const char* older :
       {"DELETE FROM meta WHERE key='hot_full'", "UPDATE meta SET value='1 1' WHERE key='hot_full'"}) {
    ASSERT_TRUE(conn_->Exec(older));
    EXPECT_FALSE(HotTermsBuilt(*conn_).value()) << older;
    ExpectSameRanking(older);
    Rebuild();
    EXPECT_TRUE(HotTermsBuilt(*conn_).value());
  }

  // A write that bypasses the lists is noticed, and search ranks every match again.
  WriteArticle("outside", rng, false);
  EXPECT_FALSE(Served({{"agent"}}));
  ExpectSameRanking("after an outside write");
}

// Enough rows that the lists span many blocks: the lengths and the lists are then read for
// rows far apart (a rare word's matches), which seeks ahead instead of stepping block by block.
TEST_F(HotTermsTest, ListsSpanningManyBlocksRankLikeEveryMatch) {
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) WriteArticle("a" + std::to_string(i), rng);
  Rebuild();
  auto st = conn_->Query("SELECT max(block) FROM hot_blocks WHERE term=''").value();
  ASSERT_TRUE(st.Step().value());
  EXPECT_GT(st.Int(0), 8);
  ExpectSameRanking("many blocks");

  // The lists are exactly those of the build that counted every list as it went, kept whole
  // in memory: how they are counted is free, what they hold is not.
  std::string all;
  for (const auto& row : AllLists()) all += row + "\n";
  EXPECT_EQ(textutil::SHA1Hex(all), "599d944e44d0f1ec4051738e53de2534ce060186");
}

}  // namespace
}  // namespace orvane::library::cache
