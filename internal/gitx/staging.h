// Staging of a commit's paths in the repository's own index without the git program.
//
// On a library of tens of thousands of articles the index holds a hundred thousand entries and
// more; `git add` reads all of it, hashes the catalogue again although we have just stored its
// blob, and writes all of it back, and `git ls-files` reads it once more to tell the ids. Here
// the index file is read as git lays it out (IndexFile), the paths are planned and staged as
// `git add -A` stages them, a large file stored ahead gets its entry from its file stamp and the
// blob id we know, and the index is written with the same lock file protocol git uses. Only the
// entries at or under the staged paths are held in memory, and between commits only the file's
// stamp: the next commit reads the file again, unsummed, unless another program wrote it
// meanwhile. libgit2 is used for the repository's rules (ignores,
// attributes) and its objects, never for the index, whose entries it would hold in memory.
//
// Only what is certain to come out as git would make it is done here: anything unusual (an index
// IndexFile does not write back, merge stages, sparse entries, a filter or line-end conversion,
// ignored or nested repositories among the paths, another program writing the index meanwhile)
// makes Stage fail before the index is written, and the caller lets git do the work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/index_file.h"

// libgit2's own types, kept out of this header for those who include it.
struct git_repository;

namespace orvane::gitx {

class IndexStager {
 public:
  // A large file whose blob is stored already: its id (hex) and the stamp of the file when it
  // was read; or, for a file still being put in place, in their stead the wait for its blob's id
  // (hex) and the wait for its stamp once it is in place and its blob stored.
  struct Stored {
    std::string id;
    struct stat stamp {};
    std::function<Result<std::string>()> placedID;
    std::function<Result<struct stat>()> placed;
  };
  // An entry of the index at or under the staged paths (paths from the top of the work tree).
  struct Entry {
    std::string path;
    uint32_t mode = 0;
    std::string id;  // raw, 20 bytes; empty for a file still being placed (see Stored)
  };

  // Opens the repository whose git folder is gitDir (absolute) from the folder root, prefix below
  // the top of its work tree; an error when libgit2 finds another one, or none.
  static Result<std::unique_ptr<IndexStager>> Open(const std::string& root, const std::string& gitDir,
                                                   const std::string& prefix);
  ~IndexStager();
  IndexStager(const IndexStager&) = delete;
  IndexStager& operator=(const IndexStager&) = delete;

  // Stages what lies at or under each path (from the top of the work tree) as `git add -A --
  // <paths>` does, writes the index, and gives the stage-0 entries at or under the paths. stored
  // holds the large files stored ahead, by path. On an error nothing was written.
  Result<std::vector<Entry>> Stage(const std::vector<std::string>& paths,
                                   const std::map<std::string, Stored>& stored);
  // Stage in two steps, so that the index is written on another thread while its caller goes
  // on: Prepare stages in memory and gives the entries, Finish writes the index. Between the two
  // only Head, ReadAt and the kept trees are used, from any one thread at a time.
  Result<std::vector<Entry>> Prepare(const std::vector<std::string>& paths,
                                     const std::map<std::string, Stored>& stored);
  Status Finish();
  // Per path (from the top of the work tree), whether the index holds anything at or under it.
  // An error for merge stages or sparse entries there, as Stage gives.
  Result<std::vector<bool>> Knows(const std::vector<std::string>& paths);
  // HEAD's commit (hex); empty while the branch has none.
  Result<std::string> Head();
  // An object of the repository: its type ("tree", "blob", …), id (hex) and body.
  struct Object {
    std::string type;
    std::string id;
    std::string body;
  };
  // What the commit holds at each folder (from the top of the work tree; "" for its root), or
  // nothing where it holds nothing.
  Result<std::vector<std::optional<Object>>> ReadAt(const std::string& commit,
                                                    const std::vector<std::string>& dirs);
  // A tree the caller stored (id in hex, body), and the commit it made of the tree at its root:
  // the next commit on top of it reads its folders from what is kept here.
  void KeepTree(std::string id, std::string body);
  void KeepCommit(std::string commit, std::string tree);

  // The index in memory is the one on disk, as read: after an error it may hold half of a
  // change, and the stager is not used again unless this holds.
  bool Intact() const { return loaded_ && !changed_; }

 private:
  IndexStager() = default;

  // Holds the entries of the focus, from the file as last read or written here when no other
  // program wrote it since.
  Status Load(const IndexFile::Focus& focus);
  // What the paths need is planned first (files to read, entries to remove), with nothing
  // changed, and then applied.
  Status PlanPath(const std::string& path);
  // named: given on its own rather than found in a folder. A file being placed (in stored) is
  // staged whatever its entry tells.
  Status PlanFile(const std::string& path, const struct stat& st, bool named);
  // The file at path is still being placed (see Stored).
  bool Placing(const std::string& path) const;
  Status PlanFolder(const std::string& path);
  // The entries of the planned files: read, stored as blobs (or known ahead), stamped.
  Status Apply(const std::map<std::string, Stored>& stored);
  // Writes the index file with what Apply planned.
  Status Write();
  // The stage-0 entries at or under the paths once what Apply planned is written.
  std::vector<Entry> Staged(const std::vector<std::string>& paths) const;
  // The entry stands for the file as it is, by its stamp, as git tells.
  bool UpToDate(const IndexFile::View& e, const struct stat& st) const;
  // The entry of a file as `git add` makes it: its content stored as a blob, its stamp as lstat
  // gave it before the read.
  Result<IndexFile::Entry> Add(const std::string& path);
  // The stage-0 paths at or under path; an error for merge stages or sparse entries there.
  Result<std::vector<std::string>> Tracked(const std::string& path);
  // Whether any attribute file could apply to the path: along its folders (in the work tree or
  // the index), the repository's own, the user's or the system's.
  bool AttributesMayApply(const std::string& path) const;
  Status CheckFilters(const std::string& path);
  Result<bool> Ignored(const std::string& path);

  git_repository* repo_ = nullptr;
  std::string workTree_;  // ends in '/'
  std::string indexFile_;
  // Attribute files outside the work tree exist.
  bool attributesElsewhere_ = false;
  // The index file as it was when read or last written here: whose entries changed in the same
  // moment may have changed again unseen.
  struct stat read_ {};
  // The plan of the running Stage.
  const std::map<std::string, Stored>* stored_ = nullptr;
  std::vector<std::pair<std::string, struct stat>> adds_;
  std::vector<std::string> removes_;
  std::vector<IndexFile::Entry> placed_;
  bool changed_ = false;
  bool loaded_ = false;
  // The index file as read or last written here.
  std::unique_ptr<IndexFile> file_;
  // Trees read or stored lately, by id (hex), the one used least lately let go of first beyond
  // kKeptTrees bytes; and the last commit made with its tree.
  static constexpr size_t kKeptTrees = 4 << 20;
  struct KeptTree {
    std::string body;
    uint64_t used = 0;
  };
  std::map<std::string, KeptTree, std::less<>> trees_;
  uint64_t uses_ = 0;
  size_t treeBytes_ = 0;
  std::string lastCommit_;
  std::string lastTree_;
  // The body of the tree with the id (hex), kept or read.
  Result<std::string_view> Tree(const std::string& id);
};

}  // namespace orvane::gitx
