#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "library/library.h"
#include "library/write_internal.h"
#include "library/write_test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using Files = std::vector<std::string>;

const Context kCtx;

class AddWrites : public ::testing::TestWithParam<Engine> {};

TEST_P(AddWrites, FilesTheArticleAndCommitsExactlyItsPaths) {
  TestLibrary t(true, GetParam());
  TempDir work;
  WriteText(work.path() / "img" / "a.png", "png");
  WriteText(work.path() / "img" / "thumbs" / "b.png", "thumb");

  NewArticle a = MakeArticle("Hello World", "https://example.com/post/1", "Machine Learning");
  a.OriginalURL = "https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv";
  a.CategoryName = "机器学习";
  a.Markdown = "# Hello\n\n中文字数";
  a.SummaryMD = "";
  a.PublishTime = "2024-03-05T10:00:00+08:00";
  a.ImagesDir = (work.path() / "img").string();
  auto added = t.lib->Add(kCtx, a);
  ASSERT_TRUE(added) << added.error().Text();

  const std::string dir = "articles/machine-learning/HelloWorld";
  EXPECT_EQ(added->Directory, dir);
  EXPECT_TRUE(added->HasImages);
  EXPECT_FALSE(added->ID.empty());
  EXPECT_EQ(added->Seq, 1);
  EXPECT_FALSE(added->Commit.empty());
  EXPECT_EQ(added->CommitErr, "");

  fs::path abs = t.root() / dir;
  EXPECT_EQ(ReadText(abs / "article.md"), "# Hello\n\n中文字数\n");
  EXPECT_EQ(ReadText(abs / "summary.md"), "");
  EXPECT_EQ(ReadText(abs / "images" / "thumbs" / "b.png"), "thumb") << "sub-folders of the images survive";
  EXPECT_FALSE(fs::exists(work.path() / "img"));
  auto meta = ReadMeta(abs / "metadata.toml");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Category, "machine-learning");
  EXPECT_EQ(meta->Directory, dir);
  EXPECT_EQ(meta->Date, "2024-03-05");
  EXPECT_EQ(meta->CollectedAt, today());
  EXPECT_EQ(meta->WordCount, 4);
  EXPECT_EQ(meta->FileSizeBytes, static_cast<int64_t>(ReadText(abs / "article.md").size()));
  EXPECT_TRUE(meta->HasImages);
  EXPECT_EQ(meta->OriginalURL, a.OriginalURL);

  Index index = t.Catalogue();
  ASSERT_EQ(index.Len(), 1u);
  EXPECT_EQ(index.EntryAt(0).Directory, dir);
  std::vector<std::pair<std::string, std::string>> keys = {
      {"https://example.com/post/1", dir}, {a.OriginalURL, dir}, {"AbCdEfGhIjKlMnOpQrStUv", dir}};
  EXPECT_EQ(index.URLKeyTargets(), keys);
  EXPECT_EQ(ReadText(t.root() / "articles/machine-learning/.category.toml"),
            "name = \"机器学习\"\ndescription = \"\"\n");

  EXPECT_EQ(t.HeadSubject(), "feat: 收藏 Hello World");
  EXPECT_EQ(t.HeadFiles(), (Files{"articles/machine-learning/.category.toml", dir + "/article.md",
                                  dir + "/images/a.png", dir + "/images/thumbs/b.png", dir + "/metadata.toml",
                                  dir + "/summary.md", "collection_index.json"}));
  auto events = t.Events("library.changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"kind", "add"}, {"id", added->ID}, {"directory", dir}}));
  EXPECT_EQ(t.lib->Search("中文字数", "", 5).value().size(), 1u) << "searchable as soon as Add returns";
  EXPECT_FALSE(fs::exists(t.root() / ".orvane" / "lock"));
}

TEST(AddTest, RefusesKnownLinksAndPicksFreeFolderNames) {
  TestLibrary t(false);
  auto first = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Commit, "");
  EXPECT_EQ(first->CommitErr, "");

  // Either link already filed refuses the article, naming the owner.
  NewArticle dup = MakeArticle("Other", "https://example.com/new");
  dup.OriginalURL = "https://example.com/a";
  auto refused = t.lib->Add(kCtx, dup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDuplicate));
  EXPECT_EQ(refused.error().Text(), "already in library: articles/tech/Same");
  EXPECT_EQ(DuplicateDirectory(refused.error()), "articles/tech/Same");

  // A folder name taken on disk only, or in the catalogue only, is skipped.
  fs::create_directories(t.root() / "articles/tech/Same-2");
  auto third = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/b"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Directory, "articles/tech/Same-3");
  fs::remove_all(t.root() / "articles/tech/Same-3");
  auto fourth = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/c"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Directory, "articles/tech/Same-4");

  // Placeholder links give no keys and are never duplicates; empty names fall back.
  for (int i = 0; i < 2; ++i) {
    NewArticle note = MakeArticle("", "note://typed", "");
    auto added = t.lib->Add(kCtx, note);
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(added->Directory, i == 0 ? "articles/uncategorized/untitled" : "articles/uncategorized/untitled-2");
  }
  EXPECT_EQ(t.Catalogue().URLKeyTargets().size(), 3u);
  EXPECT_EQ(t.Catalogue().Len(), 5u);
}

