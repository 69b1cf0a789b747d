// Three-way merge of the catalogue by article entry and by field. Entries added on either side,
// deletions and the URL index are settled by rule; only a field that both sides changed to
// different values becomes a conflict unit, which holds ours' value until it is decided.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/merge/mergeplan.h"
#include "ojson/ojson.h"

namespace orvane::library::merge {

// The identity of a catalogue entry across folders: its source key when it has a real link, so
// a moved article is the same article. An entry without one (a typed note carries only a
// placeholder) is known by the folder it has in the base, followed by its text (NoteFiles); a
// note only one side has is known by that side and its folder.
struct EntryIdentity {
  std::vector<std::string> keys;  // first-appearance order
  std::map<std::string, ojson::ObjPtr> byKey;
};

struct MergedEntry {
  std::string key;
  ojson::ObjPtr obj;  // the entry to write; changed in place by the decisions of its units
  bool keep = true;   // false: the entry is deleted
  int order = -1;     // position in the base's entries, -1 when the base lacks it
  // The entry as each side has it (null where that side lacks it).
  ojson::ObjPtr baseObj, oursObj, theirsObj;
  // Every unit whose decision changes this entry, in creation order.
  std::vector<UnitPtr> units;
  // The "deleted here, changed there" unit, once made.
  UnitPtr deleteUnit;
  // The folder this entry had on our side went to another article (one the remote already
  // holds there); obj names the next free folder instead.
  bool renamed = false;
  // The folder, on our side, of the article that gave way to this one; empty when none.
  std::string takesDir;
};

struct IndexMerge {
  std::string path;
  bool nl = true;
  ojson::ObjPtr baseTop, oursTop, thTop;
  std::vector<MergedEntry> entries;
  std::vector<UnitPtr> units;
  std::vector<std::string> notes;
  ojson::ObjPtr baseURL, oursURL, theirsURL;
  std::string date;
  // Every entry of the base, ours and theirs by its identity in this merge.
  EntryIdentity ids[3];
  // Our folders given up to the remote's articles → the folder our article moved to.
  std::map<std::string, std::string> movedAside;

  // The merged catalogue as it stands with the decisions made so far; may be called repeatedly.
  std::string Build() const;
  ojson::ObjPtr MergeEntry(const ojson::ObjPtr& base, const ojson::ObjPtr& ours, const ojson::ObjPtr& theirs);
  void FieldUnit(const ojson::ObjPtr& merged, const std::string& field, const ojson::ValuePtr& base,
                 const ojson::ValuePtr& ours, const ojson::ValuePtr& theirs, const std::string& title);
  ojson::ObjPtr MergeURLIndex(const std::map<std::string, int>& position,
                              const std::set<std::string>& deletedDirs) const;
  // The merged entry with this key, or null.
  MergedEntry* Find(const std::string& key);
  // Gives every kept entry a folder of its own: one of ours that lands on a folder the remote's
  // article keeps is renamed to the next free folder.
  void MoveAside();
  // Asks whether an article that one side deleted and the other changed stays: the entry is
  // deleted until the unit is decided for the side that changed it. Made once per entry.
  void DeleteUnit(MergedEntry& entry);
};

// The folder an entry names ("directory" as text), or empty.
std::string EntryDir(const ojson::ObjPtr& entry);

// What the merge knows of typed notes' own text, article.md, in each version. A note has no
// link to be known by, so it is followed by its text: it stays the note of its folder while
// its text stays; a note whose text left its folder is the one whose text arrived in another
// folder (a move), or, failing that, one whose text still shares most of its lines with it.
struct NoteFiles {
  struct Change {
    std::string before, after;  // article.md's blob ids in the base and on the side; empty: none
  };
  // The article.md each side changed since the base, by note folder (catalogue-relative).
  std::map<std::string, Change> ours, theirs;
  // article.md's text in a folder of one version (0 base, 1 ours, 2 theirs); unset when the
  // files are not known.
  std::function<Result<std::string>(int version, const std::string& dir)> text;
};

// A missing version is passed as empty bytes. Without notes' files a note is the note of its
// folder: one that moved is another note, and notes added apart are one only when their entries
// are the same.
Result<std::shared_ptr<IndexMerge>> MergeIndexes(const std::string& path, std::string_view base,
                                                 std::string_view ours, std::string_view theirs,
                                                 const NoteFiles& files = {});

// Where each note of an earlier catalogue is in a later one, as a merge follows notes: later
// folder → earlier folder, for every note of the later version that was there before. files.ours
// holds the article.md files that changed between the two; files.text reads version 0 (the
// earlier) and 1 (the later).
Result<std::map<std::string, std::string>> FollowNotesBetween(std::string_view before, std::string_view after,
                                                              const NoteFiles& files);

// The text two values are compared by; an absent value (null pointer) sorts below every other.
std::string Canon(const ojson::ValuePtr& value);
// Member names of up to three objects (any may be null): the first one's in order, then the
// names only the others have, in byte order.
std::vector<std::string> UnionKeys(const ojson::ObjPtr& a, const ojson::ObjPtr& b, const ojson::ObjPtr& c);
std::string EntryTitle(const std::vector<ojson::ObjPtr>& entries);

}  // namespace orvane::library::merge
