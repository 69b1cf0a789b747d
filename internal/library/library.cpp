#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "gitx/exec.h"
#include "guard/guard.h"
#include "library/library_impl.h"
#include "library/sync/sync.h"
#include "library/write_tx.h"
#include "osutil/osutil.h"
#include "textutil/text.h"

namespace orvane::library {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kLockTimeout = 30s;
constexpr auto kLockWarnAfter = 3s;
constexpr auto kLockPoll = 100ms;
constexpr auto kLockStaleAge = 10min;

std::string Base36(uint64_t n) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// Tells this process's lock files apart from those of an earlier process with the same id.
const std::string& ProcessToken() {
  static const std::string kToken = [] {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
      std::string hex;
      for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
      return hex;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Base36(static_cast<uint64_t>(ns.count()));
  }();
  return kToken;
}

struct LockHolder {
  long pid = 0;
  std::string token;
};

// "<pid> <token>"; anything unreadable gives pid 0 and no token.
LockHolder ReadLockHolder(const fs::path& path) {
  LockHolder holder;
  auto text = ReadFile(path);
  if (!text) return holder;
  std::istringstream in(*text);
  std::string pid;
  in >> pid >> holder.token;
  char* end = nullptr;
  long value = std::strtol(pid.c_str(), &end, 10);
  if (!pid.empty() && end && *end == '\0') holder.pid = value;
  return holder;
}

bool LockStale(const fs::path& path, fs::file_time_type mtime) {
  LockHolder holder = ReadLockHolder(path);
  if (holder.pid > 0 && holder.pid == ::getpid()) {
    if (!holder.token.empty() && holder.token != ProcessToken()) return true;
  } else if (holder.pid > 0) {
    if (!osutil::PIDAlive(static_cast<int>(holder.pid))) return true;
  }
  // A lock without a number (empty, or written by the other note tool in its own way) says
  // nothing about its holder; only its age makes it stale.
  return fs::file_time_type::clock::now() - mtime > kLockStaleAge;
}

// Creates the lock file already holding "<pid> <token>", or fails with EEXIST. The content is
// written to a private file first and linked into place, so a process killed at any moment
// never leaves an empty lock that nobody can tell from a live one.
int CreateLockFile(const fs::path& path) {
  static std::atomic<uint64_t> attempts{0};
  fs::path tmp = path.string() + fmt::format(".{}.{}.tmp", ::getpid(), attempts.fetch_add(1));
  std::string content = fmt::format("{} {}", ::getpid(), ProcessToken());
  if (auto st = WriteFileAtomic(tmp, content, 0600); !st) return errno != 0 && errno != EEXIST ? errno : EIO;
  int err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  return err;
}

std::string LocalDate(std::time_t t, int addDays) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_mday += addDays;
  tm.tm_isdst = -1;
  std::time_t shifted = std::mktime(&tm);
  ::localtime_r(&shifted, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A plain relative path that stays inside the root after lexical cleaning.
bool IsLocal(std::string_view rel) {
  if (rel.empty()) return false;
  fs::path p(rel);
  if (p.is_absolute()) return false;
  auto clean = p.lexically_normal().generic_string();
  return clean != ".." && !clean.starts_with("../");
}

bool IsWithin(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  if (rel.empty()) return false;
  auto text = rel.generic_string();
  return text == "." || (text != ".." && !text.starts_with("../"));
}

}  // namespace

// ---- lock release ----

LockRelease& LockRelease::operator=(LockRelease&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void LockRelease::Release() {
  if (path_.empty()) return;
  // The name goes at once; the file's block is freed on another thread, which on a file system
  // that discards what it frees waits for the disk, behind the write's own data.
  RemoveLater(path_);
  path_.clear();
}

// ---- background tasks ----

struct LibraryImpl::TaskGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

void LibraryImpl::Go(std::string name, std::function<Status(const Context&)> fn) {
  {
    MutexLock lock(bgMu_);
    if (closed_) return;
    wg_->Add();
  }
  std::thread([wg = wg_, ctx = ctx_, name = "library " + name, fn = std::move(fn)] {
    // A failing task must not take the process down; the guard logs it and the task ends.
    guard::Recover(name, [&] { (void)fn(ctx); });
    wg->Done();
  }).detach();
}

// ---- opening and closing ----

LibraryImpl::LibraryImpl(fs::path root, Options options)
    : root_(std::move(root)),
      opts_(std::move(options)),
      log_(opts_.log.GetHandler() ? opts_.log : logx::Default()),
      writes_(std::make_shared<WriteQueue>()),
      ctx_(Context().WithCancel()),
      wg_(std::make_shared<TaskGroup>()) {
  cache_ = std::make_unique<cache::Cache>(cache::Host{
      .root = root_,
      .log = log_,
      .safeDir = [this](std::string_view rel) { return SafeDir(rel); },
      .emit = [this](std::string_view name, const nlohmann::json& data) { Emit(name, data); },
  });
}

LibraryImpl::~LibraryImpl() { Close(); }

Result<std::shared_ptr<Library>> Open(const fs::path& root, Options options) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return Fail("{}: {}", root.string(), ec.message());
  abs = abs.lexically_normal();
  if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();

  fs::create_directories(abs / "articles", ec);
  if (ec) return WrapFail(Error(ec.message()), "create library");

  auto lib = std::make_shared<LibraryImpl>(abs, std::move(options));
  lib->realRoot_ = fs::weakly_canonical(abs, ec);
  if (ec) lib->realRoot_ = abs;
  LibraryImpl* self = lib.get();
  gitx::SettingsFunc settings = [self] { return self->GitxSettings(); };
  if (lib->opts_.newBackend) {
    lib->be_ = lib->opts_.newBackend(abs, settings);
  } else {
    lib->be_ = gitx::NewExec(abs.string(), settings, lib->log_);
  }

  lib->sync_ = std::make_unique<sync::Syncer>(sync::Host{
      .backend = lib->be_,
      .log = lib->log_,
      .settings = [self] { return self->GitSettings(); },
      .resolve = lib->opts_.resolve,
      .timings = lib->opts_.timings,
      .underWriteLock = [self](const Context& ctx, const std::function<Status()>& fn) -> Status {
        WriteLock lock(*self);
        auto release = TRY(self->AcquireLock(ctx));
        return fn();
      },
      .afterIntegrate =
          [self] {
            // The sync run calls this only inside its integration, under the write locks it took
            // through underWriteLock or that a write's pull already held.
            self->mu_.AssertHeld();
            self->AfterIntegrate();
          },
      .emit = [self](std::string_view name, const nlohmann::json& data) { self->Emit(name, data); },
  });

  fs::create_directories(abs / ".orvane" / "cache", ec);
  if (ec) return Fail("create {}: {}", (abs / ".orvane" / "cache").string(), ec.message());
  // The cache folder is the core's own (search data, write journals): private whatever the umask.
  fs::permissions(abs / ".orvane", fs::perms::owner_all, ec);
  lib->EnsureGitExclude();

  auto start = Clock::now();
  if (auto st = lib->cache_->Open(); !st) {
    lib->Close();
    return Fail(st.error());
  }
  lib->RecoverAtOpen();
  std::error_code sizeErr;
  auto catalogueSize = static_cast<int64_t>(fs::file_size(abs / kCatalogueFile, sizeErr));
  if (lib->opts_.syncLaterAbove >= 0 && !sizeErr && catalogueSize > lib->opts_.syncLaterAbove) {
    MutexLock lock(lib->openMu_);
    lib->opening_ = std::make_unique<cache::Cache::Rebuilding>(*lib->cache_);
    lib->rowsPending_ = true;
  } else if (auto st = lib->SearchCache().SyncWith(false); !st) {
    lib->Close();
    return Fail(st.error());
  }
  lib->log_.Info("library opened", {{"root", abs.string()},
                                    {"engine", lib->be_ ? lib->be_->Kind() : std::string("none")},
                                    {"ms", static_cast<int64_t>(MillisSince(start))}});
  lib->Go("push loop", [self](const Context& ctx) {
    self->sync_->PushLoop(ctx);
    return Ok();
  });
  lib->Go("periodic pull", [self](const Context& ctx) {
    self->sync_->AutoPullLoop(ctx);
    return Ok();
  });
  return lib;
}

void LibraryImpl::Close() {
  std::call_once(closeOnce_, [this] {
    {
      MutexLock lock(bgMu_);
      closed_ = true;
    }
    ctx_.Cancel();
    wg_->Wait();
    // Requests still holding the handle finish on it; new ones get ErrClosed.
    cache_->Close();
    if (be_) (void)be_->Close();
  });
}

void LibraryImpl::EnsureGitExclude() const {
  std::error_code ec;
  fs::path git = root_ / ".git";
  if (!fs::is_directory(git, ec)) return;
  fs::create_directories(git / "info", ec);
  fs::path exclude = git / "info" / "exclude";
  std::string text;
  if (fs::exists(exclude, ec)) {
    auto data = ReadFile(exclude);
    if (!data) return;
    text = std::move(*data);
  }
  if (text.find(".orvane/") != std::string::npos) return;
  std::ofstream out(exclude, std::ios::app | std::ios::binary);
  if (!out) return;
  if (!text.empty() && text.back() != '\n') out << '\n';
  out << ".orvane/\n";
}

// A write this or another process left unfinished is settled before anything reads the folder.
// Another process holding the lock may be finishing it right now; then the next write does.
void LibraryImpl::RecoverAtOpen() {
  if (!PathExists(root_ / kJournalFile)) return;
  WriteLock lock(*this);
  Context ctx = Context().WithTimeout(kLockWarnAfter);
  auto held = AcquireLock(ctx);
  if (!held) {
    log_.Warn("write journal left for the next write", {{"err", held.error()}});
    return;
  }
  if (auto st = RecoverJournal(*this, ctx_); !st)
    log_.Warn("write journal recovery failed", {{"err", st.error()}});
}

// ---- paths ----

fs::path LibraryImpl::AbsDir(std::string_view rel) const {
  if (!IsLocal(rel)) return root_ / ".orvane" / "invalid-directory";
  fs::path abs = (root_ / fs::path(rel)).lexically_normal();
  return abs.has_filename() ? abs : abs.parent_path();
}

Result<fs::path> LibraryImpl::SafeDir(std::string_view rel) const {
  if (!IsLocal(rel))
    return Fail(Error(ErrOutsideRoot, fmt::format("folder {:?} leads outside the library", rel)));
  fs::path abs = AbsDir(rel);
  std::error_code ec;
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec == std::errc::filename_too_long) {
    return Fail(Error(ErrBadName, fmt::format("名称太长，文件系统放不下：{}", BaseName(rel))));
  }
  if (ec || !IsWithin(realRoot_, real)) {
    return Fail(Error(ErrOutsideRoot,
                      fmt::format("folder {:?} leads outside the library through a symbolic link", rel)));
  }
  return abs;
}

