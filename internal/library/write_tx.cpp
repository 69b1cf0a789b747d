// The write transaction and its journal.
#include "library/write_tx.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "library/merge/mergeplan.h"
#include "textutil/hash.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

// The journal as stored: what a recovery needs and nothing else.
struct Journal {
  std::string kind;
  bool written = false;
  bool hadCatalogue = true;
  std::vector<FolderStep> steps;
  std::vector<FileBackup> files;
  std::vector<std::string> paths;
};

nlohmann::json ToJSON(const Journal& j) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : j.steps) {
    nlohmann::json step{{"from", s.from}, {"to", s.to}, {"created", s.created}};
    if (s.meta) step["meta"] = *s.meta;
    steps.push_back(std::move(step));
  }
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : j.files) {
    nlohmann::json file{{"rel", f.rel}};
    if (f.content) file["content"] = *f.content;
    files.push_back(std::move(file));
  }
  return {{"kind", j.kind}, {"written", j.written}, {"had_catalogue", j.hadCatalogue},
          {"steps", steps}, {"files", files},       {"paths", j.paths}};
}

Result<Journal> FromJSON(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("journal is not JSON");
  Journal j;
  try {
    j.kind = doc.value("kind", "");
    j.written = doc.value("written", false);
    j.hadCatalogue = doc.value("had_catalogue", true);
    for (const auto& s : doc.value("steps", nlohmann::json::array())) {
      FolderStep step{
          .from = s.value("from", ""), .to = s.value("to", ""), .created = s.value("created", false)};
      if (s.contains("meta")) step.meta = s["meta"].get<std::string>();
      j.steps.push_back(std::move(step));
    }
    for (const auto& f : doc.value("files", nlohmann::json::array())) {
      FileBackup file{.rel = f.value("rel", "")};
      if (f.contains("content")) file.content = f["content"].get<std::string>();
      j.files.push_back(std::move(file));
    }
    j.paths = doc.value("paths", std::vector<std::string>{});
  } catch (const nlohmann::json::exception& e) {
    return Fail("journal: {}", e.what());
  }
  return j;
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Whether the folder a step moves into is still the one an earlier step of the write was to move
// away first and has not: a replacement in place moves the stored version to the trash and the
// new one into its folder, and a write cut off before the first move finds the stored version
// where the second move would have put the new one.
bool StillHeldByEarlierStep(const LibraryImpl& lib, const Journal& j,
                            std::vector<FolderStep>::const_reverse_iterator step) {
  for (auto e = std::next(step); e != j.steps.rend(); ++e) {
    if (e->created || e->from == e->to || e->from != step->to) continue;
    auto movedTo = lib.SafeDir(e->to);
    return !movedTo || !PathExists(*movedTo);
  }
  return false;
}

// Puts every planned change back, newest first, and the catalogue as it was. Each step checks
// what is on disk, so undoing twice (a crash during the undo) is harmless.
void Undo(const LibraryImpl& lib, const Journal& j, bool catalogue = true) {
  const fs::path& root = lib.Root();
  for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
    auto dir = lib.SafeDir(fs::path(f->rel).parent_path().generic_string());
    if (!dir) continue;
    fs::path file = *dir / fs::path(f->rel).filename();
    if (f->content) {
      (void)WriteFileAtomic(file, *f->content, kFileMode);
    } else {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  for (auto s = j.steps.rbegin(); s != j.steps.rend(); ++s) {
    if (s->created) {
      if (auto staging = lib.SafeDir(s->from)) RemoveQuietly(*staging);
      if (auto made = lib.SafeDir(s->to)) RemoveQuietly(*made);
      continue;
    }
    auto from = lib.SafeDir(s->from);
    auto to = lib.SafeDir(s->to);
    if (!from || !to) continue;
    if (s->from != s->to && PathExists(*to) && !PathExists(*from) && !StillHeldByEarlierStep(lib, j, s)) {
      std::error_code ec;
      fs::rename(*to, *from, ec);
    }
    if (s->meta && PathExists(*from)) (void)WriteFileAtomic(*from / "metadata.toml", *s->meta, kFileMode);
  }
  if (!catalogue) return;
  fs::path file = root / kCatalogueFile;
  fs::path saved = root / kJournalCatalogue;
  std::error_code ec;
  if (!j.hadCatalogue) {
    fs::remove(file, ec);
  } else if (PathExists(saved)) {
    fs::rename(saved, file, ec);
  }
}

// Staging folders of a finished write that were left behind.
void DropStaging(const LibraryImpl& lib, const Journal& j) {
  for (const auto& s : j.steps) {
    if (!s.created) continue;
    if (auto staging = lib.SafeDir(s.from); staging && PathExists(*staging)) RemoveQuietly(*staging);
  }
}

// A name WriteFileAtomic gives its temporary file: "<name>.tmp-" and six random characters.
bool AtomicLeftover(const std::string& name) {
  size_t at = name.rfind(".tmp-");
  return at != std::string::npos && at > 0 && name.size() == at + 5 + 6;
}

// Temporary files of atomic replacements a kill cut short, in the folders the write touched.
void DropAtomicLeftovers(const LibraryImpl& lib, const Journal& j) {
  std::set<fs::path> dirs = {lib.Root()};
  auto consider = [&](const std::string& rel) {
    auto abs = lib.SafeDir(rel);
    if (!abs) return;
    std::error_code ec;
    if (fs::is_directory(*abs, ec)) dirs.insert(*abs);
    if (fs::is_directory(abs->parent_path(), ec)) dirs.insert(abs->parent_path());
  };
  for (const auto& s : j.steps) {
    consider(s.from);
    consider(s.to);
  }
  for (const auto& f : j.files) consider(f.rel);
  for (const auto& p : j.paths) consider(p);
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type;
      if (it->is_regular_file(type) && AtomicLeftover(it->path().filename().string())) {
        fs::remove(it->path(), type);
      }
    }
  }
}

