// The health audit: every way the folder, the catalogue and the cache can disagree, reported as
// findings with the repair that removes them. The audit never writes.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "base/file.h"
#include "library/audit_internal.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_internal.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxListed = 400;
// A finding about missing pictures names at most this many; its message still gives the full
// number.
constexpr size_t kMaxImagesNamed = 3;

// What an article folder may hold without a stray-file finding.
const std::set<std::string_view> kExpectedNames = {"article.md", "metadata.toml", "summary.md", "images"};
// One finding of these kinds makes the report unhealthy. Others, such as duplicates or metadata
// mismatches, are listed but leave it healthy.
constexpr IssueKind kUnhealthy[] = {IssueKind::DirMissing,    IssueKind::MissingArticle,
                                    IssueKind::ImageMissing,  IssueKind::DirNotInIndex,
                                    IssueKind::CountMismatch, IssueKind::URLIndexStale};

// Splits at slashes until maxParts is reached, leaving the remainder whole in the last part:
// "articles/ai/x/images/1.png" with 4 gives "articles", "ai", "x" and "images/1.png". An empty
// path gives one empty part, so the result is never empty.
std::vector<std::string> SplitPath(std::string_view path, size_t maxParts = std::string_view::npos) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < maxParts) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    parts.emplace_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  parts.emplace_back(path);
  return parts;
}

// Names directly inside dir, sorted; nothing when it cannot be listed.
std::set<std::string> ListNames(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // The error code overloads keep a failed listing from throwing. A failure midway ends the loop
  // with the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Collects findings: every one counts, the first 400 are listed.
class Findings {
 public:
  explicit Findings(AuditReport& report) : r_(report) {}

  // Counting comes before the cap, so Count and the health verdict stay exact when the list is cut
  // short: the 401st finding raises its count, sets truncated and is then dropped.
  void Raise(Issue issue) {
    ++r_.counts[issue.kind];
    if (r_.issues.size() >= kMaxListed) {
      r_.truncated = true;
      return;
    }
    r_.issues.push_back(std::move(issue));
  }
  int64_t Count(IssueKind kind) const {
    auto it = r_.counts.find(kind);
    return it == r_.counts.end() ? 0 : it->second;
  }

 private:
  AuditReport& r_;
};

// Compares the stored counters with a fresh count. Two entries in "a" and one in "b" need a
// total_count of 3 and statistics of a = 2, b = 1.
bool CountersAgree(const Index& index) {
  auto entries = index.Entries();
  if (ojson::AsInt(index.Member("total_count")) != static_cast<int64_t>(entries.size())) return false;
  std::map<std::string, int64_t> perCategory;
  for (const auto& e : entries) ++perCategory[e.category];
  auto stats = index.Member("statistics");
  // The size test catches a leftover category, which the loop below would not visit: with entries
  // in two categories, a third member fails here even if its count is 0.
  if (!stats || stats->kind != ojson::Kind::Object || stats->obj->Len() != perCategory.size()) return false;
  return std::all_of(perCategory.begin(), perCategory.end(), [&](const auto& kv) {
    auto v = stats->obj->Get(kv.first);
    return v && ojson::AsInt(v) == kv.second;
  });
}

}  // namespace

// ---- shared with the repairs ----

std::vector<std::string> MissingImages(const fs::path& folder, std::string_view markdown) {
  // Scans for Markdown pictures whose target starts with "images/" and returns those whose file
  // status cannot be read, once per path and in order of first mention. A target with a space or a
  // title after it does not match the pattern.
  static const RE2 kRef(R"(!\[[^\]]*\]\((images/[^)\s]+)\))");
  std::vector<std::string> missing;
  std::set<std::string> seen;
  re2::StringPiece input(markdown.data(), markdown.size());
  std::string path;
  while (RE2::FindAndConsume(&input, kRef, &path)) {
    // A path containing ".." is passed over, so it is neither looked up outside the folder nor
    // reported.
    if (path.find("..") != std::string::npos || !seen.insert(path).second) continue;
    std::error_code ec;
    (void)fs::status(folder / path, ec);
    if (ec) missing.push_back(path);
  }
  return missing;
}

