/*
 * Merges three texts of the catalogue, a common ancestor and two sides, and writes out one.
 * mergeIndexes parses them and pairs articles by folder; an article both sides still have but
 * differ on is settled field by field. Where both sides changed a field differently, ours stands
 * for the moment and a conflict unit is queued, whose apply writes into the very object the merged
 * entry holds. Choices therefore have to be applied before build runs. build orders the articles
 * first, because merging url_index needs their final positions and the folders that were dropped.
 */
#include "library/mergeindex.h"

#include <algorithm>

#include <fmt/format.h>

#include "library/index.h"

namespace orvane::library {
namespace {

// Ranks above real list positions, so addresses that name no listed article sort last and lose to
// one that does.
constexpr int kNoRank = 1 << 30;
// The length is given because the text starts with a NUL, at which a plain literal would end. JSON
// text cannot begin with that byte, so an absent member never compares equal to a present one, not
// even to null.
const std::string kAbsent("\0absent", 7);

// Gives null for a missing value as well as for one of another kind, so callers need a single
// check.
ojson::ObjPtr ObjectOf(const ojson::ValuePtr& v) {
  return v && v->kind == ojson::Kind::Object ? v->obj : nullptr;
}

ojson::ValuePtr Member(const ojson::ObjPtr& obj, std::string_view key) { return obj ? obj->Get(key) : nullptr; }

// A text member as written: a string's text or a number's literal; empty otherwise.
std::string TextOf(const ojson::ValuePtr& v) {
  if (!v) return "";
  if (v->kind == ojson::Kind::String) return v->str;
  if (v->kind == ojson::Kind::Number) return v->raw;
  return "";
}

// The folder is an article's identity across the three catalogues. The fallback starts with a NUL
// to keep it apart from ordinary folder names.
std::string EntryKey(const ojson::ObjPtr& entry) {
  std::string dir = TextOf(entry->Get("directory"));
  if (!dir.empty()) return dir;
  // Without a usable folder an entry only ever matches an identical one.
  return std::string(1, '\0') + canon(ojson::ObjValue(entry));
}

struct keyedEntries {
  std::vector<std::string> keys;  // first-appearance order
  std::map<std::string, ojson::ObjPtr> byKey;
};

// Within one catalogue only the first entry with a given key counts.
keyedEntries entryKeys(const ojson::ObjPtr& top) {
  // The top object must have an articles member. Elements that are not objects count as empty
  // objects, so several of them share one key and collapse into one entry.
  keyedEntries out;
  auto articles = top->Get("articles");
  for (const auto& v : articles->arr) {
    ojson::ObjPtr entry = ObjectOf(v);
    if (!entry) entry = ojson::NewObj();
    std::string key = EntryKey(entry);
    // A key is listed only when the map took it, which keeps both containers on the same set of
    // keys.
    if (out.byKey.emplace(key, entry).second) out.keys.push_back(key);
  }
  return out;
}

ojson::ObjPtr Find(const keyedEntries& e, const std::string& key) {
  auto it = e.byKey.find(key);
  return it == e.byKey.end() ? nullptr : it->second;
}

std::string FieldDisplay(const ojson::ValuePtr& v) {
  if (!v) return "（无此字段）";
  if (v->kind == ojson::Kind::String) return v->str;
  return canon(v);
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

std::string canon(const ojson::ValuePtr& value) { return value ? ojson::Marshal(value) : kAbsent; }

// Keys of a keep their order; those found only in b or c follow, sorted and without repeats. With
// a = {x, m}, b = {z, x} and c = {k} the result is x, m, k, z. Swapping b and c changes nothing,
// so both sides of a merge arrive at the same order.
std::vector<std::string> unionKeys(const ojson::ObjPtr& a, const ojson::ObjPtr& b, const ojson::ObjPtr& c) {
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

// Entries are tried in turn, so the folder of an earlier one wins over the title of a later one.
std::string entryTitle(const std::vector<ojson::ObjPtr>& entries) {
  for (const auto& e : entries) {
    if (!e) continue;
    if (auto title = TextOf(e->Get("title")); !title.empty()) return title;
    if (auto dir = TextOf(e->Get("directory")); !dir.empty()) return dir;
  }
  return "";
}

Result<std::shared_ptr<indexMerge>> mergeIndexes(const std::string& path, std::string_view base,
                                                 std::string_view ours, std::string_view theirs) {
  auto b = ParseIndex(base);
  if (!b) return Fail("共同祖先的索引无法解析：{}", b.error().Text());
  auto o = ParseIndex(ours);
  if (!o) return Fail("本地的索引无法解析：{}", o.error().Text());
  auto t = ParseIndex(theirs);
  if (!t) return Fail("云端的索引无法解析：{}", t.error().Text());

  auto m = std::make_shared<indexMerge>();
  m->path = path;
  m->nl = o->EndsWithNewline() || t->EndsWithNewline();
  m->baseTop = b->Top();
  m->oursTop = o->Top();
  m->thTop = t->Top();
  m->baseURL = ObjectOf(m->baseTop->Get("url_index"));
  m->oursURL = ObjectOf(m->oursTop->Get("url_index"));
  m->theirsURL = ObjectOf(m->thTop->Get("url_index"));

  keyedEntries be = entryKeys(m->baseTop), oe = entryKeys(m->oursTop), te = entryKeys(m->thTop);
  // Base keys come first, so an index into this list below the base count is also the article's
  // place in the base.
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
    // Articles new since the base get order -1, which build reads as "sort by collection date".
    mergedEntry e{key, nullptr, true, bo ? static_cast<int>(i) : -1};
    // Called only in the branches where the base has the entry, since additions are handled before
    // them.
    auto changed = [&](const ojson::ObjPtr& side) { return canon(ojson::ObjValue(side)) != canon(ojson::ObjValue(bo)); };
    if (oo && to) {
      e.obj = canon(ojson::ObjValue(oo)) == canon(ojson::ObjValue(to)) ? oo : m->mergeEntry(bo, oo, to);
    } else if (oo && !bo) {
      e.obj = oo;
    } else if (to && !bo) {
      e.obj = to;
    } else if (oo) {  // theirs deleted it
      // Kept with keep = false instead of being skipped: build needs its folder to remove the
      // addresses that point there. Deletion wins even over an edit, which leaves only a note.
      e = mergedEntry{key, oo, false, e.order};
      if (changed(oo)) m->notes.push_back("《" + entryTitle({oo}) + "》云端删除了、本地修改了：按删除处理");
    } else if (to) {  // ours deleted it
      e = mergedEntry{key, to, false, e.order};
      if (changed(to)) m->notes.push_back("《" + entryTitle({to}) + "》本地删除了、云端修改了：按删除处理");
    } else {
      continue;  // both deleted it
    }
    m->entries.push_back(std::move(e));
  }

  m->date = TextOf(m->oursTop->Get("updated_at"));
  // Compared as text, which gives the later date for forms such as 2024-05-09 and 2024-05-10. The
  // base date serves only when neither side has one.
  if (auto theirsDate = TextOf(m->thTop->Get("updated_at")); theirsDate > m->date) m->date = theirsDate;
  if (m->date.empty()) m->date = TextOf(m->baseTop->Get("updated_at"));
  return m;
}

ojson::ObjPtr indexMerge::mergeEntry(const ojson::ObjPtr& base, const ojson::ObjPtr& ours,
                                     const ojson::ObjPtr& theirs) {
  auto merged = ojson::NewObj();
  std::string title = entryTitle({ours, theirs});
  for (const auto& field : unionKeys(base, ours, theirs)) {
    ojson::ValuePtr b = Member(base, field), o = Member(ours, field), t = Member(theirs, field);
    std::string cb = canon(b), co = canon(o), ct = canon(t);
    ojson::ValuePtr kept = o;
    // With base 1, ours 1 and theirs 2 the field becomes 2. If theirs removed it, kept is null and
    // the field is left out. Equal sides, or a change in ours alone, keep ours.
    if (co != ct && co == cb) {
      kept = t;
    } else if (co != ct && ct != cb) {
      fieldUnit(merged, field, b, o, t, title);
    }
    if (kept) merged->Set(field, kept);
  }
  return merged;
}

void indexMerge::fieldUnit(const ojson::ObjPtr& merged, const std::string& field, const ojson::ValuePtr& base,
                           const ojson::ValuePtr& ours, const ojson::ValuePtr& theirs, const std::string& title) {
  auto unit = std::make_shared<conflictUnit>();
  unit->Kind = "index_field";
  unit->Path = path;
  unit->Title = title;
  unit->Reason = fmt::format("索引里这篇文章的「{}」字段，两边改成了不同的值", field);
  unit->Base = FieldDisplay(base);
  unit->Ours = FieldDisplay(ours);
  unit->Theirs = FieldDisplay(theirs);
  // The pointer to merged is captured by value, so the unit can outlive this call and still edit
  // the entry. A choice other than the two names takes content as the result.
  unit->apply = [merged, field, ours, theirs](const std::string& choice, const std::string& content) -> Status {
    if (choice == "ours") {
      Put(*merged, field, ours);
    } else if (choice == "theirs") {
      // A null side means the field was removed there, so Put deletes it.
      Put(*merged, field, theirs);
    } else if ((ours && ours->kind == ojson::Kind::String) || (theirs && theirs->kind == ojson::Kind::String)) {
      // If either side was a string, the content is stored as text: 42 stays the string "42".
      // Otherwise it is parsed as JSON and becomes a number; a parse failure leaves the entry as
      // it was.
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

ojson::ObjPtr indexMerge::mergeURLIndex(const std::map<std::string, int>& position,
                                        const std::set<std::string>& deletedDirs) const {
  auto rank = [&](const ojson::ValuePtr& v) {
    if (!v || v->kind != ojson::Kind::String) return kNoRank;
    auto it = position.find(v->str);
    return it == position.end() ? kNoRank : it->second;
  };
  struct chosen {
    std::string key;
    ojson::ValuePtr value;
  };
  std::vector<chosen> kept;
  for (const auto& key : unionKeys(baseURL, oursURL, theirsURL)) {
    ojson::ValuePtr b = Member(baseURL, key), o = Member(oursURL, key), t = Member(theirsURL, key);
    std::string cb = canon(b), co = canon(o), ct = canon(t);
    ojson::ValuePtr v;
    if (co == ct || ct == cb) {
      v = o;
    } else if (co == cb || !o) {
      v = t;
    } else if (!t) {
      v = o;
    } else {
      // Both sides point the address somewhere new: the article standing earlier wins. Ours at
      // position 5 and theirs at 2 gives theirs; a tie, also between two unranked ones, stays with
      // ours.
      v = rank(t) < rank(o) ? t : o;
    }
    if (!v || (v->kind == ojson::Kind::String && deletedDirs.contains(v->str))) continue;
    kept.push_back({key, v});
  }
  // Keys the base had keep its order; the rest follow the order of the articles they name.
  auto inBase = [&](const chosen& c) { return Member(baseURL, c.key) != nullptr; };
  auto firstNew = std::stable_partition(kept.begin(), kept.end(), inBase);
  std::stable_sort(firstNew, kept.end(), [&](const chosen& a, const chosen& b) {
    int ra = rank(a.value), rb = rank(b.value);
    return ra != rb ? ra < rb : a.key < b.key;
  });
  auto out = ojson::NewObj();
  for (auto& c : kept) out->Set(c.key, c.value);
  return out;
}

std::string indexMerge::build() const {
  std::vector<const mergedEntry*> live;
  std::set<std::string> deletedDirs;
  for (const auto& e : entries) {
    if (e.keep) {
      live.push_back(&e);
    } else if (auto dir = TextOf(e.obj->Get("directory")); !dir.empty()) {
      deletedDirs.insert(dir);
    }
  }
  // Base articles keep their base order. New ones follow by collection date, then by key, so the
  // order does not depend on which side added them.
  std::stable_sort(live.begin(), live.end(), [](const mergedEntry* a, const mergedEntry* b) {
    bool ba = a->order >= 0, bb = b->order >= 0;
    if (ba != bb) return ba;
    if (ba) return a->order < b->order;
    std::string ca = TextOf(a->obj->Get("collected_at")), cb = TextOf(b->obj->Get("collected_at"));
    return ca != cb ? ca < cb : a->key < b->key;
  });

  auto articles = std::make_shared<ojson::Value>();
  articles->kind = ojson::Kind::Array;
  std::map<std::string, int> position;
  for (const auto* e : live) {
    position.emplace(e->key, static_cast<int>(articles->arr.size()));
    articles->arr.push_back(ojson::ObjValue(e->obj));
  }

  auto top = ojson::NewObj();
  for (const auto& key : unionKeys(baseTop, oursTop, thTop)) {
    ojson::ValuePtr b = baseTop->Get(key), o = oursTop->Get(key), t = thTop->Get(key);
    ojson::ValuePtr v;
    if (key == "articles") {
      v = articles;
    } else if (key == "url_index") {
      v = ojson::ObjValue(mergeURLIndex(position, deletedDirs));
    } else if (key == "statistics" || key == "updated_at" || key == "total_count") {
      v = b ? b : (o ? o : t);  // holds the place; recomputed below
    } else {
      std::string cb = canon(b), co = canon(o), ct = canon(t);
      if (co == ct || ct == cb) {
        v = o;
      } else if (co == cb) {
        v = t;
      } else {
        // No conflict is raised for other top-level members. The greater JSON text wins, so both
        // sides reach the same result: 2 against 3 gives 3. The absent marker sorts below JSON
        // text, so a value beats a removal.
        v = co > ct ? o : t;
      }
    }
    if (v) top->Set(key, v);
  }
  Index merged = IndexOf(top, nl);
  merged.Finalize(date);
  return merged.Marshal();
}

}  // namespace orvane::library
