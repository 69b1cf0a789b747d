#include "library/format/index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <tuple>

#include "gitx/backend.h"
#include "testkit/testkit.h"
#include "textutil/hash.h"

namespace orvane::library::format {
namespace {

Index MustParse(std::string_view json) {
  auto index = ParseIndex(json);
  EXPECT_TRUE(index) << index.error().Text();
  return index ? std::move(*index) : NewIndex();
}

std::vector<std::string> TopKeys(const Index& index) {
  auto parsed = ojson::Parse(index.Marshal()).value();
  return parsed->obj->Keys();
}

std::string StatsOf(const Index& index) {
  auto stats = ojson::Parse(index.Marshal()).value()->obj->Get("statistics");
  std::string out;
  for (const auto& k : stats->obj->Keys()) out += k + "=" + stats->obj->Get(k)->raw + " ";
  return out;
}

TEST(IndexTest, UnknownKeysAndNumberSpellingsSurviveAWrite) {
  std::string in = R"({
  "version": "2.0",
  "total_count": 7,
  "statistics": {},
  "articles": [
    {
      "title": "T",
      "mine": [
        1.50,
        1E+03
      ],
      "word_count": 1.0,
      "category": "c",
      "directory": "articles/c/t"
    }
  ],
  "extra_top": {
    "kept": true
  },
  "updated_at": "2020-01-01",
  "url_index": {}
})";
  Index index = MustParse(in);
  EXPECT_EQ(index.Marshal(), in);  // no final line end in, none out
  EXPECT_EQ(index.EntryAt(0).wordCount, 1);
  index.Finalize("2024-05-06");
  std::string want = in;
  want.replace(want.find("\"total_count\": 7"), 16, "\"total_count\": 1");
  want.replace(want.find("\"statistics\": {}"), 16, "\"statistics\": {\n    \"c\": 1\n  }");
  want.replace(want.find("2020-01-01"), 10, "2024-05-06");
  EXPECT_EQ(index.Marshal(), want);
}

TEST(IndexTest, MissingPartsAreAddedInTheirOrder) {
  EXPECT_EQ(TopKeys(MustParse("{}")), (std::vector<std::string>{"articles", "url_index", "statistics",
                                                                "version", "total_count", "updated_at"}));
  Index fresh = NewIndex();
  EXPECT_EQ(TopKeys(fresh), (std::vector<std::string>{"version", "total_count", "statistics", "articles",
                                                      "updated_at", "url_index"}));
  EXPECT_EQ(fresh.Marshal().back(), '\n');
  EXPECT_EQ(MustParse("").Marshal(), fresh.Marshal());

  // A member of the wrong type keeps its place and gets an empty value.
  Index wrong = MustParse(R"({"url_index": [], "articles": 5})");
  EXPECT_EQ(TopKeys(wrong)[0], "url_index");
  EXPECT_EQ(wrong.Len(), 0u);
}

