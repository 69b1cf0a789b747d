#include "library/merge/mergeplan.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include "library/merge/mergearticle.h"
#include "library/merge/mergeindex.h"
#include "ojson/ojson.h"
#include "textutil/ascii.h"

namespace orvane::library::merge {
namespace {

constexpr size_t kTextProbe = 8000;
constexpr size_t kLineMergeLimit = 1 << 20;
constexpr size_t kFileClip = 4000;
constexpr size_t kHunkClip = 6000;
constexpr size_t kContextClip = 600;
constexpr size_t kContextLines = 3;
constexpr size_t kMaxAutoNotes = 12;
constexpr size_t kMaxUnitLines = 20;
constexpr std::string_view kBinary = "（二进制文件）";
constexpr std::string_view kDeleted = "（已删除）";

bool IsArticleFile(std::string_view path) {
  static const RE2 re("^(?:.*/)?articles/[^/]+/[^/]+/.+");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// The parent folder's own name and the file name: "2024-05-01-title/article.md".
std::string ShortTitle(std::string_view path) { return BaseName(ParentDir(path)) + "/" + BaseName(path); }

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (auto l : lines) out += l;
  return out;
}

std::string ChoiceLabel(std::string_view choice) {
  if (choice == "ours") return "保留本地";
  if (choice == "theirs") return "采用云端";
  return "合并两边";
}

// A file that does not exist in that commit reads as empty.
Result<std::string> ReadAt(gitx::Backend& be, const Context& ctx, const std::string& rev, const std::string& path) {
  auto content = TRY(be.ReadFile(ctx, rev, path));
  return content.value_or("");
}

}  // namespace

// ---- helpers ----

bool isText(std::string_view content) {
  if (content.substr(0, kTextProbe).find('\0') != std::string_view::npos) return false;
  return ValidUTF8(content);
}

Status validateText(std::string_view path, std::string_view content) {
  std::string name = BaseName(path);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".json") {
    if (!ojson::Parse(content)) return Fail("不是合法的 JSON");
  } else if (ext == ".toml") {
    try {
      (void)toml::parse(content);
    } catch (const toml::parse_error& e) {
      return Fail("不是合法的 TOML：{}", e.description());
    }
  }
  return Ok();
}

gitx::Op opOf(const gitx::Change& change) {
  if (change.status == 'D') return gitx::Op{.path = change.path, .remove = true};
  return gitx::Op{.path = change.path, .hash = change.newHash, .mode = change.newMode};
}

std::string modeFor(const gitx::Change& ours, const gitx::Change& theirs) {
  if (!theirs.newMode.empty()) return theirs.newMode;
  if (!ours.newMode.empty()) return ours.newMode;
  return "100644";
}

std::string clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n…（已截断）";
}

std::vector<const conflictHunk*> hunks(const std::vector<mergePart>& parts) {
  std::vector<const conflictHunk*> out;
  for (const auto& p : parts) {
    if (p.Conflict) out.push_back(&*p.Conflict);
  }
  return out;
}

// ---- units ----

unitPtr newFileUnit(mergePlan& plan, const std::string& path, const std::string& reason, std::string_view base,
                    std::string_view ours, std::string_view theirs) {
  auto unit = std::make_shared<conflictUnit>();
  unit->Kind = "file";
  unit->Path = path;
  unit->Title = ShortTitle(path);
  unit->Reason = reason;
  unit->Base = clip(base, kFileClip);
  unit->Ours = clip(ours, kFileClip);
  unit->Theirs = clip(theirs, kFileClip);
  unit->apply = [](const std::string&, const std::string&) { return Ok(); };
  plan.units.push_back(unit);
  return unit;
}

void fileUnit(mergePlan& plan, const std::string& path, const std::string& reason, std::string_view base,
              std::string_view ours, std::string_view theirs, gitx::Op theirsOp, bool theirsDeleted) {
  unitPtr unit = newFileUnit(plan, path, reason, base, ours, theirs);
  if (theirsDeleted) theirsOp = gitx::Op{.path = path, .remove = true};
  plan.builders.push_back(builder{{unit}, [unit, theirsOp]() -> Result<std::vector<gitx::Op>> {
                                    if (unit->choice == "theirs") return std::vector<gitx::Op>{theirsOp};
                                    return std::vector<gitx::Op>{};
                                  }});
}

