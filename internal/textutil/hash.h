// Identifiers, hashes and the shingle sketches behind near-duplicate detection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil {

// A new 26-character identifier: 48 bits of Unix milliseconds then 80 random bits, in Crockford
// base 32. Identifiers of different milliseconds sort in time order as plain strings.
std::string NewID();

// The 40 lower-case hexadecimal digits of the SHA-1 of the bytes of text.
std::string SHA1Hex(std::string_view text);

// The SHA-1 of bytes that come in pieces: Hex gives what SHA1Hex gives for all of them joined.
class SHA1Stream {
 public:
  SHA1Stream();
  ~SHA1Stream();
  // A copy goes on from the bytes given so far, apart from the original.
  SHA1Stream(const SHA1Stream& other);
  SHA1Stream& operator=(const SHA1Stream&) = delete;

  void Update(std::string_view bytes);
  // Finishes the digest; no Update may follow.
  std::string Hex();

 private:
  struct State;
  State* state_;
};

// The start of the bytes git hashes for a blob of size bytes: "blob <size>" and a NUL. A
// SHA1Stream given it and then the blob's bytes gives the blob's id.
std::string GitBlobHeader(size_t size);
// The id git gives the bytes as a blob.
std::string GitBlobID(std::string_view content);

// The distinct FNV-1a 64 hashes of every run of n code points, ascending. A text shorter than n
// (or n <= 0) is one shingle; an empty text has none.
std::vector<uint64_t> Shingles(std::string_view text, int n);

// Bottom-k estimate of the Jaccard similarity of two ascending hash lists: of the n smallest
// values of their union, the share found in both. 0 when either list is empty or n <= 0.
double SketchJaccard(std::span<const uint64_t> a, std::span<const uint64_t> b, int n);

}  // namespace orvane::textutil
