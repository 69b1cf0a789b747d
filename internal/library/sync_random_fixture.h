// Two computers on one library for the randomized sync tests: a bare remote on local disk, two
// clones each opened as a library, changes recorded with the commit they landed in, syncs whose
// questions are answered at random, and the final account: both sides hold the same library, no
// article is there twice, the catalogue and every metadata.toml agree, git finds nothing wrong,
// and every change arrived, was overtaken by a later change made with it in view, or was put to
// the user in a question that named its article. Some articles may be typed notes: they carry the
// placeholder link every typed note has and are told apart by a mark in their text.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/git_test_util.h"
#include "library/library_impl.h"

namespace orvane::library::randomsync {

// One change made by a test, for the final account.
struct Change {
  int seq = 0;        // order in the test's own time
  int side = 0;       // 0 or 1
  int article = 0;    // hot article number
  std::string field;  // "exists" for adds ("yes") and deletions ("no"), else what the test names
  std::string value;
  std::string commit;  // the side's head right after the change
  int made = 0;        // a note: the value its copy was made with (copies made apart are two notes)
};

class TwoLibraries {
 public:
  // The test's own random change on one side.
  using ChangeFn = std::function<void(int side, std::mt19937& rng)>;
  // A file of an article's folder, by its name there ("metadata.toml"); empty when it is missing.
  using ReadFn = std::function<std::string(const std::string& file)>;
  // The value of a field of an article that is there: its catalogue entry and its folder's files.
  using FinalFn =
      std::function<std::string(const nlohmann::json& entry, const ReadFn& read, const std::string& field)>;

  struct Setup {
    std::string urlStem;  // articles are "https://example.com/<stem>/<number>"
    Engine engine = Engine::Program;
    // Runs before each side is opened: another remote URL, other timings.
    std::function<void(int side, Options& opts)> prepare;
    ChangeFn change;
    // A sync that stops at questions sometimes gets more changes (and a sync of the other side)
    // before it is answered.
    bool changesBeforeAnswers = false;
    // Which article numbers are typed notes (none when unset).
    std::function<bool(int article)> note;
  };

  static constexpr std::string_view kNoteLink = "未知（正文输入）";
  // The text of a typed note: every note begins with the same line, and carries its number and
  // the value it was made with ("note 3 #12"), which tells two notes made apart from each other.
  static std::string NoteText(int article, int made) {
    return fmt::format("会议记录\nnote {} #{}\n", article, made);
  }
  // The number and the value of the note whose text this is.
  static std::optional<std::pair<int, int>> NoteMark(const std::string& text) {
    static const std::regex kMark("note (\\d+) #(\\d+)");
    std::smatch m;
    if (!std::regex_search(text, m, kMark)) return std::nullopt;
    return std::pair{std::stoi(m[1]), std::stoi(m[2])};
  }
  bool IsNote(int article) const { return setup_.note && setup_.note(article); }

  TwoLibraries() = default;
  TwoLibraries(const TwoLibraries&) = delete;
  TwoLibraries& operator=(const TwoLibraries&) = delete;
  ~TwoLibraries() { Close(); }

  void Start(Setup setup) {
    setup_ = std::move(setup);
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.Path());
    dirs_[0] = remote_->Clone("a");
    dirs_[1] = remote_->Clone("b");
    for (int s = 0; s < 2; ++s) {
      Options opts{.log = logx::Log(log_),
                   .onEvent =
                       [this](std::string_view name, const nlohmann::json& d) {
                         // A background push that stops at questions waiting for the user is no failure,
                         // nor is one of its runs that the other computer's pushes kept overtaking: the
                         // worker tries again, and its own "failed" says when it gave up.
                         std::string error = d.value("error", d.value("err", ""));
                         bool overtaken = name == "git.sync" && d.value("reason", "") == "push" &&
                                          error.starts_with("远端有新的提交，推送被拒绝");
                         if ((name == "git.sync" || name == "git.push") && d.value("state", "") == "failed" &&
                             error != "有冲突需要处理" && !overtaken) {
                           std::lock_guard lock(mu_);
                           failures_.push_back(std::string(name) + ": " + error);
                         }
                       },
                   .git =
                       [this] {
                         config::GitConfig g;
                         g.autoPush = autoPush_.load();
                         return g;
                       }};
      std::string bare = remote_->Bare().string();
      UseEngine(opts, setup_.engine, [bare] { return bare; });
      if (setup_.prepare) setup_.prepare(s, opts);
      auto lib = Open(dirs_[s], std::move(opts));
      ASSERT_TRUE(lib.has_value()) << lib.error().Text();
      libs_[s] = *lib;
    }
  }