hunkText newHunkUnits(mergePlan& plan, const std::string& path, std::shared_ptr<const lineMerge> merge) {
  struct pick {
    std::string choice;
    std::string content;
  };
  const auto& parts = merge->parts;
  size_t count = hunks(parts).size();
  auto picks = std::make_shared<std::vector<pick>>(count);

  std::vector<unitPtr> units;
  for (size_t p = 0, i = 0; p < parts.size(); ++p) {
    if (!parts[p].Conflict) continue;
    const conflictHunk& h = *parts[p].Conflict;
    std::string before, after;
    if (p > 0 && !parts[p - 1].Conflict) {
      const Lines& s = parts[p - 1].Stable;
      before = Join(Lines(s.end() - static_cast<long>(std::min(kContextLines, s.size())), s.end()));
    }
    if (p + 1 < parts.size() && !parts[p + 1].Conflict) {
      const Lines& s = parts[p + 1].Stable;
      after = Join(Lines(s.begin(), s.begin() + static_cast<long>(std::min(kContextLines, s.size()))));
    }
    auto unit = std::make_shared<conflictUnit>();
    unit->Kind = "hunk";
    unit->Path = path;
    unit->Title = ShortTitle(path);
    unit->Reason = "两边都修改了同一处";
    unit->Base = clip(Join(h.Base), kHunkClip);
    unit->Ours = clip(Join(h.Ours), kHunkClip);
    unit->Theirs = clip(Join(h.Theirs), kHunkClip);
    unit->Before = clip(before, kContextClip);
    unit->After = clip(after, kContextClip);
    unit->apply = [picks, i](const std::string& choice, const std::string& content) {
      (*picks)[i] = pick{choice, content};
      return Ok();
    };
    plan.units.push_back(unit);
    units.push_back(unit);
    ++i;
  }

  auto text = [merge, picks, path]() -> Result<std::string> {
    // A merged stretch keeps the line end its sides had, so it never runs into the next line.
    std::vector<std::string> merged(picks->size());
    auto endsInNewline = [](const Lines& lines) { return !lines.empty() && lines.back().ends_with('\n'); };
    auto hs = hunks(merge->parts);
    for (size_t i = 0; i < picks->size(); ++i) {
      merged[i] = (*picks)[i].content;
      if (!merged[i].empty() && !merged[i].ends_with('\n') &&
          (endsInNewline(hs[i]->Ours) || endsInNewline(hs[i]->Theirs))) {
        merged[i] += '\n';
      }
    }
    std::string text = assemble(merge->parts, [&](int i, const conflictHunk& h) -> Lines {
      const std::string& choice = (*picks)[static_cast<size_t>(i)].choice;
      if (choice == "ours") return h.Ours;
      if (choice == "theirs") return h.Theirs;
      return splitLines(merged[static_cast<size_t>(i)]);
    });
    if (auto st = validateText(path, text); !st) return Fail("{} 合并后{}", path, st.error().Text());
    return text;
  };
  return hunkText{std::move(units), std::move(text)};
}

void hunkUnits(mergePlan& plan, const std::string& path, std::shared_ptr<const lineMerge> merge, std::string mode) {
  hunkText h = newHunkUnits(plan, path, std::move(merge));
  plan.builders.push_back(builder{h.units, [text = h.text, path, mode]() -> Result<std::vector<gitx::Op>> {
    auto joined = TRY(text());
    return std::vector<gitx::Op>{gitx::Op{.path = path, .mode = mode, .content = std::move(joined)}};
  }});
}

// ---- the plan ----

void mergePlan::deleteWins(const std::string& path, std::string_view words) {
  std::string folder = ParentDir(path);
  if (!deleted.insert(folder).second) return;
  autoNotes.push_back(folder + "：文章" + std::string(words) + "，按删除处理");
}

