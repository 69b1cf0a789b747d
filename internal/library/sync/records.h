// The records of the library's git side as the app sees them: the result of one sync run, the sync
// state, the background push state, the status record and the history entries, and the settings
// and clocks the sync runs read from their host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "library/merge/conflict.h"

namespace orvane::library::sync {

using merge::ConflictInfo;

// The remote could not be reached; wrapped around the cause as "<class>（<cause>）".
inline constexpr ErrorKind ErrOffline{"无法连接远端"};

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

void to_json(nlohmann::json& j, const GitSyncResult& r);
void to_json(nlohmann::json& j, const SyncState& s);

// The host's git settings as the library applies them (defaults filled in).
struct GitSettings {
  bool Enabled = true;
  bool AutoPush = true;
  std::string Remote = "origin";
  std::string Template = "feat: 收藏 {title}";
};

// The background push worker's state; Idle before the first push.
enum class PushStatus { Idle, Pushing, Ok, NoRemote, Failed };
std::string_view ToText(PushStatus status);

// The background push worker's last outcome.
struct PushState {
  PushStatus State = PushStatus::Idle;
  std::string Err;
  int64_t At = 0;
};

struct GitStatus {
  bool Enabled = false;
  bool IsRepo = false;
  std::string Branch;
  std::string Remote;
  std::string RemoteURL;  // credentials masked
  bool HasUpstream = false;
  int Ahead = 0;
  int Behind = 0;
  int Dirty = 0;
  std::string LastCommit;
  std::string LastSubject;
  PushState Push;
  std::string Engine;
  bool LazyAssets = false;
  SyncState Sync;
};

struct GitLogEntry {
  std::string Hash;
  std::string Short;
  std::string Subject;
  std::string Body;
  std::string Author;
  int64_t Time = 0;
  bool Merge = false;
};

// The background workers' clocks. The defaults are the product's; tests shorten them.
struct GitTimings {
  std::chrono::milliseconds PushTick = std::chrono::minutes(10);
  std::chrono::milliseconds PushRetry1 = std::chrono::seconds(5);
  std::chrono::milliseconds PushRetry2 = std::chrono::seconds(20);
  std::chrono::milliseconds PushLimit = std::chrono::minutes(5);
  std::chrono::milliseconds PullInterval = std::chrono::hours(6);
  std::chrono::milliseconds PullLimit = std::chrono::minutes(5);
};

void to_json(nlohmann::json& j, const PushState& p);
void to_json(nlohmann::json& j, const GitStatus& s);
void to_json(nlohmann::json& j, const GitLogEntry& e);

}  // namespace orvane::library::sync
