// The catalogue collection_index.json: every article entry, per-category counts and the URL
// index. The other note tool writes the same file, so it is held as an order-keeping JSON tree
// and only the values an operation is about change: unknown keys keep their place and their
// number spelling, and the layout is always the same so a change shows as a small diff.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "ojson/ojson.h"

namespace orvane::gitx {
class BlobFeed;
}  // namespace orvane::gitx

namespace orvane::library::format {

// The catalogue's file name at the top of the library folder.
inline constexpr std::string_view kCatalogueFile = "collection_index.json";

// The atomic replacement behind every file the library writes.
using ::orvane::WriteFileAtomic;

// A read-only view of one catalogue entry; fields of the wrong type read as empty or 0.
struct Entry {
  std::string title;
  std::string url;
  std::string category;
  std::string author;
  int64_t wordCount = 0;
  std::string directory;
  std::string collectedAt;
  std::string summary;
};

// Entry's fields as views into the catalogue, valid while the entry stays as it is: for a pass
// over every entry that copies nothing.
struct EntryView {
  std::string_view title;
  std::string_view url;
  std::string_view category;
  std::string_view author;
  int64_t wordCount = 0;
  std::string_view directory;
  std::string_view collectedAt;
  std::string_view summary;
};

// The keys of packed catalogue entries, in their order, shared by every entry of those keys: a
// packed entry keeps only its members' values.
struct EntryShape {
  std::vector<std::string> keys;
  // What the entry's text holds before each value: the opening brace with the first key, then
  // the separator with each next key, each with its indentation and quotes.
  std::vector<std::string> leads;
  // The length of the entry's text but its values.
  size_t fixed = 0;
};

// The entries are held compactly: an entry of plain members is kept as its text in the file (it
// reads from there, and a write copies it), and only an entry being changed, or one of another
// shape (nested values, escapes), is held as a JSON tree. A catalogue of tens of thousands of
// articles then costs about the size of its file in memory, not ten times that.
class Index {
 public:
  size_t Len() const;
  std::vector<Entry> Entries() const;
  Entry EntryAt(size_t pos) const;
  // Views valid while the entry stays as it is and the index is not written.
  EntryView ViewAt(size_t pos) const;
  void Append(std::string_view title, std::string_view url, std::string_view category,
              std::string_view author, int64_t wordCount, std::string_view directory,
              std::string_view collectedAt, std::string_view summary);
  // Position of the first entry whose "directory" is exactly dir, or -1 (an entry that is no
  // object, or has no text there, has the folder ""). Answered from the entries' tally.
  int64_t FindByDirectory(std::string_view dir) const;
  void RemoveAt(size_t pos);
  // Puts a new entry in place of the one at pos, which keeps its position (and so its number).
  void ReplaceAt(size_t pos, std::string_view title, std::string_view url, std::string_view category,
                 std::string_view author, int64_t wordCount, std::string_view directory,
                 std::string_view collectedAt, std::string_view summary);
  // Sets a text member of the entry at pos, a missing key at the end of the entry; nothing for a
  // position past the end or an entry that is no object.
  void SetEntryText(size_t pos, std::string_view key, std::string_view value);

  ojson::Obj& URLIndex() const;
  // The "url_index" keys whose value is a non-empty text, with that text, in key order.
  std::vector<std::pair<std::string, std::string>> URLKeyTargets() const;
  void AddURLKey(std::string_view key, std::string_view dir);
  // The "url_index" keys whose value is the text dir, in key order. Answered from a table of the
  // keys by folder, so neither this nor the two below walk every key.
  std::vector<std::string> URLKeysNaming(std::string_view dir) const;
  void RemoveURLKeysFor(std::string_view dir);
  void RetargetURLKeys(std::string_view oldDir, std::string_view newDir);

  // One change of a "url_index" key made through the index: the folder it named before and after
  // (empty: none, or a value that is no text).
  struct URLKeyChange {
    std::string key;
    std::string before;
    std::string after;
  };
  // The revision of the "url_index" object (see ojson::Obj::Revision).
  uint64_t URLRevision() const;
  // The changes of "url_index" keys made through this index or its copies since "url_index" had
  // revision since, oldest first; none when they do not lead from there to now (it was changed
  // otherwise, or that was too many changes ago).
  std::optional<std::vector<URLKeyChange>> URLKeyChangesSince(uint64_t since) const;

