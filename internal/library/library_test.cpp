/*
 * Tests opening, locking, closing, events, configuration and JSON output of a library, each on
 * temporary folders whose files are prepared by hand. Steps without a public call, such as taking
 * the lock file or sending an event, go through LibraryTestAccess. The lock tests take the write
 * mutex before the lock file, the order the write protocol asks for. Results are judged both by
 * what a call returns and by what it leaves on disk.
 */
#include "library/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "library/format/json.h"
#include "library/test_access.h"
#include "library/test_util.h"
#include "testkit/patience.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Neither "new" nor "lib" exists beforehand, so Open has to make the whole path. The cache
// database is there at once, but opening alone must not leave a catalogue behind.
TEST(LibraryTest, OpenCreatesOnlyTheFoldersItNeeds) {
  TempDir tmp;
  fs::path root = tmp.Path() / "new" / "lib";
  auto lib = Open(root);
  ASSERT_TRUE(lib) << lib.error().Text();
  EXPECT_TRUE(fs::is_directory(root / "articles"));
  EXPECT_TRUE(fs::is_directory(root / ".orvane" / "cache"));
  EXPECT_TRUE(fs::exists(root / ".orvane" / "cache" / "index.db"));
  EXPECT_FALSE(fs::exists(root / "collection_index.json"));
  EXPECT_EQ((*lib)->Root(), root);
  (*lib)->Close();
}

