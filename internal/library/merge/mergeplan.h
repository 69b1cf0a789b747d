// Planning a three-way merge of the library's history: what each side changed since the common
// ancestor, path by path, settled by rule where possible and left as conflict units otherwise.
// A plan reads committed content only and writes nothing; the sync run commits its result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitx/backend.h"
#include "library/format/index.h"
#include "library/merge/conflict.h"
#include "library/merge/merge3.h"

namespace orvane::library::merge {

// Who decided a unit: the user's strategy for all open units, or the assistant.
enum class Decider { User, Agent };

// A conflict unit inside a plan: what the resolver sees, plus how a decision is applied.
struct PlanUnit : ConflictUnit {
  // Records what a choice means for the merged file; set by whoever made the unit.
  std::function<Status(Choice choice, const std::string& content)> apply;
  bool decided = false;
  Choice choice = Choice::Ours;  // meaningful once decided
  Decider by = Decider::User;
  std::string note;

  ConflictInfo Info() const;
  // Applies one decision; on failure the unit keeps its previous state. Whole files and
  // deleted entries take no merged content.
  Status Decide(Choice choice, const std::string& content, Decider by, std::string_view note);
  // The same for a choice as a resolver wrote it; a text that names no choice fails.
  Status Decide(std::string_view choice, const std::string& content, Decider by, std::string_view note);
};
using UnitPtr = std::shared_ptr<PlanUnit>;

// Produces the operations of one merged file once all its units are decided.
struct Builder {
  std::vector<UnitPtr> units;
  std::function<Result<std::vector<gitx::Op>>()> run;
};

struct IndexMerge;

struct MergePlan {
  std::vector<gitx::Op> ops;
  // The catalogue merge, made before the paths are walked: articles are matched through it.
  std::shared_ptr<IndexMerge> catalogue;
  std::vector<UnitPtr> units;
  std::vector<Builder> builders;
  std::vector<std::string> autoNotes;  // automatic decisions, for the commit message
  int autoN = 0;                       // catalogues merged by entry and text files merged cleanly
  std::set<std::string> deleted;       // folders already noted as "the deletion wins"

  void DeleteWins(const std::string& path, std::string_view words);
  Result<std::vector<gitx::Op>> Finish() const;
  // Runs every builder whose units are all decided; maps the units of a failing one to its error.
  std::map<PlanUnit*, std::string> Validate() const;
  std::vector<UnitPtr> Pending() const;
  std::string Message(const std::string& upstream) const;
};

using format::kCatalogueFile;

// Texts longer than this are not merged line by line: the whole file is a conflict.
inline constexpr size_t kLineMergeLimit = 1 << 20;
// What a conflict shows in place of a binary file, and of a side that deleted the file.
inline constexpr std::string_view kBinary = "（二进制文件）";
inline constexpr std::string_view kDeleted = "（已删除）";
// Why a file both sides changed is asked about whole.
inline constexpr std::string_view kImageBothChanged = "两边都修改了这张图片";
inline constexpr std::string_view kBinaryBothChanged = "两边都修改了这个二进制文件";

// A file that does not exist in that commit reads as empty.
Result<std::string> ReadAt(gitx::Backend& be, const Context& ctx, const std::string& rev,
                           const std::string& path);
bool IsText(std::string_view content);
Status ValidateText(std::string_view path, std::string_view content);
gitx::Op OpOf(const gitx::Change& change);
std::string ModeFor(const gitx::Change& ours, const gitx::Change& theirs);
std::string Clip(std::string_view text, size_t limit);
// The hunks among the parts, in order.
std::vector<const ConflictHunk*> Hunks(const std::vector<MergePart>& parts);
// A "file" unit without a builder: whoever makes it reads its choice.
UnitPtr NewFileUnit(MergePlan& plan, const std::string& path, const std::string& reason,
                    std::string_view base, std::string_view ours, std::string_view theirs);
// Adds a "file" unit and the builder that takes theirs (or deletes the file) when chosen.
void FileUnit(MergePlan& plan, const std::string& path, const std::string& reason, std::string_view base,
              std::string_view ours, std::string_view theirs, gitx::Op theirsOp, bool theirsDeleted);
// Three versions of one text file and their line merge. The parts point into the texts, so the
// record is built in place and never moved.
struct LineMerge {
  std::string base, ours, theirs;
  std::vector<MergePart> parts;
};
// The "hunk" units of one merged text and the function that joins the text from their decisions.
struct HunkText {
  std::vector<UnitPtr> units;
  std::function<Result<std::string>()> text;
};
HunkText NewHunkUnits(MergePlan& plan, const std::string& path, std::shared_ptr<const LineMerge> merge);
// Adds one "hunk" unit per hunk of the merge and one builder that joins the file.
void HunkUnits(MergePlan& plan, const std::string& path, std::shared_ptr<const LineMerge> merge,
               std::string mode);

// Where the typed note that was in folder dir (catalogue-relative) at commit from is at commit to,
// followed by its text as a merge follows notes; nothing when it is no longer there.
Result<std::optional<std::string>> FollowNote(gitx::Backend& be, const Context& ctx, const std::string& from,
                                              const std::string& to, const std::string& dir);

// Plans the merge of theirs into ours from the committed content of both and their common
// ancestor. Fails when there is no common ancestor, or when a catalogue both sides changed
// cannot be read.
Result<std::unique_ptr<MergePlan>> PlanMerge(gitx::Backend& be, const Context& ctx, const std::string& ours,
                                             const std::string& theirs);

}  // namespace orvane::library::merge
