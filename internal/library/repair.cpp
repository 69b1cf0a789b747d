// Repairs for what the audit finds. Each kind is one write of the library: dry runs list the
// actions only; applied runs change the catalogue once, refresh the cache once, commit once.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base/file.h"
#include "library/audit_internal.h"
#include "library/library_impl.h"
#include "library/write_internal.h"
#include "library/write_tx.h"
#include "textutil/text.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

// One run of a repair kind. Dry runs fill in the same paths as applied ones, so an applied run
// can journal its commit before it changes anything.
struct FixRun {
  LibraryImpl& lib;
  // Used only by RestoreMissing, which reads the last commit and restores files from it.
  gitx::Backend* engine;
  const Context& ctx;
  // The transaction's catalogue, or a throwaway copy in the dry pass that precedes an applied run.
  Index& index;
  FixReport& report;
  bool apply = false;
  bool changed = false;  // the catalogue must be written
  // Starts with the catalogue, which most kinds rewrite. Kinds that leave it alone clear or
  // replace the list.
  std::vector<std::string> paths{std::string(kCatalogueFile)};
  // Search rows of these articles are removed only after the cache has taken in the new catalogue.
  std::vector<std::string> droppedIDs;
  // The files the run rewrites, as they were, so that a run cut short is undone, not half kept.
  std::vector<FileBackup> backups;

  // Must run before the file is written. Fix hands the journal the backups of the dry pass, so
  // this has to be called in dry runs too.
  void Backup(std::string rel, const fs::path& abs) {
    std::error_code ec;
    if (!fs::exists(abs, ec)) {
      // nullopt records that the file did not exist, which differs from an empty one. If the check
      // itself failed, neither state is known and nothing is recorded.
      if (!ec) backups.push_back({std::move(rel), std::nullopt});
      return;
    }
    if (auto text = ReadFile(abs)) backups.push_back({std::move(rel), std::move(*text)});
  }

  // Call it before testing apply. An empty list from the dry pass makes Fix stop early, and the
  // list's length becomes the number applied.
  void Act(std::string target, std::string detail) {
    report.actions.push_back({std::move(target), std::move(detail)});
  }
  bool IsFolder(std::string_view rel) const {
    // An empty path would otherwise resolve to the library root and pass as a folder.
    if (rel.empty()) return false;
    auto abs = lib.SafeDir(rel);
    std::error_code ec;
    return abs && fs::is_directory(*abs, ec);
  }
};

// A failure that comes back with the report made so far.
struct WithReport {
  // Decides what the caller of Fix gets: wrapped, the error comes with the actions so far; a plain
  // Error comes with no report.
  Error cause;
};
using Step = std::expected<void, std::variant<Error, WithReport>>;

// Files under articles/ with this exact name, at any depth, hidden folders included, in path order.
std::vector<fs::path> FilesNamed(const fs::path& root, std::string_view name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(root / "articles", fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code st;
    // is_regular_file follows links, hence the separate test that keeps linked files out.
    if (it->path().filename() == name && it->is_regular_file(st) && !it->is_symlink(st))
      out.push_back(it->path());
  }
  // The list is complete before a caller deletes or renames anything, so the walk is not
  // disturbed, and sorting makes dry and applied runs report in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Rel(const fs::path& root, const fs::path& p) {
  return p.lexically_relative(root).generic_string();
}

