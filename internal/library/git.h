// The library's git side as callers see it: the settings the library reads from its host, the
// background push state, the status record and the history entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "library/resolve.h"

namespace orvane::library {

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

}  // namespace orvane::library
