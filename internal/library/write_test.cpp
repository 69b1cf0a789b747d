#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "library/library.h"
#include "library/test_access.h"
#include "library/write_internal.h"
#include "library/write_test_util.h"
#include "testkit/testkit.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using Files = std::vector<std::string>;

const Context kCtx;

class AddWrites : public ::testing::TestWithParam<Engine> {};

TEST_P(AddWrites, FilesTheArticleAndCommitsExactlyItsPaths) {
  TestLibrary t(true, GetParam());
  TempDir work;
  WriteText(work.Path() / "img" / "a.png", "png");
  WriteText(work.Path() / "img" / "thumbs" / "b.png", "thumb");

  NewArticle a = MakeArticle("Hello World", "https://example.com/post/1", "Machine Learning");
  a.originalURL = "https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv";
  a.categoryName = "机器学习";
  a.markdown = "# Hello\n\n中文字数";
  a.summaryMd = "";
  a.publishTime = "2024-03-05T10:00:00+08:00";
  a.imagesDir = (work.Path() / "img").string();
  auto added = t.lib->Add(kCtx, a);
  ASSERT_TRUE(added) << added.error().Text();

  const std::string dir = "articles/machine-learning/HelloWorld";
  EXPECT_EQ(added->directory, dir);
  EXPECT_TRUE(added->hasImages);
  EXPECT_FALSE(added->id.empty());
  EXPECT_EQ(added->seq, 1);
  EXPECT_FALSE(added->commit.empty());
  EXPECT_EQ(added->commitErr, "");

  fs::path abs = t.Root() / dir;
  EXPECT_EQ(ReadText(abs / "article.md"), "# Hello\n\n中文字数\n");
  EXPECT_EQ(ReadText(abs / "summary.md"), "");
  EXPECT_EQ(ReadText(abs / "images" / "thumbs" / "b.png"), "thumb") << "sub-folders of the images survive";
  EXPECT_FALSE(fs::exists(work.Path() / "img"));
  auto meta = ReadMeta(abs / "metadata.toml");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->category, "machine-learning");
  EXPECT_EQ(meta->directory, dir);
  EXPECT_EQ(meta->date, "2024-03-05");
  EXPECT_EQ(meta->collectedAt, Today());
  EXPECT_EQ(meta->wordCount, 4);
  EXPECT_EQ(meta->fileSizeBytes, static_cast<int64_t>(ReadText(abs / "article.md").size()));
  EXPECT_TRUE(meta->hasImages);
  EXPECT_EQ(meta->originalURL, a.originalURL);

  Index index = t.Catalogue();
  ASSERT_EQ(index.Len(), 1u);
  EXPECT_EQ(index.EntryAt(0).directory, dir);
  std::vector<std::pair<std::string, std::string>> keys = {
      {"https://example.com/post/1", dir}, {a.originalURL, dir}, {"AbCdEfGhIjKlMnOpQrStUv", dir}};
  EXPECT_EQ(index.URLKeyTargets(), keys);
  EXPECT_EQ(ReadText(t.Root() / "articles/machine-learning/.category.toml"),
            "name = \"机器学习\"\ndescription = \"\"\n");

  EXPECT_EQ(t.HeadSubject(), "feat: 收藏 Hello World");
  EXPECT_EQ(t.HeadFiles(), (Files{"articles/machine-learning/.category.toml", dir + "/article.md",
                                  dir + "/images/a.png", dir + "/images/thumbs/b.png", dir + "/metadata.toml",
                                  dir + "/summary.md", "collection_index.json"}));
  auto events = t.Events("library.changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"kind", "add"}, {"id", added->id}, {"directory", dir}}));
  EXPECT_EQ(t.lib->Search("中文字数", "", 5).value().size(), 1u) << "searchable as soon as Add returns";
  EXPECT_FALSE(fs::exists(t.Root() / ".orvane" / "lock"));
}

TEST(AddTest, RefusesKnownLinksAndPicksFreeFolderNames) {
  TestLibrary t(false);
  auto first = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->commit, "");
  EXPECT_EQ(first->commitErr, "");

  // Either link already filed refuses the article, naming the owner.
  NewArticle dup = MakeArticle("Other", "https://example.com/new");
  dup.originalURL = "https://example.com/a";
  auto refused = t.lib->Add(kCtx, dup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDuplicate));
  EXPECT_EQ(refused.error().Text(), "already in library: articles/tech/Same");
  EXPECT_EQ(DuplicateDirectory(refused.error()), "articles/tech/Same");

  // A folder name taken on disk only, or in the catalogue only, is skipped.
  fs::create_directories(t.Root() / "articles/tech/Same-2");
  auto third = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/b"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->directory, "articles/tech/Same-3");
  fs::remove_all(t.Root() / "articles/tech/Same-3");
  auto fourth = t.lib->Add(kCtx, MakeArticle("Same", "https://example.com/c"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->directory, "articles/tech/Same-4");

  // Placeholder links give no keys and are never duplicates; empty names fall back.
  for (int i = 0; i < 2; ++i) {
    NewArticle note = MakeArticle("", "note://typed", "");
    auto added = t.lib->Add(kCtx, note);
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(added->directory,
              i == 0 ? "articles/uncategorized/untitled" : "articles/uncategorized/untitled-2");
  }
  EXPECT_EQ(t.Catalogue().URLKeyTargets().size(), 3u);
  EXPECT_EQ(t.Catalogue().Len(), 5u);
}