TEST(LibraryTest, OpenAddsTheGitExcludeLineOnce) {
  struct Case {
    std::string before;  // nullopt-like: "<none>" means no file
    // The text expected after two opens. "*.log" has no line end, so one must be put in first; a
    // plain append would give "*.log.orvane/" and spoil both patterns.
    std::string after;
  } cases[] = {
      {"<none>", ".orvane/\n"},           {"", ".orvane/\n"},
      {"*.log", "*.log\n.orvane/\n"},     {"*.log\n", "*.log\n.orvane/\n"},
      {"x\n.orvane/\n", "x\n.orvane/\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp.Path() / ".git" / "info");
    fs::path exclude = tmp.Path() / ".git" / "info" / "exclude";
    if (c.before != "<none>") WriteText(exclude, c.before);
    // The second open meets a file that already has the line, so appending without looking would
    // show up as a duplicate.
    for (int i = 0; i < 2; ++i) {
      auto lib = Open(tmp.Path());
      ASSERT_TRUE(lib) << lib.error().Text();
    }
    EXPECT_EQ(ReadText(exclude), c.after) << c.before;
  }

  // A .git file (a linked work tree) is left alone.
  TempDir linked;
  WriteText(linked.Path() / ".git", "gitdir: /elsewhere\n");
  ASSERT_TRUE(Open(linked.Path()));
  EXPECT_EQ(ReadText(linked.Path() / ".git"), "gitdir: /elsewhere\n");
}

TEST(LibraryTest, AbsDirKeepsEveryFolderInsideTheRoot) {
  TempDir tmp;
  auto lib = Open(tmp.Path()).value();
  // What AbsDir answers for a refused path. It lies inside the root, so a caller that uses it
  // unchecked still doesn't reach outside.
  fs::path invalid = tmp.Path() / ".orvane" / "invalid-directory";
  struct Case {
    std::string rel;
    fs::path want;
  } cases[] = {
      {"", invalid},
      {"/etc", invalid},
      {"..", invalid},
      {"../x", invalid},
      {"a/../../x", invalid},
      {"articles/x/y", tmp.Path() / "articles" / "x" / "y"},
      {"a/../b", tmp.Path() / "b"},
      {".", tmp.Path()},
      {"articles/x/", tmp.Path() / "articles" / "x"},
  };
  // Paths are judged after their dots are resolved: "a/../b" stays inside and becomes "b", while
  // "a/../../x" climbs one level above the root and is refused. An empty path is refused too,
  // although "." means the root.
  for (const auto& c : cases) {
    EXPECT_EQ(lib->AbsDir(c.rel), c.want) << c.rel;
  }
}

TEST(LibraryTest, SafeDirRefusesSymbolicLinksLeadingOut) {
  TempDir tmp, outside;
  auto lib = Open(tmp.Path()).value();
  fs::create_directories(tmp.Path() / "articles" / "inside");
  fs::create_directory_symlink(outside.Path(), tmp.Path() / "articles" / "escape");
  // A link as such is no reason to refuse: this one ends inside the root and must pass, unlike
  // "escape".
  fs::create_directory_symlink(tmp.Path() / "articles" / "inside", tmp.Path() / "articles" / "alias");

  EXPECT_TRUE(LibraryTestAccess::Impl(*lib).SafeDir("articles/inside/a"));
  EXPECT_TRUE(LibraryTestAccess::Impl(*lib).SafeDir("articles/alias/a"));
  // A folder that doesn't exist yet must pass as well, or no new one could be placed.
  EXPECT_TRUE(LibraryTestAccess::Impl(*lib).SafeDir("articles/not-yet/a"));
  // The first two look harmless as text and fail only once the link is followed; the others fail
  // on the text alone.
  for (std::string rel : {"articles/escape", "articles/escape/a", "../x", "/etc", ""}) {
    auto dir = LibraryTestAccess::Impl(*lib).SafeDir(rel);
    ASSERT_FALSE(dir) << rel;
    EXPECT_TRUE(IsError(dir.error(), ErrOutsideRoot)) << dir.error().Text();
  }
}

// Plants a lock file as some other holder would leave it. The age is set after the content,
// because writing the file sets its time to now.
void WriteLock(const fs::path& root, const std::string& content, std::chrono::minutes age = 0min) {
  fs::create_directories(root / ".orvane");
  fs::path lock = root / ".orvane" / "lock";
  WriteText(lock, content);
  fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
}

// The lock holds a process id and a token. A gone process, or our own id with a foreign token,
// makes it stale at once; otherwise age decides, and at 11 minutes even the lock of a running
// process is taken over.
TEST(LibraryTest, StaleLocksAreTakenOverAndLiveOnesWaitedFor) {
  std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    std::chrono::minutes age;
    bool stale;
  } cases[] = {
      {self + " othertoken", 0min, true},  // an earlier process with our id
      {"999999999 tok", 0min, true},       // a process that is gone
      {"notanumber", 0min, false},         // unknown holder: only age makes it stale
      {"notanumber", 11min, true},
      {"1 tok", 0min, false},  // a live process
      {"1 tok", 11min, true},
      {"", 0min, false},
      {"", 1min, false},  // the other note tool need not write its id
      {"", 11min, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto lib = Open(tmp.Path()).value();
    WriteLock(tmp.Path(), c.content, c.age);
    // A live lock is waited for until the context ends, so this short limit is what turns the wait
    // into ErrDeadlineExceeded.
    auto ctx = Context().WithTimeout(150ms);
    MutexLock hold(LibraryTestAccess::WriteMutex(*lib));
    auto release = LibraryTestAccess::AcquireLock(*lib, ctx);
    if (c.stale) {
      ASSERT_TRUE(release) << c.content << ": " << release.error().Text();
      // Only the id and the space after it are compared, as the token isn't known here.
      EXPECT_EQ(ReadText(tmp.Path() / ".orvane" / "lock").substr(0, self.size() + 1), self + " ");
      release->Release();
      EXPECT_FALSE(fs::exists(tmp.Path() / ".orvane" / "lock"));
    } else {
      ASSERT_FALSE(release) << c.content;
      EXPECT_TRUE(IsError(release.error(), ErrDeadlineExceeded)) << release.error().Text();
      // Giving up must leave the other holder's lock as it was.
      EXPECT_EQ(ReadText(tmp.Path() / ".orvane" / "lock"), c.content);
    }
  }
}

TEST(LibraryTest, OurOwnLockIsWaitedForUntilReleased) {
  TempDir tmp;
  auto lib = Open(tmp.Path()).value();
  MutexLock hold(LibraryTestAccess::WriteMutex(*lib));
  auto first = LibraryTestAccess::AcquireLock(*lib, Context());
  ASSERT_TRUE(first);
  // Same process, same token: a live holder.
  EXPECT_FALSE(LibraryTestAccess::AcquireLock(*lib, Context().WithTimeout(250ms)));

  // Releases from another thread while this one waits below. Until the join only that thread
  // touches first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    first->Release();
  });
  // The wait gets a generous limit, so a slow machine doesn't fail the test; it should end soon
  // after the release.
  auto second = LibraryTestAccess::AcquireLock(*lib, Context().WithTimeout(testkit::kPatience));
  releaser.join();
  EXPECT_TRUE(second) << second.error().Text();
}