TEST(AddTest, UsesAnExistingCategoryByNameAndKeepsItsInfo) {
  TestLibrary t(false);
  ASSERT_TRUE(t.lib->SetCategoryInfo(kCtx, "ml", "Machine Learning", "old"));
  NewArticle a = MakeArticle("A", "https://example.com/a", "machine learning");
  a.CategoryName = "new name";
  auto added = t.lib->Add(kCtx, a);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Directory, "articles/ml/A");
  EXPECT_EQ(ReadText(t.root() / "articles/ml/.category.toml"), "name = \"Machine Learning\"\ndescription = \"old\"\n");
}

TEST(MoveDirTest, CopiesWholeTreesAcrossFileSystems) {
  std::string shm = "/dev/shm/library-move-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm.data())) GTEST_SKIP() << "no second file system";
  TempDir target;
  fs::path from = fs::path(shm) / "images";
  WriteText(from / "a.png", std::string(100000, 'x'));
  WriteText(from / "deep" / "er" / "b.png", "b");
  fs::create_directories(from / "empty");

  ASSERT_TRUE(moveDir(from, target.path() / "images"));
  EXPECT_EQ(ReadText(target.path() / "images" / "a.png").size(), 100000u);
  EXPECT_EQ(ReadText(target.path() / "images" / "deep" / "er" / "b.png"), "b");
  EXPECT_TRUE(fs::is_directory(target.path() / "images" / "empty"));
  EXPECT_FALSE(fs::exists(from));

  // A copy that cannot finish leaves the source whole.
  WriteText(from / "c.png", "c");
  fs::path blocked = target.path() / "ro";
  fs::create_directories(blocked);
  ::chmod(blocked.c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_FALSE(moveDir(from, blocked / "images"));
    EXPECT_EQ(ReadText(from / "c.png"), "c");
  }
  ::chmod(blocked.c_str(), 0700);
  fs::remove_all(shm);
}

