// A library written by the other note tool opens, answers and is left exactly as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "library/format/index.h"
#include "library/library_impl.h"
#include "library/test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ORVANE_SOURCE_DIR) / "internal/library/testdata/tavrin-library";

// Runs the command through the system shell with dir as its working directory and returns the raw
// status, 0 on success. Output is captured in a file beside dir, not inside it, because a file in
// the tree would itself show up in the git status that is being read.
int Shell(const fs::path& dir, const std::string& command, std::string* out = nullptr) {
  std::string full =
      "cd '" + dir.string() + "' && " + command + (out ? " > ../.cmd-out 2>&1" : " >/dev/null 2>&1");
  int rc = std::system(full.c_str());
  if (out) {
    *out = ReadText(dir.parent_path() / ".cmd-out");
    fs::remove(dir.parent_path() / ".cmd-out");
  }
  return rc;
}

// Each test works on its own copy of the fixture, so the source folder stays as it is and can
// serve as the reference the copy is compared with.
class FixtureLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kFixture, tmp_.Path() / "lib", fs::copy_options::recursive);
    root_ = tmp_.Path() / "lib";
  }
  TempDir tmp_;
  fs::path root_;
};

TEST_F(FixtureLibrary, OpensAnswersAndChangesNothing) {
  // The identity is passed on the command line, so the commit needs no user configuration. If git
  // cannot be run, the flag is false and only the status check at the end is skipped.
  bool git = Shell(root_,
                   "git init -q && git -c user.name=t -c user.email=t@example.com add -A && "
                   "git -c user.name=t -c user.email=t@example.com commit -qm init") == 0;
  {
    // The block ends the library's life before the tree is compared, so whatever closing it writes
    // is checked as well.
    auto lib = Open(root_).value();
    ASSERT_TRUE(lib->IndexContent(Context()));

    auto all = lib->All().value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].wordCount, 3200);  // 3.2e3 in the catalogue
    EXPECT_EQ(all[0].published, "2024-02-28 09:30");
    EXPECT_EQ(all[0].tags, (std::vector<std::string>{"Agent", "记忆", "RAG", "上下文工程"}));
    EXPECT_TRUE(all[0].hasImages);
    EXPECT_EQ(all[1].wordCount, 1);  // 1.0
    EXPECT_EQ(all[1].tags, (std::vector<std::string>{"caching", "concurrency"}));
    EXPECT_EQ(all[2].wordCount, 2100);  // "2100" in the catalogue falls back to the metadata's 2100.9
    EXPECT_EQ(all[2].published, "2024-03-28 18:00:00");
    EXPECT_FALSE(all[2].hasImages);

    EXPECT_EQ(lib->List({.tag = "京都"}).value().total, 1);
    auto stats = lib->GetStats().value();
    EXPECT_EQ(stats.total, 3);
    // 3200 + 1 + 2100: the fraction of 2100.9 is dropped before the sum.
    EXPECT_EQ(stats.words, 5301);
    EXPECT_EQ(stats.withImages, 1);
    ASSERT_EQ(stats.categories.size(), 3u);
    for (const auto& c : stats.categories) {
      if (c.id == "thoughts") {
        EXPECT_EQ(c.name + "|" + c.description, "随想|关于工程的零散思考");
      }
      if (c.id == "旅游") {
        EXPECT_EQ(c.name, "旅游");
      }
    }
    EXPECT_EQ(lib->TagVocabulary(0).size(), 9u);
    EXPECT_EQ(lib->LookupURL("https://blog.example.com/posts/agent-memory").value().seq, 1);

    // A search without hits gives an empty title, so a miss fails the comparison instead of
    // reading past an empty list.
    auto titleOf = [&](std::string_view q) {
      auto hits = lib->Search(q, "", 10).value();
      return hits.empty() ? std::string() : hits[0].article.title;
    };
    EXPECT_EQ(titleOf("长期记忆"), "Agent 记忆设计：从上下文到长期记忆");
    EXPECT_EQ(titleOf("cache invalidation"), "On Caching and Concurrency");
    EXPECT_EQ(titleOf("鸟居"), "京都三日游记");
    // A query of a single character has to find its article too.
    EXPECT_EQ(titleOf("寺"), "京都三日游记");
    // No article has both words; each is found alone.
    EXPECT_EQ(lib->Search("鸟居 writers", "", 10).value().size(), 2u);
    auto hit = lib->Search("召回率", "", 10).value().at(0);
    EXPECT_EQ(hit.heading, "长期记忆");
    EXPECT_NE(hit.snippet.find("召回率"), std::string::npos);
    lib->Close();
  }
  // Nothing but the hidden working folder was added.
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    // The walk covers the copy, so it finds added and altered files; a deleted one shows up in the
    // git status below.
    auto rel = fs::relative(e.path(), root_).generic_string();
    if (rel.starts_with(".orvane") || rel.starts_with(".git")) continue;
    EXPECT_TRUE(fs::exists(kFixture / rel)) << rel;
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadText(e.path()), ReadText(kFixture / rel)) << rel;
    }
  }
  if (git) {
    std::string status;
    ASSERT_EQ(Shell(root_, "git status --porcelain --untracked-files=all", &status), 0);
    EXPECT_EQ(status, "");
  }
}

TEST_F(FixtureLibrary, FilesOfTheOtherToolWriteBackStably) {
  std::string catalogue = ReadText(root_ / "collection_index.json");
  auto index = ParseIndex(catalogue).value();
  EXPECT_EQ(index.Marshal(), catalogue);
  // With no entry changed, finalizing under a given date must not alter a byte.
  index.Finalize("2024-04-01");
  EXPECT_EQ(index.Marshal(), catalogue);

  auto meta = ReadMeta(root_ / "articles/旅游/京都三日/metadata.toml").value();
  std::string written = meta.Marshal();
  EXPECT_NE(written.find("date = \"2024-03-28 18:00:00\"\n"), std::string::npos) << written;
  EXPECT_NE(written.find("weather = { day1 = \"晴\", day2 = \"雨\" }\n"), std::string::npos) << written;
  // Metadata is not held to its original bytes, only to a stable form: parsing what was written
  // and writing it again gives the same text.
  EXPECT_EQ(ParseMeta(written, "m").value().Marshal(), written);
}

}  // namespace
}  // namespace orvane::library
