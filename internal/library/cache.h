// Package-private pieces of the search cache shared by the cache, query and search sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/library.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library {

struct Library::Cache {
  explicit Cache(std::unique_ptr<sqlitex::Pool> p) : pool(std::move(p)) {}
  std::unique_ptr<sqlitex::Pool> pool;
};

// One catalogue entry as the cache last wrote it, in catalogue order: what an incremental
// synchronisation compares a written catalogue against.
struct CachedSlot {
  std::string dir;               // the entry's "directory"
  std::string base;              // its identifier before numbering; empty: it has no row
  std::string id;                // the identifier of its row; empty: it has no row
  uint64_t print = 0;            // fingerprint of the entry's fields and of the link keys naming it
  std::vector<uint64_t> claims;  // hashes of the link keys its row claims
};

// What the cache holds, kept in memory after each synchronisation of this process, so a write
// rewrites only the rows it changed instead of every row.
struct Library::CacheRows {
  std::vector<CachedSlot> slots;
  std::unordered_map<std::string, int> bases;  // identifier base -> rows numbered from it
  std::unordered_map<uint64_t, int> claims;    // link key hash -> rows claiming it
  std::unordered_set<std::string> dirs;        // every non-empty "directory" of the catalogue
  int64_t count = 0;                           // rows of articles
  bool repeated = false;                       // some folder is named by two entries
};

// The 14 columns scanArticle reads, in its order.
inline constexpr std::string_view kArticleColumns =
    "id,seq,title,author,category,directory,url,source,word_count,collected_at,published,has_images,summary,tags";

// True when a link key may be stored or looked up: host-only keys never name an article.
bool usableKey(std::string_view key);

// "id NOT IN (?,...)" for at most the first 3,000 identifiers (trimmed, empty ones dropped),
// their values appended to args; empty when none is left.
std::string idClause(const std::vector<std::string>& ids, std::vector<std::string>& args);

// One row of kArticleColumns as an article.
Result<ArticleRef> scanArticle(const sqlitex::Stmt& st);

}  // namespace orvane::library
