// Plain text and similarity of Markdown articles, as the full-text index and the near-duplicate
// check use them (their home is textutil).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textutil/markdown_text.h"

namespace orvane::library::cache {

// The Markdown text helpers the cache is built on, under the names its code uses.
using textutil::PlainText;
using textutil::Similarity;
using textutil::SketchOf;

}  // namespace orvane::library::cache