Result<std::vector<gitx::Op>> mergePlan::finish() const {
  std::vector<gitx::Op> out = ops;
  for (const auto& b : builders) {
    auto more = TRY(b.run());
    out.insert(out.end(), more.begin(), more.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const gitx::Op& a, const gitx::Op& b) { return a.path < b.path; });
  return out;
}

std::map<conflictUnit*, std::string> mergePlan::validate() const {
  std::map<conflictUnit*, std::string> problems;
  for (const auto& b : builders) {
    if (b.units.empty()) continue;
    if (!std::all_of(b.units.begin(), b.units.end(), [](const unitPtr& u) { return u->decided; })) continue;
    if (auto res = b.run(); !res) {
      for (const auto& u : b.units) problems[u.get()] = res.error().Text();
    }
  }
  return problems;
}

std::vector<unitPtr> mergePlan::pending() const {
  std::vector<unitPtr> open;
  for (const auto& u : units) {
    if (!u->decided) open.push_back(u);
  }
  return open;
}

std::string mergePlan::message(const std::string& upstream) const {
  std::string msg = fmt::format("merge: 同步云端更新（{}）", gitx::Short(upstream));
  if (autoN > 0 || !autoNotes.empty()) {
    msg += "\n\n自动合并：";
    for (size_t i = 0; i < autoNotes.size() && i < kMaxAutoNotes; ++i) msg += "\n- " + autoNotes[i];
    if (autoNotes.size() > kMaxAutoNotes) msg += fmt::format("\n- …另有 {} 项", autoNotes.size() - kMaxAutoNotes);
  }
  std::vector<unitPtr> decided;
  for (const auto& u : units) {
    if (u->decided) decided.push_back(u);
  }
  if (decided.empty()) return msg;
  bool byAgent = std::any_of(decided.begin(), decided.end(), [](const unitPtr& u) { return u->by == "agent"; });
  msg += fmt::format("\n\n{}（{} 处）：", byAgent ? "由 agent 解决的冲突" : "已解决冲突", decided.size());
  for (size_t i = 0; i < decided.size() && i < kMaxUnitLines; ++i) {
    const conflictUnit& u = *decided[i];
    bool catalogue = u.Kind == "index_field" || u.Kind == "index_entry";
    msg += catalogue ? fmt::format("\n- 索引《{}》", u.Title) : fmt::format("\n- {}", u.Path);
    msg += "：" + ChoiceLabel(u.choice);
    if (!u.note.empty()) {
      std::string note = u.note;
      std::replace(note.begin(), note.end(), '\n', ' ');
      msg += "（" + note + "）";
    }
  }
  if (decided.size() > kMaxUnitLines) msg += fmt::format("\n- …另有 {} 处", decided.size() - kMaxUnitLines);
  return msg;
}

// ---- conflict units ----

ConflictInfo conflictUnit::info() const { return ConflictInfo{ID, Kind, Path, Title, Reason}; }

Status conflictUnit::decide(const std::string& choice, const std::string& content, const std::string& by,
                            const std::string& note) {
  if (choice != "ours" && choice != "theirs" && choice != "merged") {
    return Fail("冲突 {}：无效的选择 {:?}", ID, choice);
  }
  if (choice == "merged" && (Kind == "file" || Kind == "index_entry")) {
    return Fail("冲突 {}：这类冲突只能选择保留本地或采用云端", ID);
  }
  if (apply) {
    if (auto st = apply(choice, content); !st) return Fail("冲突 {}：{}", ID, st.error().Text());
  }
  decided = true;
  this->choice = choice;
  this->by = by;
  this->note = std::string(textutil::TrimAscii(note));
  return Ok();
}

// ---- planning ----