// Lists the article files the head commit holds, with paths relative to the library. Nullopt
// covers no engine, no repository, no commit, a failed listing and a commit without articles
// alike; MarkRestorable then offers no restore.
std::optional<HeadTree> ReadHeadTree(gitx::Backend* engine, const Context& ctx) {
  if (!engine || !engine->IsRepo(ctx)) return std::nullopt;
  std::string head = engine->Head(ctx);
  if (head.empty()) return std::nullopt;
  // The empty starting revision asks for the changes up to head from nothing, so the changed paths
  // stand for the commit's files.
  auto changes = engine->Changes(ctx, "", head);
  if (!changes || changes->empty()) return std::nullopt;
  std::string prefix = engine->Prefix(ctx);
  HeadTree tree;
  for (const auto& c : *changes) {
    // Paths come with the library's prefix inside the repository. With the prefix "notes/",
    // "notes/articles/ai/x/article.md" is kept as "articles/ai/x/article.md", the form catalogue
    // directories have.
    if (!c.path.starts_with(prefix + "articles/")) continue;
    std::string rest = c.path.substr(prefix.size());
    tree.files.insert(rest);
    auto parts = SplitPath(rest, 4);
    // Four parts mean something lies inside an article folder, so its first three name that
    // folder. "articles/ai/note.md" gives three parts and is recorded as a file only.
    if (parts.size() == 4) tree.dirs.insert(fmt::format("{}/{}/{}", parts[0], parts[1], parts[2]));
  }
  if (tree.files.empty()) return std::nullopt;
  return tree;
}

// Keeps the catalogue's updated_at as it stands, a number by its raw spelling, and falls back to
// today when the member is absent, empty or of another type.
std::string TodayKeepOr(const Index& index) {
  auto v = index.Member("updated_at");
  if (v && v->kind == ojson::Kind::String && !v->str.empty()) return v->str;
  if (v && v->kind == ojson::Kind::Number) return v->raw;
  return Today();
}

// Goes line by line and returns the text of the first line with one to six "#" followed by white
// space: "## Intro" gives "Intro", while "#tag" is passed over. Returns an empty string when no
// line matches.
std::string FirstHeading(std::string_view markdown) {
  static const RE2 kHeading(R"(^#{1,6}\s+(.+)$)");
  for (std::string_view rest = markdown; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = utf8::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string text;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kHeading, &text)) {
      return std::string(utf8::TrimSpace(text));
    }
  }
  return "";
}

// Every key the search cache accepts is well-formed: links, WeChat slugs, "wx:" keys, and the
// "host/path" keys the other note tool writes.
bool WellFormedKey(std::string_view key) { return cache::UsableKey(key); }

// Subfolders in name order, without those starting with a dot. The directory test follows links,
// so a linked folder is included and callers must decide whether it belongs to the library.
std::vector<std::string> VisibleFolders(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : ListNames(dir)) {
    std::error_code ec;
    if (!name.starts_with('.') && fs::is_directory(dir / name, ec)) out.push_back(name);
  }
  return out;
}

std::set<std::string> CatalogueDirs(const Index& index) {
  std::set<std::string> dirs;
  for (const auto& e : index.Entries()) {
    if (!e.directory.empty()) dirs.insert(e.directory);
  }
  return dirs;
}

// ---- the audit ----

namespace {

// One walk over the catalogue and the folders: what each entry shows, then the checks that need
// every entry (folders no entry names, the link index, counters, duplicates), then which of the
// missing things the last commit can restore.
class AuditPass {
 public:
  // The pass keeps references to the library, the index and the report, so these must outlive it.
  // ReadIDs and KeepLazyImages have to come before the first CheckEntry, which uses what they set.
  AuditPass(const LibraryImpl& lib, const Index& index, AuditReport& report)
      : lib_(lib), index_(index), findings_(report) {}

  void ReadIDs(std::map<std::string, std::string> ids) { ids_ = std::move(ids); }
  void KeepLazyImages(std::optional<HeadTree> tree) { lazyTree_ = std::move(tree); }

