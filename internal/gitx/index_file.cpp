#include "gitx/index_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/scope_exit.h"
#include "textutil/hash.h"

namespace orvane::gitx {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kSum = 20;
constexpr size_t kIDSize = 20;
// From the start of an entry: the file data (40 bytes), the id and the flags.
constexpr size_t kFixed = 40 + kIDSize + 2;
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kNameMask = 0x0fff;
// Cached trees nest as deep as folders do; an index deeper than this is not one git made.
constexpr int kMostDepth = 4096;
// Marks of a file written here, one at an entry each time this much was written since the last.
constexpr size_t kMarkStep = 64 << 10;
// The entries whose files changed about when the file was written that are looked at again
// before its start is copied; after more, the copy ends there.
constexpr size_t kMostRecent = 32;

uint32_t Get32(std::string_view data, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(data.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint16_t Get16(std::string_view data, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(data.data() + at);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void Put32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void Set32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

// git's variable-length number of the path compression of version 4.
bool DecodeVarint(std::string_view data, size_t& at, uint64_t& value) {
  if (at >= data.size()) return false;
  auto c = static_cast<unsigned char>(data[at++]);
  uint64_t v = c & 127;
  while ((c & 128) != 0) {
    v += 1;
    if (v == 0 || (v >> 57) != 0 || at >= data.size()) return false;
    c = static_cast<unsigned char>(data[at++]);
    v = (v << 7) + (c & 127);
  }
  value = v;
  return true;
}

void EncodeVarint(std::string& out, uint64_t v) {
  unsigned char buf[16];
  size_t pos = sizeof(buf) - 1;
  buf[pos] = v & 127;
  while (v >>= 7) buf[--pos] = static_cast<unsigned char>(128 | (--v & 127));
  out.append(reinterpret_cast<const char*>(buf + pos), sizeof(buf) - pos);
}

// The index's order: by path as bytes, then by stage.
int Compare(std::string_view a, int stageA, std::string_view b, int stageB) {
  if (int c = a.compare(b); c != 0) return c;
  return stageA - stageB;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string RawSum(textutil::SHA1Stream& sha) {
  std::string hex = sha.Hex();
  std::string raw(kSum, '\0');
  for (size_t i = 0; i < kSum; ++i) {
    unsigned v = 0;
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    raw[i] = static_cast<char>(v);
  }
  return raw;
}

// The cached trees with the folders of the changed paths marked as changed and a folder that
// is itself one of them dropped, as git does on an add: each node is its name, its count of
// entries (-1 once changed), its count of folders below, and its id while it is valid; the nodes
// in order, each followed by its folders.
class TreeRewrite {
 public:
  TreeRewrite(std::string_view in, const std::set<std::string, std::less<>>& changed)
      : in_(in), changed_(changed) {}

  // Adds the rewritten extension's body to out; false when it is damaged.
  bool Run(std::string& out) { return Node("", true, out, 0) && pos_ == in_.size(); }

 private:
  struct Head {
    std::string_view name;
    int64_t count = 0;
    int64_t folders = 0;
  };

  bool ReadHead(Head& h) {
    size_t nul = in_.find('\0', pos_);
    if (nul == std::string_view::npos) return false;
    h.name = in_.substr(pos_, nul - pos_);
    size_t at = nul + 1;
    size_t nl = in_.find('\n', at);
    if (nl == std::string_view::npos) return false;
    std::string_view line = in_.substr(at, nl - at);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    auto num = [](std::string_view s, int64_t& v) {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      return r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    if (!num(line.substr(0, space), h.count) || !num(line.substr(space + 1), h.folders) || h.count < -1 ||
        h.folders < 0) {
      return false;
    }
    pos_ = nl + 1;
    if (h.count >= 0) {
      if (in_.size() - pos_ < kIDSize) return false;
      pos_ += kIDSize;
    }
    return true;
  }

  bool Skip(int depth) {
    Head h;
    if (depth > kMostDepth || !ReadHead(h)) return false;
    for (int64_t i = 0; i < h.folders; ++i) {
      if (!Skip(depth + 1)) return false;
    }
    return true;
  }

  // Whether a changed path lies under the folder.
  bool Below(const std::string& folder, bool root) const {
    if (root) return !changed_.empty();
    std::string prefix = folder + "/";
    auto it = changed_.lower_bound(prefix);
    return it != changed_.end() && it->starts_with(prefix);
  }

  std::string FolderOf(const std::string& parent, bool root, std::string_view name) const {
    if (root) return {};
    return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
  }

  // Writes the node at pos_ and those below it into out, or nothing when it is one of the
  // changed paths. Nodes on the way to a changed path are written as changed, with the count of
  // the folders kept below them; any other node is copied as it is.
  bool Node(const std::string& parent, bool root, std::string& out, int depth) {
    size_t start = pos_;
    Head h;
    if (depth > kMostDepth || !ReadHead(h)) return false;
    std::string folder = FolderOf(parent, root, h.name);
    if (!root && changed_.contains(folder)) {
      for (int64_t i = 0; i < h.folders; ++i) {
        if (!Skip(depth + 1)) return false;
      }
      return true;
    }
    if (!Below(folder, root)) {
      for (int64_t i = 0; i < h.folders; ++i) {
        if (!Skip(depth + 1)) return false;
      }
      out.append(in_.substr(start, pos_ - start));
      return true;
    }
    // The names below that lead to a change: the next part of each changed path under the
    // folder, and whether that is the changed path itself.
    std::vector<std::pair<std::string_view, bool>> ways;
    std::string prefix = root ? std::string() : folder + "/";
    for (auto it = changed_.lower_bound(prefix); it != changed_.end() && it->starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(*it).substr(prefix.size());
      size_t slash = rest.find('/');
      ways.emplace_back(rest.substr(0, slash), slash == std::string_view::npos);
    }
    // The folders below are walked once: those off the way to a changed path are copied as
    // they are, and the node goes out before them with the count of those kept.
    std::string below;
    int64_t kept = 0;
    for (int64_t i = 0; i < h.folders; ++i) {
      size_t at = pos_;
      Head child;
      if (depth + 1 > kMostDepth || !ReadHead(child)) return false;
      bool gone = false, leads = false;
      for (const auto& [name, exact] : ways) {
        if (name != child.name) continue;
        (exact ? gone : leads) = true;
      }
      if (gone || !leads) {
        for (int64_t k = 0; k < child.folders; ++k) {
          if (!Skip(depth + 2)) return false;
        }
        if (gone) continue;
        below.append(in_.substr(at, pos_ - at));
      } else {
        pos_ = at;
        if (!Node(folder, false, below, depth + 1)) return false;
      }
      ++kept;
    }
    out.append(h.name);
    out += '\0';
    out += fmt::format("-1 {}\n", kept);
    out += below;
    return true;
  }

  std::string_view in_;
  const std::set<std::string, std::less<>>& changed_;
  size_t pos_ = 0;
};

// The entry from its fixed fields and its path.
IndexFile::View Decode(std::string_view d, size_t at, std::string_view path) {
  IndexFile::View v;
  v.path = path;
  v.ctime = {static_cast<time_t>(Get32(d, at)), static_cast<long>(Get32(d, at + 4))};
  v.mtime = {static_cast<time_t>(Get32(d, at + 8)), static_cast<long>(Get32(d, at + 12))};
  v.ino = Get32(d, at + 20);
  v.mode = Get32(d, at + 24);
  v.uid = Get32(d, at + 28);
  v.gid = Get32(d, at + 32);
  v.size = Get32(d, at + 36);
  v.id = d.substr(at + 40, kIDSize);
  uint16_t flags = Get16(d, at + 60);
  v.stage = (flags >> 12) & 3;
  if ((flags & kExtendedFlag) != 0) v.extended = Get16(d, at + kFixed);
  return v;
}

// A range of paths in the index's order for the entries at a path, and for those under it.
std::pair<std::string, std::string> AtRange(std::string_view path) {
  std::string end(path);
  end += '\0';  // the first path after it
  return {std::string(path), std::move(end)};
}

std::pair<std::string, std::string> UnderRange(std::string_view path) {
  std::string first = std::string(path) + "/";
  std::string end = std::string(path) + "0";  // '0' follows '/'
  return {std::move(first), std::move(end)};
}

// Whether paths met in the index's order lie in sorted ranges that do not overlap.
class RangeCursor {
 public:
  RangeCursor(const std::vector<std::pair<std::string, std::string>>& ranges, bool all)
      : ranges_(ranges), all_(all) {}
  bool Covers(std::string_view path) {
    if (all_) return true;
    // Most paths lie before the next range: one comparison tells.
    for (; k_ < ranges_.size(); ++k_) {
      if (path < std::string_view(ranges_[k_].first)) return false;
      if (path < std::string_view(ranges_[k_].second)) return true;
    }
    return false;
  }
  // No range lies ahead.
  bool Done() const { return !all_ && k_ == ranges_.size(); }
  // The range the paths are in or come to next, or none.
  const std::pair<std::string, std::string>* Next() const {
    return all_ || k_ == ranges_.size() ? nullptr : &ranges_[k_];
  }

 private:
  const std::vector<std::pair<std::string, std::string>>& ranges_;
  bool all_;
  size_t k_ = 0;
};

// Reading along a cursor's ranges: once for each range it comes to, in moves on to the last mark
// before the range (markBefore's, if any) where that lies ahead of it. count is the file's.
template <typename Source, typename MarkBefore>
Status SkipToMark(Source& in, const RangeCursor& cursor, const void*& skipped, MarkBefore&& markBefore,
                  int version, uint32_t count) {
  const auto* next = cursor.Next();
  if (!next || next == skipped) return Ok();
  skipped = next;
  const auto* m = markBefore(std::string_view(next->first));
  return m && m->offset > in.Offset() ? in.Resume(m->offset, version, count - m->before) : Ok();
}

void SortRanges(std::vector<std::pair<std::string, std::string>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      if (r.second > merged.back().second) merged.back().second = std::move(r.second);
    } else {
      merged.push_back(std::move(r));
    }
  }
  ranges = std::move(merged);
}

// The file's bytes front to back through a buffer of its own, an entry at a time.
class Reader {
 public:
  struct Raw {
    std::string_view bytes;  // the entry as the file holds it
    std::string_view fixed;  // its file data, mode, id and flags (and the extended flags)
    std::string_view path;   // whole, in version 4 too
    int stage = 0;
    size_t offset = 0;  // in the file
  };

  // size: the file's; sum: the bytes are summed as they are read, for Checksum().
  Reader(int fd, const std::string& name, size_t size, bool sum)
      : fd_(fd), name_(name), end_(size >= kSum ? size - kSum : 0), size_(size), sum_(sum) {
    buf_.resize(kChunk);
  }

  int Version() const { return version_; }
  uint32_t Count() const { return count_; }

  Status Head() {
    if (size_ < kHeader + kSum) return Damaged("not an index");
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail("read {}: {}", name_, ErrnoText(errno));
    at_ = 0;
    b_ = e_ = 0;
    if (!Fill(kHeader)) return Failed("not an index");
    std::string_view d = View();
    if (d.substr(0, 4) != "DIRC") return Damaged("not an index");
    uint32_t version = Get32(d, 4);
    if (version < 2 || version > 4) return Damaged(fmt::format("version {}", version));
    if (size_ > UINT32_MAX) return Damaged("too large");
    version_ = static_cast<int>(version);
    count_ = Get32(d, 8);
    // Each entry takes more than 40 bytes: a count beyond that is damage.
    if (count_ > end_ / 40) return Damaged("entry count");
    left_ = count_;
    b_ += kHeader;
    return Ok();
  }

  // Where the next entry starts in the file.
  size_t Offset() const { return at_ - (e_ - b_); }
  // The entries not read yet.
  uint32_t Left() const { return left_; }

  // Goes on at the entry at offset, with left entries from there on, instead of the header.
  Status Resume(size_t offset, int version, uint32_t left) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return Fail("read {}: {}", name_, ErrnoText(errno));
    at_ = offset;
    b_ = e_ = 0;
    version_ = version;
    count_ = left_ = left;
    return Ok();
  }

  // The next entry into e; false past the last one. e is good until the next call.
  Result<bool> Next(Raw& e) {
    if (left_ == 0) return false;
    e.offset = at_ - (e_ - b_);
    if (!Fill(kFixed)) return Failed("entry");
    uint16_t flags = Get16(View(), 60);
    size_t name = kFixed;
    if ((flags & kExtendedFlag) != 0) {
      if (version_ < 3) return Damaged("extended flags in version 2");
      if (!Fill(kFixed + 2)) return Failed("entry");
      uint16_t ext = Get16(View(), kFixed);
      // Only skip-worktree and intent-to-add are known; anything else is a newer git's.
      if ((ext & ~(IndexFile::kSkipWorktree | IndexFile::kIntentToAdd)) != 0)
        return Damaged("unknown entry flags");
      name += 2;
    }
    size_t length = 0;
    if (version_ == 4) {
      size_t p = name;
      for (size_t k = 0;; ++k) {
        if (k > 10 || !Fill(name + k + 1)) return Failed("path");
        if ((static_cast<unsigned char>(View()[name + k]) & 128) == 0) break;
      }
      uint64_t strip = 0;
      if (!DecodeVarint(View(), p, strip) || strip > path_.size()) return Damaged("path");
      size_t nul = TRY(FindNul(p));
      path_.resize(path_.size() - strip);
      path_.append(View().substr(p, nul - p));
      length = nul + 1;
      e.path = path_;
    } else {
      // The flags hold the path's length unless it is too long for them.
      size_t len = flags & kNameMask;
      if (len == kNameMask) {
        len = TRY(FindNul(name)) - name;
      } else {
        if (!Fill(name + len + 1)) return Failed("path");
        if (View()[name + len] != '\0') return Damaged("path length");
        // A checked read also looks inside the path.
        if (sum_ && View().substr(name, len).find('\0') != std::string_view::npos)
          return Damaged("path length");
      }
      length = (name + len + 8) & ~size_t{7};
      if (!Fill(length)) return Failed("entry");
      e.path = View().substr(name, len);
    }
    if (e.path.empty()) return Damaged("empty path");
    e.bytes = View().substr(0, length);
    e.fixed = View().substr(0, name);
    e.stage = (flags >> 12) & 3;
    b_ += length;
    --left_;
    return true;
  }

  // What follows the entries up to the checksum: the extensions.
  Result<std::string> Rest() {
    std::string rest(View());
    b_ = e_;
    size_t have = rest.size();
    rest.resize(have + (end_ - at_));
    while (at_ < end_) {
      ssize_t n = ::read(fd_, rest.data() + have, end_ - at_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("read {}: {}", name_, n < 0 ? ErrnoText(errno) : "changed while it was read");
      if (sum_) sha_.Update(std::string_view(rest.data() + have, static_cast<size_t>(n)));
      have += static_cast<size_t>(n);
      at_ += static_cast<size_t>(n);
    }
    return rest;
  }

  // The checksum at the end of the file (after Rest), and whether the bytes read sum to it.
  Result<std::pair<std::string, bool>> Checksum() {
    std::string sum(kSum, '\0');
    size_t got = 0;
    while (got < kSum) {
      ssize_t n = ::pread(fd_, sum.data() + got, kSum - got, static_cast<off_t>(end_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("read {}: {}", name_, n < 0 ? ErrnoText(errno) : "changed while it was read");
      got += static_cast<size_t>(n);
    }
    bool match = sum_ && RawSum(sha_) == sum;
    return std::make_pair(std::move(sum), match);
  }

 private:
  static constexpr size_t kChunk = 256 << 10;

  std::string_view View() const { return std::string_view(buf_.data() + b_, e_ - b_); }

  std::unexpected<Error> Damaged(std::string_view what) const { return Fail("{}: {}", name_, what); }
  // A short file is damage; a failed read is reported as such.
  std::unexpected<Error> Failed(std::string_view what) const {
    if (!readError_.empty()) return Fail("read {}: {}", name_, readError_);
    return Damaged(what);
  }

  // At least n bytes from the unread entry's start in the buffer; false when the entries' part of
  // the file ends before.
  bool Fill(size_t n) {
    if (e_ - b_ >= n) return true;
    if (b_ > 0) {
      std::memmove(buf_.data(), buf_.data() + b_, e_ - b_);
      e_ -= b_;
      b_ = 0;
    }
    if (buf_.size() < n) buf_.resize(std::max(n, 2 * buf_.size()));
    while (e_ < n) {
      size_t want = std::min(buf_.size() - e_, end_ - at_);
      if (want == 0) return false;
      ssize_t got = ::read(fd_, buf_.data() + e_, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readError_ = got < 0 ? ErrnoText(errno) : "changed while it was read";
        return false;
      }
      if (sum_) sha_.Update(std::string_view(buf_.data() + e_, static_cast<size_t>(got)));
      e_ += static_cast<size_t>(got);
      at_ += static_cast<size_t>(got);
    }
    return true;
  }

  // The position of the first NUL at or after from, from the unread entry's start.
  Result<size_t> FindNul(size_t from) {
    for (size_t looked = from;;) {
      size_t nul = View().find('\0', looked);
      if (nul != std::string_view::npos) return nul;
      looked = e_ - b_;
      if (!Fill(looked + 1)) return Failed("path");
    }
  }

  int fd_;
  const std::string& name_;
  size_t end_;   // of the entries and extensions: the checksum follows
  size_t size_;  // of the file
  bool sum_;
  textutil::SHA1Stream sha_;
  std::string buf_;
  size_t b_ = 0;  // the unread bytes are buf_[b_, e_)
  size_t e_ = 0;
  size_t at_ = 0;  // in the file, of buf_[e_]
  int version_ = 2;
  uint32_t count_ = 0;
  uint32_t left_ = 0;
  std::string path_;  // version 4: the last entry's path
  std::string readError_;
};

// The new file into fd through one small buffer, summed on the way. Nothing is handed to the disk
// here: the index of a large library is written while the catalogue it names goes to the disk,
// and with ordered data a sync waits for every block allocated before it, so an index handed over
// as it is written would make the catalogue's sync wait for it as well.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), sha_(std::make_unique<textutil::SHA1Stream>()) { buf_.reserve(kBuffer); }

  // Goes on after the first at bytes, already in the file, whose sum is given.
  void From(const textutil::SHA1Stream& sum, off_t at) {
    sha_ = std::make_unique<textutil::SHA1Stream>(sum);
    written_ = at;
  }

  size_t Offset() const { return static_cast<size_t>(written_) + buf_.size(); }

  // The sum of the bytes so far.
  Result<std::shared_ptr<const textutil::SHA1Stream>> Sum() {
    TRY(Flush());
    return std::make_shared<const textutil::SHA1Stream>(*sha_);
  }

  Status Add(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), kBuffer - buf_.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buf_.size() == kBuffer) TRY(Flush());
    }
    return Ok();
  }

  // The n bytes of the file in from offset at on, as they are.
  Status Copy(int in, off_t at, size_t n, const std::string& name) {
    TRY(Flush());
    if (!copy_) copy_ = std::make_unique_for_overwrite<char[]>(kBuffer);
    while (n > 0) {
      ssize_t got = ::pread(in, copy_.get(), std::min(n, kBuffer), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        return Fail("read {}: {}", name, got < 0 ? ErrnoText(errno) : "changed while it was read");
      TRY(Put(std::string_view(copy_.get(), static_cast<size_t>(got))));
      at += got;
      n -= static_cast<size_t>(got);
    }
    return Ok();
  }

  // Writes what is left and the sum.
  Status Finish() {
    TRY(Flush());
    return WriteAll(fd_, RawSum(*sha_));
  }

 private:
  static constexpr size_t kBuffer = 256 << 10;

  Status Flush() {
    TRY(Put(buf_));
    buf_.clear();
    return Ok();
  }

  // Sums and writes bytes that come after those in the buffer.
  Status Put(std::string_view bytes) {
    sha_->Update(bytes);
    TRY(WriteAll(fd_, bytes));
    written_ += static_cast<off_t>(bytes.size());
    return Ok();
  }

  int fd_;
  std::unique_ptr<textutil::SHA1Stream> sha_;
  std::string buf_;
  std::unique_ptr<char[]> copy_;  // for Copy
  off_t written_ = 0;
};

// The first n bytes of in into out, where out stands at its start.
Status CopyStart(int in, int out, size_t n, const std::string& name) {
  loff_t from = 0;
  while (static_cast<size_t>(from) < n) {
    ssize_t got = ::copy_file_range(in, &from, out, nullptr, n - static_cast<size_t>(from), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) continue;
    if (got == 0) return Fail("read {}: changed while it was read", name);
    // Not between these files: through a buffer.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return Fail("copy {}: {}", name, ErrnoText(errno));
    std::string buf(std::min<size_t>(n - static_cast<size_t>(from), 256 << 10), '\0');
    while (static_cast<size_t>(from) < n) {
      ssize_t r = ::pread(in, buf.data(), std::min(buf.size(), n - static_cast<size_t>(from)), from);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Fail("read {}: {}", name, r < 0 ? ErrnoText(errno) : "changed while it was read");
      TRY(WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(r))));
      from += r;
    }
  }
  return Ok();
}

// The extensions after the entries: each with its signature, and its body.
struct Extension {
  std::string_view sig;
  std::string_view body;
};

Status Extensions(std::string_view rest, const std::string& name, std::vector<Extension>& out) {
  size_t at = 0;
  while (at < rest.size()) {
    if (rest.size() - at < 8) return Fail("{}: extension", name);
    std::string_view sig = rest.substr(at, 4);
    uint32_t size = Get32(rest, at + 4);
    if (rest.size() - at - 8 < size) return Fail("{}: extension", name);
    // Lower case first: required of every reader, split and sparse indexes among them.
    if ((sig[0] < 'A' || sig[0] > 'Z') && sig != "TREE" && sig != "REUC")
      return Fail("{}: extension {}", name, sig);
    out.push_back({sig, rest.substr(at + 8, size)});
    at += 8 + size;
  }
  return Ok();
}

}  // namespace

