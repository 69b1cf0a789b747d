// Library sync against real repositories: a bare remote on local disk, the library's own clone
// and a second clone playing the other computer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "gitx/backend.h"
#include "library/git_test_util.h"
#include "library/library.h"
#include "library/test_access.h"
#include "testkit/testkit.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events the library published, with a wait for one that has not come yet.
class Events {
 public:
  void Add(std::string_view name, const nlohmann::json& data) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::string(name), data);
    cv_.notify_all();
  }
  // True once an event with this name and "state" arrived (the wait only bounds a broken test).
  bool WaitState(const std::string& name, const std::string& state, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kPatience, [&] { return Count(name, state) >= times; });
  }
  std::vector<std::string> States(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, d] : seen_) {
      if (n == name) out.push_back(d.value("state", ""));
    }
    return out;
  }
  // The data of the first event with this name and "state"; null when none arrived.
  nlohmann::json First(const std::string& name, const std::string& state) {
    std::lock_guard lock(mu_);
    for (const auto& [n, d] : seen_) {
      if (n == name && d.value("state", "") == state) return d;
    }
    return nullptr;
  }

 private:
  int Count(const std::string& name, const std::string& state) const {
    int n = 0;
    for (const auto& [nm, d] : seen_) n += nm == name && d.value("state", "") == state;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

// Removes every lock file under dir.
void RemoveLockFiles(const fs::path& dir) {
  std::vector<fs::path> locks;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock") locks.push_back(it->path());
  }
  for (const auto& lock : locks) fs::remove(lock, ec);
}

TestEntry Article(const std::string& dir, const std::string& title, const std::string& collected) {
  return TestEntry{.title = title,
                   .url = "https://example.com/" + dir,
                   .category = "tech",
                   .dir = "articles/tech/" + dir,
                   .collected = collected};
}

class SyncTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.Path());
    mine_ = remote_->Clone("mine");
    theirs_ = remote_->Clone("theirs");
    remoteURL_ = remote_->Bare().string();
  }

  Options Opts(bool autoPush = false) {
    Options o{.log = logx::Log(log_),
              .onEvent = [this](std::string_view n, const nlohmann::json& d) { events_.Add(n, d); },
              .git = [autoPush] { return config::GitConfig{.autoPush = autoPush}; },
              .resolve = resolver_,
              .timings = {.pushRetry1 = 10ms, .pushRetry2 = 10ms}};
    UseEngine(o, GetParam(), [this] { return RemoteURL(); });
    return o;
  }
  // What plain git reports as changed: both engines keep git's index in step with HEAD.
  std::string Porcelain(const fs::path& dir) { return Git(dir, {"status", "--porcelain"}); }
  std::string RemoteURL() {
    std::lock_guard lock(urlMu_);
    return remoteURL_;
  }
  // Points our clone at another remote (empty: none), for whichever engine runs.
  void SetRemote(const std::string& url) {
    if (url.empty())
      Git(mine_, {"remote", "remove", "origin"});
    else
      Git(mine_, {"remote", "set-url", "origin", url});
    std::lock_guard lock(urlMu_);
    remoteURL_ = url;
  }
  std::shared_ptr<Library> OpenMine(Options opts) {
    auto lib = Open(mine_, std::move(opts));
    EXPECT_TRUE(lib.has_value()) << lib.error().Text();
    return *lib;
  }
  std::shared_ptr<Library> OpenMine() { return OpenMine(Opts()); }

  // The other computer commits and pushes.
  void TheirsPush(const std::string& message) {
    CommitAll(theirs_, message);
    Git(theirs_, {"push", "-q", "origin", "main"});
  }
  std::string RemoteHead() { return Git(remote_->Bare(), {"rev-parse", "main"}); }
  std::string Head(const fs::path& dir) { return Git(dir, {"rev-parse", "HEAD"}); }
  void SameFieldChangedOnBothSides(const std::string& strategy);
  void RenamesOfOneCategoryApart(const std::string& answer);
  void EditsOfArticlesTheOtherSideMovedOrDeleted(bool editorFirst);
  void NoteDeletedThereAndTypedAgain(bool moverMerges);
  // A note typed as text (the placeholder link, the folder named after its first line); its folder.
  std::string AddNote(Library& lib, const std::string& text, const std::string& category = "thoughts") {
    std::string first = text.substr(0, text.find('\n'));
    auto added = lib.Add(ctx_, {.title = first,
                                .source = "text",
                                .url = "未知（正文输入）",
                                .originalURL = "未知（正文输入）",
                                .category = category,
                                .markdown = text,
                                .summaryMd = first + "\n",
                                .summary = first});
    EXPECT_TRUE(added.has_value()) << added.error().Text();
    return added.has_value() ? added->directory : std::string();
  }
  std::string IDOf(Library& lib, const std::string& dir) {
    for (const auto& a : lib.All().value_or(std::vector<ArticleRef>{})) {
      if (a.directory == dir) return a.id;
    }
    return "";
  }

  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  fs::path mine_, theirs_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  Events events_;
  Resolver resolver_;
  std::mutex urlMu_;
  std::string remoteURL_;
  Context ctx_;
};

// ---- commits and settings ----

TEST_P(SyncTest, CommitTakesExactlyTheGivenPathsLiterally) {
  auto lib = OpenMine();
  WriteText(mine_ / "articles/tech/Py[2024]tips/article.md", "brackets\n");
  WriteText(mine_ / "articles/tech/Py2tips/article.md", "would match the pattern\n");
  auto id = lib->GitCommit(ctx_, {"articles/tech/Py[2024]tips"}, "feat: 收藏 Py tips");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, Git(mine_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(Git(mine_, {"show", "--name-only", "--format=%s", "HEAD"}),
            "feat: 收藏 Py tips\n\narticles/tech/Py[2024]tips/article.md");
  EXPECT_EQ(Porcelain(mine_), "?? articles/tech/Py2tips/");

  auto again = lib->GitCommit(ctx_, {"articles/tech/Py[2024]tips"}, "nothing changed");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "");
  ExpectFsckClean(mine_);
}