void DropJournal(const fs::path& root) {
  // Freed on another thread: on a file system that discards what it frees, even the journal's
  // one block waits for the disk, behind the commit's writes. The catalogue as it was is the
  // last name of that version, which takes long to free in a large library.
  RemoveLater(root / kJournalFile);
  RemoveLater(root / kJournalCatalogue);
}

void AppendUnique(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& p : more) {
    if (std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
  }
}

// One commit for the writes of a batch: a lone write's own message; else the first one's with the
// number of writes, and every message in the body.
std::string BatchMessage(const std::vector<std::string>& messages) {
  if (messages.empty()) return "chore: 写入";
  if (messages.size() == 1) return messages[0];
  std::string text = fmt::format("{} 等 {} 项\n", messages[0], messages.size());
  for (const auto& m : messages) text += "\n" + m;
  return text;
}

}  // namespace

Result<std::string> LibraryImpl::WriteCatalogue(const format::Index& index,
                                                const std::function<void()>& committing,
                                                const std::function<Status()>& inPlace) {
  std::unique_ptr<gitx::BlobFeed> feed;
  if (be_ && GitSettings().enabled) feed = be_->FeedBlob(std::string(kCatalogueFile), index.MarshalledSize());
  if (feed && committing && be_->CommitTakesFeeds()) committing();
  // A failure drops the feed, and with it a commit started meanwhile.
  return index.WriteFile(Root() / kCatalogueFile, kFileMode, feed.get(), inPlace);
}