  void CheckEntry(const Entry& e);
  void CheckUnlistedFolders(const fs::path& root);
  void CheckURLIndex();
  void CheckCountersAndDuplicates();
  // Tells whether a finding exists that MarkRestorable could act on, so that the commit need not
  // be read for it otherwise.
  bool LacksFiles() const {
    return findings_.Count(IssueKind::DirMissing) + findings_.Count(IssueKind::MissingArticle) +
               findings_.Count(IssueKind::ImageMissing) >
           0;
  }
  void MarkRestorable(AuditReport& report, const std::optional<HeadTree>& tree);
  // Works from the counts, not the listed issues, so a finding dropped by the cap still makes the
  // report unhealthy.
  bool Healthy() const {
    return std::none_of(std::begin(kUnhealthy), std::end(kUnhealthy),
                        [&](IssueKind kind) { return findings_.Count(kind) > 0; });
  }

 private:
  using Raiser = std::function<void(IssueKind, Severity, std::string, std::optional<RepairKind>)>;
  void CheckFiles(const Entry& e, const std::set<std::string>& names, const Raiser& raise);
  void NoteSourceAndTitle(const Entry& e, const Raiser& raise);
  void CheckImages(const Entry& e, const fs::path& folder, const Raiser& raise);
  void CheckMetadata(const Entry& e, const fs::path& folder, const Raiser& raise);

