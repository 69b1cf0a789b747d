/*
 * Turns an article's metadata into a JSON object with snake_case keys; nlohmann::json finds the
 * function by argument-dependent lookup, so it must stay in the namespace of Article.
 */
#include "extract/json.h"

#include <nlohmann/json.hpp>

#include "htmlmd/json.h"

namespace orvane::extract {

void to_json(nlohmann::json& j, const Article& a) {
  // Without warnings the key is still written, holding null and not an empty array.
  j = nlohmann::json{{"kind", a.kind},
                     {"url", a.url},
                     {"original_url", a.originalURL},
                     {"source_key", a.sourceKey},
                     {"title", a.title},
                     {"author", a.author},
                     {"account", a.account},
                     {"source", a.source},
                     {"published", a.published},
                     {"description", a.description},
                     {"stats", a.stats},
                     {"warnings", a.warnings.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.warnings)}};
}

}  // namespace orvane::extract
