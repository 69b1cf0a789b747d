#include <nlohmann/json.hpp>

#include "library/format/json.h"
#include "library/format/records.h"

namespace orvane::library::format {
namespace {

// Keys the app reads only when they hold something.
void PutIfSet(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <typename T>
void Take(const nlohmann::json& j, const char* key, std::optional<T>& field) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) field = it->get<T>();
}

}  // namespace

std::string_view ToText(SummaryMethod method) {
  switch (method) {
    case SummaryMethod::Model: return "llm";
    case SummaryMethod::Extractive: return "extractive";
    case SummaryMethod::None: break;
  }
  return "none";
}

void to_json(nlohmann::json& j, const Added& a) {
  j = nlohmann::json{{"id", a.id},         {"seq", a.seq},
                     {"directory", a.directory}, {"commit", a.commit},
                     {"commit_error", a.commitErr}, {"has_images", a.hasImages}};
}

void to_json(nlohmann::json& j, const Content& c) {
  j = nlohmann::json{{"ref", c.ref}, {"markdown", c.markdown}, {"summary_md", c.summaryMd}, {"base_dir", c.baseDir}};
}

void to_json(nlohmann::json& j, const PickResult& r) {
  j = nlohmann::json{{"items", r.items}, {"strategy", r.strategy}, {"pool", r.pool}, {"wrapped", r.wrapped}};
}

void to_json(nlohmann::json& j, const PlanItem& p) {
  to_json(j, p.ref);
  j["minutes"] = p.minutes;
  j["resume"] = p.resume;
}

void to_json(nlohmann::json& j, const PlanResult& r) {
  j = nlohmann::json{{"picks", r.picks},       {"rest", r.rest}, {"used", r.used},       {"budget", r.budget},
                     {"fallback", r.fallback}, {"pool", r.pool}, {"wrapped", r.wrapped}};
}

void to_json(nlohmann::json& j, const Issue& i) {
  j = nlohmann::json{{"kind", i.kind}, {"severity", i.severity}, {"directory", i.directory}, {"message", i.message}};
  PutIfSet(j, "article_id", i.articleId);
  PutIfSet(j, "title", i.title);
  PutIfSet(j, "fixable", i.fixable);
}

void to_json(nlohmann::json& j, const AuditReport& r) {
  j = nlohmann::json{{"checked_at", r.checkedAt},
                     {"articles", r.articles},
                     {"counts", nlohmann::json::object()},
                     {"issues", nlohmann::json::array()},
                     {"truncated", r.truncated},
                     {"healthy", r.healthy}};
  for (const auto& [kind, n] : r.counts) j["counts"][kind] = n;
  for (const auto& issue : r.issues) j["issues"].push_back(issue);
}

void to_json(nlohmann::json& j, const FixAction& a) { j = nlohmann::json{{"target", a.target}, {"detail", a.detail}}; }

void to_json(nlohmann::json& j, const FixReport& r) {
  j = nlohmann::json{{"kind", r.kind},
                     {"dry_run", r.dryRun},
                     {"actions", nlohmann::json::array()},
                     {"applied", r.applied},
                     {"commit", r.commit}};
  for (const auto& a : r.actions) j["actions"].push_back(a);
}

void from_json(const nlohmann::json& j, ArticlePatch& p) {
  Take(j, "title", p.title);
  Take(j, "author", p.author);
  Take(j, "category", p.category);
  Take(j, "tags", p.tags);
  Take(j, "summary", p.summary);
}

void from_json(const nlohmann::json& j, Started& s) {
  if (auto it = j.find("id"); it != j.end() && it->is_string()) s.id = it->get<std::string>();
  if (auto it = j.find("progress"); it != j.end() && it->is_number()) s.progress = it->get<double>();
}

}  // namespace orvane::library::format