// A write keeps the catalogue it wrote for the next one; a catalogue changed on disk in between
// (another tool, a pull) is read again, so its change is neither lost nor overwritten.
TEST(AddTest, AnOutsideChangeOfTheCatalogueBetweenWritesIsKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const std::string& text)> change;
    size_t entries;  // after the second add
  };
  auto retitled = [](std::string text) {
    size_t at = text.find("\"First\"");
    EXPECT_NE(at, std::string::npos);
    text.replace(at, 7, "\"Fir5t\"");  // the same size
    return text;
  };
  const std::vector<Case> cases = {
      {"replaced by another file",
       [&](const fs::path& file, const std::string& text) {
         WriteText(file.string() + ".new", retitled(text));
         fs::rename(file.string() + ".new", file);
       },
       2},
      {"rewritten in place to the same size",
       [&](const fs::path& file, const std::string& text) {
         auto when = fs::last_write_time(file);
         std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << retitled(text);
         // A later write than the add's, even on a file system whose clock steps coarsely.
         fs::last_write_time(file, when + std::chrono::seconds(3));
       },
       2},
      {"removed", [](const fs::path& file, const std::string&) { fs::remove(file); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLibrary t(false);
    ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("First", "https://example.com/1")));
    fs::path file = t.Root() / "collection_index.json";
    c.change(file, ReadText(file));
    auto second = t.lib->Add(kCtx, MakeArticle("Second", "https://example.com/2"));
    ASSERT_TRUE(second) << second.error().Text();
    Index index = t.Catalogue();
    ASSERT_EQ(index.Len(), c.entries);
    if (c.entries == 2) {
      EXPECT_EQ(index.EntryAt(0).title, "Fir5t");
    }
    EXPECT_EQ(index.EntryAt(c.entries - 1).title, "Second");
    // And the write after that starts from the catalogue the second one left.
    ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("Third", "https://example.com/3")));
    EXPECT_EQ(t.Catalogue().Len(), c.entries + 1);
    EXPECT_EQ(t.Catalogue().Marshal(), ReadText(file));
  }
}

TEST(AddTest, WritesAfterTheLibraryLetGoOfWhatItKeptLand) {
  TestLibrary t(false);
  ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("First", "https://example.com/1")));
  EXPECT_FALSE(t.lib->ReleaseIdle(std::chrono::hours(1)));
  EXPECT_TRUE(t.lib->ReleaseIdle(std::chrono::seconds(0)));
  EXPECT_FALSE(t.lib->ReleaseIdle(std::chrono::seconds(0)));  // nothing is kept any more
  // The next write reads the catalogue and the cache's rows again.
  auto second = t.lib->Add(kCtx, MakeArticle("Second", "https://example.com/2"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(t.Catalogue().Len(), 2u);
  EXPECT_EQ(t.Catalogue().Marshal(), ReadText(t.Root() / "collection_index.json"));
  auto all = t.lib->All();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(t.lib->Get(second->id));
}

// A replacement in place plans to move the stored version to the trash and the new one into its
// folder. Cut off after the plan was written and before the first move, the stored version sits
// where the second move would have put the new one: opening again must leave it there.
TEST(AddTest, AReplacementCutOffBeforeItsFirstMoveKeepsTheStoredVersion) {
  TestLibrary t(false);
  auto old = t.lib->Add(kCtx, MakeArticle("Stored", "https://example.com/stored"));
  ASSERT_TRUE(old) << old.error().Text();
  const std::string dir = old->directory;
  const std::string staging = std::filesystem::path(dir).parent_path().generic_string() + "/.tmp-CUT";
  t.lib->Close();
  t.lib.reset();
  const auto root = t.Root();
  std::filesystem::copy_file(root / "collection_index.json", root / ".orvane/journal-catalogue.json");
  const nlohmann::json journal = {
      {"kind", "add"},
      {"had_catalogue", true},
      {"written", false},
      {"files", nlohmann::json::array()},
      {"paths", {dir, "collection_index.json"}},
      {"steps",
       {{{"from", staging}, {"to", staging}, {"created", true}},
        {{"from", dir}, {"to", ".orvane/trash/20240101-000000-stored"}, {"created", false}},
        {{"from", staging}, {"to", dir}, {"created", false}}}}};
  ASSERT_TRUE(WriteFileAtomic(root / ".orvane/journal.json", journal.dump(), 0644));

  t.Reopen();
  ASSERT_TRUE(t.lib);
  EXPECT_TRUE(std::filesystem::exists(root / dir / "article.md"));
  EXPECT_FALSE(std::filesystem::exists(root / staging));
  auto row = t.lib->Get(old->id);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->title, "Stored");
  EXPECT_FALSE(std::filesystem::exists(root / ".orvane/journal.json"));
}

TEST(AddTest, UsesAnExistingCategoryByNameAndKeepsItsInfo) {
  TestLibrary t(false);
  ASSERT_TRUE(t.lib->SetCategoryInfo(kCtx, "ml", "Machine Learning", "old"));
  NewArticle a = MakeArticle("A", "https://example.com/a", "machine learning");
  a.categoryName = "new name";
  auto added = t.lib->Add(kCtx, a);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->directory, "articles/ml/A");
  EXPECT_EQ(ReadText(t.Root() / "articles/ml/.category.toml"),
            "name = \"Machine Learning\"\ndescription = \"old\"\n");
}

TEST(MoveDirTest, CopiesWholeTreesAcrossFileSystems) {
  std::string shm = "/dev/shm/library-move-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm.data())) GTEST_SKIP() << "no second file system";
  TempDir target;
  fs::path from = fs::path(shm) / "images";
  WriteText(from / "a.png", std::string(100000, 'x'));
  WriteText(from / "deep" / "er" / "b.png", "b");
  fs::create_directories(from / "empty");

  ASSERT_TRUE(MoveDir(from, target.Path() / "images"));
  EXPECT_EQ(ReadText(target.Path() / "images" / "a.png").size(), 100000u);
  EXPECT_EQ(ReadText(target.Path() / "images" / "deep" / "er" / "b.png"), "b");
  EXPECT_TRUE(fs::is_directory(target.Path() / "images" / "empty"));
  EXPECT_FALSE(fs::exists(from));

  // A copy that cannot finish leaves the source whole.
  WriteText(from / "c.png", "c");
  fs::path blocked = target.Path() / "ro";
  fs::create_directories(blocked);
  ::chmod(blocked.c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_FALSE(MoveDir(from, blocked / "images"));
    EXPECT_EQ(ReadText(from / "c.png"), "c");
  }
  ::chmod(blocked.c_str(), 0700);
  fs::remove_all(shm);
}

