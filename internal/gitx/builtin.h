// The in-process engine: the library's repository kept through libgit2's object storage and
// references, with our own work-tree handling (there is no staging index: HEAD's tree is what is
// staged) and our own smart-HTTP client for the transfers libgit2 cannot do (lazy downloads).
//
// One mutex serialises the engine. Helpers whose names end in "L" expect it held. A move of the
// branch that also rewrites the work tree is recorded in a crash journal first, so a process that
// dies half-way through is finished by the next engine that opens the repository.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "gitx/backend.h"
#include "gitx/index_file.h"
#include "gitx/loose.h"
#include "logx/log.h"

namespace orvane::gitx {

// Progress of network work: phase text, done and total (total 0 when unknown).
using ProgressFunc = std::function<void(const std::string& phase, int64_t done, int64_t total)>;

struct BuiltinOptions {
  ProgressFunc progress;
  logx::Log log;  // none: the process-wide default log
  // Called at the steps of a branch switch and a restore where a crash would leave work half
  // done; crash tests end the process from here. Absent in normal use.
  std::function<void(std::string_view step)> crashPoint;
};

// True when root/.git/HEAD exists and no first download is unfinished there.
bool BuiltinReady(const std::string& root);

namespace detail {
struct GitFree {
  void operator()(git_repository* p) const { git_repository_free(p); }
  void operator()(git_odb* p) const { git_odb_free(p); }
  void operator()(git_odb_object* p) const { git_odb_object_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_blob* p) const { git_blob_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_config* p) const { git_config_free(p); }
  void operator()(git_packbuilder* p) const { git_packbuilder_free(p); }
  void operator()(git_treebuilder* p) const { git_treebuilder_free(p); }
  void operator()(git_revwalk* p) const { git_revwalk_free(p); }
};
template <typename T>
using GitPtr = std::unique_ptr<T, GitFree>;

// The libgit2 error of the last call, as an Error.
Error GitError(std::string_view what = {});
}  // namespace detail

using Oid = git_oid;

struct OidHash {
  size_t operator()(const git_oid& id) const {
    size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

// One file of a tree.
struct FileEntry {
  std::string path;
  git_oid hash{};
  uint32_t mode = 0;
};

// A set of path edits that turns a base tree into a new one.
struct Trie {
  std::map<std::string, std::unique_ptr<Trie>> kids;
  bool del = false;
  struct Leaf {
    git_oid hash{};
    uint32_t mode = 0;
  };
  std::optional<Leaf> leaf;

  Trie& At(std::string_view path);
  void Put(std::string_view path, const git_oid& id, uint32_t mode) { At(path).leaf = Leaf{id, mode}; }
  void Remove(std::string_view path) { At(path).del = true; }
};

// Path and mode rules shared by the engine's parts; exposed for tests.
std::string CleanRel(std::string_view path);
bool SafeRel(std::string_view path);
uint32_t ParseMode(std::string_view text);
std::string ModeStr(uint32_t mode);
std::vector<std::string> FilterDirty(const std::vector<std::string>& dirty,
                                     const std::vector<std::string>& requested);
std::string RedactURL(std::string_view url);

namespace detail {
class Transport;
}
namespace smart {
struct Advert;
}

class Builtin final : public Backend {
 public:
  template <typename T>
  using GitPtr = detail::GitPtr<T>;

  Builtin(std::string root, SettingsFunc settings, BuiltinOptions options = {});
  ~Builtin() override;

  std::string Kind() const override { return "builtin"; }
  bool IsRepo(const Context& ctx) override;
  Status Init(const Context& ctx) override;
  std::string Prefix(const Context&) override { return ""; }
  std::string Branch(const Context& ctx) override;
  std::string Head(const Context& ctx) override;
  std::string Tracking(const Context& ctx) override;
  std::string RemoteURL(const Context& ctx) override;
  Result<AheadBehind> CountAheadBehind(const Context& ctx, const std::string& local,
                                       const std::string& upstream) override;
  Result<std::string> MergeBase(const Context& ctx, const std::string& a, const std::string& b) override;
  LastCommitInfo LastCommit(const Context& ctx) override;
  Result<std::vector<Commit>> Log(const Context& ctx, int n) override;
  std::vector<std::string> Dirty(const Context& ctx, const std::vector<std::string>& paths) override;
  Status Restore(const Context& ctx, const std::vector<std::string>& paths) override;
  Result<int> Ensure(const Context& ctx, const std::vector<std::string>& paths) override;
  Result<std::vector<Change>> Changes(const Context& ctx, const std::string& from,
                                      const std::string& to) override;
  Result<std::optional<std::string>> ReadFile(const Context& ctx, const std::string& rev,
                                              const std::string& path) override;
  Result<std::string> CommitPaths(const Context& ctx, const std::vector<std::string>& paths,
                                  const std::string& message) override;
  Result<std::string> CommitMerge(const Context& ctx, const std::string& ours, const std::string& theirs,
                                  const std::vector<Op>& ops, const std::string& message) override;
  Status FastForward(const Context& ctx, const std::string& rev) override;
  std::unique_ptr<BlobFeed> FeedBlob(const std::string& path, size_t size) override;
  Status Fetch(const Context& ctx) override;
  Status Push(const Context& ctx) override;
  Status Close() override;
  bool ReleaseIdle() override;

  // First download of the remote into an empty folder; true when the remote had nothing to
  // check out.
  Result<bool> Clone(const Context& ctx);

 private:
  friend class EngineAccess;  // tests
  struct FetchResult {
    std::string branch;
    git_oid tip{};
  };

  // ---- repository, references, history ----
  // Opens the repository on first use and finishes a switch a crash cut short. Every method
  // whose name ends in L expects mu_ held, as this one does.
  Status EnterL() REQUIRES(mu_);
  std::string Marker(std::string_view name) const;
  Status OpenStorageL() REQUIRES(mu_);
  Status InitL(const std::string& branch) REQUIRES(mu_);
  std::string BranchL() REQUIRES(mu_);
  git_oid HeadL() REQUIRES(mu_);
  std::string RemoteBranchL() REQUIRES(mu_);
  git_oid TrackingL() REQUIRES(mu_);
  Result<git_oid> ResolveL(std::string_view text) REQUIRES(mu_);
  Result<git_oid> TreeOfL(std::string_view text) REQUIRES(mu_);
  Result<const OidSet*> AncestorsL(const git_oid& id) REQUIRES(mu_);
  Result<std::vector<Change>> ChangesL(std::string_view from, std::string_view to) REQUIRES(mu_);
  Result<git_oid> NewCommitL(const std::vector<git_oid>& parents, std::string message, const git_oid& tree)
      REQUIRES(mu_);
  Status AdvanceL(const git_oid& oldID, const git_oid& newID) REQUIRES(mu_);
  // Brings .git/index to HEAD's tree; a failure is logged, never the caller's. With the changes
  // that brought HEAD there, every other path keeps its index entry, so what the user staged
  // with git itself stays staged.
  void SyncIndexL(const std::vector<Change>* moved = nullptr) REQUIRES(mu_);
  // The changed paths written into the index file without libgit2 (see IndexFile).
  Status UpdateIndexL(const std::string& file, const std::vector<Change>& moved) REQUIRES(mu_);
  Status WriteJournal(const git_oid& from, const git_oid& to);
  void ClearJournal();
  bool RecoverL() REQUIRES(mu_);
  void CrashPoint(std::string_view step) const;

  // ---- trees and work tree ----
  Result<GitPtr<git_tree>> TreeL(const git_oid& id) REQUIRES(mu_);
  Result<std::string> BlobL(const git_oid& id) REQUIRES(mu_);
  bool HasL(const git_oid& id) REQUIRES(mu_);
  Result<git_oid> WriteBlobL(std::string_view content) REQUIRES(mu_);
  // Files from this size on are stored through the object writer; smaller ones cost libgit2
  // little, and their pieces would not pay for their keeping.
  static constexpr size_t kLargeFile = 1 << 20;
  ObjectWriter& WriterL() REQUIRES(mu_);
  // WriteBlobL of a file's content at rel: a large one through the object writer, which
  // reuses the compressed pieces of its last version (see ObjectWriter).
  Result<git_oid> WriteFileBlobL(const std::string& rel, std::string_view content) REQUIRES(mu_);
  Result<git_oid> WriteTreeL(std::vector<std::tuple<std::string, uint32_t, git_oid>> entries) REQUIRES(mu_);
  struct Found {
    bool found = false;
    std::string name;
    uint32_t mode = 0;
    git_oid hash{};
  };
  Result<Found> FindL(std::string_view path, const git_oid& root) REQUIRES(mu_);
  Status WalkTreeL(const std::string& prefix, const git_oid& tree,
                   const std::function<Status(const FileEntry&)>& visit) REQUIRES(mu_);
  Result<std::vector<FileEntry>> FilesUnderL(std::string_view path, const git_oid& root) REQUIRES(mu_);
  Status DiffTree(const std::string& prefix, std::vector<Change>& out, const git_oid& a, const git_oid& b)
      REQUIRES(mu_);
  Result<Trie> TrieFromOpsL(const std::vector<Op>& ops) REQUIRES(mu_);
  Result<std::optional<git_oid>> ApplyTrieL(const Trie& node, const git_oid& base) REQUIRES(mu_);
  Result<git_oid> RootTreeL(const Trie& root, const git_oid& base) REQUIRES(mu_);
  using IgnoreFunc = std::function<bool(std::string_view path, bool isDir)>;
  IgnoreFunc Ignorer();
  using WalkVisit =
      std::function<Status(const std::string& rel, const std::string& abs, const struct stat& st)>;
  Status WalkWorktree(const std::string& folder, const IgnoreFunc& ignore, const WalkVisit& visit);
  Status CollectPathL(Trie& trie, std::string_view path, const IgnoreFunc& ignore, const git_oid& head)
      REQUIRES(mu_);
  void RemoveFile(const std::string& rel);
  Status MaterializeL(const std::vector<Change>& changes) REQUIRES(mu_);
  std::vector<std::string> ScanDirtyL() REQUIRES(mu_);
  Status WriteFileAtomic(const std::string& target, std::string_view content, uint32_t mode);

  // ---- writes ----
  struct HeadTree {
    git_oid head{};
    git_oid tree{};
  };
  Result<HeadTree> HeadTreeL() REQUIRES(mu_);
  Status EnsureBlobsL(const Context& ctx, const std::vector<Change>& changes) REQUIRES(mu_);
  Status SwitchL(const Context& ctx, const std::vector<Change>& changes, const git_oid& from,
                 const git_oid& to) REQUIRES(mu_);
  Result<int> Restore(const Context& ctx, const std::vector<std::string>& paths, bool force);

  // ---- network ----
  Result<FetchResult> Fetch(const Context& ctx, bool clone);
  Status FetchBlobs(const Context& ctx, const std::vector<git_oid>& ids);
  Status FullFetch(const Context& ctx, const git_oid& tip);
  Result<std::map<std::string, std::string>> DownloadBlobs(const Context& ctx,
                                                           const std::vector<git_oid>& ids);
  Result<std::vector<git_oid>> NeededBlobsL(const git_oid& from, const git_oid& to) REQUIRES(mu_);
  std::vector<git_oid> HavesL() REQUIRES(mu_);
  bool LazyL() REQUIRES(mu_);
  Result<std::unique_ptr<detail::Transport>> Dial(const Settings& s);
  Status IngestFile(const std::string& path);
  // A repository that a lazy fetch left without some of its objects is a partial clone of
  // origin, in the configuration git reads.
  bool PromisorL() REQUIRES(mu_);
  Status MarkPromisorL() REQUIRES(mu_);
  Result<std::string> DownloadPack(const Context& ctx, detail::Transport& tr, const smart::Advert& ad,
                                   const std::vector<git_oid>& wants, const std::vector<git_oid>& haves,
                                   std::string_view filter, const std::string& phase);
  Result<std::string> BuildPush(const git_oid& head, const git_oid& remoteTip);
  // Adds `tree` and everything under it to `theirs`: what the remote holds already.
  void MarkTheirsL(OidSet& theirs, const git_oid& tree) REQUIRES(mu_);
  // Adds to `theirs` what `base` holds where `mine` differs from it, all under it included.
  void MarkReplacedL(OidSet& theirs, std::set<std::string>& compared, const git_oid& mine,
                     const git_oid& base) REQUIRES(mu_);
  Status WriteRemoteConfigL(const std::string& branch) REQUIRES(mu_);
  // Keeps the repository's own record of its remote in step with the sync settings, as a clone
  // by git would have it, so git run by hand in the library reaches the same remote. When the
  // address changed, the old remote's tracking refs go: they describe another repository.
  Status AdoptRemoteL() REQUIRES(mu_);
  void Report(const std::string& phase, int64_t done, int64_t total) const;
  std::string TmpDir() const;

  Settings CurrentSettings() const { return set_ ? set_() : Settings{}; }

  std::string root_;
  SettingsFunc set_;
  BuiltinOptions opts_;
  logx::Log log_;
  Mutex mu_;
  GitPtr<git_repository> repo_ GUARDED_BY(mu_);
  bool recovered_ GUARDED_BY(mu_) = false;
  struct StatEntry {
    int64_t size = 0;
    int64_t mod = 0;
    git_oid hash{};
    bool dirty = false;
  };
  std::optional<std::map<std::string, StatEntry>> stat_ GUARDED_BY(mu_);
  git_oid ancHash_ GUARDED_BY(mu_){};
  std::optional<OidSet> anc_ GUARDED_BY(mu_);
  // Made by the first commit of a large file; a feed reaches it without waiting for the engine.
  Mutex writerMu_;
  std::unique_ptr<ObjectWriter> writer_ GUARDED_BY(writerMu_);
  // The index as last read or written, kept for the next commit while no other program writes it.
  std::unique_ptr<IndexFile> index_ GUARDED_BY(mu_);
};

std::unique_ptr<Backend> NewBuiltin(std::string root, SettingsFunc settings, BuiltinOptions options = {});

}  // namespace orvane::gitx
