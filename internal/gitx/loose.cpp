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
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/scope_exit.h"
#include "textutil/hash.h"

namespace orvane::gitx {
namespace {

namespace fs = std::filesystem;

// Cut points: where a rolling hash of the last 64 bytes has its top 16 bits clear (the low bits
// see only the last few bytes), so about every 64 KiB past the shortest piece, and never longer
// than the longest.
constexpr size_t kMinPiece = 16 << 10;
constexpr size_t kMaxPiece = 256 << 10;
constexpr uint64_t kCutMask = ((uint64_t{1} << 16) - 1) << 48;
// The hash reaches 64 bytes back; it starts that far before the shortest piece's end.
constexpr size_t kWindow = 64;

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

// The length of the piece that begins data (data holds at least the longest piece, or the rest).
size_t CutLength(std::string_view data) {
  const auto& gear = Gear();
  size_t end = std::min(data.size(), kMaxPiece);
  if (end <= kMinPiece) return end;
  uint64_t h = 0;
  for (size_t i = kMinPiece - kWindow; i < end; ++i) {
    h = (h << 1) + gear[static_cast<uint8_t>(data[i])];
    if (i + 1 >= kMinPiece && (h & kCutMask) == 0) return i + 1;
  }
  return end;
}

// Raw deflate of bytes on their own, ended by a sync flush: byte-aligned and not final.
std::string Deflate(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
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

}  // namespace

class ObjectWriter::Source {
 public:
  virtual ~Source() = default;
  // The bytes from the current position on: at least the longest piece, or all that is left
  // (none at the end).
  virtual Result<std::string_view> Window() = 0;
  virtual void Consume(size_t n) = 0;
};

namespace {

// Bytes held in memory, all of them at hand.
class MemorySource : public ObjectWriter::Source {
 public:
  explicit MemorySource(std::string_view content) : rest_(content) {}
  Result<std::string_view> Window() override { return rest_; }
  void Consume(size_t n) override { rest_.remove_prefix(n); }

 private:
  std::string_view rest_;
};

// A file read through a small buffer: a large file in one buffer (or mapped whole) costs fresh
// pages for every byte of it at each commit.
class FileSource : public ObjectWriter::Source {
 public:
  FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)), buf_(2 * kMaxPiece, '\0') {}
  Result<std::string_view> Window() override {
    if (end_ - pos_ < kMaxPiece && !eof_) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      while (end_ < buf_.size() && !eof_) {
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail("read {}: {}", name_, ErrnoText(errno));
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<size_t>(n);
      }
    }
    return std::string_view(buf_).substr(pos_, end_ - pos_);
  }
  void Consume(size_t n) override { pos_ += n; }

 private:
  int fd_;
  std::string name_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<ObjectWriter::Parts> ObjectWriter::Pack(const std::string& name, size_t size, Source& source) {
  Parts out;
  const std::string header = fmt::format("blob {}", size) + '\0';
  textutil::SHA1Stream id;
  id.Update(header);

  // zlib's header for the fastest level, then the object header as a piece of its own.
  out.head = "\x78\x01" + Deflate(header);
  uint32_t adler = Adler(1, header);

  // Each piece is hashed for the id and for its key while it is at hand: one read of the bytes.
  std::shared_ptr<const Pieces> before;
  {
    MutexLock lock(mu_);
    if (auto it = kept_.find(name); it != kept_.end()) before = it->second;
  }
  auto now = std::make_shared<Pieces>();
  size_t seen = 0;
  Status read = Ok();
  for (;;) {
    auto window = source.Window();
    if (!window) {
      read = Fail(window.error());
      break;
    }
    if (window->empty()) break;
    std::string_view piece = window->substr(0, CutLength(*window));
    seen += piece.size();
    if (seen > size) break;
    id.Update(piece);
    std::string key = textutil::SHA1Hex(piece);
    auto it = now->find(key);  // a piece seen twice
    if (it == now->end()) {
      std::shared_ptr<const Piece> p;
      if (before) {
        if (auto old = before->find(key); old != before->end()) p = old->second;
      }
      if (p) {
        reused_ += piece.size();
      } else {
        p = std::make_shared<const Piece>(Piece{Deflate(piece), Adler(1, piece)});
        compressed_ += piece.size();
      }
      it = now->emplace(std::move(key), std::move(p)).first;
    } else {
      reused_ += piece.size();
    }
    out.pieces.push_back(it->second);
    adler =
        static_cast<uint32_t>(adler32_combine(adler, it->second->adler, static_cast<z_off_t>(piece.size())));
    source.Consume(piece.size());
  }
  TRY(read);
  if (seen != size) return Fail("{}: changed while it was read", name);
  {
    MutexLock lock(mu_);
    kept_[name] = std::move(now);
  }
  out.id = id.Hex();

  out.tail = std::string("\x03\x00", 2);  // the final block, empty
  for (int shift = 24; shift >= 0; shift -= 8) out.tail += static_cast<char>((adler >> shift) & 0xff);
  return out;
}

ObjectWriter::Encoded ObjectWriter::EncodeBlob(const std::string& name, std::string_view content) {
  MemorySource source(content);
  Parts parts = Pack(name, content.size(), source).value();  // bytes in memory are read whole
  Encoded e{parts.id, parts.head};
  for (const auto& p : parts.pieces) e.bytes += p->packed;
  e.bytes += parts.tail;
  return e;
}

Result<std::string> ObjectWriter::WriteBlob(const std::string& name, std::string_view content) {
  MemorySource source(content);
  return Write(name, content.size(), source);
}

Result<std::string> ObjectWriter::Write(const std::string& name, size_t size, Source& source) {
  Parts parts = TRY(Pack(name, size, source));
  std::vector<std::string_view> bytes = {parts.head};
  for (const auto& p : parts.pieces) bytes.push_back(p->packed);
  bytes.push_back(parts.tail);
  TRY(Store(parts.id, bytes));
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
  // Pieces given and not yet taken, at most: a writer that runs ahead of the blob's making
  // waits rather than have the rest of a large file copied in memory.
  static constexpr size_t kAhead = 8;
  // Buffers of bytes taken, kept for the next bytes given: a few rather than one per piece.
  static constexpr size_t kSpares = 4;

  Mutex mu;
  std::condition_variable_any moved;  // bytes given or taken, the feed finished or dropped
  std::deque<std::string> given GUARDED_BY(mu);
  std::vector<std::string> spares GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;
  bool dropped GUARDED_BY(mu) = false;
  bool over GUARDED_BY(mu) = false;  // the blob's making ended, with or without it
  struct stat placed GUARDED_BY(mu) {};
};

namespace {

bool Finished(ObjectWriter::FeedState& s) {
  MutexLock lock(s.mu);
  return s.finished;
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
    std::string copy;
    {
      MutexLock lock(state_->mu);
      if (state_->dropped || state_->finished) return;
      if (!state_->spares.empty()) {
        copy = std::move(state_->spares.back());
        state_->spares.pop_back();
      }
    }
    copy.assign(bytes);
    auto& s = *state_;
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

 private:
  std::shared_ptr<ObjectWriter::FeedState> state_;
};

// The bytes of a feed as they are given; an error once it is dropped.
class FeedSource : public ObjectWriter::Source {
 public:
  explicit FeedSource(std::shared_ptr<ObjectWriter::FeedState> state) : state_(std::move(state)) {}
  Result<std::string_view> Window() override {
    auto& s = *state_;
    while (buf_.size() - pos_ < kMaxPiece && !eof_) {
      std::string got;
      {
        MutexLock lock(s.mu);
        if (spare_.capacity() > 4096 && s.spares.size() < ObjectWriter::FeedState::kSpares)
          s.spares.push_back(std::move(spare_));
        s.moved.wait(lock, [&]() REQUIRES(s.mu) { return !s.given.empty() || s.finished || s.dropped; });
        if (s.dropped) return Fail("the feed was dropped");
        eof_ = s.given.empty();  // finished, and everything taken
        if (eof_) break;
        got = std::move(s.given.front());
        s.given.pop_front();
        s.moved.notify_all();
      }
      // One piece at a time: what is held here stays near the longest piece and one given.
      buf_.erase(0, pos_);
      pos_ = 0;
      buf_ += got;
      got.clear();
      spare_ = std::move(got);
    }
    return std::string_view(buf_).substr(pos_);
  }
  void Consume(size_t n) override { pos_ += n; }

