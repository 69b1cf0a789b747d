/*
 * Turns merge conflicts and the decisions on them into JSON, and reads decisions back. Kinds and
 * choices go out as fixed words, while a Decision keeps its choice as plain text that ParseChoice
 * can check.
 */
#include "library/merge/conflict.h"

#include <nlohmann/json.hpp>

namespace orvane::library::merge {
namespace {

void PutIfNotEmpty(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// Without a default case the compiler can warn about a kind left out; a value outside the enum
// comes out as "file".
std::string_view ToText(UnitKind kind) {
  switch (kind) {
    case UnitKind::Hunk:
      return "hunk";
    case UnitKind::IndexField:
      return "index_field";
    case UnitKind::IndexEntry:
      return "index_entry";
    case UnitKind::File:
      break;
  }
  return "file";
}

std::string_view ToText(Choice choice) {
  switch (choice) {
    case Choice::Theirs:
      return "theirs";
    case Choice::Merged:
      return "merged";
    case Choice::Ours:
      break;
  }
  return "ours";
}

// Compares with the words ToText writes, so the two can't drift apart. The match is exact: "Ours"
// or an empty text gives nullopt.
std::optional<Choice> ParseChoice(std::string_view text) {
  for (Choice c : {Choice::Ours, Choice::Theirs, Choice::Merged}) {
    if (ToText(c) == text) return c;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, const ConflictUnit& u) {
  j = {{"id", u.id},         {"kind", ToText(u.kind)}, {"path", u.path}, {"title", u.title},
       {"reason", u.reason}, {"base", u.base},         {"ours", u.ours}, {"theirs", u.theirs}};
  // These three keys are left out when empty; base, ours and theirs are written even then.
  PutIfNotEmpty(j, "before", u.before);
  PutIfNotEmpty(j, "after", u.after);
  PutIfNotEmpty(j, "hint", u.hint);
}

void to_json(nlohmann::json& j, const Decision& d) {
  j = {{"id", d.id}, {"choice", d.choice}, {"content", d.content}, {"reason", d.reason}};
}

void from_json(const nlohmann::json& j, Decision& d) {
  // A missing key or a value that isn't a string becomes an empty text, so {"id": 7} gives an
  // empty id instead of throwing.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  d = Decision{text("id"), text("choice"), text("content"), text("reason")};
}

void to_json(nlohmann::json& j, const ConflictInfo& c) {
  j = {{"id", c.id}, {"kind", ToText(c.kind)}, {"path", c.path}, {"title", c.title}, {"reason", c.reason}};
}

}  // namespace orvane::library::merge
