// metadata.toml: the record every article folder keeps about its article.
//
// The other note tool reads and writes the same file, so reading is lenient (numbers as text,
// TOML dates, tags as one text) and keys we do not know survive a rewrite: Marshal writes one
// fixed layout and puts the unknown keys back after the known ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::library::format {

struct Meta {
  std::string title;
  std::string author;
  std::string source;
  std::string originalURL;
  std::string url;
  std::string category;
  std::string directory;
  std::string date;
  std::string publishTime;
  std::string collectedAt;
  int64_t wordCount = 0;
  int64_t fileSizeBytes = 0;
  bool hasImages = false;
  std::vector<std::string> tags;
  std::string summary;
  std::string sourceKey;
  // Keys this record does not know, each with its value already spelled as Marshal writes it
  // back (a TOML value: 42, "text", 2024-01-02, [1, 2], ...).
  std::map<std::string, std::string> extra;

  // The file's bytes; never fails.
  std::string Marshal() const;
};

// Reads and decodes one metadata.toml. A missing file or invalid TOML is an error; values of
// the wrong type never are (they convert or become empty).
Result<Meta> ReadMeta(const std::filesystem::path& path);

// Decodes metadata.toml bytes; name is used in the error text ("parse <name>: ...").
Result<Meta> ParseMeta(std::string_view data, std::string_view name);

}  // namespace orvane::library::format
