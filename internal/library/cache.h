// Package-private pieces of the search cache shared by the cache, query and search sources.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library {

struct Library::Cache {
  explicit Cache(std::unique_ptr<sqlitex::Pool> p) : pool(std::move(p)) {}
  std::unique_ptr<sqlitex::Pool> pool;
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
