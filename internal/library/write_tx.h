// One write of the library, start to end. Every write that changes folders, files or the
// catalogue goes through a WriteTx:
//
//   WriteLock lock(*this);                                     // the in-process write mutex
//   auto tx = TRY(WriteTx::Begin(*this, ctx, "delete"));     // lock file, finishes a crashed write, pulls
//   Index& index = tx.Catalogue();
//   TRY(tx.Plan({{.from = dir, .to = trashRel}}, {dir, "collection_index.json"}));  // journalled
//   ... move folders, write files, edit index ...              // a failing return: undone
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/condvar.h"
#include "base/context.h"
#include "base/error.h"
#include "library/format/index.h"
#include "library/library_impl.h"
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

// What the flush of a batch of queued writes came to, as each write of the batch reads it.
struct BatchOutcome {
  Status written = Ok();  // the catalogue write
  Result<std::string> commit = std::string();
  int left = 0;  // waiting writes that have not read it yet
};

// Writes queued behind the write mutex share one catalogue write and one commit: a write that
// may (an add) and finds another writer waiting leaves its finished catalogue in the open batch,
// lets go of the mutex and waits; the next write of the batch starts from that catalogue, and the
// last one (no writer waiting any more) writes the catalogue once, brings the cache in step once
// and commits every write's paths in one commit. Each write keeps its own part of the journal
// (the batch's journal holds all of them, so a crash undoes or finishes the batch as a whole) and
// gives its own answer with the batch's outcome.
struct WriteQueue {
  struct Batch {
    // Declared here and defaulted below the queue: clang takes a nested struct with member
    // initializers for one without a default constructor while the enclosing one is incomplete.
    Batch();
    uint64_t id = 0;
    std::optional<Index> index;  // none while a write of the batch holds it
    LockRelease file;            // the lock file, held from the first write to the flush
    std::string loadedStamp;     // of the catalogue file the batch started from
    std::string kind;            // of the first write, for the journal
    std::vector<FolderStep> steps;
    std::vector<FileBackup> files;
    std::vector<std::string> paths;
    std::vector<std::string> touched;   // for the cache
    std::vector<std::string> messages;  // each write's commit message, in order
    int waiting = 0;                    // writes waiting for the outcome
    // Until when a write of the batch with nobody queued behind it waits for announced adds;
    // from the batch's opening, and only for a batch opened by an add that found nobody queued.
    std::chrono::steady_clock::time_point lingerUntil;
  };

  // All of it is under the library's write mutex, which the library hands out only to holders of
  // that mutex (LibraryImpl::Writes).
  std::optional<Batch> open;
  uint64_t nextID = 1;
  // A write waiting for its batch waits here with the write mutex, which the flush holds when it
  // publishes the outcome.
  CondVar flushed;
  std::map<uint64_t, BatchOutcome> outcomes;

  // Adds announced (Library::AnnounceAdd) that have not reached the write lock yet; they also
  // wake the writes that wait for them on flushed.
  std::atomic<int> announced{0};
  // How long a batch stays open for announced adds: what the last catalogue write and commit
  // took, when that was long enough for sharing it to matter (a large library), else nothing.
  std::chrono::steady_clock::duration linger{};
  void NoteWriteCost(std::chrono::steady_clock::duration took);
};
inline WriteQueue::Batch::Batch() = default;

class WriteTx {
 public:
  // Takes the lock file, settles a write an earlier process left unfinished, then (with pull)
  // brings in the remote's commits and loads the catalogue. The caller holds a WriteLock for
  // longer than the transaction lives.
  static Result<WriteTx> Begin(LibraryImpl& lib, const Context& ctx, std::string_view kind, bool pull = true)
      REQUIRES(lib.WriteMutex());
  // Begin for a write that may join the open batch of queued writes (under a WriteLock taken
  // with join): its catalogue is the batch's, and it never edits it before its last step.
  static Result<WriteTx> BeginShared(LibraryImpl& lib, const Context& ctx, std::string_view kind)
      REQUIRES(lib.WriteMutex());

  WriteTx(WriteTx&& other) noexcept;
  WriteTx& operator=(WriteTx&&) = delete;
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  // A write that planned but did not write its catalogue (nor mark itself written) is undone.
  ~WriteTx();

  Index& Catalogue() { return index_; }
  const Context& Ctx() const { return *ctx_; }
  // True when the pull that began the write brought commits in.
  bool Pulled() const { return !pulledFrom_.empty(); }
  // Where the typed note that was in folder dir before that pull is after it, followed by its
  // text as a merge follows notes; nothing when it is there no more.
  Result<std::optional<std::string>> NoteAfterPull(const std::string& dir) const;

