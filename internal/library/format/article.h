// The records readers of the library receive: articles, lists, categories, statistics, near
// duplicates and search hits. to_json for each is in library/json.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane::library::format {

// One article row of the search cache.
struct ArticleRef {
  std::string ID;
  int64_t Seq = 0;
  std::string Title;
  std::string Author;
  std::string Category;
  std::string Directory;
  std::string URL;
  std::string Source;
  int64_t WordCount = 0;
  std::string CollectedAt;
  std::string Published;
  bool HasImages = false;
  std::string Summary;
  std::vector<std::string> Tags;
};

struct ListResult {
  std::vector<ArticleRef> Items;
  int64_t Total = 0;  // matches before paging
};

struct Category {
  std::string ID;
  std::string Name;
  std::string Description;
  int64_t Count = 0;
};

struct StatBucket {
  std::string Key;
  int64_t Count = 0;
};

struct Stats {
  int64_t Total = 0;
  int64_t Words = 0;
  int64_t WithImages = 0;
  int64_t Last7Days = 0;
  std::vector<Category> Categories;
  std::vector<StatBucket> ByMonth;
  std::vector<StatBucket> TopAuthors;
  std::vector<StatBucket> TopTags;
  int64_t IndexedDocs = 0;
  std::map<std::string, int64_t> Extra;  // written only when not empty
};

// A stored article that looks like the one about to be added.
struct Similar {
  ArticleRef Article;
  double Score = 0;
  std::string Reason;  // "title_author", "title" or "content"
};

struct SearchHit {
  ArticleRef Article;  // summary shortened for display
  double Score = 0;
  std::string Snippet;
  std::string Heading;
  int64_t Matches = 0;
};

// Arguments of Library::List; empty texts mean "no filter".
struct ListQuery {
  std::string Category;
  std::string Author;
  std::string Tag;
  std::string Since;
  std::string Sort;
  std::vector<std::string> Exclude;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

}  // namespace orvane::library::format
