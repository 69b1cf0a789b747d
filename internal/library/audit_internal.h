// Package-private pieces the health audit and the repairs share.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gitx/backend.h"
#include "library/format/index.h"

namespace orvane::library {

using format::Entry;
using format::Index;

// The files of the last commit under "articles/", relative to the library root, and the article
// folders articles/<category>/<folder> that hold any of them.
struct HeadTree {
  std::set<std::string> files;
  std::set<std::string> dirs;
};

// Local image paths ("images/...") the Markdown references that are not in the folder, each
// once, in order of first appearance. Paths with ".." are never looked at.
std::vector<std::string> MissingImages(const std::filesystem::path& folder, std::string_view markdown);

// The last commit's article files; none without a repository, a commit, or any such file.
std::optional<HeadTree> ReadHeadTree(gitx::Backend* engine, const Context& ctx);

// The catalogue's own "updated_at" when it has one, else today.
std::string TodayKeepOr(const Index& index);

// The text of the first Markdown heading, or empty.
std::string FirstHeading(std::string_view markdown);

// A URL-index key as the catalogue should hold it: an http(s) link or a bare article slug.
bool WellFormedKey(std::string_view key);

// The folders directly inside dir whose names do not begin with ".", in name order.
std::vector<std::string> VisibleFolders(const std::filesystem::path& dir);

// The entries' folders, for "is this folder in the catalogue".
std::set<std::string> CatalogueDirs(const Index& index);

}  // namespace orvane::library