BatchOutcome FlushBatch(LibraryImpl& lib) {
  WriteQueue& q = lib.Writes();
  BatchOutcome out;
  if (!q.open) return out;
  auto start = std::chrono::steady_clock::now();
  WriteQueue::Batch b = std::move(*q.open);
  q.open.reset();
  out.left = b.waiting;
  const fs::path& root = lib.Root();
  logx::Log log = lib.Log();
  Journal j{.kind = b.kind, .steps = b.steps, .files = b.files, .paths = b.paths};
  j.hadCatalogue = PathExists(root / kJournalCatalogue);
  Result<std::string> hash = Fail("the batch lost its catalogue");
  if (b.index) {
    b.index->Finalize(Today());
    hash = lib.WriteCatalogue(*b.index);
  }
  if (!hash) {
    Undo(lib, j);
    DropJournal(root);
    log.Warn("queued writes rolled back",
             {{"writes", static_cast<int64_t>(b.messages.size())}, {"err", hash.error()}});
    out.written = Fail(hash.error());
    out.commit = Fail(hash.error());
  } else {
    j.written = true;
    if (auto st = WriteFileAtomic(root / kJournalFile, ToJSON(j).dump(), kFileMode); !st) {
      log.Warn("write journal update failed", {{"err", st.error()}});
    }
    if (auto st = lib.SearchCache().SyncAfterWrite(*b.index, *hash, b.touched, b.loadedStamp); !st) {
      log.Warn("sync after write failed", {{"kind", b.kind}, {"err", st.error()}});
    }
    lib.KeepCatalogue(std::move(*b.index));
    out.commit = b.paths.empty() ? Result<std::string>(std::string())
                                 : lib.GitCommit(Context(), b.paths, BatchMessage(b.messages));
    if (out.commit) {
      lib.WakePush(*out.commit);
      DropJournal(root);
    } else {
      // The journal stays, marked written, for the next write to commit again.
      log.Warn("git commit failed", {{"op", "queued writes"}, {"err", out.commit.error()}});
    }
  }
  b.file.Release();
  q.NoteWriteCost(std::chrono::steady_clock::now() - start);
  log.Debug(
      "queued writes flushed",
      {{"writes", static_cast<int64_t>(b.messages.size())},
       {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()}});
  if (b.waiting > 0) q.outcomes[b.id] = out;
  q.flushed.NotifyAll();
  return out;
}

void LibraryImpl::FlushWrites() { (void)FlushBatch(*this); }

void WriteQueue::NoteWriteCost(std::chrono::steady_clock::duration took) {
  // Below this a write is cheap enough that a wait for company would cost more than it saves.
  constexpr auto kWorthSharing = std::chrono::milliseconds(100);
  constexpr auto kLongest = std::chrono::seconds(1);
  linger = took < kWorthSharing ? std::chrono::steady_clock::duration{}
                                : std::min<std::chrono::steady_clock::duration>(took, kLongest);
}

namespace {

// Counts an add on its way until it reaches the write lock (Library::AnnounceAdd).
class AddNotice {
 public:
  explicit AddNotice(std::shared_ptr<WriteQueue> q) : q_(std::move(q)) { ++q_->announced; }
  ~AddNotice() {
    --q_->announced;
    q_->flushed.NotifyAll();
  }
  AddNotice(const AddNotice&) = delete;
  AddNotice& operator=(const AddNotice&) = delete;

 private:
  std::shared_ptr<WriteQueue> q_;
};

}  // namespace

std::shared_ptr<void> LibraryImpl::AnnounceAdd() { return std::make_shared<AddNotice>(writes_); }

void LibraryImpl::SettleWrites() {
  if (QueuedWriters() == 0) FlushWrites();
}

namespace {

// Why git would not commit, in one line for the user; callers log git's own words.
std::string CommitCause(const Error& cause) {
  std::string text = cause.Text();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("index.lock")) return "另一个 Git 操作正在使用这个笔记库";
  if (has("tell me who you are") || has("user.email") || has("user.name") || has("empty ident"))
    return "没有设置 Git 提交者的名字和邮箱";
  if (has("No space left")) return "磁盘空间不足";
  if (has("Permission denied") || has("Read-only file system")) return "没有写入 Git 仓库的权限";
  if (has("not a git repository")) return "笔记库目录不是 Git 仓库";
  return "Git 出错，详情见日志";
}

}  // namespace

