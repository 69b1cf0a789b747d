#include "gitx/loose.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/scope_exit.h"
#include "base/tasks.h"
#include "textutil/hash.h"

namespace orvane::gitx {
namespace {

namespace fs = std::filesystem;

// Cut points: where a rolling hash of the last 64 bytes has its top 16 bits clear (the low bits
// see only the last few bytes), so about every 64 KiB past the shortest piece, and never longer
// than the longest.
constexpr size_t kMinPiece = 16 << 10;
constexpr size_t kMaxPiece = 256 << 10;
constexpr uint64_t kCutBelow = uint64_t{1} << 48;  // the top 16 bits clear
// The hash reaches 64 bytes back; it starts that far before the shortest piece's end.
constexpr size_t kWindow = 64;

// Bytes read from a file at a time; a feed's writer gives about as many at once.
constexpr size_t kChunk = 1 << 20;
// A blob this large or larger is made on several threads: its id hashed on one, its pieces keyed
// and compressed on kPieceWorkers, beside the cut on the caller's.
constexpr size_t kSpread = 1 << 20;
constexpr int kPieceWorkers = 2;
// Pieces cut and not yet taken by a worker.
constexpr size_t kPiecesAhead = 16;

const std::array<uint64_t, 256>& Gear() {
  static const std::array<uint64_t, 256> kTable = [] {
    std::array<uint64_t, 256> t{};
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& v : t) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return kTable;
}

// The cut points of bytes that come in runs. The hash at a byte is made of the 64 bytes that end
// there alone (each step shifts the older ones up by a bit), so the cuts fall where they would
// in the bytes joined, however the runs split them.
class Cutter {
 public:
  // How many of the n bytes at p belong to the piece under way; *cut when it ends with them.
  size_t Scan(const unsigned char* p, size_t n, bool* cut) {
    const auto& gear = Gear();
    *cut = false;
    size_t i = 0;
    if (length_ < kMinPiece - kWindow) {
      i = std::min(n, kMinPiece - kWindow - length_);
      length_ += i;
    }
    // The bytes before the shortest piece's last only fill the hash.
    for (; i < n && length_ + 1 < kMinPiece; ++i, ++length_) hash_ = (hash_ << 1) + gear[p[i]];
    const size_t end = i + std::min(n - i, kMaxPiece - length_);
    // Four bytes a step while none of them ends the piece: the step from one hash to the fourth
    // after it is a shift and an add, the three between are made beside it.
    for (; i + 4 <= end; i += 4, length_ += 4) {
      const uint64_t a = gear[p[i]], b = gear[p[i + 1]], c = gear[p[i + 2]], d = gear[p[i + 3]];
      const uint64_t ab = (a << 1) + b, abc = (ab << 1) + c, abcd = (abc << 1) + d;
      const uint64_t last = (hash_ << 4) + abcd;
      if ((hash_ << 1) + a < kCutBelow || (hash_ << 2) + ab < kCutBelow || (hash_ << 3) + abc < kCutBelow ||
          last < kCutBelow)
        break;
      hash_ = last;
    }
    while (i < end) {
      hash_ = (hash_ << 1) + gear[p[i]];
      ++i;
      ++length_;
      if (hash_ < kCutBelow) return Cut(i, cut);
    }
    return length_ == kMaxPiece ? Cut(i, cut) : i;
  }

 private:
  size_t Cut(size_t i, bool* cut) {
    *cut = true;
    length_ = 0;
    hash_ = 0;
    return i;
  }

