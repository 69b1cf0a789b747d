/*
 * Exercises the library's health audit and its repairs on libraries built in temporary folders. A
 * test usually sets up a library, damages its files or catalogue directly on disk, then compares
 * the report of `Audit` with what `Fix` plans in a dry run and does in an applied run. The
 * `Damaged` fixture supplies one library with many faults at once, committed before the damage so
 * that the history can give files back. The remaining tests cover the text helpers, the cap on the
 * findings list, links leading outside, the cached report, and libraries with lazy assets or
 * without history.
 */
#include <gtest/gtest.h>

#include "library/audit_internal.h"
#include "library/library.h"
#include "library/test_access.h"
#include "library/write_test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using Counts = std::map<std::string, int64_t>;

const Context kCtx;

// Every file of the library outside .git and .orvane, with its content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".git" || rel == ".orvane") {
      // Skipping the entry alone would not be enough: the iterator would still descend, and a file
      // such as ".git/HEAD" has a relative path that the test above does not match.
      it.disable_recursion_pending();
      continue;
    }
    // Folders get a marker in place of content, so that an empty folder made or removed by a
    // repair also shows up when two snapshots are compared.
    files[rel] = it->is_regular_file() ? ReadText(it->path()) : "<dir>";
  }
  return files;
}

// Returns the first finding of the kind, in report order, and an empty `dir` matches whatever
// folder it names. The pointer leads into `r.issues`, so the report must outlive it; nullptr means
// no such finding.
const Issue* Find(const AuditReport& r, std::string_view kind, std::string_view dir = "") {
  for (const auto& i : r.issues) {
    if (ToText(i.kind) == kind && (dir.empty() || i.directory == dir)) return &i;
  }
  return nullptr;
}

// The counts and a finding's repair as the report's JSON names them.
Counts CountsOf(const AuditReport& r) {
  Counts out;
  for (const auto& [kind, n] : r.counts) out[std::string(ToText(kind))] = n;
  return out;
}
// A finding without a repair gives "", which lets the tests compare it as plain text.
std::string FixableOf(const Issue& i) { return i.fixable ? std::string(ToText(*i.fixable)) : ""; }

TEST(AuditHelpersTest, ImagesHeadingsAndKeys) {
  TempDir tmp;
  WriteText(tmp.Path() / "images" / "here.png", "x");
  // Two of these six references are expected back: a.png, though it is mentioned twice, and b.png.
  // The others drop out because here.png exists, "images/../a.png" contains "..", "./images/c.png"
  // does not begin with "images/", and the last is a link and not an image.
  std::string md =
      "![a](images/a.png) ![b](images/b.png) ![a again](images/a.png)\n"
      "![ok](images/here.png) ![up](images/../a.png) ![dot](./images/c.png) [link](images/d.png)";
  EXPECT_EQ(MissingImages(tmp.Path(), md), (std::vector<std::string>{"images/a.png", "images/b.png"}));

  // The first heading wins whatever its level, with its indentation and trailing spaces removed. A
  // "#" needs a space or tab after it, and seven of them are no heading, since Markdown stops at
  // six levels.
  struct Case {
    std::string text, heading;
  } headings[] = {{"intro\n  ## Title here  \n# later", "Title here"},
                  {"#no space", ""},
                  {"####### seven", ""},
                  {"", ""},
                  {"text\n#\t标题", "标题"}};
  for (const auto& c : headings) EXPECT_EQ(FirstHeading(c.text), c.heading) << c.text;

  // Keys of the other note tool ("host/path") are as good as ours.
  for (std::string good : {"https://x", "http://x", "abcdefghijklmnop", "AbCdEfGhIjKlMnOpQrStUv", "wx:abc",
                           "mp.weixin.qq.com/s/abc", "example.com/a/b"}) {
    EXPECT_TRUE(WellFormedKey(good)) << good;
  }
  // These miss the accepted forms narrowly: five characters are too few for a slug, a dot is not a
  // slug character, and 33 characters are one too many. A slash at the very start or end leaves
  // the host or the path empty.
  for (std::string bad : {std::string("short"), std::string("abcdefghijklmnop.q"), std::string(33, 'a'),
                          std::string("/lead"), std::string("trail/"), std::string("")}) {
    EXPECT_FALSE(WellFormedKey(bad)) << bad;
  }
}