TEST(IndexTest, LoadErrorsNameTheFile) {
  auto array = ParseIndex("[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Text(), "collection_index.json: top level must be an object");
  auto broken = ParseIndex("{\"a\": }");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("parse collection_index.json: json: "))
      << broken.error().Text();

  testkit::TempDir tmp;
  EXPECT_EQ(LoadIndex(tmp.Path() / "collection_index.json").value().Len(), 0u);
  ASSERT_TRUE(WriteFileAtomic(tmp.Path() / "collection_index.json", ""));
  auto empty = LoadIndex(tmp.Path() / "collection_index.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "parse collection_index.json: json: unexpected end at offset 0");
}

// The plain walk that lookups by folder stand for.
int64_t WalkFor(const Index& index, std::string_view dir) {
  for (size_t i = 0; i < index.Len(); ++i) {
    if (index.EntryAt(i).directory == dir) return static_cast<int64_t>(i);
  }
  return -1;
}

// Lookups by folder and the counts a write stores agree with a plain walk and a fresh count after
// every kind of change: the index's own, those through a copy, and those through the top object.
TEST(IndexTest, LookupsAndCountsFollowEveryChange) {
  Index index = MustParse(R"({"statistics": {"y": 1, "x": 2}, "articles": [
    {"directory": "a", "category": "x"}, {"directory": "b", "category": "y"},
    {"directory": "a", "category": "x"}, 7, {"directory": 12, "category": 3},
    {"title": "no folder"}, {"directory": "c", "category": "x"}, {"directory": "b", "category": "z"}]})");
  const std::vector<std::string> dirs = {"a", "b", "c", "d", "e", "12", ""};
  auto check = [&] {
    for (const auto& dir : dirs) EXPECT_EQ(index.FindByDirectory(dir), WalkFor(index, dir)) << dir;
    Index fresh = MustParse(index.Marshal());
    index.Finalize("2024-01-02");
    fresh.Finalize("2024-01-02");
    EXPECT_EQ(index.Marshal(), fresh.Marshal());
  };
  auto at = [&](std::string_view dir) { return static_cast<size_t>(WalkFor(index, dir)); };
  auto entry = [](std::string_view dir, std::string_view category) {
    auto obj = ojson::NewObj();
    obj->Set("directory", ojson::Str(std::string(dir)));
    obj->Set("category", ojson::Str(std::string(category)));
    return ojson::ObjValue(obj);
  };
  Index copy = index;
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"as loaded", [] {}},
      {"append a new folder", [&] { index.Append("t", "", "z", "", 1, "d", "", ""); }},
      {"append a folder named before", [&] { index.Append("t", "", "x", "", 1, "b", "", ""); }},
      {"remove the first of two", [&] { index.RemoveAt(at("a")); }},
      {"remove the only one", [&] { index.RemoveAt(at("c")); }},
      {"remove the last", [&] { index.RemoveAt(index.Len() - 1); }},
      {"remove past the end", [&] { index.RemoveAt(index.Len()); }},
      {"move the first of two away", [&] { index.SetEntryText(at("b"), "directory", "e"); }},
      {"move before the first of a folder", [&] { index.SetEntryText(0, "directory", "a"); }},
      {"move to the empty folder", [&] { index.SetEntryText(at("d"), "directory", ""); }},
      {"change a category", [&] { index.SetEntryText(at("e"), "category", "y"); }},
      {"change another member", [&] { index.SetEntryText(at("a"), "title", "new"); }},
      {"set on an entry that is no object", [&] { index.SetEntryText(at(""), "directory", "c"); }},
      {"append through a copy", [&] { copy.Append("t", "", "w", "", 1, "c", "", ""); }},
      {"move through a copy", [&] { copy.SetEntryText(at("12"), "directory", "b"); }},
      {"remove through a copy", [&] { copy.RemoveAt(0); }},
      {"folder set on the entry object",
       [&] { index.Top()->Get("articles")->arr[at("c")]->obj->Set("directory", ojson::Str("a")); }},
      {"category deleted from the entry object",
       [&] { index.Top()->Get("articles")->arr[at("a")]->obj->Delete("category"); }},
      {"entry pushed onto the list", [&] { index.Top()->Get("articles")->arr.push_back(entry("a", "q")); }},
      {"entry replaced in the list", [&] { index.Top()->Get("articles")->arr[0] = entry("c", "x"); }},
      {"list replaced",
       [&] {
         auto list = std::make_shared<ojson::Value>();
         list->kind = ojson::Kind::Array;
         list->arr = {entry("e", "x"), entry("a", "y"), entry("e", "y")};
         index.Top()->Set("articles", list);
       }},
      {"append after the list was replaced", [&] { index.Append("t", "", "x", "", 1, "a", "", ""); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    edit();
    check();
  }

  // A long run of the index's own changes over few folders, so that most are named twice.
  std::mt19937 random(52);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> categories = {"x", "y", "z"};
  for (int i = 0; i < 3000; ++i) {
    Index& by = i % 3 == 0 ? copy : index;
    switch (pick(4)) {
      case 0:
        by.Append("t", "", categories[pick(3)], "", 1, dirs[pick(5)], "", "");
        break;
      case 1:
        if (index.Len() > 0) by.RemoveAt(pick(index.Len()));
        break;
      default:
        if (index.Len() > 0)
          by.SetEntryText(pick(index.Len()), pick(2) ? "directory" : "category",
                          pick(2) ? dirs[pick(5)] : categories[pick(3)]);
    }
    if (i % 100 == 0) {
      check();
      continue;
    }
    for (const auto& dir : dirs)
      ASSERT_EQ(index.FindByDirectory(dir), WalkFor(index, dir)) << i << " " << dir;
  }
  check();
}

// The "url_index" keys naming a folder, in key order, as a plain walk finds them.
std::vector<std::string> KeysWalkFor(const Index& index, std::string_view dir) {
  std::vector<std::string> out;
  const ojson::Obj& urls = index.URLIndex();
  for (size_t i = 0; i < urls.Len(); ++i) {
    const auto& v = urls.Values()[i];
    if (v && v->kind == ojson::Kind::String && v->str == dir) out.push_back(urls.Keys()[i]);
  }
  return out;
}