Error CommitFailed(const Error& cause) {
  return Error(ErrCommitFailed, "已保存，但没能提交到 Git：" + CommitCause(cause));
}

Status RecoverJournal(LibraryImpl& lib, const Context& ctx, std::vector<std::string>* pending) {
  fs::path file = lib.Root() / kJournalFile;
  if (!PathExists(file)) return Ok();
  auto text = ReadFile(file);
  if (!text) return Fail(text.error());
  auto journal = FromJSON(*text);
  logx::Log log = lib.Log();
  if (!journal) {
    // The journal is replaced atomically, so this is not a crash of ours; keep the catalogue.
    log.Warn("unreadable write journal dropped", {{"err", journal.error()}});
    DropJournal(lib.Root());
    return Ok();
  }
  DropAtomicLeftovers(lib, *journal);
  if (journal->written) {
    DropStaging(lib, *journal);
    log.Warn("interrupted write finished", {{"kind", journal->kind}});
  } else {
    Undo(lib, *journal);
    log.Warn("interrupted write rolled back", {{"kind", journal->kind}});
  }
  if (auto st = lib.SearchCache().SyncWith(true); !st)
    log.Warn("sync after recovery failed", {{"err", st.error()}});
  // Whichever way it went, the paths now hold a state that belongs in the history.
  auto commit = lib.GitCommit(ctx, journal->paths, "chore: 完成中断的写入 " + journal->kind);
  if (!commit) {
    log.Warn("commit of an interrupted write failed", {{"kind", journal->kind}, {"err", commit.error()}});
    if (pending) AppendUnique(*pending, journal->paths);
  }
  lib.WakePush(commit.value_or(""));
  DropJournal(lib.Root());
  return Ok();
}

WriteTx::WriteTx(LibraryImpl& lib, const Context& ctx, LockRelease file, std::string kind)
    : lib_(&lib),
      ctx_(&ctx),
      file_(std::move(file)),
      kind_(std::move(kind)),
      index_(NewIndex()),
      mark_(std::chrono::steady_clock::now()) {}

WriteTx::WriteTx(WriteTx&& other) noexcept
    : lib_(other.lib_),
      ctx_(other.ctx_),
      file_(std::move(other.file_)),
      kind_(std::move(other.kind_)),
      index_(std::move(other.index_)),
      steps_(std::move(other.steps_)),
      files_(std::move(other.files_)),
      paths_(std::move(other.paths_)),
      pending_(std::move(other.pending_)),
      loadedStamp_(std::move(other.loadedStamp_)),
      pulledFrom_(std::move(other.pulledFrom_)),
      catalogueHash_(std::move(other.catalogueHash_)),
      beside_(std::move(other.beside_)),
      planned_(std::exchange(other.planned_, false)),
      written_(other.written_),
      keep_(std::exchange(other.keep_, false)),
      committing_(std::move(other.committing_)),
      besideMessage_(std::move(other.besideMessage_)),
      besidePaths_(other.besidePaths_),
      shared_(other.shared_),
      member_(std::exchange(other.member_, false)),
      batchCommit_(std::move(other.batchCommit_)),
      batchPaths_(other.batchPaths_),
      mark_(other.mark_),
      costFrom_(other.costFrom_),
      timed_(std::move(other.timed_)) {
  other.moved_ = true;
}

WriteTx::~WriteTx() {
  if (moved_) return;
  if (planned_ && !written_) Rollback();
  if (member_) {
    // A write of the batch that went no further hands the batch its catalogue back untouched:
    // a shared write edits it only in its last step.
    lib_->WriteMutex().AssertHeld();
    if (auto& open = lib_->Writes().open) open->index = std::move(index_);
    member_ = false;
  }
  if (keep_ && written_) {
    // A transaction ends inside the WriteLock its write took before Begin.
    lib_->WriteMutex().AssertHeld();
    lib_->KeepCatalogue(std::move(index_));
  }
  Step("end");
  lib_->KeepWriteSteps(std::move(timed_));
}