// ---- events ----

void LibraryImpl::Emit(std::string_view name, const nlohmann::json& data) {
  if (name == "library.changed" || name == "library.synced") gen_.fetch_add(1);
  if (opts_.onEvent) opts_.onEvent(name, data);
}

// ---- write lock ----

namespace {

std::string CatalogueStamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

Result<Index> LibraryImpl::TakeCatalogue() {
  fs::path file = root_ / kCatalogueFile;
  std::optional<Index> kept = std::exchange(kept_, std::nullopt);
  if (kept && !keptStamp_.empty() && CatalogueStamp(file) == keptStamp_) return std::move(*kept);
  kept.reset();  // gone before the file is read, not held beside its fresh copy
  return LoadIndex(file);
}

void LibraryImpl::KeepCatalogue(Index index) {
  keptAt_ = std::chrono::steady_clock::now();
  keptStamp_ = CatalogueStamp(root_ / kCatalogueFile);
  if (!keptStamp_.empty()) kept_ = std::move(index);
}

bool LibraryImpl::ReleaseIdle(std::chrono::steady_clock::duration quiet) {
  if (!mu_.TryLock()) return false;  // a write runs
  // Writes queued behind one another share the rows in memory until their batch is written.
  if (std::chrono::steady_clock::now() - keptAt_ < quiet || writes_->open || QueuedWriters() > 0) {
    mu_.Unlock();
    return false;
  }
  std::optional<Index> kept = std::exchange(kept_, std::nullopt);
  keptStamp_.clear();
  bool rows = cache_->ReleaseRows();
  mu_.Unlock();
  // The git engine's index kept between commits goes too; a write that starts meanwhile reads
  // it again.
  bool index = be_->ReleaseIdle();
  return kept.has_value() || rows || index;
}

std::vector<WriteStep> LibraryImpl::LastWriteSteps() const {
  MutexLock lock(stepsMu_);
  return lastSteps_;
}

void LibraryImpl::KeepWriteSteps(std::vector<WriteStep> steps) {
  MutexLock lock(stepsMu_);
  lastSteps_ = std::move(steps);
}

Result<LockRelease> LibraryImpl::AcquireLock(const Context& ctx) {
  fs::path dir = root_ / ".orvane";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("create {}: {}", dir.string(), ec.message());
  fs::path path = dir / "lock";

  auto start = Clock::now();
  auto deadline = start + kLockTimeout;
  bool warned = false;
  for (;;) {
    int err = CreateLockFile(path);
    if (err == 0) break;
    if (err != EEXIST) return Fail("create {}: {}", path.string(), ErrnoText(err));

    auto mtime = fs::last_write_time(path, ec);
    if (!ec && LockStale(path, mtime)) {
      log_.Warn("removing stale library lock",
                {{"holder_pid", static_cast<int64_t>(ReadLockHolder(path).pid)}});
      fs::remove(path, ec);
      continue;
    }
    if (Clock::now() - start > kLockWarnAfter && !warned) {
      log_.Warn("waiting for the library lock held by another process",
                {{"holder_pid", static_cast<int64_t>(ReadLockHolder(path).pid)}});
      warned = true;
    }
    if (Clock::now() > deadline) {
      log_.Error("library lock timeout", {{"waited_ms", static_cast<int64_t>(MillisSince(start))},
                                          {"holder_pid", static_cast<int64_t>(ReadLockHolder(path).pid)}});
      return Fail(ErrLocked);
    }
    if (!ctx.SleepFor(kLockPoll)) return Fail(ctx.Err().error());
  }
  if (Clock::now() - start > 1s) {
    log_.Warn("library lock acquired after waiting", {{"ms", static_cast<int64_t>(MillisSince(start))}});
  }
  return LockRelease(path);
}

// ---- configuration and dates ----

LibConfig LibraryImpl::LoadLibConfig() const {
  LibConfig cfg;
  auto text = ReadFile(root_ / ".orvane" / "config.toml");
  if (!text) return cfg;
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return cfg;
  }
  if (auto cats = table["categories"].as_table()) {
    for (auto&& [id, entry] : *cats) {
      auto t = entry.as_table();
      if (!t) continue;
      cfg.categories[std::string(id.str())] =
          CatCfg{(*t)["name"].value_or(std::string()), (*t)["description"].value_or(std::string())};
    }
  }
  return cfg;
}

std::string Today() { return LocalDate(std::time(nullptr), 0); }

std::string TimeNowAddDays(int n) { return LocalDate(std::time(nullptr), n); }

Result<ArticleRef> ResolveRef(Finding& lib, std::string_view ref) {
  std::string_view text = textutil::TrimSpace(ref);
  std::string_view key = textutil::TrimSpace(text.starts_with('#') ? text.substr(1) : text);
  if (key.empty()) return Fail(Error(ErrNoSuchRef, "缺少文章引用（序号或 id）"));
  int64_t seq = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), seq);
  if (ec == std::errc() && end == key.data() + key.size()) {
    if (auto found = lib.GetBySeq(seq)) return found;
  }
  if (auto found = lib.Get(key)) return found;
  if (auto found = lib.GetByDirectory(key)) return found;
  return Fail(Error(ErrNoSuchRef, fmt::format("找不到文章：{}", text)));
}

}  // namespace orvane::library