// The keys naming a folder agree with a plain walk after every kind of change of "url_index":
// the index's own (new keys, keys moved to another folder, keys removed), those through a copy,
// and those made on the object itself.
TEST(IndexTest, URLKeysByFolderFollowEveryChange) {
  Index index = MustParse(R"({"articles": [], "url_index": {
    "k1": "a", "k2": "b", "k3": "a", "k4": 7, "k5": "", "k6": "c"}})");
  Index copy = index;
  const std::vector<std::string> dirs = {"a", "b", "c", "d", ""};
  auto check = [&] {
    for (const auto& dir : dirs) EXPECT_EQ(index.URLKeysNaming(dir), KeysWalkFor(index, dir)) << dir;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"as loaded", [] {}},
      {"a new key", [&] { index.AddURLKey("k7", "b"); }},
      {"a key to another folder", [&] { index.AddURLKey("k1", "d"); }},
      {"a key that was no text", [&] { index.AddURLKey("k4", "a"); }},
      {"a folder's keys moved", [&] { index.RetargetURLKeys("a", "c"); }},
      {"a folder's keys removed", [&] { index.RemoveURLKeysFor("b"); }},
      {"a key that is not there removed", [&] { index.RemoveURLKeysFor("nothing"); }},
      {"a new key after a removal", [&] { index.AddURLKey("k8", "a"); }},
      {"through a copy", [&] { copy.RetargetURLKeys("c", "b"); }},
      {"set on the object", [&] { index.URLIndex().Set("k9", ojson::Str("a")); }},
      {"deleted on the object", [&] { index.URLIndex().Delete("k8"); }},
      {"object replaced",
       [&] {
         auto urls = ojson::NewObj();
         urls->Set("z1", ojson::Str("d"));
         urls->Set("z2", ojson::Str("a"));
         index.Top()->Set("url_index", ojson::ObjValue(urls));
       }},
      {"a new key after the object was replaced", [&] { index.AddURLKey("z3", "d"); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    edit();
    check();
  }

  std::mt19937 random(68);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int i = 0; i < 2000; ++i) {
    Index& by = i % 3 == 0 ? copy : index;
    switch (pick(4)) {
      case 0:
        by.AddURLKey("r" + std::to_string(pick(60)), dirs[pick(4)]);
        break;
      case 1:
        by.RemoveURLKeysFor(dirs[pick(4)]);
        break;
      default:
        by.RetargetURLKeys(dirs[pick(4)], dirs[pick(4)]);
    }
    for (const auto& dir : dirs)
      ASSERT_EQ(index.URLKeysNaming(dir), KeysWalkFor(index, dir)) << i << " " << dir;
  }
}

TEST(IndexTest, StatisticsOrder) {
  Index index = MustParse(R"({"statistics": {"b": 2, "a": 2}, "articles": [
    {"category": "b"}, {"category": "a"}, {"category": "b"}, {"category": "a"}]})");
  index.Append("n1", "https://x.example/1", "c", "", 1, "articles/c/n1", "2024-01-01", "");
  index.Append("n2", "https://x.example/2", "a", "", 1, "articles/a/n2", "2024-01-01", "");
  index.Finalize("2024-01-02");
  EXPECT_EQ(StatsOf(index), "a=3 b=2 c=1 ");

  Index fresh = MustParse(R"({"articles": [{"category": "c"}, {"category": "a"}, 7, {"category": 7.0}]})");
  fresh.Finalize("d");
  EXPECT_EQ(StatsOf(fresh), "=1 7.0=1 a=1 c=1 ");
  auto top = ojson::Parse(fresh.Marshal()).value();
  EXPECT_EQ(top->obj->Get("total_count")->raw, "4");
  EXPECT_EQ(fresh.EntryAt(2).title, "");
}

// What a feed is given.
class RecordedFeed : public gitx::BlobFeed {
 public:
  void Put(std::string_view bytes) override { given += bytes; }
  void Finish(const struct stat& st) override {
    finished = true;
    placed = st;
  }
  std::string given;
  bool finished = false;
  struct stat placed {};
};