 private:
  std::shared_ptr<ObjectWriter::FeedState> state_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string spare_;  // the last buffer taken, given back with the next wait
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
  auto id = Write(name, size, source);
  struct stat placed {};
  {
    MutexLock lock(state->mu);
    placed = state->placed;
    state->over = true;  // a writer waiting for room goes on without the feed
    state->given.clear();
    state->moved.notify_all();
  }
  MutexLock lock(mu_);
  // All the bytes were taken, so the feed finished: the file is in place with that status.
  if (id) {
    Fed& fed = fed_[name];
    if (fed.feed < feed) fed = Fed{.feed = feed, .id = std::move(*id), .placed = placed};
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
    if (auto it = fed_.find(name); it != fed_.end() && SameStatus(it->second.placed, st)) id = it->second.id;
  }
  for (auto& job : over) job.thread.join();
  // Git may have packed the object and removed the loose one since.
  std::error_code ec;
  if (id && !fs::exists(objects_ / id->substr(0, 2) / id->substr(2), ec)) return std::nullopt;
  return id;
}

Result<std::string> ObjectWriter::WriteTree(std::string_view entries) {
  std::string object = fmt::format("tree {}", entries.size()) + '\0';
  object += entries;
  std::string id = textutil::SHA1Hex(object);
  // A zlib stream of its own: the header, the object in one piece, the final block and the sum.
  std::string bytes = "\x78\x01" + Deflate(object) + std::string("\x03\x00", 2);
  uint32_t adler = Adler(1, object);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((adler >> shift) & 0xff);
  TRY(Store(id, {bytes}));
  return id;
}

Status ObjectWriter::Store(const std::string& id, const std::vector<std::string_view>& parts) {
  fs::path dir = objects_ / id.substr(0, 2);
  fs::path file = dir / id.substr(2);
  std::error_code ec;
  if (fs::exists(file, ec)) return Ok();
  fs::create_directories(dir, ec);
  if (ec) return Fail("create {}: {}", dir.string(), ec.message());
  // Under the name git gives its own temporary objects, so that its clean-up knows a leftover.
  std::string tmp = (dir / "tmp_obj_XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("create {}: {}", tmp, ErrnoText(errno));
  ScopeExit drop([&] {
    CloseFd(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  });
  for (std::string_view part : parts) TRY(WriteAll(fd, part));
  // Objects are never written to; git makes them read-only. Like git's own loose objects by
  // default they are not synced one by one.
  if (::fchmod(fd, 0444) != 0) return Fail("write {}: {}", tmp, ErrnoText(errno));
  CloseFd(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return Fail("rename {}: {}", file.string(), ErrnoText(errno));
  tmp.clear();
  return Ok();
}

}  // namespace orvane::gitx
