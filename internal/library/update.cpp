// Changing, deleting and reading one existing article, and the sweeps of leftover staging
// folders and old trash.
#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_internal.h"
#include "library/write_tx.h"
#include "textutil/url.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrashStamp = "%Y%m%d-%H%M%S";
constexpr size_t kTrashStampLen = 15;

std::string LocalStamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, std::string(kTrashStamp).c_str(), &tm);
  return buf;
}

// Metadata rebuilt from the cache row, for a file that cannot be read.
Meta MetaFromRow(const ArticleRef& a) {
  Meta m;
  m.title = a.title;
  m.author = a.author;
  m.url = a.url;
  m.originalURL = a.url;
  m.category = a.category;
  m.directory = a.directory;
  m.collectedAt = a.collectedAt;
  return m;
}

// Removes every entry of dir that keep does not want; the number removed.
int RemoveEntries(const fs::path& dir, const std::function<bool(const fs::directory_entry&)>& doomed) {
  int removed = 0;
  std::error_code ec;
  std::vector<fs::path> victims;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (doomed(*it)) victims.push_back(it->path());
  }
  for (const auto& p : victims) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (!rm) ++removed;
  }
  return removed;
}

// An article whose folder was removed behind the library's back is gone; there is nothing left
// to write its changes into.
Status RequireFolder(const fs::path& abs, std::string_view dir) {
  std::error_code ec;
  if (fs::is_directory(abs, ec)) return Ok();
  return Fail(Error(ErrNotFound, fmt::format("article folder {} is missing", dir)));
}

// Articles that share an identity (typed notes whose folders have one name, copies of one link)
// have ids numbered in catalogue order ("…", "…-2"), so a change of the catalogue can hand such
// an id to another of them.
std::string_view IDBaseOf(std::string_view id) { return id.substr(0, id.find('-')); }
bool SharesItsID(Library& lib, std::string_view id) {
  return IDBaseOf(id) != id || lib.Get(fmt::format("{}-2", id)).has_value();
}

Error GoneInSync(std::string_view id) {
  return Error(ErrNotFound, fmt::format("article {} not found: it moved or went away in a sync", id));
}

// The article a write was asked for, looked up again after the pull that begins the write: the
// pull may have removed or added an article that shares its id. A typed note is followed by its
// text, as a merge follows it: the pull may have moved it on and left its folder to another note
// with the same first line. Otherwise the write follows the folder the caller saw; when that
// folder is gone (the article moved or was deleted) the id still names it only when no other
// article shares the id, before the pull or after.
Result<ArticleRef> StillThere(LibraryImpl& lib, const WriteTx& tx, std::string_view id,
                              const ArticleRef& seen, bool shared) {
  if (tx.Pulled() && textutil::SourceKeyOfLink(seen.url).empty()) {
    auto folder = tx.NoteAfterPull(seen.directory);
    if (folder && !*folder) return Fail(GoneInSync(id));
    if (folder) {
      if (auto there = lib.GetByDirectory(**folder)) return there;
      return Fail(GoneInSync(id));
    }
    lib.Log().Warn("following a note across a pull failed", {{"id", id}, {"err", folder.error()}});
  }
  auto now = lib.Get(id);
  if (now && now->directory == seen.directory) return now;
  if (auto there = lib.GetByDirectory(seen.directory); there && IDBaseOf(there->id) == IDBaseOf(id))
    return there;
  if (now && !shared && !SharesItsID(lib, id)) return now;
  return Fail(GoneInSync(id));
}

}  // namespace

Result<std::string> TrashPlaceFor(const LibraryImpl& lib, std::string_view dir) {
  TRY(MakeDirs(lib.Root() / ".orvane" / "trash"));
  // Notes in different categories share folder names, and a rename onto an empty folder would
  // succeed silently: two folders trashed in one second take two names.
  std::string stem = fmt::format(".orvane/trash/{}-{}", LocalStamp(std::time(nullptr)), BaseName(dir));
  std::string rel = stem;
  for (int n = 2; PathExists(lib.AbsDir(rel)); ++n) rel = fmt::format("{}-{}", stem, n);
  return rel;
}

