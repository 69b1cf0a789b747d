// Small helpers for the package's tests: temporary folders, files and environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testkit/testkit.h"

namespace orvane::library {

using testkit::TempDir;

// Parent folders are made first because an ofstream creates the file but not its directories. An
// existing file is replaced, and binary mode keeps the bytes as given.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for the lifetime of the object. The environment belongs to the
// whole process, so other threads see the change too.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, since setting it to "" would leave it
    // defined.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvane::library

#include <nlohmann/json.hpp>

namespace orvane::library {

// One catalogue entry as the other tool writes it.
struct TestEntry {
  std::string title;
  std::string url;
  std::string category;
  std::string dir;
  std::string author = "";
  int64_t words = 0;
  std::string collected = "2024-01-01";
  std::string summary = "";
};

// Replaces the catalogue under root. The URL index is written as passed, not derived from the
// entries, and no article folders are created.
inline void WriteCatalogue(const std::filesystem::path& root, const std::vector<TestEntry>& entries,
                           const nlohmann::ordered_json& urlIndex = nlohmann::ordered_json::object()) {
  // ordered_json keeps keys in the order they are inserted, where plain json would sort them.
  nlohmann::ordered_json articles = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    articles.push_back({{"title", e.title},
                        {"url", e.url},
                        {"category", e.category},
                        {"author", e.author},
                        {"word_count", e.words},
                        {"directory", e.dir},
                        {"collected_at", e.collected},
                        {"summary", e.summary}});
  }
  nlohmann::ordered_json top = {{"version", "2.0"},
                                {"total_count", entries.size()},
                                {"statistics", nlohmann::ordered_json::object()},
                                {"articles", articles},
                                {"updated_at", "2024-01-01"},
                                {"url_index", urlIndex}};
  WriteText(root / "collection_index.json", top.dump(2) + "\n");
}

}  // namespace orvane::library