IndexFile::Focus IndexFile::Focus::All() {
  Focus f;
  f.all_ = true;
  return f;
}

void IndexFile::Focus::Under(std::string_view path) {
  ranges_.push_back(AtRange(path));
  ranges_.push_back(UnderRange(path));
  sorted_ = false;
}

void IndexFile::Focus::At(std::string_view path) {
  ranges_.push_back(AtRange(path));
  sorted_ = false;
}

const std::vector<std::pair<std::string, std::string>>& IndexFile::Focus::Ranges() const {
  if (!sorted_) {
    SortRanges(ranges_);
    sorted_ = true;
  }
  return ranges_;
}

// The entries held while a file is read or written.
struct IndexFile::Held {
  std::string data;
  std::string paths;
  std::vector<Item> items;
  // Of a file written here.
  int version = 2;
  uint32_t count = 0;
  std::vector<Mark> marks;
  std::vector<Recent> recent;
  size_t recentEnd = SIZE_MAX;
  time_t recentFrom = 0;

  void Add(std::string_view fixed, std::string_view path) {
    items.push_back({static_cast<uint32_t>(data.size()), static_cast<uint32_t>(paths.size()),
                     static_cast<uint32_t>(path.size())});
    data.append(fixed);
    paths.append(path);
  }
};

