// Two computers, one library, one remote over smart HTTP: random edits, moves, deletes and adds
// aimed at a few hot articles, syncs in between, conflicts decided at random, automatic push on
// and off. At the end both sides must hold the same library in which every edit either arrived,
// was overtaken by a later change made with it in view, or was asked about; no article is
// there twice; the catalogue and every metadata.toml agree; no run failed; git finds nothing
// wrong. ORVANE_SYNC_ROUNDS sets the number of rounds (a few by default).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "gitx/backend.h"
#include "library/git_test_util.h"
#include "library/library.h"
#include "testkit/git_http.h"
#include "testkit/testkit.h"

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

std::string URLOf(int article) { return fmt::format("https://example.com/post/{}", article); }

// One change made by the test, for the final account.
struct Change {
  int seq = 0;        // order in the test's own time
  int side = 0;       // 0 or 1
  int article = 0;    // hot article number
  std::string field;  // "exists", "title", "author", "summary", "category", "tags", "summary_md"
  std::string value;
  std::string commit;  // the side's head right after the change
};

class SyncRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.Path());
    dirs_[0] = remote_->Clone("a");
    dirs_[1] = remote_->Clone("b");
    if (OverHTTP()) bridge_ = std::make_unique<testkit::GitHTTPServer>(tmp_.Path(), "alice", "s3cret");
    for (int s = 0; s < 2; ++s) {
      if (bridge_) Git(dirs_[s], {"remote", "set-url", "origin", bridge_->URL("alice:s3cret@")});
      Options opts{
          .log = logx::Log(log_),
          .onEvent =
              [this](std::string_view name, const json& d) {
                // A background push that stops at conflicts waiting for the user is no failure.
                if ((name == "git.sync" || name == "git.push") && d.value("state", "") == "failed" &&
                    d.value("error", d.value("err", "")) != "有冲突需要处理") {
                  std::lock_guard lock(mu_);
                  failures_.push_back(std::string(name) + ": " + d.value("error", d.value("err", "")));
                }
              },
          .git =
              [this] {
                config::GitConfig g;
                g.autoPush = autoPush_.load();
                return g;
              },
          .timings = {.pushRetry1 = 10ms, .pushRetry2 = 10ms}};
      auto lib = Open(dirs_[s], std::move(opts));
      ASSERT_TRUE(lib.has_value()) << lib.error().Text();
      libs_[s] = *lib;
    }
  }
  void TearDown() override {
    for (auto& l : libs_) {
      if (l) l->Close();
    }
  }

  std::string Head(int side) { return Git(dirs_[side], {"rev-parse", "HEAD"}); }

  std::optional<ArticleRef> Find(int side, int article) {
    auto all = libs_[side]->All();
    if (!all) return std::nullopt;
    for (const auto& a : *all) {
      if (a.url == URLOf(article)) return a;
    }
    return std::nullopt;
  }

  void Record(int side, int article, const std::string& field, const std::string& value) {
    changes_.push_back({++seq_, side, article, field, value, Head(side)});
  }

  // Marks the articles a sync asked about: every change made to them so far was put to the user.
  void Asked(const std::vector<ConflictInfo>& conflicts) {
    static const std::regex kMark("(?:A|/a)(\\d+)");
    for (const auto& c : conflicts) {
      for (const auto& text : {c.title, c.path}) {
        for (std::sregex_iterator it(text.begin(), text.end(), kMark), end; it != end; ++it) {
          asked_[std::stoi((*it)[1])] = seq_;
        }
      }
    }
    ++askedUnits_;
  }

  void Sync(int side, std::mt19937& rng) {
    auto run = libs_[side]->GitSync(ctx_);
    ++runs_;
    if (!run) {
      failures_.push_back("sync: " + run.error().Text());
      return;
    }
    for (int i = 0; i < 3 && !run->conflicts.empty(); ++i) {
      Asked(run->conflicts);
      run = libs_[side]->GitResolve(ctx_, rng() % 2 ? "ours" : "theirs");
      ++runs_;
      if (!run) {
        failures_.push_back("resolve: " + run.error().Text());
        return;
      }
    }
  }

  // The pull before a write may have taken the article away (the other side deleted it); then
  // nothing was changed.
  template <typename R>
  static bool Gone(const R& res) {
    return !res.has_value() &&
           (res.error().Is(ErrNotFound) || res.error().Text().find("not found") != std::string::npos);
  }

  void RandomChange(int side, std::mt19937& rng) {
    int article = static_cast<int>(rng() % kHot);
    auto found = Find(side, article);
    auto& lib = *libs_[side];
    int n = ++values_;
    if (!found) {
      NewArticle a{.title = fmt::format("A{} v{}", article, n),
                   .author = "someone",
                   .url = URLOf(article),
                   .category = kCategories[rng() % 3],
                   .markdown = fmt::format("# A{}\n\nbody of {}\n", article, article),
                   .summaryMd = "summary\n",
                   .summary = "s",
                   .dirHint = fmt::format("a{}", article)};
      auto added = lib.Add(ctx_, a);
      // The pull before the write may bring the other side's copy of the article in.
      if (!added && added.error().Is(ErrDuplicate)) return;
      if (!added) {
        failures_.push_back("add: " + added.error().Text());
        return;
      }
      Record(side, article, "exists", "yes");
      return;
    }
    ArticlePatch patch;
    std::string field, value;
    switch (rng() % 8) {
      case 0: {
        auto st = lib.Delete(ctx_, found->id);
        if (Gone(st)) return;
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        Record(side, article, "exists", "no");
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
        std::string md = fmt::format("rewritten {}\n", n);
        auto done = lib.RewriteSummary(ctx_, found->id, md, found->summary, found->tags);
        if (Gone(done)) return;
        ASSERT_TRUE(done.has_value()) << done.error().Text();
        Record(side, article, "summary_md", md);
        return;
      }
    }
    auto updated = lib.Update(ctx_, found->id, patch);
    if (Gone(updated)) return;
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    Record(side, article, field, value);
  }

  // The final value of a field, read from side 0's files; nullopt when the article is absent.
  std::optional<std::string> Final(const json& catalogue, int article, const std::string& field) {
    for (const auto& e : catalogue["articles"]) {
      if (e.value("url", "") != URLOf(article)) continue;
      if (field == "exists") return "yes";
      fs::path dir = dirs_[0] / e.value("directory", "");
      if (field == "tags") {
        auto meta = ReadMeta(dir / "metadata.toml");
        return meta && meta->tags.size() == 1 ? meta->tags[0] : std::string("?");
      }
      if (field == "summary_md") {
        std::string text = ReadText(dir / "summary.md");
        return text.find("rewritten") != std::string::npos ? text.substr(text.find("rewritten")) : text;
      }
      return e.value(field, "");
    }
    if (field == "exists") return "no";
    return std::nullopt;
  }

  bool Saw(const Change& later, const Change& earlier) {
    auto res = RunProcess(Context(), {.argv = {"git", "-C", dirs_[later.side].string(), "merge-base",
                                               "--is-ancestor", earlier.commit, later.commit}});
    return res && res->Success();
  }

  void Converge(std::mt19937& rng) {
    for (int i = 0; i < 6; ++i) {
      Sync(0, rng);
      Sync(1, rng);
      Sync(0, rng);
      if (Head(0) == Head(1) && Head(0) == Git(remote_->Bare(), {"rev-parse", "main"})) return;
    }
    ADD_FAILURE() << "the two sides never converged";
  }

  void Check() {
    json catalogue = json::parse(ReadText(dirs_[0] / "collection_index.json"));
    EXPECT_EQ(catalogue, json::parse(ReadText(dirs_[1] / "collection_index.json")));

    // No article twice, in the catalogue or on disk; catalogue and metadata agree.
    std::set<std::string> urls;
    for (const auto& e : catalogue["articles"]) {
      std::string url = e.value("url", "");
      EXPECT_TRUE(urls.insert(url).second) << "twice: " << url;
      auto meta = ReadMeta(dirs_[0] / e.value("directory", "") / "metadata.toml");
      ASSERT_TRUE(meta.has_value()) << e.dump();
      EXPECT_EQ(meta->title, e.value("title", "")) << e.dump();
      EXPECT_EQ(meta->author, e.value("author", "")) << e.dump();
      EXPECT_EQ(meta->summary, e.value("summary", "")) << e.dump();
      EXPECT_EQ(meta->category, e.value("category", "")) << e.dump();
      EXPECT_EQ(meta->directory, e.value("directory", "")) << e.dump();
      ++checkedArticles_;
    }
    int folders = 0;
    for (const auto& cat : fs::directory_iterator(dirs_[0] / "articles")) {
      if (!cat.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(cat.path())) folders += f.is_directory();
    }
    EXPECT_EQ(folders, static_cast<int>(catalogue["articles"].size()))
        << "an article folder without its entry, or twice";

    // Every change arrived, was overtaken by a change made with it in view, or was asked about.
    for (const auto& c : changes_) {
      auto now = Final(catalogue, c.article, c.field);
      bool arrived = now && *now == c.value;
      bool overtaken = false;
      for (const auto& later : changes_) {
        if (later.seq <= c.seq || later.article != c.article) continue;
        if (later.field != c.field && later.field != "exists") continue;
        if (Saw(later, c)) {
          overtaken = true;
          break;
        }
      }
      bool asked = asked_.contains(c.article) && asked_[c.article] >= c.seq;
      if (arrived)
        ++arrivedChanges_;
      else if (overtaken)
        ++overtakenChanges_;
      else if (asked)
        ++askedChanges_;
      else {
        ++lostChanges_;
        ADD_FAILURE() << fmt::format("lost: side {} article {} {} = {:?} (now {:?})", c.side, c.article,
                                     c.field, c.value, now.value_or("<absent>"));
      }
    }
    for (const auto& dir : {dirs_[0], dirs_[1], remote_->Bare()}) ExpectFsckClean(dir);
    std::lock_guard lock(mu_);
    EXPECT_TRUE(failures_.empty()) << fmt::format("{}", fmt::join(failures_, "\n"));
    EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos);
  }

  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<testkit::GitHTTPServer> bridge_;
  fs::path dirs_[2];
  std::shared_ptr<Library> libs_[2];
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::atomic<bool> autoPush_{true};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<Change> changes_;
  std::map<int, int> asked_;  // article → seq of the last change before it was asked about
  int seq_ = 0, values_ = 0, runs_ = 0, askedUnits_ = 0;
  int checkedArticles_ = 0, arrivedChanges_ = 0, overtakenChanges_ = 0, askedChanges_ = 0, lostChanges_ = 0;
  Context ctx_;
};

TEST_F(SyncRandom, TwoComputersNeverLoseAnEdit) {
  std::mt19937 rng(std::getenv("ORVANE_SYNC_SEED") ? std::atoi(std::getenv("ORVANE_SYNC_SEED")) : 14);
  int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    autoPush_ = rng() % 2 == 0;
    int ops = 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) {
      int side = static_cast<int>(rng() % 2);
      if (rng() % 4 == 0) {
        Sync(side, rng);
      } else {
        RandomChange(side, rng);
      }
      if (HasFatalFailure()) return;
    }
  }
  autoPush_ = false;
  Converge(rng);
  Check();
  std::printf(
      "rounds=%d runs=%d changes=%zu arrived=%d overtaken=%d asked=%d lost=%d conflict_questions=%d "
      "articles=%d\n",
      rounds, runs_, changes_.size(), arrivedChanges_, overtakenChanges_, askedChanges_, lostChanges_,
      askedUnits_, checkedArticles_);
}

}  // namespace
}  // namespace orvane::library