Result<ArticleRef> LibraryImpl::Update(const Context& ctx, std::string_view id, const ArticlePatch& patch) {
  ArticleRef seen = TRY(Get(id));
  bool shared = SharesItsID(*this, id);
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "update"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(StillThere(*this, tx, id, seen, shared));
  int64_t found = index.FindByDirectory(row.directory);
  if (found < 0) return Fail("index entry not found for {}", row.directory);
  auto pos = static_cast<size_t>(found);

  const std::string oldDir = row.directory;
  fs::path oldAbs = TRY(SafeDir(oldDir));
  TRY(RequireFolder(oldAbs, oldDir));
  std::string dir = oldDir;
  std::string displayName;
  if (patch.category) {
    std::string typed(utf8::TrimSpace(*patch.category));
    auto [target, known] = FindCategory(typed);
    if (!known) {
      target = SanitizeCategory(typed);
      if (typed != target) displayName = typed;
    }
    if (target != row.category) {
      // A folder of that name there already (another note typed with the same first line) leaves
      // this one the next free name, as a category merge does.
      dir = FreeFolder(*this, index, target, BaseName(oldDir));
      TRY(SafeDir(dir));
      if (be_) {
        if (auto n = be_->Ensure(ctx, {oldDir}); !n)
          return Fail(Prefixed(n.error(), "移动前需要先下载这篇文章的图片"));
      }
    } else {
      displayName.clear();
    }
  }
  const bool moved = dir != oldDir;
  auto origMeta = ReadFile(oldAbs / "metadata.toml");
  std::vector<std::string> paths = {dir, std::string(kCatalogueFile)};
  if (moved) paths.insert(paths.begin(), oldDir);
  TRY(tx.Plan({{.from = oldDir, .to = dir, .meta = origMeta ? std::optional(*origMeta) : std::nullopt}},
              paths));

  // Until the catalogue is written, a failing return leaves the undo to the transaction.
  if (moved) {
    std::string target = BaseName(fs::path(dir).parent_path().generic_string());
    TRY(MakeDirs(AbsDir(dir).parent_path()));
    std::error_code ec;
    fs::rename(oldAbs, AbsDir(dir), ec);
    if (ec) return Fail("move {}: {}", oldDir, ec.message());
    index.SetEntryText(pos, "category", target);
    index.SetEntryText(pos, "directory", dir);
    index.RetargetURLKeys(oldDir, dir);
  }
  if (patch.title) index.SetEntryText(pos, "title", *patch.title);
  if (patch.author) index.SetEntryText(pos, "author", *patch.author);
  if (patch.summary) index.SetEntryText(pos, "summary", *patch.summary);

  Entry entry = index.EntryAt(pos);
  fs::path metaFile = AbsDir(dir) / "metadata.toml";
  Meta meta = ReadMeta(metaFile).value_or(MetaFromEntry(entry));
  meta.directory = dir;
  meta.category = entry.category;
  if (patch.title) meta.title = *patch.title;
  if (patch.author) meta.author = *patch.author;
  if (patch.summary) meta.summary = *patch.summary;
  if (patch.tags) meta.tags = *patch.tags;
  tx.WriteBeside(metaFile, meta.Marshal());
  const std::string message = moved ? fmt::format("chore: 移动 {} → {}", entry.title, entry.category)
                                    : fmt::format("chore: 更新 {}", entry.title);
  // Unless a move names a new category or empties its old one, which adds their files after the
  // catalogue, everything the commit holds is written by now.
  if (!moved || (displayName.empty() && CategoryHasArticles(row.category, 2).value_or(false)))
    tx.CommitBeside(message);
  TRY(tx.WriteCatalogue(Today()));

  // From here on nothing is undone. The cache and the full-text index follow the write before git
  // commits it: run beside the commit, their memory would add to its own at its peak.
  if (moved) {
    if (WriteCategoryMetaIfMissing(entry.category, displayName, ""))
      tx.AddPaths({CategoryMetaRel(entry.category)});
    tx.SyncCache();
    tx.AddPaths(EmptyCategoryFiles(row.category));
    (void)PruneEmptyCategory(row.category);
  } else {
    tx.SyncCache();
  }
  auto fresh = GetByDirectory(dir);
  if (fresh) (void)cache_->IndexArticle(*fresh);
  auto commit = tx.Commit(message);
  if (!fresh) return Fail(fresh.error());
  if (!commit) log_.Warn("git commit failed", {{"op", "update"}, {"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "update"}, {"id", id}});
  log_.Info("article updated",
            {{"id", id}, {"seq", fresh->seq}, {"moved", moved}, {"category", fresh->category}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return fresh;
}

Result<ArticleRef> LibraryImpl::RewriteSummary(const Context& ctx, std::string_view id,
                                               std::string_view summaryMD, std::string_view summary,
                                               const std::vector<std::string>& tags) {
  ArticleRef seen = TRY(Get(id));
  bool shared = SharesItsID(*this, id);
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "rewrite_summary"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(StillThere(*this, tx, id, seen, shared));
  int64_t pos = index.FindByDirectory(row.directory);
  if (pos < 0) return Fail("index entry not found for {}", row.directory);

  fs::path abs = TRY(SafeDir(row.directory));
  TRY(RequireFolder(abs, row.directory));
  auto oldSummary = ReadFile(abs / "summary.md");
  auto oldMeta = ReadFile(abs / "metadata.toml");
  TRY(tx.Plan({{.from = row.directory,
                .to = row.directory,
                .meta = oldMeta ? std::optional(*oldMeta) : std::nullopt}},
              {row.directory, std::string(kCatalogueFile)},
              {{row.directory + "/summary.md", oldSummary ? std::optional(*oldSummary) : std::nullopt}}));
  // Until the catalogue is written, a failing return leaves the undo to the transaction.
  Meta meta = ReadMeta(abs / "metadata.toml").value_or(MetaFromRow(row));
  meta.summary = std::string(summary);
  meta.tags = tags;
  tx.WriteBeside(abs / "summary.md", EnsureTrailingNewline(summaryMD));
  tx.WriteBeside(abs / "metadata.toml", meta.Marshal());
  index.SetEntryText(static_cast<size_t>(pos), "summary", summary);
  TRY(tx.WriteCatalogue(Today()));

  tx.SyncCache();
  ArticleRef fresh = TRY(GetByDirectory(row.directory));
  (void)cache_->IndexArticle(fresh);
  auto commit = tx.Commit(fmt::format("feat: 重写摘要 {}", fresh.title));
  if (!commit)
    log_.Warn("git commit failed", {{"op", "rewrite_summary"}, {"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "update"}, {"id", id}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return fresh;
}

Status LibraryImpl::Delete(const Context& ctx, std::string_view id) {
  ArticleRef seen = TRY(Get(id));
  bool shared = SharesItsID(*this, id);
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "delete"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(StillThere(*this, tx, id, seen, shared));
  if (int64_t pos = index.FindByDirectory(row.directory); pos >= 0) index.RemoveAt(static_cast<size_t>(pos));
  index.RemoveURLKeysFor(row.directory);

  fs::path abs = TRY(SafeDir(row.directory));
  std::string trashRel;
  if (PathExists(abs)) trashRel = TRY(TrashPlaceFor(*this, row.directory));
  std::vector<FolderStep> steps;
  if (!trashRel.empty()) steps.push_back({.from = row.directory, .to = trashRel});
  TRY(tx.Plan(std::move(steps), {row.directory, std::string(kCatalogueFile)}));
  // Until the catalogue is written, a failing return leaves the undo to the transaction.
  if (!trashRel.empty()) {
    std::error_code ec;
    fs::rename(abs, AbsDir(trashRel), ec);
    if (ec) return Fail("move {} to the trash: {}", row.directory, ec.message());
  }
  TRY(tx.WriteCatalogue(Today()));

  tx.SyncCache();
  cache_->DropSearchRows(row.id);
  tx.AddPaths(EmptyCategoryFiles(row.category));
  (void)PruneEmptyCategory(row.category);
  auto commit = tx.Commit(fmt::format("chore: 删除 {}", row.title));
  if (!commit) log_.Warn("git commit failed", {{"op", "delete"}, {"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "delete"}, {"id", id}});
  log_.Info("article deleted",
            {{"id", id}, {"seq", row.seq}, {"category", row.category}, {"dir", row.directory}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return Ok();
}

Result<ArticleRef> LibraryImpl::RestoreReplaced(const Context& ctx, std::string_view id,
                                                std::string_view replaced) {
  ArticleRef seen = TRY(Get(id));
  bool shared = SharesItsID(*this, id);
  // Only a folder of the trash comes back, and only into a folder of its category.
  std::string from(replaced);
  if (!from.starts_with(".orvane/trash/") || BaseName(from).empty() ||
      fs::path(from).parent_path().generic_string() != ".orvane/trash")
    return Fail(Error(ErrNotFound, fmt::format("旧版本不在回收站里：{}", from)));
  fs::path fromAbs = TRY(SafeDir(from));
  TRY(RequireFolder(fromAbs, from));
  Meta meta = TRY(ReadMeta(fromAbs / "metadata.toml"));

  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "restore"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(StillThere(*this, tx, id, seen, shared));
  int64_t pos = index.FindByDirectory(row.directory);
  if (pos < 0) return Fail("index entry not found for {}", row.directory);
  const std::string dir = meta.directory;
  if (!dir.starts_with("articles/") || meta.category.empty() ||
      fs::path(dir).parent_path().generic_string() != CategoryRel(meta.category))
    return Fail("旧版本的目录不对：{}", dir);
  fs::path dirAbs = TRY(SafeDir(dir));
  // Its folder is free again unless another article took it meanwhile.
  if (dir != row.directory && (PathExists(dirAbs) || index.FindByDirectory(dir) >= 0))
    return Fail("旧版本的目录已被占用：{}", dir);
  fs::path rowAbs = TRY(SafeDir(row.directory));
  std::string trashRel;
  if (PathExists(rowAbs)) trashRel = TRY(TrashPlaceFor(*this, row.directory));

  std::vector<FolderStep> steps;
  if (!trashRel.empty()) steps.push_back({.from = row.directory, .to = trashRel});
  steps.push_back({.from = from, .to = dir});
  std::vector<std::string> paths = {dir, std::string(kCatalogueFile)};
  if (dir != row.directory) paths.insert(paths.begin(), row.directory);
  TRY(tx.Plan(std::move(steps), paths));
  // Until the catalogue is written, a failing return leaves the undo to the transaction.
  std::error_code ec;
  if (!trashRel.empty()) {
    fs::rename(rowAbs, AbsDir(trashRel), ec);
    if (ec) return Fail("move {} to the trash: {}", row.directory, ec.message());
  }
  TRY(MakeDirs(dirAbs.parent_path()));
  fs::rename(fromAbs, dirAbs, ec);
  if (ec) return Fail("move {} back: {}", from, ec.message());
  index.ReplaceAt(static_cast<size_t>(pos), meta.title, meta.url, meta.category, meta.author, meta.wordCount,
                  dir, meta.collectedAt, meta.summary);
  if (dir != row.directory) index.RetargetURLKeys(row.directory, dir);
  for (const auto& key : URLKeysFor({meta.url, meta.originalURL})) index.AddURLKey(key, dir);
  TRY(tx.WriteCatalogue(Today()));

  tx.SyncCache();
  if (row.category != meta.category) {
    tx.AddPaths(EmptyCategoryFiles(row.category));
    (void)PruneEmptyCategory(row.category);
  }
  ArticleRef fresh = TRY(GetByDirectory(dir));
  if (fresh.id != row.id) cache_->DropSearchRows(row.id);
  (void)cache_->IndexArticle(fresh);
  auto commit = tx.Commit(fmt::format("chore: 恢复 {}", fresh.title));
  if (!commit) log_.Warn("git commit failed", {{"op", "restore"}, {"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "update"}, {"id", fresh.id}});
  log_.Info("replaced article restored",
            {{"id", fresh.id}, {"seq", fresh.seq}, {"dir", dir}, {"trashed", row.directory}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return fresh;
}

Status LibraryImpl::AddURLAlias(const Context& ctx, std::string_view id, std::string_view link) {
  ArticleRef seen = TRY(Get(id));
  bool shared = SharesItsID(*this, id);
  std::string clean = textutil::CleanURL(link);
  if (clean.empty()) return Fail("invalid url");
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "url_alias"));
  ArticleRef row = TRY(StillThere(*this, tx, id, seen, shared));
  TRY(tx.Plan({}, {std::string(kCatalogueFile)}));
  for (const auto& key : URLKeysFor({clean})) tx.Catalogue().AddURLKey(key, row.directory);
  TRY(tx.WriteCatalogue(Today()));  // a failure leaves the undo to the transaction
  tx.SyncCache();
  auto commit = tx.Commit(fmt::format("chore: 合并来源链接 {}", row.title));
  if (!commit) {
    log_.Warn("git commit failed", {{"op", "url_alias"}, {"id", id}, {"err", commit.error()}});
    return Fail(CommitFailed(commit.error()));
  }
  return Ok();
}

// A failed model call falls back to the local extract and says so in the same line.
static jobs::Summarizer SummaryMethodOf(std::string_view summary) {
  if (summary.find("摘要方式：模型归纳") != std::string_view::npos) return jobs::Summarizer::LLM;
  if (summary.find("摘要方式：本地抽取") != std::string_view::npos ||
      summary.find("摘要方式：生成失败") != std::string_view::npos) {
    return jobs::Summarizer::Extractive;
  }
  return jobs::Summarizer::None;
}

Result<Content> LibraryImpl::ReadContent(std::string_view id) {
  Content c;
  c.ref = TRY(Get(id));
  fs::path base = TRY(SafeDir(c.ref.directory));
  c.baseDir = base.string();
  c.markdown = TRY_WRAP(ReadFile(base / "article.md"), "read article.md");
  c.summaryMd = ReadFile(base / "summary.md").value_or("");
  c.method = SummaryMethodOf(c.summaryMd);
  return c;
}

Status LibraryImpl::Reindex(const Context& ctx) {
  // The cache is empty for a while; callers asking meanwhile learn that the index is busy.
  cache::Cache::Rebuilding busy(*cache_);
  {
    WriteLock lock(*this);
    (void)cache_->ResetCache();
    TRY(cache_->SyncWith(true));
  }
  return IndexContent(ctx);
}

int LibraryImpl::CleanTemp(std::chrono::seconds maxAge) {
  auto cutoff = fs::file_time_type::clock::now() - maxAge;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "articles", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!it->is_directory(st) || it->is_symlink(st)) continue;
    removed += RemoveEntries(it->path(), [&](const fs::directory_entry& e) {
      std::error_code info;
      if (!e.path().filename().string().starts_with(".tmp-")) return false;
      auto mtime = fs::last_write_time(e.path(), info);
      return !info && mtime < cutoff;
    });
  }
  return removed;
}

int LibraryImpl::PurgeTrash(std::chrono::seconds maxAge) {
  auto cutoff = std::chrono::system_clock::now() - maxAge;
  return RemoveEntries(root_ / ".orvane" / "trash", [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    if (name.size() < kTrashStampLen) return false;
    std::tm tm{};
    const char* end =
        ::strptime(name.substr(0, kTrashStampLen).c_str(), std::string(kTrashStamp).c_str(), &tm);
    if (!end || *end != '\0') return false;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t != -1 && std::chrono::system_clock::from_time_t(t) <= cutoff;
  });
}

}  // namespace orvane::library
