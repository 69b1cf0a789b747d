#include "library/format/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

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

Entry EntryOf(const ojson::ValuePtr& v) {
  if (!HasKind(v, ojson::Kind::Object)) return {};
  const ojson::Obj& o = *v->obj;
  return Entry{o.Str("title"),      o.Str("url"),       o.Str("category"),     o.Str("author"),
               o.Int("word_count"), o.Str("directory"), o.Str("collected_at"), o.Str("summary")};
}

// As ojson::AsString, as a view into the value, which the entry holds.
std::string_view TextIn(const ojson::Obj& o, std::string_view key) {
  ojson::ValuePtr v = o.Get(key);
  if (HasKind(v, ojson::Kind::String)) return v->str;
  if (HasKind(v, ojson::Kind::Number)) return v->raw;
  return {};
}

// A member of an entry as Entry reads it; empty for an entry that is no object.
std::string_view TextOfEntry(const ojson::ValuePtr& entry, std::string_view key) {
  return HasKind(entry, ojson::Kind::Object) ? TextIn(*entry->obj, key) : std::string_view();
}

bool PointsTo(const ojson::ValuePtr& v, std::string_view dir) {
  return HasKind(v, ojson::Kind::String) && v->str == dir;
}

// The folder a "url_index" value names: a non-empty text, else none.
std::string TargetOf(const ojson::ValuePtr& v) { return HasKind(v, ojson::Kind::String) ? v->str : ""; }

// Changes of "url_index" keys kept for those that follow them.
constexpr size_t kMaxURLKeyLog = 4096;

// The depth of an entry in the file: the top object, "articles", the entry.
constexpr int kEntryDepth = 2;

// An entry whose text is kept: an object of plain values only, so that the text follows its
// revision. Entries holding arrays or objects (not ours; another tool's) are written anew.
bool KeepsText(const ojson::Value& v) {
  if (v.kind != ojson::Kind::Object || !v.obj) return false;
  for (const auto& member : v.obj->Values()) {
    if (HasKind(member, ojson::Kind::Array) || HasKind(member, ojson::Kind::Object)) return false;
  }
  return true;
}

}  // namespace

Index NewIndex() {
  auto top = ojson::NewObj();
  top->Set("version", ojson::Str("2.0"));
  top->Set("total_count", ojson::Int(0));
  top->Set("statistics", EmptyObject());
  top->Set("articles", EmptyArray());
  top->Set("updated_at", ojson::Str(""));
  top->Set("url_index", EmptyObject());
  return Index(std::move(top), true);
}

Result<Index> ParseIndexFile(std::string_view data) {
  auto root = ojson::Parse(data);
  if (!root) return WrapFail(root.error(), "parse {}", kCatalogueFile);
  if (!HasKind(*root, ojson::Kind::Object)) return Fail("{}: top level must be an object", kCatalogueFile);
  Repair(*(*root)->obj);
  return Index((*root)->obj, !data.empty() && data.back() == '\n');
}

