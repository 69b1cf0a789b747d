// The records of the library's git side as the app sees them: the result of one sync run, the sync
// state, the background push state, the status record and the history entries, and the settings
// and clocks the sync runs read from their host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/words.h"
#include "library/merge/conflict.h"

namespace orvane::library::sync {

using merge::ConflictInfo;

// The remote could not be reached; wrapped around the cause as "<class>（<cause>）".
inline constexpr ErrorKind ErrOffline{"无法连接远端"};
// Uncommitted local edits a sync would overwrite; the message names them.
inline constexpr ErrorKind ErrUncommitted{"本地有未提交的修改"};

// The outcome of one sync run.
struct GitSyncResult {
  bool pulled = false;
  bool pushed = false;
  bool merged = false;
  int resolved = 0;
  bool byAgent = false;
  std::vector<ConflictInfo> conflicts;
  bool offline = false;
  std::string note;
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
  SyncStatus state = SyncStatus::Idle;
  SyncPhase phase = SyncPhase::None;
  SyncReason reason = SyncReason::None;
  std::string error;
  std::string note;
  int64_t at = 0;
  std::vector<ConflictInfo> conflicts;
};

void to_json(nlohmann::json& j, const GitSyncResult& r);
void to_json(nlohmann::json& j, const SyncState& s);

// The host's git settings as the library applies them (defaults filled in).
struct GitSettings {
  bool enabled = true;
  bool autoPush = true;
  std::string remote = "origin";
  std::string commitTemplate = "feat: 收藏 {title}";
};

// The background push worker's state; Idle before the first push.
enum class PushStatus { Idle, Pushing, Ok, NoRemote, Failed };
// The texts the git status and the push events send; the app decodes the same words.
inline constexpr Word<PushStatus> kPushStatuses[] = {
    {PushStatus::Idle, "idle"},          {PushStatus::Pushing, "pushing"}, {PushStatus::Ok, "ok"},
    {PushStatus::NoRemote, "no_remote"}, {PushStatus::Failed, "failed"},
};
std::string_view ToText(PushStatus status);

// The background push worker's last outcome.
struct PushState {
  PushStatus state = PushStatus::Idle;
  std::string err;
  int64_t at = 0;
};

struct GitStatus {
  bool enabled = false;
  bool isRepo = false;
  std::string branch;
  std::string remote;
  std::string remoteURL;  // credentials masked
  bool hasUpstream = false;
  int ahead = 0;
  int behind = 0;
  int dirty = 0;
  std::string lastCommit;
  std::string lastSubject;
  PushState push;
  std::string engine;
  bool lazyAssets = false;
  SyncState sync;
};

struct GitLogEntry {
  std::string hash;
  std::string shortHash;
  std::string subject;
  std::string body;
  std::string author;
  int64_t time = 0;
  bool merge = false;
};

// The background workers' clocks. The defaults are the product's; tests shorten them.
struct GitTimings {
  std::chrono::milliseconds pushTick = std::chrono::minutes(10);
  std::chrono::milliseconds pushRetry1 = std::chrono::seconds(5);
  std::chrono::milliseconds pushRetry2 = std::chrono::seconds(20);
  std::chrono::milliseconds pushLimit = std::chrono::minutes(5);
  std::chrono::milliseconds pullInterval = std::chrono::hours(6);
  std::chrono::milliseconds pullLimit = std::chrono::minutes(5);
};

void to_json(nlohmann::json& j, const PushState& p);
void to_json(nlohmann::json& j, const GitStatus& s);
void to_json(nlohmann::json& j, const GitLogEntry& e);

}  // namespace orvane::library::sync
