// User-perceived characters (grapheme clusters), canonical composition and full case mapping:
// what texts shown to people are counted, compared and raised by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil {

// The text cut into grapheme clusters, in order; broken UTF-8 bytes read as U+FFFD.
std::vector<std::string> Graphemes(std::string_view text);
// The number of grapheme clusters.
size_t GraphemeCount(std::string_view text);
// The canonical composed form (NFC); two texts that are canonically equivalent have equal forms.
std::string NFC(std::string_view text);
// True when the texts are canonically equivalent (a composed and a decomposed accent agree).
bool CanonicallyEqual(std::string_view a, std::string_view b);
// Full Unicode upper-case mapping (one character may become several).
std::string UpperFull(std::string_view text);

}  // namespace orvane::textutil
