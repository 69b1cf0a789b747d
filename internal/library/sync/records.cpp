/*
 * Turns the sync records and their enums into the JSON and the words the app reads. Each record
 * has a to_json overload that nlohmann finds by argument type, so GitStatus nests its push and
 * sync records just by naming them. The run states, phases and reasons get their words from
 * switches, the push status from the kPushStatuses table in the header.
 */
#include "library/sync/records.h"

#include <nlohmann/json.hpp>

namespace orvane::library::sync {

// ---- records as JSON ----

void to_json(nlohmann::json& j, const GitSyncResult& r) {
  // The two-element pairs make this an object. The list of conflicts starts as an explicit array,
  // so a run without conflicts sends [] and not null. noResolver is left out on purpose, since it
  // is internal.
  j = {{"pulled", r.pulled},     {"pushed", r.pushed},    {"merged", r.merged},
       {"resolved", r.resolved}, {"by_agent", r.byAgent}, {"conflicts", nlohmann::json::array()},
       {"offline", r.offline},   {"note", r.note}};
  for (const auto& c : r.conflicts) j["conflicts"].push_back(c);
}

std::string_view ToText(SyncStatus status) {
  switch (status) {
    case SyncStatus::Idle:
      return "idle";
    case SyncStatus::Syncing:
      return "syncing";
    case SyncStatus::Ok:
      return "ok";
    case SyncStatus::Conflict:
      return "conflict";
    case SyncStatus::Offline:
      return "offline";
    case SyncStatus::NoRemote:
      return "no_remote";
    case SyncStatus::AuthFailed:
      return "auth_failed";
    case SyncStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Leaving out a default
  // lets compilers warn when a new status has no case.
  return "";
}

std::string_view ToText(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::None:
      // An ended run thus sends an empty phase.
      return "";
    case SyncPhase::Fetching:
      return "fetching";
    case SyncPhase::Merging:
      return "merging";
    case SyncPhase::Resolving:
      return "resolving";
    case SyncPhase::Pushing:
      return "pushing";
  }
  return "";
}

std::string_view ToText(SyncReason reason) {
  switch (reason) {
    case SyncReason::None:
      return "";
    case SyncReason::Manual:
      return "manual";
    case SyncReason::Resolve:
      return "resolve";
    case SyncReason::Push:
      return "push";
    case SyncReason::Auto:
      return "auto";
    case SyncReason::Write:
      return "write";
  }
  return "";
}

void to_json(nlohmann::json& j, const SyncState& s) {
  j = {{"state", ToText(s.state)},
       {"phase", ToText(s.phase)},
       {"reason", ToText(s.reason)},
       {"error", s.error},
       {"note", s.note},
       {"at", s.at},
       {"conflicts", nlohmann::json::array()}};
  for (const auto& c : s.conflicts) j["conflicts"].push_back(c);
}

// ---- git records ----

static_assert(WordsInOrder(kPushStatuses) &&
              std::size(kPushStatuses) == static_cast<size_t>(PushStatus::Failed) + 1);

// The assert above ties the table to the enum: Failed is 4, so five entries are required. A status
// appended after Failed needs that bound moved too.
std::string_view ToText(PushStatus status) { return TextOf(kPushStatuses, status); }

void to_json(nlohmann::json& j, const PushState& p) {
  j = {{"state", ToText(p.state)}, {"error", p.err}, {"at", p.at}};
}

void to_json(nlohmann::json& j, const GitStatus& s) {
  j = {{"enabled", s.enabled},
       {"is_repo", s.isRepo},
       {"branch", s.branch},
       {"remote", s.remote},
       {"remote_url", s.remoteURL},
       {"has_upstream", s.hasUpstream},
       {"ahead", s.ahead},
       {"behind", s.behind},
       {"dirty", s.dirty},
       {"last_commit", s.lastCommit},
       {"last_subject", s.lastSubject},
       {"push", s.push},
       {"engine", s.engine},
       {"lazy_assets", s.lazyAssets},
       {"sync", s.sync}};
}

void to_json(nlohmann::json& j, const GitLogEntry& e) {
  j = {{"hash", e.hash},     {"short", e.shortHash}, {"subject", e.subject}, {"body", e.body},
       {"author", e.author}, {"time", e.time},       {"merge", e.merge}};
}

}  // namespace orvane::library::sync