TEST(URLKeysTest, KeepsHTTPLinksAndWeChatSlugsOnce) {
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
  for (const auto& c : cases) EXPECT_EQ(URLKeysFor(c.links), c.keys) << c.links[0];
}

// Notes typed by the user all carry the same placeholder link; their ids come from their folders,
// so an id names one note for good and a repeated delete finds nothing the second time.
TEST(TypedNotesTest, KeepTheirIDsAndARepeatedDeleteRemovesOneNote) {
  TestLibrary t(false);
  std::vector<std::string> ids;
  for (std::string title : {"第一条", "第二条", "第三条"}) {
    NewArticle note = MakeArticle(title, "未知（正文输入）", "thoughts");
    note.originalURL = note.url;
    auto added = t.lib->Add(kCtx, note);
    ASSERT_TRUE(added) << added.error().Text();
    ids.push_back(added->id);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const auto& id : ids)
    EXPECT_EQ(id.find('-'), std::string::npos) << id << " is numbered on a shared base";
  EXPECT_EQ(t.Catalogue().EntryAt(0).url, "未知（正文输入）") << "the catalogue still shows the placeholder";

  ASSERT_TRUE(t.lib->Delete(kCtx, ids[1]));
  auto again = t.lib->Delete(kCtx, ids[1]);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrNotFound)) << again.error().Text();
  for (size_t i : {0u, 2u}) {
    auto left = t.lib->Get(ids[i]);
    ASSERT_TRUE(left) << ids[i];
    EXPECT_EQ(left->title, i == 0 ? "第一条" : "第三条");
  }

  auto report = t.lib->Audit(kCtx);
  ASSERT_TRUE(report) << report.error().Text();
  for (const auto& issue : report->issues) {
    EXPECT_NE(ToText(issue.kind), "duplicate_source") << issue.directory << ": " << issue.message;
    EXPECT_NE(ToText(issue.kind), "url_not_indexed") << issue.directory << ": " << issue.message;
  }
}

// A git killed while it held the index lock leaves the lock behind, and every later commit would
// fail on it. Nobody holds it: it is removed and the write commits. A lock a live process holds
// is left alone; the write then stands but says that its commit failed, and the files wait, shown
// as changed, for the next commit.
TEST(GitIndexLockTest, AStaleLockIsClearedAndAFailedCommitIsNoSuccess) {
  TestLibrary t;
  auto added = t.lib->Add(kCtx, MakeArticle("Locked", "https://e.com/locked"));
  ASSERT_TRUE(added) << added.error().Text();
  const fs::path lock = t.Root() / ".git/index.lock";

  WriteText(lock, "left by a killed git");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  auto updated = t.lib->Update(kCtx, added->id, ArticlePatch{.title = "Unlocked"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(t.HeadSubject(), "chore: 更新 Unlocked");
  EXPECT_EQ(t.Git("status --porcelain"), "");

  {
    std::ofstream held(lock);  // a live process has it open
    held << "busy";
    held.flush();
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    auto busy = t.lib->Update(kCtx, added->id, ArticlePatch{.title = "Busy"});
    ASSERT_FALSE(busy);
    EXPECT_TRUE(IsError(busy.error(), ErrCommitFailed)) << busy.error().Text();
    // One line for the user; git's own words, with the lock's path, are for the log.
    EXPECT_EQ(busy.error().Text(), "已保存，但没能提交到 Git：另一个 Git 操作正在使用这个笔记库");
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(t.lib->Get(added->id).value().title, "Busy") << "the write itself stands";
    EXPECT_EQ(t.HeadSubject(), "chore: 更新 Unlocked");
  }
  fs::remove(lock);
  EXPECT_GT(t.lib->GitStatus(kCtx).dirty, 0) << "the repository shows the uncommitted write";
  ASSERT_TRUE(t.lib->Update(kCtx, added->id, ArticlePatch{.author = "me"}));
  EXPECT_EQ(t.Git("status --porcelain"), "") << "the next commit takes the waiting files along";
}

// Adds that queue behind the write lock share one catalogue write and one commit; each still gets
// its own answer, and the library ends as if they had run one after another.
TEST(QueuedWritesTest, AddsWaitingForTheLockShareOneCommit) {
  constexpr int kAdds = 6;
  TestLibrary t;
  auto queued = [&] { return LibraryTestAccess::QueuedWriters(*t.lib); };
  ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("First", "https://e.com/first")));
  int before = t.Commits();

  std::vector<Result<Added>> answers(kAdds, Fail("not run"));
  std::vector<std::thread> threads;
  {
    WriteLock hold(LibraryTestAccess::Impl(*t.lib));  // every add queues behind this
    for (int i = 0; i < kAdds; ++i) {
      threads.emplace_back([&, i] {
        answers[i] =
            t.lib->Add(kCtx, MakeArticle("Q" + std::to_string(i), "https://e.com/q/" + std::to_string(i),
                                         i % 2 ? "tech" : "life"));
      });
    }
    auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (queued() < kAdds && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(queued(), kAdds);
  }
  for (auto& th : threads) th.join();

  std::set<std::string> ids, commits;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE(a->id.empty());
    EXPECT_EQ(a->commitErr, "");
    ids.insert(a->id);
    commits.insert(a->commit);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kAdds));
  EXPECT_EQ(commits.size(), 1u) << "one commit for the batch";
  EXPECT_EQ(t.Commits(), before + 1);
  EXPECT_TRUE(t.HeadSubject().ends_with(fmt::format(" 等 {} 项", kAdds))) << t.HeadSubject();
  EXPECT_EQ(t.Git("status --porcelain --untracked-files=all"), "");
  EXPECT_EQ(t.Catalogue().Len(), static_cast<size_t>(kAdds + 1));
  auto page = t.lib->List({.limit = 20});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), static_cast<size_t>(kAdds + 1));
  EXPECT_FALSE(fs::exists(t.Root() / ".orvane/journal.json"));
  EXPECT_EQ(t.lib->Search("正文内容", "", 50).value().size(), static_cast<size_t>(kAdds + 1));

  // A duplicate inside the batch is still one.
  std::vector<Result<Added>> twins(2, Fail("not run"));
  threads.clear();
  {
    WriteLock hold(LibraryTestAccess::Impl(*t.lib));
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(
          [&, i] { twins[i] = t.lib->Add(kCtx, MakeArticle("Twin", "https://e.com/twin")); });
    }
    auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (queued() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  EXPECT_NE(twins[0].has_value(), twins[1].has_value());
  for (const auto& r : twins) {
    if (!r) {
      EXPECT_TRUE(IsError(r.error(), ErrDuplicate)) << r.error().Text();
    }
  }
  EXPECT_EQ(t.Git("status --porcelain --untracked-files=all"), "");
}

