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

// The bytes of the file being written, as the pieces it is made of: ranges of the file as it
// was, and bytes made for it. The file is written from them, and the bytes in memory are then
// moved into their new places where they are, without a second buffer of the file's size.
class Layout {
 public:
  struct Piece {
    bool old = false;
    size_t at = 0;  // into the old bytes, or into Fresh()
    size_t size = 0;
  };

  void Old(size_t at, size_t n) {
    if (n == 0) return;
    if (!pieces_.empty() && pieces_.back().old && pieces_.back().at + pieces_.back().size == at) {
      pieces_.back().size += n;
    } else {
      pieces_.push_back({true, at, n});
    }
    size_ += n;
  }
  // Bytes made for the file go through Fresh(): what is appended to it since the last call
  // becomes a piece with Made().
  std::string& Fresh() { return fresh_; }
  const std::string& Fresh() const { return fresh_; }
  void Made() {
    size_t n = fresh_.size() - made_;
    if (n == 0) return;
    if (!pieces_.empty() && !pieces_.back().old && pieces_.back().at + pieces_.back().size == made_) {
      pieces_.back().size += n;
    } else {
      pieces_.push_back({false, made_, n});
    }
    made_ = fresh_.size();
    size_ += n;
  }
  void New(std::string_view bytes) {
    fresh_.append(bytes);
    Made();
  }
  size_t Size() const { return size_; }
  const std::vector<Piece>& Pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
  std::string fresh_;
  size_t made_ = 0;
  size_t size_ = 0;
};

// The cached trees with the folders of the changed paths marked as changed and a folder that
// is itself one of them dropped, as git does on an add: each node is its name, its count of
// entries (-1 once changed), its count of folders below, and its id while it is valid; the nodes
// in order, each followed by its folders.
class TreeRewrite {
 public:
  // in starts at base in the old bytes.
  TreeRewrite(std::string_view in, size_t base, const std::set<std::string, std::less<>>& changed)
      : in_(in), base_(base), changed_(changed) {}

  // Adds the rewritten extension's body to out; false when it is damaged.
  bool Run(Layout& out) { return Node("", true, out, 0) && pos_ == in_.size(); }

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
  bool Node(const std::string& parent, bool root, Layout& out, int depth) {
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
      out.Old(base_ + start, pos_ - start);
      return true;
    }
    // The folders kept below are counted first, so that the node goes out before them without a
    // second buffer.
    size_t children = pos_;
    int64_t kept = 0;
    for (int64_t i = 0; i < h.folders; ++i) {
      size_t at = pos_;
      Head child;
      if (!ReadHead(child)) return false;
      if (!changed_.contains(FolderOf(folder, false, child.name))) ++kept;
      pos_ = at;
      if (!Skip(depth + 1)) return false;
    }
    pos_ = children;
    out.Fresh().append(h.name);
    out.Fresh() += '\0';
    out.Fresh() += fmt::format("-1 {}\n", kept);
    out.Made();
    for (int64_t i = 0; i < h.folders; ++i) {
      if (!Node(folder, false, out, depth + 1)) return false;
    }
    return true;
  }

  std::string_view in_;
  size_t base_;
  const std::set<std::string, std::less<>>& changed_;
  size_t pos_ = 0;
};

void Rebuild(std::string& data, const Layout& out) {
  // Each old piece moves to its new place; the pieces keep their order, so those that move
  // towards the start are moved first, from the start on, and those that move towards the end
  // after them, from the end on: neither overwrites a piece before it has moved. Should a file
  // ever lay its pieces out of order, the new bytes are put together afresh.
  const auto& pieces = out.Pieces();
  std::vector<size_t> to(pieces.size());
  size_t at = 0;
  size_t lastOld = 0;
  bool ordered = true;
  for (size_t k = 0; k < pieces.size(); ++k) {
    to[k] = at;
    at += pieces[k].size;
    if (pieces[k].old) {
      ordered = ordered && pieces[k].at >= lastOld;
      lastOld = pieces[k].at + pieces[k].size;
    }
  }
  const std::string& fresh = out.Fresh();
  if (!ordered) {
    std::string made;
    made.reserve(at);
    for (const auto& p : pieces) made.append(std::string_view(p.old ? data : fresh).substr(p.at, p.size));
    data = std::move(made);
    return;
  }
  if (at > data.size()) data.resize(at);
  char* d = data.data();
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].old && to[k] < pieces[k].at) std::memmove(d + to[k], d + pieces[k].at, pieces[k].size);
  }
  for (size_t k = pieces.size(); k-- > 0;) {
    if (pieces[k].old && to[k] > pieces[k].at) std::memmove(d + to[k], d + pieces[k].at, pieces[k].size);
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (!pieces[k].old) std::memcpy(d + to[k], fresh.data() + pieces[k].at, pieces[k].size);
  }
  data.resize(at);
}

