// Line-by-line three-way merge of one text file, for syncing the library with its remote.
//
// Lines are views into the caller's texts (each keeps its "\n"); the texts must outlive the
// results. Nothing here writes conflict markers: every hunk is decided before a file is joined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::library::merge {

using Lines = std::vector<std::string_view>;

// A run of n lines equal in the base (from ai) and in one other text (from bi).
struct Block {
  int ai = 0;
  int bi = 0;
  int n = 0;
};

// A stretch equal in all three texts, as half-open line ranges.
struct SyncRegion {
  int b0 = 0, b1 = 0;  // base
  int a0 = 0, a1 = 0;  // ours
  int t0 = 0, t1 = 0;  // theirs
};

// One undecided stretch; hunks are numbered from 0 in the order they appear.
struct ConflictHunk {
  Lines base;
  Lines ours;
  Lines theirs;
};

// Either stable lines to copy, or a hunk that needs a decision.
struct MergePart {
  Lines stable;
  std::optional<ConflictHunk> conflict;
};

// Cuts a text after every "\n"; a rest without "\n" is one more line.
Lines SplitLines(std::string_view text);

// The runs of lines that base and other share, in increasing order in both.
std::vector<Block> MatchingBlocks(const Lines& base, const Lines& other);

std::vector<SyncRegion> FindSyncRegions(const Lines& base, const Lines& ours, const Lines& theirs);

std::vector<MergePart> Merge3(const Lines& base, const Lines& ours, const Lines& theirs);

// Joins the parts; pick gives the lines that replace hunk number i. Without hunks pick may be empty.
using HunkPick = std::function<Lines(int, const ConflictHunk&)>;
std::string Assemble(const std::vector<MergePart>& parts, const HunkPick& pick = {});

}  // namespace orvane::library::merge