// An add that finds no other write waiting, while others are announced, keeps its batch open
// for them: the announced add that comes shares its commit; one that goes away without writing,
// or one that does not come in time, lets the batch go out without it. A batch of adds that
// queued behind each other does not wait.
TEST(QueuedWritesTest, AnnouncedAddsShareTheCommitOfTheAddThatWaitedForThem) {
  TestLibrary t;
  ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("First", "https://e.com/first")));
  auto lingering = [&] {
    return testkit::WaitFor([&] { return LibraryTestAccess::BatchWaiters(*t.lib) == 1; });
  };
  auto addInThread = [&](std::string title, Result<Added>& into) {
    return std::thread(
        [&t, &into, title] { into = t.lib->Add(kCtx, MakeArticle(title, "https://e.com/" + title)); });
  };

  // The announced add arrives.
  int before = t.Commits();
  LibraryTestAccess::SetLinger(*t.lib, std::chrono::minutes(5));
  auto soon = t.lib->AnnounceAdd();
  Result<Added> first = Fail("not run");
  std::thread waiting = addInThread("early", first);
  ASSERT_TRUE(lingering());
  NewArticle late = MakeArticle("late", "https://e.com/late");
  late.announced = std::move(soon);
  auto second = t.lib->Add(kCtx, std::move(late));
  waiting.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->commit, second->commit);
  EXPECT_EQ(t.Commits(), before + 1);
  EXPECT_TRUE(t.HeadSubject().ends_with(" 等 2 项")) << t.HeadSubject();

  // The announced job ends without writing.
  LibraryTestAccess::SetLinger(*t.lib, std::chrono::minutes(5));
  soon = t.lib->AnnounceAdd();
  Result<Added> alone = Fail("not run");
  waiting = addInThread("alone", alone);
  ASSERT_TRUE(lingering());
  soon.reset();
  waiting.join();
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(t.Commits(), before + 2);

  // The announced add does not come in time.
  LibraryTestAccess::SetLinger(*t.lib, std::chrono::milliseconds(20));
  soon = t.lib->AnnounceAdd();
  Result<Added> timed = Fail("not run");
  addInThread("timed", timed).join();
  ASSERT_TRUE(timed) << timed.error().Text();
  EXPECT_EQ(t.Commits(), before + 3);

  // Adds that queued behind each other go out together at once, announced adds or not.
  LibraryTestAccess::SetLinger(*t.lib, std::chrono::minutes(5));
  soon = t.lib->AnnounceAdd();
  std::vector<Result<Added>> queued(2, Fail("not run"));
  std::vector<std::thread> threads;
  {
    WriteLock hold(LibraryTestAccess::Impl(*t.lib));
    for (int i = 0; i < 2; ++i) threads.push_back(addInThread("queued" + std::to_string(i), queued[i]));
    ASSERT_TRUE(testkit::WaitFor([&] { return LibraryTestAccess::QueuedWriters(*t.lib) == 2; }));
  }
  bool settled = testkit::WaitFor([&] { return t.Commits() == before + 4; });
  soon.reset();  // lets a batch that waits for it go, so that a failure ends here
  for (auto& th : threads) th.join();
  EXPECT_TRUE(settled) << "the queued adds waited for the announced one";
  for (const auto& r : queued) ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(queued[0]->commit, queued[1]->commit);

  EXPECT_EQ(t.Git("status --porcelain --untracked-files=all"), "");
  EXPECT_EQ(t.Catalogue().Len(), 7u);
  EXPECT_FALSE(fs::exists(t.Root() / ".orvane/journal.json"));
}

// ---- update, delete, alias ----

class ArticleWrites : public ::testing::TestWithParam<Engine> {
 protected:
  // Every write leaves a history the git program reads and checks clean.
  void TearDown() override { ExpectFsckClean(t_.Root()); }
  void SetUp() override {
    for (auto [title, url, category] : {std::tuple{"One", "https://e.com/1", "tech"},
                                        {"Two", "https://e.com/2", "tech"},
                                        {"Three", "https://e.com/3", "life"}}) {
      auto added = t_.lib->Add(kCtx, MakeArticle(title, url, category));
      ASSERT_TRUE(added) << added.error().Text();
      ids_.push_back(added->id);
    }
  }
  TestLibrary t_{true, GetParam()};
  std::vector<std::string> ids_;
};

TEST_P(ArticleWrites, UpdateOfTagsTouchesOnlyMetadataAndCatalogue) {
  int before = t_.Commits();
  auto updated = t_.lib->Update(kCtx, ids_[0], ArticlePatch{.tags = std::vector<std::string>{"new"}});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->tags, std::vector<std::string>{"new"});
  EXPECT_EQ(t_.Commits(), before + 1);
  EXPECT_EQ(t_.HeadSubject(), "chore: 更新 One");
  EXPECT_EQ(t_.HeadFiles(), (Files{"articles/tech/One/metadata.toml"})) << "the catalogue came out unchanged";

  // A patch that changes nothing records no commit.
  ASSERT_TRUE(t_.lib->Update(kCtx, ids_[0], ArticlePatch{}));
  EXPECT_EQ(t_.Commits(), before + 1);
  ASSERT_TRUE(t_.lib->Update(kCtx, ids_[0], ArticlePatch{.category = "TECH"}));
  EXPECT_TRUE(fs::exists(t_.Root() / "articles/tech/One"))
      << "the same category in another case moves nothing";
  EXPECT_FALSE(t_.lib->Update(kCtx, "a-nope", ArticlePatch{}));
}