  void Close() {
    for (auto& l : libs_) {
      if (l) l->Close();
      l.reset();
    }
  }

  const std::filesystem::path& Temp() const { return tmp_.Path(); }
  const std::filesystem::path& Dir(int side) const { return dirs_[side]; }
  Library& Lib(int side) { return *libs_[side]; }
  const Context& Ctx() const { return ctx_; }
  void AutoPush(bool on) { autoPush_ = on; }
  std::string Log() const { return log_->Text(); }
  void Failed(const std::string& what) {
    std::lock_guard lock(mu_);
    failures_.push_back(what);
  }
  int NextValue() { return ++values_; }

  std::string URLOf(int article) const {
    if (IsNote(article)) return std::string(kNoteLink);
    return fmt::format("https://example.com/{}/{}", setup_.urlStem, article);
  }
  // The article number of a catalogue entry of one side: its link, or a note's mark; -1 when
  // neither tells.
  int NumberOf(int side, const std::string& url, const std::string& dir) const {
    if (url == kNoteLink) {
      auto mark = NoteMark(ReadText(dirs_[side] / dir / "article.md"));
      return mark ? mark->first : -1;
    }
    std::string stem = fmt::format("https://example.com/{}/", setup_.urlStem);
    return url.starts_with(stem) ? std::atoi(url.c_str() + stem.size()) : -1;
  }
  std::string Head(int side) { return Git(dirs_[side], {"rev-parse", "HEAD"}); }

  std::optional<ArticleRef> Find(int side, int article) {
    for (const auto& a : libs_[side]->All().value_or(std::vector<ArticleRef>{})) {
      if (a.url == URLOf(article) && NumberOf(side, a.url, a.directory) == article) return a;
    }
    return std::nullopt;
  }

  // The value a note's copy was made with; 0 for an article with a link.
  int MadeOf(int side, const ArticleRef& a) const {
    if (a.url != kNoteLink) return 0;
    auto mark = NoteMark(ReadText(dirs_[side] / a.directory / "article.md"));
    return mark ? mark->second : 0;
  }

  void Record(int side, int article, const std::string& field, const std::string& value, int made = 0) {
    changes_.push_back({++seq_, side, article, field, value, Head(side), made});
    Trace(fmt::format("#{} side {} A{} {} = {:?} at {}", seq_, side, article, field, value,
                      Head(side).substr(0, 7)));
  }
  // What happened, in order, for reading a failure.
  void Trace(const std::string& line) { trace_.push_back(line); }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // The pull before a write may have taken the article away (the other side deleted it); then
  // nothing changed.
  template <typename R>
  static bool Gone(const R& res) {
    return !res.has_value() &&
           (res.error().Is(ErrNotFound) || res.error().Text().find("not found") != std::string::npos);
  }

  // Rewrites the article's summary.md. The rewrite writes the summary and tags it is given as
  // well, after the pull that comes before every write; given what the article held when the
  // test read it, it changes them back where that pull brought other values, in view of those.
  void RewriteSummary(int side, int article, const ArticleRef& found, const std::string& md) {
    // Read before the write: the pull that begins it may move the note's folder.
    const int made = MadeOf(side, found);
    auto done = libs_[side]->RewriteSummary(ctx_, found.id, md, found.summary, found.tags);
    if (Gone(done)) return;
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    Record(side, article, "summary_md", md, made);
    auto line = [&](const std::string& rev, const std::string& key) {
      std::string text = Git(dirs_[side], {"show", rev + ":" + done->directory + "/metadata.toml"}, false);
      for (const auto& l : SplitLines(text)) {
        if (l.starts_with(key + " = ")) return l;
      }
      return std::string();
    };
    if (line("HEAD^", "summary") != line("HEAD", "summary"))
      Record(side, article, "summary", found.summary, made);
    // Tags are told by their one value; anything else reads as "?".
    if (line("HEAD^", "tags") != line("HEAD", "tags"))
      Record(side, article, "tags", found.tags.size() == 1 ? found.tags[0] : "?", made);
  }

