// Repairs for what the audit finds. Each kind is one write of the library: dry runs list the
// actions only; applied runs change the catalogue once, refresh the cache once, commit once.
#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "library/audit_internal.h"
#include "textutil/text.h"
#include "library/library.h"
#include "library/write_internal.h"
#include "library/write_tx.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

// The repair kinds. A kind is named by its text only where a request names it and in the report,
// the journal and the commit message.
enum class RepairKind {
  Recount,
  AddOrphans,
  PruneURLIndex,
  FillURLIndex,
  RemoveDSStore,
  RenameSummaryTypo,
  RebuildMetadata,
  AlignCategory,
  RestoreMissing,
  DropDeadEntries,
};

constexpr std::pair<RepairKind, std::string_view> kRepairNames[] = {
    {RepairKind::Recount, "recount"},
    {RepairKind::AddOrphans, "add_orphans"},
    {RepairKind::PruneURLIndex, "prune_url_index"},
    {RepairKind::FillURLIndex, "fill_url_index"},
    {RepairKind::RemoveDSStore, "remove_ds_store"},
    {RepairKind::RenameSummaryTypo, "rename_summary_typo"},
    {RepairKind::RebuildMetadata, "rebuild_metadata"},
    {RepairKind::AlignCategory, "align_category"},
    {RepairKind::RestoreMissing, "restore_missing"},
    {RepairKind::DropDeadEntries, "drop_dead_entries"},
};

