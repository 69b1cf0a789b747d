// Plain text and similarity of Markdown articles: what the full-text index reads, what the
// near-duplicate check compares, and what the collecting pipeline measures a page by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil {

// The most hashes a text's similarity sketch keeps.
inline constexpr size_t kSketchSize = 128;

// The visible text of Markdown: image and link syntax reduced to their text, line-start
// markers, emphasis, code and strike-through marks removed. Table pipes and line breaks stay.
std::string PlainText(std::string_view markdown);

// The similarity sketch of a text: its at most kSketchSize smallest 5-character shingle hashes,
// ascending. Empty for a text without letters or digits.
std::vector<uint64_t> SketchOf(std::string_view markdown);

// Estimated share of common shingles of two texts, 0 to 1.
double Similarity(std::string_view a, std::string_view b);

}  // namespace orvane::textutil
