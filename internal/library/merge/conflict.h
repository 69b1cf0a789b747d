// The records that carry conflicts between the merge plan, the decision step and the app: a
// conflict unit as the resolver sees it, the resolver's decision and the conflict as the user
// sees it.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::library::merge {

// A conflict wanted the assistant, but the host has none to ask.
inline constexpr ErrorKind ErrNoResolver{
    "没有可用的 agent 来解决冲突：请先配置模型，或选择保留本地 / 采用云端"};

// What a conflict unit covers: a whole file, one stretch of a text file, one field of an
// article's catalogue entry or metadata, or a catalogue entry one side deleted.
enum class UnitKind { File, Hunk, IndexField, IndexEntry };
// "file", "hunk", "index_field" or "index_entry", as the resolver and the app read it.
std::string_view ToText(UnitKind kind);

// What a decision keeps of a unit: our side, their side, or content merged from both.
enum class Choice { Ours, Theirs, Merged };
// "ours", "theirs" or "merged", as a resolver answers.
std::string_view ToText(Choice choice);
std::optional<Choice> ParseChoice(std::string_view text);

// One disputed piece of a merge, as handed to a resolver.
struct ConflictUnit {
  std::string id;  // "c1", "c2", … in plan order
  UnitKind kind = UnitKind::File;
  std::string path;    // repository path of the file
  std::string title;   // folder and file name, or the article title for catalogue units
  std::string reason;  // why it is a conflict
  std::string base;
  std::string ours;
  std::string theirs;
  std::string before;  // hunks: up to 3 lines of context before the stretch
  std::string after;   // hunks: up to 3 lines after it
  std::string hint;    // why the previous answer for this unit was not used
};

// One answer of a resolver, as it came; PlanUnit::Decide reads its choice.
struct Decision {
  std::string id;
  std::string choice;   // "ours", "theirs" or "merged"
  std::string content;  // for "merged": the new content of the stretch or field
  std::string reason;
};

// A conflict as shown to the user.
struct ConflictInfo {
  std::string id;
  UnitKind kind = UnitKind::File;
  std::string path;
  std::string title;
  std::string reason;
};

using Resolver =
    std::function<Result<std::vector<Decision>>(const Context&, const std::vector<ConflictUnit>&)>;

void to_json(nlohmann::json& j, const ConflictUnit& u);
void to_json(nlohmann::json& j, const Decision& d);
void from_json(const nlohmann::json& j, Decision& d);
void to_json(nlohmann::json& j, const ConflictInfo& c);

}  // namespace orvane::library::merge