void IndexFile::Take(Held&& held) {
  data_ = std::move(held.data);
  paths_ = std::move(held.paths);
  items_ = std::move(held.items);
}

Result<std::unique_ptr<IndexFile>> IndexFile::Load(const std::string& path, const std::string& workTree,
                                                   Focus focus) {
  std::unique_ptr<IndexFile> f(new IndexFile());
  f->path_ = path;
  f->workTree_ = workTree;
  f->focus_ = std::move(focus);
  if (!f->workTree_.empty() && !f->workTree_.ends_with('/')) f->workTree_ += '/';
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Fail("open {}: {}", path, ErrnoText(errno));
    return f;
  }
  ScopeExit close([&] { CloseFd(fd); });
  if (::fstat(fd, &f->stamp_) != 0) return Fail("stat {}: {}", path, ErrnoText(errno));
  f->exists_ = true;
  TRY(f->Read(fd, true));
  return f;
}

Status IndexFile::Read(int fd, bool verify) {
  Reader in(fd, path_, static_cast<size_t>(stamp_.st_size), verify);
  RangeCursor focus(focus_.Ranges(), focus_.all_);
  TRY(in.Head());
  Held held;
  if (focus_.all_) held.items.reserve(in.Count());
  std::string prev;
  int prevStage = 0;
  Reader::Raw e;
  // A file written here is read again only along the focus: from the last mark before each of its
  // parts, and as far as the last.
  const void* skipped = nullptr;
  auto skip = [&] {
    return SkipToMark(
        in, focus, skipped, [&](std::string_view key) { return MarkBefore(key, false); }, version_, count_);
  };
  for (uint32_t i = 0; !(!verify && focus.Done()); ++i) {
    if (!verify) TRY(skip());
    if (!TRY(in.Next(e))) break;
    if (verify) {
      if (i > 0 && Compare(prev, prevStage, e.path, e.stage) >= 0)
        return Fail("{}: entries out of order", path_);
      prev.assign(e.path);
      prevStage = e.stage;
    }
    if (focus.Covers(e.path)) held.Add(e.fixed, e.path);
  }
  if (verify) {
    std::string rest = TRY(in.Rest());
    std::vector<Extension> extensions;
    TRY(Extensions(rest, path_, extensions));
    auto [sum, match] = TRY(in.Checksum());
    if (sum == std::string(kSum, '\0')) return Fail("{}: no checksum", path_);
    if (!match) return Fail("{}: checksum", path_);
    version_ = in.Version();
    count_ = in.Count();
  }
  Take(std::move(held));
  holding_ = true;
  return Ok();
}