// The file written in one pass holds exactly the bytes Marshal gives, and its hash is theirs; a
// feed is given the same bytes, as many as MarshalledSize tells beforehand, and finished with
// the status of the file in place.
TEST(IndexTest, WriteFileWritesTheMarshalledBytes) {
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  Index big = NewIndex();
  for (int i = 0; i < 6000; ++i) {
    std::string n = std::to_string(i);
    big.Append("标题 \"" + n + "\"", "https://x.example/" + n, "c" + std::to_string(i % 7), "作者", i,
               "articles/c/" + n, "2024-01-01", "摘要\n\t" + n);
    big.AddURLKey("https://x.example/" + n, "articles/c/" + n);
  }
  big.Finalize("2024-01-02");
  for (const Index& index : {big, MustParse(R"({"a": 1})"), NewIndex()}) {
    std::string want = index.Marshal();
    EXPECT_EQ(index.MarshalledSize(), want.size());  // entries still open, the first time
    RecordedFeed feed;
    auto hash = index.WriteFile(path, 0644, &feed);
    ASSERT_TRUE(hash) << hash.error().Text();
    EXPECT_EQ(*hash, textutil::GitBlobID(want));
    EXPECT_EQ(ReadFile(path).value(), want);
    EXPECT_EQ(index.MarshalledSize(), want.size());
    EXPECT_TRUE(feed.given == want);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(feed.finished);
    EXPECT_EQ(feed.placed.st_ino, st.st_ino);
    EXPECT_EQ(feed.placed.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
    EXPECT_EQ(feed.placed.st_size, static_cast<off_t>(want.size()));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 1);  // no temporary left
  RecordedFeed unfinished;
  EXPECT_FALSE(NewIndex().WriteFile(tmp.Path() / "missing" / "collection_index.json", 0644, &unfinished));
  EXPECT_FALSE(unfinished.finished);
}

// The "url_index" text kept between writes never outlives a change of its keys, made through the
// index or a copy of it: the file written, read back, names the keys the index holds.
TEST(IndexTest, WrittenURLKeysFollowEveryChange) {
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  Index index = NewIndex();
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    index.Append("标题 " + n, "https://x.example/" + n, "c", "", i, "articles/c/" + n, "2024-01-01", "摘要");
    index.AddURLKey("https://x.example/" + n, "articles/c/" + n);
  }
  Index copy = index;
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"nothing", [] {}},
      {"a key added", [&] { index.AddURLKey("https://new.example/", "articles/c/3"); }},
      {"a key retargeted", [&] { index.AddURLKey("https://x.example/4", "articles/d/4"); }},
      {"a folder's keys moved", [&] { index.RetargetURLKeys("articles/c/3", "articles/e/3"); }},
      {"a folder's keys removed", [&] { index.RemoveURLKeysFor("articles/c/5"); }},
      {"a key added through a copy", [&] { copy.AddURLKey("https://copy.example/", "articles/c/6"); }},
  };
  for (const auto& [what, edit] : edits) {
    edit();
    for (const Index* writer : {&index, &copy}) {
      size_t size = writer->MarshalledSize();
      ASSERT_TRUE(writer->WriteFile(path, 0644)) << what;
      std::string written = ReadFile(path).value();
      EXPECT_EQ(written.size(), size) << what;
      EXPECT_EQ(MustParse(written).URLKeyTargets(), writer->URLKeyTargets()) << what;
    }
  }
}

// The "url_index" text kept between writes is changed in place by the index's own changes of
// keys: after any run of them, over catalogues of every shape that object takes, the bytes are
// those made afresh from the object.
TEST(IndexTest, KeptURLTextMatchesTheObjectMadeAfresh) {
  const std::vector<std::string> keys = {
      "https://a.example/1", "https://b.example/2", "k\"quoted\"",         "tab\tkey",
      "路径/中文",           "back\\slash",         "https://c.example/3", "x"};
  const std::vector<std::string> dirs = {"articles/a/1", "articles/b/2", "articles/c/\"3\"", "articles/中/4"};
  // Members other than texts, as another tool may leave them: nested, numbers, empty.
  const std::vector<std::string> others = {
      R"({"n": [1, "two", {}], "m": {"deep": true}})", "1.50", "[]", "{}", "null", R"("")"};
  std::mt19937 rng(71);
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    std::string start = R"({"articles": [], "url_index": {)";
    const size_t members = any(5);
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) start += ", ";
      const std::string value =
          any(3) == 0 ? others[any(others.size())] : ojson::QuoteString(dirs[any(dirs.size())]);
      start += ojson::QuoteString(keys[i]) + ": " + value;
    }
    start += "}, \"after\": 1}";
    Index index = MustParse(start);
    std::string trail;
    for (int step = 0; step < 30; ++step) {
      switch (any(6)) {
        case 0:
        case 1:
          index.AddURLKey(keys[any(keys.size())], dirs[any(dirs.size())]);
          trail += " add";
          break;
        case 2:
          index.RetargetURLKeys(dirs[any(dirs.size())], dirs[any(dirs.size())]);
          trail += " retarget";
          break;
        case 3:
          index.RemoveURLKeysFor(dirs[any(dirs.size())]);
          trail += " remove";
          break;
        case 4:
          // Changed on the object itself: the kept text is not followed but made again.
          if (any(4) == 0) {
            index.URLIndex().Delete(keys[any(keys.size())]);
            trail += " outside";
          }
          break;
        default: {
          const auto urls = ojson::ObjValue(std::make_shared<ojson::Obj>(index.URLIndex()));
          const std::string want =
              "\n  \"url_index\": " + ojson::MarshalAt(*urls, 1) + ",\n  \"after\": 1,\n";
          const std::string got = index.Marshal();
          ASSERT_NE(got.find(want), std::string::npos) << round << trail << "\n" << got << "\nwant\n" << want;
          ASSERT_EQ(index.MarshalledSize(), got.size()) << round << trail;
          trail += " write";
        }
      }
    }
  }
}

