// Changing, deleting and reading one existing article, and the sweeps of leftover staging
// folders and old trash.
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "library/cache/cache.h"
#include "library/library.h"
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
  m.Title = a.Title;
  m.Author = a.Author;
  m.URL = a.URL;
  m.OriginalURL = a.URL;
  m.Category = a.Category;
  m.Directory = a.Directory;
  m.CollectedAt = a.CollectedAt;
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

}  // namespace

Result<ArticleRef> Library::Update(const Context& ctx, std::string_view id, const ArticlePatch& patch) {
  TRY(Get(id));
  auto tx = TRY(WriteTx::Begin(*this, ctx, "update"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(Get(id));
  int64_t found = index.FindByDirectory(row.Directory);
  if (found < 0) return Fail("index entry not found for {}", row.Directory);
  auto pos = static_cast<size_t>(found);

  const std::string oldDir = row.Directory;
  fs::path oldAbs = TRY(SafeDir(oldDir));
  std::string dir = oldDir;
  std::string displayName;
  if (patch.Category) {
    std::string typed(utf8::TrimSpace(*patch.Category));
    auto [target, known] = FindCategory(typed);
    if (!known) {
      target = SanitizeCategory(typed);
      if (typed != target) displayName = typed;
    }
    if (target != row.Category) {
      dir = fmt::format("articles/{}/{}", target, baseName(oldDir));
      fs::path newAbs = TRY(SafeDir(dir));
      if (pathExists(newAbs)) return Fail("目标分类下已存在同名目录：{}", dir);
      if (be_) {
        if (auto n = be_->Ensure(ctx, {oldDir}); !n) return Fail(prefixed(n.error(), "移动前需要先下载这篇文章的图片"));
      }
    } else {
      displayName.clear();
    }
  }
  const bool moved = dir != oldDir;
  auto origMeta = ReadFile(oldAbs / "metadata.toml");
  std::vector<std::string> paths = {dir, std::string(kCatalogueFile)};
  if (moved) paths.insert(paths.begin(), oldDir);
  TRY(tx.Plan({{.from = oldDir, .to = dir, .meta = origMeta ? std::optional(*origMeta) : std::nullopt}}, paths));

  auto written = [&]() -> Status {
    if (moved) {
      std::string target = baseName(fs::path(dir).parent_path().generic_string());
      TRY(makeDirs(AbsDir(dir).parent_path()));
      std::error_code ec;
      fs::rename(oldAbs, AbsDir(dir), ec);
      if (ec) return Fail("move {}: {}", oldDir, ec.message());
      setEntryText(index, pos, "category", target);
      setEntryText(index, pos, "directory", dir);
      index.RetargetURLKeys(oldDir, dir);
    }
    if (patch.Title) setEntryText(index, pos, "title", *patch.Title);
    if (patch.Author) setEntryText(index, pos, "author", *patch.Author);
    if (patch.Summary) setEntryText(index, pos, "summary", *patch.Summary);

    Entry entry = index.EntryAt(pos);
    fs::path metaFile = AbsDir(dir) / "metadata.toml";
    Meta meta = ReadMeta(metaFile).value_or(metaFromEntry(entry));
    meta.Directory = dir;
    meta.Category = entry.Category;
    if (patch.Title) meta.Title = *patch.Title;
    if (patch.Author) meta.Author = *patch.Author;
    if (patch.Summary) meta.Summary = *patch.Summary;
    if (patch.Tags) meta.Tags = *patch.Tags;
    TRY(WriteFileAtomic(metaFile, meta.Marshal(), kFileMode));
    return tx.WriteCatalogue(today());
  }();
  if (!written) {
    tx.Rollback();
    return Fail(written.error());
  }

  // From here on nothing is undone.
  Entry entry = index.EntryAt(pos);
  std::string message = fmt::format("chore: 更新 {}", entry.Title);
  if (moved) {
    if (writeCategoryMetaIfMissing(entry.Category, displayName, "")) tx.AddPaths({categoryMetaRel(entry.Category)});
    tx.SyncCache();
    tx.AddPaths(emptyCategoryFiles(row.Category));
    (void)pruneEmptyCategory(row.Category);
    message = fmt::format("chore: 移动 {} → {}", entry.Title, entry.Category);
  } else {
    tx.SyncCache();
  }
  ArticleRef fresh = TRY(GetByDirectory(dir));
  (void)cache_->indexArticle(fresh);
  if (auto commit = tx.Commit(message); !commit) {
    log_.Warn("git commit failed", {{"op", "update"}, {"id", id}, {"err", commit.error()}});
  }
  tx.Changed({{"kind", "update"}, {"id", id}});
  log_.Info("article updated", {{"id", id}, {"seq", fresh.Seq}, {"moved", moved}, {"category", fresh.Category}});
  return fresh;
}

Result<ArticleRef> Library::RewriteSummary(const Context& ctx, std::string_view id, std::string_view summaryMD,
                                           std::string_view summary, const std::vector<std::string>& tags) {
  TRY(Get(id));
  auto tx = TRY(WriteTx::Begin(*this, ctx, "rewrite_summary"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(Get(id));
  int64_t pos = index.FindByDirectory(row.Directory);
  if (pos < 0) return Fail("index entry not found for {}", row.Directory);

  fs::path abs = TRY(SafeDir(row.Directory));
  auto oldSummary = ReadFile(abs / "summary.md");
  auto oldMeta = ReadFile(abs / "metadata.toml");
  TRY(tx.Plan({{.from = row.Directory, .to = row.Directory, .meta = oldMeta ? std::optional(*oldMeta) : std::nullopt}},
              {row.Directory, std::string(kCatalogueFile)},
              {{row.Directory + "/summary.md", oldSummary ? std::optional(*oldSummary) : std::nullopt}}));
  auto written = [&]() -> Status {
    TRY(WriteFileAtomic(abs / "summary.md", ensureTrailingNewline(summaryMD), kFileMode));
    Meta meta = ReadMeta(abs / "metadata.toml").value_or(MetaFromRow(row));
    meta.Summary = std::string(summary);
    meta.Tags = tags;
    TRY(WriteFileAtomic(abs / "metadata.toml", meta.Marshal(), kFileMode));
    setEntryText(index, static_cast<size_t>(pos), "summary", summary);
    return tx.WriteCatalogue(today());
  }();
  if (!written) {
    tx.Rollback();
    return Fail(written.error());
  }

  tx.SyncCache();
  ArticleRef fresh = TRY(GetByDirectory(row.Directory));
  (void)cache_->indexArticle(fresh);
  auto commit = tx.Commit(fmt::format("feat: 重写摘要 {}", fresh.Title));
  if (!commit) log_.Warn("git commit failed", {{"op", "rewrite_summary"}, {"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "update"}, {"id", id}});
  return fresh;
}

Status Library::Delete(const Context& ctx, std::string_view id) {
  TRY(Get(id));
  auto tx = TRY(WriteTx::Begin(*this, ctx, "delete"));
  Index& index = tx.Catalogue();
  ArticleRef row = TRY(Get(id));
  if (int64_t pos = index.FindByDirectory(row.Directory); pos >= 0) index.RemoveAt(static_cast<size_t>(pos));
  index.RemoveURLKeysFor(row.Directory);

  fs::path abs = TRY(SafeDir(row.Directory));
  std::string trashRel;
  if (pathExists(abs)) {
    TRY(makeDirs(root_ / ".orvane" / "trash"));
    trashRel = fmt::format(".orvane/trash/{}-{}", LocalStamp(std::time(nullptr)), baseName(row.Directory));
    // A rename onto an empty folder would succeed silently; two deletions in one second must not merge.
    if (pathExists(AbsDir(trashRel))) return Fail("move {} to the trash: {} exists", row.Directory, trashRel);
  }
  std::vector<FolderStep> steps;
  if (!trashRel.empty()) steps.push_back({.from = row.Directory, .to = trashRel});
  TRY(tx.Plan(std::move(steps), {row.Directory, std::string(kCatalogueFile)}));
  auto written = [&]() -> Status {
    if (!trashRel.empty()) {
      std::error_code ec;
      fs::rename(abs, AbsDir(trashRel), ec);
      if (ec) return Fail("move {} to the trash: {}", row.Directory, ec.message());
    }
    return tx.WriteCatalogue(today());
  }();
  if (!written) {
    tx.Rollback();
    return written;
  }

  tx.SyncCache();
  cache_->dropSearchRows(row.ID);
  tx.AddPaths(emptyCategoryFiles(row.Category));
  (void)pruneEmptyCategory(row.Category);
  if (auto commit = tx.Commit(fmt::format("chore: 删除 {}", row.Title)); !commit) {
    log_.Warn("git commit failed", {{"op", "delete"}, {"id", id}, {"err", commit.error()}});
  }
  tx.Changed({{"kind", "delete"}, {"id", id}});
  log_.Info("article deleted", {{"id", id}, {"seq", row.Seq}, {"category", row.Category}, {"dir", row.Directory}});
  return Ok();
}

Status Library::AddURLAlias(const Context& ctx, std::string_view id, std::string_view link) {
  TRY(Get(id));
  std::string clean = textutil::CleanURL(link);
  if (clean.empty()) return Fail("invalid url");
  auto tx = TRY(WriteTx::Begin(*this, ctx, "url_alias"));
  ArticleRef row = TRY(Get(id));
  TRY(tx.Plan({}, {std::string(kCatalogueFile)}));
  for (const auto& key : urlKeysFor({clean})) tx.Catalogue().AddURLKey(key, row.Directory);
  if (auto st = tx.WriteCatalogue(today()); !st) {
    tx.Rollback();
    return st;
  }
  tx.SyncCache();
  (void)tx.Commit(fmt::format("chore: 合并来源链接 {}", row.Title));
  return Ok();
}

// A failed model call falls back to the local extract and says so in the same line.
static SummaryMethod SummaryMethodOf(std::string_view summary) {
  if (summary.find("摘要方式：模型归纳") != std::string_view::npos) return SummaryMethod::Model;
  if (summary.find("摘要方式：本地抽取") != std::string_view::npos ||
      summary.find("摘要方式：生成失败") != std::string_view::npos) {
    return SummaryMethod::Extractive;
  }
  return SummaryMethod::None;
}

Result<Content> Library::ReadContent(std::string_view id) {
  Content c;
  c.Ref = TRY(Get(id));
  fs::path base = TRY(SafeDir(c.Ref.Directory));
  c.BaseDir = base.string();
  c.Markdown = TRY_WRAP(ReadFile(base / "article.md"), "read article.md");
  c.SummaryMD = ReadFile(base / "summary.md").value_or("");
  c.Method = SummaryMethodOf(c.SummaryMD);
  return c;
}

Status Library::Reindex(const Context& ctx) {
  // The cache is empty for a while; callers asking meanwhile learn that the index is busy.
  cache::Cache::Rebuilding busy(*cache_);
  {
    std::lock_guard lock(mu_);
    (void)cache_->resetCache();
    TRY(cache_->syncWith(true));
  }
  return IndexContent(ctx);
}

int Library::CleanTemp(std::chrono::seconds maxAge) {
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

int Library::PurgeTrash(std::chrono::seconds maxAge) {
  auto cutoff = std::chrono::system_clock::now() - maxAge;
  return RemoveEntries(root_ / ".orvane" / "trash", [&](const fs::directory_entry& e) {
    std::string name = e.path().filename().string();
    if (name.size() < kTrashStampLen) return false;
    std::tm tm{};
    const char* end = ::strptime(name.substr(0, kTrashStampLen).c_str(), std::string(kTrashStamp).c_str(), &tm);
    if (!end || *end != '\0') return false;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t != -1 && std::chrono::system_clock::from_time_t(t) <= cutoff;
  });
}

}  // namespace orvane::library