std::string LocalDate(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give 2024-01. The day is that of the
  // local time zone.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Finds out whether the figures are off by recomputing them and comparing the whole text. This
// alters the index in dry runs as well, which has no effect on disk because Fix returns before
// writing.
Step Recount(FixRun& r) {
  std::string before = r.index.Marshal();
  r.index.Finalize(TodayKeepOr(r.index));
  if (r.index.Marshal() != before) {
    r.Act(std::string(kCatalogueFile), "重算 total_count / statistics");
    r.changed = true;
  }
  return {};
}

Step AddOrphans(FixRun& r) {
  auto dirs = CatalogueDirs(r.index);
  std::vector<std::string> added;
  fs::path articles = r.lib.Root() / "articles";
  // Looks exactly two levels down, articles/category/folder; the category of an adopted article is
  // the folder it lies in.
  for (const auto& category : VisibleFolders(articles)) {
    for (const auto& folder : VisibleFolders(articles / category)) {
      std::string path = fmt::format("articles/{}/{}", category, folder);
      // A linked folder that leads out of the library is never adopted.
      if (dirs.contains(path) || !r.lib.SafeDir(path)) continue;
      fs::path abs = articles / category / folder;
      auto text = ReadFile(abs / "article.md");
      // A folder without a readable article.md is not taken for an article.
      if (!text) continue;
      Entry e{
          .title = folder, .category = category, .wordCount = textutil::CountCJK(*text), .directory = path};
      // Non-empty metadata replaces the guesses made from the folder. The first heading serves as
      // title only when there is no readable metadata; with metadata lacking a title, the folder
      // name stays.
      if (auto meta = ReadMeta(abs / "metadata.toml")) {
        if (!meta->title.empty()) e.title = meta->title;
        e.author = meta->author;
        e.url = meta->url;
        e.summary = meta->summary;
        e.collectedAt = meta->collectedAt;
        if (meta->wordCount > 0) e.wordCount = meta->wordCount;
      } else if (auto heading = FirstHeading(*text); !heading.empty()) {
        e.title = heading;
      }
      std::error_code ec;
      // The file's date only stands in for a missing collection date.
      if (auto mtime = fs::last_write_time(abs / "article.md", ec); e.collectedAt.empty() && !ec) {
        e.collectedAt = LocalDate(mtime);
      }
      r.Act(path, "补入索引：" + e.title);
      // Recorded in dry runs too, since the journal takes its paths from the dry pass.
      added.push_back(path);
      if (!r.apply) continue;
      r.index.Append(e.title, e.url, e.category, e.author, e.wordCount, e.directory, e.collectedAt,
                     e.summary);
      for (const auto& key : URLKeysFor({e.url})) r.index.AddURLKey(key, path);
      r.changed = true;
    }
  }
  if (r.apply && r.changed) r.index.Finalize(Today());
  // The adopted folders go into the same commit, so the catalogue never names a folder the
  // repository lacks.
  r.paths.insert(r.paths.end(), added.begin(), added.end());
  return {};
}

Step PruneURLIndex(FixRun& r) {
  auto dirs = CatalogueDirs(r.index);
  ojson::Obj& urls = r.index.URLIndex();
  std::vector<std::string> bad;
  for (const auto& key : urls.Keys()) {
    auto v = urls.Get(key);
    // An address is kept only if it is well formed and its value is a string naming a folder the
    // catalogue lists. Bad keys are gathered first and deleted afterwards, so the walk does not
    // run over an object that is changing.
    if (!v || v->kind != ojson::Kind::String || !WellFormedKey(key) || !dirs.contains(v->str))
      bad.push_back(key);
  }
  for (const auto& key : bad) {
    r.Act(key, "移除无效 url_index 键");
    if (r.apply) urls.Delete(key);
  }
  r.changed = r.apply && !bad.empty();
  return {};
}

Step FillURLIndex(FixRun& r) {
  for (const auto& e : r.index.Entries()) {
    if (e.url.empty() || e.directory.empty()) continue;
    for (const auto& key : URLKeysFor({e.url})) {
      // A key already present is left alone, even if it names another folder. When two entries
      // share a link, an applied run gives it to the earlier one.
      if (r.index.URLIndex().Get(key)) continue;
      r.Act(key, "补入 url_index → " + e.directory);
      if (!r.apply) continue;
      r.index.AddURLKey(key, e.directory);
      r.changed = true;
    }
  }
  return {};
}

Step RemoveDsStore(FixRun& r) {
  // The catalogue is not touched here, so it leaves the commit's paths, and changed stays false,
  // which spares Fix the rewrite and the cache refresh.
  r.paths.clear();
  for (const auto& file : FilesNamed(r.lib.Root(), ".DS_Store")) {
    r.Act(Rel(r.lib.Root(), file), "删除 .DS_Store");
    r.paths.push_back(Rel(r.lib.Root(), file));
    std::error_code ec;
    if (r.apply) fs::remove(file, ec);
  }
  return {};
}

Step RenameSummaryTypo(FixRun& r) {
  r.paths.clear();
  for (const auto& file : FilesNamed(r.lib.Root(), "summy.md")) {
    fs::path summary = file.parent_path() / "summary.md";
    // A rename would replace an existing summary.md, so such folders are passed over.
    if (PathExists(summary)) continue;
    r.Act(Rel(r.lib.Root(), file), "重命名为 summary.md");
    r.paths.push_back(Rel(r.lib.Root(), file));
    // Both names are needed: the commit has to record the old file's removal as well as the new
    // file.
    r.paths.push_back(Rel(r.lib.Root(), summary));
    std::error_code ec;
    if (r.apply) fs::rename(file, summary, ec);
  }
  return {};
}

Step RebuildMetadata(FixRun& r) {
  std::vector<std::string> written;
  for (const auto& e : r.index.Entries()) {
    if (r.ctx.Done()) return std::unexpected(r.ctx.Err().error());
    if (!r.IsFolder(e.directory)) continue;
    fs::path file = r.lib.AbsDir(e.directory) / "metadata.toml";
    Meta meta;
    std::string detail;
    // Three cases: no readable file is rebuilt from the entry; a category or folder that
    // contradicts the entry is corrected with all else kept; anything else is skipped. A file
    // saying "thoughts" for an entry under "rl-training" is corrected, while an empty category
    // alone is no contradiction.
    if (auto current = ReadMeta(file); !current) {
      meta = MetaFromEntry(e);
      detail = "按索引重建 metadata.toml";
    } else if ((!current->category.empty() && current->category != e.category) ||
               (!current->directory.empty() && current->directory != e.directory)) {
      meta = std::move(*current);
      meta.category = e.category;
      meta.directory = e.directory;
      detail = "把 metadata.toml 的分类和目录对齐到索引";
    } else {
      continue;
    }
    std::string rel = e.directory + "/metadata.toml";
    r.Act(rel, detail);
    written.push_back(rel);
    r.Backup(rel, file);
    if (!r.apply) continue;
    if (auto st = WriteFileAtomic(file, meta.Marshal(), kFileMode); !st)
      return std::unexpected(WithReport{st.error()});
  }
  // Replaces the default path, since only metadata files change and the catalogue does not.
  r.paths = written;
  return {};
}

Step AlignCategory(FixRun& r) {
  std::vector<std::string> written;
  // Positions in this list are passed to SetEntryText, which holds because the loop neither adds
  // nor removes entries.
  auto entries = r.index.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::vector<std::string> parts;
    // Splits on slashes: "articles/rl-training/x" gives three parts, the second being the
    // category. Setting slash to the length at the last part moves start past the end and stops
    // the loop.
    for (size_t start = 0, slash; start <= e.directory.size(); start = slash + 1) {
      slash = e.directory.find('/', start);
      if (slash == std::string::npos) slash = e.directory.size();
      parts.push_back(e.directory.substr(start, slash - start));
    }
    if (parts.size() < 3 || parts[1] == e.category || !r.IsFolder(e.directory)) continue;
    const std::string& folderCategory = parts[1];
    r.Act(e.directory, fmt::format("分类 {} → {}（以文章所在目录为准）", e.category, folderCategory));
    written.push_back(e.directory + "/metadata.toml");
    fs::path file = r.lib.AbsDir(e.directory) / "metadata.toml";
    r.Backup(written.back(), file);
    if (!r.apply) continue;
    r.index.SetEntryText(i, "category", folderCategory);
    // Metadata is only corrected where it exists and disagrees; RebuildMetadata is the kind that
    // creates it.
    if (auto meta = ReadMeta(file); meta && meta->category != folderCategory) {
      meta->category = folderCategory;
      (void)WriteFileAtomic(file, meta->Marshal(), kFileMode);
    }
    r.changed = true;
  }
  // Moving articles between categories shifts the statistics, so they are recomputed once at the
  // end.
  if (r.apply && r.changed) r.index.Finalize(Today());
  r.paths.insert(r.paths.end(), written.begin(), written.end());
  return {};
}

