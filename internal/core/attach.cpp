// Which note library is attached to the core, keeping it fresh, switching it when the user picks
// another folder, and retrying when the configured folder could not be opened at start.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "core/core.h"
#include "gitx/builtin.h"
#include "guard/guard.h"
#include "jobs/jobs.h"
#include "library/format/index.h"
#include "library/library.h"
#include "osutil/osutil.h"
#include "textutil/ascii.h"
#include "textutil/names.h"

namespace orvane::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCatalogue = "collection_index.json";
constexpr auto kIndexEvery = 20s;
// How long what the writes keep from one to the next stays after the last write; with the checks
// every kIndexEvery, it is gone well inside a minute.
constexpr auto kKeepWhileIdle = 30s;
// A catalogue past this size (some thousands of articles) is compared with the search cache after
// the library has opened, by the index task, rather than before the open answers.
constexpr int64_t kSyncLaterAbove = 1 << 20;
constexpr auto kFirstRetry = 15s;
constexpr auto kMaxRetry = 300s;

// "~" and "~/x" name places in the user's home folder.
std::string ExpandHome(std::string text) {
  const char* home = std::getenv("HOME");
  if (!text.starts_with('~') || home == nullptr || *home == '\0') return text;
  std::string_view rest = std::string_view(text).substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return (fs::path(home) / rest).string();
}

// The absolute, lexically clean form of a folder, without a trailing separator.
Result<fs::path> AbsoluteFolder(const std::string& text) {
  std::error_code ec;
  fs::path abs = fs::absolute(text, ec);
  if (ec) return Fail("{}: {}", text, ec.message());
  abs = abs.lexically_normal();
  if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

bool LooksLikeLibrary(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / kCatalogue, ec);
}

// A folder that can be listed and holds nothing but hidden entries.
bool Emptyish(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!it->path().filename().string().starts_with('.')) return false;
  }
  return !ec;
}

// Checks (and with init, creates) the folder the user chose before it is opened.
Status InspectRoot(const fs::path& root, bool init) {
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (ec && st.type() != fs::file_type::not_found) return Fail("{}: {}", root.string(), ec.message());
  if (st.type() == fs::file_type::not_found) {
    if (!init) return Fail("目录不存在：{}", root.string());
    fs::create_directories(root, ec);
    if (ec) return Fail("创建目录失败：{}", ec.message());
    fs::permissions(root, fs::perms(0755), ec);
    return Ok();
  }
  if (st.type() != fs::file_type::directory) return Fail("{} 不是目录", root.string());
  if (!init && !LooksLikeLibrary(root) && !Emptyish(root)) return Fail(NotLibraryError(root));
  return Ok();
}

// The folder holds a library, or at least its articles folder, as opposed to being gone or an
// empty mount point.
bool LibraryPresent(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / kCatalogue, ec) || fs::exists(root / "articles", ec);
}

}  // namespace

std::shared_ptr<library::Library> App::Library() const {
  ReaderLock lock(libMu_);
  return lib_;
}

std::string App::LibraryError() const {
  ReaderLock lock(libMu_);
  return libErr_;
}

Status App::SetLibraryRoot(std::string_view text, bool init) {
  std::string trimmed = ExpandHome(std::string(textutil::TrimAscii(text)));
  if (trimmed.empty()) return Fail("请选择笔记库目录");
  // The system would cut the path at a NUL and work on another folder than the one named.
  if (textutil::HasControlChars(text)) return Fail("笔记库目录的路径不能包含控制字符");
  fs::path root = TRY(AbsoluteFolder(trimmed));
  if (auto lib = Library(); lib && lib->Root() == root) return Ok();

  auto counts = TRY(db_->CountJobsByState());
  if (auto running = counts.find(jobs::State::Running); running != counts.end() && running->second > 0) {
    return Fail(ErrBusy);
  }
  TRY(InspectRoot(root, init));
  if (init && !LooksLikeLibrary(root)) {
    // A new library gets its empty catalogue at once, so it can be chosen again without "init".
    library::format::Index empty = library::format::NewIndex();
    empty.Finalize(library::Today());
    TRY(WriteFileAtomic(root / kCatalogue, empty.Marshal(), 0644));
  }
  TRY(AttachLibrary(root));
  return cfg_->Update([&](config::Config& cfg) -> Status {
    cfg.library.root = root.string();
    return Ok();
  });
}

Status App::AttachConfiguredLibrary(const fs::path& root) {
  MutexLock lock(attachMu_);
  if (!LibraryPresent(root)) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return Fail("目录不存在：{}", root.string());
    return Fail("目录里没有笔记库（外接盘可能还没挂载）：{}", root.string());
  }
  return AttachLibraryLocked(root);
}

