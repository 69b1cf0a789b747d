// Two computers edit the files of a few hot articles (lines of the body, summary.md, tags, an
// image) while either of them moves or deletes those same articles, on both engines, over a
// remote on local disk. Syncs come in between; a sync that stops at conflicts is sometimes
// answered only after more edits landed on either side. At the end both sides hold the same
// library in which every edit arrived, was overtaken by a later edit made with it in view, or
// was put to the user in a question that named its article; no article is there twice; the
// catalogue and every metadata.toml agree.
//
// ORVANE_SYNC_EDIT_ROUNDS sets the number of rounds (a few by default), ORVANE_SYNC_SEED the
// seed; the long form prints its figures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "library/sync_random_fixture.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kHot = 4;
constexpr int kLines = 8;
const char* const kCategories[] = {"tech", "life", "news"};

using randomsync::TwoLibraries;

int Rounds() {
  const char* env = std::getenv("ORVANE_SYNC_EDIT_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 4;
}

unsigned Seed() {
  const char* env = std::getenv("ORVANE_SYNC_SEED");
  return env ? static_cast<unsigned>(std::atoi(env)) : 21;
}

std::string Body(const std::map<int, std::string>& lines) {
  std::string text = "# body\n";
  for (int i = 1; i <= kLines; ++i) {
    auto it = lines.find(i);
    text += (it != lines.end() ? it->second : fmt::format("line {}", i)) + "\n";
  }
  return text;
}

// Images are binary: a PNG signature before the text.
std::string Image(const std::string& text) { return std::string("\x89PNG\r\n\x1a\n", 8) + text; }

class SyncEditsRandom : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    WriteText(pair_.Temp() / "img/pic.png", Image("first"));
    pair_.Start({.urlStem = "edit",
                 .engine = GetParam(),
                 .change = [this](int side, std::mt19937& rng) { RandomChange(side, rng); },
                 .changesBeforeAnswers = true});
  }
  void TearDown() override { pair_.Close(); }

  // Writes one file of the article and commits its folder, as an edit made in another program.
  bool EditFile(int side, const ArticleRef& a, const std::string& rel, const std::string& content) {
    WriteText(pair_.Dir(side) / a.directory / rel, content);
    auto id = pair_.Lib(side).GitCommit(pair_.Ctx(), {a.directory}, "edit " + rel);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.has_value() && !id->empty();
  }

  void RandomChange(int side, std::mt19937& rng) {
    int article = static_cast<int>(rng() % kHot);
    auto found = pair_.Find(side, article);
    auto& lib = pair_.Lib(side);
    const Context& ctx = pair_.Ctx();
    int n = pair_.NextValue();
    if (!found) {
      NewArticle a{.title = fmt::format("A{} v{}", article, n),
                   .url = pair_.URLOf(article),
                   .category = kCategories[rng() % 3],
                   .markdown = Body({}),
                   .summaryMd = "summary\n",
                   .summary = "s",
                   .tags = {"t0"},
                   .imagesDir = (pair_.Temp() / "img").string(),
                   .dirHint = fmt::format("a{}", article)};
      auto added = lib.Add(ctx, a);
      if (!added && added.error().Is(ErrDuplicate)) return;
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      pair_.Record(side, article, "exists", "yes");
      return;
    }
    switch (rng() % 9) {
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
        auto moved = lib.Update(ctx, found->id, {.category = cat});
        if (TwoLibraries::Gone(moved)) return;
        ASSERT_TRUE(moved.has_value()) << moved.error().Text();
        pair_.Record(side, article, "category", cat);
        return;
      }
      case 3: {
        std::string tag = fmt::format("tag{}", n);
        auto tagged = lib.Update(ctx, found->id, {.tags = std::vector<std::string>{tag}});
        if (TwoLibraries::Gone(tagged)) return;
        ASSERT_TRUE(tagged.has_value()) << tagged.error().Text();
        pair_.Record(side, article, "tags", tag);
        return;
      }
      case 4: {
        pair_.RewriteSummary(side, article, *found, fmt::format("rewritten {}\n", n));
        return;
      }
      case 5: {
        std::string img = Image(fmt::format("v{}", n));
        if (EditFile(side, *found, "images/pic.png", img)) pair_.Record(side, article, "image", img);
        return;
      }
      default: {
        // One line of the body, the others as they are now.
        std::string text = ReadText(pair_.Dir(side) / found->directory / "article.md");
        std::vector<std::string> lines = TwoLibraries::SplitLines(text);
        if (lines.size() != kLines + 1) {
          ADD_FAILURE() << "article.md of A" << article << " has " << lines.size() << " lines:\n" << text;
          return;
        }
        int k = 1 + static_cast<int>(rng() % kLines);
        lines[static_cast<size_t>(k)] = fmt::format("s{} v{}", side, n);
        std::string body;
        for (const auto& l : lines) body += l + "\n";
        if (EditFile(side, *found, "article.md", body)) {
          pair_.Record(side, article, fmt::format("line{}", k), lines[static_cast<size_t>(k)]);
        }
        return;
      }
    }
  }

  // The final value of a field of an article that is there.
  static std::string Final(const json& entry, const TwoLibraries::ReadFn& read, const std::string& field) {
    if (field == "category" || field == "summary") return entry.value(field, "");
    if (field == "tags") {
      auto meta = format::ParseMeta(read("metadata.toml"), "metadata.toml");
      return meta && meta->tags.size() == 1 ? meta->tags[0] : std::string("?");
    }
    if (field == "summary_md") return read("summary.md");
    if (field == "image") return read("images/pic.png");
    if (field.starts_with("line")) {
      auto lines = TwoLibraries::SplitLines(read("article.md"));
      size_t k = static_cast<size_t>(std::stoi(field.substr(4)));
      return k < lines.size() ? lines[k] : std::string("?");
    }
    return "?";
  }

  TwoLibraries pair_;
};

TEST_P(SyncEditsRandom, EditsOfMovedAndDeletedArticlesAreNeverLost) {
  std::mt19937 rng(Seed());
  int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    // Each side edits, moves and deletes before it has seen the other's changes; then they sync.
    int ops = 3 + static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) {
      int side = static_cast<int>(rng() % 2);
      if (rng() % 5 == 0)
        pair_.Sync(side, rng);
      else
        RandomChange(side, rng);
      if (HasFatalFailure()) return;
    }
    pair_.Sync(static_cast<int>(rng() % 2), rng);
    if (HasFatalFailure()) return;
  }
  pair_.Converge(rng);
  pair_.Check(Final);
  std::printf("engine=%s seed=%u rounds=%d %s\n", EngineKind(GetParam()).c_str(), Seed(), rounds,
              pair_.Figures().c_str());
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncEditsRandom, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