// Entries kept packed (their shape shared, their values alone) read and write as the same
// entries held as trees: over random catalogues of entries of every kind, read from the writer's
// layout or another, and random changes each followed by a write, an index that packs and one
// that holds every entry open give the same bytes, sizes and entries.
TEST(IndexTest, PackedEntriesActAsTheirTrees) {
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  std::mt19937 rng(23);
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> keys = {"title",     "url",          "category", "author", "word_count",
                                         "directory", "collected_at", "summary",  "extra"};
  const std::vector<std::string> texts = {
      "", "plain", "中文 标题", "with \"quotes\"", "line\nend", "back\\slash", "tab\there", "articles/c/1",
      "articles/d/2",
      // Longer than a packed value's length can say: the entry stays open.
      std::string(70000, 'x')};
  // Members as written: texts, numbers in other spellings, the other scalars, nested values.
  const std::vector<std::string> tokens = {"12",    "-0",   "1.50", "1E+03",       "true",
                                           "false", "null", "[]",   "{\"a\": [1]}"};
  auto member = [&] {
    return any(3) == 0 ? tokens[any(tokens.size())] : ojson::QuoteString(texts[any(texts.size())]);
  };
  auto entry = [&] {
    if (any(12) == 0) return std::string(any(2) == 0 ? "{}" : "7");
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(1 + any(order.size()));
    std::string text = "{";
    for (size_t i = 0; i < order.size(); ++i)
      text += (i ? ", " : "") + ojson::QuoteString(order[i]) + ": " + member();
    return text + "}";
  };
  auto sameViews = [](const Index& a, const Index& b) {
    if (a.Len() != b.Len()) return false;
    for (size_t i = 0; i < a.Len(); ++i) {
      EntryView x = a.ViewAt(i), y = b.ViewAt(i);
      if (std::tie(x.title, x.url, x.category, x.author, x.wordCount, x.directory, x.collectedAt,
                   x.summary) !=
          std::tie(y.title, y.url, y.category, y.author, y.wordCount, y.directory, y.collectedAt, y.summary))
        return false;
    }
    return true;
  };
  for (int round = 0; round < 40; ++round) {
    std::string start = R"({"articles": [)";
    const size_t n = any(12);
    for (size_t i = 0; i < n; ++i) start += (i ? ", " : "") + entry();
    start += "]}";
    // Once in the writer's layout, whose entries are packed as they are read.
    if (round % 2 == 0) start = ojson::Marshal(ojson::Parse(start).value()) + "\n";
    Index packed = MustParse(start);
    // The other made over the whole tree read at once, every entry held open.
    Index open = IndexOf(ojson::Parse(start).value()->obj, start.ends_with('\n'));
    std::string trail;
    for (int step = 0; step < 8; ++step) {
      const size_t len = packed.Len();
      const std::string text = texts[any(texts.size())];
      switch (any(5)) {
        case 0:
          if (len == 0) break;
          for (Index* index : {&packed, &open})
            index->SetEntryText(step % len, keys[step % keys.size()], text);
          trail += " set";
          break;
        case 1:
          if (len == 0) break;
          for (Index* index : {&packed, &open})
            index->ReplaceAt(step % len, text, "u", "c", "", 3, "articles/c/1", "d", text);
          trail += " replace";
          break;
        case 2:
          for (Index* index : {&packed, &open}) index->Append(text, "u", "c", "a", 5, text, "d", "s");
          trail += " append";
          break;
        case 3:
          if (len == 0) break;
          for (Index* index : {&packed, &open}) index->RemoveAt(step % len);
          trail += " remove";
          break;
        default:
          break;
      }
      const std::string want = open.Marshal();
      ASSERT_EQ(packed.MarshalledSize(), want.size()) << round << trail;
      ASSERT_TRUE(packed.WriteFile(path, 0644)) << round << trail;  // packs what changed
      ASSERT_EQ(ReadFile(path).value(), want) << round << trail << "\n" << start;
      ASSERT_EQ(packed.Marshal(), want) << round << trail;
      ASSERT_TRUE(sameViews(packed, open)) << round << trail;
    }
  }
}

