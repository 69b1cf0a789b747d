/*
 * Compares what two commits changed since their merge base and turns the differences into a plan:
 * ready operations, conflict units that wait for a choice, and builders that turn the choices into
 * operations. PlanMerge merges the catalogue first, passes both change lists to PlanArticles,
 * sends the remaining paths of theirs through PlanFile or PlanIndex, and numbers the units last.
 * Decide records a choice on its unit, and for hunks also in picks shared with the file's builder.
 * Finish then runs the builders and sorts the operations. Operations are relative to ours, so a
 * path without one stays as ours has it.
 */
#include "library/merge/mergeplan.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>

#include "library/merge/mergearticle.h"
#include "library/merge/mergeindex.h"
#include "ojson/ojson.h"
#include "textutil/ascii.h"

namespace orvane::library::merge {
namespace {

constexpr size_t kTextProbe = 8000;
// The clip limits count bytes, not characters: 4000 bytes hold about 1333 Chinese characters of
// three bytes each. They shorten what a unit shows; the operations are built from hashes or from
// the full texts.
constexpr size_t kFileClip = 4000;
constexpr size_t kHunkClip = 6000;
constexpr size_t kContextClip = 600;
constexpr size_t kContextLines = 3;
constexpr size_t kMaxAutoNotes = 12;
constexpr size_t kMaxUnitLines = 20;

// Wants two folder levels below articles/ and something inside the second:
// "articles/2024/x/article.md" matches, "articles/2024/index.toml" does not. Anything may stand
// before articles/, as long as it ends in a slash.
bool IsArticleFile(std::string_view path) {
  static const RE2 kRe("^(?:.*/)?articles/[^/]+/[^/]+/.+");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), kRe);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path without a slash yields ".", so ShortTitle gives "./notes.md" for a file at the top, while
// "x/notes.md" stays "x/notes.md".
std::string ParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// The parent folder's own name and the file name: "2024-05-01-title/article.md".
std::string ShortTitle(std::string_view path) { return BaseName(ParentDir(path)) + "/" + BaseName(path); }

// Decodes strictly: the lead byte sets n, the number of continuation bytes, and cp gathers their
// payload bits. Truncated sequences, overlong forms, surrogates and values above U+10FFFF are
// rejected.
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
    // The last byte needed is at i + n. For the two bytes E4 B8, n is 2 and 0 + 2 >= 2, so the cut
    // character is refused before s is read past its end.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs n continuation bytes. C0 80 decodes to 0 with n = 1, below
    // 0x80, and is refused as overlong. Slot 0 is filler, since ASCII has already been skipped
    // above.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The lines carry their own line ends, so plain concatenation restores the text byte for byte.
std::string Join(const Lines& lines) {
  std::string out;
  for (auto l : lines) out += l;
  return out;
}

std::string_view ChoiceLabel(Choice choice) {
  switch (choice) {
    case Choice::Ours:
      return "保留本地";
    case Choice::Theirs:
      return "采用云端";
    case Choice::Merged:
      break;
  }
  return "合并两边";
}

}  // namespace

// ---- helpers ----

Result<std::string> ReadAt(gitx::Backend& be, const Context& ctx, const std::string& rev,
                           const std::string& path) {
  // An absent file and an empty one look the same to the caller. PlanFile therefore recognises a
  // deletion by the change status and not by the text.
  auto content = TRY(be.ReadFile(ctx, rev, path));
  return content.value_or("");
}

// The NUL search stops after the probe, but the UTF-8 check covers the whole content. NUL is
// itself valid UTF-8, so one that lies beyond the first 8000 bytes does not make the content
// binary.
bool IsText(std::string_view content) {
  if (content.substr(0, kTextProbe).find('\0') != std::string_view::npos) return false;
  return ValidUTF8(content);
}