std::optional<RepairKind> ParseRepairKind(std::string_view text) {
  for (const auto& [kind, name] : kRepairNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// One run of a repair kind. Dry runs fill in the same paths as applied ones, so an applied run
// can journal its commit before it changes anything.
struct fixRun {
  Library& lib;
  gitx::Backend* engine;
  const Context& ctx;
  Index& index;
  FixReport& report;
  bool apply = false;
  bool changed = false;  // the catalogue must be written
  std::vector<std::string> paths{std::string(kCatalogueFile)};
  std::vector<std::string> droppedIDs;

  void act(std::string target, std::string detail) { report.Actions.push_back({std::move(target), std::move(detail)}); }
  bool isFolder(std::string_view rel) const {
    if (rel.empty()) return false;
    auto abs = lib.SafeDir(rel);
    std::error_code ec;
    return abs && fs::is_directory(*abs, ec);
  }
};

// A failure that comes back with the report made so far.
struct withReport {
  Error cause;
};
using Step = std::expected<void, std::variant<Error, withReport>>;

// Files under articles/ with this exact name, at any depth, hidden folders included, in path order.
std::vector<fs::path> FilesNamed(const fs::path& root, std::string_view name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / "articles", fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->path().filename() == name && it->is_regular_file(st) && !it->is_symlink(st)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Rel(const fs::path& root, const fs::path& p) { return p.lexically_relative(root).generic_string(); }

std::string LocalDate(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Step recount(fixRun& r) {
  std::string before = r.index.Marshal();
  r.index.Finalize(todayKeepOr(r.index));
  if (r.index.Marshal() != before) {
    r.act(std::string(kCatalogueFile), "重算 total_count / statistics");
    r.changed = true;
  }
  return {};
}

Step addOrphans(fixRun& r) {
  auto dirs = catalogueDirs(r.index);
  std::vector<std::string> added;
  fs::path articles = r.lib.Root() / "articles";
  for (const auto& category : visibleFolders(articles)) {
    for (const auto& folder : visibleFolders(articles / category)) {
      std::string path = fmt::format("articles/{}/{}", category, folder);
      // A linked folder that leads out of the library is never adopted.
      if (dirs.contains(path) || !r.lib.SafeDir(path)) continue;
      fs::path abs = articles / category / folder;
      auto text = ReadFile(abs / "article.md");
      if (!text) continue;
      Entry e{.Title = folder, .Category = category, .WordCount = textutil::CountCJK(*text), .Directory = path};
      if (auto meta = ReadMeta(abs / "metadata.toml")) {
        if (!meta->Title.empty()) e.Title = meta->Title;
        e.Author = meta->Author;
        e.URL = meta->URL;
        e.Summary = meta->Summary;
        e.CollectedAt = meta->CollectedAt;
        if (meta->WordCount > 0) e.WordCount = meta->WordCount;
      } else if (auto heading = firstHeading(*text); !heading.empty()) {
        e.Title = heading;
      }
      std::error_code ec;
      if (auto mtime = fs::last_write_time(abs / "article.md", ec); e.CollectedAt.empty() && !ec) {
        e.CollectedAt = LocalDate(mtime);
      }
      r.act(path, "补入索引：" + e.Title);
      added.push_back(path);
      if (!r.apply) continue;
      r.index.Append(e.Title, e.URL, e.Category, e.Author, e.WordCount, e.Directory, e.CollectedAt, e.Summary);
      for (const auto& key : urlKeysFor({e.URL})) r.index.AddURLKey(key, path);
      r.changed = true;
    }
  }
  if (r.apply && r.changed) r.index.Finalize(today());
  // The adopted folders go into the same commit, so the catalogue never names a folder the
  // repository lacks.
  r.paths.insert(r.paths.end(), added.begin(), added.end());
  return {};
}

Step pruneURLIndex(fixRun& r) {
  auto dirs = catalogueDirs(r.index);
  ojson::Obj& urls = r.index.URLIndex();
  std::vector<std::string> bad;
  for (const auto& key : urls.Keys()) {
    auto v = urls.Get(key);
    if (!v || v->kind != ojson::Kind::String || !wellFormedKey(key) || !dirs.contains(v->str)) bad.push_back(key);
  }
  for (const auto& key : bad) {
    r.act(key, "移除无效 url_index 键");
    if (r.apply) urls.Delete(key);
  }
  r.changed = r.apply && !bad.empty();
  return {};
}

Step fillURLIndex(fixRun& r) {
  for (const auto& e : r.index.Entries()) {
    if (e.URL.empty() || e.Directory.empty()) continue;
    for (const auto& key : urlKeysFor({e.URL})) {
      if (r.index.URLIndex().Get(key)) continue;
      r.act(key, "补入 url_index → " + e.Directory);
      if (!r.apply) continue;
      r.index.AddURLKey(key, e.Directory);
      r.changed = true;
    }
  }
  return {};
}

Step removeDSStore(fixRun& r) {
  r.paths.clear();
  for (const auto& file : FilesNamed(r.lib.Root(), ".DS_Store")) {
    r.act(Rel(r.lib.Root(), file), "删除 .DS_Store");
    r.paths.push_back(Rel(r.lib.Root(), file));
    std::error_code ec;
    if (r.apply) fs::remove(file, ec);
  }
  return {};
}

Step renameSummaryTypo(fixRun& r) {
  r.paths.clear();
  for (const auto& file : FilesNamed(r.lib.Root(), "summy.md")) {
    fs::path summary = file.parent_path() / "summary.md";
    if (pathExists(summary)) continue;
    r.act(Rel(r.lib.Root(), file), "重命名为 summary.md");
    r.paths.push_back(Rel(r.lib.Root(), file));
    r.paths.push_back(Rel(r.lib.Root(), summary));
    std::error_code ec;
    if (r.apply) fs::rename(file, summary, ec);
  }
  return {};
}

Step rebuildMetadata(fixRun& r) {
  std::vector<std::string> written;
  for (const auto& e : r.index.Entries()) {
    if (r.ctx.Done()) return std::unexpected(r.ctx.Err().error());
    if (!r.isFolder(e.Directory)) continue;
    fs::path file = r.lib.AbsDir(e.Directory) / "metadata.toml";
    Meta meta;
    std::string detail;
    if (auto current = ReadMeta(file); !current) {
      meta = metaFromEntry(e);
      detail = "按索引重建 metadata.toml";
    } else if ((!current->Category.empty() && current->Category != e.Category) ||
               (!current->Directory.empty() && current->Directory != e.Directory)) {
      meta = std::move(*current);
      meta.Category = e.Category;
      meta.Directory = e.Directory;
      detail = "把 metadata.toml 的分类和目录对齐到索引";
    } else {
      continue;
    }
    std::string rel = e.Directory + "/metadata.toml";
    r.act(rel, detail);
    written.push_back(rel);
    if (!r.apply) continue;
    if (auto st = WriteFileAtomic(file, meta.Marshal(), kFileMode); !st) return std::unexpected(withReport{st.error()});
  }
  r.paths = written;
  return {};
}

Step alignCategory(fixRun& r) {
  std::vector<std::string> written;
  auto entries = r.index.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::vector<std::string> parts;
    for (size_t start = 0, slash; start <= e.Directory.size(); start = slash + 1) {
      slash = e.Directory.find('/', start);
      if (slash == std::string::npos) slash = e.Directory.size();
      parts.push_back(e.Directory.substr(start, slash - start));
    }
    if (parts.size() < 3 || parts[1] == e.Category || !r.isFolder(e.Directory)) continue;
    const std::string& folderCategory = parts[1];
    r.act(e.Directory, fmt::format("分类 {} → {}（以文章所在目录为准）", e.Category, folderCategory));
    written.push_back(e.Directory + "/metadata.toml");
    if (!r.apply) continue;
    setEntryText(r.index, i, "category", folderCategory);
    fs::path file = r.lib.AbsDir(e.Directory) / "metadata.toml";
    if (auto meta = ReadMeta(file); meta && meta->Category != folderCategory) {
      meta->Category = folderCategory;
      (void)WriteFileAtomic(file, meta->Marshal(), kFileMode);
    }
    r.changed = true;
  }
  if (r.apply && r.changed) r.index.Finalize(today());
  r.paths.insert(r.paths.end(), written.begin(), written.end());
  return {};
}

Step restoreMissing(fixRun& r) {
  auto tree = readHeadTree(r.engine, r.ctx);
  if (!tree) return std::unexpected(Error("笔记库没有可用的 Git 历史（不是 Git 仓库，或还没有任何提交），没法恢复"));
  std::vector<std::string> restore;
  for (const auto& e : r.index.Entries()) {
    if (r.ctx.Done()) return std::unexpected(r.ctx.Err().error());
    if (e.Directory.empty()) continue;
    if (!r.isFolder(e.Directory)) {
      if (!tree->dirs.contains(e.Directory)) continue;
      r.act(e.Directory, "从 Git 历史恢复整个目录《" + e.Title + "》");
      restore.push_back(e.Directory);
      continue;
    }
    fs::path abs = r.lib.AbsDir(e.Directory);
    auto text = ReadFile(abs / "article.md");
    if (!text) {
      std::string path = e.Directory + "/article.md";
      if (!tree->files.contains(path)) continue;
      r.act(path, "从 Git 历史恢复正文");
      restore.push_back(path);
      continue;
    }
    for (const auto& p : missingImages(abs, *text)) {
      std::string path = e.Directory + "/" + p;
      if (!tree->files.contains(path)) continue;
      r.act(path, "从 Git 历史恢复图片");
      restore.push_back(path);
    }
  }
  r.paths.clear();
  if (r.apply && !restore.empty()) {
    if (auto st = r.engine->Restore(r.ctx, restore); !st) return std::unexpected(withReport{st.error()});
  }
  return {};
}

Step dropDeadEntries(fixRun& r) {
  auto entries = r.index.Entries();
  std::vector<size_t> dead;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!r.isFolder(entries[i].Directory)) dead.push_back(i);
  }
  if (dead.size() > 1 && dead.size() == entries.size()) {
    return std::unexpected(Error(
        "所有条目的目录都不存在，笔记库目录很可能暂时不可用（外接盘没挂载、同步盘还没下载完），已拒绝移除"));
  }
  for (size_t i : dead) {
    const Entry& e = entries[i];
    r.act(e.Directory.empty() ? e.Title : e.Directory, "从索引移除《" + e.Title + "》（目录已不存在）");
  }
  if (!r.apply || dead.empty()) return {};
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    const Entry& e = entries[*it];
    if (!e.Directory.empty()) {
      if (auto row = r.lib.GetByDirectory(e.Directory)) r.droppedIDs.push_back(row->ID);
      r.index.RemoveURLKeysFor(e.Directory);
    }
    r.index.RemoveAt(*it);
  }
  r.index.Finalize(today());
  r.changed = true;
  return {};
}

