// The records readers of the library receive: articles, lists, categories, statistics, near
// duplicates and search hits. to_json for each is in library/json.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::library::format {

// One article row of the search cache.
struct ArticleRef {
  std::string id;
  int64_t seq = 0;
  std::string title;
  std::string author;
  std::string category;
  std::string directory;
  std::string url;
  std::string source;
  int64_t wordCount = 0;
  std::string collectedAt;
  std::string published;
  bool hasImages = false;
  std::string summary;
  std::vector<std::string> tags;
};

struct ListResult {
  std::vector<ArticleRef> items;
  int64_t total = 0;  // matches before paging
  // Answered before the rows held the whole catalogue (a large library just opened without its
  // cache); a later list may hold more.
  bool partial = false;
};

struct Category {
  std::string id;
  std::string name;
  std::string description;
  int64_t count = 0;
};

struct StatBucket {
  std::string key;
  int64_t count = 0;
};

struct Stats {
  int64_t total = 0;
  int64_t words = 0;
  int64_t withImages = 0;
  int64_t last7Days = 0;
  std::vector<Category> categories;
  std::vector<StatBucket> byMonth;
  std::vector<StatBucket> topAuthors;
  std::vector<StatBucket> topTags;
  int64_t indexedDocs = 0;
  std::map<std::string, int64_t> extra;  // written only when not empty
};

// A stored article that looks like the one about to be added.
// Why a stored article looks like the new one: same title and author, same title only, or
// close content.
enum class SimilarReason { TitleAuthor, Title, Content };
std::string_view ToText(SimilarReason reason);

// An article's title and author as the same-article rule compares them: folded
// (textutil::Fold), so case, width, spaces and punctuation do not count.
struct Byline {
  std::string title;
  std::string author;
};
Byline BylineOf(std::string_view title, std::string_view author);

// What two bylines say of two articles being one. An empty title is no title, so it matches
// nothing (None). A same title is the same article only when both name the same author
// (SameAuthor), and only worth a warning under another author (OtherAuthor); where either names
// no author (a note has none) a shared title is no evidence and only the texts can tell
// (AuthorUnknown).
enum class TitleMatch { None, SameAuthor, OtherAuthor, AuthorUnknown };
TitleMatch MatchTitles(const Byline& a, const Byline& b);

struct Similar {
  ArticleRef article;
  double score = 0;
  SimilarReason reason = SimilarReason::Content;
};

struct SearchHit {
  ArticleRef article;  // summary shortened for display
  double score = 0;
  std::string snippet;
  std::string heading;
  int64_t matches = 0;
};

// Arguments of Library::List; empty texts mean "no filter".
struct ListQuery {
  std::string category;
  std::string author;
  std::string tag;
  std::string since;
  std::string sort;
  std::vector<std::string> exclude;
  int64_t offset = 0;
  int64_t limit = 0;
};

}  // namespace orvane::library::format
