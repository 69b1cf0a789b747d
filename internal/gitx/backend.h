// Every git operation the note library needs, behind one interface with interchangeable engines.
//
// Paths given to operations (CommitPaths, Dirty, Restore, Ensure) are relative to the library
// root; paths an engine reports, or that name a file inside a commit, are relative to the top of
// the work tree. Prefix() is the difference between the two.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::gitx {

// Error classes, matched by identity through wrapping. An engine returns a class wrapped around
// its cause as "<class>（<cause>）" so that the user still reads what git said.
inline constexpr ErrorKind ErrAuth{"认证失败，请检查访问令牌（需要对该仓库有读写权限）"};
inline constexpr ErrorKind ErrRejected{"远端有新的提交，推送被拒绝"};
inline constexpr ErrorKind ErrNoRemote{"没有配置远端仓库"};
// The remote refused the push for a reason of its own (a hook, a protected branch): pulling
// does not change its mind, so the push is not simply tried again.
inline constexpr ErrorKind ErrPushRefused{"远端拒绝了推送"};
inline constexpr ErrorKind ErrNotRepo{"不是 git 仓库"};

// Wraps a cause into an error class: "<class>（<cause>）".
Error Classed(const ErrorKind& kind, const Error& cause);

// A reference update the remote refused, with the reason after its "ng" (or in git's
// "[remote rejected]" line) and the lines its hooks wrote. Another writer that got there first
// (a reason such as "fetch first" or a lock) is ErrRejected, which pulling fixes; any other
// reason is ErrPushRefused carrying the server's words.
Error RefusedPush(std::string_view reason, const std::vector<std::string>& serverLines);

// Read afresh at the start of every operation, so a settings change applies to the next one.
struct Settings {
  std::string remote;
  std::string branch;
  std::string authorName;
  std::string authorEmail;
  std::string proxy;
  std::string url;
  std::string username;
  std::string token;   // secret
  std::string sshKey;  // secret
  bool lazy = false;
};
using SettingsFunc = std::function<Settings()>;

// The author both engines commit as when neither the settings nor git's configuration name one.
inline constexpr std::string_view kFallbackName = "Orvane";
inline constexpr std::string_view kFallbackEmail = "orvane@localhost";

// The id of the tree with no entries, which every repository knows without storing it.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// One path that differs between two commits.
struct Change {
  std::string path;
  char status = 0;  // 'A', 'D' or 'M'
  std::string oldHash;
  std::string newHash;
  std::string oldMode;
  std::string newMode;
};

struct Commit {
  std::string hash;
  std::string subject;
  std::string body;
  std::string author;
  int64_t time = 0;
  int parents = 0;
};

// One file of a merge commit: delete it, place an existing blob, or store new content.
struct Op {
  std::string path;
  bool remove = false;
  std::string hash;
  std::string mode;  // empty means "100644"
  std::string content;
};

struct AheadBehind {
  int ahead = 0;
  int behind = 0;
};

struct LastCommitInfo {
  std::string shortID;
  std::string subject;
};

// The bytes of a file handed over while its writer makes them, so that the file's blob is made
// beside the write rather than read back by the commit that names it (see Backend::FeedBlob).
class BlobFeed {
 public:
  // Without Finish, what was given is dropped and the commit reads the file.
  virtual ~BlobFeed() = default;
  // The file's next bytes, in order; copied.
  virtual void Put(std::string_view bytes) = 0;
  // Every byte is given, and the file is in place with this status. The blob is finished and
  // stored away from the caller's thread; a commit naming the file takes it only while the
  // file's status is still this one (device, inode, size, modification and change times), and
  // reads the file otherwise.
  virtual void Finish(const struct stat& placed) = 0;
  // After Finish: waits for every byte to be hashed, and gives the blob's id (hex); nothing when
  // no blob was made of them.
  virtual std::optional<std::string> ID() { return std::nullopt; }
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string Kind() const = 0;

  // Repository
  virtual bool IsRepo(const Context& ctx) = 0;
  virtual Status Init(const Context& ctx) = 0;
  virtual std::string Prefix(const Context& ctx) = 0;

  // References and history
  virtual std::string Branch(const Context& ctx) = 0;
  virtual std::string Head(const Context& ctx) = 0;
  virtual std::string Tracking(const Context& ctx) = 0;
  virtual std::string RemoteURL(const Context& ctx) = 0;
  virtual Result<AheadBehind> CountAheadBehind(const Context& ctx, const std::string& local,
                                               const std::string& upstream) = 0;
  virtual Result<std::string> MergeBase(const Context& ctx, const std::string& a, const std::string& b) = 0;
  virtual LastCommitInfo LastCommit(const Context& ctx) = 0;
  virtual Result<std::vector<Commit>> Log(const Context& ctx, int n) = 0;

  // Work tree
  virtual std::vector<std::string> Dirty(const Context& ctx, const std::vector<std::string>& paths) = 0;
  virtual Status Restore(const Context& ctx, const std::vector<std::string>& paths) = 0;
  virtual Result<int> Ensure(const Context& ctx, const std::vector<std::string>& paths) = 0;

  // Content
  virtual Result<std::vector<Change>> Changes(const Context& ctx, const std::string& from,
                                              const std::string& to) = 0;
  // nullopt when the path does not exist in that commit (or is a folder there).
  virtual Result<std::optional<std::string>> ReadFile(const Context& ctx, const std::string& rev,
                                                      const std::string& path) = 0;

  // Writing history
  virtual Result<std::string> CommitPaths(const Context& ctx, const std::vector<std::string>& paths,
                                          const std::string& message) = 0;
  virtual Result<std::string> CommitMerge(const Context& ctx, const std::string& ours,
                                          const std::string& theirs, const std::vector<Op>& ops,
                                          const std::string& message) = 0;
  virtual Status FastForward(const Context& ctx, const std::string& rev) = 0;
  // A feed for the file at path, of size bytes, which its writer is about to replace; nullptr
  // when the engine makes that file's blob at the commit, as for any other file.
  virtual std::unique_ptr<BlobFeed> FeedBlob(const std::string& /*path*/, size_t /*size*/) { return nullptr; }
  // Whether CommitPaths naming a file whose feed is still open (given bytes, not finished nor
  // dropped) commits the file as the feed places it: it takes the blob made of the bytes, waits
  // for Finish before the commit stands, and fails, committing nothing, when the feed is
  // dropped. Its writer may then start the commit while it still writes the file (from another
  // thread). Otherwise such a commit reads the file that is there.
  virtual bool CommitTakesFeeds() const { return false; }

  // Remote
  virtual Status Fetch(const Context& ctx) = 0;
  virtual Status Push(const Context& ctx) = 0;

  virtual Status Close() { return Ok(); }
  // Lets go of what is kept in memory between operations to make the next one cheaper; true
  // when there was something. Never waits for an operation that runs.
  virtual bool ReleaseIdle() { return false; }
};

// Marks a context as background work that must never ask the user anything.
Context NonInteractive(const Context& ctx);
bool IsNonInteractive(const Context& ctx);

// True for files below the "images" folder of an article folder two levels under "articles".
bool IsLazy(std::string_view path);

// The first 7 characters of a commit id.
std::string Short(std::string_view id);

// A remote address with its user information (which may hold a token) hidden:
// "https://user:tok@host/x.git" becomes "https://***@host/x.git". Applied to any text.
std::string MaskCredentials(std::string_view text);

}  // namespace orvane::gitx