Index IndexOf(std::shared_ptr<ojson::Obj> top, bool nl) {
  Repair(*top);
  return Index(std::move(top), nl);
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

ojson::Value& Index::Articles() const { return *top_->Get("articles"); }

size_t Index::Len() const { return Articles().arr.size(); }

std::vector<Entry> Index::Entries() const {
  std::vector<Entry> out;
  out.reserve(Len());
  for (const auto& v : Articles().arr) out.push_back(EntryOf(v));
  return out;
}

Entry Index::EntryAt(size_t pos) const { return EntryOf(Articles().arr.at(pos)); }

EntryView Index::ViewAt(size_t pos) const {
  const ojson::ValuePtr& v = Articles().arr.at(pos);
  if (!HasKind(v, ojson::Kind::Object)) return {};
  const ojson::Obj& o = *v->obj;
  return EntryView{TextIn(o, "title"),        TextIn(o, "url"),    TextIn(o, "category"),
                   TextIn(o, "author"),       o.Int("word_count"), TextIn(o, "directory"),
                   TextIn(o, "collected_at"), TextIn(o, "summary")};
}

namespace {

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

void Index::ReplaceAt(size_t pos, std::string_view title, std::string_view url, std::string_view category,
                      std::string_view author, int64_t wordCount, std::string_view directory,
                      std::string_view collectedAt, std::string_view summary) {
  auto& articles = Articles();
  if (pos >= articles.arr.size()) return;
  Tally* tally = KeptTally();
  if (tally) CountEntry(*tally, articles, pos, -1);
  articles.arr[pos] = NewEntry(title, url, category, author, wordCount, directory, collectedAt, summary);
  if (tally)
    CountEntry(*tally, articles, pos, 1);
  else
    tally_->reset();
}

void Index::Append(std::string_view title, std::string_view url, std::string_view category,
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
  auto& articles = Articles();
  Tally* tally = KeptTally();
  articles.arr.push_back(ojson::ObjValue(std::move(entry)));
  if (!tally) {
    tally_->reset();
    return;
  }
  CountEntry(*tally, articles, articles.arr.size() - 1, 1);
  ++tally->len;
}

int64_t Index::FindByDirectory(std::string_view dir) const {
  const Tally& tally = Tallied();
  auto it = tally.folders.find(dir);
  return it == tally.folders.end() ? -1 : static_cast<int64_t>(it->second.first);
}

void Index::RemoveAt(size_t pos) {
  auto& articles = Articles();
  if (pos >= articles.arr.size()) return;
  Tally* tally = KeptTally();
  if (tally) CountEntry(*tally, articles, pos, -1);
  articles.arr.erase(articles.arr.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!tally) {
    tally_->reset();
    return;
  }
  --tally->len;
  for (auto& [dir, folder] : tally->folders) {
    if (folder.first > pos) --folder.first;
  }
}

void Index::SetEntryText(size_t pos, std::string_view key, std::string_view value) {
  auto& articles = Articles();
  if (pos >= articles.arr.size() || !HasKind(articles.arr[pos], ojson::Kind::Object)) return;
  const bool counted = key == "directory" || key == "category";
  Tally* tally = counted ? KeptTally() : nullptr;
  if (counted && !tally) tally_->reset();
  if (tally) CountEntry(*tally, articles, pos, -1);
  articles.arr[pos]->obj->Set(std::string(key), ojson::Str(std::string(value)));
  if (tally) CountEntry(*tally, articles, pos, 1);
}

const std::shared_ptr<ojson::Obj>& Index::Top() const {
  if (auto& kept = *tally_) kept->unsure = true;
  return top_;
}

Index::Tally* Index::KeptTally() const {
  auto& kept = *tally_;
  if (!kept || kept->unsure) return nullptr;
  const ojson::ValuePtr articles = top_->Get("articles");
  if (articles != kept->articles || articles->arr.size() != kept->len) return nullptr;
  return &*kept;
}

Index::Tally& Index::Tallied() const {
  if (Tally* tally = KeptTally()) return *tally;
  auto& kept = *tally_;
  kept.emplace();
  kept->articles = top_->Get("articles");
  const size_t len = kept->articles->arr.size();
  kept->folders.reserve(len);
  for (size_t i = 0; i < len; ++i) CountEntry(*kept, *kept->articles, i, 1);
  kept->len = len;
  return *kept;
}

void Index::CountEntry(Tally& tally, const ojson::Value& articles, size_t pos, int delta) {
  const ojson::ValuePtr& entry = articles.arr[pos];
  const std::string_view dir = TextOfEntry(entry, "directory");
  const std::string_view category = TextOfEntry(entry, "category");
  if (delta > 0) {
    auto counted = tally.categories.find(category);
    if (counted == tally.categories.end()) counted = tally.categories.emplace(std::string(category), 0).first;
    ++counted->second;
    auto folder = tally.folders.find(dir);
    if (folder == tally.folders.end()) {
      tally.folders.emplace(std::string(dir), Tally::Folder{.first = pos, .count = 1});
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
  auto folder = tally.folders.find(dir);
  if (folder == tally.folders.end()) return;
  if (--folder->second.count == 0) {
    tally.folders.erase(folder);
  } else if (folder->second.first == pos) {
    // The next entry naming the folder comes first now.
    size_t next = pos + 1;
    while (next < articles.arr.size() && TextOfEntry(articles.arr[next], "directory") != dir) ++next;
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
  ojson::Obj& urls = URLIndex();
  std::vector<std::string> doomed;
  for (const auto& key : urls.Keys()) {
    if (PointsTo(urls.Get(key), dir)) doomed.push_back(key);
  }
  for (auto& key : doomed) PutURLKey(std::move(key), nullptr);
}

void Index::RetargetURLKeys(std::string_view oldDir, std::string_view newDir) {
  ojson::Obj& urls = URLIndex();
  std::vector<std::string> moved;
  for (const auto& key : urls.Keys()) {
    if (PointsTo(urls.Get(key), oldDir)) moved.push_back(key);
  }
  for (auto& key : moved) PutURLKey(std::move(key), ojson::Str(std::string(newDir)));
}

uint64_t Index::URLRevision() const { return URLIndex().Revision(); }

void Index::PutURLKey(std::string key, ojson::ValuePtr target) {
  ojson::Obj& urls = URLIndex();
  URLKeyLog& log = *urlLog_;
  const uint64_t before = urls.Revision();
  if (before != (log.changes.empty() ? log.start : log.changes.back().first)) {
    // Changed otherwise since the last change logged: the log starts again from here.
    log.changes.clear();
    log.start = before;
  }
  URLKeyChange change{.key = key, .before = TargetOf(urls.Get(key)), .after = TargetOf(target)};
  if (target) {
    urls.Set(std::move(key), std::move(target));
  } else {
    urls.Delete(key);
  }
  if (urls.Revision() == before) return;  // a key deleted that was not there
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

std::string Index::Marshal() const {
  std::string out = ojson::Marshal(ojson::ObjValue(top_));
  if (nl_) out += '\n';
  return out;
}

std::vector<uint64_t> Index::Revisions() const {
  const auto& arr = Articles().arr;
  std::vector<uint64_t> out(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    if (HasKind(arr[i], ojson::Kind::Object)) out[i] = arr[i]->obj->Revision();
  }
  return out;
}

void Index::DropOldEntryTexts() const {
  auto& texts = texts_->byRevision;
  const auto& arr = Articles().arr;
  if (texts.size() <= arr.size() + std::max<size_t>(1024, arr.size() / 8)) return;
  std::unordered_map<uint64_t, std::string> current;
  current.reserve(arr.size());
  for (const auto& v : arr) {
    if (!HasKind(v, ojson::Kind::Object)) continue;
    if (auto node = texts.extract(v->obj->Revision())) current.insert(std::move(node));
  }
  texts.swap(current);
}

Result<std::string> Index::WriteFile(const std::filesystem::path& path, mode_t mode) const {
  auto file = TRY(AtomicFile::Create(path, mode));
  // Each entry is written from its kept text, made now for an entry that has none.
  auto& texts = texts_->byRevision;
  const bool keep = std::exchange(texts_->written, true);
  ojson::Substitute kept = [&](const ojson::Value& object, int depth) -> std::optional<std::string_view> {
    if (depth != kEntryDepth || !KeepsText(object)) return std::nullopt;
    auto [it, made] = texts.try_emplace(object.obj->Revision());
    if (made) it->second = ojson::MarshalAt(object, kEntryDepth);
    return it->second;
  };
  textutil::SHA1Stream sha;
  Status written = Ok();
  auto put = [&](std::string_view piece) {
    if (!written) return;
    sha.Update(piece);
    written = file.Write(piece);
  };
  ojson::Value top{.kind = ojson::Kind::Object, .obj = top_};
  ojson::MarshalTo(top, put, 1 << 20, keep ? kept : ojson::Substitute());
  if (nl_) put("\n");
  DropOldEntryTexts();
  TRY(written);
  TRY(file.Commit());
  return sha.Hex();
}

}  // namespace orvane::library::format
