/*
 * Appends log lines to files split by local day and by size. Write checks the day first, then
 * opens a part on demand, then moves on if the line would not fit, and hands the bytes to Append.
 * The descriptor, day, part number, size and full flag are shared by Write, Truncate and Close
 * under one mutex, which the private helpers expect to be held already.
 */
#include "logx/day_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "logx/files.h"
#include "logx/line.h"

namespace orvane::logx {

DayWriter::DayWriter(Options opts) : opts_(std::move(opts)) {}

DayWriter::~DayWriter() { Close(); }

Status DayWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  std::string today = LocalDay(opts_.now());
  if (today != day_) {
    // day_ is empty only before the first line, so starting up does not call onNewDay.
    bool hadDay = !day_.empty();
    CloseLocked();
    day_ = today;
    part_ = 0;
    full_ = false;
    if (hadDay && opts_.onNewDay) opts_.onNewDay();
  }
  if (full_) return Ok();
  if (fd_ < 0) {
    TRY(OpenLocked());
    // OpenLocked also returns Ok when no part has room, leaving fd_ at -1, so full_ must be tested
    // before Append.
    if (full_) return Ok();
  }
  // An empty part takes any line, so a line longer than the cap still lands somewhere.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.maxBytes) {
    if (part_ >= opts_.maxParts) {
      std::string notice = fmt::format(
          "time={} level=WARN msg=\"daily log cap reached, further lines are dropped\" max_files={} "
          "max_bytes={}\n",
          TimeLayout(opts_.now()), opts_.maxParts, opts_.maxBytes);
      (void)Append(notice);
      CloseLocked();
      full_ = true;
      return Ok();
    }
    CloseLocked();
    // With maxBytes 100 and size_ 90, an 11-byte line lands here; the part is still below the cap,
    // so without the increment OpenLocked would pick it again.
    ++part_;
    TRY(OpenLocked());
    if (full_) return Ok();
  }
  return Append(line);
}

std::optional<DayWriter::Truncated> DayWriter::Truncate() {
  MutexLock lock(mu_);
  if (fd_ < 0) {
    full_ = false;
    part_ = 0;
    return std::nullopt;
  }
  Truncated t{PartName(part_), 0};
  // O_APPEND puts the next write at the new end, offset 0, so no seek is needed.
  if (::ftruncate(fd_, 0) == 0) {
    t.size = size_;
    size_ = 0;
  }
  return t;
}

void DayWriter::Close() {
  MutexLock lock(mu_);
  CloseLocked();
}

// Continues in the first part of the day that still has room, so a restart on the same day
// appends where the last run stopped instead of starting over at part 1.
Status DayWriter::OpenLocked() {
  for (int64_t part = part_ == 0 ? 1 : part_; part <= opts_.maxParts; ++part) {
    auto path = opts_.dir / PartName(part);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= opts_.maxBytes) continue;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("open {}: {}", path.string(), ErrnoText(errno));
    int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    fd_ = fd;
    part_ = part;
    size_ = size;
    return Ok();
  }
  full_ = true;
  return Ok();
}

void DayWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string DayWriter::PartName(int64_t part) const {
  return FileName(opts_.source, opts_.errFile, day_, part);
}

Status DayWriter::Append(std::string_view text) {
  // write may take fewer bytes than asked; size_ counts what landed, even if a later round fails.
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write {}: {}", PartName(part_), ErrnoText(errno));
    }
    size_ += n;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace orvane::logx
