/*
 * Checks how category ids are cleaned, found, named, deleted and merged. The pure string functions
 * are tested on their own; the rest runs on a library on disk with its own git history. Those
 * tests call the library, then look past the returned value at the folders under articles/, the
 * catalogue, the last commit and the library.changed events. Lookup is also compared, over random
 * libraries, with a plain walk of the ordered category list. Tests that write the catalogue
 * straight to disk must call Refresh before they ask the library anything.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "library/library.h"
#include "library/write_test_util.h"
#include "textutil/runes.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using Files = std::vector<std::string>;

const Context kCtx;

// "  a/b:c  " is trimmed, then '/' and ':' each become '-', giving "a-b-c". "Agent 工程" keeps its
// capital because only all-ASCII text is lowercased. "Con" is lowercased first and then prefixed,
// as Windows reserves that name.
TEST(CategoryNamesTest, SanitizeAndValidate) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Machine Learning", "machine-learning"},
      {"Agent 工程", "Agent-工程"},
      {"...", "uncategorized"},
      {"Con", "_con"},
      {"  a/b:c  ", "a-b-c"},
      {"-.x.-", "x"},
      {"", "uncategorized"},
      {"   ", "uncategorized"},
      {"a\tb", "a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeCategory(c.in), c.out) << c.in;
    // MergeCategory uses the sanitized text as a new folder's id, so whatever comes out, the
    // fallback included, has to pass validation.
    EXPECT_TRUE(ValidCategoryID(SanitizeCategory(c.in))) << c.in;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a", which is a valid id.
  for (std::string bad : {std::string(""), std::string(" a"), std::string("a "), std::string(".hidden"),
                          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3),
                          std::string("a\x01b"), std::string("a\nb"), std::string("a\x7f")}) {
    EXPECT_FALSE(ValidCategoryID(bad)) << bad;
  }
  // Validation is looser than sanitizing: an inner space is accepted here, though SanitizeCategory
  // would turn it into '-'.
  EXPECT_TRUE(ValidCategoryID("with space"));
}

// Each test gets a fresh fixture, so the library and the URL counter start anew.
class Categories : public ::testing::Test {
 protected:
  // The counter gives every article its own URL, so tests can repeat a title. A failed ASSERT here
  // returns from Add alone; the calling test goes on.
  void Add(const std::string& title, const std::string& category, std::vector<std::string> tags = {}) {
    NewArticle a = MakeArticle(title, "https://e.com/" + std::to_string(++n_), category);
    a.tags = std::move(tags);
    auto added = t_.lib->Add(kCtx, a);
    ASSERT_TRUE(added) << added.error().Text();
  }
  TestLibrary t_;
  int n_ = 0;
};

TEST_F(Categories, FindPrefersExactIDsThenTheLargestMatch) {
  WriteCatalogue(t_.Root(), {{"a", "", "Tech", "articles/Tech/a"},
                             {"b", "", "Tech", "articles/Tech/b"},
                             {"c", "", "TeCH", "articles/TeCH/c"}});
  // "tech" is a folder with no articles, yet as an exact id it beats "Tech" with two. "TECH"
  // matches no id exactly, so the counts decide: Tech 2, TeCH 1, tech 0.
  fs::create_directories(t_.Root() / "articles" / "tech");
  ASSERT_TRUE(t_.lib->Refresh());
  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "life", "Daily Life", ""));
  EXPECT_EQ(t_.lib->FindCategory("tech"), (std::pair<std::string, bool>{"tech", true}));
  EXPECT_EQ(t_.lib->FindCategory("TECH"), (std::pair<std::string, bool>{"Tech", true}))
      << "more articles wins";
  EXPECT_EQ(t_.lib->FindCategory(" daily life "), (std::pair<std::string, bool>{"life", true}));
  EXPECT_EQ(t_.lib->FindCategory("nothing"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(t_.lib->FindCategory("  "), (std::pair<std::string, bool>{"", false}));
}

// The lookup against Categories() read the plain way: an exact id, else the first category in
// its order whose id or name folds to the text.
std::pair<std::string, bool> FoundInList(Library& lib, std::string_view text) {
  std::string wanted(utf8::TrimSpace(text));
  if (wanted.empty()) return {"", false};
  auto cats = lib.Categories().value();
  // The exact pass covers the whole list before any folding, so an exact id near the end still
  // beats a folded match near the front.
  for (const auto& c : cats) {
    if (c.id == wanted) return {c.id, true};
  }
  std::string folded = textutil::runes::Lower(wanted);
  // The list's order, most articles and then id, settles ties, so the first hit is the answer.
  // FindCategory has to reach the same one by counting only its matches.
  for (const auto& c : cats) {
    if (textutil::runes::Lower(c.id) == folded || textutil::runes::Lower(c.name) == folded)
      return {c.id, true};
  }
  return {"", false};
}

TEST_F(Categories, FindAnswersAsTheOrderedListWould) {
  // IDs that fold together, one named like another's id, a built-in one and its built-in name.
  const std::vector<std::string> pool = {"tech",     "Tech", "TECH", "life", "Life",
                                         "thoughts", "旅游", "a b",  "Ünï",  "ünï"};
  // The empty name is listed twice, so about two draws in seven leave a category without a name of
  // its own.
  const std::vector<std::string> names = {"", "", "Daily Life", "tech", "思考与随笔", "Tech Notes", "ÜNÏ"};
  // The fixed seed repeats the same rounds on each run with the same standard library, so a
  // failure can be reproduced from the round it prints.
  std::mt19937 rng(20261217);
  auto pick = [&](const auto& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  for (int round = 0; round < 40; ++round) {
    // Names left over from the round before would leak into this one, so both places that hold
    // them are cleared.
    fs::remove_all(t_.Root() / "articles");
    fs::remove_all(t_.Root() / ".orvane" / "config.toml");
    std::vector<TestEntry> entries;
    std::string config;
    for (const auto& id : pool) {
      // Ties of count are common, and some categories are a folder alone.
      int count = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int i = 0; i < count; ++i) {
        std::string dir = fmt::format("articles/{}/{}-{}", id, round, i);
        entries.push_back({.title = dir, .url = "https://e.com/" + dir, .category = id, .dir = dir});
      }
      // Without the folder, an id with no articles may not exist at all this round, which also
      // tests the answer for a missing category.
      if (count == 0 && rng() % 2 == 0) fs::create_directories(t_.Root() / "articles" / id);
      std::string name = pick(names);
      if (name.empty()) continue;
      // A name can come from the folder's own file or from the library config; the coin toss
      // covers both. The first way also creates the folder, so the category exists even with no
      // articles.
      if (rng() % 2 == 0) {
        fs::create_directories(t_.Root() / "articles" / id);
        WriteText(t_.Root() / "articles" / id / ".category.toml", fmt::format("name = \"{}\"\n", name));
      } else {
        config += fmt::format("[categories.\"{}\"]\nname = \"{}\"\n", id, name);
      }
    }
    fs::create_directories(t_.Root() / ".orvane");
    WriteText(t_.Root() / ".orvane" / "config.toml", config);
    WriteCatalogue(t_.Root(), entries);
    ASSERT_TRUE(t_.lib->Refresh());
    std::vector<std::string> asked = {"",     "  ",         "nothing", " TECH ",
                                      "LIFE", "daily life", "ÜNÏ",     "tech notes"};
    asked.insert(asked.end(), pool.begin(), pool.end());
    asked.insert(asked.end(), names.begin(), names.end());
    for (const auto& text : asked) {
      EXPECT_EQ(t_.lib->FindCategory(text), FoundInList(*t_.lib, text)) << "round " << round << ": " << text;
    }
  }
}

TEST_F(Categories, SetInfoWritesCommitsAndClears) {
  auto bad = t_.lib->SetCategoryInfo(kCtx, ".x", "n", "d");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrCategory));
  EXPECT_EQ(bad.error().Text(), "分类 id 不合法：不能为空、不能以点开头、不能含 / 或 \\");

  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "my notes", " 笔记 ", "带 \"引号\""));
  EXPECT_EQ(ReadText(t_.Root() / "articles/my notes/.category.toml"),
            "name = \"笔记\"\ndescription = \"带 \\\"引号\\\"\"\n");
  EXPECT_EQ(t_.HeadSubject(), "chore: 更新分类说明 my notes");
  auto cats = t_.lib->Categories().value();
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].name, "笔记");
  EXPECT_EQ(cats[0].description, "带 \"引号\"");

  size_t events = t_.Events("library.changed").size();
  // An empty name and description together remove the file instead of writing empty values, and
  // the removal is committed and published.
  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "my notes", "", ""));
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/my notes/.category.toml"));
  EXPECT_EQ(t_.HeadFiles(), Files{"articles/my notes/.category.toml"});
  EXPECT_EQ(t_.Events("library.changed").size(), events + 1);
  int commits = t_.Commits();
  // With the file already gone, the call returns before it plans anything, hence no commit and no
  // event.
  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "my notes", "", ""));
  EXPECT_EQ(t_.Commits(), commits);
  EXPECT_EQ(t_.Events("library.changed").size(), events + 1) << "nothing to clear publishes nothing";
}

TEST_F(Categories, DeleteRefusesCategoriesInUse) {
  Add("a1", "full");
  struct Case {
    std::string text;
    std::string error;
  } refusals[] = {
      {"nope", "没有这个分类"},
      {"full", "分类「full」里还有 1 篇文章，请先把它们移走，或者把这个分类并入别的分类"},
  };
  for (const auto& c : refusals) {
    auto st = t_.lib->DeleteCategory(kCtx, c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().Is(ErrCategory));
    EXPECT_EQ(st.error().Text(), c.error);
  }

  // The folder holds no articles, but notes.txt is not a junk name, so the delete must refuse and
  // leave the file alone.
  WriteText(t_.Root() / "articles/other/notes.txt", "mine");
  EXPECT_EQ(t_.lib->DeleteCategory(kCtx, "other").error().Text(), "分类目录里有别的文件，没有删除");
  EXPECT_TRUE(fs::exists(t_.Root() / "articles/other/notes.txt"));

  int commits = t_.Commits();
  WriteText(t_.Root() / "articles/junk/.DS_Store", "");
  ASSERT_TRUE(t_.lib->DeleteCategory(kCtx, "junk"));
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/junk"));
  EXPECT_EQ(t_.Commits(), commits) << "a folder without .category.toml goes without a commit";

  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "named", "N", ""));
  // The category is found by its name, while the commit subject carries its id. The .category.toml
  // was committed earlier, so this removal does make a commit.
  ASSERT_TRUE(t_.lib->DeleteCategory(kCtx, "N"));
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/named"));
  EXPECT_EQ(t_.HeadSubject(), "chore: 删除空分类 named");
}

TEST_F(Categories, MergeRenamesCollisionsAndCarriesInfo) {
  Add("x", "a");
  Add("x", "a");  // articles/a/x-2
  Add("x", "b");
  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "a", "Alpha", "first"));

  auto moved = t_.lib->MergeCategory(kCtx, "Alpha", "b");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, 2);
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/a"));
  Index index = t_.Catalogue();
  std::vector<std::string> dirs;
  for (const auto& e : index.Entries()) dirs.push_back(e.directory + "@" + e.category);
  // articles/a/x finds b/x taken and becomes b/x-2. articles/a/x-2 then finds that name taken by
  // the plan itself and becomes b/x-2-2. Entries keep their catalogue order.
  EXPECT_EQ(dirs, (Files{"articles/b/x-2@b", "articles/b/x-2-2@b", "articles/b/x@b"}));
  EXPECT_EQ(ReadMeta(t_.Root() / "articles/b/x-2-2/metadata.toml")->directory, "articles/b/x-2-2");
  EXPECT_EQ(index.URLKeyTargets()[1].second, "articles/b/x-2-2");
  EXPECT_EQ(t_.HeadSubject(), "chore: 合并分类 a → b（2 篇）");
  EXPECT_EQ(ReadText(t_.Root() / "articles/b/.category.toml"), "name = \"Alpha\"\ndescription = \"first\"\n")
      << "the target had no info of its own";
  EXPECT_EQ(t_.Events("library.changed").back(), (nlohmann::json{{"kind", "category"}, {"id", "b"}}));
  EXPECT_EQ(t_.Git("status --porcelain"), "");

  struct Case {
    // "B" folds to the existing id "b", so the second case is a merge of a category into itself.
    std::string from, to, error;
  } refusals[] = {{"zzz", "b", "没有要合并的这个分类"}, {"b", "B", "源分类和目标分类是同一个"}};
  for (const auto& c : refusals) EXPECT_EQ(t_.lib->MergeCategory(kCtx, c.from, c.to).error().Text(), c.error);
}

TEST_F(Categories, MergeWithoutFoldersMovesNothingButCarriesInfo) {
  Add("gone", "old");
  Add("kept", "target");
  // With its folder gone the article is skipped when moves are planned. The merge still goes on,
  // because the source has a name and description to carry over.
  fs::remove_all(t_.Root() / "articles/old/gone");
  ASSERT_TRUE(t_.lib->SetCategoryInfo(kCtx, "old", "Old", "d"));
  auto moved = t_.lib->MergeCategory(kCtx, "old", "target");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0);
  EXPECT_EQ(t_.Catalogue().EntryAt(0).category, "old") << "the source keeps its articles";
  // The three deleted files are listed because the commit covers the whole source folder. Its own
  // .category.toml is absent, being already committed and unchanged.
  EXPECT_EQ(t_.HeadFiles(), (Files{"articles/old/gone/article.md", "articles/old/gone/metadata.toml",
                                   "articles/old/gone/summary.md", "articles/target/.category.toml"}))
      << "the source folder is committed as it is";
  EXPECT_EQ(t_.Events("library.changed").back()["id"], "target");
}

// Names the file system cannot take are refused as the caller's mistake, and leave nothing
// behind: a NUL or control character in an id, a name longer than a folder name may be.
TEST_F(Categories, BadNamesAreRefusedCleanly) {
  Add("one", "a");
  for (std::string id : {std::string("x\0y", 3), std::string("x\x01y")}) {
    auto st = t_.lib->SetCategoryInfo(kCtx, id, "Name", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), ErrCategory)) << st.error().Text();
  }
  // ValidCategoryID sets no length limit, so this name passes it and is refused later, with
  // ErrBadName instead of ErrCategory.
  std::string longName(300, 'n');
  auto info = t_.lib->SetCategoryInfo(kCtx, longName, "Name", "");
  ASSERT_FALSE(info);
  EXPECT_TRUE(IsError(info.error(), ErrBadName)) << info.error().Text();
  EXPECT_TRUE(info.error().Text().starts_with("名称太长")) << info.error().Text();
  ArticlePatch patch;
  patch.category = longName;
  auto moved = t_.lib->Update(kCtx, t_.lib->List({}).value().items[0].id, patch);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsError(moved.error(), ErrBadName)) << moved.error().Text();
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(t_.Root() / "articles"))
    folders.push_back(e.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{"a"});
}

// An invalid target is refused, not turned into another category.
TEST_F(Categories, MergeRefusesAnInvalidTarget) {
  Add("one", "a");
  Add("two", "a");
  // Each of these sanitizes to "uncategorized" without the caller having typed that word, which is
  // how MergeCategory tells a useless target from a deliberate one.
  for (std::string target : {"..", ".", "-.-", "  "}) {
    auto merged = t_.lib->MergeCategory(kCtx, "a", target);
    ASSERT_FALSE(merged) << target;
    EXPECT_EQ(merged.error().Text(), "分类 id 不合法") << target;
  }
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/uncategorized"));
  EXPECT_EQ(t_.Catalogue().EntryAt(0).category, "a");
}

TEST_F(Categories, TopTagsKeepsRepeatedTagsOnly) {
  Add("t1", "a", {"x", "y", "z"});
  Add("t2", "a", {"x", "y", " z "});
  Add("t3", "a", {"x", "w"});
  Add("t4", "b", {"solo"});
  auto tags = t_.lib->CategoryTopTags(2);
  ASSERT_TRUE(tags);
  // In "a", x occurs three times and y twice, while w occurs once. "b" has no repeated tag, so it
  // gets no key at all, not an empty list.
  EXPECT_EQ(*tags, (std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}}));
}

}  // namespace
}  // namespace orvane::library