Status ReadBytes(int fd, const std::string& path, size_t size, std::string& data) {
  // Room for the file to grow by a good many entries before an update needs other memory.
  data.clear();
  data.reserve(size + size / 8 + (64 << 10));
  data.resize(size);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read {}: {}", path, ErrnoText(errno));
    if (n == 0) return Fail("read {}: changed while it was read", path);
    got += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<IndexFile>> IndexFile::Load(const std::string& path, const std::string& workTree) {
  std::unique_ptr<IndexFile> f(new IndexFile());
  f->path_ = path;
  f->workTree_ = workTree;
  if (!f->workTree_.empty() && !f->workTree_.ends_with('/')) f->workTree_ += '/';
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Fail("open {}: {}", path, ErrnoText(errno));
    return f;
  }
  ScopeExit close([&] { CloseFd(fd); });
  if (::fstat(fd, &f->stamp_) != 0) return Fail("stat {}: {}", path, ErrnoText(errno));
  f->exists_ = true;
  TRY(ReadBytes(fd, path, static_cast<size_t>(f->stamp_.st_size), f->data_));
  TRY(f->Parse(true));
  return f;
}

void IndexFile::Release() {
  if (!exists_) return;
  data_ = std::string();
  paths_ = std::string();
  items_ = std::vector<Item>();
  extensions_.clear();
  released_ = true;
}

