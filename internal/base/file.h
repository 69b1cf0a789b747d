// The one way the core replaces a file: a temporary file beside the target, written, flushed,
// fsynced and renamed over it, so a reader sees the old or the new content, never a mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

// Writes data to path atomically with the given mode. The parent folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// The same replacement for content written in pieces: Create makes the temporary file beside
// path, Write appends to it, Commit syncs it and renames it over path. Dropped without a
// successful Commit, the temporary file is removed and path is left as it was. A large file
// is handed to the disk a megabyte at a time while it is written, so the sync at the end waits
// for its last part only, not for all of it.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& path, mode_t mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // A large file is made durable part by part as it is written, on a thread of its own.
  Status Write(std::string_view data);
  // Makes the file durable and puts it in place. The file it replaces is freed on the thread of
  // CloseLater. placed, when given, gets the status of the file once it is in place, or all
  // zeros (inode 0) when what is at path then is not the file as written.
  Status Commit(struct stat* placed = nullptr);

 private:
  class Flusher;

  AtomicFile(std::filesystem::path path, std::string tmp, int fd);

  std::filesystem::path path_;
  std::string tmp_;
  int fd_ = -1;                       // -1 once committed or moved from
  uint64_t written_ = 0;              // bytes written so far
  uint64_t handed_ = 0;               // of those, bytes handed to the flusher
  std::unique_ptr<Flusher> flusher_;  // once the file is large
};

// Removes the file at path (nothing when there is none) and leaves the freeing of its blocks to a
// background thread. On a file system that discards what it frees, a large file takes milliseconds
// per megabyte to free, and only its name is what a caller waits for. A crash in between leaves
// nothing behind: the file is already nameless, and the file system frees it when it next mounts.
void RemoveLater(const std::filesystem::path& path);

// Opens the file at path only to hold it; -1 when there is none. Renamed over or removed while
// held, it is freed once its holder lets go of it (CloseLater).
int HoldFile(const std::filesystem::path& path);

// Closes fd on the thread RemoveLater uses. The last descriptor of a file that was removed or
// renamed over frees its blocks as it closes.
void CloseLater(int fd);

// Writes all of data to fd, carrying on after short writes and interruptions.
Status WriteAll(int fd, std::string_view data);

// Closes fd when it is open and marks it closed (-1), so a second call does nothing.
void CloseFd(int& fd);

// Reads a whole file. The error keeps errno's text ("no such file or directory").
Result<std::string> ReadFile(const std::filesystem::path& path);

// The text of an errno value as the core reports it: lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

}  // namespace orvane
