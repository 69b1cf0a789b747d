/*
 * Turns the library's records into JSON objects and reads ArticlePatch and Started back from JSON.
 * nlohmann finds the to_json and from_json functions by argument type, so a record inside another,
 * such as an issue in an AuditReport, is written by its own overload. Enum values travel as words:
 * constant tables pair values with text, NameOf and ValueOf search those tables in either
 * direction, and most ToText and Parse functions wrap these searches. Renaming a word therefore
 * changes the JSON that is written and, where a Parse function uses the same table, the text that
 * is accepted.
 */
#include <nlohmann/json.hpp>

#include "library/format/json.h"
#include "library/format/records.h"

namespace orvane::library::format {
namespace {

// Keys the app reads only when they hold something.
void PutIfSet(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Leaves field alone when the key is absent or null, and also when j is not an object, since find
// then returns end(). A value of the wrong type is not skipped: get throws nlohmann's type_error,
// which the caller has to expect.
template <typename T>
void Take(const nlohmann::json& j, const char* key, std::optional<T>& field) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) field = it->get<T>();
}

}  // namespace

// Both commit and commit_error are written even when empty, so a reader has to test their content
// and not their presence.
void to_json(nlohmann::json& j, const Added& a) {
  j = nlohmann::json{{"id", a.id},
                     {"seq", a.seq},
                     {"directory", a.directory},
                     {"commit", a.commit},
                     {"commit_error", a.commitErr},
                     {"has_images", a.hasImages}};
}

void to_json(nlohmann::json& j, const Content& c) {
  j = nlohmann::json{
      {"ref", c.ref}, {"markdown", c.markdown}, {"summary_md", c.summaryMd}, {"base_dir", c.baseDir}};
}

// The strategy goes through ToText because nlohmann writes a bare enum as its number.
void to_json(nlohmann::json& j, const PickResult& r) {
  j = nlohmann::json{
      {"items", r.items}, {"strategy", ToText(r.strategy)}, {"pool", r.pool}, {"wrapped", r.wrapped}};
}

void to_json(nlohmann::json& j, const PlanItem& p) {
  // The reference's fields come first and the two plan fields join them in the same flat object. A
  // to_json that assigns j as a whole, as the ones here do, would wipe keys set before it.
  to_json(j, p.ref);
  j["minutes"] = p.minutes;
  j["resume"] = p.resume;
}

void to_json(nlohmann::json& j, const PlanResult& r) {
  j = nlohmann::json{{"picks", r.picks},       {"rest", r.rest}, {"used", r.used},      {"budget", r.budget},
                     {"fallback", r.fallback}, {"pool", r.pool}, {"wrapped", r.wrapped}};
}

// Stops the build when the severity words and the enum drift apart. The size check counts up to
// Info, so it covers the whole enum only while Info is the last value.
static_assert(WordsInOrder(kSeverities) && std::size(kSeverities) == static_cast<size_t>(Severity::Info) + 1);

std::string_view ToText(Severity severity) { return TextOf(kSeverities, severity); }