TEST(AuditTest, EmptyLibraryIsHealthy) {
  TestLibrary t(false);
  WriteCatalogue(t.Root(), {});
  auto report = t.lib->Audit(kCtx);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_TRUE(report->issues.empty());
  EXPECT_TRUE(report->counts.empty());
  EXPECT_TRUE(report->healthy);
}

TEST(AuditTest, CapsTheListButCountsEverything) {
  TestLibrary t(false);
  // None of the 450 entries has a folder, so the findings exceed the 400 the report lists. The
  // counts must still come from all of them, which is why 450 is expected below beside a list of
  // 400.
  std::vector<TestEntry> entries(450, TestEntry{"t", "", "c", ""});
  WriteCatalogue(t.Root(), entries);
  auto report = t.lib->Audit(kCtx);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->issues.size(), 400u);
  EXPECT_TRUE(report->truncated);
  EXPECT_EQ(CountsOf(*report), (Counts{{"dir_missing", 450}, {"count_mismatch", 1}}));
  EXPECT_EQ(report->issues[0].message, "索引条目没有目录");
  EXPECT_EQ(FixableOf(report->issues[0]), "drop_dead_entries");

  // With all entries dead this repair would leave an empty catalogue, so it is refused as a whole,
  // and already in the dry run.
  auto refused = t.lib->Fix(kCtx, "drop_dead_entries", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().partial);
  EXPECT_TRUE(refused.error().Text().starts_with("所有条目的目录都不存在"));
  auto unknown = t.lib->Fix(kCtx, "foo", true);
  EXPECT_EQ(unknown.error().Text(), "unknown fix kind \"foo\"");
}

// A library the other note tool wrote keys its links "host/path"; none of them is junk, and
// pruning keeps them all.
TEST(AuditTest, HostPathKeysOfTheOtherToolAreWellFormed) {
  TestLibrary t(false);
  ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("Kept", "https://e.com/kept")));
  Index index = t.Catalogue();
  std::string dir = index.EntryAt(0).directory;
  // 450 keys are more than the 400 findings a report lists, so if they were taken for junk,
  // `truncated` would turn true as well as the count.
  for (int i = 0; i < 450; ++i) index.AddURLKey("e.com/p" + std::to_string(i), dir);
  WriteText(t.Root() / "collection_index.json", index.Marshal());

  auto report = t.lib->Audit(kCtx);
  ASSERT_TRUE(report);
  EXPECT_EQ(CountsOf(*report).count("url_index_junk"), 0u);
  EXPECT_FALSE(report->truncated);
  auto pruned = t.lib->Fix(kCtx, "prune_url_index", true);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_TRUE(pruned->actions.empty()) << pruned->actions.size() << " keys would go";
}

// A category folder that is a link out of the library is never scanned for orphans: adopting
// what lies outside would have the audit and the repair undo each other.
TEST(AuditTest, LinkedFoldersLeadingOutAreNeverAdopted) {
  TestLibrary t(false);
  TempDir outside;
  // The folder holds an article.md and no entry names it, so it would pass for an orphan if the
  // scan followed the link.
  WriteText(outside.Path() / "stranger" / "article.md", "# Stranger\n");
  fs::create_directories(t.Root() / "articles");
  fs::create_directory_symlink(outside.Path(), t.Root() / "articles" / "linked");

  auto report = t.lib->Audit(kCtx);
  ASSERT_TRUE(report);
  EXPECT_EQ(CountsOf(*report).count("dir_not_in_index"), 0u);
  // The dry run goes first, so that its answer is taken before the applied run has had a chance to
  // change the library.
  for (bool dry : {true, false}) {
    auto adopted = t.lib->Fix(kCtx, "add_orphans", dry);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().Text();
    EXPECT_TRUE(adopted->actions.empty()) << (dry ? "dry run" : "applied");
  }
  EXPECT_EQ(t.Catalogue().Len(), 0u);
}