namespace {

Result<std::shared_ptr<indexMerge>> ReadCatalogues(gitx::Backend& be, const Context& ctx, const std::string& base,
                                                   const std::string& ours, const std::string& theirs,
                                                   const std::string& path) {
  auto baseText = TRY(ReadAt(be, ctx, base, path));
  auto oursText = TRY(ReadAt(be, ctx, ours, path));
  auto theirsText = TRY(ReadAt(be, ctx, theirs, path));
  return mergeIndexes(path, baseText, oursText, theirsText);
}

Status PlanIndex(gitx::Backend& be, const Context& ctx, mergePlan& plan, const std::string& base,
                 const std::string& ours, const std::string& theirs, const std::string& path) {
  std::shared_ptr<indexMerge> merge = plan.catalogue;
  if (!merge) merge = TRY(ReadCatalogues(be, ctx, base, ours, theirs, path));
  plan.units.insert(plan.units.end(), merge->units.begin(), merge->units.end());
  plan.autoNotes.insert(plan.autoNotes.end(), merge->notes.begin(), merge->notes.end());
  plan.builders.push_back(builder{merge->units, [merge, path]() -> Result<std::vector<gitx::Op>> {
                                    return std::vector<gitx::Op>{gitx::Op{.path = path, .content = merge->build()}};
                                  }});
  plan.autoNotes.push_back("索引 " + BaseName(path) + "：按文章条目合并");
  ++plan.autoN;
  return Ok();
}

Status PlanFile(gitx::Backend& be, const Context& ctx, mergePlan& plan, const std::string& base,
                const std::string& ours, const std::string& theirs, const gitx::Change& oc, const gitx::Change& tc) {
  const std::string& path = tc.path;
  bool oursDeleted = oc.status == 'D', theirsDeleted = tc.status == 'D';
  bool article = IsArticleFile(path);
  // Units go to the assistant as text, so a binary side is named rather than shown.
  auto display = [](const std::string& content) { return isText(content) ? content : std::string(kBinary); };

  if (oursDeleted && article) {
    plan.deleteWins(path, "本地删除了、云端修改了");
    return Ok();
  }
  if (theirsDeleted && article) {
    plan.ops.push_back(gitx::Op{.path = path, .remove = true});
    plan.deleteWins(path, "云端删除了、本地修改了");
    return Ok();
  }
  if (!oursDeleted && !theirsDeleted && gitx::IsLazy(path)) {
    plan.autoNotes.push_back(path + "：两边都改了这张图片，保留本地版本");
    return Ok();
  }
  if (oursDeleted) {
    auto theirsText = TRY(ReadAt(be, ctx, theirs, path));
    auto baseText = TRY(ReadAt(be, ctx, base, path));
    fileUnit(plan, path, "本地删除了这个文件，云端修改了它", display(baseText), kDeleted, display(theirsText), opOf(tc),
             false);
    return Ok();
  }
  if (theirsDeleted) {
    auto oursText = TRY(ReadAt(be, ctx, ours, path));
    auto baseText = TRY(ReadAt(be, ctx, base, path));
    fileUnit(plan, path, "云端删除了这个文件，本地修改了它", display(baseText), display(oursText), kDeleted, opOf(tc),
             true);
    return Ok();
  }

  // Both sides added or changed the file. The texts are placed once and never moved: the line
  // merge points into them.
  auto merge = std::make_shared<lineMerge>();
  if (oc.status != 'A') merge->base = TRY(ReadAt(be, ctx, base, path));
  merge->ours = TRY(ReadAt(be, ctx, ours, path));
  merge->theirs = TRY(ReadAt(be, ctx, theirs, path));
  if (!isText(merge->ours) || !isText(merge->theirs)) {
    plan.autoNotes.push_back(path + "：二进制文件两边都改了，保留本地版本");
    return Ok();
  }
  if (merge->ours.size() > kLineMergeLimit || merge->theirs.size() > kLineMergeLimit) {
    fileUnit(plan, path, "文件很大，两边都修改了", merge->base, merge->ours, merge->theirs, opOf(tc), false);
    return Ok();
  }
  merge->parts = merge3(splitLines(merge->base), splitLines(merge->ours), splitLines(merge->theirs));
  if (!hunks(merge->parts).empty()) {
    hunkUnits(plan, path, merge, modeFor(oc, tc));
    return Ok();
  }
  std::string text = assemble(merge->parts);
  if (auto st = validateText(path, text); !st) {
    fileUnit(plan, path, "两边都修改了，自动合并的结果" + st.error().Text(), merge->base, merge->ours, merge->theirs,
             opOf(tc), false);
    return Ok();
  }
  plan.ops.push_back(gitx::Op{.path = path, .mode = modeFor(oc, tc), .content = std::move(text)});
  plan.autoNotes.push_back(path + "：两边改的位置不同，自动合并");
  ++plan.autoN;
  return Ok();
}

}  // namespace

