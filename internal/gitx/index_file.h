// The repository's index (.git/index) read and written as git lays it out, without libgit2.
//
// On a library of tens of thousands of articles the index holds well over a hundred thousand
// entries. libgit2 encodes every one of them again for each write and sums the whole file with a
// collision-detecting SHA-1 that is several times slower than the processor's own: on such a
// library that is most of the time one article's commit takes. Here a write copies the entries it
// does not touch as the file holds them (stamps and flags kept), encodes only its own, and sums
// the file with the fast SHA-1, which gives the same sum. The file is read and written front to
// back through small buffers: only the entries a caller asks about (its Focus) are held in
// memory, never the whole file, which runs to tens of megabytes on such a library. What a write
// leaves in front of its first change is the file as it was, sum included: an update of a file
// written here copies that part and goes on from the sum of it, kept at marks along the file.
//
// Versions 2, 3 and 4 are read and written back in the version read (3 once an entry needs
// extended flags). Of the extensions, the cached trees are kept with the folders of the changed
// paths marked as changed (what git does on an add), the record of resolved conflicts is kept as
// it is, and any other optional one (untracked files, file system monitor, offset tables) is left
// out, as libgit2 leaves it out: git makes them again when it wants them. An index this cannot
// write back as git would (split, sparse, a required extension not known here, no checksum, or
// out of order) is refused at Load, and the caller lets git or libgit2 do the work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::textutil {
class SHA1Stream;
}  // namespace orvane::textutil

namespace orvane::gitx {

// An object id given in hex, as the index holds it (raw); nothing when it is not one.
std::optional<std::string> RawID(std::string_view hex);

class IndexFile {
 public:
  // An entry as the index holds it.
  struct View {
    std::string_view path;
    uint32_t mode = 0;
    std::string_view id;  // raw, 20 bytes
    int stage = 0;
    uint16_t extended = 0;  // the extended flags (skip-worktree 0x4000, intent-to-add 0x2000)
    uint32_t size = 0;
    uint32_t ino = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    struct timespec mtime {};
    struct timespec ctime {};
  };
  // What a file still being put in place gives once it is: its status, and its blob's id (raw, 20
  // bytes) once the blob is stored.
  struct Placed {
    struct stat stamp {};
    std::string id;
  };
  // An entry to place (stage 0).
  struct Entry {
    std::string path;  // from the top of the work tree
    uint32_t mode = 0;
    std::string id;  // raw, 20 bytes; for a file being placed, empty until placed gives it
    // The file as it was when read for the id; without one the entry's file data stay zero, so
    // that git reads the file again before it trusts the entry.
    std::optional<struct stat> stamp;
    bool skipWorktree = false;
    // For a file still being put in place, in stamp's stead: asked for as the entry is written,
    // and waited for there; an error fails the update, which leaves the file as it was.
    std::function<Result<Placed>()> placed;
  };

  static constexpr uint16_t kSkipWorktree = 0x4000;
  static constexpr uint16_t kIntentToAdd = 0x2000;

  // The entries held in memory: those at or under some paths and those at some others, all of
  // them, or none.
  class Focus {
   public:
    Focus() = default;  // none
    static Focus All();
    // The entries at path (every stage) and under it as a folder.
    void Under(std::string_view path);
    // The entries at path.
    void At(std::string_view path);

   private:
    friend class IndexFile;
    // Ranges [first, second) of paths in the index's order, sorted and apart.
    const std::vector<std::pair<std::string, std::string>>& Ranges() const;
    bool all_ = false;
    mutable bool sorted_ = true;
    mutable std::vector<std::pair<std::string, std::string>> ranges_;
  };

  // Reads the index file at path of the work tree at workTree, checking all of it, and holds the
  // entries of the focus; a missing file is an empty index (version 2) that Update creates. An
  // error for a file this does not write back (see above) or one that is damaged.
  static Result<std::unique_ptr<IndexFile>> Load(const std::string& path, const std::string& workTree,
                                                 Focus focus = Focus::All());

  // The file on disk is still the one this holds (no other program wrote it since).
  bool Current() const;

  // The entries held, in the index's order; queries answer for the focus only.
  size_t Count() const { return items_.size(); }
  View At(size_t i) const;
  // The position of the first entry at or after (path, stage) in the index's order.
  size_t LowerBound(std::string_view path, int stage = 0) const;
  std::optional<View> Find(std::string_view path, int stage = 0) const;
  // The positions [first, last) of the entries at path (every stage), and of those under it:
  // the two need not be next to each other ("a-b" sorts between "a" and "a/b").
  std::pair<size_t, size_t> Exact(std::string_view path) const;
  std::pair<size_t, size_t> Below(std::string_view path) const;
  int Version() const { return version_; }

