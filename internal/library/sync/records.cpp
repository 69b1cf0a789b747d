#include "library/sync/records.h"

#include <nlohmann/json.hpp>

namespace orvane::library::sync {

// ---- records as JSON ----

void to_json(nlohmann::json& j, const GitSyncResult& r) {
  j = {{"pulled", r.Pulled},     {"pushed", r.Pushed},     {"merged", r.Merged},
       {"resolved", r.Resolved}, {"by_agent", r.ByAgent}, {"conflicts", nlohmann::json::array()},
       {"offline", r.Offline},   {"note", r.Note}};
  for (const auto& c : r.Conflicts) j["conflicts"].push_back(c);
}

std::string_view ToText(SyncStatus status) {
  switch (status) {
    case SyncStatus::Idle: return "idle";
    case SyncStatus::Syncing: return "syncing";
    case SyncStatus::Ok: return "ok";
    case SyncStatus::Conflict: return "conflict";
    case SyncStatus::Offline: return "offline";
    case SyncStatus::NoRemote: return "no_remote";
    case SyncStatus::AuthFailed: return "auth_failed";
    case SyncStatus::Failed: return "failed";
  }
  return "";
}

std::string_view ToText(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::None: return "";
    case SyncPhase::Fetching: return "fetching";
    case SyncPhase::Merging: return "merging";
    case SyncPhase::Resolving: return "resolving";
    case SyncPhase::Pushing: return "pushing";
  }
  return "";
}

std::string_view ToText(SyncReason reason) {
  switch (reason) {
    case SyncReason::None: return "";
    case SyncReason::Manual: return "manual";
    case SyncReason::Resolve: return "resolve";
    case SyncReason::Push: return "push";
    case SyncReason::Auto: return "auto";
    case SyncReason::Write: return "write";
  }
  return "";
}

void to_json(nlohmann::json& j, const SyncState& s) {
  j = {{"state", ToText(s.State)}, {"phase", ToText(s.Phase)}, {"reason", ToText(s.Reason)}, {"error", s.Error},
       {"note", s.Note},   {"at", s.At},       {"conflicts", nlohmann::json::array()}};
  for (const auto& c : s.Conflicts) j["conflicts"].push_back(c);
}

// ---- git records ----

std::string_view ToText(PushStatus status) {
  switch (status) {
    case PushStatus::Idle: return "idle";
    case PushStatus::Pushing: return "pushing";
    case PushStatus::Ok: return "ok";
    case PushStatus::NoRemote: return "no_remote";
    case PushStatus::Failed: return "failed";
  }
  return "";
}

void to_json(nlohmann::json& j, const PushState& p) {
  j = {{"state", ToText(p.State)}, {"error", p.Err}, {"at", p.At}};
}

void to_json(nlohmann::json& j, const GitStatus& s) {
  j = {{"enabled", s.Enabled},
       {"is_repo", s.IsRepo},
       {"branch", s.Branch},
       {"remote", s.Remote},
       {"remote_url", s.RemoteURL},
       {"has_upstream", s.HasUpstream},
       {"ahead", s.Ahead},
       {"behind", s.Behind},
       {"dirty", s.Dirty},
       {"last_commit", s.LastCommit},
       {"last_subject", s.LastSubject},
       {"push", s.Push},
       {"engine", s.Engine},
       {"lazy_assets", s.LazyAssets},
       {"sync", s.Sync}};
}

void to_json(nlohmann::json& j, const GitLogEntry& e) {
  j = {{"hash", e.Hash},     {"short", e.Short}, {"subject", e.Subject}, {"body", e.Body},
       {"author", e.Author}, {"time", e.Time},   {"merge", e.Merge}};
}

}  // namespace orvane::library::sync
