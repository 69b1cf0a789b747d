// Objects stored in a repository's object folder as loose objects without the git program: the
// trees of a commit, and large files.
//
// A file that is rewritten with small changes each time (the catalogue of a big library) keeps
// most of its bytes from one version to the next, yet git compresses the whole of it again for
// every commit. Here its compressed stream is made of pieces compressed one by one, cut where
// the content says (not at fixed offsets, so an insertion moves no cut after it); the pieces of
// the last version are kept, and a piece with the same bytes is reused as it is. Each piece ends
// on a byte boundary with an empty block and refers to nothing before it, so the pieces joined,
// with a final empty block and the checksum, are one ordinary zlib stream.
//
// Such a file's blob can also be made while the file is written (Feed): its writer hands the
// bytes over as it makes them, and the commit that follows takes the stored blob by the file's
// status instead of reading the file again.
//
// A large blob is made on a few threads so that it keeps up with the writer of its file: the
// pieces are cut on one, the blob's id is hashed on another, and the pieces are keyed (by the
// SHA-1 of their bytes) and compressed on the others. What is stored is byte for byte what one
// thread makes of the same bytes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "gitx/backend.h"

namespace orvane::gitx {

// One entry of a tree object's body as git writes it: "<mode> <name>\0" and the raw 20-byte id.
struct TreeEntry {
  std::string_view mode;
  std::string_view name;
  std::string_view id;     // raw
  std::string_view whole;  // the entry's bytes
  bool Folder() const { return mode == "40000"; }
};
// Takes the first entry off body; nothing when body does not begin with a whole entry.
std::optional<TreeEntry> TakeTreeEntry(std::string_view& body);

// Safe to use from several threads.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::filesystem::path objects) : objects_(std::move(objects)) {}
  // Drops the feeds still being given bytes and waits for the work of the others.
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Stores content as a blob unless the folder has it already, and gives its id (SHA-1, hex).
  // name keys the pieces kept for the next version of the same file.
  Result<std::string> WriteBlob(const std::string& name, std::string_view content);
  // WriteBlob of a file's content, read once in pieces. stamp, when given, gets the file's status
  // as it was opened; a file whose length changes meanwhile is an error. The blob of a feed of
  // that name is taken instead of a read while the file's status is the one the feed finished
  // with (a feed finished and still at work is waited for).
  Result<std::string> WriteBlobFile(const std::string& name, const std::filesystem::path& file,
                                    struct stat* stamp = nullptr);
  // A feed of the file of that name and size (see BlobFeed): its blob is made and stored, as
  // WriteBlob stores it, on threads of its own as the bytes come, and is done once size bytes
  // came. The feed may outlive the writer (what it is given then goes nowhere).
  std::unique_ptr<BlobFeed> Feed(const std::string& name, size_t size);
  // The file of a feed still open (neither finished nor dropped): waits for the blob made of its
  // bytes, which go on coming meanwhile.
  struct Placing {
    // Waits for all the bytes to be hashed: the blob's id (hex), or an error when no blob is
    // made of them. Its object may still be being written then.
    std::function<Result<std::string>()> id;
    // Waits for the feed's end and the blob's: the file's status once in place, or an error when
    // the feed was dropped, the file placed is not the one fed, or the blob was not stored.
    std::function<Result<struct stat>()> placed;
  };
  // The newest open feed of that name; nothing when there is none.
  std::optional<Placing> TakePlacing(const std::string& name);
  // Stores a tree object (its entries as git writes them) and gives its id.
  Result<std::string> WriteTree(std::string_view entries);

  // The loose object WriteBlob stores (the compressed "blob <size>\0<content>"), and its id.
  struct Encoded {
    std::string id;
    std::string bytes;
  };
  Encoded EncodeBlob(const std::string& name, std::string_view content);

  // Bytes of large blobs compressed afresh and bytes reused since the writer was made.
  size_t Compressed() const { return compressed_; }
  size_t Reused() const { return reused_; }

  // Where the bytes of a blob come from, a run at a time.
  class Source;
  // What a feed and the thread that makes its blob share.
  struct FeedState;

 private:
  struct Piece {
    std::string packed;  // raw deflate, ending on a byte boundary
    uint32_t adler = 0;  // of the piece's own bytes
  };
  // By the SHA-1 of the bytes. Shared, so that a blob being written keeps its pieces while
  // another version of the file replaces them.
  using Pieces = std::map<std::string, std::shared_ptr<const Piece>>;
  // The pieces of one blob being made, and the loose object they are written to.
  class Packing;
  class LooseFile;
  // A blob's loose object as the parts it is written from, in order.
  struct Parts {
    std::string id;
    std::string head;  // zlib's header and the object header, compressed
    std::vector<std::shared_ptr<const Piece>> pieces;
    std::string tail;  // the final block and the checksum
  };
  // The blob a feed stored, and the feed, which holds the status of the file once placed.
  struct Fed {
    uint64_t feed = 0;  // later feeds have higher numbers
    std::string id;
    std::shared_ptr<FeedState> state;
  };
  struct Job {
    uint64_t feed = 0;
    std::string name;
    std::shared_ptr<FeedState> state;
    bool over = false;  // the thread is done with its work
    std::thread thread;
  };

  // Compresses the blob of size bytes in pieces, reusing the last version's, and keeps this
  // version's; an error when the source cannot be read or holds another number of bytes. The
  // loose object is written to file as it is made, when one is given. hashed, when given, is
  // told the id once all the bytes are read and hashed, while the pieces may still be made.
  using Hashed = std::function<void(const std::string& id)>;
  Result<Parts> Pack(const std::string& name, size_t size, Source& source, LooseFile* file,
                     const Hashed& hashed = {});
  Result<std::string> Write(const std::string& name, size_t size, Source& source, const Hashed& hashed = {});
  // Writes the loose object unless one of that id is there.
  Status Store(const std::string& id, std::string_view bytes);
  // The thread of a feed: its blob written and, once the feed finished, kept for WriteBlobFile.
  void MakeFed(uint64_t feed, const std::string& name, size_t size, const std::shared_ptr<FeedState>& state);
  // The id of the blob fed for name when the file's status is st and the object is stored.
  std::optional<std::string> TakeFed(const std::string& name, const struct stat& st);
  // The jobs whose threads are done, out of jobs_ for joining.
  std::vector<Job> OverJobsL() REQUIRES(mu_);

  const std::filesystem::path objects_;
  Mutex mu_;
  std::condition_variable_any jobOver_;
  std::map<std::string, std::shared_ptr<const Pieces>> kept_ GUARDED_BY(mu_);  // the last version's, by name
  std::map<std::string, Fed> fed_ GUARDED_BY(mu_);                             // by name
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  uint64_t feeds_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> compressed_ = 0;
  std::atomic<size_t> reused_ = 0;
};

}  // namespace orvane::gitx