// The metadata file is written while the catalogue is: when it cannot be, the catalogue already
// in place goes back to what it was with the rest of the write, and the cache follows it.
TEST_P(ArticleWrites, AMetadataFileThatCannotBeWrittenUndoesTheWholeWrite) {
  const fs::path meta = t_.Root() / "articles/tech/One/metadata.toml";
  const std::string kept = ReadText(meta);
  // A folder where the file goes: it cannot be replaced.
  fs::remove(meta);
  fs::create_directory(meta);
  const std::string catalogue = ReadText(t_.Root() / "collection_index.json");
  const int commits = t_.Commits();
  for (const auto& [what, patch] : {std::pair{"retitle", ArticlePatch{.title = "One!"}},
                                    std::pair{"move", ArticlePatch{.category = "life"}},
                                    std::pair{"summary", ArticlePatch{.summary = "s"}}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(t_.lib->Update(kCtx, ids_[0], patch));
    EXPECT_EQ(ReadText(t_.Root() / "collection_index.json"), catalogue);
    EXPECT_TRUE(fs::is_directory(meta));
    EXPECT_FALSE(fs::exists(t_.Root() / "articles/life/One"));
    EXPECT_FALSE(fs::exists(t_.Root() / ".orvane/journal.json"));
    auto row = t_.lib->Get(ids_[0]);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->title, "One");
    EXPECT_EQ(row->category, "tech");
  }
  // The summary is written before the metadata and put back with the rest.
  const std::string summary = ReadText(t_.Root() / "articles/tech/One/summary.md");
  EXPECT_FALSE(t_.lib->RewriteSummary(kCtx, ids_[0], "# s", "s", {}));
  EXPECT_EQ(ReadText(t_.Root() / "articles/tech/One/summary.md"), summary);
  EXPECT_EQ(ReadText(t_.Root() / "collection_index.json"), catalogue);
  EXPECT_EQ(t_.Commits(), commits);
  for (const auto& e : fs::directory_iterator(t_.Root() / "articles/tech/One"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Once the file can be written, the next write lands whole.
  fs::remove(meta);
  WriteText(meta, kept);
  auto updated = t_.lib->Update(kCtx, ids_[0], ArticlePatch{.title = "One!", .category = "life"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->directory, "articles/life/One");
  EXPECT_EQ(t_.Commits(), commits + 1);
  EXPECT_EQ(t_.Git("status --porcelain --untracked-files=all"), "");
}

TEST_P(ArticleWrites, UpdateToANewCategoryMovesTheFolder) {
  auto updated = t_.lib->Update(kCtx, ids_[2], ArticlePatch{.title = "Three!", .category = "Deep Work"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->directory, "articles/deep-work/Three");
  EXPECT_EQ(updated->category, "deep-work");
  EXPECT_EQ(updated->title, "Three!");
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/life")) << "the emptied category is removed";
  EXPECT_EQ(ReadText(t_.Root() / "articles/deep-work/.category.toml"),
            "name = \"Deep Work\"\ndescription = \"\"\n");
  auto meta = ReadMeta(t_.Root() / "articles/deep-work/Three/metadata.toml");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->directory, "articles/deep-work/Three");
  EXPECT_EQ(meta->title, "Three!");
  EXPECT_EQ(t_.Catalogue().URLKeyTargets().back(),
            (std::pair<std::string, std::string>{"https://e.com/3", updated->directory}));
  EXPECT_EQ(t_.HeadSubject(), "chore: 移动 Three! → deep-work");
  EXPECT_EQ(t_.HeadFiles(),
            (Files{"articles/deep-work/.category.toml", "articles/deep-work/Three/article.md",
                   "articles/deep-work/Three/metadata.toml", "articles/deep-work/Three/summary.md",
                   "articles/life/Three/article.md", "articles/life/Three/metadata.toml",
                   "articles/life/Three/summary.md", "collection_index.json"}));
  EXPECT_EQ(t_.Events("library.changed").back(), (nlohmann::json{{"kind", "update"}, {"id", ids_[2]}}));
}

// With a catalogue large enough for git to take its blob from the bytes as they are written, an
// edit commits while its catalogue goes out (with the git program): whichever way, the commit
// holds what the edit wrote, and git finds the files as it staged them.
TEST_P(ArticleWrites, EditsOfALargeCatalogueCommitWhatTheyWrote) {
  ASSERT_TRUE(t_.lib->Update(kCtx, ids_[1], ArticlePatch{.summary = std::string(3 << 19, 's')}));
  ASSERT_GT(fs::file_size(t_.Root() / "collection_index.json"), 1u << 20);
  const std::vector<std::tuple<std::string_view, ArticlePatch, std::string_view>> edits = {
      {"retitle", ArticlePatch{.title = "One!"}, "chore: 更新 One!"},
      {"tags", ArticlePatch{.tags = std::vector<std::string>{"t"}}, "chore: 更新 One!"},
      {"move", ArticlePatch{.category = "life"}, "chore: 移动 One! → life"},
      // Its category's name file is written after the catalogue.
      {"move to a new category", ArticlePatch{.category = "Deep Work"}, "chore: 移动 One! → deep-work"},
  };
  for (const auto& [what, patch, subject] : edits) {
    SCOPED_TRACE(what);
    int before = t_.Commits();
    auto updated = t_.lib->Update(kCtx, ids_[0], patch);
    ASSERT_TRUE(updated) << updated.error().Text();
    EXPECT_EQ(t_.Commits(), before + 1);
    EXPECT_EQ(t_.HeadSubject(), subject);
    EXPECT_EQ(t_.Git("rev-parse HEAD:collection_index.json"), t_.Git("hash-object collection_index.json"));
    // The git program's index holds the files' stamps as placed: git need not read them again.
    if (GetParam() == Engine::Program) {
      EXPECT_EQ(t_.Git("diff-files --name-only"), "");
    }
    EXPECT_EQ(t_.Git("status --porcelain --untracked-files=all"), "");
  }
  EXPECT_EQ(t_.Git("show HEAD:articles/deep-work/.category.toml"),
            "name = \"Deep Work\"\ndescription = \"\"\n");
}

// A move onto a folder name the category has already (on disk or in the catalogue) takes the
// next free name, as a category merge does; what holds the name stays as it is.
TEST_P(ArticleWrites, UpdateIntoAnOccupiedNameTakesTheNextFreeName) {
  fs::create_directories(t_.Root() / "articles/life/One");
  WriteText(t_.Root() / "articles/life/One/stray.txt", "not ours");
  auto updated = t_.lib->Update(kCtx, ids_[0], ArticlePatch{.title = "X", .category = "life"});
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->directory, "articles/life/One-2");
  EXPECT_EQ(ReadMeta(t_.Root() / "articles/life/One-2/metadata.toml")->directory, "articles/life/One-2");
  EXPECT_EQ(ReadText(t_.Root() / "articles/life/One/stray.txt"), "not ours");
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/tech/One"));
  ASSERT_TRUE(t_.lib->Update(kCtx, updated->id, ArticlePatch{.category = "tech"}).has_value());
  auto back = t_.lib->Update(kCtx, updated->id, ArticlePatch{.category = "life"});
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->directory, "articles/life/One-2");
}

// Folders of one name in two categories (typed notes) may be deleted within one second: the
// second takes the next free name in the trash, never fails or lands in the first.
TEST_P(ArticleWrites, DeletesOfOneFolderNameInOneSecondBothReachTheTrash) {
  fs::path trash = t_.Root() / ".orvane" / "trash";
  std::time_t now = std::time(nullptr);
  for (int s = 0; s < 120; ++s) {
    std::time_t when = now + s;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    fs::create_directories(trash / (std::string(buf) + "-Three"));
  }
  ASSERT_TRUE(t_.lib->Delete(kCtx, ids_[2]));
  int moved = 0;
  for (const auto& e : fs::directory_iterator(trash)) {
    if (e.path().filename().string().ends_with("-Three-2")) {
      ++moved;
      EXPECT_TRUE(fs::exists(e.path() / "article.md"));
    }
  }
  EXPECT_EQ(moved, 1);
}

TEST_P(ArticleWrites, UpdatesOfAnArticleWhoseFolderWasRemovedFindNothing) {
  fs::remove_all(t_.Root() / "articles/tech/One");
  std::string catalogue = ReadText(t_.Root() / "collection_index.json");
  auto updated = t_.lib->Update(kCtx, ids_[0], ArticlePatch{.title = "X"});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(IsError(updated.error(), ErrNotFound)) << updated.error().Text();
  auto moved = t_.lib->Update(kCtx, ids_[0], ArticlePatch{.category = "life"});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsError(moved.error(), ErrNotFound)) << moved.error().Text();
  auto rewritten = t_.lib->RewriteSummary(kCtx, ids_[0], "new", "new", {});
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(IsError(rewritten.error(), ErrNotFound)) << rewritten.error().Text();
  EXPECT_EQ(ReadText(t_.Root() / "collection_index.json"), catalogue);
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/tech/One"));
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/life/One"));
}