  const LibraryImpl& lib_;
  const Index& index_;
  Findings findings_;
  std::map<std::string, std::string> ids_;
  // With lazy assets an image the history holds but the folder lacks is on the server, fetched
  // when the article is opened: not missing.
  std::optional<HeadTree> lazyTree_;
  // Directories the catalogue names, gathered by CheckEntry. The checks for unlisted folders and
  // stale links compare against this set, so they must run after the last entry.
  std::set<std::string> dirs_;
  std::map<std::string, std::vector<std::string>> bySource_, byTitle_;
  // Keys in the order first met. The maps sort by key, so walking these instead reports duplicates
  // in catalogue order.
  std::vector<std::string> sourceOrder_, titleOrder_;
  // The full list of missing pictures per directory, kept for MarkRestorable because the finding's
  // message names only a few.
  std::map<std::string, std::vector<std::string>> missingByDir_;
};

void AuditPass::CheckEntry(const Entry& e) {
  // Fills in what findings about this entry share. The id stays empty when the cache gave none for
  // the directory.
  Raiser raise = [&](IssueKind kind, Severity severity, std::string message,
                     std::optional<RepairKind> fixable) {
    auto id = ids_.find(e.directory);
    findings_.Raise(Issue{kind, severity, id == ids_.end() ? "" : id->second, e.directory, e.title,
                          std::move(message), fixable});
  };
  if (e.directory.empty()) {
    raise(IssueKind::DirMissing, Severity::Error, "索引条目没有目录", std::nullopt);
    return;
  }
  // Recorded before the folder is looked for, so a link pointing to an entry whose folder is gone
  // is not reported as stale too.
  dirs_.insert(e.directory);
  auto folder = lib_.SafeDir(e.directory);
  std::error_code ec;
  // A path SafeDir refuses is reported like an absent folder. Returning here also keeps the entry
  // out of the duplicate groups, which are filled further down.
  if (!folder || !fs::is_directory(*folder, ec)) {
    raise(IssueKind::DirMissing, Severity::Error, "目录不存在：" + e.directory, std::nullopt);
    return;
  }
  // In "articles/ai/x" the second part, "ai", is the category. A path with fewer than three parts
  // has none to compare.
  if (auto parts = SplitPath(e.directory); parts.size() >= 3 && parts[1] != e.category) {
    raise(IssueKind::CategoryMismatch, Severity::Warn,
          fmt::format("目录分类 {} 与索引分类 {} 不一致", parts[1], e.category), RepairKind::AlignCategory);
  }
  auto names = ListNames(*folder);
  CheckFiles(e, names, raise);
  NoteSourceAndTitle(e, raise);
  if (names.contains("article.md")) CheckImages(e, *folder, raise);
  if (names.contains("metadata.toml")) CheckMetadata(e, *folder, raise);
}

void AuditPass::CheckFiles(const Entry&, const std::set<std::string>& names, const Raiser& raise) {
  bool hasSummary = names.contains("summary.md");
  if (!names.contains("article.md"))
    raise(IssueKind::MissingArticle, Severity::Error, "缺少 article.md", std::nullopt);
  if (!names.contains("metadata.toml")) {
    raise(IssueKind::MissingMetadata, Severity::Warn, "缺少 metadata.toml", RepairKind::RebuildMetadata);
  }
  if (!hasSummary && names.contains("summy.md")) {
    raise(IssueKind::MissingSummary, Severity::Warn, "summary.md 被写成了 summy.md",
          RepairKind::RenameSummaryTypo);
  } else if (!hasSummary) {
    raise(IssueKind::MissingSummary, Severity::Warn, "缺少 summary.md", std::nullopt);
  }
  for (const auto& name : names) {
    // The misspelt summy.md is skipped here only when summary.md is absent, since it was reported
    // above with a rename. When both exist it counts as a stray file.
    if (kExpectedNames.contains(name) || (name == "summy.md" && !hasSummary)) continue;
    if (name == ".DS_Store") {
      raise(IssueKind::StrayFile, Severity::Info, "多余文件 .DS_Store", RepairKind::RemoveDSStore);
    } else {
      raise(IssueKind::StrayFile, Severity::Info, "多余文件 " + name, std::nullopt);
    }
  }
}

void AuditPass::NoteSourceAndTitle(const Entry& e, const Raiser& raise) {
  if (!e.url.empty()) {
    auto keys = URLKeysFor({e.url});
    // One indexed key is enough, as a link may give several.
    bool indexed = std::any_of(keys.begin(), keys.end(),
                               [&](const auto& k) { return index_.URLIndex().Get(k) != nullptr; });
    // A link that gives no key (the placeholder of a typed note) has nothing to be filed under.
    if (!keys.empty() && !indexed) {
      raise(IssueKind::URLNotIndexed, Severity::Warn, "来源链接不在 url_index 中", RepairKind::FillURLIndex);
    }
    if (auto key = textutil::SourceKeyOfLink(e.url); !key.empty()) {
      // An empty list means the key is new, so it enters the order once, however many entries
      // share it.
      if (bySource_[key].empty()) sourceOrder_.push_back(key);
      bySource_[key].push_back(e.directory);
    }
  } else {
    raise(IssueKind::NoURL, Severity::Info, "没有来源链接", std::nullopt);
  }
  if (auto title = textutil::Fold(e.title); !title.empty()) {
    // The author is part of the key, so equal titles by different authors are not duplicates. Both
    // are folded first, so spellings that fold alike meet.
    std::string key = title + "|" + textutil::Fold(e.author);
    if (byTitle_[key].empty()) titleOrder_.push_back(key);
    byTitle_[key].push_back(e.directory);
  }
}

void AuditPass::CheckImages(const Entry& e, const fs::path& folder, const Raiser& raise) {
  auto text = ReadFile(folder / "article.md");
  if (!text) return;
  auto missing = MissingImages(folder, *text);
  if (lazyTree_)
    std::erase_if(missing,
                  [&](const std::string& p) { return lazyTree_->files.contains(e.directory + "/" + p); });
  if (missing.empty()) return;
  std::vector<std::string> shown;
  // Drops the 7 characters of "images/", which the pattern in MissingImages guarantees:
  // "images/a.png" is shown as "a.png".
  for (size_t i = 0; i < missing.size() && i < kMaxImagesNamed; ++i) shown.push_back(missing[i].substr(7));
  raise(IssueKind::ImageMissing, Severity::Error,
        fmt::format("{} 张图片缺失（{}…）", missing.size(), Join(shown, ", ")), std::nullopt);
  // Moved only now, because the message above still needs the list and its size.
  missingByDir_[e.directory] = std::move(missing);
}

void AuditPass::CheckMetadata(const Entry& e, const fs::path& folder, const Raiser& raise) {
  auto meta = ReadMeta(folder / "metadata.toml");
  if (!meta) {
    raise(IssueKind::MetadataMismatch, Severity::Warn, "metadata.toml 无法解析", RepairKind::RebuildMetadata);
    return;
  }
  // The two comparisons are chained so that one file gives at most one mismatch; the same rebuild
  // is offered for either. An empty field is not compared.
  if (!meta->category.empty() && meta->category != e.category) {
    raise(IssueKind::MetadataMismatch, Severity::Warn, "metadata.toml 的分类与索引不一致",
          RepairKind::RebuildMetadata);
  } else if (!meta->directory.empty() && meta->directory != e.directory) {
    raise(IssueKind::MetadataMismatch, Severity::Warn, "metadata.toml 的 directory 与索引不一致",
          RepairKind::RebuildMetadata);
  }
  // This concerns the summary text inside the metadata; MissingSummary concerns the summary.md
  // file.
  if (utf8::TrimSpace(meta->summary).empty()) {
    raise(IssueKind::SummaryMissing, Severity::Warn, "摘要为空（模型摘要生成失败），可在阅读页重新生成",
          std::nullopt);
  }
  if (meta->tags.empty())
    raise(IssueKind::TagsMissing, Severity::Info, "没有关键词（抽取失败），可在阅读页重新生成", std::nullopt);
}

// Looks exactly two levels below "articles", where article folders live, and offers to adopt those
// the catalogue does not name. The folder's name stands in for the title.
void AuditPass::CheckUnlistedFolders(const fs::path& root) {
  for (const auto& category : VisibleFolders(root / "articles")) {
    for (const auto& folder : VisibleFolders(root / "articles" / category)) {
      std::string path = fmt::format("articles/{}/{}", category, folder);
      // A linked folder that leads out of the library is not the library's to adopt.
      if (!dirs_.contains(path) && lib_.SafeDir(path))
        findings_.Raise({IssueKind::DirNotInIndex, Severity::Warn, "", path, folder, "目录存在但不在索引中",
                         RepairKind::AddOrphans});
    }
  }
}

// The tests run from the value to the key to the target, and a key gets at most one finding. Only
// the last kind, a usable key whose directory no entry names, counts against health; the junk
// kinds do not.
void AuditPass::CheckURLIndex() {
  const ojson::Obj& urls = index_.URLIndex();
  for (const auto& key : urls.Keys()) {
    auto v = urls.Get(key);
    if (!v || v->kind != ojson::Kind::String) {
      findings_.Raise({IssueKind::URLIndexJunk, Severity::Info, "", "", key, "url_index 值不是目录：" + key,
                       RepairKind::PruneURLIndex});
    } else if (!WellFormedKey(key)) {
      findings_.Raise({IssueKind::URLIndexJunk, Severity::Info, "", v->str, key,
                       "无效的 url_index 键：" + key, RepairKind::PruneURLIndex});
    } else if (!dirs_.contains(v->str)) {
      findings_.Raise({IssueKind::URLIndexStale, Severity::Warn, "", v->str, key,
                       "url_index 指向不存在的条目：" + key, RepairKind::PruneURLIndex});
    }
  }
}

void AuditPass::CheckCountersAndDuplicates() {
  if (!CountersAgree(index_)) {
    findings_.Raise({IssueKind::CountMismatch, Severity::Warn, "", "", "",
                     "total_count / statistics 与实际条目不一致", RepairKind::Recount});
  }
  // One finding per group: it is filed under the first entry's directory, and the message names
  // the whole group.
  for (const auto& key : sourceOrder_) {
    const auto& list = bySource_[key];
    if (list.size() < 2) continue;
    findings_.Raise({IssueKind::DuplicateSource, Severity::Warn, "", list.front(), key,
                     fmt::format("同一来源出现 {} 次：{}", list.size(), Join(list, "；")), std::nullopt});
  }
  for (const auto& key : titleOrder_) {
    const auto& list = byTitle_[key];
    if (list.size() < 2) continue;
    findings_.Raise({IssueKind::DuplicateTitle, Severity::Warn, "", list.front(), "",
                     fmt::format("标题+作者相同的条目 {} 个：{}", list.size(), Join(list, "；")),
                     std::nullopt});
  }
}

// A missing folder, article or picture the last commit still holds can be restored from it; a
// folder it does not hold can only be dropped from the catalogue.
void AuditPass::MarkRestorable(AuditReport& report, const std::optional<HeadTree>& tree) {
  auto restoreIf = [](bool restorable) {
    return restorable ? std::optional(RepairKind::RestoreMissing) : std::nullopt;
  };
  // Fills in repairs on the listed issues only and raises nothing, so counts and health stay as
  // they were.
  for (auto& issue : report.issues) {
    if (issue.kind == IssueKind::DirMissing) {
      // Without a commit tree, or for an entry with an empty directory, the lookup fails and
      // dropping the entry is the repair offered.
      issue.fixable = tree && tree->dirs.contains(issue.directory) ? RepairKind::RestoreMissing
                                                                   : RepairKind::DropDeadEntries;
    } else if (issue.kind == IssueKind::MissingArticle) {
      issue.fixable = restoreIf(tree && tree->files.contains(issue.directory + "/article.md"));
    } else if (issue.kind == IssueKind::ImageMissing) {
      const auto& missing = missingByDir_[issue.directory];
      // One picture found in the commit is enough to offer the restore, even if others are not
      // there.
      issue.fixable =
          restoreIf(tree && std::any_of(missing.begin(), missing.end(), [&](const std::string& p) {
                      return tree->files.contains(issue.directory + "/" + p);
                    }));
    }
  }
}

}  // namespace

