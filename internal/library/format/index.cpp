#include "library/format/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/tasks.h"
#include "gitx/backend.h"
#include "textutil/hash.h"

namespace orvane::library::format {
namespace {

ojson::ValuePtr EmptyArray() {
  auto v = std::make_shared<ojson::Value>();
  v->kind = ojson::Kind::Array;
  return v;
}

ojson::ValuePtr EmptyObject() { return ojson::ObjValue(ojson::NewObj()); }

bool HasKind(const ojson::ValuePtr& v, ojson::Kind kind) { return v && v->kind == kind; }

// Missing or mistyped top-level members are put right; the fix reaches the disk with the
// next write.
void Repair(ojson::Obj& top) {
  if (!HasKind(top.Get("articles"), ojson::Kind::Array)) top.Set("articles", EmptyArray());
  if (!HasKind(top.Get("url_index"), ojson::Kind::Object)) top.Set("url_index", EmptyObject());
  if (!HasKind(top.Get("statistics"), ojson::Kind::Object)) top.Set("statistics", EmptyObject());
  if (!top.Get("version")) top.Set("version", ojson::Str("2.0"));
  if (!top.Get("total_count")) top.Set("total_count", ojson::Int(0));
  if (!top.Get("updated_at")) top.Set("updated_at", ojson::Str(""));
}

bool IsScalar(const ojson::ValuePtr& v) {
  return v && v->kind != ojson::Kind::Array && v->kind != ojson::Kind::Object;
}

// The depth of an entry in the file: the top object, "articles", the entry.
constexpr int kEntryDepth = 2;
// The indentation of an entry's members, and the end of an entry.
constexpr std::string_view kMemberIndent = "      ";
constexpr std::string_view kEntryEnd = "\n    }";

bool IsNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool IsNumberByte(char c) { return IsNumberStart(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The length of a quoted text at s[i] with nothing the writer escapes inside, or 0.
size_t PlainQuoted(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') return j + 1 - i;
    if (c == '\\' || c < 0x20) return 0;
  }
  return 0;
}

// The length of the entry at the start of rest when it stands exactly as the writer writes an
// entry of plain members with nothing escaped (so its text is kept as it is), else 0.
size_t PlainEntryLength(std::string_view rest) {
  if (rest.starts_with("{}")) return 2;
  if (!rest.starts_with("{\n")) return 0;
  std::vector<std::string_view> keys;
  size_t i = 2;
  while (true) {
    if (rest.substr(i, kMemberIndent.size()) != kMemberIndent) return 0;
    i += kMemberIndent.size();
    size_t key = PlainQuoted(rest, i);
    if (key == 0) return 0;
    std::string_view name = rest.substr(i, key);
    // A repeated key would be read as one member.
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return 0;
    keys.push_back(name);
    i += key;
    if (rest.substr(i, 2) != ": ") return 0;
    i += 2;
    if (i >= rest.size()) return 0;
    if (rest[i] == '"') {
      size_t n = PlainQuoted(rest, i);
      if (n == 0) return 0;
      i += n;
    } else if (IsNumberStart(rest[i])) {
      while (i < rest.size() && IsNumberByte(rest[i])) ++i;
    } else if (rest.substr(i, 4) == "true" || rest.substr(i, 4) == "null") {
      i += 4;
    } else if (rest.substr(i, 5) == "false") {
      i += 5;
    } else {
      return 0;
    }
    if (rest.substr(i, 2) == ",\n") {
      i += 2;
      continue;
    }
    if (rest.substr(i, kEntryEnd.size()) == kEntryEnd) return i + kEntryEnd.size();
    return 0;
  }
}

// Each member of an entry's text of plain members, as the writer lays it out with nothing
// escaped, as its key and its value's text as written.
template <typename Fn>
void ForEachPlain(std::string_view text, Fn&& fn) {
  size_t i = text.find('\n');
  while (i != std::string_view::npos) {
    i += 1 + kMemberIndent.size();
    if (i >= text.size() || text[i] != '"') return;  // the closing brace
    size_t keyEnd = text.find('"', i + 1);
    std::string_view key = text.substr(i + 1, keyEnd - i - 1);
    size_t v = keyEnd + 3;  // past the quote, the colon and the space
    size_t end = text[v] == '"' ? text.find('"', v + 1) + 1 : text.find_first_of(",\n", v);
    if (fn(key, text.substr(v, end - v))) return;
    i = text.find('\n', end);
  }
}

// A packed entry's values: each value's text as written after its length in two bytes, so a
// value is found without reading the ones before it byte by byte.
constexpr size_t kValueLengthBytes = 2;
constexpr size_t kMaxValueLength = 0xffff;

// Each member of a packed entry, as its key and its value's text as written; fn answers true to
// stop.
template <typename Fn>
void ForEachPacked(const EntryShape& shape, std::string_view values, Fn&& fn) {
  size_t at = 0;
  for (const std::string& key : shape.keys) {
    const size_t n = static_cast<unsigned char>(values[at]) |
                     static_cast<size_t>(static_cast<unsigned char>(values[at + 1])) << 8;
    at += kValueLengthBytes;
    if (fn(std::string_view(key), values.substr(at, n))) return;
    at += n;
  }
}

// The text of a packed entry, handed to put piece by piece.
template <typename Put>
void PutPacked(const EntryShape& shape, std::string_view values, Put&& put) {
  if (shape.keys.empty()) {
    put(std::string_view("{}"));
    return;
  }
  size_t i = 0;
  ForEachPacked(shape, values, [&](std::string_view, std::string_view token) {
    put(std::string_view(shape.leads[i++]));
    put(token);
    return false;
  });
  put(kEntryEnd);
}

// The most shapes of entries one catalogue keeps.
constexpr size_t kMaxShapes = 64;

// As ojson::AsString and AsInt of a member written as token.
std::string_view TokenText(std::string_view token) {
  if (token.empty()) return {};
  if (token[0] == '"') return token.substr(1, token.size() - 2);
  if (IsNumberStart(token[0])) return token;
  return {};
}

int64_t TokenInt(std::string_view token) {
  return !token.empty() && IsNumberStart(token[0]) ? ojson::NumberToInt(token) : 0;
}

// The text to keep of an entry in place of its tree: an object of plain members whose text
// has nothing escaped, so that it reads back by ForEachPlain.
std::optional<std::string> PackedText(const ojson::ValuePtr& v, std::string text) {
  if (!HasKind(v, ojson::Kind::Object)) return std::nullopt;
  for (const auto& member : v->obj->Values()) {
    if (!IsScalar(member)) return std::nullopt;
    if (member->kind == ojson::Kind::Number && (member->raw.empty() || !IsNumberStart(member->raw[0])))
      return std::nullopt;  // a number made otherwise than by reading, which would not read back
  }
  if (text.find('\\') != std::string::npos) return std::nullopt;
  return text;
}

// As ojson::AsString, as a view into the value, which the entry holds.
std::string_view TextIn(const ojson::Obj& o, std::string_view key) {
  ojson::ValuePtr v = o.Get(key);
  if (HasKind(v, ojson::Kind::String)) return v->str;
  if (HasKind(v, ojson::Kind::Number)) return v->raw;
  return {};
}

bool PointsTo(const ojson::ValuePtr& v, std::string_view dir) {
  return HasKind(v, ojson::Kind::String) && v->str == dir;
}

// The folder a "url_index" value names: a non-empty text, else none.
std::string TargetOf(const ojson::ValuePtr& v) { return HasKind(v, ojson::Kind::String) ? v->str : ""; }

// Changes of "url_index" keys kept for those that follow them.
constexpr size_t kMaxURLKeyLog = 4096;
// Changes of entries kept for those that follow them.
constexpr size_t kMaxChangesNoted = 4096;

ojson::ValuePtr NewEntry(std::string_view title, std::string_view url, std::string_view category,
                         std::string_view author, int64_t wordCount, std::string_view directory,
                         std::string_view collectedAt, std::string_view summary) {
  auto entry = ojson::NewObj();
  entry->Set("title", ojson::Str(std::string(title)));
  entry->Set("url", ojson::Str(std::string(url)));
  entry->Set("category", ojson::Str(std::string(category)));
  entry->Set("author", ojson::Str(std::string(author)));
  entry->Set("word_count", ojson::Int(wordCount));
  entry->Set("directory", ojson::Str(std::string(directory)));
  entry->Set("collected_at", ojson::Str(std::string(collectedAt)));
  entry->Set("summary", ojson::Str(std::string(summary)));
  return ojson::ObjValue(std::move(entry));
}

}  // namespace

Index::Slot Index::OpenSlot(ojson::ValuePtr entry) {
  Slot slot;
  if (HasKind(entry, ojson::Kind::Object)) slot.revision = slot.opened = entry->obj->Revision();
  slot.node = std::move(entry);
  return slot;
}

bool Index::Pack(Store& store, std::string_view text, Slot& slot) {
  std::vector<std::string_view> keys;
  std::string values;
  values.reserve(text.size() / 2);
  bool fits = true;
  ForEachPlain(text, [&](std::string_view key, std::string_view token) {
    if (token.size() > kMaxValueLength) return !(fits = false);
    keys.push_back(key);
    values += static_cast<char>(token.size() & 0xff);
    values += static_cast<char>(token.size() >> 8);
    values += token;
    return false;
  });
  if (!fits) return false;
  auto same = [&](const std::shared_ptr<const EntryShape>& shape) {
    return std::equal(shape->keys.begin(), shape->keys.end(), keys.begin(), keys.end());
  };
  auto found = std::find_if(store.shapes.begin(), store.shapes.end(), same);
  if (found == store.shapes.end()) {
    if (store.shapes.size() >= kMaxShapes) return false;
    auto shape = std::make_shared<EntryShape>();
    for (size_t i = 0; i < keys.size(); ++i) {
      shape->keys.emplace_back(keys[i]);
      shape->leads.push_back(fmt::format("{}{}\"{}\": ", i == 0 ? "{\n" : ",\n", kMemberIndent, keys[i]));
      shape->fixed += shape->leads.back().size();
    }
    shape->fixed += keys.empty() ? 2 : kEntryEnd.size();
    store.shapes.push_back(std::move(shape));
    found = store.shapes.end() - 1;
  }
  values.shrink_to_fit();
  slot.text = std::move(values);
  slot.shape = *found;
  slot.node = nullptr;
  slot.opened = 0;
  return true;
}

Index::Slot Index::SlotOf(Store& store, ojson::ValuePtr entry) {
  if (HasKind(entry, ojson::Kind::Object)) {
    Slot slot{.revision = entry->obj->Revision()};
    if (auto text = PackedText(entry, ojson::MarshalAt(*entry, kEntryDepth));
        text && Pack(store, *text, slot))
      return slot;
  }
  return OpenSlot(std::move(entry));
}

std::string_view Index::TextOf(const Slot& slot, std::string_view key) {
  if (!slot.node) {
    std::string_view out;
    ForEachPacked(*slot.shape, slot.text, [&](std::string_view k, std::string_view token) {
      if (k != key) return false;
      out = TokenText(token);
      return true;
    });
    return out;
  }
  return HasKind(slot.node, ojson::Kind::Object) ? TextIn(*slot.node->obj, key) : std::string_view();
}

EntryView Index::ViewOf(const Slot& slot) {
  if (slot.node) {
    if (!HasKind(slot.node, ojson::Kind::Object)) return {};
    const ojson::Obj& o = *slot.node->obj;
    return EntryView{TextIn(o, "title"),        TextIn(o, "url"),    TextIn(o, "category"),
                     TextIn(o, "author"),       o.Int("word_count"), TextIn(o, "directory"),
                     TextIn(o, "collected_at"), TextIn(o, "summary")};
  }
  EntryView e;
  ForEachPacked(*slot.shape, slot.text, [&](std::string_view key, std::string_view token) {
    if (key == "title") {
      e.title = TokenText(token);
    } else if (key == "url") {
      e.url = TokenText(token);
    } else if (key == "category") {
      e.category = TokenText(token);
    } else if (key == "author") {
      e.author = TokenText(token);
    } else if (key == "word_count") {
      e.wordCount = TokenInt(token);
    } else if (key == "directory") {
      e.directory = TokenText(token);
    } else if (key == "collected_at") {
      e.collectedAt = TokenText(token);
    } else if (key == "summary") {
      e.summary = TokenText(token);
    }
    return false;
  });
  return e;
}

uint64_t Index::RevisionOf(const Slot& slot) {
  if (!slot.node) return slot.revision;
  if (!HasKind(slot.node, ojson::Kind::Object)) return 0;
  uint64_t now = slot.node->obj->Revision();
  return now == slot.opened ? slot.revision : now;
}

Index NewIndex() {
  auto top = ojson::NewObj();
  top->Set("version", ojson::Str("2.0"));
  top->Set("total_count", ojson::Int(0));
  top->Set("statistics", EmptyObject());
  top->Set("articles", EmptyArray());
  top->Set("updated_at", ojson::Str(""));
  top->Set("url_index", EmptyObject());
  return Index(std::move(top), true, std::make_shared<Index::Store>());
}

Result<Index> ParseIndexFile(std::string_view data) {
  // The entries go to the store one by one as they are read, so the whole catalogue is never
  // held as a tree.
  auto store = std::make_shared<Index::Store>();
  ojson::Elements entries{
      .member = "articles",
      .begin = [&] { store->list.clear(); },
      .accept =
          [&](std::string_view rest) {
            size_t n = PlainEntryLength(rest);
            if (n == 0) return n;
            Index::Slot slot{.revision = ojson::Obj::NewRevision()};
            if (!Index::Pack(*store, rest.substr(0, n), slot)) return size_t{0};
            store->list.push_back(std::move(slot));
            return n;
          },
      .take = [&](ojson::ValuePtr entry) { store->list.push_back(Index::SlotOf(*store, std::move(entry))); },
  };
  auto root = ojson::Parse(data, entries);
  if (!root) return WrapFail(root.error(), "parse {}", kCatalogueFile);
  if (!HasKind(*root, ojson::Kind::Object)) return Fail("{}: top level must be an object", kCatalogueFile);
  ojson::Obj& top = *(*root)->obj;
  // The last "articles" is what counts; when it is no list, there are no entries.
  if (!HasKind(top.Get("articles"), ojson::Kind::Array)) store->list.clear();
  Repair(top);
  store->list.shrink_to_fit();
  return Index((*root)->obj, !data.empty() && data.back() == '\n', std::move(store));
}

Index IndexOf(std::shared_ptr<ojson::Obj> top, bool nl) {
  Repair(*top);
  auto store = std::make_shared<Index::Store>();
  store->exported = true;
  Index index(std::move(top), nl, std::move(store));
  (void)index.Slots();
  return index;
}

Result<Index> ParseIndex(std::string_view data) {
  if (data.empty()) return NewIndex();
  return ParseIndexFile(data);
}

Result<Index> LoadIndex(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return NewIndex();
  auto data = TRY(ReadFile(path));
  return ParseIndexFile(data);
}

std::vector<Index::Slot>& Index::Slots() const {
  Store& store = *store_;
  if (!store.exported) return store.list;
  const ojson::ValuePtr list = top_->Get("articles");
  static const std::vector<ojson::ValuePtr> kNone;
  const auto& arr = HasKind(list, ojson::Kind::Array) ? list->arr : kNone;
  bool same = arr.size() == store.list.size();
  for (size_t i = 0; same && i < arr.size(); ++i) same = arr[i] == store.list[i].node;
  if (!same) {
    // The list was changed in the tree: its entries are the index's now.
    std::vector<Slot> slots;
    slots.reserve(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      const Slot* held = i < store.list.size() && store.list[i].node == arr[i] ? &store.list[i] : nullptr;
      slots.push_back(held ? *held : OpenSlot(arr[i]));
    }
    store.list.swap(slots);
    tally_->reset();
  }
  return store.list;
}

void Index::Export() const {
  Store& store = *store_;
  if (!store.exported) return;
  ojson::ValuePtr list = top_->Get("articles");
  if (!HasKind(list, ojson::Kind::Array)) {
    list = EmptyArray();
    top_->Set("articles", list);
  }
  list->arr.clear();
  list->arr.reserve(store.list.size());
  for (const Slot& slot : store.list) list->arr.push_back(slot.node);
}

ojson::Value& Index::Open(size_t pos) const {
  Slot& slot = Slots()[pos];
  if (!slot.node) {
    // Packed entries are of plain members and read back as they were written.
    std::string text;
    PutPacked(*slot.shape, slot.text, [&](std::string_view piece) { text += piece; });
    slot.node = ojson::Parse(text).value();
    slot.opened = slot.node->obj->Revision();
    std::string().swap(slot.text);
    slot.shape = nullptr;
  }
  return *slot.node;
}

size_t Index::Len() const { return Slots().size(); }

namespace {

Entry Copied(const EntryView& v) {
  return Entry{std::string(v.title),       std::string(v.url),    std::string(v.category),
               std::string(v.author),      v.wordCount,           std::string(v.directory),
               std::string(v.collectedAt), std::string(v.summary)};
}

}  // namespace

std::vector<Entry> Index::Entries() const {
  const auto& slots = Slots();
  std::vector<Entry> out;
  out.reserve(slots.size());
  for (const Slot& slot : slots) out.push_back(Copied(ViewOf(slot)));
  return out;
}

Entry Index::EntryAt(size_t pos) const { return Copied(ViewAt(pos)); }

EntryView Index::ViewAt(size_t pos) const { return ViewOf(Slots().at(pos)); }

void Index::ReplaceAt(size_t pos, std::string_view title, std::string_view url, std::string_view category,
                      std::string_view author, int64_t wordCount, std::string_view directory,
                      std::string_view collectedAt, std::string_view summary) {
  auto& slots = Slots();
  if (pos >= slots.size()) return;
  Tally* tally = KeptTally();
  if (tally) CountEntry(*tally, slots, pos, -1);
  slots[pos] = OpenSlot(NewEntry(title, url, category, author, wordCount, directory, collectedAt, summary));
  NoteChanged(pos);
  Export();
  if (tally)
    CountEntry(*tally, slots, pos, 1);
  else
    tally_->reset();
}

void Index::Append(std::string_view title, std::string_view url, std::string_view category,
                   std::string_view author, int64_t wordCount, std::string_view directory,
                   std::string_view collectedAt, std::string_view summary) {
  auto& slots = Slots();
  Tally* tally = KeptTally();
  // A little room at a time: pushed back one by one, the entries of a large library would double
  // their room and keep it.
  if (slots.size() == slots.capacity()) slots.reserve(slots.size() + std::max<size_t>(64, slots.size() / 64));
  slots.push_back(
      OpenSlot(NewEntry(title, url, category, author, wordCount, directory, collectedAt, summary)));
  NoteChanged(slots.size() - 1);
  Export();
  if (!tally) {
    tally_->reset();
    return;
  }
  CountEntry(*tally, slots, slots.size() - 1, 1);
  ++tally->len;
}

int64_t Index::FindByDirectory(std::string_view dir) const {
  Tally& tally = Tallied();
  auto it = FolderOf(tally, Slots(), dir);
  return it == tally.folders.end() ? -1 : static_cast<int64_t>(it->second.first);
}

void Index::RemoveAt(size_t pos) {
  auto& slots = Slots();
  if (pos >= slots.size()) return;
  Tally* tally = KeptTally();
  if (tally) CountEntry(*tally, slots, pos, -1);
  slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(pos));
  NoteRemoved();
  Export();
  if (!tally) {
    tally_->reset();
    return;
  }
  --tally->len;
  for (auto& [hash, folder] : tally->folders) {
    if (folder.first > pos) --folder.first;
  }
}

void Index::SetEntryText(size_t pos, std::string_view key, std::string_view value) {
  auto& slots = Slots();
  if (pos >= slots.size()) return;
  if (slots[pos].node && !HasKind(slots[pos].node, ojson::Kind::Object)) return;
  const bool counted = key == "directory" || key == "category";
  Tally* tally = counted ? KeptTally() : nullptr;
  if (counted && !tally) tally_->reset();
  if (tally) CountEntry(*tally, slots, pos, -1);
  Open(pos).obj->Set(std::string(key), ojson::Str(std::string(value)));
  NoteChanged(pos);
  if (tally) CountEntry(*tally, slots, pos, 1);
}

ojson::ValuePtr Index::Member(std::string_view key) const {
  return key == "articles" ? nullptr : top_->Get(key);
}

const std::shared_ptr<ojson::Obj>& Index::Top() const {
  if (auto& kept = *tally_) kept->unsure = true;
  Store& store = *store_;
  if (!store.exported) {
    for (size_t i = 0; i < store.list.size(); ++i) (void)Open(i);
    store.exported = true;
    Export();
  }
  return top_;
}

Index::Tally* Index::KeptTally() const {
  auto& kept = *tally_;
  if (!kept || kept->unsure) return nullptr;
  if (Slots().size() != kept->len) return nullptr;
  return &*kept;
}

Index::Tally& Index::Tallied() const {
  if (Tally* tally = KeptTally()) return *tally;
  const auto& slots = Slots();
  auto& kept = *tally_;
  kept.emplace();
  const size_t len = slots.size();
  kept->folders.reserve(len);
  for (size_t i = 0; i < len; ++i) CountEntry(*kept, slots, i, 1);
  kept->len = len;
  return *kept;
}

std::unordered_multimap<uint64_t, Index::Tally::Folder>::iterator Index::FolderOf(
    Tally& tally, const std::vector<Slot>& slots, std::string_view dir) {
  auto [it, end] = tally.folders.equal_range(std::hash<std::string_view>{}(dir));
  for (; it != end; ++it) {
    if (TextOf(slots[it->second.first], "directory") == dir) return it;
  }
  return tally.folders.end();
}

void Index::CountEntry(Tally& tally, const std::vector<Slot>& slots, size_t pos, int delta) {
  const std::string_view dir = TextOf(slots[pos], "directory");
  const std::string_view category = TextOf(slots[pos], "category");
  if (delta > 0) {
    auto counted = tally.categories.find(category);
    if (counted == tally.categories.end()) counted = tally.categories.emplace(std::string(category), 0).first;
    ++counted->second;
    auto folder = FolderOf(tally, slots, dir);
    if (folder == tally.folders.end()) {
      tally.folders.emplace(std::hash<std::string_view>{}(dir), Tally::Folder{.first = pos, .count = 1});
    } else {
      folder->second.first = std::min(folder->second.first, pos);
      ++folder->second.count;
    }
    return;
  }
  if (auto counted = tally.categories.find(category);
      counted != tally.categories.end() && --counted->second == 0) {
    tally.categories.erase(counted);
  }
  auto folder = FolderOf(tally, slots, dir);
  if (folder == tally.folders.end()) return;
  if (--folder->second.count == 0) {
    tally.folders.erase(folder);
  } else if (folder->second.first == pos) {
    // The next entry naming the folder comes first now.
    size_t next = pos + 1;
    while (next < slots.size() && TextOf(slots[next], "directory") != dir) ++next;
    folder->second.first = next;
  }
}

ojson::Obj& Index::URLIndex() const { return *top_->Get("url_index")->obj; }

std::vector<std::pair<std::string, std::string>> Index::URLKeyTargets() const {
  std::vector<std::pair<std::string, std::string>> out;
  const ojson::Obj& urls = URLIndex();
  for (const auto& key : urls.Keys()) {
    auto v = urls.Get(key);
    if (HasKind(v, ojson::Kind::String) && !v->str.empty()) out.emplace_back(key, v->str);
  }
  return out;
}

void Index::AddURLKey(std::string_view key, std::string_view dir) {
  if (key.empty()) return;
  PutURLKey(std::string(key), ojson::Str(std::string(dir)));
}

void Index::RemoveURLKeysFor(std::string_view dir) {
  for (auto& key : URLKeysNaming(dir)) PutURLKey(std::move(key), nullptr);
}

void Index::RetargetURLKeys(std::string_view oldDir, std::string_view newDir) {
  for (auto& key : URLKeysNaming(oldDir)) PutURLKey(std::move(key), ojson::Str(std::string(newDir)));
}

std::vector<std::string> Index::URLKeysNaming(std::string_view dir) const {
  const ojson::Obj& urls = URLIndex();
  const auto& byFolder = Targets().byFolder;
  const uint64_t h = std::hash<std::string_view>{}(dir);
  std::vector<std::string> out;
  // Positions ascend within one hash, so the keys come in key order.
  for (auto it = std::lower_bound(byFolder.begin(), byFolder.end(), std::pair<uint64_t, uint32_t>{h, 0});
       it != byFolder.end() && it->first == h; ++it) {
    if (PointsTo(urls.Values()[it->second], dir)) out.push_back(urls.Keys()[it->second]);
  }
  return out;
}

const Index::URLTargets& Index::Targets() const {
  const ojson::Obj& urls = URLIndex();
  auto& kept = *targets_;
  if (kept && kept->revision == urls.Revision()) return *kept;
  kept.emplace();
  kept->revision = urls.Revision();
  const auto& values = urls.Values();
  kept->byFolder.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (HasKind(values[i], ojson::Kind::String))
      kept->byFolder.emplace_back(std::hash<std::string_view>{}(values[i]->str), static_cast<uint32_t>(i));
  }
  std::sort(kept->byFolder.begin(), kept->byFolder.end());
  return *kept;
}

