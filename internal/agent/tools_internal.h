// Pieces the tool files share.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"

namespace orvane::library::format {
struct ArticleRef;
}

namespace orvane::agent {

// One parameter of a tool's schema.
struct Param {
  std::string name;
  std::string type;  // "string", "integer", "boolean" or "array" (of strings)
  std::string description;
  std::vector<std::string> enumValues;
  bool required = false;
  nlohmann::json Descriptor() const;
};

// The parameter schema: an object of the parameters, with the required ones listed.
std::string Obj(const std::vector<Param>& params);

// True when the JSON text nests lists and objects deeper than max. Checked before parsing text
// from the model, so no later walk of the value recurses without bound.
bool TooDeep(std::string_view raw, int max);
inline constexpr int kMaxArgDepth = 32;

// A whole decimal number with an optional sign.
std::optional<int64_t> ParseInt(std::string_view text);

// The object with its keys in sorted order, as results built from key-value maps are written.
JSON Sorted(const JSON& object);

// Cut to n characters with "…" when something was cut.
std::string Cut(std::string_view text, int n);

// The first failure among statuses that were all evaluated.
template <typename... S>
Status First(S&&... statuses) {
  Status out;
  auto take = [&](Status st) {
    if (out && !st) out = std::move(st);
  };
  (take(std::forward<S>(statuses)), ...);
  return out;
}

// One article as the reading tools list it.
struct RowOptions {
  bool tags = false;
};
JSON Row(const library::format::ArticleRef& a, RowOptions options = {});

}  // namespace orvane::agent