Step RestoreMissing(FixRun& r) {
  // Everything below is checked against this tree, so only what the last commit holds is offered.
  // Without one the run fails with no report.
  auto tree = ReadHeadTree(r.engine, r.ctx);
  if (!tree)
    return std::unexpected(Error("笔记库没有可用的 Git 历史（不是 Git 仓库，或还没有任何提交），没法恢复"));
  std::vector<std::string> restore;
  const bool lazy = r.lib.LazyAssets();
  for (const auto& e : r.index.Entries()) {
    if (r.ctx.Done()) return std::unexpected(r.ctx.Err().error());
    if (e.directory.empty()) continue;
    if (!r.IsFolder(e.directory)) {
      if (!tree->dirs.contains(e.directory)) continue;
      r.Act(e.directory, "从 Git 历史恢复整个目录《" + e.title + "》");
      restore.push_back(e.directory);
      // The whole folder comes back in one piece, so its text and images need no checks of their
      // own.
      continue;
    }
    fs::path abs = r.lib.AbsDir(e.directory);
    auto text = ReadFile(abs / "article.md");
    if (!text) {
      std::string path = e.directory + "/article.md";
      if (!tree->files.contains(path)) continue;
      r.Act(path, "从 Git 历史恢复正文");
      restore.push_back(path);
      continue;
    }
    for (const auto& p : MissingImages(abs, *text)) {
      std::string path = e.directory + "/" + p;
      // With lazy assets such an image is on the server, not missing: fetching it here would
      // undo the lazy mode.
      if (!tree->files.contains(path) || lazy) continue;
      r.Act(path, "从 Git 历史恢复图片");
      restore.push_back(path);
    }
  }
  r.paths.clear();
  if (r.apply && !restore.empty()) {
    // One call for all paths, after the loop, so a cancelled scan has restored nothing.
    if (auto st = r.engine->Restore(r.ctx, restore); !st) return std::unexpected(WithReport{st.error()});
  }
  return {};
}