TEST(LibraryTest, GoAndCloseAgree) {
  TempDir tmp;
  auto lib = Open(tmp.Path()).value();
  std::atomic<bool> sawCancel = false;
  // Ends only when its context is cancelled, so Close has to cancel first and wait second; the
  // other way round it would hang here.
  lib->Go("waiter", [&](const Context& ctx) -> Status {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    sawCancel = true;
    return Ok();
  });
  // An exception leaving a background thread would end the whole process, so it must be caught
  // around the task.
  lib->Go("thrower", [](const Context&) -> Status { throw std::runtime_error("boom"); });
  lib->Close();
  EXPECT_TRUE(sawCancel);  // Close waited for the task

  bool ran = false;
  // A task handed over after Close is dropped, and closing again does no harm. The flag can be a
  // plain bool because the task must not run.
  lib->Go("late", [&](const Context&) -> Status {
    ran = true;
    return Ok();
  });
  lib->Close();
  EXPECT_FALSE(ran);
  // No article "a1" was ever added, so this also shows that being closed is reported ahead of not
  // being found.
  EXPECT_TRUE(IsError(lib->Get("a1").error(), ErrClosed));
}

// The reader loops until a call fails, and Close starts only after its first round, so it lands
// among running reads. Whatever it interrupts must report ErrClosed and not some database error.
TEST(LibraryTest, ReadersRacingCloseFailCleanly) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
  auto lib = Open(tmp.Path()).value();
  std::atomic<bool> started = false;
  Error last("none");
  std::thread reader([&] {
    for (;;) {
      auto page = lib->List({});
      auto hits = lib->Search("one", "", 10);
      started = true;
      if (!page || !hits) {
        // Written by the reader and looked at only after the join, so it needs no lock.
        last = page ? hits.error() : page.error();
        return;
      }
    }
  });
  while (!started) std::this_thread::yield();
  lib->Close();
  reader.join();
  EXPECT_TRUE(IsError(last, ErrClosed)) << last.Text();
}

TEST(LibraryTest, EmitCountsChangesEvenWithoutAListener) {
  TempDir tmp;
  auto lib = Open(tmp.Path()).value();
  uint64_t before = LibraryTestAccess::Impl(*lib).Generation();
  LibraryTestAccess::Emit(*lib, "library.changed", {{"kind", "fix"}});
  LibraryTestAccess::Emit(*lib, "library.indexing", {{"done", 0}, {"total", 1}});
  LibraryTestAccess::Emit(*lib, "library.synced", {{"count", 0}});
  // Two of the three events count: "library.changed" and "library.synced" do, the progress event
  // "library.indexing" doesn't.
  EXPECT_EQ(LibraryTestAccess::Impl(*lib).Generation(), before + 2);

  // Declared before the library that writes to it through the listener, so it is destroyed after
  // it.
  std::vector<std::string> seen;
  auto listened = Open(tmp.Path(), {.onEvent =
                                        [&](std::string_view name, const nlohmann::json& data) {
                                          seen.push_back(std::string(name) + " " + data.dump());
                                        }})
                      .value();
  LibraryTestAccess::Emit(*listened, "library.changed", {{"kind", "add"}, {"id", "a1"}});
  // Only the last event is compared, so any sent during Open don't matter. The JSON library sorts
  // object keys, which puts "id" before "kind".
  EXPECT_EQ(seen.back(), R"(library.changed {"id":"a1","kind":"add"})");
}