  // Sets "statistics" and "total_count" to the entries' counts and the date as "updated_at".
  void Finalize(std::string_view date);
  // The file's bytes.
  std::string Marshal() const;
  // The number of bytes Marshal gives, without making them.
  size_t MarshalledSize() const;
  // Replaces the file at path with the bytes atomically, written out as they are made in one
  // pass, and gives the bytes' id as git's blob (textutil::GitBlobID of Marshal). Entries changed
  // since are kept as their text from then on. Copies of an index share their entries: one of
  // them writes at a time. feed, when given, is handed the bytes as they are written and
  // finished once the file is in place (made for MarshalledSize bytes); left unfinished when
  // the write fails or the file in place is not the one written. inPlace, when given, is called
  // once the file is in place, before the feed is finished; its failure is the write's, and
  // leaves the feed unfinished.
  Result<std::string> WriteFile(const std::filesystem::path& path, mode_t mode,
                                gitx::BlobFeed* feed = nullptr,
                                const std::function<Status()>& inPlace = {}) const;
  // Per entry, a revision that stays while the entry stays as it is (0 for an entry that is no
  // object): an entry with the revision it had before is unchanged.
  std::vector<uint64_t> Revisions() const;
  // The revision of the entry at pos alone.
  uint64_t RevisionAt(size_t pos) const;

  // A point in the changes of the entries, to ask ChangedSince from.
  struct ChangeMark {
    uint64_t entries = 0;  // which entries (copies of an index share theirs)
    uint64_t changes = 0;  // how many changes had been made to them
  };
  ChangeMark Mark() const;
  // The positions of the entries changed in place (ReplaceAt, SetEntryText) or appended since
  // mark, ascending, each once: the entries at every other position still have the revisions
  // they had then. None when that is not known: an entry was removed since, the entries were
  // handed out by Top, mark is of other entries, or it is too many changes back.
  std::optional<std::vector<size_t>> ChangedSince(ChangeMark mark) const;

  // A top-level member other than "articles", or null when absent.
  ojson::ValuePtr Member(std::string_view key) const;
  // The whole top-level object and the final line end, for merges that walk every member. From
  // the first call on, every entry is held as a tree under "articles", and changes made there are
  // followed by the index; the index counts its entries afresh at the next question after each
  // call, so a change made inside an entry is made before the index is asked more.
  const std::shared_ptr<ojson::Obj>& Top() const;
  bool EndsWithNewline() const { return nl_; }

 private:
  friend Index NewIndex();
  friend Result<Index> ParseIndexFile(std::string_view data);
  friend Index IndexOf(std::shared_ptr<ojson::Obj> top, bool nl);

  // One entry: its shape and the text of its values as written, each after its length (packed), or its
  // tree (open).
  struct Slot {
    std::string text;
    std::shared_ptr<const EntryShape> shape;
    ojson::ValuePtr node;
    // The entry's revision while it stays as it is; for an open object, while the object keeps
    // the revision opened.
    uint64_t revision = 0;
    uint64_t opened = 0;
  };
  struct Store {
    std::vector<Slot> list;
    // Top was asked for: every entry is open and "articles" in the tree lists them, which the
    // index follows (and keeps in step with its own changes).
    bool exported = false;
    // The changes made through the index, by the position of the entry each changed in place or
    // appended: changed[k] is change number known + k + 1. A change of another kind (a removal)
    // is counted and starts the list again after it.
    uint64_t id = NewStoreID();
    uint64_t known = 0;
    std::vector<size_t> changed;
    // The text of "url_index" as last written, kept under the object's revision: the largest
    // member after the entries, and unchanged by most writes.
    uint64_t urlRevision = 0;
    std::string urlText;
    // The shapes of the packed entries, a few at most: an entry of yet another shape stays open.
    std::vector<std::shared_ptr<const EntryShape>> shapes;
  };
  // Packs an entry's text of plain members with nothing escaped, as the writer lays it out, into
  // slot; false when its shape would be one too many.
  static bool Pack(Store& store, std::string_view text, Slot& slot);
  static uint64_t NewStoreID();
  // Notes a change of the entry at pos in place or as appended; a removal moves the others.
  void NoteChanged(size_t pos) const;
  void NoteRemoved() const;

  // Where each folder's first entry is and how many entries name it, and how many entries each
  // category has: counted from the entries at the first question, then kept in step by the
  // index's own changes, so neither a lookup nor a write walks every entry. Copies of an index
  // share it, as they share the entries.
  struct Tally {
    struct Folder {
      size_t first = 0;  // position of the first entry naming the folder
      size_t count = 0;  // entries naming it
    };
    size_t len = 0;  // the number of entries counted
    // Set when the entries may have changed other than through the index.
    bool unsure = false;
    // By the hash of the folder's name, which its first entry holds: the names are not kept
    // twice (see FolderOf).
    std::unordered_multimap<uint64_t, Folder> folders;
    std::map<std::string, int64_t, std::less<>> categories;
  };