Status IndexFile::Reread() {
  if (!released_) return Ok();
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path_, ErrnoText(errno));
  ScopeExit close([&] { CloseFd(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat {}: {}", path_, ErrnoText(errno));
  if (!SameStamp(st, stamp_)) return Fail("{}: written by another program meanwhile", path_);
  TRY(ReadBytes(fd, path_, static_cast<size_t>(st.st_size), data_));
  // The bytes are those written here, as the stamp tells: taking them apart cannot fail, and
  // they need no second sum.
  TRY(Parse(false));
  released_ = false;
  return Ok();
}

Status IndexFile::Parse(bool verify) {
  items_.clear();
  paths_.clear();
  extensions_.clear();
  std::string_view d = data_;
  auto damaged = [&](std::string_view what) { return Fail("{}: {}", path_, what); };
  if (d.size() < kHeader + kSum || d.substr(0, 4) != "DIRC") return damaged("not an index");
  uint32_t version = Get32(d, 4);
  if (version < 2 || version > 4) return damaged(fmt::format("version {}", version));
  version_ = static_cast<int>(version);
  if (d.size() > UINT32_MAX) return damaged("too large");
  std::string_view sum = d.substr(d.size() - kSum);
  if (sum == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", kSum))
    return damaged("no checksum");
  if (verify) {
    textutil::SHA1Stream sha;
    sha.Update(d.substr(0, d.size() - kSum));
    if (RawSum(sha) != sum) return damaged("checksum");
  }
  const size_t end = d.size() - kSum;
  uint32_t count = Get32(d, 8);
  // Each entry takes more than 40 bytes: a count beyond that is damage, not a reason to reserve.
  if (count > end / 40) return damaged("entry count");
  items_.reserve(count);
  if (version_ == 4) paths_.reserve(static_cast<size_t>(count) * 64);
  // Version 4 keeps each path as what it shares with the one before and the rest: the paths are
  // put together in paths_ first, and the views taken once it no longer moves.
  std::vector<std::pair<size_t, size_t>> spans;
  size_t prevAt = 0, prevLen = 0;
  size_t at = kHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < kFixed) return damaged("entry");
    uint16_t flags = Get16(d, at + 60);
    size_t name = at + kFixed;
    if ((flags & kExtendedFlag) != 0) {
      if (version_ < 3) return damaged("extended flags in version 2");
      if (end - name < 2) return damaged("entry");
      uint16_t ext = Get16(d, name);
      // Only skip-worktree and intent-to-add are known; anything else is a newer git's.
      if ((ext & ~(kSkipWorktree | kIntentToAdd)) != 0) return damaged("unknown entry flags");
      name += 2;
    }
    Item item;
    item.offset = static_cast<uint32_t>(at);
    if (version_ == 4) {
      uint64_t strip = 0;
      size_t p = name;
      if (!DecodeVarint(d, p, strip) || strip > prevLen) return damaged("path");
      size_t nul = d.find('\0', p);
      if (nul == std::string_view::npos || nul >= end) return damaged("path");
      size_t start = paths_.size();
      paths_.append(paths_, prevAt, prevLen - strip);
      paths_.append(d.substr(p, nul - p));
      spans.emplace_back(start, paths_.size() - start);
      prevAt = start;
      prevLen = paths_.size() - start;
      item.length = static_cast<uint32_t>(nul + 1 - at);
      at = nul + 1;
    } else {
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return damaged("path");
      size_t len = nul - name;
      if ((flags & kNameMask) != kNameMask && len != (flags & kNameMask)) return damaged("path length");
      item.path = d.substr(name, len);
      size_t size = ((name - at) + len + 8) & ~size_t{7};
      if (end - at < size) return damaged("entry");
      item.length = static_cast<uint32_t>(size);
      at += size;
    }
    items_.push_back(item);
  }
  if (version_ == 4) {
    for (size_t i = 0; i < items_.size(); ++i)
      items_[i].path = std::string_view(paths_).substr(spans[i].first, spans[i].second);
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].path.empty()) return damaged("empty path");
    if (i > 0 && Compare(items_[i - 1].path, StageOf(i - 1), items_[i].path, StageOf(i)) >= 0)
      return damaged("entries out of order");
  }
  while (at < end) {
    if (end - at < 8) return damaged("extension");
    std::string_view sig = d.substr(at, 4);
    uint32_t size = Get32(d, at + 4);
    if (end - at - 8 < size) return damaged("extension");
    if (sig == "TREE") {
      // Damaged cached trees are left out, as git makes them again.
      Layout scratch;
      if (TreeRewrite(d.substr(at + 8, size), at + 8, {}).Run(scratch))
        extensions_.push_back({true, at, size});
    } else if (sig == "REUC") {
      extensions_.push_back({false, at, size});
    } else if (sig[0] < 'A' || sig[0] > 'Z') {
      // Required of every reader: split and sparse indexes among them.
      return damaged(fmt::format("extension {}", sig));
    }
    at += 8 + size;
  }
  return Ok();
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
  sha.Update(fmt::format("blob {}", content.size()));
  sha.Update(std::string_view("\0", 1));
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