// The texts of entries kept between writes never outlive a change: each write of the same
// catalogue, whatever changed in between, gives the bytes made afresh.
TEST(IndexTest, WritesAfterEditsGiveTheFreshBytes) {
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  Index index = MustParse(R"({"articles": [
    {"title": "other tool's", "tags": ["a"], "directory": "articles/c/x"},
    {"title": "plain", "word_count": 1.50, "directory": "articles/c/y"}]})");
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    index.Append("标题 " + n, "https://x.example/" + n, "c", "", i, "articles/c/" + n, "2024-01-01", "摘要");
  }
  Index copy = index;  // shares the tree and its texts
  auto entry = [&](size_t pos) { return index.Top()->Get("articles")->arr.at(pos)->obj; };
  const std::vector<std::pair<std::string, std::function<void()>>> edits = {
      {"nothing", [] {}},
      {"a member set", [&] { entry(5)->Set("title", ojson::Str("renamed")); }},
      {"a member set to what it was", [&] { entry(6)->Set("title", ojson::Str("标题 4")); }},
      {"a member added", [&] { entry(7)->Set("extra", ojson::Int(3)); }},
      {"a member deleted", [&] { entry(8)->Delete("summary"); }},
      {"an entry removed, the rest moving up", [&] { index.RemoveAt(3); }},
      {"an entry added", [&] { index.Append("new", "", "d", "", 0, "articles/d/new", "2024-01-02", ""); }},
      {"an array inside an entry changed in place",
       [&] { entry(0)->Get("tags")->arr.push_back(ojson::Str("b")); }},
      {"an entry replaced by its copy, changed",
       [&] {
         auto twin = std::make_shared<ojson::Obj>(*entry(9));
         twin->Set("title", ojson::Str("twin"));
         index.Top()->Get("articles")->arr.at(9) = ojson::ObjValue(twin);
       }},
      {"an edit through a copy of the index", [&] { copy.RemoveAt(0); }},
      {"many edits, so old texts are dropped",
       [&] {
         for (int round = 0; round < 40; ++round)
           for (size_t i = 0; i < index.Len(); ++i) entry(i)->Set("round", ojson::Int(round));
       }},
  };
  for (const auto& [what, edit] : edits) {
    edit();
    index.Finalize("2024-01-03");
    std::string want = index.Marshal();
    for (const Index* writer : {&index, &copy}) {
      auto hash = writer->WriteFile(path, 0644);
      ASSERT_TRUE(hash) << what << ": " << hash.error().Text();
      EXPECT_EQ(ReadFile(path).value(), want) << what;
      EXPECT_EQ(*hash, textutil::GitBlobID(want)) << what;
    }
  }
}

// The catalogue as the writer lays it out, so that its plain entries are kept as their text.
std::string Laid(std::string_view json) { return ojson::Marshal(ojson::Parse(json).value()) + "\n"; }

// The same catalogue held as a tree throughout: what the kept texts must read and write like.
Index AsTree(std::string_view data) {
  auto root = ojson::Parse(data).value();
  return IndexOf(root->obj, !data.empty() && data.back() == '\n');
}

void ExpectSame(const Index& got, const Index& want) {
  EXPECT_EQ(got.Marshal(), want.Marshal());
  ASSERT_EQ(got.Len(), want.Len());
  for (size_t i = 0; i < got.Len(); ++i) {
    Entry g = got.EntryAt(i), w = want.EntryAt(i);
    EXPECT_EQ(
        std::tie(g.title, g.url, g.category, g.author, g.wordCount, g.directory, g.collectedAt, g.summary),
        std::tie(w.title, w.url, w.category, w.author, w.wordCount, w.directory, w.collectedAt, w.summary))
        << i;
    EXPECT_EQ(got.FindByDirectory(g.directory), want.FindByDirectory(w.directory)) << i;
  }
}

// Entries kept as their text read, change and write exactly as the tree they stand for, whatever
// their shape and however the file spells them.
TEST(IndexTest, EntriesKeptAsTextActAsTheTree) {
  const std::string plain = Laid(R"({"version": "2.0", "articles": [
    {"title": "标题", "url": "https://x.example/1", "category": "c", "author": "作者", "word_count": 12,
     "directory": "articles/c/1", "collected_at": "2024-01-01", "summary": "摘要, \"引\" 与 / 斜线"},
    {"mine": 1.50, "word_count": 1E+03, "title": "t, \"q\"", "flag": true, "none": null, "directory": "d"},
    {"title": "制表\t符", "directory": "articles/c/2", "tags": ["a", {"b": -0}]},
    {}, 7, "text", null, [],
    {"title": "a\\b", "word_count": -2.9, "category": "c", "directory": "articles/c/1"}],
    "url_index": {"k": "articles/c/1"}, "extra": [1, 2]})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"laid out by the writer", plain},
      {"on one line", R"({"articles": [{"title": "x", "directory": "d"}, {"title": "y"}]})"},
      {"a repeated key in an entry",
       "{\n  \"articles\": [\n    {\n      \"title\": \"a\",\n      \"title\": \"b\"\n    }\n  ]\n}\n"},
      {"a control character and a byte that is no UTF-8 left raw",
       "{\n  \"articles\": [\n    {\n      \"title\": \"a\x01\xff\"\n    }\n  ]\n}"},
      {"indented otherwise",
       "{\n  \"articles\": [\n    {\n     \"title\": \"a\"\n    },\n    {\n      \"title\": \"b\"\n    }\n  "
       "]\n}\n"},
      {"a number spelt oddly, a literal run on",
       "{\n  \"articles\": [\n    {\n      \"n\": 1.2.3,\n      \"b\": false\n    }\n  ]\n}\n"},
      {"the last of repeated lists, empty", R"({"articles": [{"title": "a"}], "articles": []})"},
      {"the last of repeated lists, no list", R"({"articles": [{"title": "a"}], "articles": 5})"},
      {"the last of repeated lists, full",
       "{\n  \"articles\": [\n    {\n      \"title\": \"a\"\n    }\n  ],\n  \"articles\": [\n    {\n      "
       "\"title\": \"b\"\n    }\n  ]\n}\n"},
      {"a list of the same name deeper down",
       R"({"x": {"articles": [{"title": "a"}]}, "articles": [[{"title": "b"}]]})"},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    Index kept = MustParse(data), tree = AsTree(data);
    ExpectSame(kept, tree);
    // The same changes on both, then a write, which keeps the changed entries as text again.
    for (Index* index : {&kept, &tree}) {
      for (size_t i = 0; i < index->Len(); i += 2) index->SetEntryText(i, "title", "改 " + std::to_string(i));
      if (index->Len() > 1) index->RemoveAt(1);
      index->Append("新", "https://x.example/new", "c", "", 3, "articles/c/new", "2024-01-02", "s");
      index->Finalize("2024-01-03");
    }
    ExpectSame(kept, tree);
    testkit::TempDir tmp;
    ASSERT_TRUE(kept.WriteFile(tmp.Path() / "collection_index.json", 0644));
    EXPECT_EQ(ReadFile(tmp.Path() / "collection_index.json").value(), tree.Marshal());
    ExpectSame(kept, tree);
    ExpectSame(MustParse(tree.Marshal()), tree);
  }
}