TEST_P(SyncTest, NoCommitWhenGitIsOffOrTheFolderIsNoRepository) {
  struct Case {
    const char* name;
    bool enabled;
    bool repo;
  } cases[] = {{"git off", false, true}, {"no repository", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = c.repo ? mine_ : tmp_.Path() / "plain";
    auto opts = Opts();
    opts.git = [&] { return config::GitConfig{.enabled = c.enabled}; };
    auto lib = Open(root, opts);
    ASSERT_TRUE(lib.has_value());
    WriteText(root / "articles/x/y/article.md", "text\n");
    auto id = (*lib)->GitCommit(ctx_, {"articles/x/y"}, "msg");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "");
    (*lib)->Close();
  }
  EXPECT_EQ(Git(mine_, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_P(SyncTest, SettingsFillTheirDefaults) {
  struct Case {
    config::GitConfig given;
    std::string remote;
    std::string tmpl;
  } cases[] = {
      {{.remote = "", .commitTemplate = ""}, "origin", "feat: 收藏 {title}"},
      {{.remote = "-x", .commitTemplate = "add {title}"}, "origin", "add {title}"},
      {{.remote = "backup"}, "backup", "feat: 收藏 {title}"},
  };
  for (const auto& c : cases) {
    auto opts = Opts();
    opts.git = [&] { return c.given; };
    auto lib = OpenMine(opts);
    EXPECT_EQ(LibraryTestAccess::GitSettings(*lib).remote, c.remote);
    EXPECT_EQ(LibraryTestAccess::GitSettings(*lib).commitTemplate, c.tmpl);
    EXPECT_EQ(LibraryTestAccess::GitxSettings(*lib).remote, c.remote);
    lib->Close();
  }
  auto bare = Open(tmp_.Path() / "bare-settings", {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(LibraryTestAccess::GitSettings(**bare).enabled);
  EXPECT_TRUE(LibraryTestAccess::GitSettings(**bare).autoPush);
}

TEST_P(SyncTest, StatusOfAFolderThatIsNoRepository) {
  auto lib = Open(tmp_.Path() / "plain", Opts());
  ASSERT_TRUE(lib.has_value());
  SetRemote("");
  auto st = (*lib)->GitStatus(ctx_);
  EXPECT_FALSE(st.isRepo);
  EXPECT_EQ(st.branch, "");
  EXPECT_EQ(st.remoteURL, "");
  EXPECT_EQ(st.ahead + st.behind + st.dirty, 0);
  EXPECT_EQ(st.push.state, PushStatus::Idle);
  EXPECT_EQ(st.sync.state, SyncStatus::Idle);
  EXPECT_EQ(st.engine, EngineKind(GetParam()));
  nlohmann::json j = st;
  EXPECT_EQ(j["sync"]["conflicts"], nlohmann::json::array());

  ASSERT_TRUE((*lib)->GitInit(ctx_).has_value());
  EXPECT_TRUE((*lib)->GitStatus(ctx_).isRepo);
  EXPECT_NE(ReadText(tmp_.Path() / "plain/.git/info/exclude").find(".orvane/\n"), std::string::npos);
  ASSERT_TRUE((*lib)->GitInit(ctx_).has_value());  // already one: nothing changes

  // Every image is on disk here: nothing to download, for any article.
  EXPECT_EQ((*lib)->EnsureAssets(ctx_, "no-such-article").value_or(-1), 0);
  EXPECT_TRUE((*lib)->EnsureAsset(ctx_, "articles/a/b", "images/1.png").has_value());
}

TEST_P(SyncTest, HistoryListsCommitsAndMarksMerges) {
  // More commits than a default page and fewer than the largest, so every limit shows.
  for (int i = 1; i <= 34; ++i) Git(mine_, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  auto lib = OpenMine();
  struct Case {
    int asked;
    size_t listed;
  } cases[] = {{0, 30}, {-5, 30}, {500, 30}, {7, 7}, {200, 35}};
  for (const auto& c : cases) {
    auto log = lib->GitLog(ctx_, c.asked);
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->size(), c.listed) << c.asked;
    EXPECT_EQ(log->front().subject, "c34");
    EXPECT_EQ(log->front().shortHash.size(), 7u);
    EXPECT_FALSE(log->front().merge);
  }
  EXPECT_EQ(lib->GitLog(ctx_, 200)->back().subject, "init");
}

// ---- sync runs ----

TEST_P(SyncTest, FastForwardsRemoteCommitsAndRefreshesTheCache) {
  auto lib = OpenMine();
  for (int i = 1; i <= 3; ++i) {
    WriteCatalogue(theirs_, {Article("a" + std::to_string(i), "Title " + std::to_string(i),
                                     "2024-02-0" + std::to_string(i))});
    TheirsPush("remote " + std::to_string(i));
  }
  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.pulled);
  EXPECT_FALSE(res.merged);
  EXPECT_EQ(res.note, "已拉取云端的 3 个新提交");
  EXPECT_EQ(Head(mine_), RemoteHead());
  EXPECT_TRUE(lib->GetByDirectory("articles/tech/a3").has_value());
  EXPECT_EQ(lib->SyncState().state, SyncStatus::Ok);
  EXPECT_EQ(lib->SyncState().note, "已拉取云端的 3 个新提交");

  auto run2 = lib->GitSync(ctx_);
  const auto& again = run2.ValueOrPartial();
  ASSERT_TRUE(run2.has_value());
  EXPECT_EQ(again.note, "已是最新");
}

TEST_P(SyncTest, PushesLocalCommits) {
  auto lib = OpenMine();
  WriteText(mine_ / "articles/tech/x/article.md", "mine\n");
  ASSERT_TRUE(lib->GitCommit(ctx_, {"articles/tech/x"}, "feat: 收藏 x").has_value());
  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.pushed);
  EXPECT_EQ(res.note, "已推送到云端");
  EXPECT_EQ(RemoteHead(), Head(mine_));
  EXPECT_EQ(events_.States("git.sync"),
            (std::vector<std::string>{"syncing", "syncing", "ok"}));  // fetching, pushing, done
}

TEST_P(SyncTest, TwoComputersAddArticlesAndEditDifferentLines) {
  auto lib = OpenMine();
  WriteCatalogue(theirs_, {Article("theirs", "Theirs", "2024-03-02")});
  WriteText(theirs_ / "notes.txt", "first\nsecond\nTHIRD\n");
  TheirsPush("theirs adds");

  WriteCatalogue(mine_, {Article("mine", "Mine", "2024-03-01")});
  WriteText(mine_ / "notes.txt", "FIRST\nsecond\nthird\n");
  ASSERT_TRUE(lib->GitCommit(ctx_, {"collection_index.json", "notes.txt"}, "mine adds").has_value());

  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.merged);
  EXPECT_TRUE(res.pushed);
  EXPECT_TRUE(res.conflicts.empty());
  EXPECT_EQ(res.note, "已合并云端的更新");
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "FIRST\nsecond\nTHIRD\n");
  auto catalogue = nlohmann::json::parse(ReadText(mine_ / "collection_index.json"));
  ASSERT_EQ(catalogue["articles"].size(), 2u);
  EXPECT_EQ(catalogue["articles"][0]["directory"], "articles/tech/mine");  // earlier collected_at first
  EXPECT_EQ(catalogue["articles"][1]["directory"], "articles/tech/theirs");
  EXPECT_EQ(catalogue["total_count"], 2);
  EXPECT_EQ(Git(mine_, {"log", "-1", "--format=%p"}).find(' ') != std::string::npos, true);
  std::string message = Git(mine_, {"log", "-1", "--format=%B"});
  EXPECT_TRUE(message.starts_with("merge: 同步云端更新（")) << message;
  EXPECT_NE(message.find("- notes.txt：两边改的位置不同，自动合并"), std::string::npos) << message;
  EXPECT_NE(message.find("- 索引 collection_index.json：按文章条目合并"), std::string::npos) << message;
  EXPECT_EQ(RemoteHead(), Head(mine_));
  EXPECT_EQ(Porcelain(mine_), "");
  ExpectFsckClean(mine_);
  ExpectFsckClean(remote_->Bare());
}

// Both computers retitle the same article: one "index_field" unit that each fixed side settles.
void SyncTest::SameFieldChangedOnBothSides(const std::string& strategy) {
  {
    WriteCatalogue(theirs_, {Article("x", "Base", "2024-01-01")});
    TheirsPush("add x");
    auto lib = OpenMine();
    ASSERT_TRUE(lib->GitSync(ctx_).has_value());

    WriteCatalogue(theirs_, {Article("x", "Their title", "2024-01-01")});
    TheirsPush("theirs retitles");
    WriteCatalogue(mine_, {Article("x", "My title", "2024-01-01")});
    ASSERT_TRUE(lib->GitCommit(ctx_, {"collection_index.json"}, "mine retitles").has_value());
    std::string before = Head(mine_), remoteBefore = RemoteHead();

    auto run = lib->GitSync(ctx_);
    const auto& res = run.ValueOrPartial();
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    ASSERT_EQ(res.conflicts.size(), 1u);
    EXPECT_EQ(res.conflicts[0].kind, UnitKind::IndexField);
    EXPECT_EQ(res.conflicts[0].id, "c1");
    EXPECT_EQ(res.conflicts[0].title, "My title");
    EXPECT_EQ(res.conflicts[0].reason, "索引里这篇文章的「title」字段，两边改成了不同的值");
    EXPECT_FALSE(res.pushed);
    EXPECT_EQ(Head(mine_), before);
    EXPECT_EQ(RemoteHead(), remoteBefore);
    auto st = lib->SyncState();
    EXPECT_EQ(st.state, SyncStatus::Conflict);
    EXPECT_EQ(st.error, "有 1 处冲突没能自动解决，已中止合并，本地内容没有改动");
    EXPECT_EQ(st.conflicts.size(), 1u);

    auto noAgentRun = lib->GitResolve(ctx_, "agent");
    const auto& noAgent = noAgentRun.ValueOrPartial();
    ASSERT_FALSE(noAgentRun.has_value());
    EXPECT_TRUE(noAgentRun.error().Is(ErrNoResolver));
    EXPECT_EQ(noAgent.conflicts.size(), 1u);
    EXPECT_FALSE(lib->GitResolve(ctx_, "Ours").has_value());

    auto doneRun = lib->GitResolve(ctx_, strategy);
    const auto& done = doneRun.ValueOrPartial();
    ASSERT_TRUE(doneRun.has_value()) << doneRun.error().Text();
    EXPECT_TRUE(done.merged);
    EXPECT_EQ(done.resolved, 1);
    EXPECT_EQ(done.note, "已合并云端的更新，解决了 1 处冲突");
    auto catalogue = nlohmann::json::parse(ReadText(mine_ / "collection_index.json"));
    EXPECT_EQ(catalogue["articles"][0]["title"], strategy == "ours" ? "My title" : "Their title");
    std::string message = Git(mine_, {"log", "-1", "--format=%B"});
    EXPECT_NE(message.find(std::string("已解决冲突（1 处）：\n- 索引《My title》：") +
                           (strategy == "ours" ? "保留本地" : "采用云端")),
              std::string::npos)
        << message;
    EXPECT_EQ(RemoteHead(), Head(mine_));
    ExpectFsckClean(mine_);
    lib->Close();
  }
}

// An article is followed across folders: a move on one side keeps the other side's edits, two
// different moves are one question, and a deletion against an edit is asked. The catalogue and
// metadata.toml end up agreeing whatever was chosen.
TEST_P(SyncTest, MovesAndDeletesFollowTheArticle) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  const std::string url = "https://example.com/followed";
  ASSERT_TRUE(other
                  .Add(ctx_, {.title = "Base",
                              .url = url,
                              .category = "tech",
                              .markdown = "# x\n",
                              .summaryMd = "s\n",
                              .dirHint = "followed"})
                  .has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  ASSERT_TRUE(mine->GitSync(ctx_).has_value());
  auto idOf = [&](Library& lib) {
    auto all = lib.All();
    for (const auto& a : all.value_or(std::vector<ArticleRef>{})) {
      if (a.url == url) return a.id;
    }
    return std::string();
  };
  // The only folder of the article, and its catalogue entry and metadata saying the same.
  auto expectOne = [&](const std::string& category, const std::string& title) {
    auto catalogue = nlohmann::json::parse(ReadText(mine_ / "collection_index.json"));
    ASSERT_EQ(catalogue["articles"].size(), 1u) << catalogue.dump();
    const auto& e = catalogue["articles"][0];
    EXPECT_EQ(e["category"], category);
    EXPECT_EQ(e["directory"], "articles/" + category + "/followed");
    EXPECT_EQ(e["title"], title);
    auto meta = ReadMeta(mine_ / "articles" / category / "followed" / "metadata.toml");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->title, title);
    EXPECT_EQ(meta->category, category);
    EXPECT_EQ(meta->directory, e["directory"].get<std::string>());
    for (std::string c : {"tech", "life", "news"}) {
      EXPECT_EQ(fs::exists(mine_ / "articles" / c / "followed"), c == category) << c;
    }
    EXPECT_EQ(Porcelain(mine_), "");
  };

  // Each side writes before it has seen the other's change (no automatic push here), so the
  // merge sees both at once.
  // A move here, a retitle, new tags and a new summary.md there: all of it at the new place.
  ASSERT_TRUE(mine->Update(ctx_, idOf(*mine), {.category = "life"}).has_value());
  auto retitled =
      other.Update(ctx_, idOf(other), {.title = "Their title", .tags = std::vector<std::string>{"t1"}});
  ASSERT_TRUE(retitled.has_value()) << retitled.error().Text();
  ASSERT_TRUE(other.RewriteSummary(ctx_, idOf(other), "their summary\n", "s", {"t1"}).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto moved = mine->GitSync(ctx_);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_TRUE(moved->conflicts.empty());
  expectOne("life", "Their title");
  EXPECT_EQ(ReadMeta(mine_ / "articles/life/followed/metadata.toml")->tags, std::vector<std::string>{"t1"});
  EXPECT_NE(ReadText(mine_ / "articles/life/followed/summary.md").find("their summary"), std::string::npos);

  // Two different moves: one question about the category; the answer moves the one article.
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  ASSERT_TRUE(mine->Update(ctx_, idOf(*mine), {.category = "tech"}).has_value());
  ASSERT_TRUE(other.Update(ctx_, idOf(other), {.category = "news"}).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto twice = mine->GitSync(ctx_);
  ASSERT_TRUE(twice.has_value()) << twice.error().Text();
  ASSERT_EQ(twice->conflicts.size(), 1u);
  EXPECT_EQ(twice->conflicts[0].kind, UnitKind::IndexField);
  EXPECT_EQ(twice->conflicts[0].reason, "索引里这篇文章的「category」字段，两边改成了不同的值");
  ASSERT_TRUE(mine->GitResolve(ctx_, "theirs").has_value());
  expectOne("news", "Their title");

  // Deleted there, retitled here: asked; keeping it keeps the edit and brings it back there.
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  ASSERT_TRUE(mine->Update(ctx_, idOf(*mine), {.title = "Kept"}).has_value());
  ASSERT_TRUE(other.Delete(ctx_, idOf(other)).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto deleted = mine->GitSync(ctx_);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  ASSERT_EQ(deleted->conflicts.size(), 1u);
  EXPECT_EQ(deleted->conflicts[0].kind, UnitKind::IndexEntry);
  EXPECT_EQ(deleted->conflicts[0].reason, "云端删除了这篇文章，本地修改了它");
  ASSERT_TRUE(mine->GitResolve(ctx_, "ours").has_value());
  expectOne("news", "Kept");
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  EXPECT_EQ(ReadMeta(theirs_ / "articles/news/followed/metadata.toml")->title, "Kept");
  ExpectFsckClean(mine_);
  other.Close();
}

// One side moves or deletes articles while the other edits their files (body, tags, an image):
// the edits are merged as the articles', whichever side syncs first. Where both changed the same
// lines or the same image, the sync asks; a deletion against an edit is asked too.
void SyncTest::EditsOfArticlesTheOtherSideMovedOrDeleted(bool editorFirst) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  auto idOf = [&](Library& lib, const std::string& url) {
    for (const auto& a : lib.All().value_or(std::vector<ArticleRef>{})) {
      if (a.url == url) return a.id;
    }
    return std::string();
  };
  auto body = [](std::map<int, std::string> edits) {
    std::string text = "# t\n";
    for (int i = 1; i <= 25; ++i) text += edits.contains(i) ? edits[i] + "\n" : fmt::format("line {}\n", i);
    return text;
  };
  fs::path images = tmp_.Path() / "images";
  WriteText(images / "pic.png", std::string("\x89PNG\r\n\x1a\n base", 13));

  std::string tag = editorFirst ? "e" : "m";
  std::string moved = "moved-" + tag, gone = "gone-" + tag, tagged = "tagged-" + tag;
  for (const auto& name : {moved, gone, tagged}) {
    auto added = other.Add(ctx_, {.title = name,
                                  .url = "https://example.com/" + name,
                                  .category = "tech",
                                  .markdown = body({}),
                                  .summaryMd = "s\n",
                                  .tags = {"old"},
                                  .imagesDir = name == moved ? images.string() : "",
                                  .dirHint = name});
    ASSERT_TRUE(added.has_value()) << added.error().Text();
  }
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  ASSERT_TRUE(mine->GitSync(ctx_).has_value());

  // Here: lines 12 and 20 of one article, its image, and the tags of two others.
  WriteText(mine_ / "articles/tech" / moved / "article.md", body({{12, "mine 12"}, {20, "mine 20"}}));
  WriteText(mine_ / "articles/tech" / moved / "images/pic.png", std::string("\x89PNG\r\n\x1a\n mine", 13));
  ASSERT_TRUE(mine->GitCommit(ctx_, {"articles/tech/" + moved}, "edit").has_value());
  for (const auto& name : {gone, tagged}) {
    auto updated = mine->Update(ctx_, idOf(*mine, "https://example.com/" + name),
                                {.tags = std::vector<std::string>{"new"}});
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  }
  // There: lines 18 and 20 and the image of the first, which moves; the second is deleted, the
  // third moved.
  WriteText(theirs_ / "articles/tech" / moved / "article.md", body({{18, "theirs 18"}, {20, "theirs 20"}}));
  WriteText(theirs_ / "articles/tech" / moved / "images/pic.png", std::string("\x89PNG\r\n\x1a\n thrs", 13));
  ASSERT_TRUE(other.GitCommit(ctx_, {"articles/tech/" + moved}, "edit").has_value());
  ASSERT_TRUE(
      other.Update(ctx_, idOf(other, "https://example.com/" + moved), {.category = "life"}).has_value());
  ASSERT_TRUE(
      other.Update(ctx_, idOf(other, "https://example.com/" + tagged), {.category = "news"}).has_value());
  ASSERT_TRUE(other.Delete(ctx_, idOf(other, "https://example.com/" + gone)).has_value());

  Library& first = editorFirst ? *mine : other;
  Library& second = editorFirst ? other : *mine;
  ASSERT_TRUE(first.GitSync(ctx_).has_value());
  auto run = second.GitSync(ctx_);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  std::map<std::string, UnitKind> asked;
  for (const auto& c : run->conflicts) asked[c.path.substr(c.path.rfind('/') + 1)] = c.kind;
  EXPECT_EQ(asked, (std::map<std::string, UnitKind>{{"article.md", UnitKind::Hunk},
                                                    {"pic.png", UnitKind::File},
                                                    {"collection_index.json", UnitKind::IndexEntry}}))
      << fmt::format("{}", run->conflicts.size());
  // The editing side's version of everything asked: its line 20, its image, and the article
  // it still edits.
  ASSERT_TRUE(second.GitResolve(ctx_, editorFirst ? "theirs" : "ours").has_value());
  ASSERT_TRUE(first.GitSync(ctx_).has_value());
  for (const fs::path& root : {mine_, theirs_}) {
    EXPECT_EQ(ReadText(root / "articles/life" / moved / "article.md"),
              body({{12, "mine 12"}, {18, "theirs 18"}, {20, "mine 20"}}));
    EXPECT_EQ(ReadText(root / "articles/life" / moved / "images/pic.png"),
              std::string("\x89PNG\r\n\x1a\n mine", 13));
    EXPECT_FALSE(fs::exists(root / "articles/tech" / moved));
    auto meta = ReadMeta(root / "articles/news" / tagged / "metadata.toml");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->tags, std::vector<std::string>{"new"});
    EXPECT_EQ(meta->category, "news");
    meta = ReadMeta(root / "articles/tech" / gone / "metadata.toml");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->tags, std::vector<std::string>{"new"});
  }
  EXPECT_EQ(Head(mine_), Head(theirs_));
  ExpectFsckClean(mine_);
  other.Close();
}