Step DropDeadEntries(FixRun& r) {
  auto entries = r.index.Entries();
  std::vector<size_t> dead;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries with an empty directory count as dead too, because IsFolder refuses an empty path.
    if (!r.IsFolder(entries[i].directory)) dead.push_back(i);
  }
  // Two dead out of two are refused, as a drive that is not mounted looks just like this; four out
  // of five go through. A catalogue with a single entry is exempt, or its last dead entry could
  // never be removed.
  if (dead.size() > 1 && dead.size() == entries.size()) {
    return std::unexpected(Error(
        "所有条目的目录都不存在，笔记库目录很可能暂时不可用（外接盘没挂载、同步盘还没下载完），已拒绝移除"));
  }
  for (size_t i : dead) {
    const Entry& e = entries[i];
    r.Act(e.directory.empty() ? e.title : e.directory, "从索引移除《" + e.title + "》（目录已不存在）");
  }
  if (!r.apply || dead.empty()) return {};
  // Goes from the back so that the positions still to come stay valid. With 1 and 3 dead, removing
  // 1 first would move the other to 2.
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    const Entry& e = entries[*it];
    if (!e.directory.empty()) {
      // The id has to be looked up now, because Fix refreshes the cache from the shortened
      // catalogue before it uses the id.
      if (auto row = r.lib.GetByDirectory(e.directory)) r.droppedIDs.push_back(row->id);
      r.index.RemoveURLKeysFor(e.directory);
    }
    r.index.RemoveAt(*it);
  }
  r.index.Finalize(Today());
  r.changed = true;
  return {};
}

Step RunKind(RepairKind kind, FixRun& r) {
  switch (kind) {
    case RepairKind::Recount:
      return Recount(r);
    case RepairKind::AddOrphans:
      return AddOrphans(r);
    case RepairKind::PruneURLIndex:
      return PruneURLIndex(r);
    case RepairKind::FillURLIndex:
      return FillURLIndex(r);
    case RepairKind::RemoveDSStore:
      return RemoveDsStore(r);
    case RepairKind::RenameSummaryTypo:
      return RenameSummaryTypo(r);
    case RepairKind::RebuildMetadata:
      return RebuildMetadata(r);
    case RepairKind::AlignCategory:
      return AlignCategory(r);
    case RepairKind::RestoreMissing:
      return RestoreMissing(r);
    case RepairKind::DropDeadEntries:
      // Leaves the switch for the return below. A new kind needs its own case, since whatever
      // leaves the switch ends in DropDeadEntries.
      break;
  }
  return DropDeadEntries(r);
}

}  // namespace

