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
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::gitx {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::filesystem::path objects) : objects_(std::move(objects)) {}

  // Stores content as a blob unless the folder has it already, and gives its id (SHA-1, hex).
  // name keys the pieces kept for the next version of the same file.
  Result<std::string> WriteBlob(const std::string& name, std::string_view content);
  // WriteBlob of a file's content, read once in pieces. stamp, when given, gets the file's status
  // as it was opened; a file whose length changes meanwhile is an error.
  Result<std::string> WriteBlobFile(const std::string& name, const std::filesystem::path& file,
                                    struct stat* stamp = nullptr);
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

  // Where the bytes of a blob come from, piece by piece.
  class Source;

 private:
  struct Piece {
    std::string packed;  // raw deflate, ending on a byte boundary
    uint32_t adler = 0;  // of the piece's own bytes
  };
  using Pieces = std::map<std::string, Piece>;  // by the SHA-1 of the bytes
  // A blob's loose object as the parts it is written from, in order.
  struct Parts {
    std::string id;
    std::string head;                  // zlib's header and the object header, compressed
    std::vector<const Piece*> pieces;  // into kept_
    std::string tail;                  // the final block and the checksum
  };

  // Compresses the blob of size bytes in pieces, reusing the last version's, and keeps this
  // version's; an error when the source cannot be read or holds another number of bytes.
  Result<Parts> Pack(const std::string& name, size_t size, Source& source);
  Result<std::string> Write(const std::string& name, size_t size, Source& source);
  // Writes the loose object unless one of that id is there.
  Status Store(const std::string& id, const std::vector<std::string_view>& parts);

  std::filesystem::path objects_;
  std::map<std::string, Pieces> kept_;  // the last version's pieces, by name
  size_t compressed_ = 0;
  size_t reused_ = 0;
};

}  // namespace orvane::gitx
