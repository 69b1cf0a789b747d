// A generated note library for the screens' tests and benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/format/index.h"
#include "library/format/metadata.h"

namespace orvane::app::test {

inline constexpr const char* kCategories[] = {"tech", "life", "reading"};

// The library size of a run: ORVANE_APP_LIBRARY_SIZE, else the given default.
inline size_t LibrarySize(size_t fallback) {
  if (const char* env = std::getenv("ORVANE_APP_LIBRARY_SIZE")) return std::strtoull(env, nullptr, 10);
  return fallback;
}

// A library of n articles the way the other note tool lays it out: catalogue, article folders
// with their text, summary and metadata.
inline size_t GenerateLibrary(const std::filesystem::path& root, size_t n) {
  namespace fs = std::filesystem;
  library::format::Index index = library::format::NewIndex();
  for (size_t i = 0; i < n; ++i) {
    std::string category = kCategories[i % 3];
    std::string title = fmt::format("{} 第 {} 篇：关于 {} 的笔记", i % 7 == 0 ? "Rust" : "分布式系统", i,
                                    i % 5 == 0 ? "缓存" : "索引");
    std::string url = fmt::format("https://site{}.example/p/{}", i % 50, i);
    std::string dir = fmt::format("articles/{}/a{:06d}", category, i);
    std::string text = fmt::format(
        "# {}\n\n## 背景\n\n这是一段关于 rust 和缓存的正文，编号 {}。\n\n## 结论\n\n索引要快。\n", title, i);
    std::string date = fmt::format("2024-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28);
    library::format::Meta meta;
    meta.title = title;
    meta.author = fmt::format("作者{}", i % 20);
    meta.source = "site";
    meta.originalURL = url;
    meta.url = url;
    meta.category = category;
    meta.directory = dir;
    meta.date = date;
    meta.collectedAt = date;
    meta.wordCount = static_cast<int64_t>(text.size() / 3);
    meta.fileSizeBytes = static_cast<int64_t>(text.size());
    meta.tags = {"笔记"};
    meta.summary = "摘要";
    fs::create_directories(root / dir);
    std::ofstream(root / dir / "article.md") << text;
    std::ofstream(root / dir / "summary.md") << "摘要\n";
    std::ofstream(root / dir / "metadata.toml") << meta.Marshal();
    index.Append(title, url, category, meta.author, meta.wordCount, dir, date, meta.summary);
    index.AddURLKey(url, dir);
  }
  index.Finalize("2024-12-31");
  std::ofstream(root / "collection_index.json") << index.Marshal();
  return n;
}

}  // namespace orvane::app::test