TEST_P(SyncTest, EditsOfArticlesTheOtherSideMovedOrDeletedAreMergedWhenTheMoverSyncsFirst) {
  EditsOfArticlesTheOtherSideMovedOrDeleted(false);
}
TEST_P(SyncTest, EditsOfArticlesTheOtherSideMovedOrDeletedAreMergedWhenTheEditorSyncsFirst) {
  EditsOfArticlesTheOtherSideMovedOrDeleted(true);
}

TEST_P(SyncTest, SameFieldOnBothSidesKeepsOurs) { SameFieldChangedOnBothSides("ours"); }
TEST_P(SyncTest, SameFieldOnBothSidesTakesTheirs) { SameFieldChangedOnBothSides("theirs"); }

// The assistant answers badly first: one choice with odd spelling, one refused, one missing.
// The second question carries only the open units with the reason in their hints.
TEST_P(SyncTest, AssistantIsAskedAgainAboutUnusableAnswers) {
  WriteText(theirs_ / "topics.txt", "a\n");
  WriteCatalogue(theirs_, {Article("x", "Base", "2024-01-01")});
  TheirsPush("base");
  std::vector<std::vector<ConflictUnit>> asked;
  resolver_ = [&](const Context&, const std::vector<ConflictUnit>& units) -> Result<std::vector<Decision>> {
    asked.push_back(units);
    if (asked.size() == 1) {
      return std::vector<Decision>{{"c1", " Theirs ", "", "newer"},
                                   {"c3", "merged", "x", "both"},
                                   {"c1", "ours", "", "second answer for c1 is ignored"}};
    }
    return std::vector<Decision>{{"c2", "merged", "line two merged", "joined\nboth"}, {"c3", "ours", "", ""}};
  };
  auto lib = OpenMine();
  ASSERT_TRUE(lib->GitSync(ctx_).has_value());

  WriteCatalogue(theirs_, {Article("x", "Their title", "2024-01-01")});
  WriteText(theirs_ / "notes.txt", "first\nline two theirs\nthird\n");
  fs::remove(theirs_ / "topics.txt");
  TheirsPush("theirs");
  WriteCatalogue(mine_, {Article("x", "My title", "2024-01-01")});
  WriteText(mine_ / "notes.txt", "first\nline two mine\nthird\n");
  WriteText(mine_ / "topics.txt", "a\nb\n");
  ASSERT_TRUE(lib->GitCommit(ctx_, {"collection_index.json", "notes.txt", "topics.txt"}, "mine").has_value());

  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[0].size(), 3u);
  EXPECT_EQ(asked[0][0].kind, UnitKind::IndexField);
  EXPECT_EQ(asked[0][1].kind, UnitKind::Hunk);
  EXPECT_EQ(asked[0][1].before, "first\n");
  EXPECT_EQ(asked[0][1].after, "third\n");
  EXPECT_EQ(asked[0][2].kind, UnitKind::File);
  EXPECT_EQ(asked[0][2].theirs, "（已删除）");
  ASSERT_EQ(asked[1].size(), 2u);
  EXPECT_EQ(asked[1][0].id, "c2");
  EXPECT_EQ(asked[1][0].hint, "上次的回答里没有这一处，请给出决定");
  EXPECT_EQ(asked[1][1].id, "c3");
  EXPECT_EQ(asked[1][1].hint, "上次的回答无效：冲突 c3：这类冲突只能选择保留本地或采用云端");

  EXPECT_TRUE(res.merged);
  EXPECT_TRUE(res.byAgent);
  EXPECT_EQ(res.resolved, 3);
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "first\nline two merged\nthird\n");
  EXPECT_EQ(ReadText(mine_ / "topics.txt"), "a\nb\n");
  EXPECT_EQ(nlohmann::json::parse(ReadText(mine_ / "collection_index.json"))["articles"][0]["title"],
            "Their title");
  std::string message = Git(mine_, {"log", "-1", "--format=%B"});
  EXPECT_NE(message.find("由 agent 解决的冲突（3 处）："), std::string::npos) << message;
  EXPECT_NE(message.find("- notes.txt：合并两边（joined both）"), std::string::npos) << message;
  ExpectFsckClean(mine_);
}