// A library with one fault of each kind the repairs handle, committed to git before the
// faults were made.
class Damaged : public ::testing::Test {
 protected:
  // The articles go in through `Add` first, so that the last commit holds their files. The damage
  // is then done directly on disk, and the catalogue is edited last in one copy in memory that is
  // written back once.
  void SetUp() override {
    TempDir work;
    WriteText(work.Path() / "img" / "pic.png", "png");
    NewArticle withImage = MakeArticle("Pictured", "https://e.com/p");
    withImage.markdown = "# Pictured\n\n![p](images/pic.png)";
    withImage.imagesDir = (work.Path() / "img").string();
    ASSERT_TRUE(t_.lib->Add(kCtx, withImage));
    for (auto title : {"Healthy", "Vanished", "Typo", "Moved"}) {
      ASSERT_TRUE(t_.lib->Add(kCtx, MakeArticle(title, std::string("https://e.com/") + title)));
    }
    fs::path tech = t_.Root() / "articles" / "tech";
    fs::remove(tech / "Pictured" / "images" / "pic.png");                  // image_missing, restorable
    fs::remove_all(tech / "Vanished");                                     // dir_missing, restorable
    fs::rename(tech / "Typo" / "summary.md", tech / "Typo" / "summy.md");  // missing_summary
    WriteText(tech / "Healthy" / ".DS_Store", "");                         // stray_file, removable
    WriteText(tech / "Healthy" / "images" / ".DS_Store", "");              // not reported, removed anyway
    // The heading stands on the second line, behind an intro. The adopted entry is later expected
    // to be called "Orphan Title" and not "Orphan" after its folder.
    WriteText(tech / "Orphan" / "article.md", "intro\n# Orphan Title\n");  // dir_not_in_index
    auto meta = ReadMeta(tech / "Moved" / "metadata.toml").value();
    meta.category = "elsewhere";
    WriteText(tech / "Moved" / "metadata.toml", meta.Marshal());  // metadata_mismatch

    Index index = t_.Catalogue();
    // This entry's folder never existed, so the history has nothing to give back and the entry can
    // only be dropped, unlike "Vanished", whose files are in the last commit.
    index.Append("Never", "https://e.com/never", "tech", "", 0, "articles/tech/Never", "2024-01-01", "");
    index.AddURLKey("junk key", "articles/tech/Healthy");          // url_index_junk
    index.AddURLKey("https://e.com/stale", "articles/tech/Gone");  // url_index_stale
    index.URLIndex().Delete("https://e.com/Healthy");              // url_not_indexed
    // The catalogue has six entries at this point, five added and "Never", so 99 cannot agree with
    // them.
    index.Top()->Set("total_count", ojson::Int(99));               // count_mismatch
    WriteText(t_.Root() / "collection_index.json", index.Marshal());
  }
  TestLibrary t_;
};

