/*
 * Turns the library's records into JSON objects through free to_json overloads. nlohmann::json
 * finds them by argument-dependent lookup, so they must stay in the namespace of the records; a
 * record nested in another is converted by its own overload. Each call replaces what j held, and
 * the keys are literals independent of the member names.
 */
#include "library/format/json.h"

#include <nlohmann/json.hpp>

namespace orvane::library::format {

void to_json(nlohmann::json& j, const ArticleRef& a) {
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array.
  j = nlohmann::json{{"id", a.id},
                     {"seq", a.seq},
                     {"title", a.title},
                     {"author", a.author},
                     {"category", a.category},
                     {"directory", a.directory},
                     {"url", a.url},
                     {"source", a.source},
                     {"word_count", a.wordCount},
                     {"collected_at", a.collectedAt},
                     {"published", a.published},
                     {"has_images", a.hasImages},
                     {"summary", a.summary},
                     {"tags", a.tags}};
}

void to_json(nlohmann::json& j, const ListResult& r) {
  j = nlohmann::json{{"items", r.items}, {"total", r.total}};
  // Written only when true, so a reader has to take a missing key as false.
  if (r.partial) j["partial"] = true;
}

void to_json(nlohmann::json& j, const Category& c) {
  j = nlohmann::json{{"id", c.id}, {"name", c.name}, {"description", c.description}, {"count", c.count}};
}

void to_json(nlohmann::json& j, const StatBucket& b) {
  j = nlohmann::json{{"key", b.key}, {"count", b.count}};
}

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"total", s.total},
                     {"words", s.words},
                     {"with_images", s.withImages},
                     {"last_7_days", s.last7Days},
                     {"categories", s.categories},
                     {"by_month", s.byMonth},
                     {"top_authors", s.topAuthors},
                     {"top_tags", s.topTags},
                     {"indexed_docs", s.indexedDocs}};
  // Left out when empty; a missing key means there is nothing extra.
  if (!s.extra.empty()) j["extra"] = s.extra;
}

// Content shares the final return, which also answers for a value outside the enumerators.
std::string_view ToText(SimilarReason reason) {
  switch (reason) {
    case SimilarReason::TitleAuthor:
      return "title_author";
    case SimilarReason::Title:
      return "title";
    case SimilarReason::Content:
      break;
  }
  return "content";
}

void to_json(nlohmann::json& j, const Similar& s) {
  // ToText is needed here: by default the library writes a plain enum as its number.
  j = nlohmann::json{{"article", s.article}, {"score", s.score}, {"reason", ToText(s.reason)}};
}

void to_json(nlohmann::json& j, const SearchHit& h) {
  j = nlohmann::json{{"article", h.article},
                     {"score", h.score},
                     {"snippet", h.snippet},
                     {"heading", h.heading},
                     {"matches", h.matches}};
}

void to_json(nlohmann::json& j, const Candidate& c) {
  j = nlohmann::json{{"path", c.path}, {"articles", c.articles}, {"is_git", c.isGit}, {"origin", c.origin}};
}

}  // namespace orvane::library::format