void Index::FollowURLKey(const std::string& key, const ojson::ValuePtr& was, uint64_t before, uint64_t now) {
  auto& kept = *targets_;
  if (!kept || kept->revision != before) return;
  const ojson::Obj& urls = URLIndex();
  auto& byFolder = kept->byFolder;
  // The key's position: a new key went to the end; one that was there kept its place, found
  // among the positions of the folder it named.
  std::optional<uint32_t> pos;
  if (!was) {
    pos = static_cast<uint32_t>(urls.Len() - 1);
  } else if (HasKind(was, ojson::Kind::String)) {
    const uint64_t h = std::hash<std::string_view>{}(was->str);
    for (auto it = std::lower_bound(byFolder.begin(), byFolder.end(), std::pair<uint64_t, uint32_t>{h, 0});
         it != byFolder.end() && it->first == h; ++it) {
      if (urls.Keys()[it->second] == key) {
        pos = it->second;
        byFolder.erase(it);
        break;
      }
    }
  }
  if (!pos || *pos >= urls.Len() || urls.Keys()[*pos] != key) {
    kept.reset();
    return;
  }
  if (const ojson::ValuePtr& value = urls.Values()[*pos]; HasKind(value, ojson::Kind::String)) {
    std::pair<uint64_t, uint32_t> item{std::hash<std::string_view>{}(value->str), *pos};
    byFolder.insert(std::lower_bound(byFolder.begin(), byFolder.end(), item), item);
  }
  kept->revision = now;
}

