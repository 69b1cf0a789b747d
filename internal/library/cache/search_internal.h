// Package-private steps of indexing and search, exposed for the package's tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/format/article.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library::cache {

using format::ArticleRef;
using format::SearchHit;

// One piece of an article in the full-text index; ord 0 is the article's metadata.
struct Chunk {
  int64_t ord = 0;
  std::string heading;
  std::string text;
};

std::vector<Chunk> ChunkMarkdown(std::string_view markdown);
std::string MetaBody(const ArticleRef& article);

std::vector<std::string> SplitTerms(std::string_view query);
// An FTS5 query in which every part is a quoted phrase, so no user text reaches FTS5 syntax.
std::string FTSQuery(const std::vector<std::string>& terms, std::string_view op);

// One full-text row of a query's results with the chunk it belongs to; score is the full-text
// rank, lower is better.
struct RankedRow {
  std::string articleID;
  int64_t ord = 0;
  std::string heading;
  std::string text;
  double score = 0;
};

// Rows ranked for each hit asked for: an article can fill several of the best rows.
inline constexpr int64_t kRowsPerHit = 12;

// How the best rows are found: from the frequent-term lists where they serve the query, or by
// ranking every match (the reference the lists must agree with).
enum class Ranking { Best, EveryMatch };

// The best `limit` rows of the query, best first, ties by row id; every term must match, or
// any term when none matches all.
Result<std::vector<RankedRow>> RankRows(sqlitex::Conn& conn, const std::vector<std::string>& terms,
                                        int64_t limit, Ranking ranking);
// The hits of ranked rows: one per article, by score, at most n, in the category when given.
Result<std::vector<SearchHit>> HitsOf(sqlitex::Conn& conn, const std::vector<RankedRow>& rows,
                                      const std::vector<std::string>& terms, std::string_view category,
                                      int64_t n);

std::string PlainSnippet(std::string_view text);
std::string MakeSnippet(std::string_view text, const std::vector<std::string>& terms, size_t width);

// Sketches as stored: 8 bytes little-endian per hash.
std::string EncodeSketch(const std::vector<uint64_t>& sketch);
std::vector<uint64_t> DecodeSketch(std::string_view data);
// The hashes of a stored sketch written into out, as many as fit; how many were written.
size_t DecodeSketchInto(std::string_view data, std::span<uint64_t> out);

// The keys a sketch is found by, folded to 32 bits: the first of its hashes in the stored order.
// Two sketches whose estimate reaches the content threshold meet in at least SketchKeyHits() of
// them.
Result<std::vector<int64_t>> SketchKeys(sqlitex::Conn& conn, std::span<const uint64_t> sketch);
size_t SketchKeyHits();
// Stores an article's encoded sketch (empty: drops it) and keeps its keys in step.
Status PutSketch(sqlitex::Conn& conn, std::string_view articleID, std::string_view data);
// Drops every key; until they are built again, lookups compare every stored sketch.
Status ClearSketchKeys(sqlitex::Conn& conn);
// Clears the keys when the library grew much since their order was chosen.
Status ClearStaleSketchKeys(sqlitex::Conn& conn);
// Writes the keys of the next range of key values (choosing their order first); false once every
// key is in.
Result<bool> BuildSketchKeysStep(sqlitex::Conn& conn);
// The stored sketches whose estimate against sketch reaches the content threshold, with it, in
// stored order: found through the keys, or by comparing every sketch (the reference).
Result<std::vector<std::pair<std::string, double>>> ContentMatches(sqlitex::Conn& conn,
                                                                   std::span<const uint64_t> sketch);
Result<std::vector<std::pair<std::string, double>>> ScanContentMatches(sqlitex::Conn& conn,
                                                                       std::span<const uint64_t> sketch);

}  // namespace orvane::library::cache
