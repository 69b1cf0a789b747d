// Categories: the folders directly under articles/, their .category.toml, and the writes that
// name, merge and delete them.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_internal.h"
#include "library/write_tx.h"
#include "textutil/ascii.h"
#include "textutil/names.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategoryMetaFile = ".category.toml";

Error CategoryError(std::string message) { return Error(ErrCategory, std::move(message)); }

bool Hostile(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F || std::string_view("/\\ :*?\"<>|").find(c) != std::string_view::npos;
}

std::string MarshalCategoryMeta(std::string_view name, std::string_view description) {
  return fmt::format("name = {}\ndescription = {}\n", textutil::QuoteTOML(name),
                     textutil::QuoteTOML(description));
}

std::string Trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// One folder move of a merge, with what is needed to undo it.
struct Move {
  size_t entry = 0;
  std::string oldRel;
  std::string newRel;
  std::string origMeta;
};

}  // namespace

bool ValidCategoryID(std::string_view id) {
  // A NUL would cut the name short at the file system; other control characters make folder
  // names nobody can type.
  return !id.empty() && !textutil::HasControlChars(id) && utf8::TrimSpace(id).size() == id.size() &&
         !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

std::string SanitizeCategory(std::string_view text) {
  std::string s(utf8::TrimSpace(text));
  for (char& c : s) {
    if (Hostile(c)) c = '-';
  }
  size_t first = s.find_first_not_of(".-");
  s = first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(".-") - first + 1);
  if (s.empty()) return "uncategorized";
  if (textutil::IsAscii(s)) s = textutil::AsciiLower(s);
  if (textutil::WindowsReserved(s)) s = "_" + s;
  return s;
}

// What the list of Categories() answers, looked up: an exact id first, else the first category
// in the list's order (most articles, then id) whose id or name folds to the text. Only the
// categories that match are counted, so a move in a large library reads none of its rows.
std::pair<std::string, bool> LibraryImpl::FindCategory(std::string_view text) {
  std::string wanted = Trimmed(text);
  if (wanted.empty()) return {"", false};
  auto ids = CategoryIDs();
  if (!ids) return {"", false};
  if (ids->contains(wanted)) return {wanted, true};
  std::string folded = textutil::runes::Lower(wanted);
  LibConfig cfg = LoadLibConfig();
  std::vector<std::string> matches;
  for (const auto& id : *ids) {
    Category c;
    c.id = id;
    NameCategory(c, cfg);
    if (textutil::runes::Lower(c.id) == folded || textutil::runes::Lower(c.name) == folded)
      matches.push_back(id);
  }
  if (matches.empty()) return {"", false};
  size_t best = 0;
  int64_t bestCount = -1;
  for (size_t i = 0; matches.size() > 1 && i < matches.size(); ++i) {
    auto count = CountCategory(matches[i]);
    if (!count) return {"", false};
    // The ids come in order, so of equal counts the first stays.
    if (*count > bestCount) best = i, bestCount = *count;
  }
  return {matches[best], true};
}