uint64_t Index::URLRevision() const { return URLIndex().Revision(); }

namespace {

// The layout of "url_index" as the writer makes it, a member of the top-level object: "{}" when
// empty, else "{", the members joined by ",", and "\n  }", each member as its line end, its
// indentation, its quoted key, ": " and its value's text. Nested values indent their inner lines
// deeper and strings hold no line end, so a member's line is found by its start alone.
constexpr std::string_view kURLMemberStart = "\n    ";
constexpr std::string_view kURLEnd = "\n  }";
constexpr int kURLMemberDepth = 2;

// Where the value of the member whose line starts at the found position ends in text.
size_t URLMemberEnd(std::string_view text, size_t valueStart) {
  size_t next = text.find(",\n    \"", valueStart);
  return next == std::string_view::npos ? text.size() - kURLEnd.size() : next;
}

}  // namespace

void Index::FollowURLText(const std::string& key, bool had, const ojson::Value* now, uint64_t before,
                          uint64_t after) const {
  Store& store = *store_;
  if (store.urlText.empty() || store.urlRevision != before) return;
  std::string& text = store.urlText;
  // Made again at the next write when the text is not of the shape it should have.
  auto remake = [&] { std::string().swap(text); };
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return remake();
  const std::string line = fmt::format("{}{}: ", kURLMemberStart, ojson::QuoteString(key));
  if (!had) {
    if (!now) return;
    std::string value = ojson::MarshalAt(*now, kURLMemberDepth);
    if (text == "{}") {
      text = fmt::format("{{{}{}{}", line, value, kURLEnd);
    } else {
      if (!text.ends_with(kURLEnd)) return remake();
      text.insert(text.size() - kURLEnd.size(), "," + line + value);
    }
    store.urlRevision = after;
    return;
  }
  const size_t at = text.find(line);
  if (at == std::string::npos || !text.ends_with(kURLEnd)) return remake();
  const size_t valueStart = at + line.size();
  const size_t valueEnd = URLMemberEnd(text, valueStart);
  if (now) {
    text.replace(valueStart, valueEnd - valueStart, ojson::MarshalAt(*now, kURLMemberDepth));
  } else if (text[at - 1] == ',') {
    text.erase(at - 1, valueEnd - (at - 1));
  } else if (text[valueEnd] == ',') {
    text.erase(at, valueEnd + 1 - at);
  } else {
    text = "{}";
  }
  store.urlRevision = after;
}