Result<bool> IndexFile::HasEntry(int in, std::string_view path, const Mark& limit) const {
  // Between the last mark at or before the path and the next one.
  const Mark* start = nullptr;
  uint32_t end = limit.before;
  for (const auto& m : marks_) {
    if (std::string_view(m.path) > path || m.offset > limit.offset) {
      end = m.before;
      break;
    }
    start = &m;
  }
  if (!start) return false;  // before the first entry
  Reader window(in, path_, static_cast<size_t>(stamp_.st_size), false);
  TRY(window.Resume(start->offset, version_, end - start->before));
  Reader::Raw e;
  while (TRY(window.Next(e))) {
    if (e.path == path) return true;
  }
  return false;
}

const IndexFile::Mark* IndexFile::MarkBefore(std::optional<std::string_view> key, bool copied) const {
  size_t barrier = SIZE_MAX;
  if (copied) {
    // An entry that may be racy is written otherwise if its file changed: the part copied ends
    // before the first such, and before entries not looked at.
    barrier = recentEnd_;
    for (const auto& r : recent_) {
      if (r.offset >= barrier) break;
      if (Racy(Decode(r.fixed, 0, r.path))) {
        barrier = r.offset;
        break;
      }
    }
  }
  const Mark* found = nullptr;
  for (const auto& m : marks_) {
    if (m.offset > barrier || (key && std::string_view(m.path) >= *key)) break;
    found = &m;
  }
  return found;
}