TEST_F(Damaged, AuditReportsEachFaultWithItsRepair) {
  auto report = t_.lib->Audit(kCtx);
  ASSERT_TRUE(report) << report.error().Text();
  // Entries are counted, not folders: five articles were added and "Never" was appended, while
  // "Orphan" is on disk but in no entry.
  EXPECT_EQ(report->articles, 6);
  // The map is compared whole, so an unexpected kind fails the test too. `dir_missing` stands at
  // two for "Vanished" and "Never", and `stray_file` at one although there are two .DS_Store
  // files, since the one under images/ is not reported.
  EXPECT_EQ(CountsOf(*report), (Counts{{"count_mismatch", 1},
                                       {"dir_missing", 2},
                                       {"dir_not_in_index", 1},
                                       {"image_missing", 1},
                                       {"metadata_mismatch", 1},
                                       {"missing_summary", 1},
                                       {"stray_file", 1},
                                       {"url_index_junk", 1},
                                       {"url_index_stale", 1},
                                       {"url_not_indexed", 1}}));
  EXPECT_FALSE(report->healthy);
  // The findings are ordered by severity, with errors first and mere information last.
  EXPECT_EQ(report->issues.front().severity, Severity::Error);
  EXPECT_EQ(report->issues.back().severity, Severity::Info);

  struct Want {
    std::string kind, dir, message, fixable;
  } wants[] = {
      {"dir_missing", "articles/tech/Vanished", "目录不存在：articles/tech/Vanished", "restore_missing"},
      {"dir_missing", "articles/tech/Never", "目录不存在：articles/tech/Never", "drop_dead_entries"},
      {"image_missing", "articles/tech/Pictured", "1 张图片缺失（pic.png…）", "restore_missing"},
      {"missing_summary", "articles/tech/Typo", "summary.md 被写成了 summy.md", "rename_summary_typo"},
      {"stray_file", "articles/tech/Healthy", "多余文件 .DS_Store", "remove_ds_store"},
      {"metadata_mismatch", "articles/tech/Moved", "metadata.toml 的分类与索引不一致", "rebuild_metadata"},
      {"dir_not_in_index", "articles/tech/Orphan", "目录存在但不在索引中", "add_orphans"},
      {"url_index_junk", "articles/tech/Healthy", "无效的 url_index 键：junk key", "prune_url_index"},
      {"url_index_stale", "articles/tech/Gone", "url_index 指向不存在的条目：https://e.com/stale",
       "prune_url_index"},
      {"url_not_indexed", "articles/tech/Healthy", "来源链接不在 url_index 中", "fill_url_index"},
      {"count_mismatch", "", "total_count / statistics 与实际条目不一致", "recount"},
  };
  // Kind and folder together pick the finding, because the two `dir_missing` ones differ in their
  // repair. The empty folder of `count_mismatch` matches the first finding of that kind.
  for (const auto& w : wants) {
    const Issue* issue = Find(*report, w.kind, w.dir);
    ASSERT_NE(issue, nullptr) << w.kind << " " << w.dir;
    EXPECT_EQ(issue->message, w.message) << w.kind;
    EXPECT_EQ(FixableOf(*issue), w.fixable) << w.kind;
  }
  // An entry keeps its article identifier in the report even while its folder is gone.
  EXPECT_FALSE(Find(*report, "dir_missing", "articles/tech/Vanished")->articleID.empty());
}

TEST_F(Damaged, DryRunsChangeNothingAndAppliedRunsRepairEverything) {
  // The order matters. `restore_missing` has to run before `drop_dead_entries`, or the entry of
  // "Vanished" would be dropped as dead instead of getting its folder back. `recount` comes last,
  // after the repairs that add and remove entries.
  const std::vector<std::string> order = {
      "restore_missing", "drop_dead_entries", "add_orphans",      "rename_summary_typo", "remove_ds_store",
      "prune_url_index", "fill_url_index",    "rebuild_metadata", "align_category",      "recount"};
  for (const auto& kind : order) {
    // The snapshot leaves .git out, so the number of commits is compared separately to show that a
    // dry run makes none.
    auto before = Snapshot(t_.Root());
    int commits = t_.Commits();
    auto dry = t_.lib->Fix(kCtx, kind, true);
    ASSERT_TRUE(dry.has_value()) << kind << ": " << dry.error().Text();
    EXPECT_EQ(dry->applied, 0) << kind;
    EXPECT_EQ(dry->commit, "") << kind;
    EXPECT_EQ(Snapshot(t_.Root()), before) << kind;
    EXPECT_EQ(t_.Commits(), commits) << kind;

    auto applied = t_.lib->Fix(kCtx, kind, false);
    ASSERT_TRUE(applied.has_value()) << kind << ": " << applied.error().Text();
    EXPECT_EQ(applied->applied, static_cast<int64_t>(applied->actions.size())) << kind;
    // This one must stop the test, since the loop below uses the same index for both lists. Equal
    // targets in equal order show that the dry run is a true preview of the applied run.
    ASSERT_EQ(applied->actions.size(), dry->actions.size()) << kind;
    for (size_t i = 0; i < applied->actions.size(); ++i) {
      EXPECT_EQ(applied->actions[i].target, dry->actions[i].target) << kind;
    }
  }
  EXPECT_TRUE(fs::exists(t_.Root() / "articles/tech/Vanished/article.md"));
  EXPECT_EQ(ReadText(t_.Root() / "articles/tech/Pictured/images/pic.png"), "png");
  EXPECT_FALSE(fs::exists(t_.Root() / "articles/tech/Healthy/images/.DS_Store"));
  // The adopted orphan is appended, so it is the last entry of the catalogue.
  EXPECT_EQ(t_.Catalogue().EntryAt(t_.Catalogue().Len() - 1).title, "Orphan Title");

  auto report = t_.lib->Audit(kCtx);
  ASSERT_TRUE(report);
  // The library counts as healthy although some findings may remain; the four kinds skipped below
  // do not stand in the way of that.
  EXPECT_TRUE(report->healthy);
  Counts leftover;
  for (const auto& [kind, n] : CountsOf(*report)) {
    if (kind != "summary_missing" && kind != "tags_missing" && kind != "missing_summary" &&
        kind != "no_url") {
      leftover[kind] = n;
    }
  }
  EXPECT_EQ(leftover, Counts{}) << "only findings without a repair remain";
  // An empty status shows that the applied repairs left nothing behind in the working tree,
  // neither a changed file nor an untracked one.
  EXPECT_EQ(t_.Git("status --porcelain"), "");

  // Nothing left to do: no actions, no commit, no event.
  int commits = t_.Commits();
  size_t events = t_.Events("library.changed").size();
  auto idle = t_.lib->Fix(kCtx, "recount", false);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->actions.empty());
  EXPECT_EQ(t_.Commits(), commits);
  EXPECT_EQ(t_.Events("library.changed").size(), events);
}