void Index::PutURLKey(std::string key, ojson::ValuePtr target) {
  ojson::Obj& urls = URLIndex();
  URLKeyLog& log = *urlLog_;
  const uint64_t before = urls.Revision();
  if (before != (log.changes.empty() ? log.start : log.changes.back().first)) {
    // Changed otherwise since the last change logged: the log starts again from here.
    log.changes.clear();
    log.start = before;
  }
  const ojson::ValuePtr was = urls.Get(key);
  URLKeyChange change{.key = key, .before = TargetOf(was), .after = TargetOf(target)};
  const ojson::ValuePtr now = target;
  if (target) {
    urls.Set(key, std::move(target));
    FollowURLKey(key, was, before, urls.Revision());
  } else {
    urls.Delete(key);
    if (was) targets_->reset();  // the keys after it moved up
  }
  if (urls.Revision() == before) return;  // a key deleted that was not there
  FollowURLText(key, was != nullptr, now.get(), before, urls.Revision());
  if (log.changes.size() >= kMaxURLKeyLog) {
    size_t drop = log.changes.size() / 2;
    log.start = log.changes[drop - 1].first;
    log.changes.erase(log.changes.begin(), log.changes.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  log.changes.emplace_back(urls.Revision(), std::move(change));
}

std::optional<std::vector<Index::URLKeyChange>> Index::URLKeyChangesSince(uint64_t since) const {
  const URLKeyLog& log = *urlLog_;
  const uint64_t now = URLRevision();
  if (since == now) return std::vector<URLKeyChange>{};
  if (now != (log.changes.empty() ? log.start : log.changes.back().first)) return std::nullopt;
  size_t from = log.changes.size();
  while (from > 0 && log.changes[from - 1].first != since) --from;
  if (from == 0 && since != log.start) return std::nullopt;
  std::vector<URLKeyChange> out;
  for (size_t i = from; i < log.changes.size(); ++i) out.push_back(log.changes[i].second);
  return out;
}

void Index::Finalize(std::string_view date) {
  const auto& counts = Tallied().categories;
  auto count = [&](const std::string& id) { return counts.find(id)->second; };

  std::map<std::string, size_t> previous;
  if (auto stats = top_->Get("statistics"); HasKind(stats, ojson::Kind::Object)) {
    const auto& keys = stats->obj->Keys();
    for (size_t i = 0; i < keys.size(); ++i) previous.emplace(keys[i], i);
  }
  std::vector<std::string> ids;
  for (const auto& [id, n] : counts) ids.push_back(id);
  // Most entries first; among equals, the previous order, then the remaining ids by bytes.
  std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    if (count(a) != count(b)) return count(a) > count(b);
    auto pa = previous.find(a), pb = previous.find(b);
    bool ka = pa != previous.end(), kb = pb != previous.end();
    if (ka != kb) return ka;
    if (ka) return pa->second < pb->second;
    return a < b;
  });

  auto stats = ojson::NewObj();
  for (const auto& id : ids) stats->Set(id, ojson::Int(count(id)));
  top_->Set("statistics", ojson::ObjValue(std::move(stats)));
  top_->Set("total_count", ojson::Int(static_cast<int64_t>(Len())));
  top_->Set("updated_at", ojson::Str(std::string(date)));
}