TEST_P(ArticleWrites, DeleteMovesToTheTrashAndPrunesTheCategory) {
  ASSERT_TRUE(t_.lib->Delete(kCtx, ids_[2]));
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/life"));
  std::vector<std::string> trash;
  for (const auto& e : fs::directory_iterator(t_.Root() / ".orvane/trash"))
    trash.push_back(e.path().filename().string());
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].size(), 15u + 1 + 5);
  EXPECT_TRUE(trash[0].ends_with("-Three"));
  EXPECT_EQ(t_.HeadSubject(), "chore: 删除 Three");
  EXPECT_EQ(t_.HeadFiles(), (Files{"articles/life/Three/article.md", "articles/life/Three/metadata.toml",
                                   "articles/life/Three/summary.md", "collection_index.json"}));
  Index index = t_.Catalogue();
  EXPECT_EQ(index.Len(), 2u);
  EXPECT_EQ(index.FindByDirectory("articles/life/Three"), -1);
  EXPECT_EQ(index.URLKeyTargets().size(), 2u);
  EXPECT_EQ(t_.lib->Search("Three", "", 5).value().size(), 0u);
  EXPECT_FALSE(t_.lib->Get(ids_[2]));

  // A folder already gone still leaves the catalogue.
  fs::remove_all(t_.Root() / "articles/tech/Two");
  ASSERT_TRUE(t_.lib->Delete(kCtx, ids_[1]));
  EXPECT_EQ(t_.Catalogue().Len(), 1u);
}