// File repairs commit the files they changed and nothing else of the folders around them.
TEST_F(Damaged, FileRepairsCommitExactlyTheirPaths) {
  // Committing the damage first leaves the two notes written next as the only uncommitted files,
  // so whatever else turns up in a repair's commit or in the final status comes from the repair.
  t_.Git("add -A");
  t_.Git("commit -q -m damage");
  WriteText(t_.Root() / "articles/tech/Healthy/notes.txt", "mine, not yet committed\n");
  WriteText(t_.Root() / "articles/tech/Typo/draft.md", "mine too\n");

  auto removed = t_.lib->Fix(kCtx, "remove_ds_store", false);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(t_.HeadFiles(), (std::vector<std::string>{"articles/tech/Healthy/.DS_Store",
                                                      "articles/tech/Healthy/images/.DS_Store"}));
  auto renamed = t_.lib->Fix(kCtx, "rename_summary_typo", false);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  // Git sees the rename as one file removed and one added, so both paths have to be in the commit.
  EXPECT_EQ(t_.HeadFiles(),
            (std::vector<std::string>{"articles/tech/Typo/summary.md", "articles/tech/Typo/summy.md"}));
  EXPECT_EQ(t_.Git("status --porcelain"),
            "?? articles/tech/Healthy/notes.txt\n?? articles/tech/Typo/draft.md\n");
}

TEST_F(Damaged, RecountKeepsTheStoredDateAndCommitsOnlyTheCatalogue) {
  auto fixed = t_.lib->Fix(kCtx, "recount", false);
  ASSERT_TRUE(fixed.has_value());
  ASSERT_EQ(fixed->actions.size(), 1u);
  EXPECT_EQ(fixed->actions[0].detail, "重算 total_count / statistics");
  EXPECT_FALSE(fixed->commit.empty());
  EXPECT_EQ(t_.HeadSubject(), "chore: 库整理 recount（1 项）");
  // The fixture's other damage is still uncommitted at this point, and none of it may slip into
  // this commit.
  EXPECT_EQ(t_.HeadFiles(), std::vector<std::string>{"collection_index.json"});
  EXPECT_EQ(t_.Catalogue().Top()->Str("updated_at"), Today());
  EXPECT_EQ(t_.Events("library.changed").back(), (nlohmann::json{{"kind", "fix"}}));
}