Result<std::unique_ptr<mergePlan>> PlanMerge(gitx::Backend& be, const Context& ctx, const std::string& ours,
                                             const std::string& theirs) {
  auto base = be.MergeBase(ctx, ours, theirs);
  if (!base || base->empty()) {
    return Fail("本地与云端没有共同的历史，无法自动合并（云端可能被强制改写过），请手动处理");
  }
  auto oursChanges = TRY(be.Changes(ctx, *base, ours));
  auto theirsChanges = TRY(be.Changes(ctx, *base, theirs));
  std::map<std::string, gitx::Change> oursByPath;
  for (auto& c : oursChanges) oursByPath.emplace(c.path, std::move(c));
  const std::string catalogue = be.Prefix(ctx) + std::string(kCatalogueFile);

  auto plan = std::make_unique<mergePlan>();
  // The catalogue is merged first: it is what tells which folders on each side hold the same
  // article. A catalogue that cannot be read stops the merge only when both sides changed it.
  const gitx::Change* oursCatalogue = nullptr;
  const gitx::Change* theirsCatalogue = nullptr;
  if (auto it = oursByPath.find(catalogue); it != oursByPath.end()) oursCatalogue = &it->second;
  for (const auto& tc : theirsChanges) {
    if (tc.path == catalogue) theirsCatalogue = &tc;
  }
  bool bothChangedCatalogue = oursCatalogue && theirsCatalogue && oursCatalogue->status != 'D' &&
                              theirsCatalogue->status != 'D' && oursCatalogue->newHash != theirsCatalogue->newHash;
  if (oursCatalogue || theirsCatalogue) {
    auto merged = ReadCatalogues(be, ctx, *base, ours, theirs, catalogue);
    if (merged) {
      plan->catalogue = *merged;
    } else if (bothChangedCatalogue) {
      return Fail(merged.error());
    }
  }
  auto handled = TRY(planArticles(be, ctx, *plan, be.Prefix(ctx), *base, ours, theirs, oursChanges, theirsChanges));
  // Decisions about an entry (a deletion that was asked about, a move) change the catalogue
  // even when only one side wrote it.
  if (plan->catalogue && (bothChangedCatalogue || !plan->catalogue->units.empty())) {
    TRY(PlanIndex(be, ctx, *plan, *base, ours, theirs, catalogue));
    handled.insert(catalogue);
  }

  for (const auto& tc : theirsChanges) {
    if (handled.contains(tc.path)) continue;
    auto it = oursByPath.find(tc.path);
    if (it == oursByPath.end()) {
      plan->ops.push_back(opOf(tc));
      continue;
    }
    const gitx::Change& oc = it->second;
    bool oursDeleted = oc.status == 'D', theirsDeleted = tc.status == 'D';
    if (oursDeleted && theirsDeleted) continue;
    if (!oursDeleted && !theirsDeleted && oc.newHash == tc.newHash) continue;
    if (tc.path == catalogue && !oursDeleted && !theirsDeleted) {
      TRY(PlanIndex(be, ctx, *plan, *base, ours, theirs, tc.path));
    } else {
      TRY(PlanFile(be, ctx, *plan, *base, ours, theirs, oc, tc));
    }
  }
  for (size_t i = 0; i < plan->units.size(); ++i) plan->units[i]->ID = fmt::format("c{}", i + 1);
  return plan;
}

}  // namespace orvane::library::merge