  size_t length_ = 0;  // of the piece under way
  uint64_t hash_ = 0;
};

// Raw deflate of bytes on their own, ended by a sync flush: byte-aligned and not final.
std::string Deflate(std::string_view in, int level = Z_BEST_SPEED) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    int rc = deflate(&z, Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // Done once the input is taken and the flush did not fill the room it had.
    if (z.avail_in == 0 && z.avail_out > 0) break;
    out.resize(out.size() * 2);
  }
  deflateEnd(&z);
  out.resize(used);
  // Kept pieces stay for the next version: the room for the worst case, about the size of the
  // input, would hold several times what the piece needs.
  out.shrink_to_fit();
  return out;
}

uint32_t Adler(uint32_t start, std::string_view bytes) {
  return static_cast<uint32_t>(
      adler32(start, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// zlib's header for the fastest level, which every loose object written here starts with.
constexpr std::string_view kZlibHead = "\x78\x01";

// The end of a zlib stream whose pieces each end on a byte boundary: an empty final block, then
// the checksum of all the bytes.
std::string ZlibEnd(uint32_t adler) {
  std::string end("\x03\x00", 2);
  for (int shift = 24; shift >= 0; shift -= 8) end += static_cast<char>((adler >> shift) & 0xff);
  return end;
}

}  // namespace

class ObjectWriter::Source {
 public:
  // A run of a blob's bytes, and what keeps them (nothing when the caller does).
  struct Chunk {
    std::string_view bytes;
    std::shared_ptr<const std::string> holder;
  };

  virtual ~Source() = default;
  // The next bytes, in order; none at the end.
  virtual Result<Chunk> Next() = 0;
};

namespace {

// Buffers of a blob's bytes read or given ahead of its making. How many are held at once is
// bounded (a source waits for room before it takes more), and those let go of are kept for the
// next bytes rather than fresh pages taken for every run.
class Buffers : public std::enable_shared_from_this<Buffers> {
 public:
  static constexpr size_t kHeld = 4;
  static constexpr size_t kSpares = 4;

  // An empty buffer: a spare one when there is one.
  std::string Spare() {
    MutexLock lock(mu_);
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }
  // Waits until fewer than kHeld are held.
  void AwaitRoom() {
    MutexLock lock(mu_);
    released_.wait(lock, [&]() REQUIRES(mu_) { return held_ < kHeld; });
  }
  // Holds the bytes until the last of their holders lets them go.
  std::shared_ptr<const std::string> Hold(std::string bytes) {
    {
      MutexLock lock(mu_);
      ++held_;
    }
    return std::shared_ptr<std::string>(
        new std::string(std::move(bytes)),
        [self = shared_from_this()](std::string* held) { self->Release(held); });
  }

 private:
  void Release(std::string* held) {
    std::unique_ptr<std::string> bytes(held);  // freed after the lock, unless kept
    MutexLock lock(mu_);
    --held_;
    if (spares_.size() < kSpares) {
      bytes->clear();
      spares_.push_back(std::move(*bytes));
    }
    released_.notify_all();
  }

  Mutex mu_;
  std::condition_variable_any released_;
  size_t held_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> spares_ GUARDED_BY(mu_);
};

// Bytes held in memory, all of them at hand.
class MemorySource : public ObjectWriter::Source {
 public:
  explicit MemorySource(std::string_view content) : rest_(content) {}
  Result<Chunk> Next() override { return Chunk{.bytes = std::exchange(rest_, {})}; }

 private:
  std::string_view rest_;
};

// A file read a chunk at a time into a few buffers: a large file in one buffer (or mapped whole)
// costs fresh pages for every byte of it at each commit.
class FileSource : public ObjectWriter::Source {
 public:
  FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<Chunk> Next() override {
    if (eof_) return Chunk{};
    buffers_->AwaitRoom();
    std::string buf = buffers_->Spare();
    size_t got = 0;
    int failed = 0;
    buf.resize_and_overwrite(kChunk, [&](char* out, size_t room) {
      while (got < room) {
        ssize_t n = ::read(fd_, out + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = errno;
        if (n <= 0) {
          eof_ = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
    if (failed != 0) return Fail("read {}: {}", name_, ErrnoText(failed));
    if (got == 0) return Chunk{};
    auto held = buffers_->Hold(std::move(buf));
    std::string_view bytes = *held;
    return Chunk{.bytes = bytes, .holder = std::move(held)};
  }

 private:
  int fd_;
  std::string name_;
  bool eof_ = false;
  const std::shared_ptr<Buffers> buffers_ = std::make_shared<Buffers>();
};

}  // namespace

// A loose object written as its parts are made, under a temporary name in the object folder, and
// placed under its id once that is known: the writing goes on beside the making rather than
// after it.
class ObjectWriter::LooseFile {
 public:
  explicit LooseFile(fs::path objects) : objects_(std::move(objects)) {}
  ~LooseFile() {
    CloseFd(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  LooseFile(const LooseFile&) = delete;
  LooseFile& operator=(const LooseFile&) = delete;

  Status Open() {
    std::error_code ec;
    fs::create_directories(objects_, ec);
    // Under the name git gives its own temporary objects, so that its clean-up knows a leftover.
    tmp_ = (objects_ / "tmp_obj_XXXXXX").string();
    fd_ = ::mkstemp(tmp_.data());
    if (fd_ < 0) {
      int err = errno;
      std::string tried = std::exchange(tmp_, {});
      return Fail("create {}: {}", tried, ErrnoText(err));
    }
    return Ok();
  }
  // The next bytes; the first failure is kept for Place.
  void Write(std::string_view bytes) {
    if (written_) written_ = WriteAll(fd_, bytes);
  }
  // Gives the object its name, unless one of that id is there already.
  Status Place(const std::string& id) {
    if (!written_) return Fail(Wrap(written_.error(), "write {}", tmp_));
    fs::path dir = objects_ / id.substr(0, 2);
    fs::path file = dir / id.substr(2);
    std::error_code ec;
    if (fs::exists(file, ec)) return Ok();
    fs::create_directories(dir, ec);
    if (ec) return Fail("create {}: {}", dir.string(), ec.message());
    // Objects are never written to; git makes them read-only. Like git's own loose objects by
    // default they are not synced one by one.
    if (::fchmod(fd_, 0444) != 0) return Fail("write {}: {}", tmp_, ErrnoText(errno));
    CloseFd(fd_);
    if (::rename(tmp_.c_str(), file.c_str()) != 0)
      return Fail("rename {}: {}", file.string(), ErrnoText(errno));
    tmp_.clear();
    return Ok();
  }

 private:
  const fs::path objects_;
  int fd_ = -1;
  std::string tmp_;  // the temporary name while the file has it
  Status written_ = Ok();
};

// The making of one blob's pieces. The caller cuts them; the id is hashed on a thread of its own,
// each piece keyed, looked up and compressed on a worker into a place kept for it, and the
// pieces written out in the order they were cut, whichever worker ends first, on a thread of
// their own. A small blob is made on the caller's thread alone.
class ObjectWriter::Packing {
 public:
  // What became of a piece.
  struct PieceMade {
    std::string key;  // the SHA-1 of its bytes
    size_t size = 0;
    std::shared_ptr<const Piece> piece;
    bool kept = false;  // taken from the last version
  };

  // out, when given, is written each piece in order.
  Packing(std::shared_ptr<const Pieces> before, std::string_view header, LooseFile* out, bool spread)
      : before_(std::move(before)), out_(out) {
    id_.Update(header);
    if (!spread) return;
    try {
      Start();
    } catch (const std::system_error&) {
      // Out of threads: those started are let go of, and the blob is made on the caller's.
      Join();
      workers_.clear();
    }
  }
  ~Packing() { Join(); }
  Packing(const Packing&) = delete;
  Packing& operator=(const Packing&) = delete;

  // The blob's next bytes, for its id.
  void Hash(const Source::Chunk& chunk) {
    if (hasher_.joinable()) {
      (void)toHash_.Push(ctx_, chunk);
    } else {
      id_.Update(chunk.bytes);
    }
  }
  // The next piece: bytes that holder keeps, or a copy of its own.
  void Add(std::string_view bytes, std::shared_ptr<const std::string> holder) {
    Put(Job{
        .index = made_.size(), .made = &made_.emplace_back(), .bytes = bytes, .holder = std::move(holder)});
  }
  void Add(std::string copy) {
    Put(Job{.index = made_.size(), .made = &made_.emplace_back(), .copy = std::move(copy)});
  }

  // Waits for the id of all the bytes given to Hash, and gives it.
  const std::string& ID() {
    if (hex_.empty()) {
      toHash_.Close();
      if (hasher_.joinable()) hasher_.join();
      hex_ = id_.Hex();
    }
    return hex_;
  }
  // Waits for every piece and for the id, and gives the id.
  std::string Finish() {
    ID();
    Join();
    return hex_;
  }
  // The pieces in order; whole once Finish returned.
  const std::deque<PieceMade>& Made() const { return made_; }

 private:
  struct Job {
    size_t index = 0;  // in the order of the cut
    PieceMade* made = nullptr;
    std::string_view bytes;
    std::shared_ptr<const std::string> holder;
    std::string copy;  // a piece that spans two chunks, the bytes when set
  };

  void Start() {
    if (out_) {
      storer_ = StartThread("blob store", [this](const std::stop_token&) {
        std::map<size_t, const PieceMade*> early;  // made before one cut ahead of them
        size_t next = 0;
        while (auto made = madeOut_.Pop(ctx_)) {
          early.emplace(made->first, made->second);
          for (auto it = early.begin(); it != early.end() && it->first == next; it = early.erase(it), ++next)
            out_->Write(it->second->piece->packed);
        }
      });
    }
    hasher_ = StartThread("blob id", [this](const std::stop_token&) {
      while (auto chunk = toHash_.Pop(ctx_)) id_.Update(chunk->bytes);
    });
    for (int i = 0; i < kPieceWorkers; ++i) {
      workers_.push_back(StartThread("blob pieces", [this](const std::stop_token&) {
        while (auto job = jobs_.Pop(ctx_)) Make(*job);
      }));
    }
  }

  void Put(Job job) {
    if (workers_.empty()) {
      Make(job);
    } else {
      (void)jobs_.Push(ctx_, std::move(job));
    }
  }

  void Make(const Job& job) {
    std::string_view bytes = job.copy.empty() ? job.bytes : std::string_view(job.copy);
    PieceMade& made = *job.made;
    made.size = bytes.size();
    made.key = textutil::SHA1Hex(bytes);
    if (before_) {
      if (auto old = before_->find(made.key); old != before_->end()) {
        made.piece = old->second;
        made.kept = true;
      }
    }
    if (!made.piece) made.piece = std::make_shared<const Piece>(Piece{Deflate(bytes), Adler(1, bytes)});
    if (storer_.joinable()) {
      (void)madeOut_.Push(ctx_, {job.index, &made});
    } else if (out_) {
      out_->Write(made.piece->packed);  // made in order on the caller's thread
    }
  }

  void Join() {
    toHash_.Close();
    jobs_.Close();
    if (hasher_.joinable()) hasher_.join();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    madeOut_.Close();
    if (storer_.joinable()) storer_.join();
  }

  const std::shared_ptr<const Pieces> before_;  // read by the workers, changed by none
  LooseFile* const out_;                        // written by the storer, or by the caller
  const Context ctx_;
  // Written by the caller, or by the hasher between its start and its join.
  textutil::SHA1Stream id_;
  std::string hex_;  // the id, once finished
  // Added to by the caller only; each place is written by the one worker given its piece and
  // read once the workers are joined. Places stay where they are as more are added.
  std::deque<PieceMade> made_;
  BoundedQueue<Source::Chunk> toHash_{Buffers::kHeld};
  BoundedQueue<Job> jobs_{kPiecesAhead};
  // Pieces made, by their place in the cut, in the order they were made.
  BoundedQueue<std::pair<size_t, const PieceMade*>> madeOut_{kPiecesAhead};
  std::jthread hasher_;
  std::vector<std::jthread> workers_;
  std::jthread storer_;
};

Result<ObjectWriter::Parts> ObjectWriter::Pack(const std::string& name, size_t size, Source& source,
                                               LooseFile* file, const Hashed& hashed) {
  Parts out;
  const std::string header = fmt::format("blob {}", size) + '\0';
  // zlib's header for the fastest level, then the object header as a piece of its own.
  out.head = std::string(kZlibHead) + Deflate(header);
  uint32_t adler = Adler(1, header);
  if (file) file->Write(out.head);

  std::shared_ptr<const Pieces> before;
  {
    MutexLock lock(mu_);
    if (auto it = kept_.find(name); it != kept_.end()) before = it->second;
  }
  Packing packing(std::move(before), header, file, size >= kSpread);
  Cutter cutter;
  std::string carry;  // the start of a piece that runs on into the next chunk
  size_t seen = 0;
  Status read = Ok();
  for (;;) {
    auto chunk = source.Next();
    if (!chunk) {
      read = Fail(chunk.error());
      break;
    }
    if (chunk->bytes.empty()) break;
    seen += chunk->bytes.size();
    if (seen > size) break;
    packing.Hash(*chunk);
    std::string_view rest = chunk->bytes;
    while (!rest.empty()) {
      bool cut = false;
      size_t n = cutter.Scan(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), &cut);
      if (!cut) {
        carry.append(rest);
        break;
      }
      if (carry.empty()) {
        packing.Add(rest.substr(0, n), chunk->holder);
      } else {
        carry.append(rest.substr(0, n));
        packing.Add(std::exchange(carry, {}));
      }
      rest.remove_prefix(n);
    }
  }
  if (read && seen == size && !carry.empty()) packing.Add(std::move(carry));
  if (hashed && read && seen == size) hashed(packing.ID());
  out.id = packing.Finish();
  TRY(read);
  if (seen != size) return Fail("{}: changed while it was read", name);

  auto now = std::make_shared<Pieces>();
  for (const auto& made : packing.Made()) {
    auto [it, first] = now->try_emplace(made.key, made.piece);  // not first: a piece seen twice
    if (first && !made.kept) {
      compressed_ += made.size;
    } else {
      reused_ += made.size;
    }
    out.pieces.push_back(it->second);
    adler = static_cast<uint32_t>(adler32_combine(adler, it->second->adler, static_cast<z_off_t>(made.size)));
  }
  {
    MutexLock lock(mu_);
    kept_[name] = std::move(now);
  }
  out.tail = ZlibEnd(adler);
  if (file) file->Write(out.tail);
  return out;
}

ObjectWriter::Encoded ObjectWriter::EncodeBlob(const std::string& name, std::string_view content) {
  MemorySource source(content);
  Parts parts = Pack(name, content.size(), source, nullptr).value();  // bytes in memory are read whole
  Encoded e{parts.id, parts.head};
  for (const auto& p : parts.pieces) e.bytes += p->packed;
  e.bytes += parts.tail;
  return e;
}

Result<std::string> ObjectWriter::WriteBlob(const std::string& name, std::string_view content) {
  MemorySource source(content);
  return Write(name, content.size(), source);
}

Result<std::string> ObjectWriter::Write(const std::string& name, size_t size, Source& source,
                                        const Hashed& hashed) {
  LooseFile file(objects_);
  TRY(file.Open());
  Parts parts = TRY(Pack(name, size, source, &file, hashed));
  TRY(file.Place(parts.id));
  return parts.id;
}

Result<std::string> ObjectWriter::WriteBlobFile(const std::string& name, const fs::path& file,
                                                struct stat* stamp) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", file.string(), ErrnoText(errno));
  ScopeExit close([&] { CloseFd(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat {}: {}", file.string(), ErrnoText(errno));
  if (stamp) *stamp = st;
  if (auto fed = TakeFed(name, st)) return std::move(*fed);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FileSource source(fd, file.string());
  return Write(name, static_cast<size_t>(st.st_size), source);
}

struct ObjectWriter::FeedState {
  // Runs of bytes given and not yet taken, at most: a writer that runs ahead of the blob's
  // making waits rather than have the rest of a large file copied in memory.
  static constexpr size_t kAhead = 4;

  Mutex mu;
  std::condition_variable_any moved;  // bytes given or taken, the feed finished or dropped
  std::deque<std::string> given GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;
  bool dropped GUARDED_BY(mu) = false;
  std::string id GUARDED_BY(mu);       // the blob's, once all the bytes are hashed
  bool over GUARDED_BY(mu) = false;    // the blob's making ended, with or without it
  bool stored GUARDED_BY(mu) = false;  // and with it
  struct stat placed GUARDED_BY(mu) {};
  size_t size = 0;  // of the file, set before the feed is handed out
  // Where the bytes given are copied to, and held while the blob is made of them.
  const std::shared_ptr<Buffers> buffers = std::make_shared<Buffers>();
};

namespace {

bool Finished(ObjectWriter::FeedState& s) {
  MutexLock lock(s.mu);
  return s.finished;
}

bool StillFed(ObjectWriter::FeedState& s) {
  MutexLock lock(s.mu);
  return !s.finished && !s.dropped;
}

// The status of the file as placed; all zeros until the feed finished.
struct stat Placed(ObjectWriter::FeedState& s) {
  MutexLock lock(s.mu);
  return s.placed;
}

// The same file, untouched since the other status was taken, as far as its status tells.
bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class Feeder final : public BlobFeed {
 public:
  explicit Feeder(std::shared_ptr<ObjectWriter::FeedState> state) : state_(std::move(state)) {}
  ~Feeder() override {
    MutexLock lock(state_->mu);
    if (state_->finished) return;
    state_->dropped = true;
    state_->moved.notify_all();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void Put(std::string_view bytes) override {
    if (bytes.empty()) return;
    auto& s = *state_;
    {
      MutexLock lock(s.mu);
      if (s.dropped || s.finished) return;
    }
    std::string copy = s.buffers->Spare();
    copy.assign(bytes);
    MutexLock lock(s.mu);
    s.moved.wait(lock, [&]() REQUIRES(s.mu) {
      return s.given.size() < ObjectWriter::FeedState::kAhead || s.dropped || s.over;
    });
    if (s.dropped || s.over) return;
    s.given.push_back(std::move(copy));
    s.moved.notify_all();
  }
  void Finish(const struct stat& placed) override {
    MutexLock lock(state_->mu);
    if (state_->dropped || state_->finished) return;
    state_->finished = true;
    state_->placed = placed;
    state_->moved.notify_all();
  }
  std::optional<std::string> ID() override {
    auto& s = *state_;
    MutexLock lock(s.mu);
    if (!s.finished) return std::nullopt;  // the bytes may not all have come
    s.moved.wait(lock, [&]() REQUIRES(s.mu) { return !s.id.empty() || s.over; });
    if (s.id.empty()) return std::nullopt;
    return s.id;
  }

 private:
  std::shared_ptr<ObjectWriter::FeedState> state_;
};

// The bytes of a feed as they are given; an error once it is dropped.
class FeedSource : public ObjectWriter::Source {
 public:
  explicit FeedSource(std::shared_ptr<ObjectWriter::FeedState> state) : state_(std::move(state)) {}
  Result<Chunk> Next() override {
    auto& s = *state_;
    s.buffers->AwaitRoom();
    std::string got;
    {
      MutexLock lock(s.mu);
      // The file's last byte ends the blob: it need not wait for the file to be placed.
      if (taken_ >= s.size) return Chunk{};
      s.moved.wait(lock, [&]() REQUIRES(s.mu) { return !s.given.empty() || s.finished || s.dropped; });
      if (s.dropped) return Fail("the feed was dropped");
      if (s.given.empty()) return Chunk{};  // finished, and everything taken
      got = std::move(s.given.front());
      s.given.pop_front();
      s.moved.notify_all();
    }
    taken_ += got.size();
    auto held = s.buffers->Hold(std::move(got));
    std::string_view bytes = *held;
    return Chunk{.bytes = bytes, .holder = std::move(held)};
  }

 private:
  std::shared_ptr<ObjectWriter::FeedState> state_;
  size_t taken_ = 0;
};

}  // namespace

ObjectWriter::~ObjectWriter() {
  std::vector<Job> jobs;
  {
    MutexLock lock(mu_);
    jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) {
      MutexLock given(job.state->mu);
      if (job.state->finished) continue;
      job.state->dropped = true;
      job.state->moved.notify_all();
    }
  }
  for (auto& job : jobs) job.thread.join();
}

std::unique_ptr<BlobFeed> ObjectWriter::Feed(const std::string& name, size_t size) {
  auto state = std::make_shared<FeedState>();
  state->size = size;
  std::vector<Job> over;
  {
    MutexLock lock(mu_);
    over = OverJobsL();
    uint64_t feed = ++feeds_;
    Job& job = jobs_.emplace_back(Job{.feed = feed, .name = name, .state = state});
    job.thread = std::thread([this, feed, name, size, state] {
      pthread_setname_np(pthread_self(), "blob feed");
      MakeFed(feed, name, size, state);
    });
  }
  for (auto& job : over) job.thread.join();
  return std::make_unique<Feeder>(std::move(state));
}

void ObjectWriter::MakeFed(uint64_t feed, const std::string& name, size_t size,
                           const std::shared_ptr<FeedState>& state) {
  FeedSource source(state);
  auto id = Write(name, size, source, [&](const std::string& hashed) {
    MutexLock lock(state->mu);
    state->id = hashed;
    state->moved.notify_all();
  });
  {
    MutexLock lock(state->mu);
    state->over = true;  // a writer waiting for room goes on without the feed
    state->stored = id.has_value();
    state->given.clear();
    state->moved.notify_all();
  }
  MutexLock lock(mu_);
  // All the bytes were taken; the feed tells the file's status once it is placed.
  if (id) {
    Fed& fed = fed_[name];
    if (fed.feed < feed) fed = Fed{.feed = feed, .id = std::move(*id), .state = state};
  }
  for (auto& job : jobs_) {
    if (job.feed == feed) job.over = true;
  }
  jobOver_.notify_all();
}

std::vector<ObjectWriter::Job> ObjectWriter::OverJobsL() {
  std::vector<Job> over;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->over) {
      over.push_back(std::move(*it));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  return over;
}

std::optional<std::string> ObjectWriter::TakeFed(const std::string& name, const struct stat& st) {
  std::vector<Job> over;
  std::optional<std::string> id;
  {
    MutexLock lock(mu_);
    // A feed that finished is of the file as it was placed: waited for. One still being given
    // bytes is of a version not placed yet, and is not.
    jobOver_.wait(lock, [&]() REQUIRES(mu_) {
      return std::none_of(jobs_.begin(), jobs_.end(),
                          [&](const Job& j) { return j.name == name && !j.over && Finished(*j.state); });
    });
    over = OverJobsL();
    // The blob is made of the bytes up to the size the feed was made for: a file of another
    // length is not the one it was made of.
    if (auto it = fed_.find(name); it != fed_.end() && SameStatus(Placed(*it->second.state), st) &&
                                   static_cast<size_t>(st.st_size) == it->second.state->size)
      id = it->second.id;
  }
  for (auto& job : over) job.thread.join();
  // Git may have packed the object and removed the loose one since.
  std::error_code ec;
  if (id && !fs::exists(objects_ / id->substr(0, 2) / id->substr(2), ec)) return std::nullopt;
  return id;
}

std::optional<ObjectWriter::Placing> ObjectWriter::TakePlacing(const std::string& name) {
  std::shared_ptr<FeedState> state;
  std::vector<Job> over;
  {
    MutexLock lock(mu_);
    uint64_t feed = 0;
    for (const auto& job : jobs_) {
      if (job.name == name && job.feed > feed && StillFed(*job.state)) {
        feed = job.feed;
        state = job.state;
      }
    }
    if (!state) return std::nullopt;
    over = OverJobsL();
  }
  for (auto& job : over) job.thread.join();
  Placing out;
  out.id = [state, name]() -> Result<std::string> {
    auto& s = *state;
    MutexLock lock(s.mu);
    s.moved.wait(lock, [&]() REQUIRES(s.mu) { return !s.id.empty() || s.over; });
    if (s.id.empty()) return Fail("{}: no blob made of what was fed", name);
    return s.id;
  };
  out.placed = [ state, name ]() -> Result<struct stat> {
    auto& s = *state;
    MutexLock lock(s.mu);
    s.moved.wait(lock, [&]() REQUIRES(s.mu) { return (s.finished || s.dropped) && s.over; });
    if (s.dropped) return Fail("{}: not put in place", name);
    if (!s.stored) return Fail("{}: its blob was not stored", name);
    // Another length than the bytes fed: not the file the blob was made of.
    if (s.placed.st_ino == 0 || static_cast<size_t>(s.placed.st_size) != s.size)
      return Fail("{}: placed otherwise than fed", name);
    return s.placed;
  };
  return out;
}

std::optional<TreeEntry> TakeTreeEntry(std::string_view& body) {
  size_t space = body.find(' ');
  size_t nul = body.find('\0', space == std::string_view::npos ? 0 : space);
  if (space == std::string_view::npos || nul == std::string_view::npos || body.size() < nul + 21)
    return std::nullopt;
  TreeEntry e{.mode = body.substr(0, space),
              .name = body.substr(space + 1, nul - space - 1),
              .id = body.substr(nul + 1, 20),
              .whole = body.substr(0, nul + 21)};
  body.remove_prefix(e.whole.size());
  return e;
}

Result<std::string> ObjectWriter::WriteTree(std::string_view entries) {
  std::string object = fmt::format("tree {}", entries.size()) + '\0';
  object += entries;
  std::string id = textutil::SHA1Hex(object);
  // A zlib stream of its own: the header, the object in one piece, the final block and the sum.
  // The piece is stored, not compressed: a tree is mostly object ids, which do not compress, and
  // zlib's fastest level still takes about 5 ms over the tree of a category of thousands of
  // articles (which it would make only a quarter smaller), at every commit that touches it.
  TRY(Store(id, std::string(kZlibHead) + Deflate(object, Z_NO_COMPRESSION) + ZlibEnd(Adler(1, object))));
  return id;
}

Status ObjectWriter::Store(const std::string& id, std::string_view bytes) {
  std::error_code ec;
  if (fs::exists(objects_ / id.substr(0, 2) / id.substr(2), ec)) return Ok();
  LooseFile file(objects_);
  TRY(file.Open());
  file.Write(bytes);
  return file.Place(id);
}

}  // namespace orvane::gitx
