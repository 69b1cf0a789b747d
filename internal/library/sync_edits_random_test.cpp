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
#include <regex>

#include "library/git_test_util.h"
#include "library/library.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kHot = 4;
constexpr int kLines = 8;
const char* const kCategories[] = {"tech", "life", "news"};

int Rounds() {
  const char* env = std::getenv("ORVANE_SYNC_EDIT_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 4;
}

unsigned Seed() {
  const char* env = std::getenv("ORVANE_SYNC_SEED");
  return env ? static_cast<unsigned>(std::atoi(env)) : 21;
}

std::string URLOf(int article) { return fmt::format("https://example.com/edit/{}", article); }

std::string Body(const std::map<int, std::string>& lines) {
  std::string text = "# body\n";
  for (int i = 1; i <= kLines; ++i) {
    auto it = lines.find(i);
    text += (it != lines.end() ? it->second : fmt::format("line {}", i)) + "\n";
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Images are binary: a PNG signature before the text.
std::string Image(const std::string& text) { return std::string("\x89PNG\r\n\x1a\n", 8) + text; }

struct Change {
  int seq = 0;
  int side = 0;
  int article = 0;
  std::string field;  // "exists", "category", "tags", "summary_md", "image", "line<k>"
  std::string value;
  std::string commit;  // the side's head right after the change
};

class SyncEditsRandom : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.Path());
    dirs_[0] = remote_->Clone("a");
    dirs_[1] = remote_->Clone("b");
    WriteText(tmp_.Path() / "img/pic.png", Image("first"));
    for (int s = 0; s < 2; ++s) {
      Options opts{.log = logx::Log(log_),
                   .onEvent =
                       [this](std::string_view name, const json& d) {
                         if ((name == "git.sync" || name == "git.push") && d.value("state", "") == "failed") {
                           failures_.push_back(std::string(name) + ": " + d.value("error", ""));
                         }
                       },
                   .git = [] { return config::GitConfig{.autoPush = false}; }};
      std::string bare = remote_->Bare().string();
      UseEngine(opts, GetParam(), [bare] { return bare; });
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
    for (const auto& a : libs_[side]->All().value_or(std::vector<ArticleRef>{})) {
      if (a.url == URLOf(article)) return a;
    }
    return std::nullopt;
  }

  void Record(int side, int article, const std::string& field, const std::string& value) {
    changes_.push_back({++seq_, side, article, field, value, Head(side)});
    Trace(fmt::format("#{} side {} A{} {} = {:?} at {}", seq_, side, article, field, value,
                      Head(side).substr(0, 7)));
  }
  // What happened, in order, for reading a failure.
  void Trace(const std::string& line) { trace_.push_back(line); }

  // Every change made to an article so far was put to the user once a question names it.
  void Asked(const std::vector<ConflictInfo>& conflicts) {
    static const std::regex kMark("(?:A|/a)(\\d+)");
    for (const auto& c : conflicts) {
      Trace(fmt::format("  asked: {} {} | {} | {}", ToText(c.kind), c.path, c.title, c.reason));
      for (const auto& text : {c.title, c.path}) {
        for (std::sregex_iterator it(text.begin(), text.end(), kMark), end; it != end; ++it) {
          asked_[std::stoi((*it)[1])] = seq_;
        }
      }
      ++questions_;
    }
  }

  // A sync; one that stops at conflicts is answered, sometimes only after more edits (and a sync
  // of the other side) landed in between.
  void Sync(int side, std::mt19937& rng) {
    Trace(fmt::format("sync side {}", side));
    auto run = libs_[side]->GitSync(ctx_);
    ++runs_;
    if (!run) {
      failures_.push_back("sync: " + run.error().Text());
      return;
    }
    for (int i = 0; i < 4 && !run->conflicts.empty(); ++i) {
      Asked(run->conflicts);
      if (rng() % 2 == 0) {
        ++between_;
        int who = static_cast<int>(rng() % 2);
        RandomChange(who, rng);
        if (::testing::Test::HasFatalFailure()) return;
        if (rng() % 2 == 0) {
          Trace(fmt::format("sync side {}", 1 - side));
          auto other = libs_[1 - side]->GitSync(ctx_);
          ++runs_;
          if (other && !other->conflicts.empty()) {
            Asked(other->conflicts);
            std::string strategy = rng() % 2 ? "ours" : "theirs";
            Trace(fmt::format("resolve side {} {}", 1 - side, strategy));
            auto done = libs_[1 - side]->GitResolve(ctx_, strategy);
            if (!done) failures_.push_back("resolve: " + done.error().Text());
          }
        }
      }
      std::string strategy = rng() % 2 ? "ours" : "theirs";
      Trace(fmt::format("resolve side {} {}", side, strategy));
      run = libs_[side]->GitResolve(ctx_, strategy);
      ++runs_;
      if (!run) {
        failures_.push_back("resolve: " + run.error().Text());
        return;
      }
    }
  }

  // The pull before a write may have taken the article away; then nothing changed.
  template <typename R>
  static bool Gone(const R& res) {
    return !res.has_value() &&
           (res.error().Is(ErrNotFound) || res.error().Text().find("not found") != std::string::npos);
  }

  // Writes one file of the article and commits its folder, as an edit made in another program.
  bool EditFile(int side, const ArticleRef& a, const std::string& rel, const std::string& content) {
    WriteText(dirs_[side] / a.directory / rel, content);
    auto id = libs_[side]->GitCommit(ctx_, {a.directory}, "edit " + rel);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.has_value() && !id->empty();
  }

  void RandomChange(int side, std::mt19937& rng) {
    int article = static_cast<int>(rng() % kHot);
    auto found = Find(side, article);
    auto& lib = *libs_[side];
    int n = ++values_;
    if (!found) {
      NewArticle a{.title = fmt::format("A{} v{}", article, n),
                   .url = URLOf(article),
                   .category = kCategories[rng() % 3],
                   .markdown = Body({}),
                   .summaryMd = "summary\n",
                   .summary = "s",
                   .tags = {"t0"},
                   .imagesDir = (tmp_.Path() / "img").string(),
                   .dirHint = fmt::format("a{}", article)};
      auto added = lib.Add(ctx_, a);
      if (!added && added.error().Is(ErrDuplicate)) return;
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      Record(side, article, "exists", "yes");
      return;
    }
    switch (rng() % 9) {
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
        auto moved = lib.Update(ctx_, found->id, {.category = cat});
        if (Gone(moved)) return;
        ASSERT_TRUE(moved.has_value()) << moved.error().Text();
        Record(side, article, "category", cat);
        return;
      }
      case 3: {
        std::string tag = fmt::format("tag{}", n);
        auto tagged = lib.Update(ctx_, found->id, {.tags = std::vector<std::string>{tag}});
        if (Gone(tagged)) return;
        ASSERT_TRUE(tagged.has_value()) << tagged.error().Text();
        Record(side, article, "tags", tag);
        return;
      }
      case 4: {
        std::string md = fmt::format("rewritten {}\n", n);
        auto done = lib.RewriteSummary(ctx_, found->id, md, found->summary, found->tags);
        if (Gone(done)) return;
        ASSERT_TRUE(done.has_value()) << done.error().Text();
        Record(side, article, "summary_md", md);
        return;
      }
      case 5: {
        std::string img = Image(fmt::format("v{}", n));
        if (EditFile(side, *found, "images/pic.png", img)) Record(side, article, "image", img);
        return;
      }
      default: {
        // One line of the body, the others as they are now.
        std::string text = ReadText(dirs_[side] / found->directory / "article.md");
        std::vector<std::string> lines = Lines(text);
        if (lines.size() != kLines + 1) {
          ADD_FAILURE() << "article.md of A" << article << " has " << lines.size() << " lines:\n" << text;
          return;
        }
        int k = 1 + static_cast<int>(rng() % kLines);
        lines[static_cast<size_t>(k)] = fmt::format("s{} v{}", side, n);
        std::string body;
        for (const auto& l : lines) body += l + "\n";
        if (EditFile(side, *found, "article.md", body))
          Record(side, article, fmt::format("line{}", k), lines[static_cast<size_t>(k)]);
        return;
      }
    }
  }

  // The final value of a field on side 0; nullopt when the article is absent.
  std::optional<std::string> Final(const json& catalogue, int article, const std::string& field) {
    for (const auto& e : catalogue["articles"]) {
      if (e.value("url", "") != URLOf(article)) continue;
      if (field == "exists") return "yes";
      fs::path dir = dirs_[0] / e.value("directory", "");
      if (field == "category") return e.value("category", "");
      if (field == "tags") {
        auto meta = ReadMeta(dir / "metadata.toml");
        return meta && meta->tags.size() == 1 ? meta->tags[0] : std::string("?");
      }
      if (field == "summary_md") return ReadText(dir / "summary.md");
      if (field == "image") return ReadText(dir / "images/pic.png");
      if (field.starts_with("line")) {
        auto lines = Lines(ReadText(dir / "article.md"));
        size_t k = static_cast<size_t>(std::stoi(field.substr(4)));
        return k < lines.size() ? lines[k] : std::string("?");
      }
      return "?";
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
    std::set<std::string> urls;
    for (const auto& e : catalogue["articles"]) {
      EXPECT_TRUE(urls.insert(e.value("url", "")).second) << "twice: " << e.dump();
      auto meta = ReadMeta(dirs_[0] / e.value("directory", "") / "metadata.toml");
      ASSERT_TRUE(meta.has_value()) << e.dump();
      EXPECT_EQ(meta->title, e.value("title", "")) << e.dump();
      EXPECT_EQ(meta->category, e.value("category", "")) << e.dump();
      EXPECT_EQ(meta->directory, e.value("directory", "")) << e.dump();
      EXPECT_EQ(meta->summary, e.value("summary", "")) << e.dump();
    }
    int folders = 0;
    for (const auto& cat : fs::directory_iterator(dirs_[0] / "articles")) {
      if (!cat.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(cat.path())) folders += f.is_directory();
    }
    EXPECT_EQ(folders, static_cast<int>(catalogue["articles"].size()))
        << "an article folder without its entry, or twice";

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
      // A deletion removes the copy it saw created; a copy the other side created without
      // knowing of that one is another article with the same link, and stays.
      bool otherCopy = false;
      if (c.field == "exists" && c.value == "no") {
        const Change* made = nullptr;
        for (const auto& e : changes_) {
          if (e.seq < c.seq && e.article == c.article && e.field == "exists" && e.value == "yes" && Saw(c, e))
            made = &e;
        }
        for (const auto& e : changes_) {
          if (made && e.seq != made->seq && e.article == c.article && e.field == "exists" &&
              e.value == "yes" && !Saw(e, *made) && !Saw(c, e)) {
            otherCopy = true;
          }
        }
      }
      if (arrived)
        ++arrived_;
      else if (overtaken || otherCopy)
        ++overtaken_;
      else if (asked)
        ++askedChanges_;
      else {
        ++lost_;
        ADD_FAILURE() << fmt::format("lost: side {} A{} {} = {:?} (now {:?})", c.side, c.article, c.field,
                                     c.value, now.value_or("<absent>"));
      }
    }
    if (lost_ > 0 || HasFailure())
      ADD_FAILURE() << "what happened:\n" << fmt::format("{}", fmt::join(trace_, "\n"));
    for (const auto& dir : {dirs_[0], dirs_[1], remote_->Bare()}) ExpectFsckClean(dir);
    EXPECT_TRUE(failures_.empty()) << fmt::format("{}", fmt::join(failures_, "\n"));
  }

  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  fs::path dirs_[2];
  std::shared_ptr<Library> libs_[2];
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::vector<std::string> failures_;
  std::vector<Change> changes_;
  std::vector<std::string> trace_;
  std::map<int, int> asked_;  // article → seq of the last change before a question named it
  int seq_ = 0, values_ = 0, runs_ = 0, questions_ = 0, between_ = 0;
  int arrived_ = 0, overtaken_ = 0, askedChanges_ = 0, lost_ = 0;
  Context ctx_;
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
        Sync(side, rng);
      else
        RandomChange(side, rng);
      if (HasFatalFailure()) return;
    }
    Sync(static_cast<int>(rng() % 2), rng);
    if (HasFatalFailure()) return;
  }
  Converge(rng);
  Check();
  std::printf(
      "engine=%s seed=%u rounds=%d runs=%d changes=%zu arrived=%d overtaken=%d asked=%d lost=%d "
      "questions=%d edits_between_question_and_answer=%d\n",
      EngineKind(GetParam()).c_str(), Seed(), rounds, runs_, changes_.size(), arrived_, overtaken_,
      askedChanges_, lost_, questions_, between_);
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncEditsRandom, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