Status App::AttachLibrary(const fs::path& root) {
  MutexLock lock(attachMu_);
  return AttachLibraryLocked(root);
}

Status App::AttachLibraryLocked(const fs::path& root) {
  // The settings are read at every call, so a changed setting reaches the attached library
  // without attaching it again. Secrets stay sealed until the library asks for them.
  config::Manager& cfg = *cfg_;
  library::Options options{
      .log = log_,
      .onEvent =
          [this](std::string_view name, const nlohmann::json& data) {
            bus_.Publish(name, data.is_null() ? nullptr : events::Data(nlohmann::ordered_json(data)));
          },
      .git = [&cfg] { return cfg.Get().library.git; },
      .sync = [&cfg] { return cfg.Get().library.sync; },
      .secrets = [&cfg] { return cfg.SyncSecrets(); },
      .proxy = [&cfg] { return cfg.Get().network.proxy; },
      .resolve =
          [this](const Context& ctx, const std::vector<library::ConflictUnit>& units) {
            return ResolveConflicts(ctx, units);
          },
      .syncLaterAbove = kSyncLaterAbove,
  };
  if (mobile_) {
    options.newBackend = [this](const fs::path& libRoot,
                                gitx::SettingsFunc settings) -> std::unique_ptr<gitx::Backend> {
      gitx::BuiltinOptions o{
          .progress =
              [this](const std::string& phase, int64_t done, int64_t total) {
                nlohmann::ordered_json data{{"phase", phase}, {"done", done}, {"total", total}};
                bus_.Publish("git.progress", events::Data(std::move(data)));
              },
          .log = log_};
      return gitx::NewBuiltin(libRoot.string(), std::move(settings), std::move(o));
    };
  }
  auto lib = TRY(library::Open(root, std::move(options)));
  auto stop = StartIndexTask(lib);

  std::function<void()> oldStop;
  {
    WriterLock lock(libMu_);
    oldStop = std::exchange(libStop_, std::move(stop));
    lib_ = lib;
    libErr_.clear();
  }
  // The old library is no longer handed out; it closes once its index task has ended.
  if (oldStop) oldStop();
  bus_.Publish("library.opened", events::Data({{"root", lib->Root().string()}}));
  return Ok();
}

std::function<void()> App::StartIndexTask(const std::shared_ptr<library::Library>& lib) {
  auto task =
      std::make_shared<std::jthread>(guard::Go("library index loop", [this, lib](std::stop_token stop) {
        Context ctx(stop);
        // The library opened without comparing its catalogue with the cache; that comes first.
        (void)lib->Refresh();
        (void)lib->IndexContent(ctx);
        // A pass over a large library reads and tokenises every article; what it allocated
        // goes back to the system rather than staying with the process.
        (void)osutil::TrimHeapOver(0);
        // Picks up catalogue changes made outside the core.
        while (Wait("library index loop", ctx, kIndexEvery)) {
          auto changed = lib->Refresh();
          if (changed && *changed) {
            (void)lib->IndexContent(ctx);
            (void)osutil::TrimHeapOver(0);
          }
          // What the writes keep from one to the next grows with the library; once none came
          // for a while the core holds no more than after a start.
          if (lib->ReleaseIdle(kKeepWhileIdle)) (void)osutil::TrimHeapOver(0);
        }
      }));
  return [task, lib] {
    task->request_stop();
    task->join();
    lib->Close();
  };
}

void App::StartLibraryRetry(const fs::path& root) {
  reopen_ = guard::Go("library retry", [this, root](std::stop_token stop) {
    Context ctx(stop);
    std::chrono::seconds delay = kFirstRetry;
    for (int attempt = 1; Wait("library retry", ctx, delay); ++attempt) {
      if (RetryLibrary(root, attempt, delay)) return;
      delay = std::min(delay * 2, kMaxRetry);
    }
  });
}

bool App::RetryLibrary(const fs::path& root, int attempt, std::chrono::seconds delay) {
  MutexLock lock(attachMu_);
  if (Library()) return true;
  if (fs::path(cfg_->Get().library.root) != root) return true;  // the user chose another folder
  // Nothing there yet (a drive not mounted, say): opening would create an empty library.
  if (!LibraryPresent(root)) return false;

  if (auto attached = AttachLibraryLocked(root); !attached) {
    {
      WriterLock libLock(libMu_);
      libErr_ = attached.error().Text();
    }
    log_.Warn("reopen library failed", {{"root", root.string()},
                                        {"attempt", attempt},
                                        {"next_in", std::min(delay * 2, kMaxRetry)},
                                        {"err", attached.error()}});
    return false;
  }
  log_.Info("library reopened", {{"root", root.string()}, {"attempt", attempt}});
  return true;
}

}  // namespace orvane::core