// An applied run goes through the repair twice: first dry over a copy to learn its paths and
// backups, then on the transaction's catalogue. After that come the catalogue, the cache and the
// commit, in this order. A kind must therefore record in the dry pass every path it will later
// change.
PartialResult<FixReport, std::optional<FixReport>> LibraryImpl::Fix(const Context& ctx, std::string_view kind,
                                                                    bool dryRun) {
  auto failed = [](Error cause) { return FailWith(std::move(cause), std::optional<FixReport>()); };
  std::optional<RepairKind> repair = ParseRepairKind(kind);
  if (!repair) return failed(Error(ErrUnknownFixKind, fmt::format("unknown fix kind {:?}", kind)));
  std::string_view name = ToText(*repair);
  WriteLock lock(*this);
  auto tx = WriteTx::Begin(*this, ctx, fmt::format("fix {}", name), !dryRun);
  if (!tx) return failed(tx.error());
  Index& index = tx->Catalogue();

  if (!dryRun) {
    // A dry pass over a copy names the paths the applied one will touch, for the journal.
    auto copy = LoadIndex(root_ / kCatalogueFile);
    if (!copy) return failed(copy.error());
    FixReport preview;
    FixRun dry{.lib = *this, .engine = be_.get(), .ctx = ctx, .index = *copy, .report = preview};
    if (auto step = RunKind(*repair, dry); !step) {
      if (auto* partial = std::get_if<WithReport>(&step.error())) return failed(partial->cause);
      return failed(std::get<Error>(step.error()));
    }
    // Nothing to repair: returns before anything is journaled, written or committed.
    if (preview.actions.empty()) return FixReport{.kind = *repair, .dryRun = false};
    // Has to come before the second pass, or an interruption would leave changes the journal knows
    // nothing of.
    if (auto st = tx->Plan({}, dry.paths, std::move(dry.backups)); !st) return failed(st.error());
  }

  FixReport report{.kind = *repair, .dryRun = dryRun};
  FixRun run{
      .lib = *this, .engine = be_.get(), .ctx = ctx, .index = index, .report = report, .apply = !dryRun};
  // Copies the report at the moment of the failure, so the caller sees the actions listed up to
  // then.
  auto withPartial = [&](Error cause) {
    return FailWith(std::move(cause), std::optional<FixReport>(report));
  };

  if (auto step = RunKind(*repair, run); !step) {
    // What was changed stays changed; the journal commits it at the next write.
    (void)tx->MarkWritten();
    if (auto* partial = std::get_if<WithReport>(&step.error())) return withPartial(partial->cause);
    return failed(std::get<Error>(step.error()));
  }
  // A dry run ends here; what it did to the index in memory is not written.
  if (dryRun || report.actions.empty()) return report;

  tx->AddPaths(run.paths);
  if (run.changed) {
    // A failure leaves the undo to the transaction.
    if (auto st = index.WriteFile(root_ / kCatalogueFile, kFileMode); !st) return withPartial(st.error());
  }
  (void)tx->MarkWritten();
  // Kinds that change only files leave the rows as they are, so the cache is refreshed just for a
  // new catalogue.
  if (run.changed) {
    if (auto st = cache_->SyncWith(true); !st) return withPartial(st.error());
    for (const auto& id : run.droppedIDs) cache_->DropSearchRows(id);
  }
  // Counts listed actions, not files: a rename touches two paths but is one action.
  report.applied = static_cast<int64_t>(report.actions.size());
  auto commit = tx->Commit(fmt::format("chore: 库整理 {}（{} 项）", name, report.applied));
  if (commit) report.commit = *commit;
  // Announced before the commit's result is looked at, because the library on disk has changed
  // either way.
  tx->Changed({{"kind", "fix"}});
  if (!commit) {
    log_.Warn("git commit failed", {{"op", "fix"}, {"kind", name}, {"err", commit.error()}});
    // The repair itself is done, so the failure carries the full report, including the applied
    // count.
    return withPartial(CommitFailed(commit.error()));
  }
  return report;
}

}  // namespace orvane::library