// A replacement takes the stored version's place in one write and one commit: its number, its
// folder (while the category stays), its links; the stored version goes to the trash, and a
// restore brings it back the same way, with its folder's history going on.
TEST_P(ArticleWrites, AReplacementKeepsTheNumberAndARestoreBringsTheOldVersionBack) {
  ASSERT_TRUE(t_.lib->AddURLAlias(kCtx, ids_[1], "https://e.org/two-alias"));
  const ArticleRef two = *t_.lib->Get(ids_[1]);
  const std::string oldText = ReadText(t_.Root() / two.directory / "article.md");
  struct Case {
    std::string name;
    std::string category;
    std::string folders;  // where the new version goes: the old folder, or one under this
  } cases[] = {
      {"same category", "tech", "articles/tech/Two"},
      {"another category", "life", "articles/life/"},
  };
  for (const auto& c : cases) {
    int before = t_.Commits();
    NewArticle a = MakeArticle("Two v2", two.url, c.category);
    a.replaces = two.directory;
    auto added = t_.lib->Add(kCtx, a);
    ASSERT_TRUE(added) << c.name << ": " << added.error().Text();
    EXPECT_EQ(added->seq, two.seq) << c.name;
    EXPECT_EQ(added->id, two.id) << c.name;
    if (c.folders.ends_with('/'))
      EXPECT_TRUE(added->directory.starts_with(c.folders)) << added->directory;
    else
      EXPECT_EQ(added->directory, c.folders) << c.name;
    ASSERT_TRUE(added->replaced.starts_with(".orvane/trash/")) << added->replaced;
    EXPECT_EQ(ReadText(t_.Root() / added->replaced / "article.md"), oldText);
    EXPECT_EQ(t_.Commits(), before + 1) << c.name;
    EXPECT_EQ(t_.HeadSubject(), "chore: 更新 Two v2") << c.name;
    EXPECT_EQ(t_.Catalogue().Len(), 3u) << c.name;
    EXPECT_EQ(t_.lib->LookupURL("https://e.org/two-alias")->directory, added->directory) << c.name;
    EXPECT_EQ(t_.lib->GetBySeq(3)->id, ids_[2]) << c.name << ": the later numbers stay";
    EXPECT_EQ(t_.Git("status --porcelain --untracked-files=all"), "") << c.name;

    auto restored = t_.lib->RestoreReplaced(kCtx, added->id, added->replaced);
    ASSERT_TRUE(restored) << c.name << ": " << restored.error().Text();
    EXPECT_EQ(restored->title, "Two");
    EXPECT_EQ(restored->seq, two.seq);
    EXPECT_EQ(restored->directory, two.directory);
    EXPECT_EQ(restored->collectedAt, two.collectedAt);
    EXPECT_EQ(ReadText(t_.Root() / two.directory / "article.md"), oldText);
    EXPECT_EQ(t_.lib->LookupURL(two.url)->directory, two.directory);
    EXPECT_EQ(t_.lib->LookupURL("https://e.org/two-alias")->directory, two.directory);
    EXPECT_FALSE(fs::exists(t_.Root() / added->replaced));
    EXPECT_EQ(t_.Commits(), before + 2) << c.name;
    EXPECT_EQ(t_.HeadSubject(), "chore: 恢复 Two");
    EXPECT_EQ(t_.Catalogue().Len(), 3u) << c.name;
    EXPECT_EQ(t_.Git("status --porcelain --untracked-files=all"), "") << c.name;
    // The version is back once: its place in the trash is empty now.
    auto again = t_.lib->RestoreReplaced(kCtx, restored->id, added->replaced);
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsError(again.error(), ErrNotFound)) << again.error().Text();
  }
  // The folder's history runs on through both round trips.
  EXPECT_EQ(TestLibrary::Lines(t_.Git("log --format=%s -- " + two.directory + "/article.md")).size(), 5u);
  // Only a folder of the trash comes back.
  auto outside = t_.lib->RestoreReplaced(kCtx, ids_[1], "articles/tech/One");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(IsError(outside.error(), ErrNotFound)) << outside.error().Text();
}

// Two re-collects of one article at once queue behind one another and share one write: the later
// one replaces the earlier one's version, the number stays, and each older version is in the trash.
TEST_P(ArticleWrites, TwoReplacementsOfOneArticleAtOnceKeepItsNumber) {
  const ArticleRef two = *t_.lib->Get(ids_[1]);
  std::vector<Result<Added>> added(2, Fail("not run"));
  std::vector<std::thread> threads;
  {
    WriteLock hold(LibraryTestAccess::Impl(*t_.lib));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        NewArticle a = MakeArticle("Two v" + std::to_string(i + 2), two.url);
        a.replaces = two.directory;
        added[static_cast<size_t>(i)] = t_.lib->Add(kCtx, a);
      });
    ASSERT_TRUE(testkit::WaitFor([&] { return LibraryTestAccess::QueuedWriters(*t_.lib) == 2; }));
  }
  for (auto& th : threads) th.join();
  std::set<std::string> trashed;
  for (const auto& r : added) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->seq, two.seq);
    EXPECT_EQ(r->directory, two.directory);
    trashed.insert(r->replaced);
  }
  EXPECT_EQ(trashed.size(), 2u);
  EXPECT_EQ(t_.Catalogue().Len(), 3u);
  EXPECT_EQ(t_.lib->GetStats()->total, 3);
  EXPECT_EQ(t_.lib->GetBySeq(two.seq)->directory, two.directory);
  EXPECT_EQ(t_.Git("status --porcelain --untracked-files=all"), "");
}

TEST_P(ArticleWrites, AliasFilesTheLinkAndItsSlug) {
  int before = t_.Commits();
  ASSERT_TRUE(t_.lib->AddURLAlias(kCtx, ids_[0], "https://mp.weixin.qq.com/s/AbCdEfGhIjKlMnOpQrStUv"));
  auto keys = t_.Catalogue().URLKeyTargets();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[4], (std::pair<std::string, std::string>{"AbCdEfGhIjKlMnOpQrStUv", "articles/tech/One"}));
  EXPECT_EQ(t_.HeadFiles(), Files{"collection_index.json"});
  EXPECT_EQ(t_.Commits(), before + 1);
  EXPECT_EQ(t_.lib->LookupKey("AbCdEfGhIjKlMnOpQrStUv")->id, ids_[0]);

  auto bad = t_.lib->AddURLAlias(kCtx, ids_[0], "not a link");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid url");
}

TEST_P(ArticleWrites, RewriteSummaryAndReadContent) {
  auto fresh = t_.lib->RewriteSummary(kCtx, ids_[0], "new summary", "新摘要", {});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->summary, "新摘要");
  EXPECT_TRUE(fresh->tags.empty());
  EXPECT_EQ(t_.HeadSubject(), "feat: 重写摘要 One");

  fs::remove(t_.Root() / "articles/tech/One/summary.md");
  auto content = t_.lib->ReadContent(ids_[0]);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->markdown, "# One\n\n正文内容\n");
  EXPECT_EQ(content->summaryMd, "");
  EXPECT_EQ(content->baseDir, (t_.Root() / "articles/tech/One").string());
  fs::remove(t_.Root() / "articles/tech/One/article.md");
  EXPECT_TRUE(t_.lib->ReadContent(ids_[0]).error().Text().starts_with("read article.md: "));
}

