// Plain text and similarity of Markdown articles, shared by the full-text index, the
// near-duplicate check and the collection pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::library::cache {

// The visible text of Markdown: image and link syntax reduced to their text, line-start
// markers, emphasis, code and strike-through marks removed. Table pipes and line breaks stay.
std::string PlainText(std::string_view markdown);

// The similarity sketch of a text: its at most 128 smallest 5-character shingle hashes,
// ascending. Empty for a text without letters or digits.
std::vector<uint64_t> SketchOf(std::string_view markdown);

// Estimated share of common shingles of two texts, 0 to 1.
double Similarity(std::string_view a, std::string_view b);

}  // namespace orvane::library::cache
