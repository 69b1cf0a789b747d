#include "library/merge/conflict.h"

#include <nlohmann/json.hpp>

namespace orvane::library::merge {
namespace {

void PutIfNotEmpty(nlohmann::json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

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
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  d = Decision{text("id"), text("choice"), text("content"), text("reason")};
}

void to_json(nlohmann::json& j, const ConflictInfo& c) {
  j = {{"id", c.ID}, {"kind", c.Kind}, {"path", c.Path}, {"title", c.Title}, {"reason", c.Reason}};
}

}  // namespace orvane::library::merge