TEST(UrlKeysTest, KeepsHTTPLinksAndWeChatSlugsOnce) {
  struct Case {
    std::vector<std::string> links;
    std::vector<std::string> keys;
  } cases[] = {
      {{"https://a.com/x", "https://a.com/x"}, {"https://a.com/x"}},
      {{"https://a.com/x", "ftp://a.com/y", ""}, {"https://a.com/x"}},
      {{"HTTP://A.com/x"}, {"HTTP://A.com/x"}},
      {{"https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv"},
       {"https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv", "AbCdEfGhIjKlMnOpQrStUv"}},
      {{"note://x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(urlKeysFor(c.links), c.keys) << c.links[0];
}

// ---- update, delete, alias ----

class ArticleWrites : public ::testing::TestWithParam<Engine> {
 protected:
  // Every write leaves a history the git program reads and checks clean.
  void TearDown() override { ExpectFsckClean(t.root()); }
  void SetUp() override {
    for (auto [title, url, category] : {std::tuple{"One", "https://e.com/1", "tech"}, {"Two", "https://e.com/2", "tech"},
                                        {"Three", "https://e.com/3", "life"}}) {
      auto added = t.lib->Add(kCtx, MakeArticle(title, url, category));
      ASSERT_TRUE(added) << added.error().Text();
      ids.push_back(added->ID);
    }
  }
  TestLibrary t{true, GetParam()};
  std::vector<std::string> ids;
};

TEST_P(ArticleWrites, UpdateOfTagsTouchesOnlyMetadataAndCatalogue) {
  int before = t.Commits();
  auto updated = t.lib->Update(kCtx, ids[0], ArticlePatch{.Tags = std::vector<std::string>{"new"}});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Tags, std::vector<std::string>{"new"});
  EXPECT_EQ(t.Commits(), before + 1);
  EXPECT_EQ(t.HeadSubject(), "chore: 更新 One");
  EXPECT_EQ(t.HeadFiles(), (Files{"articles/tech/One/metadata.toml"})) << "the catalogue came out unchanged";

  // A patch that changes nothing records no commit.
  ASSERT_TRUE(t.lib->Update(kCtx, ids[0], ArticlePatch{}));
  EXPECT_EQ(t.Commits(), before + 1);
  ASSERT_TRUE(t.lib->Update(kCtx, ids[0], ArticlePatch{.Category = "TECH"}));
  EXPECT_TRUE(fs::exists(t.root() / "articles/tech/One")) << "the same category in another case moves nothing";
  EXPECT_FALSE(t.lib->Update(kCtx, "a-nope", ArticlePatch{}));
}

TEST_P(ArticleWrites, UpdateToANewCategoryMovesTheFolder) {
  auto updated = t.lib->Update(kCtx, ids[2], ArticlePatch{.Title = "Three!", .Category = "Deep Work"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Directory, "articles/deep-work/Three");
  EXPECT_EQ(updated->Category, "deep-work");
  EXPECT_EQ(updated->Title, "Three!");
  EXPECT_FALSE(fs::exists(t.root() / "articles/life")) << "the emptied category is removed";
  EXPECT_EQ(ReadText(t.root() / "articles/deep-work/.category.toml"), "name = \"Deep Work\"\ndescription = \"\"\n");
  auto meta = ReadMeta(t.root() / "articles/deep-work/Three/metadata.toml");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Directory, "articles/deep-work/Three");
  EXPECT_EQ(meta->Title, "Three!");
  EXPECT_EQ(t.Catalogue().URLKeyTargets().back(), (std::pair<std::string, std::string>{"https://e.com/3", updated->Directory}));
  EXPECT_EQ(t.HeadSubject(), "chore: 移动 Three! → deep-work");
  EXPECT_EQ(t.HeadFiles(), (Files{"articles/deep-work/.category.toml", "articles/deep-work/Three/article.md",
                                  "articles/deep-work/Three/metadata.toml", "articles/deep-work/Three/summary.md",
                                  "articles/life/Three/article.md", "articles/life/Three/metadata.toml",
                                  "articles/life/Three/summary.md", "collection_index.json"}));
  EXPECT_EQ(t.Events("library.changed").back(), (nlohmann::json{{"kind", "update"}, {"id", ids[2]}}));
}

TEST_P(ArticleWrites, UpdateIntoAnOccupiedNameChangesNothing) {
  fs::create_directories(t.root() / "articles/life/One");
  std::string catalogue = ReadText(t.root() / "collection_index.json");
  std::string meta = ReadText(t.root() / "articles/tech/One/metadata.toml");
  auto updated = t.lib->Update(kCtx, ids[0], ArticlePatch{.Title = "X", .Category = "life"});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(), "目标分类下已存在同名目录：articles/life/One");
  EXPECT_EQ(ReadText(t.root() / "collection_index.json"), catalogue);
  EXPECT_EQ(ReadText(t.root() / "articles/tech/One/metadata.toml"), meta);
}

TEST_P(ArticleWrites, DeleteMovesToTheTrashAndPrunesTheCategory) {
  ASSERT_TRUE(t.lib->Delete(kCtx, ids[2]));
  EXPECT_FALSE(fs::exists(t.root() / "articles/life"));
  std::vector<std::string> trash;
  for (const auto& e : fs::directory_iterator(t.root() / ".orvane/trash")) trash.push_back(e.path().filename().string());
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].size(), 15u + 1 + 5);
  EXPECT_TRUE(trash[0].ends_with("-Three"));
  EXPECT_EQ(t.HeadSubject(), "chore: 删除 Three");
  EXPECT_EQ(t.HeadFiles(), (Files{"articles/life/Three/article.md", "articles/life/Three/metadata.toml",
                                  "articles/life/Three/summary.md", "collection_index.json"}));
  Index index = t.Catalogue();
  EXPECT_EQ(index.Len(), 2u);
  EXPECT_EQ(index.FindByDirectory("articles/life/Three"), -1);
  EXPECT_EQ(index.URLKeyTargets().size(), 2u);
  EXPECT_EQ(t.lib->Search("Three", "", 5).value().size(), 0u);
  EXPECT_FALSE(t.lib->Get(ids[2]));

  // A folder already gone still leaves the catalogue.
  fs::remove_all(t.root() / "articles/tech/Two");
  ASSERT_TRUE(t.lib->Delete(kCtx, ids[1]));
  EXPECT_EQ(t.Catalogue().Len(), 1u);
}

