// The engine that runs the installed git program in the library root.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/condvar.h"
#include "base/context.h"
#include "base/mutex.h"
#include "gitx/backend.h"
#include "gitx/loose.h"
#include "gitx/staging.h"
#include "logx/log.h"

namespace orvane::gitx {

class Exec final : public Backend {
 public:
  Exec(std::string root, SettingsFunc settings, logx::Log log);
  ~Exec() override;

  std::string Kind() const override { return "git"; }
  bool IsRepo(const Context& ctx) override;
  Status Init(const Context& ctx) override;
  std::string Prefix(const Context& ctx) override;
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
  bool CommitTakesFeeds() const override { return true; }
  Status Fetch(const Context& ctx) override;
  Status Push(const Context& ctx) override;
  bool ReleaseIdle() override;
  Status Close() override;

 private:
  struct Identity {
    std::string name;
    std::string email;
  };

  Settings CurrentSettings() const;
  // One git command with the retry while another git holds the repository's lock file.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv = {}, const std::string* input = nullptr);
  Result<std::string> RunOnce(const Context& ctx, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnv, const std::string* input);
  // Run without input, output trimmed.
  Result<std::string> Git(const Context& ctx, const std::vector<std::string>& args);
  std::vector<std::string> Environment(const Settings& s, const std::vector<std::string>& extra) const;
  // The name and e-mail from the settings, else from git's configuration (config: its values as
  // listed once by the caller; none: asked of git), else the fallbacks.
  Identity GetIdentity(const Context& ctx, const Settings& s,
                       const std::map<std::string, std::string>* config = nullptr);
  // The remote's address as configured (it may carry a login; never show it).
  Result<std::string> RemoteCheck(const Context& ctx, const Settings& s);
  // The repository's private folder for temporary index files; empty while there is no
  // repository (asked again then: the folder may become one later).
  std::string TempDir(const Context& ctx);
  // The repository's git folder and its hooks folder, both absolute; empty until a repository
  // exists (asked again then).
  struct GitPaths {
    std::string gitDir;
    std::string hooks;
    std::string objects;
    std::string branches;  // the folder of the branches' own files (refs/heads)
  };
  GitPaths Paths(const Context& ctx);
  // The paths whose files are being put in place by a feed still open (see BlobFeed), by path,
  // with the blobs made of what was fed.
  std::map<std::string, ObjectWriter::Placing> TakePlacing(const std::vector<std::string>& paths);
  // Stores the large files among the paths as loose objects ahead of staging them, which then
  // finds them stored (see ObjectWriter); anything it cannot do is left to git. Gives those it
  // stored, by path, and those being placed whose blobs were fed, which it does not read.
  std::map<std::string, IndexStager::Stored> StoreLargeFiles(
      const Context& ctx, const std::vector<std::string>& paths,
      const std::map<std::string, std::string>& config,
      const std::map<std::string, ObjectWriter::Placing>& placing);
  // Stages the paths as `git add -A` does, in process (see IndexStager), and gives the index's
  // entries at and under them; nullopt when that is left to git (nothing was written then).
  // With written given, the index is written on a thread of its own, whose outcome it receives,
  // and the entries are given at once.
  std::optional<std::vector<IndexStager::Entry>> StageInProcess(
      const Context& ctx, const std::vector<std::string>& paths,
      const std::map<std::string, IndexStager::Stored>& stored,
      const std::map<std::string, std::string>& config, std::future<Status>* written = nullptr);
  // Waits for an index being written on its own thread: until it is, nothing else stages.
  void AwaitIndexL() REQUIRES(stagerMu_);
  // Per path, whether the index holds anything at or under it, as the index kept in memory
  // tells; nullopt when that is left to git.
  std::optional<std::vector<bool>> TrackedInProcess(const Context& ctx, const std::vector<std::string>& paths,
                                                    const std::map<std::string, std::string>& config);
  // The paths from the top of the work tree, with the in-process stager opened; nullopt when the
  // repository's settings leave the index to git.
  std::optional<std::vector<std::string>> StagerPaths(const Context& ctx,
                                                      const std::vector<std::string>& paths,
                                                      const std::map<std::string, std::string>& config)
      REQUIRES(stagerMu_);
  // What the commit holds at each folder (IndexStager::ReadAt), read in process when asked and
  // the index is kept there, else by git; nullopt when neither could tell.
  std::optional<std::vector<std::optional<IndexStager::Object>>> FoldersAt(
      const Context& ctx, const std::string& commit, const std::vector<std::string>& dirs, bool inProcess);
  // HEAD's tree with the paths as the index holds them; empty when that is HEAD's tree itself,
  // nullopt when git could not tell or the index has a conflict there. inIndex: the index's
  // entries at and under the paths when known already, else git lists them.
  std::optional<std::string> TreeWithPaths(const Context& ctx, const std::string& head,
                                           const std::vector<std::string>& paths,
                                           const std::vector<IndexStager::Entry>* inIndex);
  // Commits the paths as the index holds them on top of head, without the work tree refresh
  // `git commit` does (on a large library most of its time); nullopt when the repository asks
  // for what only `git commit` does (hooks, signing, a merge in progress) or git could not tell
  // the tree.
  std::optional<Result<std::string>> CommitIndex(const Context& ctx, const std::vector<std::string>& paths,
                                                 const std::string& message,
                                                 const std::vector<std::string>& flags, bool plain,
                                                 const std::vector<IndexStager::Entry>* inIndex,
                                                 const std::function<Status()>& indexWritten);
  void LogRun(const std::string& cmd, std::chrono::milliseconds took, const std::string& err,
              bool timedOut) const;
  // git's automatic maintenance, as `git commit` runs it after a commit, for the commits made
  // without it: on a thread of its own, so that no write waits for a repack; one run at a time,
  // and none once closed.
  void MaintainInBackground();

  std::string root_;
  SettingsFunc settings_;
  logx::Log log_;
  Mutex tmpMu_;
  std::string tmpDir_ GUARDED_BY(tmpMu_);
  Mutex pathsMu_;
  GitPaths paths_ GUARDED_BY(pathsMu_);
  // git told the library is a repository, whose git folder paths_ names.
  bool isRepo_ GUARDED_BY(pathsMu_) = false;
  Mutex prefixMu_;
  std::optional<std::string> prefix_ GUARDED_BY(prefixMu_);
  Mutex writerMu_;
  std::unique_ptr<ObjectWriter> writer_ GUARDED_BY(writerMu_);
  // The last commit stored its large files itself (the repository names objects by SHA-1):
  // a feed's blob is stored the same way.
  bool storesLargeFiles_ GUARDED_BY(writerMu_) = false;
  // The index kept in memory between commits; let go of while the library is idle.
  Mutex stagerMu_;
  std::unique_ptr<IndexStager> stager_ GUARDED_BY(stagerMu_);
  // The stager's index is being written on a thread of its own (see StageInProcess).
  bool writingIndex_ GUARDED_BY(stagerMu_) = false;
  CondVar indexWritten_;
  Mutex maintainMu_;
  std::thread maintainer_ GUARDED_BY(maintainMu_);
  bool maintaining_ GUARDED_BY(maintainMu_) = false;
  bool closed_ GUARDED_BY(maintainMu_) = false;
  const Context maintainCtx_ = Context().WithCancel();  // cancelled by Close
};

// Builds the git-program engine for a library root.
std::unique_ptr<Backend> NewExec(std::string root, SettingsFunc settings, logx::Log log = {});

// Turns a failed fetch or push into ErrRejected or ErrAuth where git's text says so.
Error Classify(const Error& err);

}  // namespace orvane::gitx