uint64_t Index::RevisionAt(size_t pos) const { return RevisionOf(Slots().at(pos)); }

uint64_t Index::NewStoreID() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void Index::NoteChanged(size_t pos) const {
  Store& store = *store_;
  if (store.changed.size() >= kMaxChangesNoted) {
    store.known += store.changed.size();
    store.changed.clear();
  }
  store.changed.push_back(pos);
}

void Index::NoteRemoved() const {
  Store& store = *store_;
  store.known += store.changed.size() + 1;
  store.changed.clear();
}

Index::ChangeMark Index::Mark() const {
  const Store& store = *store_;
  return {.entries = store.id, .changes = store.known + store.changed.size()};
}

std::optional<std::vector<size_t>> Index::ChangedSince(ChangeMark mark) const {
  const Store& store = *store_;
  if (store.exported || mark.entries != store.id || mark.changes < store.known ||
      mark.changes > store.known + store.changed.size())
    return std::nullopt;
  std::vector<size_t> out(store.changed.begin() + static_cast<std::ptrdiff_t>(mark.changes - store.known),
                          store.changed.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint64_t> Index::Revisions() const {
  const auto& slots = Slots();
  std::vector<uint64_t> out(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) out[i] = RevisionOf(slots[i]);
  return out;
}

namespace {

// Hands the text on in pieces of about a megabyte. The receiver may keep a piece's buffer by
// swapping an empty one of its own in (its capacity is kept, else a new one is reserved).
// With count, the bytes are only counted there.
class Pieces {
 public:
  Pieces(const std::function<void(std::string&)>& out, size_t* count) : out_(out), count_(count) {
    if (!count_) buf_.reserve(kChunk + 4096);
  }
  ~Pieces() { Flush(); }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  void Put(std::string_view s) {
    if (count_) {
      *count_ += s.size();
      return;
    }
    buf_ += s;
    if (buf_.size() >= kChunk) Flush();
  }
  // n bytes made in place by fill, given where they go, as one Put of them.
  template <typename Fill>
  void PutMade(size_t n, Fill&& fill) {
    if (count_) {
      *count_ += n;
      return;
    }
    buf_.resize_and_overwrite(buf_.size() + n, [&](char* out, size_t size) {
      fill(out + size - n);
      return size;
    });
    if (buf_.size() >= kChunk) Flush();
  }
  void Flush() {
    if (count_) return;
    if (!buf_.empty()) out_(buf_);
    buf_.clear();
    if (buf_.capacity() < kChunk) buf_.reserve(kChunk + 4096);
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  const std::function<void(std::string&)>& out_;
  size_t* count_;
  std::string buf_;
};

// Writes pieces to a file on a second thread, and hashes them on a third when asked to, while the
// caller makes the next ones, so a large catalogue's write costs about the longest of the three
// rather than their sum. Each piece goes from the caller to the writer, from the writer to the
// hasher and back to the caller as a spare buffer. The file can be made durable once it is
// written, while its last pieces are still hashed. A file of a single piece is written and hashed
// on the caller's thread.
class WriteBehind {
 public:
  // feed, when given, is handed each piece once it is written; sha, when given, takes every piece
  // in order.
  WriteBehind(AtomicFile& file, gitx::BlobFeed* feed, textutil::SHA1Stream* sha)
      : file_(file), feed_(feed), sha_(sha) {}
  ~WriteBehind() {
    (void)Written();
    Hashed();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Takes the piece's bytes, leaving an empty buffer in their place.
  void Put(std::string& piece) {
    std::string spare = spares_.TryPop().value_or(std::string());
    if (!first_) {
      first_ = std::exchange(piece, std::move(spare));
      return;
    }
    if (!writer_.joinable()) {
      writer_ = StartThread("catalogue write", [this](const std::stop_token&) { Drain(); });
      if (sha_) hasher_ = StartThread("catalogue hash", [this](const std::stop_token&) { Hash(); });
      (void)toWrite_.Push(Context(), std::move(*first_));
    }
    (void)toWrite_.Push(Context(), std::exchange(piece, std::move(spare)));
  }

  // Waits for every piece to be written; the first failure to write.
  Status Written() {
    if (writer_.joinable()) {
      toWrite_.Close();
      writer_.join();
    } else if (first_ && !first_->empty()) {
      if (sha_) sha_->Update(*first_);
      written_ = Write(*first_);
    }
    first_.reset();
    return written_;
  }
  // Waits, after Written, for every piece to be hashed.
  void Hashed() {
    if (hasher_.joinable()) hasher_.join();
  }

 private:
  static constexpr size_t kAhead = 4;  // pieces made and not yet written, or written and not hashed

  void Drain() {
    while (auto piece = toWrite_.Pop(Context())) {
      if (written_) written_ = Write(*piece);
      if (sha_) {
        (void)toHash_.Push(Context(), std::move(*piece));
      } else {
        Spare(std::move(*piece));
      }
    }
    toHash_.Close();
  }

  void Hash() {
    while (auto piece = toHash_.Pop(Context())) {
      sha_->Update(*piece);
      Spare(std::move(*piece));
    }
  }

  void Spare(std::string piece) {
    piece.clear();
    (void)spares_.TryPush(std::move(piece));
  }

  Status Write(std::string_view piece) {
    TRY(file_.Write(piece));
    if (feed_) feed_->Put(piece);
    return Ok();
  }

  AtomicFile& file_;
  gitx::BlobFeed* feed_;
  textutil::SHA1Stream* sha_;
  std::optional<std::string> first_;  // held until a second piece shows the file is large
  BoundedQueue<std::string> toWrite_{kAhead};
  BoundedQueue<std::string> toHash_{kAhead};
  BoundedQueue<std::string> spares_{2 * kAhead + 2};
  Status written_ = Ok();  // the first failure; the writer's until Finish joins it
  std::jthread writer_;
  std::jthread hasher_;
};

}  // namespace

// The writer's layout (ojson::Marshal) with the entries from their slots: packed ones as their
// text, open ones written afresh.
void Index::WriteTo(const std::function<void(std::string&)>& out, bool pack, size_t* count) const {
  auto& slots = Slots();
  const bool exported = store_->exported;
  Pieces pieces(out, count);
  const auto& keys = top_->Keys();
  const auto& values = top_->Values();
  if (keys.empty()) {
    pieces.Put("{}");
  } else {
    pieces.Put("{\n");
    for (size_t k = 0; k < keys.size(); ++k) {
      pieces.Put("  ");
      pieces.Put(ojson::QuoteString(keys[k]));
      pieces.Put(": ");
      const ojson::ValuePtr& v = values[k];
      if (keys[k] != "articles" || !HasKind(v, ojson::Kind::Array)) {
        if (!v) {
          pieces.Put("null");
        } else if (const std::string* kept = KeptText(keys[k], *v)) {
          pieces.Put(*kept);
        } else if (count) {
          *count += ojson::MarshalledSizeAt(*v, 1);
        } else {
          pieces.Put(ojson::MarshalAt(*v, 1));
        }
      } else if (slots.empty()) {
        pieces.Put("[]");
      } else {
        pieces.Put("[\n");
        for (size_t i = 0; i < slots.size(); ++i) {
          Slot& slot = slots[i];
          pieces.Put("    ");
          if (!slot.node) {
            // Made in place rather than piece by piece: most of the file is made here.
            const EntryShape& shape = *slot.shape;
            pieces.PutMade(shape.fixed + slot.text.size() - kValueLengthBytes * shape.keys.size(),
                           [&](char* out) {
                             PutPacked(shape, slot.text, [&](std::string_view piece) {
                               out = std::copy(piece.begin(), piece.end(), out);
                             });
                           });
          } else if (count) {
            *count += ojson::MarshalledSizeAt(*slot.node, kEntryDepth);
          } else {
            std::string text = ojson::MarshalAt(*slot.node, kEntryDepth);
            pieces.Put(text);
            if (pack && !exported) {
              if (auto packed = PackedText(slot.node, std::move(text))) {
                const uint64_t revision = RevisionOf(slot);
                if (Pack(*store_, *packed, slot)) slot.revision = revision;
              }
            }
          }
          pieces.Put(i + 1 < slots.size() ? ",\n" : "\n");
        }
        pieces.Put("  ]");
      }
      pieces.Put(k + 1 < keys.size() ? ",\n" : "\n");
    }
    pieces.Put("}");
  }
  if (nl_) pieces.Put("\n");
}

const std::string* Index::KeptText(std::string_view key, const ojson::Value& value) const {
  // Once the tree is handed out, a change inside a member's value would not show in the
  // object's revision.
  Store& store = *store_;
  if (key != "url_index" || value.kind != ojson::Kind::Object || store.exported) return nullptr;
  if (store.urlRevision != value.obj->Revision() || store.urlText.empty()) {
    store.urlText = ojson::MarshalAt(value, 1);
    store.urlRevision = value.obj->Revision();
  }
  return &store.urlText;
}

std::string Index::Marshal() const {
  std::string out;
  WriteTo([&](std::string& piece) { out += piece; }, false);
  return out;
}

size_t Index::MarshalledSize() const {
  size_t n = 0;
  WriteTo({}, false, &n);
  return n;
}

Result<std::string> Index::WriteFile(const std::filesystem::path& path, mode_t mode, gitx::BlobFeed* feed,
                                     const std::function<Status()>& inPlace) const {
  auto file = TRY(AtomicFile::Create(path, mode));
  // The bytes' id as git's blob: the feed's, which hashes them for the blob anyway; else hashed
  // here as they are written.
  std::optional<textutil::SHA1Stream> sha;
  if (!feed) {
    sha.emplace();
    sha->Update(textutil::GitBlobHeader(MarshalledSize()));
  }
  WriteBehind writer(file, feed, sha ? &*sha : nullptr);
  WriteTo([&](std::string& piece) { writer.Put(piece); }, true);
  TRY(writer.Written());
  struct stat placed {};
  TRY(file.Commit(feed ? &placed : nullptr));
  if (inPlace) TRY(inPlace());
  if (sha) {
    writer.Hashed();
    return sha->Hex();
  }
  if (placed.st_ino != 0) {
    feed->Finish(placed);
    if (auto id = feed->ID()) return *id;
  }
  // No blob was made of the bytes: their id is taken from the file in place.
  return textutil::GitBlobID(TRY(ReadFile(path)));
}

}  // namespace orvane::library::format
