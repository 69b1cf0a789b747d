/*
 * Pins down the text steps of indexing and search that need no database: cutting Markdown into
 * chunks, quoting query words for FTS5, cutting a snippet and storing sketches. Small literal
 * inputs go straight to the functions and whole results are compared, so a shifted boundary shows
 * at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/cache/search_internal.h"

namespace orvane::library::cache {
namespace {

TEST(ChunkTest, ChunksFollowHeadingsAndSize) {
  auto chunks = ChunkMarkdown("# A\n\n## B\n\ntext");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].ord, 1);
  EXPECT_EQ(chunks[0].heading, "A");
  EXPECT_EQ(chunks[0].text, "A");
  EXPECT_EQ(chunks[1].ord, 2);
  EXPECT_EQ(chunks[1].heading, "B");
  EXPECT_EQ(chunks[1].text, "B\ntext");

  std::string p300(300, 'x');
  std::string p2000(2000, 'y');
  // Two paragraphs of 300 share a chunk, 601 characters with the newline between them; the third
  // would bring it to 902, so it starts the next one.
  chunks = ChunkMarkdown(p2000 + "\n\n" + p300 + "\n\n" + p300 + "\n\n" + p300);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, p2000);  // one long paragraph is never split
  EXPECT_EQ(chunks[1].text, p300 + "\n" + p300);
  EXPECT_EQ(chunks[2].text, p300);
  EXPECT_EQ(chunks[2].heading, "");

  // A block of several lines that starts like a heading is text.
  chunks = ChunkMarkdown("# Not\nheading\n\n#NoSpace");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].heading, "");
  EXPECT_EQ(chunks[0].text, "Not\nheading\n#NoSpace");
  EXPECT_TRUE(ChunkMarkdown("\n\n  \n\n").empty());
}

TEST(QueryTextTest, EveryPartIsQuoted) {
  struct Case {
    std::string query, op, fts;
  } cases[] = {
      {"机器学习", "AND", "\"机器 器学 学习\""},
      {"学", "AND", "\"学\"*"},
      {"cache 并发", "AND", "\"cache\" AND \"并发\""},
      {"cache 并发", "OR", "\"cache\" OR \"并发\""},
      {"a", "AND", ""},
      {"\"x OR y\" NEAR(a b) col:zz -- * ^", "AND", "\"or\" AND \"near\" AND \"col zz\""},
      {"ＡＢＣ　test", "AND", "\"abc\" AND \"test\""},
  };
  // Han text becomes overlapping pairs in one phrase, a lone Han character a prefix match and a
  // lone Latin letter nothing; OR and NEAR typed by the user come out as plain quoted words.
  for (const auto& c : cases) EXPECT_EQ(FTSQuery(SplitTerms(c.query), c.op), c.fts) << c.query;
}

TEST(SnippetTest, WindowAroundTheFirstTerm) {
  EXPECT_EQ(MakeSnippet("short  **text**", {"zz"}, 140), "short text");
  EXPECT_EQ(MakeSnippet("| a | b |\n|---|---|\n| c | d |", {"c"}, 140), "a b c d");

  std::string text(1000, 'x');
  auto at = [&](size_t pos) {
    std::string t = text;
    t.replace(pos, 3, "HIT");
    return t;
  };
  auto chars = [](const std::string& t, size_t from, size_t n) { return t.substr(from, n); };
  // The window opens a third of the width before the match: 140 / 3 = 46, so a hit at 500 starts
  // it at 454. Near the ends it slides to stay 140 long, hence 0 and 1000 - 140 = 860.
  EXPECT_EQ(MakeSnippet(at(500), {"hit"}, 140), "…" + chars(at(500), 454, 140) + "…");
  EXPECT_EQ(MakeSnippet(at(10), {"hit"}, 140), chars(at(10), 0, 140) + "…");
  EXPECT_EQ(MakeSnippet(at(990), {"hit"}, 140), "…" + chars(at(990), 860, 140));
  EXPECT_EQ(MakeSnippet(text, {"hit"}, 140), text.substr(0, 140) + "…");

  // Positions count characters, not bytes.
  std::string han;
  for (int i = 0; i < 300; ++i) han += "字";
  std::string snip = MakeSnippet(han + "目标" + han, {"目标"}, 10);
  EXPECT_EQ(snip, "…字字字目标字字字字字…");
}

TEST(SketchTest, StoredSketchesReadBack) {
  auto stored = EncodeSketch({1, 0xFFFFFFFFFFFFFFFFull});
  EXPECT_EQ(stored.size(), 16u);
  // The three bytes after the second hash do not make a whole 8-byte one and are ignored.
  EXPECT_EQ(DecodeSketch(stored + "xyz"), (std::vector<uint64_t>{1, 0xFFFFFFFFFFFFFFFFull}));
}

}  // namespace
}  // namespace orvane::library::cache
