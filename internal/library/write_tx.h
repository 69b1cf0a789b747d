// One write of the library, start to end. Every write that changes folders, files or the
// catalogue goes through a WriteTx:
//
//   auto tx = TRY(WriteTx::Begin(*this, ctx, "delete"));     // locks, finishes a crashed write, pulls
//   Index& index = tx.Catalogue();
//   TRY(tx.Plan({{.from = dir, .to = trashRel}}, {dir, "collection_index.json"}));  // journalled
//   ... move folders, write files, edit index ...              // a failure: tx.Rollback()
//   TRY(tx.WriteCatalogue(today()));                           // from here the write stands
//   tx.SyncCache();
//   auto commit = tx.Commit("chore: 删除 ...");                  // exactly the planned paths
//   tx.Changed({{"kind", "delete"}, {"id", id}});
//
// The journal (.orvane/journal.json, with the catalogue as it was beside it) is written before
// the first change. A process killed in the middle leaves it behind; the next open or write
// rolls the write back when the catalogue was not yet written, forward when it was, and then
// commits the journalled paths either way, so the catalogue, the folders and git agree again.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "library/format/index.h"
#include "library/library.h"
#include "library/write_internal.h"

namespace orvane::library {

inline constexpr std::string_view kJournalFile = ".orvane/journal.json";
inline constexpr std::string_view kJournalCatalogue = ".orvane/journal-catalogue.json";

// One folder a write changes, with what undoes it. Paths are library-relative.
struct FolderStep {
  std::string from;                 // where the folder is before the write
  std::string to;                   // where it is after; equal to from when it stays
  std::optional<std::string> meta;  // its metadata.toml before the write, put back on undo
  bool created = false;             // the write makes `to` out of the staging folder `from`
};

// A file a write rewrites or removes, with its content before (none: it did not exist).
struct FileBackup {
  std::string rel;
  std::optional<std::string> content;
};

class WriteTx {
 public:
  // Takes the write mutex and the lock file, settles a write an earlier process left unfinished,
  // then (with pull) brings in the remote's commits and loads the catalogue.
  static Result<WriteTx> Begin(Library& lib, const Context& ctx, std::string_view kind, bool pull = true);

  WriteTx(WriteTx&& other) noexcept;
  WriteTx& operator=(WriteTx&&) = delete;
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  // A write that planned but neither wrote its catalogue nor rolled back is rolled back.
  ~WriteTx();

  Index& Catalogue() { return index_; }
  const Context& Ctx() const { return *ctx_; }

  // Journals what the write is about to change and which paths its commit holds. Nothing on
  // disk may change before this.
  Status Plan(std::vector<FolderStep> steps, std::vector<std::string> paths, std::vector<FileBackup> files = {});
  // More paths for the commit (a category folder found empty late, say).
  void AddPaths(const std::vector<std::string>& paths);
  // Finalises and writes the catalogue; from here on the write is finished, not undone.
  Status WriteCatalogue(std::string_view date);
  // A write that leaves the catalogue as it is: from here on it is finished, not undone.
  Status MarkWritten();
  // Undoes the planned steps and the catalogue and drops the journal.
  void Rollback();

  // Brings the search cache in step with the catalogue, rewriting only the rows of the entries
  // and folders this write changed; a failure is logged.
  void SyncCache();
  // Commits exactly the journalled paths (and those of a write an earlier process left
  // unfinished), wakes the push worker and drops the journal. An empty id and no error:
  // nothing committed.
  Result<std::string> Commit(const std::string& message);
  // Commit in two halves, so that work between them (an add's cache sync and full-text index)
  // runs while git commits: StartCommit commits the paths journalled so far on another thread,
  // FinishCommit waits for it and does the rest of Commit. Paths added in between are not in
  // the commit.
  void StartCommit(const std::string& message);
  Result<std::string> FinishCommit();
  // Announces the write as "library.changed".
  void Changed(const nlohmann::json& event);

  // Ends a step of the write: the time since the previous one is kept under name. The
  // transaction's own calls end theirs ("lock", "recover", "pull", "load", "rows", "plan",
  // "catalogue", "cache", "commit"); a caller's work between them counts in the next step
  // unless the caller ends it first. The library keeps the steps when the write ends.
  void Step(std::string_view name);

 private:
  WriteTx(Library& lib, const Context& ctx, WriteLock held, std::string kind);
  Status SaveJournal();

  Library* lib_;
  const Context* ctx_;
  WriteLock held_;
  std::string kind_;
  Index index_;
  std::vector<FolderStep> steps_;
  std::vector<FileBackup> files_;
  std::vector<std::string> paths_;
  std::vector<std::string> pending_;  // paths of an earlier write that could not be committed then
  std::string loadedStamp_;           // the catalogue file's stamp when the write loaded it
  std::string catalogueHash_;         // of the catalogue the write wrote; empty: none written
  bool planned_ = false;
  bool written_ = false;
  bool moved_ = false;
  bool keep_ = false;  // index_ is what the write put in the file: kept for the next write
  std::future<Result<std::string>> committing_;
  std::chrono::steady_clock::time_point mark_;  // the end of the last step
  std::vector<WriteStep> timed_;
};

// Settles a write an earlier process left unfinished (see WriteTx). Callers hold the write locks.
// The paths that still need a commit are added to pending when the commit fails.
Status RecoverJournal(Library& lib, const Context& ctx, std::vector<std::string>* pending = nullptr);

}  // namespace orvane::library
