/*
 * Turns time and random bytes into sortable identifiers, bytes into SHA-1 digests, and text into
 * hash sets that can be compared. The one-shot digest and the stream share one hex formatter, and
 * a git blob id is the stream fed a header and then the content. Shingles produces the sorted,
 * duplicate-free lists that SketchJaccard's merge relies on. Failures of the crypto library
 * surface as std::runtime_error.
 */
#include "textutil/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "textutil/runes.h"

namespace orvane::textutil {

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// 128 bits, 5 per character from the top; the last character holds the final 3 bits and two
// zero bits of padding, so the time stamp starts at the very first character.
std::string EncodeID(const std::array<uint8_t, 16>& bytes) {
  unsigned __int128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  std::string out(26, '0');
  // The shift runs from 123 at k = 0 down to 3 at k = 24, so 125 bits are used and 3 remain for
  // the last character.
  for (int k = 0; k < 25; ++k) out[k] = kCrockford[static_cast<size_t>((v >> (123 - 5 * k)) & 31)];
  out[25] = kCrockford[static_cast<size_t>((v & 7) << 2)];
  return out;
}

uint64_t FNV1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of h as well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::string NewID() {
  std::array<uint8_t, 16> bytes{};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // Stores the low 48 bits of the time, highest byte first (shifts 40, 32, down to 0); that order
  // makes string order follow time.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  if (RAND_bytes(bytes.data() + 6, 10) != 1) throw std::runtime_error("random source failed");
  return EncodeID(bytes);
}

namespace {

std::string HexOf(const unsigned char* digest, unsigned int len) {
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string SHA1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("sha1 failed");
  return HexOf(digest, len);
}

struct SHA1Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

SHA1Stream::SHA1Stream() : state_(new State) {
  // A constructor that throws gets no destructor call, so the context and the state are released
  // here first. Freeing a null context does nothing, which covers a failed allocation too.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
    throw std::runtime_error("sha1 failed");
  }
}

SHA1Stream::SHA1Stream(const SHA1Stream& other) : state_(new State) {
  // Copies the running digest into a context of its own, so the two objects can be updated and
  // destroyed independently.
  if (state_->ctx == nullptr || EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
    throw std::runtime_error("sha1 failed");
  }
}

SHA1Stream::~SHA1Stream() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void SHA1Stream::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("sha1 failed");
}

std::string SHA1Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context's use for this digest, so Hex is meant to be called once per
  // object.
  if (EVP_DigestFinal_ex(state_->ctx, digest, &len) != 1) throw std::runtime_error("sha1 failed");
  return HexOf(digest, len);
}

std::string GitBlobHeader(size_t size) {
  std::string header = "blob " + std::to_string(size);
  // Pushed as a single char because appending the literal "\0" as a C string would add nothing.
  header.push_back('\0');
  return header;
}

std::string GitBlobID(std::string_view content) {
  SHA1Stream sha;
  // The header carries the full size, so the content's length must be known before hashing starts.
  sha.Update(GitBlobHeader(content.size()));
  sha.Update(content);
  return sha.Hex();
}

std::vector<uint64_t> Shingles(std::string_view text, int n) {
  // Re-encode once so that broken bytes hash as U+FFFD, and remember where each character starts.
  std::string clean;
  std::vector<size_t> starts;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    starts.push_back(clean.size());
    runes::Append(clean, r.cp);
    i += r.len;
  }
  size_t count = starts.size();
  if (count == 0) return {};
  // With 3 characters, n = 5 or n = 0 gives width 3 and one shingle; n = 2 gives two. Width is at
  // least 1 and at most count, so the reserve below cannot wrap.
  size_t width = (n <= 0 || static_cast<size_t>(n) > count) ? count : static_cast<size_t>(n);
  // The extra end offset lets the last window read starts[i + width] when i + width equals count.
  starts.push_back(clean.size());

  std::vector<uint64_t> hashes;
  hashes.reserve(count - width + 1);
  std::string_view view(clean);
  for (size_t i = 0; i + width <= count; ++i)
    hashes.push_back(FNV1a(view.substr(starts[i], starts[i + width] - starts[i])));
  std::sort(hashes.begin(), hashes.end());
  // unique drops only neighbouring duplicates, hence the sort before it.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

double SketchJaccard(std::span<const uint64_t> a, std::span<const uint64_t> b, int n) {
  if (a.empty() || b.empty() || n <= 0) return 0;
  size_t i = 0, j = 0;
  int taken = 0, shared = 0;
  // Walks both lists as one ascending union, one distinct value per turn. For {1, 3} and {3, 4}
  // with a large n it takes 1, 3 and 4, of which 3 is shared, giving 1/3. Unsorted or repeated
  // input would break the count.
  while (taken < n && (i < a.size() || j < b.size())) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      ++i;
    } else if (i == a.size() || b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
    ++taken;
  }
  // Divides by the values actually taken, which may be fewer than n. The early return guarantees
  // at least one turn, so this is not zero.
  return static_cast<double>(shared) / taken;
}

}  // namespace orvane::textutil