void WriteTx::Step(std::string_view name) {
  auto now = std::chrono::steady_clock::now();
  timed_.push_back({std::string(name), std::chrono::duration<double, std::milli>(now - mark_).count()});
  mark_ = now;
}

Result<WriteTx> WriteTx::Begin(LibraryImpl& lib, const Context& ctx, std::string_view kind, bool pull) {
  auto start = std::chrono::steady_clock::now();
  LockRelease file = TRY(lib.AcquireLock(ctx));
  WriteTx tx(lib, ctx, std::move(file), std::string(kind));
  tx.mark_ = start;
  tx.Step("lock");
  TRY(RecoverJournal(lib, ctx, &tx.pending_));
  tx.Step("recover");
  if (pull) tx.pulledFrom_ = lib.PullBeforeWrite(ctx);
  tx.Step("pull");
  tx.index_ = TRY(lib.TakeCatalogue());
  tx.Step("load");
  tx.loadedStamp_ = lib.SearchCache().CatalogueStamp();
  lib.SearchCache().LoadCacheRows(tx.index_, tx.loadedStamp_);
  tx.Step("rows");
  return tx;
}

Result<std::optional<std::string>> WriteTx::NoteAfterPull(const std::string& dir) const {
  gitx::Backend* be = lib_->be_.get();
  if (pulledFrom_.empty() || !be) return std::optional<std::string>(dir);
  return merge::FollowNote(*be, *ctx_, pulledFrom_, be->Head(*ctx_), dir);
}

Result<WriteTx> WriteTx::BeginShared(LibraryImpl& lib, const Context& ctx, std::string_view kind) {
  WriteQueue& q = lib.Writes();
  if (!q.open || !q.open->index) {
    WriteTx tx = TRY(Begin(lib, ctx, kind));
    tx.shared_ = true;
    return tx;
  }
  // The batch holds the lock file, has settled the journal and pulled; its catalogue is this
  // write's start.
  auto start = std::chrono::steady_clock::now();
  WriteTx tx(lib, ctx, LockRelease(), std::string(kind));
  tx.mark_ = start;
  tx.shared_ = tx.member_ = true;
  tx.index_ = std::move(*q.open->index);
  q.open->index.reset();
  tx.loadedStamp_ = q.open->loadedStamp;
  tx.Step("load");
  return tx;
}

Status WriteTx::SaveBatchJournal(bool withOwn) {
  const WriteQueue::Batch& b = *lib_->Writes().open;
  Journal j{.kind = b.kind, .steps = b.steps, .files = b.files, .paths = b.paths};
  if (withOwn) {
    j.steps.insert(j.steps.end(), steps_.begin(), steps_.end());
    j.files.insert(j.files.end(), files_.begin(), files_.end());
    AppendUnique(j.paths, paths_);
  }
  j.hadCatalogue = PathExists(lib_->Root() / kJournalCatalogue);
  return WriteFileAtomic(lib_->Root() / kJournalFile, ToJSON(j).dump(), kFileMode);
}

void WriteTx::JoinBatch(std::string_view commitMessage, std::chrono::steady_clock::duration stayOpen) {
  WriteQueue& q = lib_->Writes();
  if (!q.open) {
    q.open.emplace();
    q.open->id = q.nextID++;
    q.open->file = std::move(file_);
    q.open->loadedStamp = loadedStamp_;
    q.open->kind = kind_;
    q.open->lingerUntil = std::chrono::steady_clock::now() + stayOpen;
  }
  WriteQueue::Batch& b = *q.open;
  b.steps.insert(b.steps.end(), steps_.begin(), steps_.end());
  b.files.insert(b.files.end(), files_.begin(), files_.end());
  AppendUnique(b.paths, paths_);
  AppendUnique(b.paths, pending_);
  AppendUnique(b.touched, paths_);
  AppendUnique(b.touched, pending_);
  for (const auto& st : steps_) AppendUnique(b.touched, {st.from, st.to});
  b.messages.emplace_back(commitMessage);
  b.index = std::move(index_);
  pending_.clear();
  member_ = false;  // the batch owns the catalogue and this write's part of the journal now
  planned_ = false;
  written_ = true;
}

