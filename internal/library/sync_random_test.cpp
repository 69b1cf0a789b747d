// Two computers, one library, one remote over smart HTTP: random edits, moves, category renames,
// deletes and adds aimed at a few hot articles and typed notes (all beginning with the same line,
// in any category), syncs in between, conflicts decided at random, automatic push on and off or
// off throughout. At the end both sides must hold the same library in which every edit either
// arrived, was overtaken by a later change made with it in view, or was asked about; no article is
// there twice; the catalogue and every metadata.toml agree; no run failed; git finds nothing
// wrong. Both engines. ORVANE_SYNC_ROUNDS sets the number of rounds (a few by default),
// ORVANE_SYNC_SEED the seed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>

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

  // One category merged into another, as a rename: every article there moves, a note onto a
  // folder name the target holds already takes the next free one.
  void RenameCategory(int side, std::mt19937& rng) {
    auto& lib = pair_.Lib(side);
    const size_t from = rng() % 3, to = (from + 1 + rng() % 2) % 3;
    auto numbered = [&](const std::string& category) {
      std::set<std::pair<int, int>> out;  // article, and the value a note was made with
      for (const auto& a : lib.All().value_or(std::vector<ArticleRef>{})) {
        if (a.category != category) continue;
        if (int n = pair_.NumberOf(side, a.url, a.directory); n >= 0) out.emplace(n, pair_.MadeOf(side, a));
      }
      return out;
    };
    auto moving = numbered(kCategories[from]);
    pair_.Trace(fmt::format("side {} renames {} to {}", side, kCategories[from], kCategories[to]));
    auto merged = lib.MergeCategory(pair_.Ctx(), kCategories[from], kCategories[to]);
    if (!merged && merged.error().Text() == "没有要合并的这个分类") return;
    if (!merged) {
      pair_.Failed("merge category: " + merged.error().Text());
      return;
    }
    // What the pull before the rename took away or brought in is not the rename's.
    for (const auto& [n, made] : numbered(kCategories[to])) {
      if (moving.contains({n, made})) pair_.Record(side, n, "category", kCategories[to], made);
    }
  }

  void RandomChange(int side, std::mt19937& rng) {
    if (rng() % 10 == 0) {
      RenameCategory(side, rng);
      return;
    }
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
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    pair_.Record(side, article, field, value, made);
  }

  // The final value of a field of an article that is there.
  static std::string Final(const json& entry, const TwoLibraries::ReadFn& read, const std::string& field) {
    if (field == "tags") {
      auto meta = format::ParseMeta(read("metadata.toml"), "metadata.toml");
      return meta && meta->tags.size() == 1 ? meta->tags[0] : std::string("?");
    }
    if (field == "summary_md") {
      std::string text = read("summary.md");
      return text.find("rewritten") != std::string::npos ? text.substr(text.find("rewritten")) : text;
    }
    return entry.value(field, "");
  }

  // Random rounds; autoPush: on, off, or chosen each round when unset.
  void Run(std::optional<bool> autoPush) {
    const int seed = std::getenv("ORVANE_SYNC_SEED") ? std::atoi(std::getenv("ORVANE_SYNC_SEED")) : 14;
    std::mt19937 rng(seed);
    int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
      bool on = rng() % 2 == 0;
      pair_.AutoPush(autoPush.value_or(on));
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
    std::printf("engine=%s seed=%d rounds=%d push=%s %s\n", EngineKind(GetParam()).c_str(), seed, rounds,
                autoPush ? (*autoPush ? "on" : "off") : "mixed", pair_.Figures().c_str());
  }

  TwoLibraries pair_;
  std::unique_ptr<testkit::GitHTTPServer> bridge_;
};

TEST_P(SyncRandom, TwoComputersNeverLoseAnEdit) { Run(std::nullopt); }

// Two computers apart (automatic push off, an offline laptop): their histories diverge between
// syncs, so every sync merges.
TEST_P(SyncRandom, TwoComputersApartNeverLoseAnEdit) { Run(false); }

INSTANTIATE_TEST_SUITE_P(Engines, SyncRandom, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