// A revision stays with an entry while it is unchanged, through writes that keep it as text, and
// moves on when it changes.
TEST(IndexTest, RevisionsFollowChangesOnly) {
  Index index =
      MustParse(Laid(R"({"articles": [{"title": "a"}, {"title": "b", "tags": ["x"]}, {"title": "c"}, 4]})"));
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  const std::vector<uint64_t> loaded = index.Revisions();
  EXPECT_NE(loaded[0], 0u);
  EXPECT_NE(loaded[0], loaded[2]);
  EXPECT_EQ(loaded[3], 0u);  // no object
  ASSERT_TRUE(index.WriteFile(path, 0644));
  EXPECT_EQ(index.Revisions(), loaded);

  index.SetEntryText(0, "title", "a2");
  index.SetEntryText(1, "title", "b2");
  std::vector<uint64_t> changed = index.Revisions();
  EXPECT_NE(changed[0], loaded[0]);
  EXPECT_NE(changed[1], loaded[1]);
  EXPECT_EQ(changed[2], loaded[2]);
  ASSERT_TRUE(index.WriteFile(path, 0644));
  EXPECT_EQ(index.Revisions(), changed);
  EXPECT_EQ(index.ViewAt(0).title, "a2");
  EXPECT_EQ(index.ViewAt(1).title, "b2");
}

// The entries changed since a mark, against the revisions read then and now: every entry whose
// revision moved or that is new is listed, through writes and copies of the index; a removal or
// the tree handed out leaves it unknown.
TEST(IndexTest, ChangedSinceListsEveryEntryWhoseRevisionMoved) {
  testkit::TempDir tmp;
  const auto path = tmp.Path() / "collection_index.json";
  std::mt19937 rng(7);
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int run = 0; run < 20; ++run) {
    Index index = MustParse(Laid(R"({"articles": [{"title": "a"}, {"title": "b"}, 4, {"title": "c"}]})"));
    Index::ChangeMark mark = index.Mark();
    std::vector<uint64_t> before = index.Revisions();
    bool known = true;
    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE(fmt::format("run {} step {}", run, step));
      switch (any(run % 5 == 0 ? 8 : 7)) {
        case 0:
        case 1:
          index.SetEntryText(any(index.Len()), "title", fmt::format("t{}", step));
          break;
        case 2:
          index.ReplaceAt(any(index.Len()), "r", "", "c", "", 0, fmt::format("articles/c/r{}", step), "", "");
          break;
        case 3:
          index.Append("n", "", "c", "", 0, fmt::format("articles/c/n{}", step), "", "");
          break;
        case 4:
          ASSERT_TRUE(index.WriteFile(path, 0644));
          break;
        case 5: {
          Index copy = index;  // a copy shares the entries and their changes
          copy.SetEntryText(any(copy.Len()), "summary", "s");
          break;
        }
        case 6:
          if (index.Len() > 1) {
            index.RemoveAt(any(index.Len()));
            known = false;
          }
          break;
        case 7:
          (void)index.Top();
          known = false;
          break;
      }
      auto changed = index.ChangedSince(mark);
      ASSERT_EQ(changed.has_value(), known);
      if (!known) break;
      std::vector<size_t> moved;
      std::vector<uint64_t> now = index.Revisions();
      for (size_t i = 0; i < now.size(); ++i) {
        if (i >= before.size() || now[i] != before[i]) moved.push_back(i);
      }
      for (size_t i : moved) EXPECT_TRUE(std::binary_search(changed->begin(), changed->end(), i)) << i;
      EXPECT_TRUE(std::is_sorted(changed->begin(), changed->end()));
      EXPECT_EQ(std::adjacent_find(changed->begin(), changed->end()), changed->end());
      if (step % 7 == 6) {  // a new mark from here
        mark = index.Mark();
        before = now;
        EXPECT_EQ(index.ChangedSince(mark), std::vector<size_t>{});
      }
    }
    EXPECT_FALSE(MustParse("{}").ChangedSince(mark)) << "a mark of other entries";
  }
}