bool WriteTx::ShouldLinger() {
  const WriteQueue& q = lib_->Writes();
  return q.announced.load() > 0 && q.linger > std::chrono::steady_clock::duration{};
}

BatchOutcome WriteTx::LingerForBatch(uint64_t id) {
  WriteQueue& q = lib_->Writes();
  q.flushed.WaitUntil(lib_->WriteMutex(), q.open->lingerUntil,
                      [&] { return q.outcomes.contains(id) || q.announced.load() == 0; });
  // Still open, this batch is the open one, and no write holds its catalogue while this one
  // holds the mutex. A writer queued for the mutex joins it or settles it.
  if (!q.outcomes.contains(id) && lib_->QueuedWriters() == 0) (void)FlushBatch(*lib_);
  return AwaitBatch(id);
}

BatchOutcome WriteTx::AwaitBatch(uint64_t id) {
  WriteQueue& q = lib_->Writes();
  q.flushed.Wait(lib_->WriteMutex(), [&] { return q.outcomes.contains(id); });
  auto it = q.outcomes.find(id);
  BatchOutcome out = it->second;
  if (--it->second.left <= 0) q.outcomes.erase(it);
  return out;
}

Status WriteTx::SaveJournal() {
  Journal j{.kind = kind_, .written = written_, .steps = steps_, .files = files_, .paths = paths_};
  j.hadCatalogue = PathExists(lib_->Root() / kJournalCatalogue);
  return WriteFileAtomic(lib_->Root() / kJournalFile, ToJSON(j).dump(), kFileMode);
}

Status WriteTx::Plan(std::vector<FolderStep> steps, std::vector<std::string> paths,
                     std::vector<FileBackup> files) {
  const fs::path& root = lib_->Root();
  steps_ = std::move(steps);
  files_ = std::move(files);
  paths_.clear();
  AppendUnique(paths_, paths);
  AppendUnique(paths_, pending_);
  if (member_) {
    // The batch's journal, with its catalogue as it was, takes this write's part. A write of a
    // batch runs inside the WriteLock its write took before BeginShared.
    lib_->WriteMutex().AssertHeld();
    TRY(SaveBatchJournal(true));
    planned_ = true;
    Step("plan");
    return Ok();
  }
  // The catalogue is always replaced by a rename, so a second name keeps the old one intact.
  fs::path saved = root / kJournalCatalogue;
  std::error_code ec;
  fs::remove(saved, ec);
  if (PathExists(root / kCatalogueFile) && ::link((root / kCatalogueFile).c_str(), saved.c_str()) != 0) {
    auto data = TRY(ReadFile(root / kCatalogueFile));
    TRY(WriteFileAtomic(saved, data, kFileMode));
  }
  TRY(SaveJournal());
  planned_ = true;
  Step("plan");
  return Ok();
}

void WriteTx::AddPaths(const std::vector<std::string>& paths) {
  size_t before = paths_.size();
  AppendUnique(paths_, paths);
  if (planned_ && paths_.size() != before) {
    Status st = Ok();
    if (member_) {
      lib_->WriteMutex().AssertHeld();  // a write of a batch runs inside its WriteLock
      st = SaveBatchJournal(true);
    } else {
      st = SaveJournal();
    }
    if (!st) lib_->Log().Warn("write journal update failed", {{"err", st.error()}});
  }
}

