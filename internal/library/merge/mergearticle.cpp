// Articles that both sides touched, merged as articles rather than as paths.
//
// Git sees a category move as a folder deleted plus a folder added, so merging path by path
// lets a move on one side swallow every change the other side made to the article, and two
// different moves leave two copies. Here an article is followed through the catalogue by its
// identity: its files are merged three ways relative to its folder on each side, written to
// the folder the merged catalogue entry names, and its metadata.toml takes the same field
// values, and the same decisions, as that entry.
#include "library/merge/mergearticle.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "library/format/metadata.h"
#include "library/merge/mergeindex.h"

namespace orvane::library::merge {
namespace {

constexpr std::string_view kMetaFile = "metadata.toml";
constexpr std::string_view kNoField = "（无此字段）";

// The metadata fields the catalogue entry also holds; the entry's merged value is written to both.
constexpr std::string_view kSharedFields[] = {"title", "author", "summary", "category", "directory"};

struct Blob {
  std::string hash;
  std::string mode;
};
using Tree = std::map<std::string, Blob>;

// One file of the merged article: a blob of one side or new content.
struct FileOut {
  std::string hash;
  std::string mode;
  std::optional<std::string> content;
};
using FileFn = std::function<Result<std::optional<FileOut>>()>;

// Where one article is on each side, as the catalogues say.
struct SideView {
  std::map<std::string, std::string> folderOf;  // entry identity → repository folder
  std::map<std::string, std::string> keyOf;     // repository folder → entry identity
};

SideView ViewOf(const EntryIdentity& ids, const std::string& prefix) {
  SideView v;
  for (const auto& key : ids.keys) {
    std::string dir = EntryDir(ids.byKey.at(key));
    if (dir.empty()) continue;
    std::string folder = prefix + dir;
    v.folderOf[key] = folder;
    v.keyOf.emplace(folder, key);
  }
  return v;
}

// The article folder ("articles/<category>/<folder>", after the prefix) of a file inside one.
std::string ArticleFolder(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return "";
  std::string_view rel = path.substr(prefix.size());
  if (!rel.starts_with("articles/")) return "";
  size_t cat = rel.find('/', 9);
  if (cat == std::string_view::npos) return "";
  size_t folder = rel.find('/', cat + 1);
  if (folder == std::string_view::npos || folder + 1 >= rel.size()) return "";
  return std::string(path.substr(0, prefix.size() + folder));
}

std::map<std::string, Blob> FilesUnder(const Tree& t, const std::string& folder) {
  std::map<std::string, Blob> out;
  if (folder.empty()) return out;
  std::string dir = folder + "/";
  for (auto it = t.lower_bound(dir); it != t.end() && it->first.starts_with(dir); ++it) {
    out.emplace(it->first.substr(dir.size()), it->second);
  }
  return out;
}

Result<Tree> ListArticles(gitx::Backend& be, const Context& ctx, const std::string& rev,
                          const std::string& prefix) {
  Tree t;
  std::string articles = prefix + "articles/";
  for (auto& c : TRY(be.Changes(ctx, "", rev))) {
    if (c.path.starts_with(articles)) t.emplace(c.path, Blob{c.newHash, c.newMode});
  }
  return t;
}

std::string Display(const std::string& content) { return IsText(content) ? content : std::string(kBinary); }

// metadata.toml as its fields, each spelled as the library writes it, in the library's order.
using MetaFields = std::vector<std::pair<std::string, std::string>>;

std::optional<MetaFields> FieldsOf(const std::string& text) {
  auto meta = format::ParseMeta(text, kMetaFile);
  if (!meta) return std::nullopt;
  MetaFields out;
  std::istringstream in(meta->Marshal());
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) return std::nullopt;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return out;
}

std::optional<std::string> FieldIn(const MetaFields& fields, const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string TomlString(const std::string& text) {
  std::ostringstream out;
  out << toml::value<std::string>(text);
  return out.str();
}

// The merged metadata.toml takes every value the catalogue entry also holds from the entry, so
// the two stores of one article never disagree.
Result<std::string> FollowEntry(const std::string& text, const ojson::ObjPtr& entry) {
  auto meta = format::ParseMeta(text, kMetaFile);
  if (!meta) return text;  // not ours to repair here; the merged bytes stand
  auto take = [&](std::string_view field, std::string& into) {
    auto v = entry->Get(field);
    if (v && v->kind == ojson::Kind::String) into = v->str;
  };
  take("title", meta->title);
  take("author", meta->author);
  take("summary", meta->summary);
  take("category", meta->category);
  take("directory", meta->directory);
  std::string out = meta->Marshal();
  // Unchanged values keep the bytes they had, whatever their layout.
  if (auto before = FieldsOf(text), after = FieldsOf(out); before && after && *before == *after) return text;
  return out;
}

class ArticlePlanner {
 public:
  ArticlePlanner(gitx::Backend& be, const Context& ctx, MergePlan& plan, const std::string& prefix,
                 const std::string& base, const std::string& ours, const std::string& theirs)
      : be_(be), ctx_(ctx), plan_(plan), prefix_(prefix), base_(base), ours_(ours), theirs_(theirs) {}

  Result<std::set<std::string>> Run(const std::vector<gitx::Change>& oursChanges,
                                    const std::vector<gitx::Change>& theirsChanges) {
    IndexMerge& im = *plan_.catalogue;
    vb_ = ViewOf(im.ids[0], prefix_);
    vo_ = ViewOf(im.ids[1], prefix_);
    vt_ = ViewOf(im.ids[2], prefix_);
    std::set<std::string> byOurs = Touched(oursChanges, vo_), byTheirs = Touched(theirsChanges, vt_);
    for (const auto& e : im.entries) {
      auto differs = [&](const ojson::ObjPtr& side) {
        return Canon(side ? ojson::ObjValue(side) : nullptr) !=
               Canon(e.baseObj ? ojson::ObjValue(e.baseObj) : nullptr);
      };
      if (differs(e.oursObj)) byOurs.insert(e.key);
      if (differs(e.theirsObj)) byTheirs.insert(e.key);
    }
    std::vector<MergedEntry*> both;
    for (const auto& key : byOurs) {
      if (!byTheirs.contains(key)) continue;
      if (MergedEntry* e = im.Find(key)) both.push_back(e);
    }
    // An article of ours that gives its folder up to one of the remote's, and that one, are
    // written here whoever changed them: the folder changes hands within this merge.
    for (auto& e : im.entries) {
      if ((e.renamed || !e.takesDir.empty()) && std::find(both.begin(), both.end(), &e) == both.end())
        both.push_back(&e);
    }
    // A note typed where another one was (which that side deleted or moved away) takes the
    // folder over: it is written here, so what the other side did to the note that was there
    // never lands on it, and what is left there of that note goes.
    for (auto& e : im.entries) {
      if (!e.keep && !e.deleteUnit) continue;
      std::string dir = EntryDir(e.obj);
      auto was = vb_.keyOf.find(prefix_ + dir);
      if (dir.empty() || was == vb_.keyOf.end() || was->second == e.key) continue;
      if (e.takesDir.empty()) e.takesDir = dir;
      if (std::find(both.begin(), both.end(), &e) == both.end()) both.push_back(&e);
    }
    std::set<std::string> handled;
    if (both.empty()) return handled;

    tb_ = TRY(ListArticles(be_, ctx_, base_, prefix_));
    to_ = TRY(ListArticles(be_, ctx_, ours_, prefix_));
    tt_ = TRY(ListArticles(be_, ctx_, theirs_, prefix_));
    for (MergedEntry* e : both) {
      std::string fb = Lookup(vb_, e->key), fo = Lookup(vo_, e->key), ft = Lookup(vt_, e->key);
      for (const auto& c : theirsChanges) {
        std::string folder = ArticleFolder(c.path, prefix_);
        if (!folder.empty() && (folder == fb || folder == fo || folder == ft)) handled.insert(c.path);
      }
      // The deletion of an article whose files alone the other side changed is asked too.
      if (!e->keep) plan_.catalogue->DeleteUnit(*e);
      TRY(Article(*e, fb, fo, ft));
    }
    return handled;
  }

 private:
  static std::string Lookup(const SideView& v, const std::string& key) {
    auto it = v.folderOf.find(key);
    return it == v.folderOf.end() ? "" : it->second;
  }

  std::set<std::string> Touched(const std::vector<gitx::Change>& changes, const SideView& side) const {
    std::set<std::string> keys;
    for (const auto& c : changes) {
      std::string folder = ArticleFolder(c.path, prefix_);
      if (folder.empty()) continue;
      if (auto it = side.keyOf.find(folder); it != side.keyOf.end()) {
        keys.insert(it->second);
      } else if (auto b = vb_.keyOf.find(folder); b != vb_.keyOf.end()) {
        keys.insert(b->second);
      }
    }
    return keys;
  }

  // One file both sides changed, each in its own folder of the article.
  Result<FileFn> Conflict(const std::string& rel, const std::string& fb, const std::string& fo,
                          const std::string& ft, const std::optional<Blob>& b, const std::optional<Blob>& o,
                          const std::optional<Blob>& t, std::vector<UnitPtr>& units) {
    std::string shown = (o ? fo : ft) + "/" + rel;
    std::string mode = t ? t->mode : (o ? o->mode : "100644");
    auto chosen = [o, t](UnitPtr unit) -> FileFn {
      return [unit, o, t]() -> Result<std::optional<FileOut>> {
        const std::optional<Blob>& side = unit->choice == Choice::Theirs ? t : o;
        if (!side) return std::optional<FileOut>{};
        return std::optional<FileOut>{FileOut{side->hash, side->mode, std::nullopt}};
      };
    };
    std::string baseText = b ? TRY(ReadAt(be_, ctx_, base_, fb + "/" + rel)) : "";
    if (!o || !t) {
      std::string side =
          o ? TRY(ReadAt(be_, ctx_, ours_, fo + "/" + rel)) : TRY(ReadAt(be_, ctx_, theirs_, ft + "/" + rel));
      UnitPtr unit = o ? NewFileUnit(plan_, shown, "云端删除了这个文件，本地修改了它", Display(baseText),
                                     Display(side), kDeleted)
                       : NewFileUnit(plan_, shown, "本地删除了这个文件，云端修改了它", Display(baseText),
                                     kDeleted, Display(side));
      units.push_back(unit);
      return chosen(unit);
    }
    // An image is not read (with lazy assets it may still be on the server); losing either
    // side's edit silently is no option, so it is asked.
    if (gitx::IsLazy(shown)) {
      UnitPtr unit =
          NewFileUnit(plan_, shown, std::string(kImageBothChanged), b ? kBinary : "", kBinary, kBinary);
      units.push_back(unit);
      return chosen(unit);
    }
    auto merge = std::make_shared<LineMerge>();
    merge->base = baseText;
    merge->ours = TRY(ReadAt(be_, ctx_, ours_, fo + "/" + rel));
    merge->theirs = TRY(ReadAt(be_, ctx_, theirs_, ft + "/" + rel));
    if (!IsText(merge->ours) || !IsText(merge->theirs)) {
      UnitPtr unit = NewFileUnit(plan_, shown, std::string(kBinaryBothChanged), b ? kBinary : "",
                                 Display(merge->ours), Display(merge->theirs));
      units.push_back(unit);
      return chosen(unit);
    }
    if (merge->ours.size() > kLineMergeLimit || merge->theirs.size() > kLineMergeLimit) {
      UnitPtr unit =
          NewFileUnit(plan_, shown, "文件很大，两边都修改了", merge->base, merge->ours, merge->theirs);
      units.push_back(unit);
      return chosen(unit);
    }
    if (rel == kMetaFile) {
      if (auto fn = MergeMetaFields(shown, merge, mode, units)) return *fn;
    }
    merge->parts = Merge3(SplitLines(merge->base), SplitLines(merge->ours), SplitLines(merge->theirs));
    if (!Hunks(merge->parts).empty()) {
      HunkText h = NewHunkUnits(plan_, shown, merge);
      units.insert(units.end(), h.units.begin(), h.units.end());
      return FileFn([text = h.text, mode]() -> Result<std::optional<FileOut>> {
        auto joined = TRY(text());
        return std::optional<FileOut>{FileOut{"", mode, std::move(joined)}};
      });
    }
    std::string text = Assemble(merge->parts);
    if (auto st = ValidateText(shown, text); !st) {
      UnitPtr unit = NewFileUnit(plan_, shown, "两边都修改了，自动合并的结果" + st.error().Text(),
                                 merge->base, merge->ours, merge->theirs);
      units.push_back(unit);
      return chosen(unit);
    }
    plan_.autoNotes.push_back(shown + "：两边改的位置不同，自动合并");
    ++plan_.autoN;
    return FileFn([text, mode]() -> Result<std::optional<FileOut>> {
      return std::optional<FileOut>{FileOut{"", mode, text}};
    });
  }

  // metadata.toml changed on both sides: merged field by field. Fields the catalogue entry holds
  // follow the entry (and so its decisions); the others that both sides changed are asked.
  std::optional<FileFn> MergeMetaFields(const std::string& shown, const std::shared_ptr<LineMerge>& merge,
                                        const std::string& mode, std::vector<UnitPtr>& units) {
    auto base = merge->base.empty() ? std::optional<MetaFields>(MetaFields{}) : FieldsOf(merge->base);
    auto ours = FieldsOf(merge->ours), theirs = FieldsOf(merge->theirs);
    if (!base || !ours || !theirs) return std::nullopt;  // merged by line instead
    auto merged = std::make_shared<MetaFields>();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *ours) keys.push_back(k);
    for (const auto& [k, v] : *theirs) {
      if (!FieldIn(*ours, k)) keys.push_back(k);
    }
    std::string title = merge->ours.empty() ? "" : FieldIn(*ours, "title").value_or("");
    if (auto meta = format::ParseMeta(merge->ours, kMetaFile); meta && !meta->title.empty())
      title = meta->title;
    for (const auto& key : keys) {
      auto b = FieldIn(*base, key), o = FieldIn(*ours, key), t = FieldIn(*theirs, key);
      std::optional<std::string> kept = o;
      if (o != t && o == b) {
        kept = t;
      } else if (o != t && t != b &&
                 std::find(std::begin(kSharedFields), std::end(kSharedFields), key) ==
                     std::end(kSharedFields)) {
        auto unit = std::make_shared<PlanUnit>();
        unit->kind = UnitKind::IndexField;
        unit->path = shown;
        unit->title = title;
        unit->reason = fmt::format("metadata.toml 里这篇文章的「{}」字段，两边改成了不同的值", key);
        unit->base = b.value_or(std::string(kNoField));
        unit->ours = o.value_or(std::string(kNoField));
        unit->theirs = t.value_or(std::string(kNoField));
        size_t pos = merged->size();
        bool quoted = (o && o->starts_with('"')) || (t && t->starts_with('"'));
        unit->apply = [merged, pos, o, t, quoted, key](Choice choice, const std::string& content) -> Status {
          if (choice == Choice::Ours || choice == Choice::Theirs) {
            const auto& side = choice == Choice::Ours ? o : t;
            (*merged)[pos].second = side.value_or("");
            return Ok();
          }
          std::string spelled = quoted ? TomlString(content) : content;
          try {
            (void)toml::parse("v = " + spelled);
          } catch (const toml::parse_error& e) {
            return Fail("字段 {} 的合并结果不是合法的 TOML：{}", key, e.description());
          }
          (*merged)[pos].second = spelled;
          return Ok();
        };
        plan_.units.push_back(unit);
        units.push_back(unit);
      }
      // A field removed on one side is left out; an empty value marks it for that.
      merged->emplace_back(key, kept.value_or(""));
    }
    return FileFn([merged, mode]() -> Result<std::optional<FileOut>> {
      std::string text;
      for (const auto& [k, v] : *merged) {
        if (!v.empty()) text += k + " = " + v + "\n";
      }
      return std::optional<FileOut>{FileOut{"", mode, std::move(text)}};
    });
  }

  Status Article(MergedEntry& e, const std::string& fb, const std::string& fo, const std::string& ft) {
    auto baseFiles = FilesUnder(tb_, fb), oursFiles = FilesUnder(to_, fo), theirsFiles = FilesUnder(tt_, ft);
    // Our files in the folder this article takes over from another of ours, which moved away:
    // whatever this article does not write there goes.
    const std::string takes = e.takesDir.empty() ? "" : prefix_ + e.takesDir;
    auto yielded = takes == fo ? std::map<std::string, Blob>{} : FilesUnder(to_, takes);
    // The files of an article that gave its folder up stay for the one that took it.
    const bool gaveUp =
        e.renamed && plan_.catalogue->movedAside.contains(fo.substr(std::min(fo.size(), prefix_.size())));
    std::vector<UnitPtr> units = e.units;
    std::map<std::string, FileFn> files;  // by path inside the article's folder
    if (e.oursObj && e.theirsObj) {
      std::set<std::string> rels;
      for (const auto* side : {&baseFiles, &oursFiles, &theirsFiles}) {
        for (const auto& [rel, _] : *side) rels.insert(rel);
      }
      auto at = [](const std::map<std::string, Blob>& m, const std::string& rel) -> std::optional<Blob> {
        auto it = m.find(rel);
        return it == m.end() ? std::nullopt : std::optional<Blob>(it->second);
      };
      auto same = [](const std::optional<Blob>& x, const std::optional<Blob>& y) {
        return (!x && !y) || (x && y && x->hash == y->hash);
      };
      for (const auto& rel : rels) {
        auto b = at(baseFiles, rel), o = at(oursFiles, rel), t = at(theirsFiles, rel);
        std::optional<Blob> side;
        if (same(o, t) || same(t, b)) {
          side = o;
        } else if (same(o, b)) {
          side = t;
        } else {
          files[rel] = TRY(Conflict(rel, fb, fo, ft, b, o, t, units));
          continue;
        }
        if (side) {
          files[rel] = [side]() -> Result<std::optional<FileOut>> {
            return std::optional<FileOut>{FileOut{side->hash, side->mode, std::nullopt}};
          };
        }
      }
    } else {
      // Only one side still lists it (the other deleted it): that side's files, if it stays.
      for (const auto& [rel, f] : e.oursObj ? oursFiles : theirsFiles) {
        files[rel] = [f]() -> Result<std::optional<FileOut>> {
          return std::optional<FileOut>{FileOut{f.hash, f.mode, std::nullopt}};
        };
      }
    }
    std::map<std::string, std::string> metaText;  // by blob id, for the catalogue's values
    for (const auto& [folder, side, rev] :
         {std::tuple{fo, &oursFiles, ours_}, std::tuple{ft, &theirsFiles, theirs_}}) {
      if (auto it = side->find(std::string(kMetaFile)); it != side->end()) {
        metaText[it->second.hash] = TRY(ReadAt(be_, ctx_, rev, folder + "/" + std::string(kMetaFile)));
      }
    }

    MergedEntry* entry = &e;
    std::string prefix = prefix_;
    plan_.builders.push_back(Builder{
        units,
        [entry, files, oursFiles, fo, metaText, prefix, takes, yielded,
         gaveUp]() -> Result<std::vector<gitx::Op>> {
          std::vector<gitx::Op> ops;
          std::string dir = EntryDir(entry->obj);
          std::string folder = !entry->keep ? "" : (dir.empty() ? fo : prefix + dir);
          if (folder != fo && !gaveUp) {
            for (const auto& [rel, _] : oursFiles)
              ops.push_back(gitx::Op{.path = fo + "/" + rel, .remove = true});
          }
          if (!entry->keep) return ops;
          if (folder == takes) {
            for (const auto& [rel, _] : yielded) {
              if (!files.contains(rel)) ops.push_back(gitx::Op{.path = takes + "/" + rel, .remove = true});
            }
          }
          for (const auto& [rel, fn] : files) {
            auto out = TRY(fn());
            if (rel == kMetaFile && out) {
              std::string text = out->content                   ? *out->content
                                 : metaText.contains(out->hash) ? metaText.at(out->hash)
                                                                : "";
              if (out->content || metaText.contains(out->hash)) {
                std::string followed = TRY(FollowEntry(text, entry->obj));
                if (out->content || followed != text) out = FileOut{"", out->mode, followed};
              }
            }
            auto mine = oursFiles.find(rel);
            if (!out) {
              if (folder == fo && mine != oursFiles.end())
                ops.push_back(gitx::Op{.path = fo + "/" + rel, .remove = true});
              continue;
            }
            if (folder == fo && mine != oursFiles.end() && !out->content && mine->second.hash == out->hash)
              continue;
            std::string path = folder + "/" + rel;
            if (out->content) {
              TRY(ValidateText(path, *out->content));
              ops.push_back(gitx::Op{.path = path, .mode = out->mode, .content = std::move(*out->content)});
            } else {
              ops.push_back(gitx::Op{.path = path, .hash = out->hash, .mode = out->mode});
            }
          }
          if (folder == fo) {
            for (const auto& [rel, _] : oursFiles) {
              if (!files.contains(rel)) ops.push_back(gitx::Op{.path = fo + "/" + rel, .remove = true});
            }
          }
          return ops;
        }});
    return Ok();
  }

  gitx::Backend& be_;
  const Context& ctx_;
  MergePlan& plan_;
  std::string prefix_, base_, ours_, theirs_;
  SideView vb_, vo_, vt_;
  Tree tb_, to_, tt_;
};

}  // namespace

Result<std::set<std::string>> PlanArticles(gitx::Backend& be, const Context& ctx, MergePlan& plan,
                                           const std::string& prefix, const std::string& base,
                                           const std::string& ours, const std::string& theirs,
                                           const std::vector<gitx::Change>& oursChanges,
                                           const std::vector<gitx::Change>& theirsChanges) {
  if (!plan.catalogue) return std::set<std::string>{};
  ArticlePlanner planner(be, ctx, plan, prefix, base, ours, theirs);
  return planner.Run(oursChanges, theirsChanges);
}

}  // namespace orvane::library::merge