  // The positions in "url_index" of its keys whose value is a text, by the hash of that text,
  // sorted: made at the first question, then kept in step by the index's own changes of keys
  // while "url_index" has the revision they left. Copies of an index share it.
  struct URLTargets {
    uint64_t revision = 0;
    std::vector<std::pair<uint64_t, uint32_t>> byFolder;
  };

  Index(std::shared_ptr<ojson::Obj> top, bool nl, std::shared_ptr<Store> store)
      : top_(std::move(top)),
        nl_(nl),
        store_(std::move(store)),
        urlLog_(std::make_shared<URLKeyLog>()),
        tally_(std::make_shared<std::optional<Tally>>()),
        targets_(std::make_shared<std::optional<URLTargets>>()) {}
  // A loaded or new entry: packed when it can be, else open.
  static Slot SlotOf(Store& store, ojson::ValuePtr entry);
  // An entry as it is held in the tree.
  static Slot OpenSlot(ojson::ValuePtr entry);
  static EntryView ViewOf(const Slot& slot);
  // Entry's text of a member (empty for an entry that is no object).
  static std::string_view TextOf(const Slot& slot, std::string_view key);
  static uint64_t RevisionOf(const Slot& slot);
  // The entries, taken again from the tree when it changed since Top.
  std::vector<Slot>& Slots() const;
  // After a change of the list of entries: the tree's "articles" lists them again, once exported.
  void Export() const;
  // The entry at pos as a tree, opened from its text when packed.
  ojson::Value& Open(size_t pos) const;
  // The tally of the entries as they are now, counted again when it may not be.
  Tally& Tallied() const;
  // The tally when it is kept in step, else none (it is counted again at the next question).
  Tally* KeptTally() const;
  // The tally's folder dir, found among those of its hash by the name its first entry holds;
  // end() when not counted.
  static std::unordered_multimap<uint64_t, Tally::Folder>::iterator FolderOf(Tally& tally,
                                                                             const std::vector<Slot>& list,
                                                                             std::string_view dir);
  // An entry counted in or out (delta +1 or -1) of the tally under its folder and category.
  static void CountEntry(Tally& tally, const std::vector<Slot>& list, size_t pos, int delta);
  // Writes the file's bytes to out in pieces (out may take a piece's buffer, see Pieces); with
  // pack, entries held open are packed after. With count, the bytes are only counted there.
  void WriteTo(const std::function<void(std::string&)>& out, bool pack, size_t* count = nullptr) const;
  // The text of the top-level member key when it is kept between writes (see Store::urlText),
  // made now unless kept for the value as it is; null for a member not kept.
  const std::string* KeptText(std::string_view key, const ojson::Value& value) const;
  // The last changes of "url_index" keys, each with the revision it left; start: the revision
  // before the first.
  struct URLKeyLog {
    uint64_t start = 0;
    std::vector<std::pair<uint64_t, URLKeyChange>> changes;
  };
  // Sets a "url_index" key to target, or deletes it (no target), and logs the change.
  void PutURLKey(std::string key, ojson::ValuePtr target);
  // The table of keys by folder for "url_index" as it is now.
  const URLTargets& Targets() const;
  // After key was set (was: its value before, null when new), which took "url_index" from
  // revision before to now: the table follows when it was right before; else it is made again
  // at the next question.
  void FollowURLKey(const std::string& key, const ojson::ValuePtr& was, uint64_t before, uint64_t now);
  // After key was set to now (null: deleted; had: it was there before), which took "url_index"
  // from revision before to after: its kept text follows in place when it was the text of
  // revision before, rather than being made again from the whole object at the next write.
  void FollowURLText(const std::string& key, bool had, const ojson::Value* now, uint64_t before,
                     uint64_t after) const;

  std::shared_ptr<ojson::Obj> top_;
  bool nl_ = true;
  std::shared_ptr<Store> store_;
  std::shared_ptr<URLKeyLog> urlLog_;
  std::shared_ptr<std::optional<Tally>> tally_;
  std::shared_ptr<std::optional<URLTargets>> targets_;
};

// A new, empty catalogue; it ends with a line feed when written.
Index NewIndex();
// The catalogue at path; a missing file gives NewIndex.
Result<Index> LoadIndex(const std::filesystem::path& path);
// Catalogue bytes; zero bytes give NewIndex.
Result<Index> ParseIndex(std::string_view data);
// As LoadIndex for bytes already read from an existing file: zero bytes are a parse error.
Result<Index> ParseIndexFile(std::string_view data);
// A catalogue over an object built elsewhere; missing standard members are added.
Index IndexOf(std::shared_ptr<ojson::Obj> top, bool nl);

}  // namespace orvane::library::format
