// Records of the library's writes, reading picks and plans, and health checks, with the JSON
// keys the app and the API use. to_json for each is in records_json.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/words.h"
#include "jobs/summary.h"
#include "library/format/article.h"

namespace orvane::library::format {

// What reads of the library fail with: no such article, a library already closed, a search
// query past the bounds the search takes (its message says so in the user's words).
inline constexpr ErrorKind ErrNotFound{"article not found"};
inline constexpr ErrorKind ErrClosed{"library is closed"};
inline constexpr ErrorKind ErrQueryTooLong{"search query too long"};
// The most hits one search gives.
inline constexpr int kMaxSearchHits = 50;

// The fields of a row the category classifier learns from; the views hold for one call of the
// function given to EachTrainingRow.
struct TrainingRow {
  std::string_view category, title, summary, tags, author, source;  // tags: the stored JSON list
  int64_t seq = 0;                                                  // its place in catalogue order
};

// How one synchronisation moved the rows it did not write: the rows at the places gone (as they
// were) left, then every row past place after moved by by.
struct RowMove {
  std::vector<int64_t> gone;
  int64_t after = 0;
  int64_t by = 0;
};

// What a read of the training rows since an earlier version of the rows saw.
struct TrainingRead {
  std::string version;  // of the rows read
  // Every row was read; else the rows written since, after moves (oldest first) that carry the
  // other rows of the earlier version to their places in this one.
  bool whole = true;
  std::vector<RowMove> moves;
};

// A link of a new article already names an article of the library. The message is
// "already in library: " and that article's folder.
inline constexpr ErrorKind ErrDuplicate{"already in library"};

// A category operation refused for a reason the user can act on; the message is shown as it is.
inline constexpr ErrorKind ErrCategory{"category refused"};

// A prepared article, handed over whole to Add.
struct NewArticle {
  std::string title;
  std::string author;
  std::string source;
  std::string url;
  std::string originalURL;
  std::string sourceKey;
  std::string category;
  std::string categoryName;
  std::string categoryDescription;
  std::string publishTime;
  std::string markdown;
  std::string summaryMd;
  std::string summary;
  std::vector<std::string> tags;
  std::string imagesDir;  // absolute; its files become the article's images folder
  std::string dirHint;
  // The folder of a stored article this one is about to replace: its links do not count as
  // duplicates, and the new article takes its place in the same write (its position, its folder
  // while the category stays, every link that led to it); the stored one goes to the trash.
  std::string replaces;
  // The caller's Library::AnnounceAdd for this add, if it made one: let go once the add waits
  // its turn at the write lock.
  std::shared_ptr<void> announced;
};

struct Added {
  std::string id;
  int64_t seq = 0;
  std::string directory;
  std::string commit;
  std::string commitErr;
  bool hasImages = false;
  // Where in the trash the article it replaced went (NewArticle::replaces); empty when none.
  std::string replaced;
};

// Changes to one article; an absent field stays as it is, a present empty one clears it.
struct ArticlePatch {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> summary;
};

struct Content {
  ArticleRef ref;
  std::string markdown;
  std::string summaryMd;
  // How the stored summary was made, as the method line of its summary.md says; None where it
  // says neither.
  jobs::Summarizer method = jobs::Summarizer::None;
  std::string baseDir;
};

// ---- reading ----

// How a pick chooses among the articles. Each falls back along a chain while it finds none:
// dusty (collected long ago, not read) → unread → any; unread → any; revisit (read before) → any.
enum class PickStrategy { Dusty, Unread, Revisit, Any };
std::string_view ToText(PickStrategy strategy);
// The strategy a request names; any other text asks for the default, dusty.
PickStrategy ParsePickStrategy(std::string_view text);

// The order a reading plan takes its articles in.
enum class PlanOrder { Newest, Oldest, Shuffle };
// The order a request names; any other text asks for the default, newest first.
PlanOrder ParsePlanOrder(std::string_view text);

struct PickResult {
  std::vector<ArticleRef> items;
  PickStrategy strategy = PickStrategy::Dusty;  // the one that found them (the last tried if none)
  int64_t pool = 0;
  bool wrapped = false;
};

// An article the reader has begun.
struct Started {
  std::string id;
  double progress = 0;
};

struct PlanItem {
  ArticleRef ref;  // written at the item's own level
  int64_t minutes = 0;
  bool resume = false;
};

struct PlanResult {
  std::vector<PlanItem> picks;
  std::vector<PlanItem> rest;
  int64_t used = 0;
  int64_t budget = 0;
  bool fallback = false;
  int64_t pool = 0;
  bool wrapped = false;
};

// ---- health ----

// How much a finding matters; findings are listed most severe first.
enum class Severity { Error, Warn, Info };
// The texts the audit report sends; the app decodes the same words.
inline constexpr Word<Severity> kSeverities[] = {
    {Severity::Error, "error"},
    {Severity::Warn, "warn"},
    {Severity::Info, "info"},
};
std::string_view ToText(Severity severity);

// What a finding is about. Its text ("dir_missing", ...) is the finding's kind in the report,
// in the assistant's tools and in the app's grouping.
enum class IssueKind {
  DirMissing,
  CategoryMismatch,
  MissingArticle,
  MissingMetadata,
  MissingSummary,
  StrayFile,
  URLNotIndexed,
  NoURL,
  ImageMissing,
  MetadataMismatch,
  SummaryMissing,
  TagsMissing,
  DirNotInIndex,
  URLIndexJunk,
  URLIndexStale,
  CountMismatch,
  DuplicateSource,
  DuplicateTitle,
};
std::string_view ToText(IssueKind kind);
// The kind a text names; none for a text that names no kind.
std::optional<IssueKind> ParseIssueKind(std::string_view text);

// The repairs Library::Fix runs; a finding names the one that removes it. Its text
// ("recount", ...) is what a request names and what the report, the journal and the commit
// message say.
enum class RepairKind {
  Recount,
  AddOrphans,
  PruneURLIndex,
  FillURLIndex,
  RemoveDSStore,
  RenameSummaryTypo,
  RebuildMetadata,
  AlignCategory,
  RestoreMissing,
  DropDeadEntries,
};
std::string_view ToText(RepairKind kind);
std::optional<RepairKind> ParseRepairKind(std::string_view text);

struct Issue {
  IssueKind kind = IssueKind::DirMissing;
  Severity severity = Severity::Info;
  std::string articleID;
  std::string directory;
  std::string title;
  std::string message;
  std::optional<RepairKind> fixable;  // none: no repair removes it
};

struct AuditReport {
  int64_t checkedAt = 0;
  int64_t articles = 0;
  std::map<IssueKind, int64_t> counts;
  std::vector<Issue> issues;
  bool truncated = false;
  bool healthy = false;
};

struct FixAction {
  std::string target;
  std::string detail;
};

struct FixReport {
  RepairKind kind = RepairKind::Recount;
  bool dryRun = false;
  std::vector<FixAction> actions;
  int64_t applied = 0;
  std::string commit;
};

void to_json(nlohmann::json& j, const Added& a);
void to_json(nlohmann::json& j, const Content& c);
void to_json(nlohmann::json& j, const PickResult& r);
void to_json(nlohmann::json& j, const PlanItem& p);
void to_json(nlohmann::json& j, const PlanResult& r);
void to_json(nlohmann::json& j, const Issue& i);
void to_json(nlohmann::json& j, const AuditReport& r);
void to_json(nlohmann::json& j, const FixAction& a);
void to_json(nlohmann::json& j, const FixReport& r);
// Request bodies: a key that is absent (or null) leaves the field absent.
void from_json(const nlohmann::json& j, ArticlePatch& p);
void from_json(const nlohmann::json& j, Started& s);

}  // namespace orvane::library::format