TEST(SweepTest, CleanTempAndPurgeTrashRemoveOnlyOldEntries) {
  TestLibrary t(false);
  fs::path cat = t.Root() / "articles" / "tech";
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
  fs::path trash = t.Root() / ".orvane" / "trash";
  for (auto name :
       {stamp(31) + "-Old", stamp(29) + "-Young", std::string("notatime-000000-X"), std::string("short")}) {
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
  auto second = Open(a.Root(), Options{.git = [] {
                       config::GitConfig g;
                       g.autoPush = false;
                       return g;
                     }});
  ASSERT_TRUE(second);
  std::shared_ptr<Library> b = *second;
  constexpr int kEach = 4;
  auto writer = [&](std::shared_ptr<Library> lib, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto added = lib->Add(
          kCtx, MakeArticle(prefix + std::to_string(i), "https://e.com/" + prefix + std::to_string(i)));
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

// The tag vocabulary, each category's common tags and the articles of a title are kept in step
// with the writes rather than counted per question: after every kind of write, and after a write
// by another library on the same folder, they are what a count over every article gives.
TEST(TalliesTest, TagsAndTitlesFollowEveryWrite) {
  TestLibrary t(false);
  auto counted = [&] {
    std::map<std::string, int64_t> all;
    std::map<std::string, std::map<std::string, int64_t>> byCategory;
    const auto articles = t.lib->All().value();
    for (const auto& a : articles)
      for (const auto& tag : a.tags) {
        std::string trimmed(utf8::TrimSpace(tag));
        if (trimmed.empty()) continue;
        ++all[trimmed];
        ++byCategory[a.category][trimmed];
      }
    return std::pair{all, byCategory};
  };
  auto check = [&](const std::string& step) {
    auto [all, byCategory] = counted();
    // Most used first, equal uses by tag; a limit keeps the first ones.
    std::vector<std::pair<int64_t, std::string>> ranked;
    for (const auto& [tag, n] : all) ranked.emplace_back(-n, tag);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::pair<int64_t, std::string>> vocabulary;
    for (const auto& b : t.lib->TagVocabulary(0)) vocabulary.emplace_back(-b.count, b.key);
    EXPECT_EQ(vocabulary, ranked) << step;
    auto firstTwo = t.lib->TagVocabulary(2);
    EXPECT_EQ(firstTwo.size(), std::min<size_t>(2, ranked.size())) << step;
    for (size_t i = 0; i < firstTwo.size(); ++i) EXPECT_EQ(firstTwo[i].key, ranked[i].second) << step;
    auto top = t.lib->CategoryTopTags(5);
    ASSERT_TRUE(top) << step;
    for (const auto& [category, tags] : byCategory) {
      std::set<std::string> common;
      for (const auto& [tag, n] : tags)
        if (n >= 2) common.insert(tag);
      auto it = top->find(category);
      std::set<std::string> got;
      if (it != top->end()) got.insert(it->second.begin(), it->second.end());
      EXPECT_EQ(got, common) << step << " " << category;
    }
    // Every title finds exactly the articles bearing it (in another letter case too).
    const auto articles = t.lib->All().value();
    std::map<std::string, int64_t> perCategory;
    for (const auto& a : articles) ++perCategory[a.category];
    const auto categories = t.lib->Categories().value();
    for (const auto& c : categories) {
      EXPECT_EQ(c.count, perCategory[c.id]) << step << " " << c.id;
      perCategory.erase(c.id);
    }
    EXPECT_TRUE(perCategory.empty()) << step;
    for (const auto& a : articles) {
      std::set<std::string> same, found;
      for (const auto& b : articles)
        if (textutil::Fold(b.title) == textutil::Fold(a.title)) same.insert(b.id);
      for (const auto& s : t.lib->FindSimilar(textutil::runes::Upper(a.title), a.author, ""))
        found.insert(s.article.id);
      EXPECT_EQ(found, same) << step << " " << a.title;
    }
  };

  auto add = [&](std::string title, std::string category, std::vector<std::string> tags,
                 std::string author = "") {
    NewArticle n = MakeArticle(title,
                               "https://e.com/" + std::to_string(std::hash<std::string>{}(title + category)) +
                                   std::to_string(t.lib->All().value().size()),
                               category);
    n.tags = std::move(tags);
    n.author = std::move(author);
    auto added = t.lib->Add(kCtx, n);
    EXPECT_TRUE(added) << added.error().Text();
    return added ? added->id : std::string();
  };
  check("empty");
  std::string one = add("Alpha", "tech", {"go", "db", " go "});
  std::string two = add("alpha", "tech", {"go"}, "Ann");
  std::string three = add("Beta", "life", {"db", "walk"});
  add("Gamma", "life", {"walk", "go"});
  check("adds");
  ASSERT_TRUE(t.lib->Update(kCtx, one, ArticlePatch{.tags = std::vector<std::string>{"rust", "db"}}));
  check("retag");
  ASSERT_TRUE(t.lib->Update(kCtx, two, ArticlePatch{.title = "Beta"}));
  check("rename");
  auto moved = t.lib->Update(kCtx, three, ArticlePatch{.category = "tech"});
  ASSERT_TRUE(moved);
  check("move");
  ASSERT_TRUE(t.lib->Delete(kCtx, moved->id));
  check("delete");
  ASSERT_TRUE(t.lib->MergeCategory(kCtx, "life", "tech"));
  check("merge");

  // Another library writes the folder: this one counts again once it sees the change.
  auto second = Open(t.Root(), Options{.git = [] {
                       config::GitConfig g;
                       g.enabled = false;
                       return g;
                     }});
  ASSERT_TRUE(second);
  NewArticle outside = MakeArticle("Delta", "https://e.com/outside", "tech");
  outside.tags = {"outside", "go"};
  ASSERT_TRUE((*second)->Add(kCtx, outside));
  (*second)->Close();
  ASSERT_TRUE(t.lib->Refresh());
  check("outside");
}

INSTANTIATE_TEST_SUITE_P(Engines, AddWrites, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, ArticleWrites, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