TEST_P(ArticleWrites, AliasFilesTheLinkAndItsSlug) {
  int before = t.Commits();
  ASSERT_TRUE(t.lib->AddURLAlias(kCtx, ids[0], "https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv"));
  auto keys = t.Catalogue().URLKeyTargets();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[4], (std::pair<std::string, std::string>{"AbCdEfGhIjKlMnOpQrStUv", "articles/tech/One"}));
  EXPECT_EQ(t.HeadFiles(), Files{"collection_index.json"});
  EXPECT_EQ(t.Commits(), before + 1);
  EXPECT_EQ(t.lib->LookupKey("AbCdEfGhIjKlMnOpQrStUv")->ID, ids[0]);

  auto bad = t.lib->AddURLAlias(kCtx, ids[0], "not a link");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid url");
}

TEST_P(ArticleWrites, RewriteSummaryAndReadContent) {
  auto fresh = t.lib->RewriteSummary(kCtx, ids[0], "new summary", "新摘要", {});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Summary, "新摘要");
  EXPECT_TRUE(fresh->Tags.empty());
  EXPECT_EQ(t.HeadSubject(), "feat: 重写摘要 One");

  fs::remove(t.root() / "articles/tech/One/summary.md");
  auto content = t.lib->ReadContent(ids[0]);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Markdown, "# One\n\n正文内容\n");
  EXPECT_EQ(content->SummaryMD, "");
  EXPECT_EQ(content->BaseDir, (t.root() / "articles/tech/One").string());
  fs::remove(t.root() / "articles/tech/One/article.md");
  EXPECT_TRUE(t.lib->ReadContent(ids[0]).error().Text().starts_with("read article.md: "));
}

TEST(SweepTest, CleanTempAndPurgeTrashRemoveOnlyOldEntries) {
  TestLibrary t(false);
  fs::path cat = t.root() / "articles" / "tech";
  fs::create_directories(cat / ".tmp-old" / "x");
  fs::create_directories(cat / ".tmp-new");
  fs::create_directories(cat / "Keep" / ".tmp-nested");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(cat / ".tmp-old", old);
  fs::last_write_time(cat / "Keep" / ".tmp-nested", old);
  EXPECT_EQ(t.lib->CleanTemp(std::chrono::hours(1)), 1);
  EXPECT_FALSE(fs::exists(cat / ".tmp-old"));
  EXPECT_TRUE(fs::exists(cat / ".tmp-new"));
  EXPECT_TRUE(fs::exists(cat / "Keep" / ".tmp-nested"));

  auto stamp = [](int daysAgo) {
    std::time_t when = std::time(nullptr) - daysAgo * 86400;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  };
  fs::path trash = t.root() / ".orvane" / "trash";
  for (auto name : {stamp(31) + "-Old", stamp(29) + "-Young", std::string("notatime-000000-X"), std::string("short")}) {
    fs::create_directories(trash / name);
  }
  EXPECT_EQ(t.lib->PurgeTrash(std::chrono::hours(24 * 30)), 1);
  EXPECT_FALSE(fs::exists(trash / (stamp(31) + "-Old")));
  EXPECT_TRUE(fs::exists(trash / (stamp(29) + "-Young")));
  EXPECT_TRUE(fs::exists(trash / "notatime-000000-X"));
}

// ---- two writers ----

TEST(ConcurrentWritesTest, TwoLibrariesOnOneFolderBothLand) {
  TestLibrary a;
  auto second = Open(a.root(), Options{.Git = [] {
                                  config::GitConfig g;
                                  g.autoPush = false;
                                  return g;
                                }});
  ASSERT_TRUE(second);
  std::shared_ptr<Library> b = *second;
  constexpr int kEach = 4;
  auto writer = [&](std::shared_ptr<Library> lib, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto added = lib->Add(kCtx, MakeArticle(prefix + std::to_string(i), "https://e.com/" + prefix + std::to_string(i)));
      EXPECT_TRUE(added) << added.error().Text();
    }
  };
  std::thread ta(writer, a.lib, "a");
  std::thread tb(writer, b, "b");
  ta.join();
  tb.join();
  Index index = a.Catalogue();
  EXPECT_EQ(index.Len(), 2u * kEach);
  EXPECT_EQ(ojson::AsInt(index.Top()->Get("total_count")), 2 * kEach);
  EXPECT_EQ(a.Commits(), 2 * kEach);
  EXPECT_EQ(a.Git("status --porcelain"), "");
  b->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, AddWrites, ::testing::Values(Engine::Program, Engine::InProcess), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, ArticleWrites, ::testing::Values(Engine::Program, Engine::InProcess), EngineName);

}  // namespace
}  // namespace orvane::library