Step runKind(RepairKind kind, fixRun& r) {
  switch (kind) {
    case RepairKind::Recount: return recount(r);
    case RepairKind::AddOrphans: return addOrphans(r);
    case RepairKind::PruneURLIndex: return pruneURLIndex(r);
    case RepairKind::FillURLIndex: return fillURLIndex(r);
    case RepairKind::RemoveDSStore: return removeDSStore(r);
    case RepairKind::RenameSummaryTypo: return renameSummaryTypo(r);
    case RepairKind::RebuildMetadata: return rebuildMetadata(r);
    case RepairKind::AlignCategory: return alignCategory(r);
    case RepairKind::RestoreMissing: return restoreMissing(r);
    case RepairKind::DropDeadEntries: break;
  }
  return dropDeadEntries(r);
}

}  // namespace

PartialResult<FixReport, std::optional<FixReport>> Library::Fix(const Context& ctx, std::string_view kind,
                                                                 bool dryRun) {
  auto failed = [](Error cause) { return FailWith(std::move(cause), std::optional<FixReport>()); };
  std::optional<RepairKind> repair = ParseRepairKind(kind);
  if (!repair) return failed(Error(fmt::format("unknown fix kind {:?}", kind)));
  auto tx = WriteTx::Begin(*this, ctx, "fix " + std::string(kind), !dryRun);
  if (!tx) return failed(tx.error());
  Index& index = tx->Catalogue();

  if (!dryRun) {
    // A dry pass over a copy names the paths the applied one will touch, for the journal.
    auto copy = LoadIndex(root_ / kCatalogueFile);
    if (!copy) return failed(copy.error());
    FixReport preview;
    fixRun dry{.lib = *this, .engine = be_.get(), .ctx = ctx, .index = *copy, .report = preview};
    if (auto step = runKind(*repair, dry); !step) {
      if (auto* partial = std::get_if<withReport>(&step.error())) return failed(partial->cause);
      return failed(std::get<Error>(step.error()));
    }
    if (preview.Actions.empty()) return FixReport{.Kind = std::string(kind), .DryRun = false};
    if (auto st = tx->Plan({}, dry.paths); !st) return failed(st.error());
  }

  FixReport report{.Kind = std::string(kind), .DryRun = dryRun};
  fixRun run{.lib = *this, .engine = be_.get(), .ctx = ctx, .index = index, .report = report, .apply = !dryRun};
  auto withPartial = [&](Error cause) { return FailWith(std::move(cause), std::optional<FixReport>(report)); };

  if (auto step = runKind(*repair, run); !step) {
    // What was changed stays changed; the journal commits it at the next write.
    (void)tx->MarkWritten();
    if (auto* partial = std::get_if<withReport>(&step.error())) return withPartial(partial->cause);
    return failed(std::get<Error>(step.error()));
  }
  if (dryRun || report.Actions.empty()) return report;

  tx->AddPaths(run.paths);
  if (run.changed) {
    if (auto st = index.WriteFile(root_ / kCatalogueFile, kFileMode); !st) {
      tx->Rollback();
      return withPartial(st.error());
    }
  }
  (void)tx->MarkWritten();
  if (run.changed) {
    if (auto st = cache_->syncWith(true); !st) return withPartial(st.error());
    for (const auto& id : run.droppedIDs) cache_->dropSearchRows(id);
  }
  report.Applied = static_cast<int64_t>(report.Actions.size());
  auto commit = tx->Commit(fmt::format("chore: 库整理 {}（{} 项）", kind, report.Applied));
  if (commit) report.Commit = *commit;
  tx->Changed({{"kind", "fix"}});
  return report;
}

}  // namespace orvane::library
