// The records that carry conflicts between the merge plan, the decision step and the app: a
// conflict unit as the resolver sees it, the resolver's decision and the conflict as the user
// sees it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace orvane::library::merge {

// A conflict wanted the assistant, but the host has none to ask.
inline constexpr ErrorKind ErrNoResolver{"没有可用的 agent 来解决冲突：请先配置模型，或选择保留本地 / 采用云端"};

// One disputed piece of a merge, as handed to a resolver.
struct ConflictUnit {
  std::string ID;      // "c1", "c2", … in plan order
  std::string Kind;    // "file", "hunk", "index_field" or "index_entry"
  std::string Path;    // repository path of the file
  std::string Title;   // folder and file name, or the article title for catalogue units
  std::string Reason;  // why it is a conflict
  std::string Base;
  std::string Ours;
  std::string Theirs;
  std::string Before;  // hunks: up to 3 lines of context before the stretch
  std::string After;   // hunks: up to 3 lines after it
  std::string Hint;    // why the previous answer for this unit was not used
};

// One answer of a resolver.
struct Decision {
  std::string ID;
  std::string Choice;   // "ours", "theirs" or "merged"
  std::string Content;  // for "merged": the new content of the stretch or field
  std::string Reason;
};

// A conflict as shown to the user.
struct ConflictInfo {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Title;
  std::string Reason;
};

using Resolver =
    std::function<Result<std::vector<Decision>>(const Context&, const std::vector<ConflictUnit>&)>;

void to_json(nlohmann::json& j, const ConflictUnit& u);
void to_json(nlohmann::json& j, const Decision& d);
void from_json(const nlohmann::json& j, Decision& d);
void to_json(nlohmann::json& j, const ConflictInfo& c);

}  // namespace orvane::library::merge
