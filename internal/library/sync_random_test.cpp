// Two computers, one library, one remote over smart HTTP: random edits, moves, deletes and adds
// aimed at a few hot articles and typed notes (all beginning with the same line), syncs in between, conflicts
// decided at random, automatic push on and off. At the end both sides must hold the same library in which
// every edit either arrived, was overtaken by a later change made with it in view, or was asked about; no
// article is there twice; the catalogue and every metadata.toml agree; no run failed; git finds nothing
// wrong. Both engines. ORVANE_SYNC_ROUNDS sets the number of rounds (a few by default),
// ORVANE_SYNC_SEED the seed.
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
// Articles kHot and up are typed notes.
constexpr int kNotes = 3;
const char* const kCategories[] = {"tech", "life", "news"};

int Rounds() {
  const char* env = std::getenv("ORVANE_SYNC_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 3;
}

// The long run goes over smart HTTP (a CGI bridge to git http-backend: slow, about a second a
// sync); the default one over a remote on local disk, which runs the same merges.
// ORVANE_SYNC_HTTP=0 keeps a long run on local disk.
bool OverHTTP() {
  if (const char* http = std::getenv("ORVANE_SYNC_HTTP")) return std::string_view(http) != "0";
  return std::getenv("ORVANE_SYNC_ROUNDS") != nullptr;
}

using randomsync::TwoLibraries;

class SyncRandom : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    pair_.AutoPush(true);
    pair_.Start({.urlStem = "post",
                 .engine = GetParam(),
                 .prepare =
                     [this](int side, Options& opts) {
                       if (OverHTTP()) {
                         if (!bridge_)
                           bridge_ =
                               std::make_unique<testkit::GitHTTPServer>(pair_.Temp(), "alice", "s3cret");
                         std::string url = bridge_->URL("alice:s3cret@");
                         Git(pair_.Dir(side), {"remote", "set-url", "origin", url});
                         if (GetParam() == Engine::InProcess) {
                           // The in-process engine takes the login from the sync settings.
                           opts.sync = [url = bridge_->URL("")] {
                             return config::SyncConfig{.url = url, .username = "alice"};
                           };
                           opts.secrets = []() -> Result<config::SyncSecretValues> {
                             config::SyncSecretValues v;
                             v.token = "s3cret";
                             return v;
                           };
                         }
                       }
                       opts.timings = {.pushRetry1 = 10ms, .pushRetry2 = 10ms};
                     },
                 .change = [this](int side, std::mt19937& rng) { RandomChange(side, rng); },
                 .note = [](int article) { return article >= kHot; }});
  }
  void TearDown() override { pair_.Close(); }

  void RandomChange(int side, std::mt19937& rng) {
    int article = static_cast<int>(rng() % (kHot + kNotes));
    auto found = pair_.Find(side, article);
    auto& lib = pair_.Lib(side);
    const Context& ctx = pair_.Ctx();
    int n = pair_.NextValue();
    if (!found && pair_.IsNote(article)) {
      // Typed as text: the placeholder link, the folder named after the first line.
      auto added = lib.Add(ctx, {.title = "会议记录",
                                 .source = "text",
                                 .url = pair_.URLOf(article),
                                 .originalURL = pair_.URLOf(article),
                                 .category = kCategories[rng() % 3],
                                 .markdown = TwoLibraries::NoteText(article, n),
                                 .summaryMd = "summary\n",
                                 .summary = "s"});
      if (!added) {
        pair_.Failed("add note: " + added.error().Text());
        return;
      }
      pair_.Record(side, article, "exists", "yes", n);
      return;
    }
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
    const int made = pair_.MadeOf(side, *found);
    ArticlePatch patch;
    std::string field, value;
    switch (rng() % 8) {
      case 0: {
        auto st = lib.Delete(ctx, found->id);
        if (TwoLibraries::Gone(st)) return;
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        pair_.Record(side, article, "exists", "no", made);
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
    // Notes share their folder name: a move into a category that has a note of that name is
    // refused, and nothing changed.
    if (!updated && pair_.IsNote(article) &&
        updated.error().Text().find("目标分类下已存在同名目录") != std::string::npos)
      return;
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    pair_.Record(side, article, field, value, made);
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

TEST_P(SyncRandom, TwoComputersNeverLoseAnEdit) {
  const int seed = std::getenv("ORVANE_SYNC_SEED") ? std::atoi(std::getenv("ORVANE_SYNC_SEED")) : 14;
  std::mt19937 rng(seed);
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
  std::printf("engine=%s seed=%d rounds=%d %s\n", EngineKind(GetParam()).c_str(), seed, rounds,
              pair_.Figures().c_str());
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncRandom, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
