#include "library/format/json.h"

namespace orvane::library::format {

void to_json(nlohmann::json& j, const ArticleRef& a) {
  j = nlohmann::json{{"id", a.ID},
                     {"seq", a.Seq},
                     {"title", a.Title},
                     {"author", a.Author},
                     {"category", a.Category},
                     {"directory", a.Directory},
                     {"url", a.URL},
                     {"source", a.Source},
                     {"word_count", a.WordCount},
                     {"collected_at", a.CollectedAt},
                     {"published", a.Published},
                     {"has_images", a.HasImages},
                     {"summary", a.Summary},
                     {"tags", a.Tags}};
}

void to_json(nlohmann::json& j, const ListResult& r) {
  j = nlohmann::json{{"items", r.Items}, {"total", r.Total}};
}

void to_json(nlohmann::json& j, const Category& c) {
  j = nlohmann::json{{"id", c.ID}, {"name", c.Name}, {"description", c.Description}, {"count", c.Count}};
}

void to_json(nlohmann::json& j, const StatBucket& b) { j = nlohmann::json{{"key", b.Key}, {"count", b.Count}}; }

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"total", s.Total},
                     {"words", s.Words},
                     {"with_images", s.WithImages},
                     {"last_7_days", s.Last7Days},
                     {"categories", s.Categories},
                     {"by_month", s.ByMonth},
                     {"top_authors", s.TopAuthors},
                     {"top_tags", s.TopTags},
                     {"indexed_docs", s.IndexedDocs}};
  if (!s.Extra.empty()) j["extra"] = s.Extra;
}

void to_json(nlohmann::json& j, const Similar& s) {
  j = nlohmann::json{{"article", s.Article}, {"score", s.Score}, {"reason", s.Reason}};
}

void to_json(nlohmann::json& j, const SearchHit& h) {
  j = nlohmann::json{
      {"article", h.Article}, {"score", h.Score}, {"snippet", h.Snippet}, {"heading", h.Heading}, {"matches", h.Matches}};
}

void to_json(nlohmann::json& j, const Candidate& c) {
  j = nlohmann::json{{"path", c.path}, {"articles", c.articles}, {"is_git", c.is_git}, {"origin", c.origin}};
}

}  // namespace orvane::library::format
