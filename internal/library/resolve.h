// The records that carry conflicts and sync outcomes between the merge plan, the decision step,
// the sync runs and the app: a conflict unit as the resolver sees it, the resolver's decision,
// the conflict as the user sees it, the result of one sync run and the sync state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// Where the last or current sync run stands.
enum class SyncStatus { Idle, Syncing, Ok, Conflict, Offline, NoRemote, AuthFailed, Failed };
// The step of a run in progress; None once it ended.
enum class SyncPhase { None, Fetching, Merging, Resolving, Pushing };
// Why a run started: a user's request, the push worker, the periodic pull or a write.
enum class SyncReason { None, Manual, Resolve, Push, Auto, Write };

// What a sync run does with conflicts it cannot merge by itself: ask the resolver, leave them
// open, or take one side.
enum class ConflictPolicy { Agent, Leave, Ours, Theirs };

std::string_view ToText(SyncStatus status);
std::string_view ToText(SyncPhase phase);
std::string_view ToText(SyncReason reason);

// What the user sees of the last or current sync run.
struct SyncState {
  SyncStatus State = SyncStatus::Idle;
  SyncPhase Phase = SyncPhase::None;
  SyncReason Reason = SyncReason::None;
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