TEST_P(SyncTest, UnreachableRemoteIsOfflineAndItsCredentialsStayHidden) {
  SetRemote("http://user:s3cret@offline.invalid/lib.git");
  auto lib = OpenMine();
  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.offline);
  EXPECT_EQ(res.note, "无法连接远端（可能离线），改动已保存在本地，联网后会自动同步");
  EXPECT_EQ(nlohmann::json(res)["conflicts"], nlohmann::json::array());
  auto st = lib->SyncState();
  EXPECT_EQ(st.state, SyncStatus::Offline);
  EXPECT_TRUE(st.error.starts_with("无法连接远端（")) << st.error;

  auto status = lib->GitStatus(ctx_);
  // The git program shows the address masked, the in-process engine without its user part.
  EXPECT_EQ(status.remoteURL, GetParam() == Engine::Program ? "http://***@offline.invalid/lib.git"
                                                            : "http://offline.invalid/lib.git");
  EXPECT_EQ(st.error.find("s3cret"), std::string::npos);
  EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos) << log_->Text();

  // A write right after skips its pull instead of waiting for the network again.
  MutexLock lock(LibraryTestAccess::WriteMutex(*lib));
  LibraryTestAccess::PullBeforeWrite(*lib, ctx_);
  int starts = log_->Count("sync start");
  LibraryTestAccess::PullBeforeWrite(*lib, ctx_);
  EXPECT_EQ(log_->Count("sync start"), starts);
}

TEST_P(SyncTest, NoRemoteConfigured) {
  SetRemote("");
  auto lib = OpenMine();
  auto run = lib->GitSync(ctx_);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Is(gitx::ErrNoRemote));
  EXPECT_EQ(lib->SyncState().state, SyncStatus::NoRemote);
}

