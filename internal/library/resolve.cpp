/*
 * Turns conflict and sync records into JSON, applies a resolver's choice to a conflict, and
 * publishes sync state. An answer decoded by from_json may be incomplete, since decoding never
 * rejects a field; conflictUnit::decide is where the choice is checked, before its apply callback
 * runs. Sync progress goes through Library::setSync, which stamps the state, stores it under stMu_
 * and emits it as an event, while syncState reads the stored value under the same mutex.
 */
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/library.h"
#include "library/mergeplan.h"
#include "textutil/ascii.h"

namespace orvane::library {
namespace {

// Leaves the key out for an empty value, so readers must treat these keys as optional.
void PutIfNotEmpty(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// ---- records as JSON ----

void to_json(nlohmann::json& j, const ConflictUnit& u) {
  j = {{"id", u.ID},     {"kind", u.Kind}, {"path", u.Path},    {"title", u.Title},
       {"reason", u.Reason}, {"base", u.Base}, {"ours", u.Ours}, {"theirs", u.Theirs}};
  PutIfNotEmpty(j, "before", u.Before);
  PutIfNotEmpty(j, "after", u.After);
  PutIfNotEmpty(j, "hint", u.Hint);
}

void to_json(nlohmann::json& j, const Decision& d) {
  j = {{"id", d.ID}, {"choice", d.Choice}, {"content", d.Content}, {"reason", d.Reason}};
}

void from_json(const nlohmann::json& j, Decision& d) {
  // A missing key or a non-string value becomes an empty string instead of throwing:
  // {"id":"c1","choice":2} gives ID "c1" and an empty Choice, which decide() then refuses.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  d = Decision{text("id"), text("choice"), text("content"), text("reason")};
}

void to_json(nlohmann::json& j, const ConflictInfo& c) {
  j = {{"id", c.ID}, {"kind", c.Kind}, {"path", c.Path}, {"title", c.Title}, {"reason", c.Reason}};
}

void to_json(nlohmann::json& j, const GitSyncResult& r) {
  // "conflicts" starts as an explicit array so that a run without conflicts yields [] rather than
  // null.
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
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new one is not handled.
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

// ---- conflict units ----

ConflictInfo conflictUnit::info() const { return ConflictInfo{ID, Kind, Path, Title, Reason}; }

Status conflictUnit::decide(const std::string& choice, const std::string& content, const std::string& by,
                            const std::string& note) {
  if (choice != "ours" && choice != "theirs" && choice != "merged") {
    return Fail("冲突 {}：无效的选择 {:?}", ID, choice);
  }
  // These two kinds are settled by taking one side whole, so merged content is refused before
  // apply can see it.
  if (choice == "merged" && (Kind == "file" || Kind == "index_entry")) {
    return Fail("冲突 {}：这类冲突只能选择保留本地或采用云端", ID);
  }
  // Without a callback the choice is only recorded. A failed apply returns here, leaving the
  // earlier decision fields untouched.
  if (apply) {
    if (auto st = apply(choice, content); !st) return Fail("冲突 {}：{}", ID, st.error().Text());
  }
  decided = true;
  this->choice = choice;
  this->by = by;
  this->note = std::string(textutil::TrimAscii(note));
  return Ok();
}

// ---- sync state ----

void Library::setSync(library::SyncState state) {
  state.At = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // Masking comes before both the store and the event, so neither carries the raw error text.
  state.Error = gitx::MaskCredentials(state.Error);
  {
    // The lock ends before emit, so an event handler can call syncState() without locking stMu_
    // twice.
    std::lock_guard lock(stMu_);
    st_ = state;
  }
  emit("git.sync", nlohmann::json(state));
}

library::SyncState Library::syncState() const {
  std::lock_guard lock(stMu_);
  return st_;
}

}  // namespace orvane::library
