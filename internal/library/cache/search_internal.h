// Package-private steps of indexing and search, exposed for the package's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/format/article.h"

namespace orvane::library::cache {

using format::ArticleRef;

// One piece of an article in the full-text index; ord 0 is the article's metadata.
struct chunk {
  int64_t ord = 0;
  std::string heading;
  std::string text;
};

std::vector<chunk> chunkMarkdown(std::string_view markdown);
std::string metaBody(const ArticleRef& article);

std::vector<std::string> splitTerms(std::string_view query);
// An FTS5 query in which every part is a quoted phrase, so no user text reaches FTS5 syntax.
std::string ftsQuery(const std::vector<std::string>& terms, std::string_view op);

std::string plainSnippet(std::string_view text);
std::string makeSnippet(std::string_view text, const std::vector<std::string>& terms, size_t width);

// Sketches as stored: 8 bytes little-endian per hash.
std::string EncodeSketch(const std::vector<uint64_t>& sketch);
std::vector<uint64_t> DecodeSketch(std::string_view data);

}  // namespace orvane::library::cache