  // Journals what the write is about to change and which paths its commit holds. Nothing on
  // disk may change before this.
  Status Plan(std::vector<FolderStep> steps, std::vector<std::string> paths,
              std::vector<FileBackup> files = {});
  // More paths for the commit (a category folder found empty late, say).
  void AddPaths(const std::vector<std::string>& paths);
  // A file of the write (path absolute) that WriteCatalogue replaces atomically with bytes, on
  // another thread while it writes the catalogue. Until then it is not written.
  void WriteBeside(std::filesystem::path file, std::string bytes);
  // Finalises and writes the catalogue, and the files given to WriteBeside; from here on the
  // write is finished, not undone. A shared write (BeginShared) with a commit message given here
  // may instead leave it to the batch (its files written first): it then returns once the
  // batch's catalogue is written, holding the write mutex again.
  Status WriteCatalogue(std::string_view date, std::string_view commitMessage = {});
  // For a write whose paths are all planned and written but the catalogue's: WriteCatalogue
  // commits them with this message while the catalogue goes out, when git can take the catalogue
  // as it is placed. Commit then gives that commit's outcome, and commits any path added since in
  // a commit of its own.
  void CommitBeside(std::string message) { besideMessage_ = std::move(message); }
  // A write that leaves the catalogue as it is: from here on it is finished, not undone.
  Status MarkWritten();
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
  // after, when given, is waited for first: a failure there is the commit's, and nothing is
  // committed. After a commit started with CommitBeside, only the paths added since are
  // committed, in a commit that follows it.
  void StartCommit(const std::string& message, std::shared_future<Status> after = {});
  Result<std::string> FinishCommit();
  // Announces the write as "library.changed".
  void Changed(const nlohmann::json& event);

  // Ends a step of the write: the time since the previous one is kept under name. The
  // transaction's own calls end theirs ("lock", "recover", "pull", "load", "rows", "plan",
  // "catalogue", "cache", "commit"); a caller's work between them counts in the next step
  // unless the caller ends it first. The library keeps the steps when the write ends.
  void Step(std::string_view name);

 private:
  WriteTx(LibraryImpl& lib, const Context& ctx, LockRelease file, std::string kind);
  // Undoes the planned steps and the catalogue and drops the journal.
  void Rollback();
  // Writes the files given to WriteBeside, in order; the first failure.
  Status WriteBesideFiles();
  Status SaveJournal();
  // The journal of the open batch with this write's part added (when it has one yet).
  Status SaveBatchJournal(bool withOwn) REQUIRES(lib_->WriteMutex());
  // Hands this write's part to the batch, and its catalogue. When none is open it opens one,
  // which stays open for announced adds for stayOpen.
  void JoinBatch(std::string_view commitMessage, std::chrono::steady_clock::duration stayOpen)
      REQUIRES(lib_->WriteMutex());
  // Waits for the batch's outcome, giving the write mutex up meanwhile.
  BatchOutcome AwaitBatch(uint64_t id) REQUIRES(lib_->WriteMutex());
  // True when a write that finds nobody queued behind it should keep the batch open for the
  // adds announced.
  bool ShouldLinger() REQUIRES(lib_->WriteMutex());
  // Waits, the write mutex given up, for the announced adds to join the batch, until the batch's
  // time is up or none is announced any more; then flushes it unless another write will, and
  // gives its outcome.
  BatchOutcome LingerForBatch(uint64_t id) REQUIRES(lib_->WriteMutex());

  LibraryImpl* lib_;
  const Context* ctx_;
  LockRelease file_;  // released after a rollback in the destructor
  std::string kind_;
  Index index_;
  std::vector<FolderStep> steps_;
  std::vector<FileBackup> files_;
  std::vector<std::string> paths_;
  std::vector<std::string> pending_;  // paths of an earlier write that could not be committed then
  std::string loadedStamp_;           // the catalogue file's stamp when the write loaded it
  std::string pulledFrom_;            // the head before the pull, when the pull moved it
  std::string catalogueHash_;         // of the catalogue the write wrote; empty: none written
  std::vector<std::pair<std::filesystem::path, std::string>> beside_;  // files WriteCatalogue writes
  bool planned_ = false;
  bool written_ = false;
  bool moved_ = false;
  bool keep_ = false;  // index_ is what the write put in the file: kept for the next write
  std::future<Result<std::string>> committing_;
  std::optional<std::string> besideMessage_;  // see CommitBeside
  // Of a commit started as the catalogue went out: how many paths it holds.
  std::optional<size_t> besidePaths_;
  bool shared_ = false;  // may join a batch
  bool member_ = false;  // started from an open batch: its catalogue is the batch's
  // The commit of the batch the write went out with; the paths the write added after that are
  // committed on their own.
  std::optional<Result<std::string>> batchCommit_;
  size_t batchPaths_ = 0;
  std::chrono::steady_clock::time_point mark_;  // the end of the last step
  // When a write outside a batch began writing its catalogue; its commit's end gives the cost.
  std::optional<std::chrono::steady_clock::time_point> costFrom_;
  std::vector<WriteStep> timed_;
};

// ErrCommitFailed for a write that stands but could not be committed, with the reason in one line
// (git's own words, paths included, are for the log).
Error CommitFailed(const Error& cause);

// Writes the open batch's catalogue, brings the cache in step and commits its paths; the outcome
// goes to the writes that wait for it. A catalogue that cannot be written undoes the whole batch.
BatchOutcome FlushBatch(LibraryImpl& lib) REQUIRES(lib.WriteMutex());

// Settles a write an earlier process left unfinished (see WriteTx). Callers hold the write mutex
// and the lock file. The paths that still need a commit are added to pending when the commit
// fails.
Status RecoverJournal(LibraryImpl& lib, const Context& ctx, std::vector<std::string>* pending = nullptr)
    REQUIRES(lib.WriteMutex());

}  // namespace orvane::library
