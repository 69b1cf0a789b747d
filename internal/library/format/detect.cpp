/*
 * Looks for existing note libraries by probing fixed places under the home folder for a
 * collection_index.json. Detect walks the workspace two levels deep, then tries two fixed folders,
 * and Describe turns each hit into a Candidate by reading its catalogue.
 */
#include "library/format/detect.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "ojson/ojson.h"

namespace orvane::library::format {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> Home() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the paths built on it would be relative to the
  // working directory.
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// The folders directly inside dir, sorted by name; none when it cannot be read.
std::vector<fs::path> SortedFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A failed check skips just this entry, since a successful increment clears ec before the loop
    // tests it.
    if (it->is_directory(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Zero also stands for a catalogue that is unreadable or malformed, so such a folder is still
// listed.
int64_t CountArticles(const fs::path& catalogue) {
  auto data = ReadFile(catalogue);
  if (!data) return 0;
  auto root = ojson::Parse(*data);
  if (!root || (*root)->kind != ojson::Kind::Object) return 0;
  auto articles = (*root)->obj->Get("articles");
  if (!articles || articles->kind != ojson::Kind::Array) return 0;
  return static_cast<int64_t>(articles->arr.size());
}

Candidate Describe(const fs::path& folder, std::string origin) {
  std::error_code ec;
  // A .git that is a file, as in a linked worktree, gives false.
  return Candidate{folder.string(), CountArticles(folder / "collection_index.json"),
                   fs::is_directory(folder / ".git", ec), std::move(origin)};
}

}  // namespace

std::vector<Candidate> Detect() {
  std::vector<Candidate> found;
  auto home = Home();
  if (!home) return found;
  std::error_code ec;
  for (const auto& user : SortedFolders(*home / ".tavrin" / "work" / "workspace")) {
    for (const auto& folder : SortedFolders(user)) {
      if (fs::exists(folder / "collection_index.json", ec)) found.push_back(Describe(folder, "tavrin"));
    }
  }
  for (const auto& folder : {*home / "Documents" / "Orvane", *home / "Orvane"}) {
    if (fs::exists(folder / "collection_index.json", ec)) found.push_back(Describe(folder, "documents"));
  }
  return found;
}

fs::path DefaultRoot() {
  auto home = Home();
  return home ? *home / "Documents" / "Orvane" : fs::path("Orvane");
}

}  // namespace orvane::library::format
