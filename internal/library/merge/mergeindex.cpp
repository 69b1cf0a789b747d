#include "library/merge/mergeindex.h"

#include <fmt/format.h>

#include <algorithm>

#include "library/format/index.h"
#include "textutil/url.h"

namespace orvane::library::merge {
using format::Index;
using format::IndexOf;
using format::ParseIndex;

namespace {

constexpr int kNoRank = 1 << 30;
const std::string kAbsent("\0absent", 7);

ojson::ObjPtr ObjectOf(const ojson::ValuePtr& v) {
  return v && v->kind == ojson::Kind::Object ? v->obj : nullptr;
}

ojson::ValuePtr Member(const ojson::ObjPtr& obj, std::string_view key) {
  return obj ? obj->Get(key) : nullptr;
}

// A text member as written: a string's text or a number's literal; empty otherwise.
std::string TextOf(const ojson::ValuePtr& v) {
  if (!v) return "";
  if (v->kind == ojson::Kind::String) return v->str;
  if (v->kind == ojson::Kind::Number) return v->raw;
  return "";
}

}  // namespace

std::string EntryDir(const ojson::ObjPtr& entry) { return entry ? TextOf(entry->Get("directory")) : ""; }

namespace {

// The folder's own name: "会议记录" of "articles/thoughts/会议记录".
std::string FolderName(std::string_view dir) {
  while (dir.ends_with('/')) dir.remove_suffix(1);
  size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

// The source an entry's link names; empty for a typed note's placeholder or no link at all.
std::string SourceOf(const ojson::ObjPtr& entry) {
  return textutil::SourceKeyOfLink(TextOf(entry->Get("url")));
}

// Each entry of the articles list once per folder (the first one), non-objects as empty ones.
template <typename Visit>
void EachEntry(const ojson::ObjPtr& top, Visit&& visit) {
  std::set<std::string> dirs;
  auto articles = top ? top->Get("articles") : nullptr;
  if (!articles) return;
  for (const auto& v : articles->arr) {
    ojson::ObjPtr entry = ObjectOf(v);
    if (!entry) entry = ojson::NewObj();
    std::string dir = EntryDir(entry);
    if (!dir.empty() && !dirs.insert(dir).second) continue;
    visit(entry, dir);
  }
}

}  // namespace

namespace {

// Every entry by its identity: its source key, so the same article is matched wherever its
// folder is on each side. A catalogue that lists one folder twice contributes only the first
// entry; an entry sharing a link with an earlier one is known by its folder, and an entry with
// neither only ever matches an identical one. A note is known here by its folder in this
// catalogue ("note:" and the folder), listed in noteDirs for the merge to follow.
EntryIdentity KeyEntries(const ojson::ObjPtr& top, std::vector<std::string>& noteDirs) {
  EntryIdentity out;
  EachEntry(top, [&](const ojson::ObjPtr& entry, const std::string& dir) {
    std::string key;
    if (std::string source = SourceOf(entry); !source.empty()) {
      key = "url:" + source;
      if (out.byKey.contains(key)) key = dir.empty() ? "" : "dir:" + dir;
    } else if (!dir.empty()) {
      key = "note:" + dir;
      noteDirs.push_back(dir);
    }
    if (key.empty()) key = std::string(1, '\0') + Canon(ojson::ObjValue(entry));
    if (out.byKey.emplace(key, entry).second) out.keys.push_back(key);
  });
  return out;
}

// The same entries under other keys (each renamed at most once; keys not named stay).
EntryIdentity Rekeyed(const EntryIdentity& ids, const std::map<std::string, std::string>& rename) {
  EntryIdentity out;
  for (const auto& key : ids.keys) {
    auto it = rename.find(key);
    const std::string& to = it == rename.end() ? key : it->second;
    if (out.byKey.emplace(to, ids.byKey.at(key)).second) out.keys.push_back(to);
  }
  return out;
}

// How much of two texts is the same, by lines: the lines they share (each as often as both have
// it) over the lines of the longer one. An edit keeps more than half; a note typed anew that
// only begins with the same line keeps less.
double SharedLines(std::string_view a, std::string_view b) {
  auto lines = [](std::string_view text) {
    std::map<std::string_view, int> count;
    int n = 0;
    for (size_t start = 0; start < text.size(); ++n) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++count[text.substr(start, end - start)];
      start = end + 1;
    }
    return std::pair{count, n};
  };
  auto [ca, na] = lines(a);
  auto [cb, nb] = lines(b);
  if (na == 0 || nb == 0) return 0;
  int shared = 0;
  for (const auto& [line, n] : ca) {
    if (auto it = cb.find(line); it != cb.end()) shared += std::min(n, it->second);
  }
  return static_cast<double>(shared) / std::max(na, nb);
}

// Which base note each note of one side is (side folder → base folder); a note not listed is
// new on that side. A note whose text stayed in its folder is the note of that folder. A note
// whose text left its folder is the one whose unchanged text arrived in another folder (a move:
// a folder of the same name first), else the one whose text keeps most of its lines, in its
// own folder first (an edit), then anywhere (moved and edited). Without files, a note is the
// note of its folder.
Result<std::map<std::string, std::string>> FollowNotes(
    const std::vector<std::string>& baseDirs, const std::vector<std::string>& sideDirs,
    const std::map<std::string, NoteFiles::Change>& changed, const NoteFiles& files, int version) {
  std::map<std::string, std::string> to;
  std::set<std::string> onSide(sideDirs.begin(), sideDirs.end()), followed;
  auto match = [&](const std::string& side, const std::string& base) {
    to[side] = base;
    followed.insert(base);
  };
  for (const auto& d : baseDirs) {
    if (onSide.contains(d) && (!files.text || !changed.contains(d))) match(d, d);
  }
  if (!files.text) return to;

  std::vector<std::string> left, arrived;
  for (const auto& d : baseDirs) {
    if (!followed.contains(d)) left.push_back(d);
  }
  for (const auto& d : sideDirs) {
    auto it = changed.find(d);
    if (!to.contains(d) && it != changed.end() && !it->second.after.empty()) arrived.push_back(d);
  }
  for (const auto& b : left) {
    auto it = changed.find(b);
    if (it == changed.end() || it->second.before.empty()) continue;
    const std::string* pick = nullptr;
    for (const auto& a : arrived) {
      if (to.contains(a) || changed.at(a).after != it->second.before) continue;
      if (!pick || (FolderName(a) == FolderName(b) && FolderName(*pick) != FolderName(b))) pick = &a;
    }
    if (pick) match(*pick, b);
  }
  std::map<std::pair<int, std::string>, std::string> texts;
  auto text = [&](int v, const std::string& dir) -> Result<std::string> {
    auto key = std::pair{v, dir};
    if (auto it = texts.find(key); it != texts.end()) return it->second;
    std::string t = TRY(files.text(v, dir));
    return texts[key] = std::move(t);
  };
  for (const auto& b : left) {
    if (followed.contains(b)) continue;
    double best = 0;
    const std::string* pick = nullptr;
    for (const auto& a : arrived) {
      if (to.contains(a)) continue;
      double shared = SharedLines(TRY(text(0, b)), TRY(text(version, a)));
      if (shared <= 0.5) continue;
      if (a == b) shared += 1;
      if (shared > best) best = shared, pick = &a;
    }
    if (pick) match(*pick, b);
  }
  return to;
}

}  // namespace

namespace {

using KeyedEntries = EntryIdentity;

ojson::ObjPtr Find(const KeyedEntries& e, const std::string& key) {
  auto it = e.byKey.find(key);
  return it == e.byKey.end() ? nullptr : it->second;
}

std::string FieldDisplay(const ojson::ValuePtr& v) {
  if (!v) return "（无此字段）";
  if (v->kind == ojson::Kind::String) return v->str;
  return Canon(v);
}

// Sets or removes one member; a member set anew goes after the last one.
void Put(ojson::Obj& obj, const std::string& key, const ojson::ValuePtr& value) {
  if (value) {
    obj.Set(key, value);
  } else {
    obj.Delete(key);
  }
}

}  // namespace

std::string Canon(const ojson::ValuePtr& value) { return value ? ojson::Marshal(value) : kAbsent; }

std::vector<std::string> UnionKeys(const ojson::ObjPtr& a, const ojson::ObjPtr& b, const ojson::ObjPtr& c) {
  std::vector<std::string> out;
  if (a) out = a->Keys();
  std::set<std::string> seen(out.begin(), out.end());
  std::set<std::string> extra;
  for (const auto& o : {b, c}) {
    if (!o) continue;
    for (const auto& k : o->Keys()) {
      if (!seen.contains(k)) extra.insert(k);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string EntryTitle(const std::vector<ojson::ObjPtr>& entries) {
  for (const auto& e : entries) {
    if (!e) continue;
    if (auto title = TextOf(e->Get("title")); !title.empty()) return title;
    if (auto dir = TextOf(e->Get("directory")); !dir.empty()) return dir;
  }
  return "";
}

Result<std::map<std::string, std::string>> FollowNotesBetween(std::string_view before, std::string_view after,
                                                              const NoteFiles& files) {
  auto b = ParseIndex(before);
  if (!b) return Fail("共同祖先的索引无法解析：{}", b.error().Text());
  auto a = ParseIndex(after);
  if (!a) return Fail("本地的索引无法解析：{}", a.error().Text());
  std::vector<std::string> beforeNotes, afterNotes;
  (void)KeyEntries(b->Top(), beforeNotes);
  (void)KeyEntries(a->Top(), afterNotes);
  return FollowNotes(beforeNotes, afterNotes, files.ours, files, 1);
}

Result<std::shared_ptr<IndexMerge>> MergeIndexes(const std::string& path, std::string_view base,
                                                 std::string_view ours, std::string_view theirs,
                                                 const NoteFiles& files) {
  auto b = ParseIndex(base);
  if (!b) return Fail("共同祖先的索引无法解析：{}", b.error().Text());
  auto o = ParseIndex(ours);
  if (!o) return Fail("本地的索引无法解析：{}", o.error().Text());
  auto t = ParseIndex(theirs);
  if (!t) return Fail("云端的索引无法解析：{}", t.error().Text());

  auto m = std::make_shared<IndexMerge>();
  m->path = path;
  m->nl = o->EndsWithNewline() || t->EndsWithNewline();
  m->baseTop = b->Top();
  m->oursTop = o->Top();
  m->thTop = t->Top();
  m->baseURL = ObjectOf(m->baseTop->Get("url_index"));
  m->oursURL = ObjectOf(m->oursTop->Get("url_index"));
  m->theirsURL = ObjectOf(m->thTop->Get("url_index"));

  std::vector<std::string> baseNotes, oursNotes, theirsNotes;
  KeyedEntries be = KeyEntries(m->baseTop, baseNotes);
  KeyedEntries oe = KeyEntries(m->oursTop, oursNotes), te = KeyEntries(m->thTop, theirsNotes);
  {
    auto oursTo = TRY(FollowNotes(baseNotes, oursNotes, files.ours, files, 1));
    auto theirsTo = TRY(FollowNotes(baseNotes, theirsNotes, files.theirs, files, 2));
    std::map<std::string, std::string> oursKeys, theirsKeys;
    for (const auto& [notes, followed, keys, side] :
         {std::tuple{&oursNotes, &oursTo, &oursKeys, "ours:"},
          std::tuple{&theirsNotes, &theirsTo, &theirsKeys, "theirs:"}}) {
      for (const auto& d : *notes) {
        auto it = followed->find(d);
        (*keys)["note:" + d] = it != followed->end() ? "note:" + it->second : side + d;
      }
    }
    // A note both sides have in one folder that neither had before is one note when it has the
    // same text on both (both merged the same commit apart); else two notes that met there.
    auto after = [](const std::map<std::string, NoteFiles::Change>& changed,
                    const std::string& dir) -> std::optional<std::string> {
      auto it = changed.find(dir);
      return it == changed.end() ? std::nullopt : std::optional(it->second.after);
    };
    for (const auto& d : oursNotes) {
      std::string key = "note:" + d;
      if (oursKeys[key] != "ours:" + d || !theirsKeys.contains(key) || theirsKeys[key] != "theirs:" + d)
        continue;
      bool same = false;
      if (files.text) {
        auto o = after(files.ours, d), t = after(files.theirs, d);
        same = o == t && (!o || !o->empty());
      } else {
        same = Canon(ojson::ObjValue(oe.byKey.at(key))) == Canon(ojson::ObjValue(te.byKey.at(key)));
      }
      if (same) oursKeys[key] = theirsKeys[key] = "new:" + d;
    }
    oe = Rekeyed(oe, oursKeys);
    te = Rekeyed(te, theirsKeys);
  }
  m->ids[0] = be;
  m->ids[1] = oe;
  m->ids[2] = te;
  std::vector<std::string> keys = be.keys;
  for (const auto& k : oe.keys) {
    if (!be.byKey.contains(k)) keys.push_back(k);
  }
  for (const auto& k : te.keys) {
    if (!be.byKey.contains(k) && !oe.byKey.contains(k)) keys.push_back(k);
  }

  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    ojson::ObjPtr bo = Find(be, key), oo = Find(oe, key), to = Find(te, key);
    MergedEntry e{key, nullptr, true, bo ? static_cast<int>(i) : -1, bo, oo, to};
    auto changed = [&](const ojson::ObjPtr& side) {
      return Canon(ojson::ObjValue(side)) != Canon(ojson::ObjValue(bo));
    };
    size_t before = m->units.size();
    if (oo && to) {
      e.obj = Canon(ojson::ObjValue(oo)) == Canon(ojson::ObjValue(to)) ? oo : m->MergeEntry(bo, oo, to);
    } else if (oo && !bo) {
      e.obj = oo;
    } else if (to && !bo) {
      e.obj = to;
    } else if (oo) {  // theirs deleted it
      e.obj = oo;
      e.keep = false;
    } else if (to) {  // ours deleted it
      e.obj = to;
      e.keep = false;
    } else {
      continue;  // both deleted it
    }
    e.units.assign(m->units.begin() + static_cast<long>(before), m->units.end());
    m->entries.push_back(std::move(e));
    // A deletion against a change (a move included) is asked, never settled silently.
    MergedEntry& added = m->entries.back();
    if (!added.keep && changed(added.obj)) m->DeleteUnit(added);
  }

  m->MoveAside();

  m->date = TextOf(m->oursTop->Get("updated_at"));
  if (auto theirsDate = TextOf(m->thTop->Get("updated_at")); theirsDate > m->date) m->date = theirsDate;
  if (m->date.empty()) m->date = TextOf(m->baseTop->Get("updated_at"));
  return m;
}

ojson::ObjPtr IndexMerge::MergeEntry(const ojson::ObjPtr& base, const ojson::ObjPtr& ours,
                                     const ojson::ObjPtr& theirs) {
  auto merged = ojson::NewObj();
  std::string title = EntryTitle({ours, theirs});
  // The category and the folder move together: a move on one side wins over the untouched
  // other, and two different moves are one question, never an entry half in each place.
  auto place = [](const ojson::ObjPtr& e) {
    return Canon(Member(e, "category")) + '\x01' + Canon(Member(e, "directory"));
  };
  std::string pb = place(base), po = place(ours), pt = place(theirs);
  ojson::ObjPtr placeFrom = (po != pt && po == pb) ? theirs : ours;
  bool placeConflict = po != pt && po != pb && pt != pb;
  for (const auto& field : UnionKeys(base, ours, theirs)) {
    ojson::ValuePtr b = Member(base, field), o = Member(ours, field), t = Member(theirs, field);
    ojson::ValuePtr kept = o;
    if (field == "category" || field == "directory") {
      kept = Member(placeFrom, field);
    } else {
      std::string cb = Canon(b), co = Canon(o), ct = Canon(t);
      if (co != ct && co == cb) {
        kept = t;
      } else if (co != ct && ct != cb) {
        FieldUnit(merged, field, b, o, t, title);
      }
    }
    if (kept) merged->Set(field, kept);
  }
  if (placeConflict) {
    // Named by the category when the two moves went to different ones, else by the folder.
    bool sameCategory = Canon(Member(ours, "category")) == Canon(Member(theirs, "category"));
    std::string field = sameCategory ? "directory" : "category";
    auto unit = std::make_shared<PlanUnit>();
    unit->kind = UnitKind::IndexField;
    unit->path = path;
    unit->title = title;
    unit->reason = fmt::format("索引里这篇文章的「{}」字段，两边改成了不同的值", field);
    unit->base = FieldDisplay(Member(base, field));
    unit->ours = FieldDisplay(Member(ours, field));
    unit->theirs = FieldDisplay(Member(theirs, field));
    unit->apply = [merged, ours, theirs](Choice choice, const std::string&) -> Status {
      if (choice == Choice::Merged) return Fail("这类冲突只能选择保留本地或采用云端");
      const ojson::ObjPtr& side = choice == Choice::Ours ? ours : theirs;
      Put(*merged, "category", Member(side, "category"));
      Put(*merged, "directory", Member(side, "directory"));
      return Ok();
    };
    units.push_back(std::move(unit));
  }
  return merged;
}

namespace {

// The first of name, name-2, name-3, ... (counting on from the number a name already ends in)
// in the folder's category that taken lacks.
std::string NextFreeFolder(const std::string& dir, const std::set<std::string>& taken) {
  size_t slash = dir.rfind('/');
  std::string parent = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
  std::string stem = dir.substr(parent.size());
  int n = 2;
  if (size_t dash = stem.rfind('-'); dash != std::string::npos && dash > 0 && dash + 1 < stem.size() &&
                                     stem.find_first_not_of("0123456789", dash + 1) == std::string::npos &&
                                     stem.size() - dash <= 6) {
    int had = std::stoi(stem.substr(dash + 1));
    if (had >= 2) n = had + 1, stem.resize(dash);
  }
  for (;; ++n) {
    std::string candidate = fmt::format("{}{}-{}", parent, stem, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

void IndexMerge::MoveAside() {
  // Every folder any version names stays reserved, so a new name never lands on an article
  // folder that one side still has.
  std::set<std::string> taken;
  for (const auto& top : {baseTop, oursTop, thTop}) {
    EachEntry(top, [&](const ojson::ObjPtr&, const std::string& dir) {
      if (!dir.empty()) taken.insert(dir);
    });
  }
  // The remote's articles keep the folders they have there: they are published already, and the
  // other computer may be editing them. An article of ours that lands on one of them moves on
  // to the next free folder, as it would had it been added after the remote's.
  std::map<std::string, MergedEntry*> holder;
  for (auto& e : entries) {
    std::string dir = EntryDir(e.obj);
    if (e.keep && !dir.empty() && e.theirsObj && EntryDir(e.theirsObj) == dir) holder.emplace(dir, &e);
  }
  // Articles whose deletion is still asked about come last: should they be kept, they move
  // on rather than the ones that stay for sure.
  std::vector<MergedEntry*> order;
  for (auto& e : entries) {
    if (e.keep) order.push_back(&e);
  }
  for (auto& e : entries) {
    if (!e.keep && e.deleteUnit) order.push_back(&e);
  }
  for (MergedEntry* each : order) {
    MergedEntry& e = *each;
    std::string dir = EntryDir(e.obj);
    if (dir.empty()) continue;
    auto it = holder.find(dir);
    if (it == holder.end()) {
      holder.emplace(dir, &e);
      continue;
    }
    if (it->second == &e) continue;
    std::string fresh = NextFreeFolder(dir, taken);
    taken.insert(fresh);
    auto moved = ojson::NewObj();
    for (const auto& k : e.obj->Keys()) moved->Set(k, e.obj->Get(k));
    moved->Set("directory", ojson::Str(fresh));
    e.obj = moved;
    e.renamed = true;
    holder.emplace(fresh, &e);
    if (std::string own = EntryDir(e.oursObj); own == dir) {
      it->second->takesDir = dir;
      movedAside[dir] = fresh;
    }
    notes.push_back(fmt::format("《{}》与云端的另一篇文章用了同一个目录 {}：本地这篇改放到 {}",
                                EntryTitle({e.obj}), dir, fresh));
  }
}

MergedEntry* IndexMerge::Find(const std::string& key) {
  for (auto& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void IndexMerge::DeleteUnit(MergedEntry& entry) {
  if (entry.deleteUnit || entry.keep) return;
  bool oursDeleted = !entry.oursObj;
  auto display = [](const ojson::ObjPtr& e) { return Clip(Canon(ojson::ObjValue(e)), 4000); };
  auto unit = std::make_shared<PlanUnit>();
  unit->kind = UnitKind::IndexEntry;
  unit->path = path;
  unit->title = EntryTitle({entry.obj});
  unit->reason = oursDeleted ? "本地删除了这篇文章，云端修改了它" : "云端删除了这篇文章，本地修改了它";
  unit->base = entry.baseObj ? display(entry.baseObj) : "";
  unit->ours = oursDeleted ? "（已删除）" : display(entry.obj);
  unit->theirs = oursDeleted ? display(entry.obj) : "（已删除）";
  // Entries are never added or removed after the merge is made, so the position stays valid.
  size_t pos = static_cast<size_t>(&entry - entries.data());
  unit->apply = [this, pos, oursDeleted](Choice choice, const std::string&) -> Status {
    entries[pos].keep = choice == (oursDeleted ? Choice::Theirs : Choice::Ours);
    return Ok();
  };
  entry.deleteUnit = unit;
  entry.units.push_back(unit);
  units.push_back(std::move(unit));
}

void IndexMerge::FieldUnit(const ojson::ObjPtr& merged, const std::string& field, const ojson::ValuePtr& base,
                           const ojson::ValuePtr& ours, const ojson::ValuePtr& theirs,
                           const std::string& title) {
  auto unit = std::make_shared<PlanUnit>();
  unit->kind = UnitKind::IndexField;
  unit->path = path;
  unit->title = title;
  unit->reason = fmt::format("索引里这篇文章的「{}」字段，两边改成了不同的值", field);
  unit->base = FieldDisplay(base);
  unit->ours = FieldDisplay(ours);
  unit->theirs = FieldDisplay(theirs);
  unit->apply = [merged, field, ours, theirs](Choice choice, const std::string& content) -> Status {
    if (choice == Choice::Ours) {
      Put(*merged, field, ours);
    } else if (choice == Choice::Theirs) {
      Put(*merged, field, theirs);
    } else if ((ours && ours->kind == ojson::Kind::String) ||
               (theirs && theirs->kind == ojson::Kind::String)) {
      merged->Set(field, ojson::Str(content));
    } else {
      auto value = ojson::Parse(content);
      if (!value) return Fail("字段 {} 的合并结果不是合法的 JSON：{}", field, value.error().Text());
      merged->Set(field, *value);
    }
    return Ok();
  };
  units.push_back(std::move(unit));
}

ojson::ObjPtr IndexMerge::MergeURLIndex(const std::map<std::string, int>& position,
                                        const std::set<std::string>& deletedDirs) const {
  auto rank = [&](const ojson::ValuePtr& v) {
    if (!v || v->kind != ojson::Kind::String) return kNoRank;
    auto it = position.find(v->str);
    return it == position.end() ? kNoRank : it->second;
  };
  struct Chosen {
    std::string key;
    ojson::ValuePtr value;
  };
  std::vector<Chosen> kept;
  for (const auto& key : UnionKeys(baseURL, oursURL, theirsURL)) {
    ojson::ValuePtr b = Member(baseURL, key), o = Member(oursURL, key), t = Member(theirsURL, key);
    std::string cb = Canon(b), co = Canon(o), ct = Canon(t);
    ojson::ValuePtr v;
    if (co == ct || ct == cb) {
      v = o;
    } else if (co == cb || !o) {
      v = t;
    } else if (!t) {
      v = o;
    } else {
      v = rank(t) < rank(o) ? t : o;
    }
    // A link of ours naming a folder that went to the remote's article follows our article.
    if (v && co != ct && Canon(v) == co && v->kind == ojson::Kind::String) {
      if (auto moved = movedAside.find(v->str); moved != movedAside.end()) v = ojson::Str(moved->second);
    }
    // A side that dropped the key while the article it names lives on (a deletion that was
    // asked about and refused) does not take the key from it.
    if (!v && rank(o) != kNoRank) v = o;
    if (!v && rank(t) != kNoRank) v = t;
    if (!v || (v->kind == ojson::Kind::String && deletedDirs.contains(v->str))) continue;
    kept.push_back({key, v});
  }
  // Keys the base had keep its order; the rest follow the order of the articles they name.
  auto inBase = [&](const Chosen& c) { return Member(baseURL, c.key) != nullptr; };
  auto firstNew = std::stable_partition(kept.begin(), kept.end(), inBase);
  std::stable_sort(firstNew, kept.end(), [&](const Chosen& a, const Chosen& b) {
    int ra = rank(a.value), rb = rank(b.value);
    return ra != rb ? ra < rb : a.key < b.key;
  });
  auto out = ojson::NewObj();
  for (auto& c : kept) out->Set(c.key, c.value);
  return out;
}

std::string IndexMerge::Build() const {
  std::vector<const MergedEntry*> live;
  std::set<std::string> deletedDirs;
  for (const auto& e : entries) {
    if (e.keep) {
      live.push_back(&e);
    } else if (auto dir = TextOf(e.obj->Get("directory")); !dir.empty()) {
      deletedDirs.insert(dir);
    }
  }
  std::stable_sort(live.begin(), live.end(), [](const MergedEntry* a, const MergedEntry* b) {
    bool ba = a->order >= 0, bb = b->order >= 0;
    if (ba != bb) return ba;
    if (ba) return a->order < b->order;
    std::string ca = TextOf(a->obj->Get("collected_at")), cb = TextOf(b->obj->Get("collected_at"));
    if (ca != cb) return ca < cb;
    std::string da = EntryDir(a->obj), db = EntryDir(b->obj);
    return da != db ? da < db : a->key < b->key;
  });

  auto articles = std::make_shared<ojson::Value>();
  articles->kind = ojson::Kind::Array;
  std::map<std::string, int> position;
  for (const auto* e : live) {
    // The URL index names articles by folder.
    if (auto dir = EntryDir(e->obj); !dir.empty())
      position.emplace(dir, static_cast<int>(articles->arr.size()));
    articles->arr.push_back(ojson::ObjValue(e->obj));
  }

  auto top = ojson::NewObj();
  for (const auto& key : UnionKeys(baseTop, oursTop, thTop)) {
    ojson::ValuePtr b = baseTop->Get(key), o = oursTop->Get(key), t = thTop->Get(key);
    ojson::ValuePtr v;
    if (key == "articles") {
      v = articles;
    } else if (key == "url_index") {
      v = ojson::ObjValue(MergeURLIndex(position, deletedDirs));
    } else if (key == "statistics" || key == "updated_at" || key == "total_count") {
      v = b ? b : (o ? o : t);  // holds the place; recomputed below
    } else {
      std::string cb = Canon(b), co = Canon(o), ct = Canon(t);
      if (co == ct || ct == cb) {
        v = o;
      } else if (co == cb) {
        v = t;
      } else {
        v = co > ct ? o : t;
      }
    }
    if (v) top->Set(key, v);
  }
  Index merged = IndexOf(top, nl);
  merged.Finalize(date);
  return merged.Marshal();
}

}  // namespace orvane::library::merge
