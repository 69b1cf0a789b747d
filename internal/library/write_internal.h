// Package-private steps every write of the library shares: holding the write locks, folder and
// file moves, catalogue edits, and the commit at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "library/format/index.h"
#include "library/library_impl.h"

namespace orvane::library {

using format::kCatalogueFile;
inline constexpr mode_t kFileMode = 0644;

// Holds the library's in-process write mutex for a scope. A write takes it first and keeps it
// until its transaction is gone (the transaction takes the lock file under it and releases it
// first); what must run under it says REQUIRES(WriteMutex()).
//
//   WriteLock lock(*this);
//   auto tx = TRY(WriteTx::Begin(*this, ctx, "delete"));
//
// Writes wait for the mutex in a queue; the writes of a batch (see WriteTx) leave their catalogue
// and commit to the last of them. A lock taken without join first settles such a batch, so it
// finds the catalogue file and git as every write before it left them; the last holder to let go
// settles it too, so no batch waits for a writer that never comes.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(LibraryImpl& lib, bool join = false) ACQUIRE(lib.WriteMutex())
      : lib_(lib), mu_(lib.WriteMutex()) {
    lib_.QueueWriter(1);
    mu_.Lock();
    lib_.QueueWriter(-1);
    if (!join) Settle(/*now=*/true);
  }
  ~WriteLock() RELEASE() {
    Settle(/*now=*/false);
    mu_.Unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  void Settle(bool now) NO_THREAD_SAFETY_ANALYSIS {
    if (now)
      lib_.FlushWrites();
    else
      lib_.SettleWrites();
  }
  LibraryImpl& lib_;
  Mutex& mu_;
};

// Creates dir and its missing parents with mode 0755.
Status MakeDirs(const std::filesystem::path& dir);

// True when something (a file, a folder or a dangling link) is at path.
bool PathExists(const std::filesystem::path& path);

// The URL-index keys of links: each link that starts with "http", then its WeChat slug; every
// key once, in the order first seen.
std::vector<std::string> URLKeysFor(const std::vector<std::string>& links);

// text with "\n" appended when it is not empty and does not end in one.
std::string EnsureTrailingNewline(std::string_view text);

// Moves a folder with everything in it. When a rename is impossible (another file system), the
// whole tree is copied and compared with the source before the source is removed; a failed copy
// leaves the source as it was.
Status MoveDir(const std::filesystem::path& from, const std::filesystem::path& to);
Status CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The first of base, base-2, base-3, ... in the category that neither exists on disk nor names a
// catalogue entry ("articles/<category>/<name>").
std::string FreeFolder(const LibraryImpl& lib, const format::Index& index, std::string_view category,
                       std::string_view base);

// Names that leave a category folder counting as empty.
bool IsJunkName(std::string_view name);

// "articles/<id>" and "articles/<id>/.category.toml".
std::string CategoryRel(std::string_view id);
std::string CategoryMetaRel(std::string_view id);

// The last element of a library-relative folder path.
std::string BaseName(std::string_view rel);

// A free place in the library's trash for the folder dir: ".orvane/trash/<local time>-<its
// name>", numbered when taken. Makes the trash folder when it is missing.
Result<std::string> TrashPlaceFor(const LibraryImpl& lib, std::string_view dir);

// Metadata rebuilt from a catalogue entry, for a file that cannot be read.
Meta MetaFromEntry(const Entry& e);

// err with prefix put in front of its text ("prefix：cause"); the outermost identity is kept.
Error Prefixed(const Error& err, std::string_view prefix);

}  // namespace orvane::library
