// Finding note libraries on this computer for the first-run screen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::library::format {

struct Candidate {
  std::string path;      // the absolute folder
  int64_t articles = 0;  // elements of the catalogue's "articles" list
  bool isGit = false;    // the folder holds a .git folder
  std::string origin;    // "tavrin" or "documents"
};

// Workspaces of the other note tool, then ~/Documents/Orvane and ~/Orvane when they hold a
// catalogue. Nothing is sorted, filtered or merged.
std::vector<Candidate> Detect();

// Where a new library goes by default: ~/Documents/Orvane ("Orvane" when there is no home).
std::filesystem::path DefaultRoot();

}  // namespace orvane::library::format