Status ValidateText(std::string_view path, std::string_view content) {
  std::string name = BaseName(path);
  auto dot = name.rfind('.');
  // The extension keeps its dot and is lowered, so "b.JSON" is checked as ".json". Names without a
  // dot, and extensions other than the two below, pass unchecked.
  std::string ext = textutil::AsciiLower(dot == std::string::npos ? "" : std::string_view(name).substr(dot));
  if (ext == ".json") {
    if (!ojson::Parse(content)) return Fail("不是合法的 JSON");
  } else if (ext == ".toml") {
    // toml++ reports bad input by throwing; the catch turns that into a Status, because callers
    // expect an error they can show next to the path.
    try {
      (void)toml::parse(content);
    } catch (const toml::parse_error& e) {
      return Fail("不是合法的 TOML：{}", e.description());
    }
  }
  return Ok();
}

// Takes the file by hash, without reading its content. This is what lets an image whose bytes have
// not been fetched yet be accepted from theirs.
gitx::Op OpOf(const gitx::Change& change) {
  if (change.status == 'D') return gitx::Op{.path = change.path, .remove = true};
  return gitx::Op{.path = change.path, .hash = change.newHash, .mode = change.newMode};
}

// The mode from theirs wins, then the one from ours. The fallback is git's mode for a regular,
// non-executable file.
std::string ModeFor(const gitx::Change& ours, const gitx::Change& theirs) {
  if (!theirs.newMode.empty()) return theirs.newMode;
  if (!ours.newMode.empty()) return ours.newMode;
  return "100644";
}

std::string Clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte dropped. If it is a continuation byte, the cut moves back to the
  // start of that character: "ab中" with limit 3 has a continuation byte at 3, so the cut falls to
  // 2 and leaves "ab". The notice is added on top, so the result can be longer than limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n…（已截断）";
}

// The pointers lead into parts, so they hold only while that vector lives and is not changed.
std::vector<const ConflictHunk*> Hunks(const std::vector<MergePart>& parts) {
  std::vector<const ConflictHunk*> out;
  for (const auto& p : parts) {
    if (p.conflict) out.push_back(&*p.conflict);
  }
  return out;
}

// ---- units ----

UnitPtr NewFileUnit(MergePlan& plan, const std::string& path, const std::string& reason,
                    std::string_view base, std::string_view ours, std::string_view theirs) {
  auto unit = std::make_shared<PlanUnit>();
  unit->kind = UnitKind::File;
  unit->path = path;
  unit->title = ShortTitle(path);
  unit->reason = reason;
  unit->base = Clip(base, kFileClip);
  unit->ours = Clip(ours, kFileClip);
  unit->theirs = Clip(theirs, kFileClip);
  // Nothing to store: Decide writes the choice into the unit itself, and whoever builds the file
  // reads it there.
  unit->apply = [](Choice, const std::string&) { return Ok(); };
  plan.units.push_back(unit);
  return unit;
}

void FileUnit(MergePlan& plan, const std::string& path, const std::string& reason, std::string_view base,
              std::string_view ours, std::string_view theirs, gitx::Op theirsOp, bool theirsDeleted) {
  UnitPtr unit = NewFileUnit(plan, path, reason, base, ours, theirs);
  // A deletion replaces whatever operation the caller passed, so that choosing theirs removes the
  // path.
  if (theirsDeleted) theirsOp = gitx::Op{.path = path, .remove = true};
  plan.builders.push_back(Builder{{unit}, [unit, theirsOp]() -> Result<std::vector<gitx::Op>> {
                                    // Any other choice gives no operation, which leaves the
                                    // version of ours in place. That includes the default of a
                                    // unit nobody has decided.
                                    if (unit->choice == Choice::Theirs)
                                      return std::vector<gitx::Op>{theirsOp};
                                    return std::vector<gitx::Op>{};
                                  }});
}