Status WriteTx::WriteCatalogue(std::string_view date, std::string_view commitMessage) {
  lib_->WriteMutex().AssertHeld();  // every write runs under a WriteLock
  // Another writer waits: it takes over this catalogue, and the last of the batch writes it.
  // With none waiting yet but adds on their way, the batch stays open a while for them.
  const bool wait = lib_->QueuedWriters() > 0;
  const bool linger = !wait && ShouldLinger();
  if (shared_ && !commitMessage.empty() && (member_ || wait || linger)) {
    // The batch writes its catalogue later: the files go first.
    TRY(WriteBesideFiles());
    // Only a batch an add opened alone waits for adds on their way. One made of writes that
    // queued behind each other goes out once the queue is through: the writer is what they
    // wait for, and holding it back would only add to the wait.
    JoinBatch(commitMessage, linger ? lib_->Writes().linger : std::chrono::steady_clock::duration{});
    WriteQueue::Batch& b = *lib_->Writes().open;
    BatchOutcome out;
    if (wait) {
      ++b.waiting;
      out = AwaitBatch(b.id);
    } else if (linger && std::chrono::steady_clock::now() < b.lingerUntil) {
      ++b.waiting;
      out = LingerForBatch(b.id);
    } else {
      out = FlushBatch(*lib_);
    }
    batchCommit_ = out.commit;
    batchPaths_ = paths_.size();
    Step("catalogue");
    return out.written;
  }
  // Finalised with the date and replaced atomically, keeping the hash of the bytes for the cache,
  // which records what it follows. The files to write beside it are written meanwhile on another
  // thread, their syncs beside the catalogue's; the write is marked written once all are in
  // place, and a failure of any leaves it to be undone, the catalogue put back with the rest.
  // A commit announced with CommitBeside starts as the catalogue goes out: it takes the catalogue
  // once the write is marked written, and the files beside it once written. Its index is then
  // put in place after the mark's sync, which would otherwise wait for the index's megabytes.
  costFrom_ = std::chrono::steady_clock::now();
  std::shared_future<Status> beside;
  if (!beside_.empty())
    beside = std::async(std::launch::async, [this] { return WriteBesideFiles(); }).share();
  index_.Finalize(date);
  auto hash = lib_->WriteCatalogue(
      index_,
      [&] {
        if (!besideMessage_) return;
        StartCommit(*besideMessage_, beside);
        besidePaths_ = paths_.size();
      },
      [&]() -> Status {
        if (beside.valid()) TRY(beside.get());
        return MarkWritten();
      });
  if (!hash) {
    if (beside.valid()) beside.wait();
    return Fail(hash.error());
  }
  catalogueHash_ = std::move(*hash);
  keep_ = true;
  Step("catalogue");
  return Ok();
}

void WriteTx::WriteBeside(fs::path file, std::string bytes) {
  beside_.emplace_back(std::move(file), std::move(bytes));
}

Status WriteTx::WriteBesideFiles() {
  auto files = std::exchange(beside_, {});
  for (const auto& [file, bytes] : files) TRY(WriteFileAtomic(file, bytes, kFileMode));
  return Ok();
}

Status WriteTx::MarkWritten() {
  written_ = true;
  if (!planned_ || member_) return Ok();
  // Should the mark fail to land, a crash rolls the write back from the old catalogue, which
  // is still consistent; the write itself stands for this process.
  if (auto st = SaveJournal(); !st) lib_->Log().Warn("write journal update failed", {{"err", st.error()}});
  return Ok();
}

