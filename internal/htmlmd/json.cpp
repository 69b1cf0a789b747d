/*
 * Turns an image record and the conversion statistics into JSON objects with snake_case keys;
 * nlohmann::json finds both overloads through argument-dependent lookup, so they belong in the
 * namespace of the types they take.
 */
#include "htmlmd/json.h"

#include <nlohmann/json.hpp>

namespace orvane::htmlmd {

void to_json(nlohmann::json& j, const Image& image) {
  j = nlohmann::json{{"index", image.index}, {"url", image.url}, {"alt", image.alt}};
}

void to_json(nlohmann::json& j, const Stats& stats) {
  j = nlohmann::json{
      {"headings", stats.headings},
      {"native_headings", stats.nativeHeadings},
      {"inferred_headings", stats.inferredHeadings},
      {"paragraphs", stats.paragraphs},
      {"quotes", stats.quotes},
      {"lists", stats.lists},
      {"tables", stats.tables},
      {"code_blocks", stats.codeBlocks},
      {"formulas", stats.formulas},
      {"image_refs", stats.imageRefs},
      {"removed", nlohmann::json::object()},
      {"visible_chars", stats.visibleChars},
      {"rendered_chars", stats.renderedChars},
      {"coverage", stats.coverage},
  };
  // "removed" was set to an empty object above, so with no labels it appears as {} rather than
  // null.
  for (const auto& [label, count] : stats.removed) j["removed"][label] = count;
}

}  // namespace orvane::htmlmd