Result<std::set<std::string>> LibraryImpl::CategoryIDs() {
  std::set<std::string> ids = CategoryFolders();
  auto db = TRY(CacheDB());
  auto conn = TRY(db->pool->Acquire());
  // Each next category is found by the category index from the one before: as many lookups as
  // there are categories, not a read of every row.
  auto st = TRY(conn->Query(
      "WITH RECURSIVE cats(category) AS ("
      " SELECT MIN(category) FROM articles"
      " UNION ALL SELECT (SELECT MIN(category) FROM articles WHERE category>cats.category) FROM cats"
      " WHERE cats.category IS NOT NULL)"
      " SELECT category FROM cats WHERE category IS NOT NULL"));
  while (TRY(st.Step())) {
    if (std::string id = st.Text(0); !id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

fs::path LibraryImpl::CategoryDir(std::string_view id) const {
  if (!ValidCategoryID(id)) return {};
  auto dir = SafeDir(CategoryRel(id));
  return dir ? *dir : fs::path();
}

Result<int64_t> LibraryImpl::CountCategory(std::string_view id) {
  auto db = TRY(CacheDB());
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query("SELECT COUNT(*) FROM articles WHERE category=?", id));
  return TRY(st.Step()) ? st.Int(0) : 0;
}

Result<bool> LibraryImpl::CategoryHasArticles(std::string_view id, int64_t atLeast) {
  auto db = TRY(CacheDB());
  auto conn = TRY(db->pool->Acquire());
  // Found by the category index at its first rows: a move out of a large category does not count
  // what stays behind.
  auto st =
      TRY(conn->Query("SELECT COUNT(*) FROM (SELECT 1 FROM articles WHERE category=? LIMIT ?)", id, atLeast));
  return TRY(st.Step()) && st.Int(0) >= atLeast;
}

bool LibraryImpl::WriteCategoryMetaIfMissing(std::string_view id, std::string_view name,
                                             std::string_view description) {
  std::string n = Trimmed(name), d = Trimmed(description);
  fs::path dir = CategoryDir(id);
  if (dir.empty() || (n.empty() && d.empty())) return false;
  CatCfg current = ReadCategoryMeta(id);
  if (!current.name.empty() || !current.description.empty()) return false;
  if (auto st = WriteFileAtomic(dir / kCategoryMetaFile, MarshalCategoryMeta(n, d), kFileMode); !st) {
    log_.Warn("write category info failed", {{"id", id}, {"err", st.error()}});
    return false;
  }
  return true;
}

std::vector<std::string> LibraryImpl::EmptyCategoryFiles(std::string_view id) {
  fs::path dir = CategoryDir(id);
  if (dir.empty()) return {};
  auto used = CategoryHasArticles(id);
  if (!used || *used) return {};
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    if (!IsJunkName(name)) return {};
    files.push_back(fmt::format("{}/{}", CategoryRel(id), name));
  }
  if (ec) return {};
  if (files.empty()) files.push_back(CategoryRel(id));
  return files;
}

bool LibraryImpl::PruneEmptyCategory(std::string_view id) {
  if (EmptyCategoryFiles(id).empty()) return false;
  std::error_code ec;
  fs::remove_all(CategoryDir(id), ec);
  return !ec;
}

Status LibraryImpl::SetCategoryInfo(const Context& ctx, std::string_view id, std::string_view name,
                                    std::string_view description) {
  std::string n = Trimmed(name), d = Trimmed(description);
  if (!ValidCategoryID(id))
    return Fail(CategoryError("分类 id 不合法：不能为空、不能以点开头、不能含 / 或 \\"));
  fs::path dir = TRY(SafeDir(CategoryRel(id)));
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "category_info"));

  fs::path file = dir / kCategoryMetaFile;
  if (n.empty() && d.empty() && !PathExists(file)) return Ok();
  auto old = ReadFile(file);
  TRY(tx.Plan({}, {CategoryMetaRel(id)}, {{CategoryMetaRel(id), old ? std::optional(*old) : std::nullopt}}));
  // Until it is marked written, a failing return leaves the undo to the transaction.
  if (!n.empty() || !d.empty()) {
    TRY(MakeDirs(dir));
    TRY(WriteFileAtomic(file, MarshalCategoryMeta(n, d), kFileMode));
  } else {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Fail("remove {}: {}", file.string(), ec.message());
  }
  TRY(tx.MarkWritten());

  auto commit = tx.Commit(fmt::format("chore: 更新分类说明 {}", id));
  if (!commit) log_.Warn("commit category info failed", {{"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "category"}, {"id", id}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return Ok();
}

Status LibraryImpl::DeleteCategory(const Context& ctx, std::string_view text) {
  auto [id, found] = FindCategory(text);
  if (!found) return Fail(CategoryError("没有这个分类"));
  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "delete_category"));

  int64_t count = TRY(CountCategory(id));
  if (count > 0) {
    return Fail(CategoryError(
        fmt::format("分类「{}」里还有 {} 篇文章，请先把它们移走，或者把这个分类并入别的分类", id, count)));
  }
  auto files = EmptyCategoryFiles(id);
  if (files.empty()) return Fail(CategoryError("分类目录里有别的文件，没有删除"));
  // Removing junk files is not undone: the folder is gone or going either way.
  TRY(tx.Plan({}, files));
  TRY(tx.MarkWritten());
  if (!PruneEmptyCategory(id)) return Fail(CategoryError("分类目录里有别的文件，没有删除"));
  auto commit = tx.Commit(fmt::format("chore: 删除空分类 {}", id));
  if (!commit) log_.Warn("commit category removal failed", {{"id", id}, {"err", commit.error()}});
  tx.Changed({{"kind", "category"}, {"id", id}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return Ok();
}

Result<int> LibraryImpl::MergeCategory(const Context& ctx, std::string_view fromText,
                                       std::string_view toText) {
  auto [from, found] = FindCategory(fromText);
  if (!found) return Fail(CategoryError("没有要合并的这个分类"));
  auto [to, known] = FindCategory(toText);
  if (!known) {
    to = SanitizeCategory(toText);
    // A target with nothing usable in it ("..", say) is refused rather than becoming the
    // fallback category and taking every article with it.
    if (to == "uncategorized" && textutil::runes::Lower(Trimmed(toText)) != to) {
      return Fail(CategoryError("分类 id 不合法"));
    }
  }
  if (from == to) return Fail(CategoryError("源分类和目标分类是同一个"));
  if (!ValidCategoryID(from) || !ValidCategoryID(to)) return Fail(CategoryError("分类 id 不合法"));
  TRY(SafeDir(CategoryRel(to)));

  WriteLock lock(*this);
  auto tx = TRY(WriteTx::Begin(*this, ctx, "merge_category"));
  Index& index = tx.Catalogue();

  // Plan every move before touching anything; a name chosen earlier in the plan is taken.
  std::vector<Move> moves;
  const std::vector<Entry> entries = index.Entries();
  std::set<std::string> taken;
  for (const auto& e : entries) taken.insert(e.directory);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.category != from || e.directory.empty()) continue;
    auto abs = SafeDir(e.directory);
    std::error_code ec;
    if (!abs || !fs::is_directory(*abs, ec)) continue;
    std::string base = BaseName(e.directory);
    std::string target;
    for (int n = 1;; ++n) {
      target =
          n == 1 ? fmt::format("articles/{}/{}", to, base) : fmt::format("articles/{}/{}-{}", to, base, n);
      if (!taken.contains(target) && !PathExists(AbsDir(target))) break;
    }
    taken.insert(target);
    moves.push_back({i, e.directory, target, ReadFile(*abs / "metadata.toml").value_or("")});
  }

  CatCfg source = ReadCategoryMeta(from);
  bool sourceHadInfo = !source.name.empty() || !source.description.empty();
  if (moves.empty() && !sourceHadInfo) {
    (void)PruneEmptyCategory(from);
    tx.Changed({{"kind", "category"}, {"id", to}});
    return 0;
  }
  if (!moves.empty() && be_) {
    std::vector<std::string> olds;
    for (const auto& m : moves) olds.push_back(m.oldRel);
    if (auto n = be_->Ensure(ctx, olds); !n)
      return Fail(Prefixed(n.error(), "合并前需要先下载这些文章的图片"));
  }

  std::vector<FolderStep> steps;
  for (const auto& m : moves) {
    steps.push_back({.from = m.oldRel,
                     .to = m.newRel,
                     .meta = m.origMeta.empty() ? std::nullopt : std::optional(m.origMeta)});
  }
  // Both category folders as they are after the merge.
  std::vector<std::string> paths = {CategoryRel(from)};
  if (!moves.empty()) paths.insert(paths.end(), {CategoryRel(to), std::string(kCatalogueFile)});
  TRY(tx.Plan(std::move(steps), paths));

  // Until the catalogue is written, a failing return leaves the undo to the transaction.
  if (moves.empty()) {
    TRY(tx.MarkWritten());
  } else {
    TRY(MakeDirs(AbsDir(CategoryRel(to))));
    for (const auto& m : moves) {
      std::error_code ec;
      fs::rename(AbsDir(m.oldRel), AbsDir(m.newRel), ec);
      if (ec) return Fail("move {}: {}", m.oldRel, ec.message());
      fs::path metaFile = AbsDir(m.newRel) / "metadata.toml";
      if (auto meta = ReadMeta(metaFile)) {
        meta->directory = m.newRel;
        meta->category = to;
        TRY(WriteFileAtomic(metaFile, meta->Marshal(), kFileMode));
      }
      index.SetEntryText(m.entry, "category", to);
      index.SetEntryText(m.entry, "directory", m.newRel);
      index.RetargetURLKeys(m.oldRel, m.newRel);
    }
    TRY(tx.WriteCatalogue(Today()));
  }

  // From here on nothing is undone.
  if (sourceHadInfo && WriteCategoryMetaIfMissing(to, source.name, source.description)) {
    tx.AddPaths({CategoryMetaRel(to)});
  }
  tx.SyncCache();
  (void)PruneEmptyCategory(from);

  if (!moves.empty()) Go("index after merge category", [this](const Context& c) { return IndexContent(c); });
  auto commit = tx.Commit(fmt::format("chore: 合并分类 {} → {}（{} 篇）", from, to, moves.size()));
  if (!commit)
    log_.Warn("commit merge category failed", {{"from", from}, {"to", to}, {"err", commit.error()}});
  tx.Changed({{"kind", "category"}, {"id", to}});
  if (!commit) return Fail(CommitFailed(commit.error()));
  return static_cast<int>(moves.size());
}

std::optional<std::map<std::string, std::vector<std::string>>> LibraryImpl::CategoryTopTags(int max) {
  return cache_->CategoryTopTags(max);
}

}  // namespace orvane::library
