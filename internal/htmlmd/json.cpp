#include "htmlmd/json.h"

#include <nlohmann/json.hpp>

namespace orvane::htmlmd {

void to_json(nlohmann::json& j, const Image& image) {
  j = nlohmann::json{{"index", image.Index}, {"url", image.URL}, {"alt", image.Alt}};
}

void to_json(nlohmann::json& j, const Stats& stats) {
  j = nlohmann::json{
      {"headings", stats.Headings},
      {"native_headings", stats.NativeHeadings},
      {"inferred_headings", stats.InferredHeadings},
      {"paragraphs", stats.Paragraphs},
      {"quotes", stats.Quotes},
      {"lists", stats.Lists},
      {"tables", stats.Tables},
      {"code_blocks", stats.CodeBlocks},
      {"formulas", stats.Formulas},
      {"image_refs", stats.ImageRefs},
      {"removed", nlohmann::json::object()},
      {"visible_chars", stats.VisibleChars},
      {"rendered_chars", stats.RenderedChars},
      {"coverage", stats.Coverage},
  };
  for (const auto& [label, count] : stats.Removed) j["removed"][label] = count;
}

}  // namespace orvane::htmlmd