  // What an update leaves held: the entries of the focus in the file as written, or none.
  enum class Keep { Bytes, Stamp };

  // Removes every entry at or under each of the removed paths, places the entries (each takes
  // the place of whatever is at its path, in any stage, and of a file where its folders are or a
  // folder where it is), and writes the file with git's lock file protocol, from the file on disk.
  // On success this holds the file as written (see Keep). An error when another program holds the
  // lock or wrote the file since it was read; the file and this are then left as they were.
  Status Update(const std::vector<std::string>& removed, std::vector<Entry> placed, Keep keep = Keep::Bytes);
  // Lets go of the entries held; the file's stamp stays.
  void Release();
  // Holds the entries of another focus, read again from the file (unsummed: it was checked when
  // read or written here); an error when the file is no longer the one this read or wrote.
  Status Hold(Focus focus);

 private:
  struct Item {
    uint32_t offset = 0;  // of the entry's fixed fields in data_
    uint32_t pathAt = 0;  // in paths_
    uint32_t pathSize = 0;
  };
  struct Held;
  // A point of the file as written here, at an entry, from which a later update may go on.
  struct Mark {
    size_t offset = 0;
    uint32_t before = 0;                              // entries before it
    std::string path;                                 // of its entry
    std::shared_ptr<const textutil::SHA1Stream> sum;  // of the bytes before it
  };
  // An entry whose file changed about when the file was written: the next update may find it
  // racy and write it otherwise.
  struct Recent {
    size_t offset = 0;
    std::string fixed;
    std::string path;
  };

  IndexFile() = default;
  // Reads the file open at fd (of the size stamp_ tells) and holds the focus's entries; verify
  // checks its sum, order and extensions.
  Status Read(int fd, bool verify);
  void Take(Held&& held);
  std::string_view PathOf(size_t i) const {
    return std::string_view(paths_).substr(items_[i].pathAt, items_[i].pathSize);
  }
  // The held entry's file data, mode, id and flags.
  std::string_view FixedOf(size_t i) const;
  // Whether the entry's file may have changed unseen since the index was written (racy git).
  bool Racy(const View& v) const;
  // The file's status now; false when there is none.
  bool StatFile(struct stat& st) const;
  int StageOf(size_t i) const;
  // The file of the entry has its data and the content of its id, or data that tell git it
  // changed.
  bool StillMatches(const View& v) const;
  class EntryWriter;
  // Writes the new file into fd (the lock file) from the old one at in (-1 when there is none).
  Status Write(int in, int fd, const std::vector<std::string>& removed, const std::vector<Entry>& placed,
               bool hold, Held& held);
  // The mark up to which an update that takes away gone and places placed may copy the file at
  // in as it is, or none.
  Result<const Mark*> CopyFrom(int in, const std::set<std::string, std::less<>>& gone,
                               const std::vector<Entry>& placed, bool hold) const;
  // How many of the entries of the file at in lie outside the ranges drop, counted from the mark
  // from (or the start).
  Result<uint32_t> CountKept(int in, const Mark* from,
                             const std::vector<std::pair<std::string, std::string>>& drop) const;
  // The last mark before every entry at or after key (none: before the end), or nothing; for a
  // part to be copied as it is, also before every entry the update would find racy.
  const Mark* MarkBefore(std::optional<std::string_view> key, bool copied) const;
  // The marks after offset at, up to the last before every entry at or after key (none: before
  // the end) and before every entry an update would look at again: those that changed about when
  // the file was written, and those not looked at for that.
  std::pair<std::vector<Mark>::const_iterator, std::vector<Mark>::const_iterator> MarksAhead(
      size_t at, std::optional<std::string_view> key) const;
  // Whether the file at in holds an entry at path before the mark limit.
  Result<bool> HasEntry(int in, std::string_view path, const Mark& limit) const;

  std::string path_;
  std::string workTree_;  // ends in '/'
  Focus focus_;
  // The held entries: their fixed fields (file data, mode, id, flags) and their paths.
  std::string data_;
  std::string paths_;
  std::vector<Item> items_;
  // The held entries are the focus's in the file on disk.
  bool holding_ = false;
  int version_ = 2;
  uint32_t count_ = 0;  // of the file's entries
  bool exists_ = false;
  struct stat stamp_ {};
  // Of the file as written here; none after a read.
  std::vector<Mark> marks_;
  std::vector<Recent> recent_;
  size_t recentEnd_ = 0;   // the entries from here on were not looked at for recent_
  time_t recentFrom_ = 0;  // the entries in recent_ changed at or after this time; 0: none kept
};

}  // namespace orvane::gitx
