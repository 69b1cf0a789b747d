// Tallies over every article row of the search cache: how often each tag is used, in each
// category and in all, and which articles may bear each title. Counted from the rows once, then kept
// in step by the synchronisations, so the questions a collection asks of every new article (the
// library's tag vocabulary, a category's common tags, articles of the same title) cost no scan
// of the rows however large the library grows.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "library/format/article.h"

namespace orvane::sqlitex {
class Conn;
}

namespace orvane::library::cache {

class Tallies {
 public:
  // What one row brings: its identifier, category, title, author and stored tag list (JSON).
  struct Row {
    std::string id, category, title, author, tags;
  };
  Tallies() = default;
  // The ranking names the tags by views into tags_ (moved along with it, never copied).
  Tallies(Tallies&&) = default;
  Tallies& operator=(Tallies&&) = default;
  Tallies(const Tallies&) = delete;
  Tallies& operator=(const Tallies&) = delete;

  // Every row of the cache as conn sees it, in row order.
  static Result<Tallies> Count(sqlitex::Conn& conn);

  // The rows one synchronisation removed and wrote.
  void Apply(const std::vector<Row>& gone, const std::vector<Row>& added);

  // Tags with their number of uses, most used first (equal counts by tag).
  std::vector<format::StatBucket> Vocabulary(int limit) const;
  // Per category, its tags used at least twice, most used first, at most max of them.
  std::map<std::string, std::vector<std::string>> CategoryTopTags(int max) const;
  // Articles per category (categories with none left out).
  const std::map<std::string, int64_t>& CategoryCounts() const { return rows_; }
  // The articles whose folded title may be folded, oldest row first: every one that has it, and
  // now and then one of another title (the titles are known by a hash of them, which takes a
  // fraction of their room on a large library); the caller compares the rows' own titles.
  std::vector<std::string> MayHaveTitle(std::string_view folded) const;

 private:
  void Add(const Row& row, int delta);

  std::map<std::string, int64_t> rows_;                               // category → articles
  std::map<std::string, std::map<std::string, int64_t>> byCategory_;  // trimmed tag → uses
  // Per category, its tags used at least twice as (uses, tag), most used first, equal uses in tag
  // order: what CategoryTopTags answers from without a walk over every tag.
  struct MostUsedFirst {
    template <typename Text>
    bool operator()(const std::pair<int64_t, Text>& a, const std::pair<int64_t, Text>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  std::map<std::string, std::set<std::pair<int64_t, std::string>, MostUsedFirst>> common_;
  std::map<std::string, int64_t> tags_;
  // Every tag of tags_ as (uses, tag), most used first, equal uses in tag order: the vocabulary
  // as Vocabulary answers it, kept ranked so that no question sorts every tag.
  std::set<std::pair<int64_t, std::string_view>, MostUsedFirst> ranked_;
  std::unordered_map<uint64_t, std::vector<std::string>> titles_;  // identifiers by folded title's hash
};

}  // namespace orvane::library::cache