TEST(AuditCacheTest, ReusesAReportUntilSomethingChanges) {
  TestLibrary t(false);
  WriteCatalogue(t.Root(), {});
  auto first = t.lib->AuditCached(kCtx, std::chrono::seconds(0));
  ASSERT_TRUE(first);
  // Comparing the pointers shows that the very same report is handed out again, not an equal one
  // made by a second audit.
  auto again = t.lib->AuditCached(kCtx, std::chrono::seconds(120));
  EXPECT_EQ(again->get(), first->get());
  ASSERT_TRUE(t.lib->Add(kCtx, MakeArticle("A", "https://e.com/a")));
  auto fresh = t.lib->AuditCached(kCtx, std::chrono::seconds(120));
  // The report is well under 120 seconds old, so it is the article added in between that makes it
  // stale, not its age.
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((*fresh)->articles, 1);

  WriteText(t.Root() / "collection_index.json", "{broken");
  // The broken catalogue was written without going through the library, so the change is announced
  // by hand. The earlier report would otherwise still be young enough to be reused.
  LibraryTestAccess::Emit(*t.lib, "library.changed", {});
  // A failing audit must come back as an error; the last good report is not served in its place.
  EXPECT_FALSE(t.lib->AuditCached(kCtx, std::chrono::seconds(120)));
  EXPECT_EQ(t.lib->AuditCached(kCtx, std::chrono::seconds(0)).has_value(), false);
}

// With lazy assets the images the history holds but the folder lacks are on the server: the
// audit does not call them missing and the repair does not fetch them. An image the history
// never had is missing all the same.
TEST(AuditTest, ImagesLeftOnTheServerAreNotMissing) {
  TempDir tmp;
  fs::path root = tmp.Path() / "lib";
  InitRepo(root);
  Options opts{.git = [] { return config::GitConfig{.autoPush = false}; }};
  UseEngine(opts, Engine::InProcess);
  opts.sync = [] { return config::SyncConfig{.lazyAssets = true}; };
  auto lib = Open(root, std::move(opts));
  ASSERT_TRUE(lib.has_value()) << lib.error().Text();
  // The rest of the test depends on this setting: without lazy assets the absence of held.png
  // would be an ordinary missing image that can be restored.
  ASSERT_TRUE(LibraryTestAccess::Impl(**lib).LazyAssets());
  WriteText(tmp.Path() / "img" / "held.png", "png");
  NewArticle a = MakeArticle("Pictured", "https://e.com/p");
  // held.png lies in the images folder and is committed with the article, whereas never.png is
  // merely mentioned in the text.
  a.markdown = "# Pictured\n\n![p](images/held.png) ![q](images/never.png)";
  a.imagesDir = (tmp.Path() / "img").string();
  ASSERT_TRUE((*lib)->Add(kCtx, a));
  fs::remove(root / "articles/tech/Pictured/images/held.png");  // as a lazy download leaves it

  auto report = (*lib)->Audit(kCtx);
  ASSERT_TRUE(report) << report.error().Text();
  const Issue* missing = Find(*report, "image_missing");
  ASSERT_NE(missing, nullptr);
  // One image is counted and not two, because held.png is in the history and never.png is not.
  EXPECT_EQ(missing->message, "1 张图片缺失（never.png…）");
  // No repair is offered, as the history holds no copy of never.png to restore.
  EXPECT_EQ(FixableOf(*missing), "");
  auto fixed = (*lib)->Fix(kCtx, "restore_missing", false);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Text();
  EXPECT_TRUE(fixed->actions.empty());
  EXPECT_FALSE(fs::exists(root / "articles/tech/Pictured/images/held.png"));
  (*lib)->Close();
}

TEST(RestoreTest, RefusesWithoutHistory) {
  TestLibrary t(false);
  // Even the dry run fails here. An empty list of actions would read as if nothing were missing.
  auto r = t.lib->Fix(kCtx, "restore_missing", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "笔记库没有可用的 Git 历史（不是 Git 仓库，或还没有任何提交），没法恢复");
}

}  // namespace
}  // namespace orvane::library
