#include "extract/json.h"

#include <nlohmann/json.hpp>

#include "htmlmd/json.h"

namespace orvane::extract {

void to_json(nlohmann::json& j, const Article& a) {
  j = nlohmann::json{{"kind", a.Kind},
                     {"url", a.URL},
                     {"original_url", a.OriginalURL},
                     {"source_key", a.SourceKey},
                     {"title", a.Title},
                     {"author", a.Author},
                     {"account", a.Account},
                     {"source", a.Source},
                     {"published", a.Published},
                     {"description", a.Description},
                     {"stats", a.Stats},
                     {"warnings", a.Warnings.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.Warnings)}};
}

}  // namespace orvane::extract
