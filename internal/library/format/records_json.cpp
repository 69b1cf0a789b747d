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
  j = nlohmann::json{{"id", a.ID},         {"seq", a.Seq},
                     {"directory", a.Directory}, {"commit", a.Commit},
                     {"commit_error", a.CommitErr}, {"has_images", a.HasImages}};
}

void to_json(nlohmann::json& j, const Content& c) {
  j = nlohmann::json{{"ref", c.Ref}, {"markdown", c.Markdown}, {"summary_md", c.SummaryMD}, {"base_dir", c.BaseDir}};
}

void to_json(nlohmann::json& j, const PickResult& r) {
  j = nlohmann::json{{"items", r.Items}, {"strategy", r.Strategy}, {"pool", r.Pool}, {"wrapped", r.Wrapped}};
}

void to_json(nlohmann::json& j, const PlanItem& p) {
  to_json(j, p.Ref);
  j["minutes"] = p.Minutes;
  j["resume"] = p.Resume;
}

void to_json(nlohmann::json& j, const PlanResult& r) {
  j = nlohmann::json{{"picks", r.Picks},       {"rest", r.Rest}, {"used", r.Used},       {"budget", r.Budget},
                     {"fallback", r.Fallback}, {"pool", r.Pool}, {"wrapped", r.Wrapped}};
}

void to_json(nlohmann::json& j, const Issue& i) {
  j = nlohmann::json{{"kind", i.Kind}, {"severity", i.Severity}, {"directory", i.Directory}, {"message", i.Message}};
  PutIfSet(j, "article_id", i.ArticleID);
  PutIfSet(j, "title", i.Title);
  PutIfSet(j, "fixable", i.Fixable);
}

void to_json(nlohmann::json& j, const AuditReport& r) {
  j = nlohmann::json{{"checked_at", r.CheckedAt},
                     {"articles", r.Articles},
                     {"counts", nlohmann::json::object()},
                     {"issues", nlohmann::json::array()},
                     {"truncated", r.Truncated},
                     {"healthy", r.Healthy}};
  for (const auto& [kind, n] : r.Counts) j["counts"][kind] = n;
  for (const auto& issue : r.Issues) j["issues"].push_back(issue);
}

void to_json(nlohmann::json& j, const FixAction& a) { j = nlohmann::json{{"target", a.Target}, {"detail", a.Detail}}; }

void to_json(nlohmann::json& j, const FixReport& r) {
  j = nlohmann::json{{"kind", r.Kind},
                     {"dry_run", r.DryRun},
                     {"actions", nlohmann::json::array()},
                     {"applied", r.Applied},
                     {"commit", r.Commit}};
  for (const auto& a : r.Actions) j["actions"].push_back(a);
}

void from_json(const nlohmann::json& j, ArticlePatch& p) {
  Take(j, "title", p.Title);
  Take(j, "author", p.Author);
  Take(j, "category", p.Category);
  Take(j, "tags", p.Tags);
  Take(j, "summary", p.Summary);
}

void from_json(const nlohmann::json& j, Started& s) {
  if (auto it = j.find("id"); it != j.end() && it->is_string()) s.ID = it->get<std::string>();
  if (auto it = j.find("progress"); it != j.end() && it->is_number()) s.Progress = it->get<double>();
}

}  // namespace orvane::library::format
