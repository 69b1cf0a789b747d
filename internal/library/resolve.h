// The records that carry conflicts and sync outcomes between the merge plan, the decision step,
// the sync runs and the app: a conflict unit as the resolver sees it, the resolver's decision,
// the conflict as the user sees it, the result of one sync run and the sync state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace orvane::library {

// The remote could not be reached; wrapped around the cause as "<class>（<cause>）".
inline constexpr ErrorKind ErrOffline{"无法连接远端"};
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

// The outcome of one sync run.
struct GitSyncResult {
  bool Pulled = false;
  bool Pushed = false;
  bool Merged = false;
  int Resolved = 0;
  bool ByAgent = false;
  std::vector<ConflictInfo> Conflicts;
  bool Offline = false;
  std::string Note;
  bool noResolver = false;  // the run wanted the assistant but none is configured; never sent
};

// What the user sees of the last or current sync run.
struct SyncState {
  std::string State;  // "idle", "syncing", "ok", "conflict", "offline", "no_remote", "auth_failed", "failed"
  std::string Phase;  // "fetching", "merging", "resolving" or "pushing" while syncing
  std::string Reason;
  std::string Error;
  std::string Note;
  int64_t At = 0;
  std::vector<ConflictInfo> Conflicts;
};

void to_json(nlohmann::json& j, const ConflictUnit& u);
void to_json(nlohmann::json& j, const Decision& d);
void from_json(const nlohmann::json& j, Decision& d);
void to_json(nlohmann::json& j, const ConflictInfo& c);
void to_json(nlohmann::json& j, const GitSyncResult& r);
void to_json(nlohmann::json& j, const SyncState& s);

}  // namespace orvane::library
