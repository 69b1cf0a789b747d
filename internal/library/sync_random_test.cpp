// Two computers, one library, one remote over smart HTTP: random edits, moves, deletes and adds
// aimed at a few hot articles, syncs in between, conflicts decided at random, automatic push on
// and off. At the end both sides must hold the same library in which every edit either arrived,
// was overtaken by a later change made with it in view, or was asked about; no article is
// there twice; the catalogue and every metadata.toml agree; no run failed; git finds nothing
// wrong. ORVANE_SYNC_ROUNDS sets the number of rounds (a few by default).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "library/sync_random_fixture.h"
#include "testkit/git_http.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kHot = 5;
const char* const kCategories[] = {"tech", "life", "news"};

int Rounds() {
  const char* env = std::getenv("ORVANE_SYNC_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 3;
}

// The long run goes over smart HTTP (a CGI bridge to git http-backend: slow, about a second a
// sync); the default one over a remote on local disk, which runs the same merges.
bool OverHTTP() { return std::getenv("ORVANE_SYNC_ROUNDS") || std::getenv("ORVANE_SYNC_HTTP"); }

using randomsync::TwoLibraries;

class SyncRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.AutoPush(true);
    pair_.Start({.urlStem = "post",
                 .prepare =
                     [this](int side, Options& opts) {
                       if (OverHTTP()) {
                         if (!bridge_)
                           bridge_ =
                               std::make_unique<testkit::GitHTTPServer>(pair_.Temp(), "alice", "s3cret");
                         Git(pair_.Dir(side), {"remote", "set-url", "origin", bridge_->URL("alice:s3cret@")});
                       }
                       opts.timings = {.pushRetry1 = 10ms, .pushRetry2 = 10ms};
                     },
                 .change = [this](int side, std::mt19937& rng) { RandomChange(side, rng); }});
  }
  void TearDown() override { pair_.Close(); }

  void RandomChange(int side, std::mt19937& rng) {
    int article = static_cast<int>(rng() % kHot);
    auto found = pair_.Find(side, article);
    auto& lib = pair_.Lib(side);
    const Context& ctx = pair_.Ctx();
    int n = pair_.NextValue();
    if (!found) {
      NewArticle a{.title = fmt::format("A{} v{}", article, n),
                   .author = "someone",
                   .url = pair_.URLOf(article),
                   .category = kCategories[rng() % 3],
                   .markdown = fmt::format("# A{}\n\nbody of {}\n", article, article),
                   .summaryMd = "summary\n",
                   .summary = "s",
                   .dirHint = fmt::format("a{}", article)};
      auto added = lib.Add(ctx, a);
      // The pull before the write may bring the other side's copy of the article in.
      if (!added && added.error().Is(ErrDuplicate)) return;
      if (!added) {
        pair_.Failed("add: " + added.error().Text());
        return;
      }
      pair_.Record(side, article, "exists", "yes");
      return;
    }
    ArticlePatch patch;
    std::string field, value;
    switch (rng() % 8) {
      case 0: {
        auto st = lib.Delete(ctx, found->id);
        if (TwoLibraries::Gone(st)) return;
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        pair_.Record(side, article, "exists", "no");
        return;
      }
      case 1:
      case 2: {
        std::string cat = kCategories[rng() % 3];
        if (cat == found->category) return;
        patch.category = cat;
        field = "category", value = cat;
        break;
      }
      case 3:
        value = fmt::format("A{} v{}", article, n);
        patch.title = value, field = "title";
        break;
      case 4:
        value = fmt::format("author {}", n);
        patch.author = value, field = "author";
        break;
      case 5:
        value = fmt::format("summary {}", n);
        patch.summary = value, field = "summary";
        break;
      case 6:
        value = fmt::format("tag{}", n);
        patch.tags = std::vector<std::string>{value}, field = "tags";
        break;
      default: {
        pair_.RewriteSummary(side, article, *found, fmt::format("rewritten {}\n", n));
        return;
      }
    }
    auto updated = lib.Update(ctx, found->id, patch);
    if (TwoLibraries::Gone(updated)) return;
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    pair_.Record(side, article, field, value);
  }

  // The final value of a field of an article that is there.
  static std::string Final(const json& entry, const fs::path& dir, const std::string& field) {
    if (field == "tags") {
      auto meta = ReadMeta(dir / "metadata.toml");
      return meta && meta->tags.size() == 1 ? meta->tags[0] : std::string("?");
    }
    if (field == "summary_md") {
      std::string text = ReadText(dir / "summary.md");
      return text.find("rewritten") != std::string::npos ? text.substr(text.find("rewritten")) : text;
    }
    return entry.value(field, "");
  }

  TwoLibraries pair_;
  std::unique_ptr<testkit::GitHTTPServer> bridge_;
};

TEST_F(SyncRandom, TwoComputersNeverLoseAnEdit) {
  std::mt19937 rng(std::getenv("ORVANE_SYNC_SEED") ? std::atoi(std::getenv("ORVANE_SYNC_SEED")) : 14);
  int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    pair_.AutoPush(rng() % 2 == 0);
    int ops = 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) {
      int side = static_cast<int>(rng() % 2);
      if (rng() % 4 == 0) {
        pair_.Sync(side, rng);
      } else {
        RandomChange(side, rng);
      }
      if (HasFatalFailure()) return;
    }
  }
  pair_.AutoPush(false);
  pair_.Converge(rng);
  pair_.Check(Final);
  EXPECT_EQ(pair_.Log().find("s3cret"), std::string::npos);
  std::printf("rounds=%d %s\n", rounds, pair_.Figures().c_str());
}

}  // namespace
}  // namespace orvane::library