TEST_P(SyncTest, UncommittedEditsTheSyncWouldOverwriteStopIt) {
  auto lib = OpenMine();
  WriteText(theirs_ / "notes.txt", "remote edit\n");
  for (int i = 0; i < 4; ++i) WriteText(theirs_ / fmt::format("f{}.txt", i), "remote\n");
  TheirsPush("remote edits");
  for (int i = 0; i < 4; ++i) WriteText(mine_ / fmt::format("f{}.txt", i), "local, uncommitted\n");
  WriteText(mine_ / "notes.txt", "local, uncommitted\n");
  std::string before = Head(mine_);

  auto run = lib->GitSync(ctx_);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Text(),
            "本地有未提交的修改，会被这次同步覆盖（f0.txt、f1.txt、f2.txt 等）：请先提交或还原这些文件");
  EXPECT_EQ(Head(mine_), before);
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "local, uncommitted\n");
  EXPECT_EQ(lib->SyncState().state, SyncStatus::Failed);
}

TEST_P(SyncTest, PullBeforeWriteBringsInRemoteCommitsQuietly) {
  auto lib = OpenMine();
  WriteCatalogue(theirs_, {Article("r", "Remote", "2024-01-02")});
  TheirsPush("remote");
  {
    MutexLock lock(LibraryTestAccess::WriteMutex(*lib));
    auto release = LibraryTestAccess::AcquireLock(*lib, ctx_);
    ASSERT_TRUE(release.has_value());
    LibraryTestAccess::PullBeforeWrite(*lib, ctx_);
  }
  EXPECT_EQ(Head(mine_), RemoteHead());
  EXPECT_EQ(lib->SyncState().state, SyncStatus::Idle);
  EXPECT_TRUE(events_.States("git.sync").empty());
}

// ---- background push ----

TEST_P(SyncTest, PushWorkerPushesAfterAWrite) {
  auto lib = OpenMine(Opts(/*autoPush=*/true));
  WriteText(mine_ / "articles/tech/x/article.md", "mine\n");
  auto id = lib->GitCommit(ctx_, {"articles/tech/x"}, "feat: 收藏 x");
  ASSERT_TRUE(id.has_value());
  LibraryTestAccess::WakePush(*lib, *id);
  ASSERT_TRUE(events_.WaitState("git.push", "ok"));
  EXPECT_EQ(RemoteHead(), Head(mine_));
  EXPECT_EQ(lib->GitStatus(ctx_).push.state, PushStatus::Ok);
}

TEST_P(SyncTest, PushWorkerWithoutRemoteStopsAtOnce) {
  SetRemote("");
  auto lib = OpenMine(Opts(true));
  LibraryTestAccess::WakePush(*lib, "abc1234");
  ASSERT_TRUE(events_.WaitState("git.push", "no_remote"));
  EXPECT_EQ(log_->Count("background push failed"), 0);
  EXPECT_EQ(events_.States("git.push"), (std::vector<std::string>{"pushing", "no_remote"}));
}

// The periodic pull integrates remote commits but never pushes local ones.
TEST_P(SyncTest, PeriodicPullIntegratesWithoutPushing) {
  WriteText(theirs_ / "notes.txt", "from the other computer\n");
  TheirsPush("remote");
  WriteText(mine_ / "mine.txt", "local\n");
  CommitAll(mine_, "local");
  std::string remoteBefore = RemoteHead();
  auto opts = Opts();
  opts.timings.pullInterval = 100ms;
  auto lib = OpenMine(opts);
  ASSERT_TRUE(events_.WaitState("git.sync", "ok"));
  lib->Close();
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "from the other computer\n");
  EXPECT_EQ(Git(mine_, {"log", "-1", "--format=%s"}),
            "merge: 同步云端更新（" + remoteBefore.substr(0, 7) + "）");
  EXPECT_EQ(RemoteHead(), remoteBefore);
}

// Offline, the worker tries three times, gives up, and its timer tries again later.
TEST_P(SyncTest, PushWorkerRetriesAnOfflineRemoteOnItsTimer) {
  SetRemote("http://offline.invalid/lib.git");
  auto opts = Opts(true);
  opts.timings.pushTick = 200ms;
  auto lib = OpenMine(opts);
  LibraryTestAccess::WakePush(*lib, "abc1234");
  ASSERT_TRUE(events_.WaitState("git.push", "failed", 2));
  auto states = events_.States("git.push");
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 5),
            (std::vector<std::string>{"pushing", "pushing", "pushing", "failed", "pushing"}));
  // The worker's live state may already be the next attempt's "pushing"; the failure's own
  // event keeps what it said.
  auto failed = events_.First("git.push", "failed");
  EXPECT_TRUE(failed.value("error", "").starts_with("无法连接远端（")) << failed.dump();
}

// The remote's own hook refuses the push. Both engines run it (the in-process one through git's
// receive-pack), the refusal says what the hook said, and since pulling cannot change the
// hook's mind the push is neither pulled for again nor tried again by the worker.
TEST_P(SyncTest, PushRefusedByTheRemotesHookSaysWhyAndIsNotRetried) {
  fs::path hook = remote_->Bare() / "hooks/pre-receive";
  WriteText(hook, "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  auto opts = Opts(true);
  auto lib = OpenMine(opts);
  WriteText(mine_ / "articles/tech/x/article.md", "mine\n");
  auto id = lib->GitCommit(ctx_, {"articles/tech/x"}, "feat: 收藏 x");
  ASSERT_TRUE(id.has_value());
  std::string before = RemoteHead();

  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Is(gitx::ErrPushRefused)) << run.error().Text();
  EXPECT_FALSE(run.error().Is(gitx::ErrRejected)) << run.error().Text();
  EXPECT_NE(run.error().Text().find("no pushes today"), std::string::npos) << run.error().Text();
  EXPECT_FALSE(res.pushed);
  EXPECT_EQ(RemoteHead(), before);
  EXPECT_EQ(lib->SyncState().state, SyncStatus::Failed);
  EXPECT_NE(lib->SyncState().error.find("no pushes today"), std::string::npos);
  EXPECT_EQ(log_->Count("sync: push rejected, will pull again"), 0);

  LibraryTestAccess::WakePush(*lib, *id);
  ASSERT_TRUE(events_.WaitState("git.push", "failed"));
  EXPECT_EQ(log_->Count("background push failed"), 1);
  EXPECT_EQ(log_->Count("background push gave up"), 1);
  EXPECT_NE(LibraryTestAccess::Impl(*lib).PushState().err.find("no pushes today"), std::string::npos);
}