// Makes one unit per conflicting stretch plus a function that joins the whole text. Both share
// picks, with one slot per hunk, so the function sees whatever was decided up to the moment it is
// called. It also holds merge, because the parts point into the texts stored there.
HunkText NewHunkUnits(MergePlan& plan, const std::string& path, std::shared_ptr<const LineMerge> merge) {
  struct Pick {
    Choice choice = Choice::Ours;
    std::string content;
  };
  const auto& parts = merge->parts;
  size_t count = Hunks(parts).size();
  auto picks = std::make_shared<std::vector<Pick>>(count);

  std::vector<UnitPtr> units;
  // p walks all parts while i counts the conflicts alone. Assemble hands its callback a hunk
  // number too, so i has to advance exactly once per conflict for the slots to match.
  for (size_t p = 0, i = 0; p < parts.size(); ++p) {
    if (!parts[p].conflict) continue;
    const ConflictHunk& h = *parts[p].conflict;
    std::string before, after;
    // Context comes from a neighbouring stable part; at the edge of the file or next to another
    // conflict it stays empty.
    if (p > 0 && !parts[p - 1].conflict) {
      const Lines& s = parts[p - 1].stable;
      // The minimum keeps the iterator inside a short part: with two stable lines both are taken,
      // with ten the last three.
      before = Join(Lines(s.end() - static_cast<long>(std::min(kContextLines, s.size())), s.end()));
    }
    if (p + 1 < parts.size() && !parts[p + 1].conflict) {
      const Lines& s = parts[p + 1].stable;
      after = Join(Lines(s.begin(), s.begin() + static_cast<long>(std::min(kContextLines, s.size()))));
    }
    auto unit = std::make_shared<PlanUnit>();
    unit->kind = UnitKind::Hunk;
    unit->path = path;
    unit->title = ShortTitle(path);
    unit->reason = "两边都修改了同一处";
    // Clipped for display. The joined text takes the full lines of the hunk, so a long side that
    // is chosen loses nothing.
    unit->base = Clip(Join(h.base), kHunkClip);
    unit->ours = Clip(Join(h.ours), kHunkClip);
    unit->theirs = Clip(Join(h.theirs), kHunkClip);
    unit->before = Clip(before, kContextClip);
    unit->after = Clip(after, kContextClip);
    // i is captured by value, giving each unit its own slot. Deciding a unit again overwrites the
    // slot, so the latest decision counts.
    unit->apply = [picks, i](Choice choice, const std::string& content) {
      (*picks)[i] = Pick{choice, content};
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
    auto hs = Hunks(merge->parts);
    // All merged strings are completed before Assemble starts: the lines SplitLines returns point
    // into them, so they must neither change nor go away until the text is joined.
    for (size_t i = 0; i < picks->size(); ++i) {
      merged[i] = (*picks)[i].content;
      // If either side ended in a newline, "B" becomes "B\n" and the next line "c" is not glued to
      // it. Empty content is left empty, as it stands for a stretch that was removed; at an end of
      // file where neither side had a newline, none is added.
      if (!merged[i].empty() && !merged[i].ends_with('\n') &&
          (endsInNewline(hs[i]->ours) || endsInNewline(hs[i]->theirs))) {
        merged[i] += '\n';
      }
    }
    std::string text = Assemble(merge->parts, [&](int i, const ConflictHunk& h) -> Lines {
      switch ((*picks)[static_cast<size_t>(i)].choice) {
        case Choice::Ours:
          return h.ours;
        case Choice::Theirs:
          return h.theirs;
        case Choice::Merged:
          break;
      }
      return SplitLines(merged[static_cast<size_t>(i)]);
    });
    // Checks the joined file as a whole, since hunks that look fine one by one can still give
    // broken JSON or TOML together.
    if (auto st = ValidateText(path, text); !st) return Fail("{} 合并后{}", path, st.error().Text());
    return text;
  };
  return HunkText{std::move(units), std::move(text)};
}

void HunkUnits(MergePlan& plan, const std::string& path, std::shared_ptr<const LineMerge> merge,
               std::string mode) {
  HunkText h = NewHunkUnits(plan, path, std::move(merge));
  // One builder covers all hunks because they share a single output file. It emits the full text
  // even if each hunk chose ours.
  plan.builders.push_back(Builder{h.units, [text = h.text, path, mode]() -> Result<std::vector<gitx::Op>> {
                                    auto joined = TRY(text());
                                    return std::vector<gitx::Op>{
                                        gitx::Op{.path = path, .mode = mode, .content = std::move(joined)}};
                                  }});
}

// ---- the plan ----

void MergePlan::DeleteWins(const std::string& path, std::string_view words) {
  std::string folder = ParentDir(path);
  // insert reports whether the folder is new. An article with several deleted files thus gets one
  // note, worded by the first of them.
  if (!deleted.insert(folder).second) return;
  autoNotes.push_back(folder + "：文章" + std::string(words) + "，按删除处理");
}

// Expects Pending to be empty, as undecided units would be built with their default choice. It
// works on a copy of ops, so the plan can be finished again; the first builder that fails ends the
// run with its error.
Result<std::vector<gitx::Op>> MergePlan::Finish() const {
  std::vector<gitx::Op> out = ops;
  for (const auto& b : builders) {
    auto more = TRY(b.run());
    out.insert(out.end(), more.begin(), more.end());
  }
  // Where one article leaves a folder that another takes over, both name its files: the removal
  // goes first, so the file the arriving article writes stays.
  std::stable_sort(out.begin(), out.end(), [](const gitx::Op& a, const gitx::Op& b) {
    // Two operations of the same kind on one path compare as equal, and the stable sort keeps them
    // in plan order.
    return a.path != b.path ? a.path < b.path : a.remove && !b.remove;
  });
  return out;
}

std::map<PlanUnit*, std::string> MergePlan::Validate() const {
  std::map<PlanUnit*, std::string> problems;
  for (const auto& b : builders) {
    // all_of is true for an empty list, so without this a builder with no units would run here
    // although it has no unit to report a problem on.
    if (b.units.empty()) continue;
    if (!std::all_of(b.units.begin(), b.units.end(), [](const UnitPtr& u) { return u->decided; })) continue;
    // The operations are thrown away; the run serves to find out whether the file can be built
    // from the current choices.
    if (auto res = b.run(); !res) {
      // The error concerns the joined file and cannot be pinned on one hunk, so every unit of the
      // builder gets it. The keys are plain pointers that rely on the plan keeping its units.
      for (const auto& u : b.units) problems[u.get()] = res.error().Text();
    }
  }
  return problems;
}

std::vector<UnitPtr> MergePlan::Pending() const {
  std::vector<UnitPtr> open;
  for (const auto& u : units) {
    if (!u->decided) open.push_back(u);
  }
  return open;
}

std::string MergePlan::Message(const std::string& upstream) const {
  std::string msg = fmt::format("merge: 同步云端更新（{}）", gitx::Short(upstream));
  if (autoN > 0 || !autoNotes.empty()) {
    msg += "\n\n自动合并：";
    // The list is cut at the limit and the rest is counted: 13 notes give 12 lines and one saying
    // that 1 more exists.
    for (size_t i = 0; i < autoNotes.size() && i < kMaxAutoNotes; ++i) msg += "\n- " + autoNotes[i];
    if (autoNotes.size() > kMaxAutoNotes)
      msg += fmt::format("\n- …另有 {} 项", autoNotes.size() - kMaxAutoNotes);
  }
  std::vector<UnitPtr> decided;
  for (const auto& u : units) {
    if (u->decided) decided.push_back(u);
  }
  if (decided.empty()) return msg;
  // A single unit decided by the agent is enough to give the whole list the agent heading.
  bool byAgent =
      std::any_of(decided.begin(), decided.end(), [](const UnitPtr& u) { return u->by == Decider::Agent; });
  msg += fmt::format("\n\n{}（{} 处）：", byAgent ? "由 agent 解决的冲突" : "已解决冲突", decided.size());
  for (size_t i = 0; i < decided.size() && i < kMaxUnitLines; ++i) {
    const PlanUnit& u = *decided[i];
    bool catalogue = u.kind == UnitKind::IndexField || u.kind == UnitKind::IndexEntry;
    msg += catalogue ? fmt::format("\n- 索引《{}》", u.title) : fmt::format("\n- {}", u.path);
    msg += fmt::format("：{}", ChoiceLabel(u.choice));
    if (!u.note.empty()) {
      std::string note = u.note;
      // Line breaks become spaces so that each decision stays one list item.
      std::replace(note.begin(), note.end(), '\n', ' ');
      msg += "（" + note + "）";
    }
  }
  if (decided.size() > kMaxUnitLines) msg += fmt::format("\n- …另有 {} 处", decided.size() - kMaxUnitLines);
  return msg;
}

// ---- conflict units ----

ConflictInfo PlanUnit::Info() const { return ConflictInfo{id, kind, path, title, reason}; }

Status PlanUnit::Decide(std::string_view choice, const std::string& content, Decider by,
                        std::string_view note) {
  // Parsed before anything is touched, so an unknown word leaves an earlier decision standing.
  std::optional<Choice> parsed = ParseChoice(choice);
  if (!parsed) return Fail("冲突 {}：无效的选择 {:?}", id, choice);
  return Decide(*parsed, content, by, note);
}

Status PlanUnit::Decide(Choice choice, const std::string& content, Decider by, std::string_view note) {
  // The builder of a whole file acts on theirs and treats the rest as ours, so a merged text
  // accepted here would be dropped without notice.
  if (choice == Choice::Merged && (kind == UnitKind::File || kind == UnitKind::IndexEntry)) {
    return Fail("冲突 {}：这类冲突只能选择保留本地或采用云端", id);
  }
  // apply runs before any field is set; if it fails, the unit still holds its previous choice,
  // decider and note.
  if (apply) {
    if (auto st = apply(choice, content); !st) return Fail("冲突 {}：{}", id, st.error().Text());
  }
  decided = true;
  // The parameters hide the fields of the same name, hence this->.
  this->choice = choice;
  this->by = by;
  this->note = std::string(textutil::TrimAscii(note));
  return Ok();
}

// ---- planning ----

namespace {

Result<std::shared_ptr<IndexMerge>> ReadCatalogues(gitx::Backend& be, const Context& ctx,
                                                   const std::string& base, const std::string& ours,
                                                   const std::string& theirs, const std::string& path,
                                                   const NoteFiles& files = {}) {
  auto baseText = TRY(ReadAt(be, ctx, base, path));
  auto oursText = TRY(ReadAt(be, ctx, ours, path));
  auto theirsText = TRY(ReadAt(be, ctx, theirs, path));
  return MergeIndexes(path, baseText, oursText, theirsText, files);
}

// What each side did to the notes' texts: every article.md it changed, by folder
// (catalogue-relative, under prefix), and a reader of the texts in the three commits.
NoteFiles NoteFilesOf(gitx::Backend& be, const Context& ctx, const std::string& prefix,
                      const std::vector<gitx::Change>& ours, const std::vector<gitx::Change>& theirs,
                      const std::string& base, const std::string& oursRev, const std::string& theirsRev) {
  NoteFiles files;
  // Pairs each change list with the map it fills, so both sides go through the same filter. The
  // lists are passed as pointers to avoid copying them.
  for (const auto& [changes, into] : {std::pair{&ours, &files.ours}, std::pair{&theirs, &files.theirs}}) {
    for (const auto& c : *changes) {
      // With prefix "lib/", the path "lib/articles/2024/x/article.md" is stored under
      // "articles/2024/x". An empty hash marks the side of the change where the text does not
      // exist: before an addition, after a deletion.
      if (!c.path.starts_with(prefix) || !c.path.ends_with("/article.md")) continue;
      (*into)[ParentDir(c.path.substr(prefix.size()))] = NoteFiles::Change{
          .before = c.status == 'A' ? "" : c.oldHash, .after = c.status == 'D' ? "" : c.newHash};
    }
  }
  // version indexes revs: 0 is base, 1 ours, 2 theirs. be and ctx are held by reference, so the
  // reader must not outlive them, while prefix and the revisions are copied.
  files.text = [&be, &ctx, prefix, revs = std::vector<std::string>{base, oursRev, theirsRev}](
                   int version, const std::string& dir) -> Result<std::string> {
    return ReadAt(be, ctx, revs.at(static_cast<size_t>(version)), prefix + dir + "/article.md");
  };
  return files;
}

}  // namespace

Result<std::optional<std::string>> FollowNote(gitx::Backend& be, const Context& ctx, const std::string& from,
                                              const std::string& to, const std::string& dir) {
  const std::string prefix = be.Prefix(ctx);
  const std::string catalogue = prefix + std::string(kCatalogueFile);
  auto changes = TRY(be.Changes(ctx, from, to));
  // Just two commits are compared, so from plays the base and to plays ours; the side of theirs
  // has no changes and an empty revision.
  NoteFiles files = NoteFilesOf(be, ctx, prefix, changes, {}, from, to, "");
  auto before = TRY(ReadAt(be, ctx, from, catalogue));
  auto after = TRY(ReadAt(be, ctx, to, catalogue));
  // The pairs run from the new folder to the old one, so the old name is searched among the
  // values.
  for (const auto& [now, was] : TRY(FollowNotesBetween(before, after, files))) {
    if (was == dir) return std::optional<std::string>(now);
  }
  // An empty optional is a successful answer and differs from the errors that TRY passes on.
  return std::optional<std::string>{};
}

namespace {

Status PlanIndex(gitx::Backend& be, const Context& ctx, MergePlan& plan, const std::string& base,
                 const std::string& ours, const std::string& theirs, const std::string& path) {
  // Units, notes and the final text must come from one IndexMerge; a second merge would bring
  // units that the decisions do not reach.
  std::shared_ptr<IndexMerge> merge = plan.catalogue;
  if (!merge) merge = TRY(ReadCatalogues(be, ctx, base, ours, theirs, path));
  plan.units.insert(plan.units.end(), merge->units.begin(), merge->units.end());
  plan.autoNotes.insert(plan.autoNotes.end(), merge->notes.begin(), merge->notes.end());
  // Build is called when the builder runs, not now, so it comes after the decisions. Capturing
  // merge keeps it alive until then.
  plan.builders.push_back(Builder{merge->units, [merge, path]() -> Result<std::vector<gitx::Op>> {
                                    return std::vector<gitx::Op>{
                                        gitx::Op{.path = path, .content = merge->Build()}};
                                  }});
  plan.autoNotes.push_back("索引 " + BaseName(path) + "：按文章条目合并");
  ++plan.autoN;
  return Ok();
}

// Reached for paths both sides changed to different results. The cases go from those that need no
// content to those that do, and each returns, so the later ones can rely on both files existing.
Status PlanFile(gitx::Backend& be, const Context& ctx, MergePlan& plan, const std::string& base,
                const std::string& ours, const std::string& theirs, const gitx::Change& oc,
                const gitx::Change& tc) {
  const std::string& path = tc.path;
  bool oursDeleted = oc.status == 'D', theirsDeleted = tc.status == 'D';
  bool article = IsArticleFile(path);
  // Units go to the assistant as text, so a binary side is named rather than shown.
  auto display = [](const std::string& content) { return IsText(content) ? content : std::string(kBinary); };

  // The file is already gone from ours, so the deletion needs a note but no operation. In the
  // reverse case below, ours still has the file and a removal must be planned.
  if (oursDeleted && article) {
    plan.DeleteWins(path, "本地删除了、云端修改了");
    return Ok();
  }
  if (theirsDeleted && article) {
    plan.ops.push_back(gitx::Op{.path = path, .remove = true});
    plan.DeleteWins(path, "云端删除了、本地修改了");
    return Ok();
  }
  // An image is not read: with lazy assets its content may still be on the server. Either
  // side's edit is lost unless someone chooses, so it is asked like a text.
  if (!oursDeleted && !theirsDeleted && gitx::IsLazy(path)) {
    // An empty base tells the resolver that both sides added the image. Choosing theirs uses the
    // hash from tc.
    FileUnit(plan, path, std::string(kImageBothChanged), oc.status == 'A' ? "" : kBinary, kBinary, kBinary,
             OpOf(tc), false);
    return Ok();
  }
  if (oursDeleted) {
    auto theirsText = TRY(ReadAt(be, ctx, theirs, path));
    auto baseText = TRY(ReadAt(be, ctx, base, path));
    // Keeping ours leaves the file deleted; choosing theirs writes it back through OpOf(tc).
    FileUnit(plan, path, "本地删除了这个文件，云端修改了它", display(baseText), kDeleted, display(theirsText),
             OpOf(tc), false);
    return Ok();
  }
  if (theirsDeleted) {
    auto oursText = TRY(ReadAt(be, ctx, ours, path));
    auto baseText = TRY(ReadAt(be, ctx, base, path));
    FileUnit(plan, path, "云端删除了这个文件，本地修改了它", display(baseText), display(oursText), kDeleted,
             OpOf(tc), true);
    return Ok();
  }

  // Both sides added or changed the file. The texts are placed once and never moved: the line
  // merge points into them.
  auto merge = std::make_shared<LineMerge>();
  // If ours added the file, the ancestor has none and base stays empty.
  if (oc.status != 'A') merge->base = TRY(ReadAt(be, ctx, base, path));
  merge->ours = TRY(ReadAt(be, ctx, ours, path));
  merge->theirs = TRY(ReadAt(be, ctx, theirs, path));
  if (!IsText(merge->ours) || !IsText(merge->theirs)) {
    FileUnit(plan, path, std::string(kBinaryBothChanged), merge->base.empty() ? "" : kBinary,
             display(merge->ours), display(merge->theirs), OpOf(tc), false);
    return Ok();
  }
  // The limit is 1048576 bytes for each side; a text of exactly that size is still merged by
  // lines.
  if (merge->ours.size() > kLineMergeLimit || merge->theirs.size() > kLineMergeLimit) {
    FileUnit(plan, path, "文件很大，两边都修改了", merge->base, merge->ours, merge->theirs, OpOf(tc), false);
    return Ok();
  }
  merge->parts = Merge3(SplitLines(merge->base), SplitLines(merge->ours), SplitLines(merge->theirs));
  if (!Hunks(merge->parts).empty()) {
    HunkUnits(plan, path, merge, ModeFor(oc, tc));
    return Ok();
  }
  std::string text = Assemble(merge->parts);
  // The line merge knows nothing of formats. If both sides add the same TOML key at different
  // places, the lines merge cleanly but the duplicate key does not parse, so the whole file is
  // asked about instead.
  if (auto st = ValidateText(path, text); !st) {
    FileUnit(plan, path, "两边都修改了，自动合并的结果" + st.error().Text(), merge->base, merge->ours,
             merge->theirs, OpOf(tc), false);
    return Ok();
  }
  plan.ops.push_back(gitx::Op{.path = path, .mode = ModeFor(oc, tc), .content = std::move(text)});
  plan.autoNotes.push_back(path + "：两边改的位置不同，自动合并");
  ++plan.autoN;
  return Ok();
}

}  // namespace

Result<std::unique_ptr<MergePlan>> PlanMerge(gitx::Backend& be, const Context& ctx, const std::string& ours,
                                             const std::string& theirs) {
  auto base = be.MergeBase(ctx, ours, theirs);
  // A failed lookup and an empty answer are treated alike: without an ancestor nothing tells which
  // side made a change.
  if (!base || base->empty()) {
    return Fail("本地与云端没有共同的历史，无法自动合并（云端可能被强制改写过），请手动处理");
  }
  auto oursChanges = TRY(be.Changes(ctx, *base, ours));
  auto theirsChanges = TRY(be.Changes(ctx, *base, theirs));
  // The article planner reads ours' changes too (an edit of a file is an edit of its article),
  // so the list stays whole.
  std::map<std::string, gitx::Change> oursByPath;
  for (const auto& c : oursChanges) oursByPath.emplace(c.path, c);
  const std::string catalogue = be.Prefix(ctx) + std::string(kCatalogueFile);

  auto plan = std::make_unique<MergePlan>();
  // The catalogue is merged first: it is what tells which folders on each side hold the same
  // article. A catalogue that cannot be read stops the merge only when both sides changed it.
  const gitx::Change* oursCatalogue = nullptr;
  // These point into theirsChanges and oursByPath, so neither container may be altered while they
  // are in use.
  const gitx::Change* theirsCatalogue = nullptr;
  if (auto it = oursByPath.find(catalogue); it != oursByPath.end()) oursCatalogue = &it->second;
  for (const auto& tc : theirsChanges) {
    if (tc.path == catalogue) theirsCatalogue = &tc;
  }
  // Equal hashes mean both sides wrote the same bytes, which leaves nothing to reconcile.
  bool bothChangedCatalogue = oursCatalogue && theirsCatalogue && oursCatalogue->status != 'D' &&
                              theirsCatalogue->status != 'D' &&
                              oursCatalogue->newHash != theirsCatalogue->newHash;
  // One changed side is enough to try the merge, as matching the articles needs it. If reading
  // then fails, the plan goes on without a catalogue.
  if (oursCatalogue || theirsCatalogue) {
    const std::string prefix = be.Prefix(ctx);
    auto merged =
        ReadCatalogues(be, ctx, *base, ours, theirs, catalogue,
                       NoteFilesOf(be, ctx, prefix, oursChanges, theirsChanges, *base, ours, theirs));
    if (merged) {
      plan->catalogue = *merged;
    } else if (bothChangedCatalogue) {
      return Fail(merged.error());
    }
  }
  auto handled =
      TRY(PlanArticles(be, ctx, *plan, be.Prefix(ctx), *base, ours, theirs, oursChanges, theirsChanges));
  // Decisions about an entry (a deletion that was asked about, a move) change the catalogue
  // even when only one side wrote it, and so does an article moved aside (two notes typed the
  // same day with the same first line have equal entries: the catalogues may match).
  bool renamed =
      plan->catalogue && std::any_of(plan->catalogue->entries.begin(), plan->catalogue->entries.end(),
                                     [](const MergedEntry& e) { return e.renamed; });
  if (plan->catalogue && (bothChangedCatalogue || !plan->catalogue->units.empty() || renamed)) {
    TRY(PlanIndex(be, ctx, *plan, *base, ours, theirs, catalogue));
    // Marked as handled so that the loop below does not also plan the catalogue by path.
    handled.insert(catalogue);
  }

  // Walks the changes of theirs alone: a path that just ours changed is already right and needs no
  // operation.
  for (const auto& tc : theirsChanges) {
    if (handled.contains(tc.path)) continue;
    auto it = oursByPath.find(tc.path);
    if (it == oursByPath.end()) {
      plan->ops.push_back(OpOf(tc));
      continue;
    }
    const gitx::Change& oc = it->second;
    bool oursDeleted = oc.status == 'D', theirsDeleted = tc.status == 'D';
    if (oursDeleted && theirsDeleted) continue;
    // Both sides arrived at the same content, so ours can stay.
    if (!oursDeleted && !theirsDeleted && oc.newHash == tc.newHash) continue;
    if (tc.path == catalogue && !oursDeleted && !theirsDeleted) {
      TRY(PlanIndex(be, ctx, *plan, *base, ours, theirs, tc.path));
    } else {
      TRY(PlanFile(be, ctx, *plan, *base, ours, theirs, oc, tc));
    }
  }
  // Numbered after all planners have added their units, so the ids run c1, c2 and so on without
  // gaps, in the order of plan->units.
  for (size_t i = 0; i < plan->units.size(); ++i) plan->units[i]->id = fmt::format("c{}", i + 1);
  return plan;
}

}  // namespace orvane::library::merge