TEST(LibraryTest, LibConfigIsReadLeniently) {
  TempDir tmp;
  auto lib = Open(tmp.Path()).value();
  EXPECT_TRUE(LibraryTestAccess::LoadLibConfig(*lib).categories.empty());

  WriteText(tmp.Path() / ".orvane" / "config.toml",
            "[categories.thoughts]\nname = \"想法\"\n[categories.x]\ndescription = \"d\"\n");
  auto cfg = LibraryTestAccess::LoadLibConfig(*lib);
  EXPECT_EQ(cfg.categories["thoughts"].name, "想法");
  EXPECT_EQ(cfg.categories["x"].description, "d");

  // A file that can't be parsed counts as no configuration at all: the categories read a moment
  // ago are gone too, and no error comes back.
  WriteText(tmp.Path() / ".orvane" / "config.toml", "[categories\nbroken");
  EXPECT_TRUE(LibraryTestAccess::LoadLibConfig(*lib).categories.empty());
}

TEST(LibraryTest, DatesAreLocalCalendarDays) {
  std::string t = Today();
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[7], '-');
  // With the year first and a fixed width, comparing the texts compares the dates.
  EXPECT_LT(TimeNowAddDays(-7), t);
  EXPECT_GT(TimeNowAddDays(1), t);
  EXPECT_EQ(TimeNowAddDays(0), t);
}

TEST(JSONTest, ListsAreNeverNullAndExtraOnlyWhenSet) {
  nlohmann::json list = ListResult{};
  EXPECT_EQ(list.dump(), R"({"items":[],"total":0})");
  nlohmann::json article = ArticleRef{};
  EXPECT_EQ(article["tags"].dump(), "[]");
  // Pins the number of keys an empty article writes; adding or dropping a field has to change this
  // number as well.
  EXPECT_EQ(article.size(), 14u);
  Stats stats;
  EXPECT_FALSE(nlohmann::json(stats).contains("extra"));
  stats.extra["x"] = 1;
  EXPECT_EQ(nlohmann::json(stats)["extra"].dump(), R"({"x":1})");
  EXPECT_EQ(nlohmann::json(stats)["top_tags"].dump(), "[]");
}

TEST(DetectTest, FindsTheOtherToolsWorkspacesAndOurOwnPlaces) {
  TempDir home;
  // Detect looks under HOME, so pointing it at an empty folder keeps the real libraries of whoever
  // runs the test out of the result.
  ScopedEnv env("HOME", home.Path().string());
  EXPECT_TRUE(Detect().empty());

  fs::path ws = home.Path() / ".tavrin" / "work" / "workspace" / "u1" / "main";
  // The count is the length of the list, whatever its elements are: the stray 3 counts, which
  // makes three. Below, an object in place of the list counts as 0, and a file that isn't JSON
  // still makes its folder a candidate.
  WriteText(ws / "collection_index.json", R"({"articles": [{}, {}, 3]})");
  fs::create_directories(ws / ".git");
  WriteText(home.Path() / "Documents" / "Orvane" / "collection_index.json", R"({"articles": {"a": 1}})");
  WriteText(home.Path() / "Orvane" / "collection_index.json", "not json");

  auto found = Detect();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, ws.string());
  EXPECT_EQ(found[0].articles, 3);
  EXPECT_TRUE(found[0].isGit);
  EXPECT_EQ(found[0].origin, "tavrin");
  EXPECT_EQ(found[1].path, (home.Path() / "Documents" / "Orvane").string());
  EXPECT_EQ(found[1].articles, 0);
  EXPECT_EQ(found[1].origin, "documents");
  EXPECT_EQ(found[2].path, (home.Path() / "Orvane").string());
  EXPECT_FALSE(found[2].isGit);

  // The default doesn't follow the order of the candidates: the workspace was found first, yet the
  // folder under Documents is the answer.
  EXPECT_EQ(DefaultRoot(), home.Path() / "Documents" / "Orvane");
}

}  // namespace
}  // namespace orvane::library