// A remote on this computer runs its hooks for either engine: what they accept lands, and they
// see it land.
TEST_P(SyncTest, PushToALocalRemoteRunsItsHooks) {
  fs::path hook = remote_->Bare() / "hooks/post-receive";
  WriteText(hook, "#!/bin/sh\ncat > \"$GIT_DIR/received\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  auto lib = OpenMine();
  WriteText(mine_ / "articles/tech/x/article.md", "mine\n");
  ASSERT_TRUE(lib->GitCommit(ctx_, {"articles/tech/x"}, "feat: 收藏 x").has_value());
  auto run = lib->GitSync(ctx_);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(run->pushed);
  EXPECT_EQ(RemoteHead(), Head(mine_));
  std::string received = ReadText(remote_->Bare() / "received");
  EXPECT_NE(received.find(Head(mine_) + " refs/heads/main"), std::string::npos) << received;
  ExpectFsckClean(remote_->Bare());
}

// The pull that begins a write does not fetch while a sync run pushes: both move the
// remote-tracking branch, and git fails one of two processes moving a ref at once ("cannot lock
// ref"). The write goes on from what it has, without waiting for the push; the run pushes.
TEST_P(SyncTest, AWriteDuringAPushLeavesTheRemoteToIt) {
  fs::path pushing = tmp_.Path() / "pushing", release = tmp_.Path() / "release";
  fs::path hook = remote_->Bare() / "hooks/pre-receive";
  WriteText(hook, fmt::format("#!/bin/sh\ntouch '{}'\ni=0\n"
                              "while [ ! -e '{}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
                              pushing.string(), release.string()));
  fs::permissions(hook, fs::perms::owner_all);
  auto lib = OpenMine();
  WriteText(mine_ / "articles/tech/x/article.md", "mine\n");
  auto first = lib->GitCommit(ctx_, {"articles/tech/x"}, "feat: 收藏 x");
  ASSERT_TRUE(first.has_value());

  bool pushed = false;
  std::thread syncing([&] {
    auto run = lib->GitSync(ctx_);
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    pushed = run.has_value() && run->pushed;
  });
  EXPECT_TRUE(testkit::WaitFor([&] { return fs::exists(pushing); }));
  auto added = lib->Add(ctx_, {.title = "Y",
                               .url = "https://example.com/y",
                               .category = "tech",
                               .markdown = "# Y\n\nbody\n",
                               .summaryMd = "s\n",
                               .summary = "s"});
  WriteText(release, "");
  syncing.join();
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_NE(log_->Text().find("a sync run is using the remote"), std::string::npos);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(RemoteHead(), *first);
  auto again = lib->GitSync(ctx_);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(RemoteHead(), Head(mine_));
  ExpectFsckClean(mine_);
}

// A core killed in the middle of syncing, again and again: the repository stays sound and the
// next sync completes.
TEST_P(SyncTest, KilledSyncsLeaveARepositoryTheNextSyncCompletes) {
  // The other computer's pushes would start git's housekeeping in the remote (gc --auto, once the
  // killed cores' pushes have left enough packs), which goes on in the background through the
  // kills below and holds locks of its own there. Off, so that every lock a kill leaves is the
  // killed core's and nothing but the cores and the other computer writes the remote.
  Git(remote_->Bare(), {"config", "receive.autogc", "false"});
  std::mt19937 rng(7);
  for (int run = 0; run < 8; ++run) {
    WriteText(theirs_ / fmt::format("theirs-{}.txt", run), "remote\n");
    CommitAll(theirs_, fmt::format("theirs {}", run));
    // A push of the killed core may still land meanwhile: its git outlives it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (RemoteHead() != Head(theirs_) && std::chrono::steady_clock::now() < deadline) {
      Git(theirs_, {"pull", "-q", "--no-rebase", "origin", "main"});
      Git(theirs_, {"push", "-q", "origin", "main"}, /*mustSucceed=*/false);
    }
    if (RemoteHead() != Head(theirs_)) {
      // The remote as the failure left it: what git finds wrong there, and its packs.
      ExpectFsckClean(remote_->Bare());
      std::string packs;
      std::error_code ec;
      for (fs::directory_iterator it(remote_->Bare() / "objects/pack", ec), end; !ec && it != end;
           it.increment(ec)) {
        packs += fmt::format("\n{} {}", it->path().filename().string(),
                             it->is_regular_file(ec) ? it->file_size(ec) : 0);
      }
      ADD_FAILURE() << Git(remote_->Bare(), {"count-objects", "-v"}) << packs;
    }
    ASSERT_EQ(RemoteHead(), Head(theirs_));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Options opts{.git = [] { return config::GitConfig{.autoPush = false}; }};
      UseEngine(opts, GetParam(), [url = remoteURL_] { return url; });
      auto lib = Open(mine_, std::move(opts));
      if (!lib) ::_exit(2);
      for (int i = 0;; ++i) {
        std::string name = fmt::format("mine-{}-{}.txt", run, i);
        WriteText(mine_ / name, "local\n");
        (void)(*lib)->GitCommit(Context(), {name}, "local");
        (void)(*lib)->GitSync(Context());
      }
    }
    ::usleep(std::uniform_int_distribution<int>(100'000, 1'500'000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The in-process engine writes the remote's references itself, so a kill in the middle of
    // an update leaves that reference's lock file in the remote, where the other computer's git
    // refuses to push until someone removes it (a git server never leaves its locks to a
    // client's kill). Nothing of the killed core runs any more and no housekeeping runs in the
    // remote: every lock there is the killed core's, and stale.
    if (GetParam() == Engine::InProcess) RemoveLockFiles(remote_->Bare());
  }
  auto lib = OpenMine();
  auto run = lib->GitSync(ctx_);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(Head(mine_), RemoteHead());
  EXPECT_TRUE(fs::exists(mine_ / "theirs-7.txt"));
  ExpectFsckClean(mine_);
  ExpectFsckClean(remote_->Bare());
}

// Notes typed on two computers: every note carries the same placeholder link, so each is known
// by its folder. A deletion of one note against a move of another, two different notes that
// begin with the same line, and a sync stopped by a question.
TEST_P(SyncTest, TypedNotesKeepTheirIdentityAcrossComputers) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  auto note = [&](Library& lib, const std::string& text) { return AddNote(lib, text); };
  auto idOf = [this](Library& lib, const std::string& dir) { return IDOf(lib, dir); };
  // Both sides list each note once, in a folder that is there and says the same.
  auto expectNotes = [&](const std::map<std::string, std::string>& bodies) {
    for (const fs::path& root : {mine_, theirs_}) {
      SCOPED_TRACE(root.filename().string());
      auto catalogue = nlohmann::json::parse(ReadText(root / "collection_index.json"));
      std::map<std::string, std::string> seen;
      for (const auto& e : catalogue["articles"]) {
        std::string dir = e["directory"];
        EXPECT_TRUE(seen.emplace(dir, ReadText(root / dir / "article.md")).second) << "twice: " << dir;
        auto meta = ReadMeta(root / dir / "metadata.toml");
        ASSERT_TRUE(meta.has_value()) << dir;
        EXPECT_EQ(meta->directory, dir);
      }
      EXPECT_EQ(seen, bodies);
      EXPECT_EQ(Porcelain(root), "");
    }
  };
  auto syncs = [&](Library& lib) {
    auto run = lib.GitSync(ctx_);
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    if (run.has_value()) {
      EXPECT_TRUE(run->conflicts.empty())
          << run->conflicts.front().path << " " << run->conflicts.front().reason;
    }
  };

  std::string meeting = note(*mine, "会议记录\n周一\n"), today = note(*mine, "今天\n晴\n");
  syncs(*mine);
  syncs(other);
  // The first note goes here while the second moves there: the move lands, nothing is asked,
  // nothing is listed twice.
  ASSERT_TRUE(mine->Delete(ctx_, idOf(*mine, meeting)).has_value());
  ASSERT_TRUE(other.Update(ctx_, idOf(other, today), {.category = "life"}).has_value());
  syncs(*mine);
  syncs(other);
  syncs(*mine);
  expectNotes({{"articles/life/今天", "今天\n晴\n"}});
  auto audit = mine->Audit(ctx_);
  ASSERT_TRUE(audit.has_value());
  for (const auto& issue : audit->issues) EXPECT_NE(issue.kind, IssueKind::DirMissing) << issue.directory;

  // Two notes that begin alike, one on each side: two articles; the one the remote already
  // has keeps the folder, the other takes the next free one.
  EXPECT_EQ(note(*mine, "TODO\n买牛奶\n"), "articles/thoughts/TODO");
  EXPECT_EQ(note(other, "TODO\n写周报\n"), "articles/thoughts/TODO");
  syncs(*mine);
  syncs(other);
  syncs(*mine);
  expectNotes({{"articles/life/今天", "今天\n晴\n"},
               {"articles/thoughts/TODO", "TODO\n买牛奶\n"},
               {"articles/thoughts/TODO-2", "TODO\n写周报\n"}});
  EXPECT_EQ(Head(mine_), Head(theirs_));

  // Both retitle one note: the sync stops at the question and says so; nobody decided anything.
  ASSERT_TRUE(mine->Update(ctx_, idOf(*mine, "articles/thoughts/TODO"), {.title = "买东西"}).has_value());
  ASSERT_TRUE(other.Update(ctx_, idOf(other, "articles/thoughts/TODO"), {.title = "购物"}).has_value());
  syncs(*mine);
  auto stopped = other.GitSync(ctx_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_EQ(stopped->conflicts.size(), 1u);
  EXPECT_EQ(stopped->note, "有 1 处冲突没能自动解决，已中止合并，本地内容没有改动");
  EXPECT_EQ(stopped->note, other.SyncState().error);
  EXPECT_FALSE(stopped->byAgent);
  EXPECT_FALSE(stopped->merged);
  (*theirs)->Close();
}

// Notes whose folders share a name are numbered in catalogue order, so the pull that begins a
// write renumbers them when it removes one. The write reaches the note the caller named, or is
// refused when that note went away; it never lands on another note.
TEST_P(SyncTest, AWriteAfterAPullReachesTheNoteItNamed) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  const std::vector<std::string> dirs = {AddNote(*mine, "会议记录\n周一\n", "tech"),
                                         AddNote(*mine, "会议记录\n周二\n", "life"),
                                         AddNote(*mine, "会议记录\n周三\n", "news")};
  ASSERT_TRUE(mine->GitSync(ctx_).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto authorOf = [&](const std::string& dir) { return ReadMeta(mine_ / dir / "metadata.toml")->author; };

  // The other computer deletes the first note; the third one's id names nothing after the pull.
  ASSERT_TRUE(other.Delete(ctx_, IDOf(other, dirs[0])).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto third = mine->Update(ctx_, IDOf(*mine, dirs[2]), {.author = "三"});
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(third->directory, dirs[2]);
  EXPECT_EQ(authorOf(dirs[2]), "三");
  EXPECT_FALSE(fs::exists(mine_ / dirs[0]));

  // Now it deletes the second note, whose id the third one takes in the pull.
  auto st = other.Delete(ctx_, IDOf(other, dirs[1]));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  auto second = mine->Update(ctx_, IDOf(*mine, dirs[1]), {.author = "二"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrNotFound)) << second.error().Text();
  EXPECT_FALSE(fs::exists(mine_ / dirs[1]));
  EXPECT_EQ(authorOf(dirs[2]), "三");
  (*theirs)->Close();
}

// A write reaches the note it was asked for wherever the pull that begins it put that note, and
// never another note the other computer typed into its folder with the same first line.
TEST_P(SyncTest, AWriteAfterAPullFollowsTheNoteNotItsFolder) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  const fs::path plain = remote_->Clone("plain");  // another note tool, by hand
  enum class There { MovedAndTypedAnew, DeletedAndTypedAnew, TextEdited };
  struct Case {
    There there;
    std::string name, reaches;  // the note's folder after the pull; empty: none
  };
  int n = 0;
  for (Case c : {Case{There::MovedAndTypedAnew, "moved there, a new note in its folder", "life"},
                 Case{There::DeletedAndTypedAnew, "deleted there, a new note in its folder", ""},
                 Case{There::TextEdited, "its text edited there", "tech"}}) {
    SCOPED_TRACE(c.name);
    const std::string first = fmt::format("周会{}", ++n);
    const std::string dir = AddNote(*mine, first + "\n议程\n决定\n待办\n", "tech");
    ASSERT_TRUE(mine->GitSync(ctx_).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
    std::string typed;
    switch (c.there) {
      case There::MovedAndTypedAnew:
      case There::DeletedAndTypedAnew: {
        const std::string id = IDOf(other, dir);
        if (c.there == There::MovedAndTypedAnew) {
          ASSERT_TRUE(other.Update(ctx_, id, {.category = "life"}).has_value());
        } else {
          ASSERT_TRUE(other.Delete(ctx_, id).has_value());
        }
        typed = first + "\n另一次\n";
        EXPECT_EQ(AddNote(other, typed, "tech"), dir);
        ASSERT_TRUE(other.GitSync(ctx_).has_value());
        break;
      }
      case There::TextEdited:
        Git(plain, {"pull", "-q", "origin", "main"});
        WriteText(plain / dir / "article.md", first + "\n议程\n决定\n待办\n补充\n");
        CommitAll(plain, "edit");
        Git(plain, {"push", "-q", "origin", "main"});
        break;
    }

    auto written = mine->Update(ctx_, IDOf(*mine, dir), {.author = "我"});
    if (c.reaches.empty()) {
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(written.error().Is(ErrNotFound)) << written.error().Text();
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().Text();
      const std::string at = "articles/" + c.reaches + "/" + first;
      EXPECT_EQ(written->directory, at);
      EXPECT_EQ(ReadMeta(mine_ / at / "metadata.toml")->author, "我");
      EXPECT_TRUE(ReadText(mine_ / at / "article.md").starts_with(first + "\n议程\n"));
    }
    if (!typed.empty()) {
      EXPECT_EQ(ReadText(mine_ / dir / "article.md"), typed);
      EXPECT_EQ(ReadMeta(mine_ / dir / "metadata.toml")->author, "");
    }
    ASSERT_TRUE(mine->GitSync(ctx_).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
  }
  other.Close();
}

// Here a note moves away and back; there it was deleted after the first move, and a new note
// with the same first line took the folder it moves back to. Whichever side merges, the deletion
// against the move is asked, and the new note is another article: keeping the moved note keeps
// both, each with its own text; letting the deletion stand leaves the new note alone.
void SyncTest::NoteDeletedThereAndTypedAgain(bool moverMerges) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  int round = 0;
  for (bool keepMoved : {true, false}) {
    SCOPED_TRACE(fmt::format("{} merges, the moved note {}", moverMerges ? "the mover" : "the deleter",
                             keepMoved ? "kept" : "deleted"));
    const std::string first = fmt::format("记录{}", ++round);
    const std::string old = first + "\n周一\n", typed = first + "\n周二\n";
    const std::string dir = AddNote(*mine, old, "tech"), away = "articles/life/" + first;
    ASSERT_TRUE(mine->GitSync(ctx_).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
    ASSERT_TRUE(mine->Update(ctx_, IDOf(*mine, dir), {.category = "life"}).has_value());
    ASSERT_TRUE(mine->GitSync(ctx_).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
    ASSERT_TRUE(other.Delete(ctx_, IDOf(other, away)).has_value());
    EXPECT_EQ(AddNote(other, typed, "tech"), dir);
    auto back = mine->Update(ctx_, IDOf(*mine, away), {.category = "tech"});
    ASSERT_TRUE(back.has_value()) << back.error().Text();

    Library& merging = moverMerges ? *mine : other;
    ASSERT_TRUE((moverMerges ? other : *mine).GitSync(ctx_).has_value());
    auto run = merging.GitSync(ctx_);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    ASSERT_EQ(run->conflicts.size(), 1u);
    EXPECT_EQ(run->conflicts[0].kind, UnitKind::IndexEntry);
    EXPECT_EQ(run->conflicts[0].reason,
              moverMerges ? "云端删除了这篇文章，本地修改了它" : "本地删除了这篇文章，云端修改了它");
    ASSERT_TRUE(merging.GitResolve(ctx_, keepMoved == moverMerges ? "ours" : "theirs").has_value());
    ASSERT_TRUE((moverMerges ? other : *mine).GitSync(ctx_).has_value());
    for (const fs::path& root : {mine_, theirs_}) {
      SCOPED_TRACE(root.filename().string());
      std::multiset<std::string> texts, folders;
      auto catalogue = nlohmann::json::parse(ReadText(root / "collection_index.json"));
      for (const auto& e : catalogue["articles"]) {
        std::string at = e["directory"];
        if (!at.ends_with(first) && at.find(first + "-") == std::string::npos) continue;
        texts.insert(ReadText(root / at / "article.md"));
        EXPECT_EQ(ReadMeta(root / at / "metadata.toml")->directory, at);
      }
      for (const auto& f : fs::directory_iterator(root / "articles/tech")) {
        if (f.path().filename().string().starts_with(first)) folders.insert(f.path().filename().string());
      }
      const std::multiset<std::string> expected =
          keepMoved ? std::multiset<std::string>{old, typed} : std::multiset<std::string>{typed};
      EXPECT_EQ(texts, expected);
      EXPECT_EQ(folders.size(), texts.size());
      EXPECT_FALSE(fs::exists(root / away));
      EXPECT_EQ(Porcelain(root), "");
    }
  }
  other.Close();
}

TEST_P(SyncTest, ANoteDeletedThereAndTypedAgainIsNotTheOneMovedHereWhenTheMoverMerges) {
  NoteDeletedThereAndTypedAgain(true);
}
TEST_P(SyncTest, ANoteDeletedThereAndTypedAgainIsNotTheOneMovedHereWhenTheDeleterMerges) {
  NoteDeletedThereAndTypedAgain(false);
}

// Every note of both sides, by folder, read from one side's catalogue; each folder is listed once,
// is there, and its metadata.toml names it.
std::map<std::string, std::string> NotesOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto catalogue = nlohmann::json::parse(ReadText(root / "collection_index.json"));
  for (const auto& e : catalogue["articles"]) {
    std::string dir = e["directory"];
    EXPECT_TRUE(out.emplace(dir, ReadText(root / dir / "article.md")).second) << "twice: " << dir;
    auto meta = ReadMeta(root / dir / "metadata.toml");
    EXPECT_TRUE(meta.has_value() && meta->directory == dir) << dir;
  }
  size_t folders = 0;
  for (const auto& cat : fs::directory_iterator(root / "articles")) {
    if (!cat.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(cat.path())) folders += f.is_directory();
  }
  EXPECT_EQ(folders, out.size()) << "a folder without its entry";
  return out;
}

// Both computers rename one category apart; here the rename lands on a folder name the target
// category already holds, and a new note with the same first line may be typed into the folder
// the old one left. The two renames of the note are one question about its category, and
// whichever answer is given every note is there once: the moved one where the answer put it, the
// one of the target category and the new one where they were.
void SyncTest::RenamesOfOneCategoryApart(const std::string& answer) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  // Every case in categories of its own, all merged in one sync.
  struct Case {
    bool typedAnew, taken;
    std::string first, inbox, proj, arch, dir, mineAt;
  };
  std::vector<Case> cases;
  for (bool typedAnew : {false, true}) {
    for (bool taken : {false, true}) {
      const int n = static_cast<int>(cases.size()) + 1;
      Case c{typedAnew,
             taken,
             fmt::format("想法{}", n),
             fmt::format("inbox{}", n),
             fmt::format("proj{}", n),
             fmt::format("arch{}", n)};
      c.dir = AddNote(*mine, c.first + "\n周一\n", c.inbox);
      if (taken) AddNote(*mine, c.first + "\n旧的\n", c.proj);
      AddNote(*mine, "别的\n" + c.first + "\n", c.proj);  // keeps the target category there
      c.mineAt = "articles/" + c.proj + "/" + c.first + (taken ? "-2" : "");
      cases.push_back(c);
    }
  }
  ASSERT_TRUE(mine->GitSync(ctx_).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());

  // Apart: each renames before it hears of the other's renames.
  for (const auto& c : cases) ASSERT_TRUE(other.MergeCategory(ctx_, c.inbox, c.arch).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto renamed = mine->MergeCategory(ctx_, c.inbox, c.proj);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
    ASSERT_TRUE(fs::exists(mine_ / c.mineAt / "article.md"));
    if (c.typedAnew) {
      EXPECT_EQ(AddNote(*mine, c.first + "\n周二\n", c.inbox), c.dir);
    }
  }
  ASSERT_TRUE(other.GitSync(ctx_).has_value());

  // One question about each note's category, none about anything else.
  auto run = mine->GitSync(ctx_);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  ASSERT_EQ(run->conflicts.size(), cases.size());
  for (const auto& q : run->conflicts) {
    EXPECT_EQ(q.kind, UnitKind::IndexField);
    EXPECT_EQ(q.reason, "索引里这篇文章的「category」字段，两边改成了不同的值");
  }
  ASSERT_TRUE(mine->GitResolve(ctx_, answer).has_value());
  ASSERT_TRUE(other.GitSync(ctx_).has_value());
  EXPECT_EQ(Head(mine_), Head(theirs_));

  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    expected[answer == "ours" ? c.mineAt : "articles/" + c.arch + "/" + c.first] = c.first + "\n周一\n";
    if (c.taken) expected["articles/" + c.proj + "/" + c.first] = c.first + "\n旧的\n";
    expected["articles/" + c.proj + "/别的"] = "别的\n" + c.first + "\n";
    if (c.typedAnew) expected[c.dir] = c.first + "\n周二\n";
  }
  for (const fs::path& root : {mine_, theirs_}) {
    SCOPED_TRACE(root.filename().string());
    EXPECT_EQ(NotesOf(root), expected);
    EXPECT_EQ(Porcelain(root), "");
  }
  EXPECT_EQ(ReadText(mine_ / "collection_index.json"), ReadText(theirs_ / "collection_index.json"));
  other.Close();
}

TEST_P(SyncTest, RenamesOfOneCategoryApartKeepEveryNoteOnceAnsweredOurs) {
  RenamesOfOneCategoryApart("ours");
}
TEST_P(SyncTest, RenamesOfOneCategoryApartKeepEveryNoteOnceAnsweredTheirs) {
  RenamesOfOneCategoryApart("theirs");
}

// A note deleted here and typed anew into the same folder, while the other computer moved the
// old one: the new note stays where it was typed, and the move against the deletion is asked.
TEST_P(SyncTest, ANoteTypedAnewInItsFolderIsNotTheOneMovedThere) {
  auto mine = OpenMine();
  auto theirs = Open(theirs_, Opts());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  auto& other = **theirs;
  int n = 0;
  for (std::string answer : {"ours", "theirs"}) {
    SCOPED_TRACE("answer " + answer);
    const std::string first = fmt::format("备忘{}", ++n), old = first + "\n周一\n",
                      typed = first + "\n周二\n";
    std::map<std::string, std::string> expected = NotesOf(mine_);
    const std::string dir = AddNote(*mine, old, "tech");
    ASSERT_TRUE(mine->GitSync(ctx_).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
    ASSERT_TRUE(other.Update(ctx_, IDOf(other, dir), {.category = "life"}).has_value());
    ASSERT_TRUE(mine->Delete(ctx_, IDOf(*mine, dir)).has_value());
    EXPECT_EQ(AddNote(*mine, typed, "tech"), dir);
    ASSERT_TRUE(other.GitSync(ctx_).has_value());

    auto run = mine->GitSync(ctx_);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    ASSERT_EQ(run->conflicts.size(), 1u);
    EXPECT_EQ(run->conflicts[0].kind, UnitKind::IndexEntry);
    EXPECT_EQ(run->conflicts[0].reason, "本地删除了这篇文章，云端修改了它");
    ASSERT_TRUE(mine->GitResolve(ctx_, answer).has_value());
    ASSERT_TRUE(other.GitSync(ctx_).has_value());
    expected[dir] = typed;
    if (answer == "theirs") expected["articles/life/" + first] = old;
    for (const fs::path& root : {mine_, theirs_}) {
      SCOPED_TRACE(root.filename().string());
      EXPECT_EQ(NotesOf(root), expected);
      EXPECT_EQ(Porcelain(root), "");
    }
  }
  other.Close();
}

// A library whose folder became a repository after the engine first looked (made, then put
// under git through the API) merges at once.
TEST_P(SyncTest, ALibraryMadeBeforeItsRepositoryMerges) {
  fs::path root = tmp_.Path() / "fresh";
  WriteCatalogue(root, {});
  auto lib = Open(root, Opts());
  ASSERT_TRUE(lib.has_value()) << lib.error().Text();
  ASSERT_TRUE((*lib)->GitInit(ctx_).has_value());
  Git(root, {"config", "user.name", "Fresh"});
  Git(root, {"config", "user.email", "fresh@example.com"});
  ASSERT_TRUE((*lib)->GitCommit(ctx_, {"collection_index.json"}, "init").has_value());
  Git(root, {"branch", "-M", "main"});
  // Its history joins the remote's: the remote's commits come in once, then both sides diverge.
  Git(root, {"remote", "add", "origin", remote_->Bare().string()});
  Git(root, {"fetch", "-q", "origin"});
  Git(root, {"merge", "-q", "--allow-unrelated-histories", "-X", "theirs", "-m", "join", "origin/main"});
  Git(root, {"branch", "-q", "-u", "origin/main"});
  ASSERT_TRUE((*lib)->GitSync(ctx_).has_value());

  Git(theirs_, {"pull", "-q", "--no-rebase", "origin", "main"});
  WriteText(theirs_ / "notes.txt", "first\nsecond\nthird, theirs\n");
  TheirsPush("theirs edits");
  WriteText(root / "notes.txt", "first, mine\nsecond\nthird\n");
  ASSERT_TRUE((*lib)->GitCommit(ctx_, {"notes.txt"}, "mine edits").has_value());
  auto run = (*lib)->GitSync(ctx_);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(run->merged);
  EXPECT_EQ(ReadText(root / "notes.txt"), "first, mine\nsecond\nthird, theirs\n");
  EXPECT_EQ(Git(remote_->Bare(), {"rev-parse", "main"}), Head(root));
  (*lib)->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncTest, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