  // A sync; one that stops at questions is answered at random, sometimes only after more
  // changes (and a sync of the other side) landed in between.
  void Sync(int side, std::mt19937& rng) {
    Trace(fmt::format("sync side {}", side));
    auto run = libs_[side]->GitSync(ctx_);
    ++runs_;
    if (!run) {
      Failed("sync: " + run.error().Text());
      return;
    }
    for (int i = 0; i < 4 && !run->conflicts.empty(); ++i) {
      Asked(run->conflicts);
      if (setup_.changesBeforeAnswers && rng() % 2 == 0) {
        ++between_;
        setup_.change(static_cast<int>(rng() % 2), rng);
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
            if (!done) Failed("resolve: " + done.error().Text());
          }
        }
      }
      std::string strategy = rng() % 2 ? "ours" : "theirs";
      Trace(fmt::format("resolve side {} {}", side, strategy));
      run = libs_[side]->GitResolve(ctx_, strategy);
      ++runs_;
      if (!run) {
        Failed("resolve: " + run.error().Text());
        return;
      }
    }
  }

  // Syncs both sides until they and the remote hold the same commit.
  void Converge(std::mt19937& rng) {
    for (int i = 0; i < 6; ++i) {
      Sync(0, rng);
      Sync(1, rng);
      Sync(0, rng);
      if (Head(0) == Head(1) && Head(0) == Git(remote_->Bare(), {"rev-parse", "main"})) return;
    }
    ADD_FAILURE() << "the two sides never converged";
  }

  // The final account, read from side 0's files.
  void Check(const FinalFn& final) {
    namespace fs = std::filesystem;
    using json = nlohmann::json;
    json catalogue = json::parse(ReadText(dirs_[0] / "collection_index.json"));
    EXPECT_EQ(catalogue, json::parse(ReadText(dirs_[1] / "collection_index.json")));
    std::set<std::string> urls;
    for (const auto& e : catalogue["articles"]) {
      // A note is the one made with its mark; an article, the one with its link.
      std::string identity = e.value("url", "");
      if (identity == kNoteLink) {
        auto mark = NoteMark(ReadText(dirs_[0] / e.value("directory", "") / "article.md"));
        EXPECT_TRUE(mark.has_value()) << "a note without its text: " << e.dump();
        if (mark) identity = fmt::format("note {} #{}", mark->first, mark->second);
      }
      EXPECT_TRUE(urls.insert(identity).second) << "twice: " << e.dump();
      auto meta = ReadMeta(dirs_[0] / e.value("directory", "") / "metadata.toml");
      ASSERT_TRUE(meta.has_value()) << e.dump();
      EXPECT_EQ(meta->title, e.value("title", "")) << e.dump();
      EXPECT_EQ(meta->author, e.value("author", "")) << e.dump();
      EXPECT_EQ(meta->summary, e.value("summary", "")) << e.dump();
      EXPECT_EQ(meta->category, e.value("category", "")) << e.dump();
      EXPECT_EQ(meta->directory, e.value("directory", "")) << e.dump();
      ++articles_;
    }
    int folders = 0;
    for (const auto& cat : fs::directory_iterator(dirs_[0] / "articles")) {
      if (!cat.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(cat.path())) folders += f.is_directory();
    }
    EXPECT_EQ(folders, static_cast<int>(catalogue["articles"].size()))
        << "an article folder without its entry, or twice";

    // The field's value in every copy of the article (notes made apart are copies).
    auto now = [&](int article, const std::string& field, int made) {
      std::vector<std::string> values;
      for (const auto& e : catalogue["articles"]) {
        if (NumberOf(0, e.value("url", ""), e.value("directory", "")) != article) continue;
        if (made != 0) {
          auto mark = NoteMark(ReadText(dirs_[0] / e.value("directory", "") / "article.md"));
          if (!mark || mark->second != made) continue;
        }
        const std::filesystem::path dir = dirs_[0] / e.value("directory", "");
        values.push_back(field == "exists"
                             ? "yes"
                             : final(
                                   e, [&](const std::string& file) { return ReadText(dir / file); }, field));
      }
      if (field == "exists" && values.empty()) values.push_back("no");
      return values;
    };
    for (const auto& c : changes_) {
      auto values = now(c.article, c.field, c.made);
      std::optional<std::string> value;
      if (!values.empty()) value = values.front();
      bool arrived = std::find(values.begin(), values.end(), c.value) != values.end();
      bool overtaken = false;
      for (const auto& later : changes_) {
        if (later.seq <= c.seq || later.article != c.article || later.made != c.made) continue;
        if (later.field != c.field && later.field != "exists") continue;
        if (Saw(later, c)) {
          overtaken = true;
          break;
        }
      }
      bool asked = asked_.contains(c.article) && asked_[c.article] >= c.seq;
      if (arrived)
        ++arrived_;
      else if (overtaken || OtherCopy(c) || PutBack(c, values, final))
        ++overtaken_;
      else if (asked)
        ++askedChanges_;
      else {
        ++lost_;
        ADD_FAILURE() << fmt::format("lost: side {} A{} {} = {:?} (now {:?})", c.side, c.article, c.field,
                                     c.value, value.value_or("<absent>"));
      }
    }
    if (lost_ > 0 || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << "what happened:\n" << fmt::format("{}", fmt::join(trace_, "\n"));
    }
    for (const auto& dir : {dirs_[0], dirs_[1], remote_->Bare()}) ExpectFsckClean(dir);
    std::lock_guard lock(mu_);
    EXPECT_TRUE(failures_.empty()) << fmt::format("{}", fmt::join(failures_, "\n"));
  }

  // The figures of a run, for the long form.
  std::string Figures() const {
    return fmt::format(
        "runs={} changes={} arrived={} overtaken={} asked={} lost={} questions={} "
        "edits_between_question_and_answer={} articles={}",
        runs_, changes_.size(), arrived_, overtaken_, askedChanges_, lost_, questions_, between_, articles_);
  }

 private:
  // Every change made to an article so far was put to the user once a question names it.
  void Asked(const std::vector<ConflictInfo>& conflicts) {
    static const std::regex kMark("(?:A|/a)(\\d+)");
    static const std::regex kFolder("^(articles/[^/]+/[^/]+)/");
    for (const auto& c : conflicts) {
      Trace(fmt::format("  asked: {} {} | {} | {}", ToText(c.kind), c.path, c.title, c.reason));
      for (const auto& text : {c.title, c.path}) {
        for (std::sregex_iterator it(text.begin(), text.end(), kMark), end; it != end; ++it) {
          asked_[std::stoi((*it)[1])] = seq_;
        }
      }
      // A note is named by its folder or by its title, which it may share with other notes:
      // the question names each note either side holds there or under that title.
      std::smatch folder;
      for (int s = 0; s < 2 && setup_.note; ++s) {
        if (std::regex_search(c.path, folder, kFolder)) {
          if (auto mark = NoteMark(ReadText(dirs_[s] / folder[1].str() / "article.md")))
            asked_[mark->first] = seq_;
        }
        auto catalogue = nlohmann::json::parse(ReadText(dirs_[s] / "collection_index.json"), nullptr, false);
        if (catalogue.is_discarded()) continue;
        for (const auto& e : catalogue["articles"]) {
          if (e.value("url", "") != kNoteLink || e.value("title", "") != c.title) continue;
          if (auto mark = NoteMark(ReadText(dirs_[s] / e.value("directory", "") / "article.md")))
            asked_[mark->first] = seq_;
        }
      }
      ++questions_;
    }
  }

  bool Saw(const Change& later, const Change& earlier) {
    auto res = RunProcess(Context(), {.argv = {"git", "-C", dirs_[later.side].string(), "merge-base",
                                               "--is-ancestor", earlier.commit, later.commit}});
    return res && res->Success();
  }

  // The raw bytes of a file at a commit; empty when it is not there.
  std::string Show(const std::string& commit, const std::string& path) const {
    auto res = RunProcess(Context(), {.argv = {"git", "-C", dirs_[0].string(), "show", commit + ":" + path}});
    return res && res->Success() ? res->out : std::string();
  }

  // The values a field of an article (a note: the copy made with made) has at a commit.
  std::vector<std::string> ValuesAt(const std::string& commit, int article, int made,
                                    const std::string& field, const FinalFn& final) const {
    std::vector<std::string> values;
    auto catalogue = nlohmann::json::parse(Show(commit, "collection_index.json"), nullptr, false);
    if (catalogue.is_discarded()) return values;
    for (const auto& e : catalogue["articles"]) {
      const std::string url = e.value("url", ""), dir = e.value("directory", "");
      auto read = [&](const std::string& file) { return Show(commit, dir + "/" + file); };
      if (url == kNoteLink) {
        auto mark = NoteMark(read("article.md"));
        if (!mark || mark->first != article || (made != 0 && mark->second != made)) continue;
      } else if (url != URLOf(article)) {
        continue;
      }
      values.push_back(field == "exists" ? "yes" : final(e, read, field));
    }
    return values;
  }

  // A side that puts a value back to what it was where the two sides parted has made no change
  // there: a three-way merge takes what the other side did apart, which is no loss. So a change
  // is not lost when the other side, apart, set the field to the value that is there now or
  // deleted the article that is gone now, and where the two changes' histories meet the field
  // held this change's value.
  bool PutBack(const Change& c, const std::vector<std::string>& now, const FinalFn& final) {
    if (c.field == "exists") return false;
    for (const auto& d : changes_) {
      if (d.side == c.side || d.article != c.article || d.made != c.made) continue;
      bool took = d.field == c.field && std::find(now.begin(), now.end(), d.value) != now.end();
      bool deleted = d.field == "exists" && d.value == "no" && now.empty();
      if ((!took && !deleted) || Saw(d, c) || Saw(c, d)) continue;
      std::string base = Git(dirs_[0], {"merge-base", c.commit, d.commit}, false);
      auto then = ValuesAt(base, c.article, c.made, c.field, final);
      if (!base.empty() && std::find(then.begin(), then.end(), c.value) != then.end()) return true;
    }
    return false;
  }

  // A deletion removes the copy it saw created; a copy the other side created without knowing
  // of that one is another article with the same link, and stays.
  bool OtherCopy(const Change& c) {
    if (c.field != "exists" || c.value != "no") return false;
    const Change* made = nullptr;
    for (const auto& e : changes_) {
      if (e.seq < c.seq && e.article == c.article && e.field == "exists" && e.value == "yes" && Saw(c, e))
        made = &e;
    }
    if (!made) return false;
    for (const auto& e : changes_) {
      if (e.seq != made->seq && e.article == c.article && e.field == "exists" && e.value == "yes" &&
          !Saw(e, *made) && !Saw(c, e)) {
        return true;
      }
    }
    return false;
  }

  Setup setup_;
  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  std::filesystem::path dirs_[2];
  std::shared_ptr<Library> libs_[2];
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::atomic<bool> autoPush_{false};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<Change> changes_;
  std::vector<std::string> trace_;
  std::map<int, int> asked_;  // article → seq of the last change before a question named it
  int seq_ = 0, values_ = 0, runs_ = 0, questions_ = 0, between_ = 0, articles_ = 0;
  int arrived_ = 0, overtaken_ = 0, askedChanges_ = 0, lost_ = 0;
  Context ctx_;
};

}  // namespace orvane::library::randomsync