// The log of link key changes lists what the index's own methods changed since a revision, and
// nothing once "url_index" was changed any other way.
TEST(IndexTest, URLKeyChangesSinceARevision) {
  Index index = MustParse(R"({"url_index": {"k1": "d", "k2": "e", "k3": 9}})");
  using Changes = std::vector<std::tuple<std::string, std::string, std::string>>;
  auto changesSince = [&](uint64_t since) -> std::optional<Changes> {
    auto changes = index.URLKeyChangesSince(since);
    if (!changes) return std::nullopt;
    Changes out;
    for (const auto& c : *changes) out.emplace_back(c.key, c.before, c.after);
    return out;
  };
  const uint64_t loaded = index.URLRevision();
  EXPECT_EQ(changesSince(loaded), Changes{});
  EXPECT_EQ(changesSince(0), std::nullopt);

  index.AddURLKey("k4", "d");
  const uint64_t added = index.URLRevision();
  index.AddURLKey("k3", "f");         // a value that was no folder
  index.RetargetURLKeys("d", "g");    // k1 and k4
  index.RemoveURLKeysFor("e");        // k2
  index.RemoveURLKeysFor("missing");  // nothing
  Index copy = index;
  copy.AddURLKey("k1", "h");  // through a copy of the index
  EXPECT_EQ(changesSince(loaded), (Changes{{"k4", "", "d"},
                                           {"k3", "", "f"},
                                           {"k1", "d", "g"},
                                           {"k4", "d", "g"},
                                           {"k2", "e", ""},
                                           {"k1", "g", "h"}}));
  EXPECT_EQ(changesSince(added)->size(), 5u);
  EXPECT_EQ(changesSince(index.URLRevision()), Changes{});

  // Changed otherwise: no earlier revision leads here, and the log starts again at the next
  // change of its own.
  index.URLIndex().Delete("k3");
  const uint64_t outside = index.URLRevision();
  EXPECT_EQ(changesSince(loaded), std::nullopt);
  EXPECT_EQ(changesSince(added), std::nullopt);
  index.AddURLKey("k5", "d");
  EXPECT_EQ(changesSince(added), std::nullopt);
  EXPECT_EQ(changesSince(outside), (Changes{{"k5", "", "d"}}));

  // A long run of changes keeps only the later ones.
  for (int i = 0; i < 10000; ++i) index.AddURLKey("k" + std::to_string(i % 50), "d" + std::to_string(i));
  EXPECT_EQ(changesSince(outside), std::nullopt);
}

TEST(IndexTest, EntriesAndURLKeys) {
  Index index = MustParse(R"({"articles": [
    {"title": "first", "directory": "d", "word_count": "12"},
    {"title": "second", "directory": "d"},
    {"title": 5, "directory": "e"}],
    "url_index": {"k1": "d", "k2": "e", "k3": "d", "k4": 9}})");
  EXPECT_EQ(index.FindByDirectory("d"), 0);
  EXPECT_EQ(index.FindByDirectory("zzz"), -1);
  EXPECT_EQ(index.EntryAt(0).wordCount, 0);  // a text is not a number
  EXPECT_EQ(index.EntryAt(2).title, "5");

  index.AddURLKey("", "d");
  index.AddURLKey("k5", "d");
  index.RetargetURLKeys("e", "f");
  EXPECT_EQ(index.URLKeyTargets(), (std::vector<std::pair<std::string, std::string>>{
                                       {"k1", "d"}, {"k2", "f"}, {"k3", "d"}, {"k5", "d"}}));
  index.RemoveURLKeysFor("d");
  EXPECT_EQ(index.URLIndex().Keys(), (std::vector<std::string>{"k2", "k4"}));

  index.RemoveAt(0);
  EXPECT_EQ(index.Entries()[0].title, "second");
  EXPECT_EQ(index.Len(), 2u);
}

}  // namespace
}  // namespace orvane::library::format
