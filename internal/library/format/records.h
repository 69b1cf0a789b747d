// Records of the library's writes, reading picks and plans, and health checks, with the JSON
// keys the app and the API use. to_json for each is in records_json.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "library/format/article.h"

namespace orvane::library::format {

// A link of a new article already names an article of the library. The message is
// "already in library: " and that article's folder.
inline constexpr ErrorKind ErrDuplicate{"already in library"};

// A category operation refused for a reason the user can act on; the message is shown as it is.
inline constexpr ErrorKind ErrCategory{"category refused"};

// A prepared article, handed over whole to Add.
struct NewArticle {
  std::string Title;
  std::string Author;
  std::string Source;
  std::string URL;
  std::string OriginalURL;
  std::string SourceKey;
  std::string Category;
  std::string CategoryName;
  std::string CategoryDescription;
  std::string PublishTime;
  std::string Markdown;
  std::string SummaryMD;
  std::string Summary;
  std::vector<std::string> Tags;
  std::string ImagesDir;  // absolute; its files become the article's images folder
  std::string DirHint;
};

struct Added {
  std::string ID;
  int64_t Seq = 0;
  std::string Directory;
  std::string Commit;
  std::string CommitErr;
  bool HasImages = false;
};

// Changes to one article; an absent field stays as it is, a present empty one clears it.
struct ArticlePatch {
  std::optional<std::string> Title;
  std::optional<std::string> Author;
  std::optional<std::string> Category;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Summary;
};

// How a stored summary was made, as the method line of its summary.md says.
enum class SummaryMethod { None, Model, Extractive };
// "llm", "extractive" or "none".
std::string_view ToText(SummaryMethod method);

struct Content {
  ArticleRef Ref;
  std::string Markdown;
  std::string SummaryMD;
  SummaryMethod Method = SummaryMethod::None;
  std::string BaseDir;
};

// ---- reading ----

struct PickResult {
  std::vector<ArticleRef> Items;
  std::string Strategy;
  int64_t Pool = 0;
  bool Wrapped = false;
};

// An article the reader has begun.
struct Started {
  std::string ID;
  double Progress = 0;
};

struct PlanItem {
  ArticleRef Ref;  // written at the item's own level
  int64_t Minutes = 0;
  bool Resume = false;
};

struct PlanResult {
  std::vector<PlanItem> Picks;
  std::vector<PlanItem> Rest;
  int64_t Used = 0;
  int64_t Budget = 0;
  bool Fallback = false;
  int64_t Pool = 0;
  bool Wrapped = false;
};

// ---- health ----

struct Issue {
  std::string Kind;
  std::string Severity;
  std::string ArticleID;
  std::string Directory;
  std::string Title;
  std::string Message;
  std::string Fixable;
};

struct AuditReport {
  int64_t CheckedAt = 0;
  int64_t Articles = 0;
  std::map<std::string, int64_t> Counts;
  std::vector<Issue> Issues;
  bool Truncated = false;
  bool Healthy = false;
};

struct FixAction {
  std::string Target;
  std::string Detail;
};

struct FixReport {
  std::string Kind;
  bool DryRun = false;
  std::vector<FixAction> Actions;
  int64_t Applied = 0;
  std::string Commit;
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