IndexFile::View IndexFile::At(size_t i) const {
  const Item& item = items_[i];
  std::string_view d = data_;
  size_t at = item.offset;
  View v;
  v.path = item.path;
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

size_t IndexFile::LowerBound(std::string_view path, int stage) const {
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = items_[mid].path.compare(path);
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
  if (i < items_.size() && items_[i].path == path) {
    View v = At(i);
    if (v.stage == stage) return v;
  }
  return std::nullopt;
}

std::pair<size_t, size_t> IndexFile::Exact(std::string_view path) const {
  size_t first = LowerBound(path, 0);
  size_t last = first;
  while (last < items_.size() && items_[last].path == path) ++last;
  return {first, last};
}

std::pair<size_t, size_t> IndexFile::Below(std::string_view path) const {
  std::string prefix = std::string(path) + "/";
  size_t first = LowerBound(prefix, 0);
  size_t last = first;
  while (last < items_.size() && items_[last].path.starts_with(prefix)) ++last;
  return {first, last};
}

namespace {

// The entries to place in the index's order, each path once; an entry without a path or a
// whole id is refused.
Status SortPlaced(std::vector<IndexFile::Entry>& placed) {
  using Entry = IndexFile::Entry;
  for (const auto& e : placed) {
    if (e.path.empty() || e.id.size() != kIDSize) return Fail("index entry {}", e.path);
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

// Writes the layout's pieces to fd through one small buffer, summed on the way, then the sum
// (which the layout takes as its last piece). The disk is handed each megabyte as it is written:
// git does not sync the index, but a large one left wholly dirty would be flushed by the next
// sync of any file (the next write's lock, its catalogue) and that write would wait for it.
Status WriteSummed(int fd, std::string_view old, Layout& out) {
  constexpr size_t kBuffer = 256 << 10;
  constexpr off_t kWritebackStep = 1 << 20;
  textutil::SHA1Stream sha;
  std::string buf;
  buf.reserve(kBuffer);
  off_t written = 0, handed = 0;
  auto flush = [&]() -> Status {
    sha.Update(buf);
    TRY(WriteAll(fd, buf));
    written += static_cast<off_t>(buf.size());
    buf.clear();
#ifdef __linux__
    // Started, not waited for; a refusal costs only the head start.
    if (written - handed >= kWritebackStep) {
      (void)::sync_file_range(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
#endif
    return Ok();
  };
  for (const auto& p : out.Pieces()) {
    std::string_view bytes = (p.old ? old : std::string_view(out.Fresh())).substr(p.at, p.size);
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), kBuffer - buf.size());
      buf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buf.size() == kBuffer) TRY(flush());
    }
  }
  TRY(flush());
  out.New(RawSum(sha));
  return WriteAll(fd, out.Fresh().substr(out.Fresh().size() - kSum));
}

// Writes the index at path from the layout under git's lock: whoever creates the lock file owns
// the index until it is renamed into place. current() says whether the file is still the one
// the layout was made from.
Status Publish(const std::string& path, std::string_view old, Layout& out,
               const std::function<bool()>& current) {
  std::string lock = path + ".lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("lock {}: {}", lock, ErrnoText(errno));
  bool locked = true;
  ScopeExit release([&] {
    CloseFd(fd);
    if (locked) ::unlink(lock.c_str());
  });
  if (!current()) return Fail("{}: written by another program meanwhile", path);
  TRY(WriteSummed(fd, old, out));
  if (::close(fd) != 0) {
    fd = -1;
    return Fail("write {}: {}", lock, ErrnoText(errno));
  }
  fd = -1;
  if (::rename(lock.c_str(), path.c_str()) != 0) return Fail("rename {}: {}", lock, ErrnoText(errno));
  locked = false;
  return Ok();
}

}  // namespace

// What an update takes away: the removed paths and all under them, and for each placed entry
// its path in any stage and whatever is under it (a folder that became a file). Cached trees are
// marked changed along all of them.
std::set<std::string, std::less<>> IndexFile::Gone(const std::vector<std::string>& removed,
                                                   const std::vector<Entry>& placed) {
  std::set<std::string, std::less<>> gone(removed.begin(), removed.end());
  for (const auto& e : placed) gone.insert(e.path);
  return gone;
}

// The positions of the entries that go, as sorted ranges: those of the gone paths and under them,
// and the files where a placed entry's folders are (a file that became a folder). Entries at a
// path and those under it need not be next to each other: "a-b" sorts between "a" and "a/b".
std::vector<std::pair<size_t, size_t>> IndexFile::Dropped(const std::set<std::string, std::less<>>& gone,
                                                          const std::vector<Entry>& placed) const {
  std::set<std::string, std::less<>> files;
  for (const auto& e : placed) {
    for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      files.insert(e.path.substr(0, slash));
  }
  std::vector<std::pair<size_t, size_t>> drop;
  for (const auto& p : gone) {
    drop.push_back(Exact(p));
    drop.push_back(Below(p));
  }
  for (const auto& p : files) drop.push_back(Exact(p));
  std::sort(drop.begin(), drop.end());
  return drop;
}

// Entries whose file changed in the same second as the index was last written may have changed
// again after it without their file data showing it: copied into a file written later, they
// would be trusted. As git does, the content of such a file whose data still match is read, and
// an entry it no longer matches is marked for git to read (a size of 0).
bool IndexFile::Racy(size_t i) const {
  if (!exists_ || workTree_.empty()) return false;
  auto sec = static_cast<time_t>(Get32(data_, items_[i].offset + 8));
  if (sec < stamp_.st_mtim.tv_sec || Get32(data_, items_[i].offset + 36) == 0) return false;
  View v = At(i);
  if ((v.extended & kSkipWorktree) != 0 || v.stage != 0) return false;
  return !StillMatches(v);
}

Status IndexFile::Update(const std::vector<std::string>& removed, std::vector<Entry> placed, Keep keep) {
  if (released_) TRY(Reread());
  TRY(SortPlaced(placed));
  const std::set<std::string, std::less<>> gone = Gone(removed, placed);
  const std::vector<std::pair<size_t, size_t>> drop = Dropped(gone, placed);

  bool extended = false;
  for (const auto& e : placed) extended = extended || e.skipWorktree;
  int version = version_ == 2 && extended ? 3 : version_;

  Layout out;
  out.New(std::string_view("DIRC", 4));
  Put32(out.Fresh(), static_cast<uint32_t>(version));
  const size_t countAt = out.Fresh().size();
  Put32(out.Fresh(), 0);  // the count, once known
  out.Made();
  uint32_t count = 0;
  // Version 4 writes each path as what it shares with the one before: an entry kept after one
  // that is not is written again.
  std::string_view prevPath;
  size_t prevOld = SIZE_MAX;  // the position of the last entry written, when it was an old one
  auto encodeName = [&](std::string& to, std::string_view path, size_t fixedStart) {
    if (version == 4) {
      size_t common = 0;
      size_t n = std::min(prevPath.size(), path.size());
      while (common < n && prevPath[common] == path[common]) ++common;
      EncodeVarint(to, prevPath.size() - common);
      to.append(path.substr(common));
      to += '\0';
    } else {
      to.append(path);
      size_t len = to.size() - fixedStart;
      to.append(((len + 8) & ~size_t{7}) - len, '\0');
    }
  };
  auto writeOld = [&](size_t i) {
    const Item& item = items_[i];
    bool racy = Racy(i);
    bool asIs = version != 4 || (i > 0 && prevOld == i - 1);
    if (asIs && !racy) {
      out.Old(item.offset, item.length);
    } else {
      std::string& to = out.Fresh();
      size_t start = to.size();
      if (asIs) {
        to.append(data_, item.offset, item.length);
      } else {
        uint16_t flags = Get16(data_, item.offset + 60);
        to.append(data_, item.offset, kFixed + ((flags & kExtendedFlag) != 0 ? 2 : 0));
        encodeName(to, item.path, start);
      }
      if (racy) Set32(to.data() + start + 36, 0);
      out.Made();
    }
    prevPath = item.path;
    prevOld = i;
    ++count;
  };
  auto writeNew = [&](const Entry& e) {
    std::string& to = out.Fresh();
    size_t start = to.size();
    AppendFixed(to, e);
    encodeName(to, e.path, start);
    out.Made();
    prevPath = e.path;
    prevOld = SIZE_MAX;
    ++count;
  };

  size_t next = 0;  // into placed
  size_t d = 0;     // into drop
  for (size_t i = 0; i < items_.size();) {
    while (d < drop.size() && drop[d].second <= i) ++d;
    if (d < drop.size() && drop[d].first <= i) {
      i = drop[d].second;
      continue;
    }
    // Placed entries that sort before this one.
    while (next < placed.size() && Compare(placed[next].path, 0, items_[i].path, StageOf(i)) < 0)
      writeNew(placed[next++]);
    writeOld(i++);
  }
  while (next < placed.size()) writeNew(placed[next++]);
  Set32(out.Fresh().data() + countAt, count);

  for (const auto& ext : extensions_) {
    if (!ext.tree) {
      out.Old(ext.at, 8 + ext.size);
      continue;
    }
    size_t at = out.Fresh().size();
    out.New(std::string_view("TREE\0\0\0\0", 8));
    size_t before = out.Size();
    // Read through once already at Parse, so it cannot fail here.
    if (!TreeRewrite(std::string_view(data_).substr(ext.at + 8, ext.size), ext.at + 8, gone).Run(out))
      return Fail("{}: cached trees", path_);
    Set32(out.Fresh().data() + at + 4, static_cast<uint32_t>(out.Size() - before));
  }

  TRY(Publish(path_, data_, out, [this] { return Current(); }));

  exists_ = StatFile(stamp_);
  if (!exists_) stamp_ = {};
  if (keep == Keep::Stamp && exists_) {
    Release();
    return Ok();
  }
  Rebuild(data_, out);
  // The bytes were just made here: taking them apart cannot fail, and they need no second sum.
  if (auto st = Parse(false); !st) {
    items_.clear();
    exists_ = false;
    stamp_ = {};
    return st;
  }
  return Ok();
}

}  // namespace orvane::gitx