namespace {

// Lookups compare values, not positions, so the order of rows is free. A kind without a row would
// be written as an empty string and could not be parsed back.
constexpr std::pair<IssueKind, std::string_view> kIssueKindNames[] = {
    {IssueKind::DirMissing, "dir_missing"},           {IssueKind::CategoryMismatch, "category_mismatch"},
    {IssueKind::MissingArticle, "missing_article"},   {IssueKind::MissingMetadata, "missing_metadata"},
    {IssueKind::MissingSummary, "missing_summary"},   {IssueKind::StrayFile, "stray_file"},
    {IssueKind::URLNotIndexed, "url_not_indexed"},    {IssueKind::NoURL, "no_url"},
    {IssueKind::ImageMissing, "image_missing"},       {IssueKind::MetadataMismatch, "metadata_mismatch"},
    {IssueKind::SummaryMissing, "summary_missing"},   {IssueKind::TagsMissing, "tags_missing"},
    {IssueKind::DirNotInIndex, "dir_not_in_index"},   {IssueKind::URLIndexJunk, "url_index_junk"},
    {IssueKind::URLIndexStale, "url_index_stale"},    {IssueKind::CountMismatch, "count_mismatch"},
    {IssueKind::DuplicateSource, "duplicate_source"}, {IssueKind::DuplicateTitle, "duplicate_title"},
};

constexpr std::pair<RepairKind, std::string_view> kRepairNames[] = {
    {RepairKind::Recount, "recount"},
    {RepairKind::AddOrphans, "add_orphans"},
    {RepairKind::PruneURLIndex, "prune_url_index"},
    {RepairKind::FillURLIndex, "fill_url_index"},
    {RepairKind::RemoveDSStore, "remove_ds_store"},
    {RepairKind::RenameSummaryTypo, "rename_summary_typo"},
    {RepairKind::RebuildMetadata, "rebuild_metadata"},
    {RepairKind::AlignCategory, "align_category"},
    {RepairKind::RestoreMissing, "restore_missing"},
    {RepairKind::DropDeadEntries, "drop_dead_entries"},
};

constexpr std::pair<PickStrategy, std::string_view> kPickNames[] = {
    {PickStrategy::Dusty, "dusty"},
    {PickStrategy::Unread, "unread"},
    {PickStrategy::Revisit, "revisit"},
    {PickStrategy::Any, "any"},
};

constexpr std::pair<PlanOrder, std::string_view> kOrderNames[] = {
    {PlanOrder::Newest, "newest"},
    {PlanOrder::Oldest, "oldest"},
    {PlanOrder::Shuffle, "shuffle"},
};

// Scans the table for the value and returns an empty view if no row has it. The views point at
// string literals, so a result stays valid for the life of the program.
template <typename E, size_t N>
std::string_view NameOf(const std::pair<E, std::string_view> (&names)[N], E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return "";
}

// The match is exact and case-sensitive: "unread" finds a row in kPickNames, while "Unread" and ""
// give nullopt.
template <typename E, size_t N>
std::optional<E> ValueOf(const std::pair<E, std::string_view> (&names)[N], std::string_view text) {
  for (const auto& [v, name] : names) {
    if (name == text) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToText(PickStrategy strategy) { return NameOf(kPickNames, strategy); }
// Unknown or empty text quietly becomes Dusty, so callers cannot tell a misspelt strategy from a
// chosen one.
PickStrategy ParsePickStrategy(std::string_view text) {
  return ValueOf(kPickNames, text).value_or(PickStrategy::Dusty);
}
// Falls back in the same way, to Newest.
PlanOrder ParsePlanOrder(std::string_view text) {
  return ValueOf(kOrderNames, text).value_or(PlanOrder::Newest);
}

std::string_view ToText(IssueKind kind) { return NameOf(kIssueKindNames, kind); }
// No default here, unlike the pick and order parsers: an unknown word comes back as nullopt and
// the caller decides.
std::optional<IssueKind> ParseIssueKind(std::string_view text) { return ValueOf(kIssueKindNames, text); }
std::string_view ToText(RepairKind kind) { return NameOf(kRepairNames, kind); }
std::optional<RepairKind> ParseRepairKind(std::string_view text) { return ValueOf(kRepairNames, text); }

void to_json(nlohmann::json& j, const Issue& i) {
  j = nlohmann::json{{"kind", ToText(i.kind)},
                     {"severity", ToText(i.severity)},
                     {"directory", i.directory},
                     {"message", i.message}};
  // These keys are left out when there is nothing to say. When present, fixable holds the word of
  // a repair, not a boolean.
  PutIfSet(j, "article_id", i.articleID);
  PutIfSet(j, "title", i.title);
  if (i.fixable) j["fixable"] = ToText(*i.fixable);
}

void to_json(nlohmann::json& j, const AuditReport& r) {
  // counts and issues start as an empty object and an empty array, so a report without findings
  // still gives {} and [] instead of null or a missing key.
  j = nlohmann::json{{"checked_at", r.checkedAt},          {"articles", r.articles},
                     {"counts", nlohmann::json::object()}, {"issues", nlohmann::json::array()},
                     {"truncated", r.truncated},           {"healthy", r.healthy}};
  // The kind's word is the key, so two kinds lacking a row in kIssueKindNames would both land on
  // "" and the later count would replace the earlier.
  for (const auto& [kind, n] : r.counts) j["counts"][std::string(ToText(kind))] = n;
  for (const auto& issue : r.issues) j["issues"].push_back(issue);
}

void to_json(nlohmann::json& j, const FixAction& a) {
  j = nlohmann::json{{"target", a.target}, {"detail", a.detail}};
}

void to_json(nlohmann::json& j, const FixReport& r) {
  // actions starts as an array for the same reason as the lists of AuditReport.
  j = nlohmann::json{{"kind", ToText(r.kind)},
                     {"dry_run", r.dryRun},
                     {"actions", nlohmann::json::array()},
                     {"applied", r.applied},
                     {"commit", r.commit}};
  for (const auto& a : r.actions) j["actions"].push_back(a);
}

// Only keys that hold a value become part of the patch. From {"title":"","author":null}, title is
// set to an empty string while author stays as it was.
void from_json(const nlohmann::json& j, ArticlePatch& p) {
  Take(j, "title", p.title);
  Take(j, "author", p.author);
  Take(j, "category", p.category);
  Take(j, "tags", p.tags);
  Take(j, "summary", p.summary);
}

// More lenient than Take: a value of the wrong type is ignored and the field keeps what it had,
// with no exception. Whole numbers count too, so a progress of 1 is read as 1.0.
void from_json(const nlohmann::json& j, Started& s) {
  if (auto it = j.find("id"); it != j.end() && it->is_string()) s.id = it->get<std::string>();
  if (auto it = j.find("progress"); it != j.end() && it->is_number()) s.progress = it->get<double>();
}

}  // namespace orvane::library::format