// Loads the catalogue, checks entries one by one, then runs the checks that need them together,
// and last decides what can be restored. Fails only when the catalogue does not load or the
// context ends.
Result<AuditReport> LibraryImpl::Audit(const Context& ctx) {
  Index index = TRY(LoadIndex(root_ / kCatalogueFile));
  AuditReport report;
  report.checkedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  report.articles = static_cast<int64_t>(index.Len());
  AuditPass pass(*this, index, report);
  std::map<std::string, std::string> ids;
  // The cache only supplies ids. If it cannot be opened, lent a connection or queried, the audit
  // goes on and findings carry an empty id.
  if (auto db = CacheDB()) {
    if (auto conn = (*db)->pool->Acquire()) {
      if (auto st = (*conn)->Query("SELECT directory, id FROM articles")) {
        while (st->Step().value_or(false)) ids[st->Text(0)] = st->Text(1);
      }
    }
  }
  pass.ReadIDs(std::move(ids));
  if (LazyAssets()) pass.KeepLazyImages(ReadHeadTree(be_.get(), ctx));

  for (const Entry& e : index.Entries()) {
    // A cancelled audit returns the context's error, never a half-filled report.
    if (ctx.Done()) return Fail(ctx.Err().error());
    pass.CheckEntry(e);
  }
  pass.CheckUnlistedFolders(root_);
  pass.CheckURLIndex();
  pass.CheckCountersAndDuplicates();
  // Runs before the sort, though order does not matter to it; what matters is that the findings of
  // missing files have been raised by now.
  if (pass.LacksFiles()) pass.MarkRestorable(report, ReadHeadTree(be_.get(), ctx));

  // Orders by the enum's own order of severities; the stable sort keeps findings of equal severity
  // as they were raised. The cap has been applied by then, so severity does not decide which
  // findings are listed.
  std::stable_sort(report.issues.begin(), report.issues.end(),
                   [](const Issue& a, const Issue& b) { return a.severity < b.severity; });
  report.healthy = pass.Healthy();
  return report;
}

Result<std::shared_ptr<const AuditReport>> LibraryImpl::AuditCached(const Context& ctx,
                                                                    std::chrono::seconds maxAge) {
  // Held during the audit too, so callers arriving meanwhile wait and can then reuse its report
  // instead of starting their own.
  MutexLock lock(auditMu_);
  // Read before the audit starts. If gen_ moves while it runs, the report is stored under the
  // older number and the next call audits again.
  uint64_t gen = gen_.load();
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // With a maxAge of 60 and a report checked at 1000, a call at 1059 reuses it and one at 1060
  // does not. A maxAge of zero or less forces a new audit.
  if (auditCache_ && maxAge.count() > 0 && gen == auditGen_ &&
      now.count() - auditCache_->checkedAt < maxAge.count()) {
    return auditCache_;
  }
  // A failed audit returns here, leaving the earlier report and its number in place.
  auto report = std::make_shared<const AuditReport>(TRY(Audit(ctx)));
  auditCache_ = report;
  auditGen_ = gen;
  return report;
}

}  // namespace orvane::library