std::pair<std::vector<IndexFile::Mark>::const_iterator, std::vector<IndexFile::Mark>::const_iterator>
IndexFile::MarksAhead(size_t at, std::optional<std::string_view> key) const {
  size_t barrier = recentEnd_;
  for (const auto& r : recent_) {
    if (r.offset >= at) {
      barrier = std::min(barrier, r.offset);
      break;
    }
  }
  auto first = std::upper_bound(marks_.begin(), marks_.end(), at,
                                [](size_t offset, const Mark& m) { return offset < m.offset; });
  auto last = first;
  while (last != marks_.end() && last->offset <= barrier && (!key || std::string_view(last->path) < *key))
    ++last;
  return {first, last};
}

void IndexFile::Release() {
  Take(Held{});
  holding_ = false;
}

Status IndexFile::Hold(Focus focus) {
  focus_ = std::move(focus);
  Release();
  if (!exists_) return Current() ? Ok() : Fail("{}: written by another program meanwhile", path_);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path_, ErrnoText(errno));
  ScopeExit close([&] { CloseFd(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat {}: {}", path_, ErrnoText(errno));
  if (!SameStamp(st, stamp_)) return Fail("{}: written by another program meanwhile", path_);
  // The bytes are those checked or written here, as the stamp tells: they need no second sum.
  return Read(fd, false);
}

bool IndexFile::StillMatches(const View& v) const {
  std::string file = workTree_ + std::string(v.path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return true;  // gone: git sees that by itself
  bool same = static_cast<uint32_t>(st.st_size) == v.size && static_cast<uint32_t>(st.st_ino) == v.ino &&
              st.st_mtim.tv_sec == v.mtime.tv_sec && st.st_mtim.tv_nsec == v.mtime.tv_nsec &&
              st.st_ctim.tv_sec == v.ctime.tv_sec && st.st_ctim.tv_nsec == v.ctime.tv_nsec;
  if (!same) return true;  // its data differ already: git reads it anyway
  std::string content;
  if (S_ISLNK(st.st_mode)) {
    content.resize(static_cast<size_t>(st.st_size) + 1);
    ssize_t n = ::readlink(file.c_str(), content.data(), content.size());
    if (n < 0) return false;
    content.resize(static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    auto read = ReadFile(file);
    if (!read) return false;
    content = std::move(*read);
  } else {
    return false;
  }
  textutil::SHA1Stream sha;
  sha.Update(textutil::GitBlobHeader(content.size()));
  sha.Update(content);
  return RawSum(sha) == v.id;
}

bool IndexFile::StatFile(struct stat& st) const { return ::stat(path_.c_str(), &st) == 0; }

bool IndexFile::Current() const {
  struct stat now {};
  bool exists = StatFile(now);
  if (exists != exists_) return false;
  return !exists || SameStamp(now, stamp_);
}

int IndexFile::StageOf(size_t i) const { return (Get16(data_, items_[i].offset + 60) >> 12) & 3; }

IndexFile::View IndexFile::At(size_t i) const { return Decode(data_, items_[i].offset, PathOf(i)); }

std::string_view IndexFile::FixedOf(size_t i) const {
  size_t at = items_[i].offset;
  bool extended = (Get16(data_, at + 60) & kExtendedFlag) != 0;
  return std::string_view(data_).substr(at, kFixed + (extended ? 2 : 0));
}

size_t IndexFile::LowerBound(std::string_view path, int stage) const {
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = PathOf(mid).compare(path);
    if (c == 0) c = StageOf(mid) - stage;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::optional<IndexFile::View> IndexFile::Find(std::string_view path, int stage) const {
  size_t i = LowerBound(path, stage);
  if (i < items_.size() && PathOf(i) == path) {
    View v = At(i);
    if (v.stage == stage) return v;
  }
  return std::nullopt;
}

std::pair<size_t, size_t> IndexFile::Exact(std::string_view path) const {
  size_t first = LowerBound(path, 0);
  size_t last = first;
  while (last < items_.size() && PathOf(last) == path) ++last;
  return {first, last};
}

std::pair<size_t, size_t> IndexFile::Below(std::string_view path) const {
  std::string prefix = std::string(path) + "/";
  size_t first = LowerBound(prefix, 0);
  size_t last = first;
  while (last < items_.size() && PathOf(last).starts_with(prefix)) ++last;
  return {first, last};
}

std::optional<std::string> RawID(std::string_view hex) {
  if (hex.size() != 2 * kIDSize) return std::nullopt;
  std::string raw(kIDSize, '\0');
  for (size_t i = 0; i < kIDSize; ++i) {
    unsigned v = 0;
    if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16).ec != std::errc())
      return std::nullopt;
    raw[i] = static_cast<char>(v);
  }
  return raw;
}

namespace {

// The entries to place in the index's order, each path once; an entry without a path or a
// whole id is refused.
Status SortPlaced(std::vector<IndexFile::Entry>& placed) {
  using Entry = IndexFile::Entry;
  for (const auto& e : placed) {
    if (e.path.empty() || (e.id.size() != kIDSize && !(e.placed && e.id.empty())))
      return Fail("index entry {}", e.path);
  }
  std::sort(placed.begin(), placed.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  placed.erase(std::unique(placed.begin(), placed.end(),
                           [](const Entry& a, const Entry& b) { return a.path == b.path; }),
               placed.end());
  return Ok();
}

// The fixed fields of a new entry: its file data, mode, id and flags.
void AppendFixed(std::string& to, const IndexFile::Entry& e) {
  auto t = [&](const struct timespec& ts) {
    Put32(to, static_cast<uint32_t>(ts.tv_sec));
    Put32(to, static_cast<uint32_t>(ts.tv_nsec));
  };
  if (e.stamp) {
    const struct stat& st = *e.stamp;
    t(st.st_ctim);
    t(st.st_mtim);
    Put32(to, static_cast<uint32_t>(st.st_dev));
    Put32(to, static_cast<uint32_t>(st.st_ino));
    Put32(to, e.mode);
    Put32(to, st.st_uid);
    Put32(to, st.st_gid);
    Put32(to, static_cast<uint32_t>(st.st_size));
  } else {
    to.append(24, '\0');
    Put32(to, e.mode);
    to.append(12, '\0');
  }
  to.append(e.id);
  uint16_t flags = static_cast<uint16_t>(std::min<size_t>(e.path.size(), kNameMask));
  if (e.skipWorktree) flags |= kExtendedFlag;
  Put16(to, flags);
  if (e.skipWorktree) Put16(to, IndexFile::kSkipWorktree);
}

}  // namespace

// Entries whose file changed in the same second as the index was last written may have changed
// again after it without their file data showing it: copied into a file written later, they
// would be trusted. As git does, the content of such a file whose data still match is read, and
// an entry it no longer matches is marked for git to read (a size of 0).
bool IndexFile::Racy(const View& v) const {
  if (!exists_ || workTree_.empty()) return false;
  if (v.mtime.tv_sec < stamp_.st_mtim.tv_sec || v.size == 0) return false;
  if ((v.extended & kSkipWorktree) != 0 || v.stage != 0) return false;
  return !StillMatches(v);
}

Status IndexFile::Update(const std::vector<std::string>& removed, std::vector<Entry> placed, Keep keep) {
  TRY(SortPlaced(placed));
  // Whoever creates the lock file owns the index until it is renamed into place.
  std::string lock = path_ + ".lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("lock {}: {}", lock, ErrnoText(errno));
  bool locked = true;
  int in = -1;
  ScopeExit release([&] {
    CloseFd(in);
    CloseFd(fd);
    if (locked) ::unlink(lock.c_str());
  });
  auto meanwhile = [&] { return Fail("{}: written by another program meanwhile", path_); };
  if (exists_) {
    // The file read here, unless another program replaced it since: git replaces it whole, so
    // what this descriptor reads stays the file of that stamp.
    in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno == ENOENT ? meanwhile() : Fail("open {}: {}", path_, ErrnoText(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) return Fail("stat {}: {}", path_, ErrnoText(errno));
    if (!SameStamp(st, stamp_)) return meanwhile();
  } else if (!Current()) {
    return meanwhile();
  }
  Held held;
  TRY(Write(in, fd, removed, placed, keep == Keep::Bytes, held));
  if (::close(fd) != 0) {
    fd = -1;
    return Fail("write {}: {}", lock, ErrnoText(errno));
  }
  fd = -1;
  if (::rename(lock.c_str(), path_.c_str()) != 0) return Fail("rename {}: {}", lock, ErrnoText(errno));
  // The old file's blocks are freed as its last descriptor closes: about 10 ms for a library's
  // index on a file system that discards them, which the commit need not wait for.
  CloseLater(std::exchange(in, -1));
  locked = false;
  exists_ = StatFile(stamp_);
  if (!exists_) stamp_ = {};
  version_ = held.version;
  count_ = held.count;
  marks_ = std::move(held.marks);
  recent_ = std::move(held.recent);
  recentEnd_ = held.recentEnd;
  recentFrom_ = held.recentFrom;
  holding_ = keep == Keep::Bytes;
  Take(std::move(held));
  return Ok();
}

// Writes an update's entries in order through out: each kept entry as the old file holds it
// where it can, each placed one encoded; with the marks along what it writes, the entries whose
// files changed about when it is written, and the focus's entries held.
class IndexFile::EntryWriter {
 public:
  EntryWriter(Writer& out, Held& held, RangeCursor focus, bool hold, uint32_t written)
      : out_(out),
        held_(held),
        focus_(std::move(focus)),
        hold_(hold),
        marking_(held.version != 4),
        // A second early, for a clock that lags the one the file is stamped by.
        recentFrom_(static_cast<time_t>(::time(nullptr)) - 1),
        written_(written) {
    held_.recentFrom = recentFrom_;
  }

  // An entry of the old file, racy when its file may have changed unseen since.
  Status WriteOld(const Reader::Raw& e, bool racy) {
    TRY(Begin(e.path));
    if (!racy && (held_.version != 4 || chained_)) {
      TRY(out_.Add(e.bytes));
      Wrote(e.fixed, e.path);
    } else {
      made_.assign(e.fixed);
      if (racy) Set32(made_.data() + 36, 0);
      if (held_.version == 4 && !chained_) {
        EncodeName(made_, e.path);
      } else {
        made_.append(e.bytes.substr(e.fixed.size()));
      }
      TRY(out_.Add(made_));
      Wrote(std::string_view(made_).substr(0, e.fixed.size()), e.path);
    }
    chained_ = true;
    return Ok();
  }
  Status WriteNew(const Entry& e) {
    TRY(Begin(e.path));
    made_.clear();
    if (e.placed) {
      // Asked for before the entry is made: a failure returns from the middle of no initialiser.
      Placed placed = TRY(e.placed());
      if (placed.id.size() != kIDSize || (!e.id.empty() && e.id != placed.id))
        return Fail("index entry {}: placed as another blob", e.path);
      Entry now{.path = e.path,
                .mode = e.mode,
                .id = std::move(placed.id),
                .stamp = placed.stamp,
                .skipWorktree = e.skipWorktree};
      AppendFixed(made_, now);
    } else {
      AppendFixed(made_, e);
    }
    size_t fixed = made_.size();
    EncodeName(made_, e.path);
    TRY(out_.Add(made_));
    Wrote(std::string_view(made_).substr(0, fixed), e.path);
    chained_ = false;
    return Ok();
  }
  // An entry of the old file is left out.
  void Skipped() { chained_ = false; }
  // n entries of the old file were copied as they are, at a stretch.
  void Copied(uint32_t n) {
    written_ += n;
    chained_ = true;
  }
  uint32_t Written() const { return written_; }
  // The entries from recentFrom() on changed about when the file is written.
  time_t RecentFrom() const { return recentFrom_; }
  // The start of the next range of paths held, or none; an entry at or past it may be one.
  std::optional<std::string_view> NextHeld() const {
    if (!hold_) return std::nullopt;
    const auto* next = focus_.Next();
    if (next) return std::string_view(next->first);
    // All of them, or none left.
    return focus_.Done() ? std::nullopt : std::optional<std::string_view>(std::string_view());
  }

 private:
  Status Begin(std::string_view path) {
    at_ = out_.Offset();
    if (marking_ && (held_.marks.empty() || at_ - held_.marks.back().offset >= kMarkStep)) {
      auto sum = TRY(out_.Sum());
      held_.marks.push_back({at_, written_, std::string(path), std::move(sum)});
    }
    return Ok();
  }
  // Each entry written: counted, held when in focus, and the path before the next.
  void Wrote(std::string_view fixed, std::string_view path) {
    if (hold_ && focus_.Covers(path)) held_.Add(fixed, path);
    if (marking_ && held_.recentEnd == SIZE_MAX && static_cast<time_t>(Get32(fixed, 8)) >= recentFrom_) {
      if (held_.recent.size() < kMostRecent) {
        held_.recent.push_back({at_, std::string(fixed), std::string(path)});
      } else {
        held_.recentEnd = at_;
      }
    }
    if (held_.version == 4) prevPath_.assign(path);
    ++written_;
  }
  // The path after the fixed fields at the start of to: version 4 writes what it shares with the
  // one before, the others the whole path padded to eight bytes.
  void EncodeName(std::string& to, std::string_view path) const {
    if (held_.version == 4) {
      size_t common = 0;
      size_t n = std::min(prevPath_.size(), path.size());
      while (common < n && prevPath_[common] == path[common]) ++common;
      EncodeVarint(to, prevPath_.size() - common);
      to.append(path.substr(common));
      to += '\0';
    } else {
      to.append(path);
      size_t len = to.size();
      to.append(((len + 8) & ~size_t{7}) - len, '\0');
    }
  }

  Writer& out_;
  Held& held_;
  RangeCursor focus_;
  const bool hold_;
  const bool marking_;  // none in version 4, whose entries lean on the one before
  const time_t recentFrom_;
  uint32_t written_;
  size_t at_ = 0;  // of the entry being written
  // Version 4 writes each path as what it shares with the one before: an entry kept after one
  // that is not written as the file held it is encoded again.
  std::string prevPath_;
  bool chained_ = true;  // the entry before this one in the old file was the last one written
  std::string made_;
};

namespace {

// What an update takes away as sorted ranges of paths: the gone paths and all under them, and the
// files where the placed entries' folders are (a file that became a folder).
std::vector<std::pair<std::string, std::string>> DropRanges(const std::set<std::string, std::less<>>& gone,
                                                            const std::vector<IndexFile::Entry>& placed) {
  std::vector<std::pair<std::string, std::string>> drop;
  for (const auto& p : gone) {
    drop.push_back(AtRange(p));
    drop.push_back(UnderRange(p));
  }
  for (const auto& e : placed) {
    for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      drop.push_back(AtRange(std::string_view(e.path).substr(0, slash)));
  }
  SortRanges(drop);
  return drop;
}

// The extensions kept, to follow the entries: the record of resolved conflicts as it is, the
// cached trees marked changed along the gone paths.
Result<std::string> KeptExtensions(std::string_view rest, const std::string& name,
                                   const std::set<std::string, std::less<>>& gone) {
  std::vector<Extension> extensions;
  TRY(Extensions(rest, name, extensions));
  std::string out, body;
  for (const auto& ext : extensions) {
    body.clear();
    if (ext.sig == "REUC") {
      body.assign(ext.body);
    } else if (ext.sig == "TREE") {
      // Damaged cached trees are left out, as git makes them again.
      if (!TreeRewrite(ext.body, gone).Run(body)) continue;
    } else {
      continue;
    }
    out.append(ext.sig);
    Put32(out, static_cast<uint32_t>(body.size()));
    out.append(body);
  }
  return out;
}

}  // namespace

Result<const IndexFile::Mark*> IndexFile::CopyFrom(int in, const std::set<std::string, std::less<>>& gone,
                                                   const std::vector<Entry>& placed, bool hold) const {
  std::optional<std::string_view> key;
  if (!gone.empty()) key = *gone.begin();
  const auto& ranges = focus_.Ranges();
  if (hold && !holding_ && !ranges.empty() && (!key || std::string_view(ranges.front().first) < *key))
    key = ranges.front().first;
  const Mark* from = MarkBefore(key, true);
  // A file where a placed entry's folder is goes too: seldom there, and looked for in the part of
  // the file that would hold it.
  for (const auto& e : placed) {
    for (size_t slash = e.path.find('/'); from && slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      std::string_view folder = std::string_view(e.path).substr(0, slash);
      if (folder < std::string_view(from->path) && TRY(HasEntry(in, folder, *from))) from = nullptr;
    }
  }
  return from;
}

Result<uint32_t> IndexFile::CountKept(int in, const Mark* from,
                                      const std::vector<std::pair<std::string, std::string>>& drop) const {
  Reader first(in, path_, exists_ ? static_cast<size_t>(stamp_.st_size) : 0, false);
  if (from) {
    TRY(first.Resume(from->offset, version_, count_ - from->before));
  } else {
    TRY(first.Head());
  }
  RangeCursor going(drop, false);
  uint32_t dropped = 0;
  Reader::Raw e;
  // Along the ranges only, from the last mark before each.
  const void* skipped = nullptr;
  while (!going.Done()) {
    TRY(SkipToMark(
        first, going, skipped, [&](std::string_view key) { return MarkBefore(key, false); }, version_,
        count_));
    if (!TRY(first.Next(e))) break;
    dropped += going.Covers(e.path) ? 1 : 0;
  }
  return count_ - dropped;
}

Status IndexFile::Write(int in, int fd, const std::vector<std::string>& removed,
                        const std::vector<Entry>& placed, bool hold, Held& held) {
  // What goes: the removed paths and all under them; for each placed entry its path in any stage
  // and whatever is under it (a folder that became a file), and the files where its folders are.
  std::set<std::string, std::less<>> gone(removed.begin(), removed.end());
  for (const auto& e : placed) gone.insert(e.path);
  const auto drop = DropRanges(gone, placed);
  bool extended = false;
  for (const auto& e : placed) extended = extended || e.skipWorktree;
  held.version = version_ == 2 && extended ? 3 : version_;

  // The part of the file before every change may be copied as it is, sum included, from the last
  // mark before it of the file as written here (there are none in version 4). The entries held
  // from that part are those held now, when they are the focus's.
  const Mark* from = nullptr;
  if (in >= 0 && held.version == version_ && !(hold && focus_.all_))
    from = TRY(CopyFrom(in, gone, placed, hold));
  // The count comes first in the file: the entries that go are counted in a first pass, which
  // ends past the last of them.
  uint32_t count = static_cast<uint32_t>(placed.size());
  if (in >= 0) {
    count += TRY(CountKept(in, from, drop));
    // Another count is another header: nothing is left as it was.
    if (from && count != count_) from = nullptr;
  }
  held.count = count;

  Writer out(fd);
  Reader old(in, path_, exists_ ? static_cast<size_t>(stamp_.st_size) : 0, false);
  if (from) {
    TRY(CopyStart(in, fd, from->offset, path_));
    out.From(*from->sum, static_cast<off_t>(from->offset));
    for (const auto& m : marks_) {
      if (m.offset > from->offset) break;
      held.marks.push_back(m);
    }
    for (const auto& r : recent_) {
      if (r.offset >= from->offset) break;
      held.recent.push_back(r);
    }
    if (hold) {
      for (size_t i = 0; i < items_.size() && PathOf(i) < std::string_view(from->path); ++i)
        held.Add(FixedOf(i), PathOf(i));
    }
    TRY(old.Resume(from->offset, version_, count_ - from->before));
  } else {
    std::string head("DIRC", 4);
    Put32(head, static_cast<uint32_t>(held.version));
    Put32(head, count);
    TRY(out.Add(head));
    if (in >= 0) TRY(old.Head());
  }

  EntryWriter entries(out, held, RangeCursor(focus_.Ranges(), focus_.all_), hold, from ? from->before : 0);
  size_t next = 0;  // into placed
  std::string rest;
  if (in >= 0) {
    RangeCursor going(drop, false);
    Reader::Raw e;
    // Between the changes, the entries of a file written here are copied as they are, from mark to
    // mark, unread: only those about the changes are read one by one. A stretch ends before the
    // next change, the next entry held, and the next entry that changed about when the old file
    // was written (it may be racy now, or recent still). Should the clock have gone back since,
    // every entry is read.
    const bool stretches =
        held.version == version_ && !marks_.empty() && recentFrom_ > 0 && entries.RecentFrom() >= recentFrom_;
    size_t nextTry = 0;  // no stretch can begin before
    while (true) {
      if (stretches && old.Offset() >= nextTry) {
        size_t at = old.Offset();
        std::optional<std::string_view> key;
        auto before = [&](std::string_view k) {
          if (!key || k < *key) key = k;
        };
        if (const auto* r = going.Next()) before(r->first);
        if (next < placed.size()) before(placed[next].path);
        if (auto h = entries.NextHeld()) before(*h);
        auto [first, last] = MarksAhead(at, key);
        nextTry = first == marks_.end() ? SIZE_MAX : first->offset;
        if (last != first) {
          uint32_t readBefore = count_ - old.Left();
          for (auto m = first; m != last; ++m) {
            size_t from = m == first ? at : std::prev(m)->offset;
            TRY(out.Copy(in, static_cast<off_t>(from), m->offset - from, path_));
            entries.Copied(m->before - (m == first ? readBefore : std::prev(m)->before));
            auto sum = TRY(out.Sum());
            held.marks.push_back({out.Offset(), entries.Written(), m->path, std::move(sum)});
          }
          const Mark& to = *std::prev(last);
          TRY(old.Resume(to.offset, version_, count_ - to.before));
          nextTry = last == marks_.end() ? SIZE_MAX : last->offset;
        }
      }
      if (!TRY(old.Next(e))) break;
      if (going.Covers(e.path)) {
        entries.Skipped();
        continue;
      }
      // Placed entries that sort before this one.
      while (next < placed.size() && Compare(placed[next].path, 0, e.path, e.stage) < 0)
        TRY(entries.WriteNew(placed[next++]));
      bool racy = exists_ && static_cast<time_t>(Get32(e.fixed, 8)) >= stamp_.st_mtim.tv_sec &&
                  Racy(Decode(e.fixed, 0, e.path));
      TRY(entries.WriteOld(e, racy));
    }
    rest = TRY(old.Rest());
  }
  // Made before the last entries, which may wait for their file to be in place.
  std::string extensions = TRY(KeptExtensions(rest, path_, gone));
  while (next < placed.size()) TRY(entries.WriteNew(placed[next++]));
  if (entries.Written() != count) return Fail("{}: changed while it was read", path_);
  TRY(out.Add(extensions));
  return out.Finish();
}

}  // namespace orvane::gitx