void WriteTx::Rollback() {
  if (!planned_) return;
  if (member_) {
    // Only this write's part: the catalogue file is still the one the batch started from.
    Undo(*lib_, Journal{.kind = kind_, .steps = steps_, .files = files_, .paths = paths_},
         /*catalogue=*/false);
    steps_.clear();
    files_.clear();
    paths_.clear();
    lib_->WriteMutex().AssertHeld();
    if (auto st = SaveBatchJournal(false); !st)
      lib_->Log().Warn("write journal update failed", {{"err", st.error()}});
    planned_ = false;
    return;
  }
  // A commit started as the catalogue went out fails with it, and reads nothing more.
  if (committing_.valid()) committing_.wait();
  Journal j{.kind = kind_, .steps = steps_, .files = files_, .paths = paths_};
  j.hadCatalogue = PathExists(lib_->Root() / kJournalCatalogue);
  Undo(*lib_, j);
  DropJournal(lib_->Root());
  planned_ = false;
  keep_ = false;
}

void WriteTx::SyncCache() {
  if (batchCommit_) {  // the batch brought the cache in step
    Step("cache");
    return;
  }
  std::vector<std::string> touched = paths_;
  AppendUnique(touched, pending_);
  for (const auto& s : steps_) AppendUnique(touched, {s.from, s.to});
  if (auto st = lib_->SearchCache().SyncAfterWrite(index_, catalogueHash_, touched, loadedStamp_); !st) {
    lib_->Log().Warn("sync after write failed", {{"kind", kind_}, {"err", st.error()}});
  }
  loadedStamp_ = lib_->SearchCache().CatalogueStamp();
  Step("cache");
}

Result<std::string> WriteTx::Commit(const std::string& message) {
  StartCommit(message);
  return FinishCommit();
}

void WriteTx::StartCommit(const std::string& message, std::shared_future<Status> after) {
  if (besidePaths_) {
    // Started as the catalogue went out: what the write added since follows in a commit of its own.
    std::vector<std::string> later(paths_.begin() + static_cast<std::ptrdiff_t>(*besidePaths_), paths_.end());
    besidePaths_.reset();
    if (later.empty()) return;
    committing_ = std::async(std::launch::async, [lib = lib_, ctx = ctx_, first = std::move(committing_),
                                                  later = std::move(later), message]() mutable {
      auto commit = first.get();
      if (!commit) return commit;
      auto more = lib->GitCommit(*ctx, later, message);
      return !more || !more->empty() ? more : commit;
    });
    return;
  }
  std::vector<std::string> paths = paths_;
  AppendUnique(paths, pending_);
  // Gone out with a batch: only what the write added after it (a new category's name file).
  if (batchCommit_) paths.assign(paths_.begin() + static_cast<std::ptrdiff_t>(batchPaths_), paths_.end());
  committing_ = std::async(std::launch::async, [lib = lib_, ctx = ctx_, paths = std::move(paths), message,
                                                after = std::move(after)] {
    if (after.valid()) {
      if (auto st = after.get(); !st) return Result<std::string>(Fail(st.error()));
    }
    return paths.empty() ? Result<std::string>(std::string()) : lib->GitCommit(*ctx, paths, message);
  });
}

Result<std::string> WriteTx::FinishCommit() {
  auto commit = committing_.get();
  if (batchCommit_) {
    if (commit && !commit->empty()) lib_->WakePush(*commit);
    Step("commit");
    if (!*batchCommit_) return *batchCommit_;
    if (!commit || commit->empty()) return commit ? *batchCommit_ : commit;
    return commit;
  }
  if (commit) {
    pending_.clear();
    lib_->WakePush(*commit);
  }
  if (costFrom_) {
    lib_->WriteMutex().AssertHeld();  // every write runs under a WriteLock
    lib_->Writes().NoteWriteCost(std::chrono::steady_clock::now() - *std::exchange(costFrom_, std::nullopt));
  }
  // A failed commit leaves the journal, marked written, for the next write to commit again.
  if (commit && planned_) {
    DropJournal(lib_->Root());
    planned_ = false;
  }
  Step("commit");
  return commit;
}

void WriteTx::Changed(const nlohmann::json& event) { lib_->Emit("library.changed", event); }

}  // namespace orvane::library
