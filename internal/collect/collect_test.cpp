#include "collect/collect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "collect/internal.h"
#include "collect/pipeline.h"
#include "fetch/fetch_test_util.h"
#include "htmlmd/htmlmd.h"
#include "httpx/server.h"
#include "library/format/tags.h"
#include "library/library.h"
#include "library/test_access.h"
#include "secret/secret.h"
#include "summarize/scripted_completer.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"
#include "textutil/hash.h"

namespace orvane::collect {
namespace {

// How long a job may take to come to rest before the test calls it stuck. Built with the thread
// sanitizer the pipeline runs several times slower (the test's own time limit grows fivefold).
constexpr bool kThreadSanitizer =
#if defined(__has_feature)
    __has_feature(thread_sanitizer);
#else
    false;
#endif
constexpr auto kRestDeadline = kThreadSanitizer ? std::chrono::seconds(300) : testkit::kPatience;

using fetch::testing::kTestHost;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Git(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// An article long enough for the extractor, in Chinese like the pages the collector meets.
std::string ArticleBody(const std::string& topic) {
  std::string p;
  for (int i = 0; i < 12; ++i)
    p += "<p>" + topic + "第" + std::to_string(i) +
         "段：并发程序里的缓存一致性问题常常被忽视，读写顺序与内存屏障决定了结果是否正确。我们用例子说明。</"
         "p>\n";
  return p;
}

std::string Page(const std::string& title, const std::string& topic) {
  return "<!doctype html><html><head><title>" + title +
         "</title><meta name=author content=\"张三\"></head><body>"
         "<article><h1>" +
         title + "</h1>" + ArticleBody(topic) + "</article></body></html>";
}

// Text no other seed gives, so articles made from different seeds never look alike.
std::string UniqueProse(uint32_t seed) {
  static const std::vector<std::string> kChars = {"缓", "存", "并", "发", "读", "写", "顺", "序", "内",
                                                  "屏", "障", "结", "果", "程", "线", "锁", "队", "列",
                                                  "原", "子", "变", "量", "等", "待", "唤", "醒"};
  std::string out;
  uint32_t x = seed * 2654435761u + 12345u;
  for (int p = 0; p < 8; ++p) {
    for (int c = 0; c < 60; ++c) {
      x = x * 1664525u + 1013904223u;
      out += kChars[(x >> 8) % kChars.size()];
    }
    out += "。\n\n";
  }
  return out;
}

int CommitCount(const std::filesystem::path& root) {
  std::string n = Git(root, "rev-list --count --all");
  return n.empty() ? 0 : std::stoi(n);
}

// A model that takes every call and answers none until its caller gives up.
class HungModel final : public summarize::Completer {
 public:
  orvane::Result<summarize::Response> Complete(const Context& ctx, std::string_view,
                                               const summarize::Request&) override {
    {
      MutexLock lock(mu_);
      ++calls_;
      most_ = std::max(most_, ++inFlight_);
    }
    cv_.notify_all();
    while (!ctx.Done()) ctx.SleepFor(std::chrono::hours(1));
    MutexLock lock(mu_);
    --inFlight_;
    return std::unexpected(ctx.Err().error());
  }
  bool Configured(std::string_view) const override { return true; }

  // Waits until n calls have come in; false after a minute.
  bool WaitCalls(int n) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&]() REQUIRES(mu_) { return calls_ >= n; });
  }
  int Most() {
    MutexLock lock(mu_);
    return most_;
  }
  int Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int calls_ GUARDED_BY(mu_) = 0;
  int inFlight_ GUARDED_BY(mu_) = 0;
  int most_ GUARDED_BY(mu_) = 0;
};

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(dir_ / "orvane.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto lib = library::Open(dir_ / "lib");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = *lib;
    ASSERT_TRUE(lib_->GitInit(Context()));
    sub_ = bus_.Subscribe(0);
  }
  void TearDown() override {
    if (col_) col_->Stop();
    sub_.cancel();
    if (lib_) lib_->Close();
  }

  void Start(std::optional<netguard::Resolver> resolve = std::nullopt, bool run = true) {
    col_ = New({.db = db_.get(),
                .lib = [this] { return lib_; },
                .llm = model_,
                .bus = &bus_,
                .workDir = dir_ / "work",
                .onSettled =
                    [this](const store::Job& j) {
                      MutexLock lock(mu_);
                      settled_.push_back(j.id + ":" + std::string(jobs::Text(j.state)));
                    },
                .jobLimit = jobLimit_,
                .resolve = std::move(resolve),
                .pageLimit = pageLimit_});
    if (run) col_->Start();
  }

  // Waits until the job is no longer queued or running.
  store::Job WaitRest(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + kRestDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = db_->GetJob(id);
      if (j && j->state != jobs::State::Queued && j->state != jobs::State::Running) return *j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " never came to rest";
    return *db_->GetJob(id);
  }

  store::Job SubmitAndWait(SubmitRequest req) {
    auto job = col_->Submit(req);
    EXPECT_TRUE(job) << job.error().Text();
    return WaitRest(job->id);
  }

  std::vector<std::string> StepNames(const store::Job& j) {
    std::vector<std::string> out;
    for (const auto& s : j.steps)
      out.push_back(fmt::format("{}:{}", jobs::Text(s.name), jobs::Text(s.state)));
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<library::Library> lib_;
  events::Bus bus_;
  events::Subscription sub_;
  std::unique_ptr<Collector> col_;
  std::shared_ptr<summarize::Completer> model_;  // none: no model at all
  size_t pageLimit_ = 0;                         // the fetcher's own limit
  std::chrono::milliseconds jobLimit_{0};        // the collector's own limit
  Mutex mu_;
  std::vector<std::string> settled_ GUARDED_BY(mu_);
};

TEST_F(CollectTest, SubmitRefusesBadInput) {
  Start(std::nullopt, false);
  struct Case {
    SubmitRequest req;
    std::string error;
  } cases[] = {
      {{}, "需要提供链接或正文"},
      {{.url = "   ", .text = " \n "}, "需要提供链接或正文"},
      {{.url = "not a link at all"}, "链接无法识别"},
      {{.text = std::string(kMaxTextBytes + 1, 'a')}, "正文太长（超过 8 MB），请拆成几条分别收藏"},
      {{.url = "https://a.example/x", .options = {.providedText = std::string(kMaxTextBytes + 1, 'a')}},
       "正文太长（超过 8 MB），请拆成几条分别收藏"},
  };
  for (const auto& c : cases) {
    auto job = col_->Submit(c.req);
    ASSERT_FALSE(job) << c.req.url;
    EXPECT_EQ(job.error().Text(), c.error);
  }
  auto none = db_->ListJobs({}, 100, 0, "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CollectTest, TextWithoutLinkAsksThenSavesANoteCommittedAndSearchable) {
  Start();
  std::string text = "今天读到一段关于缓存一致性的讨论，写下来备忘：读写顺序与内存屏障决定结果。";
  store::Job j = SubmitAndWait({.text = "  " + text + "\n"});
  ASSERT_EQ(j.state, jobs::State::NeedsDecision);
  ASSERT_EQ(StepNames(j), std::vector<std::string>{"normalize:ok"});
  ASSERT_TRUE(j.decision);
  EXPECT_EQ(j.decision->kind, "no_url_text");
  ASSERT_EQ(j.decision->options.size(), 2u);
  EXPECT_EQ(j.decision->options[0].id, "1");
  EXPECT_EQ(j.decision->options[0].action, "save_note");

  auto decided = col_->Decide(j.id, "1", "");
  ASSERT_TRUE(decided) << decided.error().Text();
  j = WaitRest(j.id);
  ASSERT_EQ(j.state, jobs::State::Done) << j.error;
  ASSERT_TRUE(j.result);
  // No model is set up: nothing failed, and the summary page says what is missing.
  EXPECT_EQ(j.result->summarizer, "none");
  EXPECT_EQ(j.result->category, "uncategorized");
  EXPECT_EQ(j.result->classifier, "default");
  EXPECT_EQ(j.steps.back().name, jobs::Step::Git);
  EXPECT_EQ(j.steps.back().state, jobs::StepState::Ok);

  auto folder = lib_->Root() / j.result->directory;
  EXPECT_NE(ReadFile(folder / "article.md").find("内存屏障"), std::string::npos);
  std::string summaryMD = ReadFile(folder / "summary.md");
  EXPECT_NE(summaryMD.find("还没有配置摘要模型，请到设置里指定负责「摘要」的模型"), std::string::npos)
      << summaryMD;
  EXPECT_EQ(summaryMD.find("失败"), std::string::npos) << summaryMD;
  EXPECT_TRUE(std::filesystem::exists(folder / "metadata.toml"));
  EXPECT_FALSE(j.result->commit.empty());
  EXPECT_TRUE(Git(lib_->Root(), "rev-parse HEAD").starts_with(j.result->commit));
  EXPECT_TRUE(Git(lib_->Root(), "status --porcelain").empty());

  ASSERT_TRUE(lib_->IndexContent(Context()));
  auto hits = lib_->Search("内存屏障", "", 10);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].article.id, j.result->articleID);

  MutexLock lock(mu_);
  EXPECT_EQ(settled_.back(), j.id + ":done");

  // The last update that clients see carries lists, never nulls, even when they are empty.
  std::optional<events::Event> last;
  while (auto e = sub_.queue->Pop(Context().WithTimeout(std::chrono::milliseconds(50)))) {
    if (e->type == "job.updated") last = *e;
  }
  ASSERT_TRUE(last && last->data);
  const auto& data = *last->data;
  EXPECT_EQ(data.at("state"), "done");
  EXPECT_TRUE(data.at("result").at("tags").is_array());
  EXPECT_TRUE(data.at("result").at("warnings").is_array());
}

// Jobs that reach their write while another write holds the library share its catalogue write
// and its commit; each still ends with its own article, result and steps. A job waiting for its
// write lets the next job run, so more jobs queue up than run their steps at once.
TEST_F(CollectTest, JobsReadyToWriteTogetherShareOneCommit) {
  constexpr int kJobs = 8;
  Start();
  int commitsBefore = std::stoi(Git(lib_->Root(), "rev-list --count --all").empty()
                                    ? "0"
                                    : Git(lib_->Root(), "rev-list --count --all"));
  std::vector<std::string> ids;
  {
    MutexLock hold(library::LibraryTestAccess::WriteMutex(*lib_));  // every job's write waits here
    for (int i = 0; i < kJobs; ++i) {
      // Notes of their own: alike ones would rightly wait for one another's write.
      auto job = col_->Submit(
          {.text = fmt::format("第{}条笔记\n\n{}", i, UniqueProse(100 + i)), .options = {.asNote = true}});
      ASSERT_TRUE(job) << job.error().Text();
      ids.push_back(job->id);
    }
    testkit::WaitFor([&] { return library::LibraryTestAccess::QueuedWriters(*lib_) >= kJobs; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(kRestDeadline));
    ASSERT_EQ(library::LibraryTestAccess::QueuedWriters(*lib_), kJobs);
  }
  std::set<std::string> articles, directories, commits;
  for (const auto& id : ids) {
    store::Job j = WaitRest(id);
    ASSERT_EQ(j.state, jobs::State::Done) << j.error;
    ASSERT_TRUE(j.result);
    EXPECT_EQ(j.steps.back().name, jobs::Step::Git);
    EXPECT_EQ(j.steps.back().state, jobs::StepState::Ok);
    articles.insert(j.result->articleID);
    directories.insert(j.result->directory);
    commits.insert(j.result->commit);
    EXPECT_TRUE(std::filesystem::exists(lib_->Root() / j.result->directory / "article.md"));
  }
  EXPECT_EQ(articles.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(directories.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(commits.size(), 1u);
  EXPECT_EQ(std::stoi(Git(lib_->Root(), "rev-list --count --all")), commitsBefore + 1);
  EXPECT_TRUE(Git(lib_->Root(), "status --porcelain").empty());
  auto page = lib_->List({.limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), static_cast<size_t>(kJobs));
}

// A job announces its article to the library while it runs its steps; the announcement ends
// when the article reaches the write, so a lone write never waits for its own article.
TEST_F(CollectTest, AJobsWriteDoesNotWaitForItsOwnAnnouncement) {
  Start();
  library::LibraryTestAccess::SetLinger(*lib_, 2 * kRestDeadline);
  auto job = col_->Submit(
      {.text = "一条笔记：读写顺序与内存屏障决定了并发程序的结果。", .options = {.asNote = true}});
  ASSERT_TRUE(job) << job.error().Text();
  store::Job j = WaitRest(job->id);
  ASSERT_EQ(j.state, jobs::State::Done) << j.error;
}

// Jobs whose model hangs hold none of the runners' turns: a job that needs no model runs while
// they wait, and the hung calls are no more at once than the runners.
TEST_F(CollectTest, AHungModelHoldsUpNoJobThatNeedsNone) {
  auto model = std::make_shared<HungModel>();
  model_ = model;
  Start();
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += "并发程序里的缓存一致性问题常常被忽视，读写顺序与内存屏障决定了结果是否正确。";
  for (int i = 0; i < 4; ++i) {
    auto job = col_->Submit({.text = text + std::to_string(i), .options = {.force = true, .asNote = true}});
    ASSERT_TRUE(job) << job.error().Text();
  }
  ASSERT_TRUE(model->WaitCalls(3));
  store::Job quick = SubmitAndWait({.text = "一段没有链接的文字"});
  EXPECT_EQ(quick.state, jobs::State::NeedsDecision) << quick.error;
  EXPECT_EQ(model->Most(), 3);
  col_->Stop();  // the hung calls end with their jobs
}

TEST_F(CollectTest, DecisionAnswersAreChecked) {
  Start();
  store::Job j = SubmitAndWait({.text = "一段没有链接的话"});
  ASSERT_EQ(j.state, jobs::State::NeedsDecision);
  auto bad = col_->Decide(j.id, "9", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "无效的选项：9");
  auto skipped = col_->Decide(j.id, "2", "");
  ASSERT_TRUE(skipped);
  j = *db_->GetJob(j.id);
  EXPECT_EQ(j.state, jobs::State::Cancelled);
  EXPECT_EQ(j.error, "已跳过");
  EXPECT_FALSE(j.decision);
  EXPECT_FALSE(col_->Decide(j.id, "1", ""));  // nothing pending any more
}

TEST_F(CollectTest, CancelQueuedAndRetry) {
  Start(std::nullopt, false);  // no worker: the job stays queued
  auto job = col_->Submit({.text = "笔记", .options = {.asNote = true}});
  ASSERT_TRUE(job);
  ASSERT_TRUE(col_->Cancel(job->id));
  auto j = *db_->GetJob(job->id);
  EXPECT_EQ(j.state, jobs::State::Cancelled);
  EXPECT_EQ(j.error, "已取消");
  auto retried = col_->Retry(job->id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, jobs::State::Queued);
  EXPECT_TRUE(retried->error.empty());
  col_->Start();
  j = WaitRest(job->id);
  EXPECT_EQ(j.state, jobs::State::Done) << j.error;
  EXPECT_TRUE(IsError(col_->Cancel("nope").error(), store::ErrNotFound));
}

// A core that died mid-job leaves the row running: the next start requeues it once; a job that
// was already requeued once is given up as interrupted.
TEST_F(CollectTest, JobsLeftRunningAreRequeuedOnceThenInterrupted) {
  store::Job first{.state = jobs::State::Queued, .text = "崩溃前的笔记", .options = {.asNote = true}};
  first.id = "crash-1";
  store::Job second{
      .state = jobs::State::Queued, .text = "第二次崩溃", .options = {.asNote = true, .attempts = 1}};
  second.id = "crash-2";
  for (auto* j : {&first, &second}) {
    ASSERT_TRUE(db_->InsertJob(*j));
    ASSERT_TRUE(*db_->ClaimJob(j->id));
  }
  // The scratch folder of the killed run is removed at start; other files in the folder stay.
  std::filesystem::create_directories(dir_ / "work" / "job-0badc0de" / "images");
  std::filesystem::create_directories(dir_ / "work" / "browser");
  Start();
  EXPECT_EQ(WaitRest("crash-1").state, jobs::State::Done);
  store::Job interrupted = WaitRest("crash-2");
  EXPECT_EQ(interrupted.state, jobs::State::Interrupted);
  EXPECT_EQ(interrupted.error, store::kInterruptedError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "job-0badc0de"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "browser"));
}

// A run cut short in the write step may leave its article behind (the library's journal finishes
// the write). Run again, the job finds the article it wrote and is done with it, wherever the
// look for a stored copy meets it; without the note of its own write the same job would ask.
TEST_F(CollectTest, ARunAgainAfterACrashInTheWriteTakesItsOwnArticle) {
  Start();
  std::string note = "断电前写下的笔记\n\n" + ArticleBody("断电");
  const std::string page = Page("写到一半的文章", "写入");
  struct Case {
    std::string name;
    store::Job job;
    jobs::State without;  // the state the same job reaches when it did not write before
    int64_t kills = 1;    // the times the job's run was cut short
  } cases[] = {
      {"note", {.text = note, .options = {.asNote = true}}, jobs::State::NeedsDecision},
      {"forced note", {.text = note, .options = {.force = true, .asNote = true}}, jobs::State::Done},
      {"link",
       {.url = "https://example.com/half", .options = {.providedText = page}},
       jobs::State::Duplicate},
      {"link cut short twice",
       {.url = "https://example.com/twice", .options = {.providedText = page}},
       jobs::State::Duplicate,
       2},
  };
  for (auto& c : cases) {
    store::Job first = SubmitAndWait({.url = c.job.url, .text = c.job.text, .options = c.job.options});
    ASSERT_EQ(first.state, jobs::State::Done) << c.name << " " << first.error;
    auto content = lib_->ReadContent(first.result->articleID);
    ASSERT_TRUE(content) << c.name;
    std::string written = content->markdown;
    while (written.ends_with('\n')) written.pop_back();
    int64_t before = lib_->GetStats()->total;

    // The same job as the killed core left it: running, with the note of the write it began.
    store::Job again = c.job;
    again.id = "again-" + std::to_string(&c - cases);
    again.state = jobs::State::Queued;
    again.options.writeDigest = textutil::SHA1Hex(written);
    again.options.attempts = c.kills - 1;  // the kills before the last were counted at earlier starts
    ASSERT_TRUE(db_->InsertJob(again));
    ASSERT_TRUE(*db_->ClaimJob(again.id));
    col_->Stop();
    Start();
    store::Job done = WaitRest(again.id);
    EXPECT_EQ(done.options.attempts, c.kills) << c.name;
    EXPECT_EQ(done.state, jobs::State::Done) << c.name << " " << done.error;
    EXPECT_FALSE(done.decision) << c.name << ": " << done.decision->prompt;
    ASSERT_TRUE(done.result) << c.name;
    EXPECT_EQ(done.result->articleID, first.result->articleID) << c.name;
    EXPECT_TRUE(done.result->duplicateOf.empty()) << c.name;
    EXPECT_TRUE(done.options.writeDigest.empty()) << c.name;
    EXPECT_EQ(lib_->GetStats()->total, before) << c.name << ": written twice";

    store::Job other = SubmitAndWait({.url = c.job.url, .text = c.job.text, .options = c.job.options});
    EXPECT_EQ(other.state, c.without) << c.name;
    if (other.state == jobs::State::Done) {
      ASSERT_TRUE(lib_->Delete(Context(), other.result->articleID));
    }
    ASSERT_TRUE(lib_->Delete(Context(), first.result->articleID));
  }
}

// Notes have no author and no link: two are the same article only when their texts are alike, and
// the replace option of the question names the note that is alike.
TEST_F(CollectTest, NotesAreComparedByTheirText) {
  Start();
  const std::string body = ArticleBody("读书");
  store::Job base = SubmitAndWait({.text = "周末读书笔记\n\n" + body, .options = {.asNote = true}});
  ASSERT_EQ(base.state, jobs::State::Done) << base.error;
  struct {
    std::string text;
    bool asks;
  } cases[] = {
      {"周末读书笔记\n\n" + ArticleBody("旅行") + ArticleBody("天气"), false},  // same first line only
      {"周末读书笔记\n\n" + body, true},                                        // the same note
      {"另一个标题\n\n" + body, true},                                          // the same text
  };
  for (const auto& c : cases) {
    store::Job j = SubmitAndWait({.text = c.text, .options = {.asNote = true}});
    if (!c.asks) {
      EXPECT_EQ(j.state, jobs::State::Done) << c.text.substr(0, 40) << (j.decision ? j.decision->prompt : "");
      continue;
    }
    ASSERT_EQ(j.state, jobs::State::NeedsDecision) << c.text.substr(0, 40);
    EXPECT_EQ(j.decision->ref, base.result->articleID);
    EXPECT_NE(j.decision->prompt.find("正文相似度"), std::string::npos) << j.decision->prompt;
  }
}

// The same article submitted twice at once: both jobs pass the look for a stored copy before
// either writes (the library's write lock is held until both reach the write). One is written;
// the other asks the duplicate question about it, whichever way the texts came in.
TEST_F(CollectTest, TheSameArticleAtOnceIsWrittenOnceAndAsksOnce) {
  const std::string body = UniqueProse(1), other = UniqueProse(2);
  const std::string page =
      "<!doctype html><html><head><title>同一页面</title><meta name=author content=\"张三\"></head><body>"
      "<article><h1>同一页面</h1><p>" +
      UniqueProse(3) + "</p></article></body></html>";
  struct Case {
    std::string name;
    SubmitRequest first, second;
  } cases[] = {
      {"one note twice",
       {.text = "同一条笔记\n\n" + body, .options = {.asNote = true}},
       {.text = "同一条笔记\n\n" + body, .options = {.asNote = true}}},
      {"the same text under another first line",
       {.text = "第一个标题\n\n" + other, .options = {.asNote = true}},
       {.text = "第二个标题\n\n" + other, .options = {.asNote = true}}},
      {"one page under two links",
       {.url = "https://example.com/one", .options = {.providedText = page}},
       {.url = "https://example.org/other", .options = {.providedText = page}}},
  };
  Start();
  for (const auto& c : cases) {
    int64_t before = lib_->GetStats()->total;
    int commitsBefore = CommitCount(lib_->Root());
    std::vector<std::string> ids;
    {
      MutexLock hold(library::LibraryTestAccess::WriteMutex(*lib_));
      for (const auto* req : {&c.first, &c.second}) {
        auto job = col_->Submit(*req);
        ASSERT_TRUE(job) << job.error().Text();
        ids.push_back(job->id);
      }
      bool bothAtTheWrite = testkit::WaitFor(
          [&] {
            for (const auto& id : ids) {
              auto j = db_->GetJob(id);
              if (!j || j->steps.empty() || j->steps.back().name != jobs::Step::Write) return false;
            }
            return library::LibraryTestAccess::QueuedWriters(*lib_) >= 1;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(kRestDeadline));
      ASSERT_TRUE(bothAtTheWrite) << c.name;
    }
    std::vector<store::Job> done, asked;
    for (const auto& id : ids) {
      store::Job j = WaitRest(id);
      if (j.state == jobs::State::Done) done.push_back(j);
      if (j.state == jobs::State::NeedsDecision) asked.push_back(j);
    }
    ASSERT_EQ(done.size(), 1u) << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    ASSERT_TRUE(asked[0].decision);
    EXPECT_EQ(asked[0].decision->kind, "duplicate_content") << c.name;
    EXPECT_EQ(asked[0].decision->ref, done[0].result->articleID) << c.name;
    EXPECT_NE(asked[0].decision->prompt.find(fmt::format("#{}", done[0].result->seq)), std::string::npos)
        << asked[0].decision->prompt;
    EXPECT_EQ(lib_->GetStats()->total, before + 1) << c.name;
    EXPECT_EQ(CommitCount(lib_->Root()), commitsBefore + 1) << c.name;
    EXPECT_TRUE(Git(lib_->Root(), "status --porcelain").empty()) << c.name;
    EXPECT_EQ(col_->Claims().Held(), 0u) << c.name;
  }
}

// A model that let one job's share of time run out is not asked again by the rest of that batch,
// which summarises locally at once; a job of another batch asks it again.
TEST_F(CollectTest, AModelThatTimedOutIsSkippedByTheRestOfItsBatchOnly) {
  auto model = std::make_shared<HungModel>();
  model_ = model;
  jobLimit_ = std::chrono::seconds(30);  // a summary share of about 16 s
  Start();
  auto note = [](uint32_t seed, std::string batch) {
    return SubmitRequest{.text = UniqueProse(seed), .batchID = std::move(batch), .options = {.asNote = true}};
  };
  auto summaryDetail = [](const store::Job& j) {
    for (const auto& step : j.steps)
      if (step.name == jobs::Step::Summarize) return step.detail;
    return std::string("(no summary step)");
  };
  store::Job first = SubmitAndWait(note(1, "batch-a"));
  EXPECT_NE(summaryDetail(first).find("秒内没有回应"), std::string::npos) << summaryDetail(first);
  const int asked = model->Calls();
  EXPECT_GE(asked, 1);
  store::Job second = SubmitAndWait(note(2, "batch-a"));
  EXPECT_EQ(summaryDetail(second), "模型刚才没有回应，这一批其余的链接改用本地摘要和分类");
  EXPECT_EQ(second.state, jobs::State::Done) << second.error;
  EXPECT_EQ(model->Calls(), asked);

  auto other = col_->Submit(note(3, "batch-b"));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(model->WaitCalls(asked + 1));
  col_->Stop();  // the hung call ends with its job
}

TEST_F(CollectTest, NoLibraryFailsTheJob) {
  col_ = New(
      {.db = db_.get(), .lib = [] { return std::shared_ptr<library::Library>(); }, .workDir = dir_ / "w"});
  col_->Start();
  store::Job j = SubmitAndWait({.text = "x", .options = {.asNote = true}});
  EXPECT_EQ(j.state, jobs::State::Failed);
  EXPECT_EQ(j.error, "还没有设置笔记库，请先在设置里选择笔记库目录");
}

// A stored article found by its source rather than its link ends the job at "dedup_source", and
// the new link leads to it from then on. A forced job looks for no stored copy; the library still
// refuses a second article with a link it has, and the job ends at "write" as a duplicate.
TEST_F(CollectTest, StepsShownFollowTheLookForAStoredCopy) {
  Start();
  const std::string page =
      "<html><body><h1 id=\"activity-name\">缓存一致性入门</h1><div id=\"js_content\">" +
      ArticleBody("缓存") +
      "</div><script>var msg_link = \"http://mp.weixin.qq.com/s/AbCdEfGhIjKl#rd\";"
      " var biz = \"MzA5NDIzNzY1OQ==\"; var mid = \"2650000001\"; var idx = \"1\";</script></body></html>";
  store::Job first =
      SubmitAndWait({.url = "https://mp.weixin.qq.com/s/AbCdEfGhIjKl", .options = {.providedText = page}});
  ASSERT_EQ(first.state, jobs::State::Done) << first.error;

  // Either way the job is a duplicate of the first article; the steps show where it was found.
  struct {
    std::string link;
    bool force;
    std::vector<std::string> steps;
  } cases[] = {
      {"https://mp.weixin.qq.com/s/OtherSlug",
       false,
       {"normalize:ok", "dedup_url:ok", "extract:ok", "dedup_source:ok"}},
      {"https://mp.weixin.qq.com/s/ForcedSlug",
       true,
       {"normalize:ok", "extract:ok", "verify:ok", "summarize:ok", "classify:ok", "write:warn"}},
  };
  for (const auto& c : cases) {
    store::Job j = SubmitAndWait({.url = c.link, .options = {.force = c.force, .providedText = page}});
    EXPECT_EQ(j.state, jobs::State::Duplicate) << c.link << " " << j.error;
    EXPECT_EQ(StepNames(j), c.steps) << c.link;
    ASSERT_TRUE(j.result) << c.link;
    EXPECT_EQ(j.result->duplicateOf, first.result->articleID) << c.link;
  }
  auto alias = lib_->LookupURL("https://mp.weixin.qq.com/s/OtherSlug");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->id, first.result->articleID);
}

// Resummarize needs a model; a short article keeps its stored summary when the model is not used.
TEST_F(CollectTest, ResummarizeWithoutAModelOrTextLeavesTheLibraryAlone) {
  Start();
  store::Job j = SubmitAndWait({.text = "短笔记：缓存。", .options = {.asNote = true}});
  ASSERT_EQ(j.state, jobs::State::Done) << j.error;
  auto none = col_->Resummarize(Context(), j.result->articleID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "还没有配置摘要模型，请到设置里指定负责「摘要」的模型");

  auto model = std::make_shared<summarize::test::ScriptedCompleter>();
  col_->Stop();
  col_ = New({.db = db_.get(), .lib = [this] { return lib_; }, .llm = model, .workDir = dir_ / "work"});
  auto before = ReadFile(lib_->Root() / j.result->directory / "summary.md");
  auto r = col_->Resummarize(Context(), j.result->articleID);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->mode, jobs::Summarizer::Extractive);
  EXPECT_TRUE(model->requests.empty());
  EXPECT_EQ(ReadFile(lib_->Root() / j.result->directory / "summary.md"), before);
  EXPECT_TRUE(IsError(col_->Resummarize(Context(), "nope").error(), library::ErrNotFound));
}

TEST_F(CollectTest, UncategorizedIsNeitherOfferedToTheModelNorLearned) {
  Start(std::nullopt, false);
  for (int i = 0; i < 3; ++i) {
    auto added =
        lib_->Add(Context(), {.title = fmt::format("还没分类的文章 {}", i),
                              .markdown = fmt::format("# 还没分类的文章 {}\n\n正文第 {} 篇。", i, i)});
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto model = col_->Classifier(*lib_);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetReport().docs, 0);
  EXPECT_EQ(model->GetReport().categories, 0);

  summarize::test::ScriptedCompleter llm;
  llm.Push(summarize::test::ScriptedCompleter::Failure("unavailable"));
  CategoryResult r =
      Categorize(*col_, Context(), *lib_, &llm, {.title = "新文章", .text = "一段正文", .jobID = "j1"});
  // With no real category yet the model is asked (it may found the first one), never told that
  // "uncategorized" is the library's only category.
  ASSERT_EQ(llm.requests.size(), 1u);
  for (const auto& m : llm.requests[0].messages)
    EXPECT_EQ(m.content.find("uncategorized"), std::string::npos) << m.content;
  EXPECT_EQ(r.category, "uncategorized");
  EXPECT_EQ(ClassifierName(r.how), "default");
  EXPECT_TRUE(r.warning.starts_with("模型分类失败（")) << r.warning;
}

// The classifier of a library that changed is the model a training from scratch gives for the
// library's rows as they stand, after adds, an edit, a move, a delete and another writer's change
// of the catalogue; after the library's own writes it reads only the rows they wrote.
TEST_F(CollectTest, TheClassifierFollowsTheLibrary) {
  auto capture = std::make_shared<testkit::LogCapture>();
  col_ = New(
      {.db = db_.get(), .lib = [this] { return lib_; }, .log = logx::Log(capture), .workDir = dir_ / "work"});
  const char* topics[][2] = {{"数据库", "索引 事务 查询 存储引擎"}, {"旅行", "行程 机票 酒店 签证"}};
  auto add = [&](int i) {
    const auto& [category, words] = topics[i % 2];
    auto added = lib_->Add(Context(), {.title = fmt::format("{} 第 {} 篇", category, i),
                                       .author = fmt::format("作者{}", i % 3),
                                       .category = category,
                                       .markdown = fmt::format("# {} 第 {} 篇\n\n{}", category, i, words),
                                       .summary = fmt::format("{} 笔记 {}", words, i),
                                       .tags = {category, fmt::format("标签{}", i % 4)}});
    EXPECT_TRUE(added) << added.error().Text();
    return added ? added->id : std::string();
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 14; ++i) ids.push_back(add(i));
  auto fromScratch = [&] {
    std::vector<classify::Doc> docs;
    EXPECT_TRUE(lib_->EachTrainingRow([&](const library::TrainingRow& r) {
      if (r.category != "uncategorized") docs.push_back(collect::TrainingDoc(r));
    }));
    return classify::Model::Train(docs);
  };
  // Whether the last training read every row, how many it read, and whether it kept the model.
  auto lastRead = [&] {
    auto trained = capture->All("classifier trained");
    std::map<std::string, std::string> attrs;
    if (!trained.empty())
      for (const auto& a : trained.back().attrs) attrs[a.key] = testkit::ValueText(a.value);
    return std::tuple{attrs["whole"], attrs["rows_read"], attrs["kept"]};
  };
  auto rename = [&](std::string_view from, std::string_view to) {
    std::filesystem::path catalogue = lib_->Root() / "collection_index.json";
    std::string text = ReadFile(catalogue);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    ASSERT_TRUE(WriteFileAtomic(catalogue, text, 0644));
    ASSERT_TRUE(lib_->Refresh());
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string whole, rowsRead, kept = "false";
  } steps[] = {
      {"first", [] {}, "true", "14"},
      {"after an add", [&] { ids.push_back(add(14)); }, "false", "1"},
      {"after an article nobody sorted",
       [&] { ASSERT_TRUE(lib_->Add(Context(), {.title = "还没分类", .markdown = "# 还没分类\n\n正文。"})); },
       "false", "1", "true"},
      {"after an edit",
       [&] {
         ASSERT_TRUE(lib_->Update(Context(), ids[2],
                                  {.title = "数据库 改过标题", .tags = std::vector<std::string>{"新标签"}}));
       },
       "false", "1"},
      {"after a move and a delete",
       [&] {
         auto moved =
             lib_->Update(Context(), ids[3], {.category = "旅行", .summary = "改过的摘要 酒店 签证"});
         ASSERT_TRUE(moved) << moved.error().Text();
         ASSERT_TRUE(lib_->Delete(Context(), ids[5]));
       },
       "false", "1"},
      {"after an edit past the delete",
       [&] { ASSERT_TRUE(lib_->Update(Context(), ids[12], {.summary = "酒店 签证 改过"})); }, "false", "1"},
      {"after another writer's change", [&] { rename("数据库 第 4 篇", "数据库 第四篇"); }, "true", "15"},
      {"after an add that follows it", [&] { ids.push_back(add(15)); }, "false", "1"},
  };
  for (const Step& step : steps) {
    step.change();
    auto kept = col_->Classifier(*lib_);
    ASSERT_TRUE(kept) << step.name;
    EXPECT_EQ(lastRead(), std::tuple(step.whole, step.rowsRead, step.kept)) << step.name;
    classify::Model fresh = fromScratch();
    EXPECT_EQ(kept->GetReport(), fresh.GetReport()) << step.name;
    for (const auto& [title, text] :
         {std::pair{"数据库 第 99 篇", "索引 查询"}, std::pair{"行程", "酒店 机票"}}) {
      auto a = kept->Predict(title, text, {"标签1"}, "作者1", "");
      auto b = fresh.Predict(title, text, {"标签1"}, "作者1", "");
      EXPECT_EQ(a.category, b.category) << step.name;
      EXPECT_EQ(a.score, b.score) << step.name;
      EXPECT_EQ(a.top, b.top) << step.name;
      ASSERT_EQ(a.neighbors.size(), b.neighbors.size()) << step.name;
      // Neighbours of equal score may come in either order.
      for (size_t i = 0; i < a.neighbors.size(); ++i)
        EXPECT_EQ(a.neighbors[i].score, b.neighbors[i].score) << step.name;
    }
  }
  EXPECT_EQ(col_->Classifier(*lib_)->GetReport().docs, static_cast<int>(lib_->All()->size()) - 1);
}

// An article placed where the classifier only guessed (the model failed) is not learnt from: not
// by this run, nor by the next one (which finds the guess in the job store), until the user moves
// it. Else a burst of such articles makes the classifier sure of its own guesses.
TEST_F(CollectTest, GuessedPlacesTeachTheClassifierNothingUntilTheUserMovesThem) {
  col_ = New({.db = db_.get(), .lib = [this] { return lib_; }, .workDir = dir_ / "work"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> topics = {
      {"数据库", {"索引", "事务", "查询", "存储引擎", "主键", "日志"}},
      {"旅行", {"行程", "机票", "酒店", "签证", "景点", "火车"}},
      {"烹饪", {"火候", "菜谱", "调料", "烘焙", "刀工", "汤底"}}};
  // The last three are filed under the topic before their words': the classifier is not sure of
  // everything it is shown.
  for (int i = 0; i < 21; ++i) {
    const auto& category = topics[(i + (i >= 18 ? 2 : 0)) % 3].first;
    const auto& words = topics[i % 3].second;
    std::string text = words[(i / 3) % 6] + " " + words[(i / 3 + 1) % 6];
    ASSERT_TRUE(lib_->Add(Context(), {.title = fmt::format("第 {} 篇", i),
                                      .category = category,
                                      .markdown = fmt::format("# 第 {} 篇\n\n{}", i, text),
                                      .summary = text}));
  }
  auto docs = [&](Collector& col) { return col.Classifier(*lib_)->GetReport().docs; };
  ASSERT_EQ(docs(*col_), 21);

  summarize::test::ScriptedCompleter llm;
  llm.Push(summarize::test::ScriptedCompleter::Failure("unavailable"));
  llm.Push(summarize::test::ScriptedCompleter::Failure("unavailable"));
  const std::string title = "杂记";
  CategoryResult r =
      Categorize(*col_, Context(), *lib_, &llm, {.title = title, .text = "主键 景点", .jobID = "j1"});
  ASSERT_EQ(ClassifierName(r.how), "fallback") << r.detail;
  auto added =
      lib_->Add(Context(), {.title = title, .category = r.category, .markdown = "# 杂记\n\n主键 景点"});
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(docs(*col_), 21);

  store::Job done{.id = "j1", .state = jobs::State::Done};
  done.result =
      store::JobResult{.seq = added->seq, .title = title, .category = r.category, .classifier = "fallback"};
  ASSERT_TRUE(db_->InsertJob(done));
  auto next = New({.db = db_.get(), .lib = [this] { return lib_; }, .workDir = dir_ / "work"});
  EXPECT_EQ(docs(*next), 21);

  std::string other = r.category == "烹饪" ? "旅行" : "烹饪";
  ASSERT_TRUE(lib_->Update(Context(), added->id, {.category = other}));
  EXPECT_EQ(docs(*col_), 22);
  EXPECT_EQ(docs(*next), 22);
}

// A category the user names is matched to an existing one by id or name whatever its case; a new
// one gets a folder-safe id and keeps what the user typed as its name.
TEST_F(CollectTest, ANamedCategoryFindsTheExistingOneWhateverItsCase) {
  Start(std::nullopt, false);
  for (auto [id, name] : {std::pair{"tech", ""}, std::pair{"ml", "Machine Learning"}}) {
    auto added = lib_->Add(Context(), {.title = std::string("一篇 ") + id,
                                       .category = id,
                                       .categoryName = name,
                                       .markdown = std::string("# 一篇 ") + id + "\n\n正文。"});
    ASSERT_TRUE(added) << added.error().Text();
  }
  struct {
    std::string manual, category, name, detail;
  } cases[] = {
      {"TECH", "tech", "", "tech（你指定）"},
      {"  machine LEARNING ", "ml", "", "ml（你指定）"},
      {"Ml", "ml", "", "ml（你指定）"},
      {"Cooking", "cooking", "Cooking", "cooking（你指定，新分类）"},
  };
  summarize::test::ScriptedCompleter llm;
  for (const auto& c : cases) {
    CategoryResult r =
        Categorize(*col_, Context(), *lib_, &llm, {.manual = c.manual, .title = "新文章", .text = "正文"});
    EXPECT_EQ(r.category, c.category) << c.manual;
    EXPECT_EQ(r.name, c.name) << c.manual;
    EXPECT_EQ(r.detail, c.detail) << c.manual;
    EXPECT_EQ(ClassifierName(r.how), "manual") << c.manual;
  }
  EXPECT_TRUE(llm.requests.empty());
}

// A model that answers only once the test's condition holds (or after the outer limit of a wait).
class HeldCompleter : public summarize::Completer {
 public:
  explicit HeldCompleter(std::function<bool()> until) : until_(std::move(until)) {}
  Result<summarize::Response> Complete(const Context& ctx, std::string_view,
                                       const summarize::Request&) override {
    testkit::WaitFor([&] { return until_() || ctx.Done(); });
    return Fail("model gave up");
  }
  bool Configured(std::string_view) const override { return true; }

 private:
  std::function<bool()> until_;
};

// Every record as "message step=… state=… how=… docs=…", with the attributes it has of those.
class LineLog : public logx::Handler {
 public:
  bool Enabled(logx::Level) const override { return true; }
  void Handle(const logx::Record& r) override {
    std::string line = r.message;
    for (const auto& a : r.attrs) {
      if (a.key != "step" && a.key != "state" && a.key != "how" && a.key != "docs") continue;
      line += " " + a.key + "=";
      if (auto* t = std::get_if<std::string>(&a.value))
        line += *t;
      else if (auto* i = std::get_if<int64_t>(&a.value))
        line += std::to_string(*i);
    }
    MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  // The lines that begin with the prefix.
  std::vector<std::string> Starting(std::string_view prefix) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(CollectTest, StepsAreLoggedAndWatched) {
  auto log = std::make_shared<LineLog>();
  auto held = [&] { return log->Starting("pipeline step still running step=summarize").size(); };
  // The watchdog's clock moves 45 s per wait, so a step held for a moment looks like minutes.
  auto fake = std::make_shared<std::atomic<int64_t>>(0);
  logx::WatchTiming timing{
      .now = [fake] { return std::chrono::steady_clock::time_point(std::chrono::seconds(fake->load())); },
      .sleep =
          [fake](std::stop_token stop, std::chrono::steady_clock::duration) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fake->fetch_add(45);
            return !stop.stop_requested();
          }};
  // The summary's model call is held until its step has been reported four times (45 s to 180 s).
  auto llm = std::make_shared<HeldCompleter>([&] { return held() >= 4; });
  col_ = New({.db = db_.get(),
              .lib = [this] { return lib_; },
              .llm = llm,
              .log = logx::Log(log),
              .workDir = dir_ / "work",
              .watchTiming = timing});
  col_->Start();
  std::string text;
  for (int i = 0; i < 20; ++i) text += "今天读到一段关于缓存一致性的讨论，读写顺序与内存屏障决定结果。";
  store::Job j = SubmitAndWait({.text = text, .options = {.asNote = true}});
  ASSERT_EQ(j.state, jobs::State::Done) << j.error;

  EXPECT_GE(held(), 4u);
  auto starts = log->Starting("step start");
  auto dones = log->Starting("step done");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), "step start step=normalize");
  EXPECT_EQ(dones.front(), "step done step=normalize state=ok");
  EXPECT_EQ(starts.size() + 2, dones.size());  // "extract" and "git" are instant
  EXPECT_EQ(log->Starting("categorized"), std::vector<std::string>{"categorized how=default"});
  // Once for the job's summary and category, once more after its write for the next job.
  EXPECT_EQ(log->Starting("classifier trained"),
            (std::vector<std::string>{"classifier trained docs=0", "classifier trained docs=0"}));
}

TEST(CollectHelpers, Formats) {
  EXPECT_EQ(HostOf("https://WWW.Example.COM:8080/a?b"), "example.com:8080");
  EXPECT_EQ(HostOf("no link"), "");
  struct {
    int64_t n;
    std::string kb, k;
  } cases[] = {{0, "0KB", "0"},           {1, "1KB", "1"},       {999, "1KB", "999"},
               {1000, "1KB", "1.0K"},     {1536, "2KB", "1.5K"}, {12345, "13KB", "12.3K"},
               {1048576, "1.0MB", "1.0K"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KBytes(c.n), c.kb) << c.n;
    if (c.n != 1048576) {
      EXPECT_EQ(KFmt(c.n), c.k) << c.n;
    }
  }
}

// ---- fetched pages, on a test host of a private network ----

class FetchedTest : public CollectTest {};

TEST_F(FetchedTest, LinksDuplicatesAndBlockedPages) {
  ORVANE_IN_OWN_NETWORK({
    std::string body = Page("缓存一致性入门", "缓存");
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
      if (req.path == "/gone") {
        w.WriteHeader(410);
        return;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(req.path == "/v3" ? Page("缓存一致性入门（修订）", "缓存") : body);
    });
    ASSERT_TRUE(server);
    Start(fetch::testing::MapResolver({{"news.example", {kTestHost}}}));
    std::string base = "http://news.example:" + std::to_string(server->Port());

    store::Job a = SubmitAndWait({.url = base + "/a"});
    ASSERT_EQ(a.state, jobs::State::Done) << a.error;
    std::vector<std::string> want{
        "normalize:ok",     "dedup_url:ok", "fetch:ok",    "extract:ok", "verify:ok",
        "dedup_content:ok", "summarize:ok", "classify:ok", "write:ok",   "git:ok"};
    EXPECT_EQ(StepNames(a), want);
    EXPECT_TRUE(a.steps[2].detail.ends_with("ms")) << a.steps[2].detail;

    store::Job again = SubmitAndWait({.url = base + "/a"});
    EXPECT_EQ(again.state, jobs::State::Duplicate);
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.result->duplicateOf, a.result->articleID);
    EXPECT_EQ(StepNames(again), (std::vector<std::string>{"normalize:ok", "dedup_url:ok"}));

    // The same text under another link: the user is asked.
    store::Job copy = SubmitAndWait({.url = base + "/copy"});
    ASSERT_EQ(copy.state, jobs::State::NeedsDecision) << copy.error;
    ASSERT_EQ(copy.decision->kind, "duplicate_content");
    EXPECT_EQ(copy.decision->ref, a.result->articleID);
    std::vector<std::string> actions;
    for (const auto& o : copy.decision->options) actions.push_back(o.id + o.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"1force_new", "2replace", "3skip"}));

    // Replace: the new version is written and the old one leaves, in one go.
    ASSERT_TRUE(col_->Decide(copy.id, "2", ""));
    copy = WaitRest(copy.id);
    ASSERT_EQ(copy.state, jobs::State::Done) << copy.error;
    EXPECT_NE(copy.steps[std::size(copy.steps) - 2].detail.find("已替换旧版本 #"), std::string::npos);
    EXPECT_FALSE(lib_->Get(a.result->articleID));
    auto replaced = lib_->Get(copy.result->articleID);
    ASSERT_TRUE(replaced);
    // The new version keeps its own link, takes over the old one's, and reports the number it has
    // once the old version is gone.
    EXPECT_EQ(replaced->url, base + "/copy");
    EXPECT_EQ(copy.result->seq, replaced->seq);
    EXPECT_EQ(replaced->seq, 1);
    auto viaOld = lib_->LookupURL(base + "/a");
    ASSERT_TRUE(viaOld);
    EXPECT_EQ(viaOld->id, replaced->id);

    // force_new keeps both.
    store::Job v2 = SubmitAndWait({.url = base + "/v3"});
    ASSERT_EQ(v2.state, jobs::State::NeedsDecision);
    ASSERT_TRUE(col_->Decide(v2.id, "1", ""));
    v2 = WaitRest(v2.id);
    EXPECT_EQ(v2.state, jobs::State::Done) << v2.error;
    EXPECT_TRUE(lib_->Get(copy.result->articleID));

    // A gone page: three options, the first the pasted text, which then completes the job.
    store::Job gone = SubmitAndWait({.url = base + "/gone"});
    ASSERT_EQ(gone.state, jobs::State::NeedsDecision) << gone.error;
    ASSERT_EQ(gone.decision->kind, "fetch_blocked");
    ASSERT_EQ(gone.decision->options.size(), 3u);
    EXPECT_EQ(gone.decision->options[0].action, "provide_text");
    EXPECT_TRUE(gone.decision->options[0].needsInput);
    EXPECT_FALSE(col_->Decide(gone.id, "1", "  "));
    ASSERT_TRUE(col_->Decide(gone.id, "1", "这是我贴过来的正文，讲的是另一件事：分布式事务与补偿。"));
    gone = WaitRest(gone.id);
    ASSERT_EQ(gone.state, jobs::State::Done) << gone.error;
    EXPECT_TRUE(gone.steps[2].detail.starts_with("使用你提供的正文")) << gone.steps[2].detail;

    // A link to this machine never leaves through the guard.
    store::Job local = SubmitAndWait({.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/a"});
    EXPECT_EQ(local.state, jobs::State::NeedsDecision);
    EXPECT_EQ(local.decision->kind, "fetch_blocked");

    auto audit = lib_->Audit(Context());
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->healthy);
  });
}

TEST_F(FetchedTest, PeekAndRecheckChangeNothing) {
  ORVANE_IN_OWN_NETWORK({
    Mutex pageMu;
    std::string body = Page("缓存一致性入门", "缓存");
    bool gone = false;
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request&) {
      MutexLock lock(pageMu);
      if (gone) {
        w.WriteHeader(410);
        return;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(body);
    });
    ASSERT_TRUE(server);
    Start(fetch::testing::MapResolver({{"news.example", {kTestHost}}}));
    std::string link = "http://news.example:" + std::to_string(server->Port()) + "/a";

    EXPECT_EQ(col_->Peek(Context(), "not a link at all").error().Text(), "链接无法识别");
    auto fresh = col_->Peek(Context(), link);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    EXPECT_EQ(fresh->verdict, "ok");
    EXPECT_EQ(fresh->kind, "web");
    EXPECT_EQ(fresh->title, "缓存一致性入门");
    EXPECT_EQ(fresh->author, "张三");
    EXPECT_GT(fresh->words, 300);
    EXPECT_EQ(utf8::Count(fresh->excerpt), 241u);  // 240 characters and the closing "…"
    EXPECT_EQ(fresh->excerpt.find('\n'), std::string::npos);
    EXPECT_FALSE(fresh->inLibrary);
    EXPECT_EQ(lib_->GetStats()->total, 0);

    store::Job a = SubmitAndWait({.url = link});
    ASSERT_EQ(a.state, jobs::State::Done) << a.error;
    const std::string id = a.result->articleID;
    auto folder = lib_->Root() / a.result->directory;

    auto known = col_->Peek(Context(), link);
    ASSERT_TRUE(known && known->inLibrary);
    EXPECT_EQ(known->inLibrary->id, id);

    auto same = col_->Recheck(Context(), id, true);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_TRUE(same->ok) << same->issues.size();
    ASSERT_TRUE(same->online);
    EXPECT_EQ(ToText(same->online->state), "same");
    EXPECT_GE(same->online->similarity, 0.85);
    EXPECT_GT(same->online->localChars, 300);

    {
      MutexLock lock(pageMu);
      body = Page("缓存一致性入门", "完全不同的另一篇文章，讲数据库索引与查询计划");
    }
    auto changed = col_->Recheck(Context(), id, true);
    ASSERT_TRUE(changed && changed->online);
    EXPECT_EQ(ToText(changed->online->state), "changed");
    ASSERT_EQ(changed->issues.size(), 1u);
    EXPECT_EQ(changed->issues[0],
              fmt::format("原文与本地内容差异较大（相似度 {:.0f}%）", changed->online->similarity * 100));

    // Broken by hand: a missing summary, a local image present and one still on the web; the
    // page gone. Only the online check fetches anything.
    std::filesystem::remove(folder / "summary.md");
    std::filesystem::create_directories(folder / "images");
    std::ofstream(folder / "images/x.webp") << "x";
    std::ofstream(folder / "article.md", std::ios::app)
        << "\n![a](images/x.webp)\n![b](https://img.example/b.png)\n";
    {
      MutexLock lock(pageMu);
      gone = true;
    }
    auto broken = col_->Recheck(Context(), id, false);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->ok);
    EXPECT_FALSE(broken->online);
    EXPECT_EQ(broken->issues, (std::vector<std::string>{"缺少文件 summary.md",
                                                        "1 张图片仍是远程链接（可重新收藏以保存到本地）"}));
    auto lost = col_->Recheck(Context(), id, true);
    ASSERT_TRUE(lost && lost->online);
    EXPECT_EQ(ToText(lost->online->state), "gone");
    EXPECT_FALSE(lost->online->note.empty());
    EXPECT_EQ(lost->issues.back(), "原文已被删除或无法访问（本地副本是唯一备份）");

    // The stored article is still found by a preview of its gone page.
    auto gonePeek = col_->Peek(Context(), link);
    ASSERT_TRUE(gonePeek && gonePeek->inLibrary);
    EXPECT_EQ(gonePeek->verdict, "gone");

    EXPECT_FALSE(col_->Recheck(Context(), "no-such-id", false));
    EXPECT_EQ(lib_->GetStats()->total, 1);
  });
}

// A link that cannot give a page ends its fetch at the first attempt with a reason of its own: a
// name without an address, a file instead of a page. A second try is offered only where it could
// help.
TEST_F(FetchedTest, AFetchThatCannotSucceedEndsAtOnceWithItsReason) {
  ORVANE_IN_OWN_NETWORK({
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
      if (req.path == "/paper.pdf") {
        w.Header().Set("Content-Type", "application/pdf");
        (void)w.Write("%PDF-1.7\n");
      } else {
        w.WriteHeader(404);
      }
    });
    ASSERT_TRUE(server);
    Start(fetch::testing::MapResolver({{"news.example", {kTestHost}}}));
    std::string base = "http://news.example:" + std::to_string(server->Port());
    struct {
      std::string link;
      std::string reason;
      bool retry;
      std::string trail;
    } cases[] = {
        {"http://nowhere.invalid/a", "抓取失败：找不到这个网站（域名无法解析）", true, "desktop_ua ✗ error"},
        {base + "/paper.pdf", "链接指向的不是网页，而是一个 PDF 文件（application/pdf），没法当文章收藏",
         false, "desktop_ua ✗ error"},
        {base + "/missing", "内容已被删除或无法访问（网页不存在，HTTP 404）", false, "desktop_ua ✗ gone"},
    };
    for (const auto& c : cases) {
      store::Job j = SubmitAndWait({.url = c.link});
      ASSERT_EQ(j.state, jobs::State::NeedsDecision) << c.link << " " << j.error;
      ASSERT_EQ(j.decision->kind, "fetch_blocked") << c.link;
      EXPECT_EQ(j.decision->prompt, "没能收藏这篇：" + c.reason + "。\n" + c.link);
      bool retry = std::any_of(j.decision->options.begin(), j.decision->options.end(),
                               [](const store::DecisionOption& o) { return o.action == "retry"; });
      EXPECT_EQ(retry, c.retry) << c.link;
      ASSERT_EQ(j.steps.back().name, jobs::Step::Fetch) << c.link;
      // One attempt: neither the browser nor the reader service was tried.
      EXPECT_EQ(j.steps.back().detail, c.reason + "（" + c.trail + "）");
    }
  });
}

// Settings that keep pictures where they are on the web.
std::unique_ptr<config::Manager> ImagesSkipped(const std::filesystem::path& file) {
  auto cfg = config::Manager::Load(file, secret::NewBox(std::string(32, 'k')));
  if (!cfg || !(*cfg)->Update([](config::Config& c) -> Status {
        c.collect.imagePolicy = "skip";
        return Ok();
      }))
    return nullptr;
  return std::move(*cfg);
}

// A fetched page needs twenty characters of text, or a picture, to count as an article; text the
// user gave is kept however short. An almost empty page asks what to do instead.
TEST_F(FetchedTest, AnAlmostEmptyPageAsksInsteadOfBeingSaved) {
  ORVANE_IN_OWN_NETWORK({
    // The footer makes the page look long enough to the fetcher; the extractor leaves it out.
    std::string footer;
    for (int i = 0; i < 10; ++i) footer += "<p>本站内容版权所有，转载请注明出处并附上原文链接。</p>";
    auto page = [&](std::string_view title, std::string_view body) {
      return fmt::format(
          "<!doctype html><html><head><title>{}</title></head><body><article>{}</article><footer>{}</footer>"
          "</body></html>",
          title, body, footer);
    };
    const std::map<std::string, std::string> pages{
        {"/19", page("十九", "<p>一二三四五六七八九十一二三四五六七八九</p>")},
        {"/20", page("二十", "<p>一二三四五六七八九十一二三四五六七八九十</p>")},
        {"/picture", page("一张图", "<p><img src=\"http://img.example/only.png\" alt=\"图\"></p>")},
    };
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      auto it = pages.find(req.path);
      (void)w.Write(it == pages.end() ? "" : it->second);
    });
    ASSERT_TRUE(server);
    // Pictures are left on the web: the picture here only has to be there, not be fetched.
    auto cfg = ImagesSkipped(dir_ / "config.toml");
    ASSERT_TRUE(cfg);
    col_ = New({.db = db_.get(),
                .lib = [this] { return lib_; },
                .cfg = cfg.get(),
                .workDir = dir_ / "work",
                .resolve = fetch::testing::MapResolver({{"news.example", {kTestHost}}})});
    col_->Start();
    std::string base = "http://news.example:" + std::to_string(server->Port());

    struct {
      SubmitRequest req;
      jobs::State state;
    } cases[] = {
        {{.url = base + "/19"}, jobs::State::NeedsDecision},
        {{.url = base + "/20"}, jobs::State::Done},
        {{.url = base + "/picture"}, jobs::State::Done},
        {{.text = "好", .options = {.asNote = true}}, jobs::State::Done},
    };
    for (const auto& c : cases) {
      std::string name = c.req.url.empty() ? c.req.text : c.req.url;
      store::Job j = SubmitAndWait(c.req);
      ASSERT_EQ(j.state, c.state) << name << " " << j.error;
      auto verify = std::find_if(j.steps.begin(), j.steps.end(),
                                 [](const store::Step& s) { return s.name == jobs::Step::Verify; });
      ASSERT_NE(verify, j.steps.end()) << name << " " << ::testing::PrintToString(StepNames(j))
                                       << (j.steps.empty() ? "" : j.steps.back().detail);
      if (c.state == jobs::State::Done) {
        EXPECT_NE(verify->state, jobs::StepState::Fail) << name;
        continue;
      }
      EXPECT_EQ(verify->state, jobs::StepState::Fail) << name;
      EXPECT_EQ(j.steps.back().name, jobs::Step::Verify) << name;
      ASSERT_TRUE(j.decision) << name;
      EXPECT_EQ(j.decision->kind, "fetch_blocked") << name;
      EXPECT_TRUE(j.decision->prompt.starts_with("没能收藏这篇：页面里没有提取到有效正文。"))
          << j.decision->prompt;
    }
    EXPECT_EQ(lib_->GetStats()->total, 3);
  });
}

// With the image policy "skip" no picture is fetched: the article points at them where they are
// on the web, and the job counts them as linked.
TEST_F(FetchedTest, SkippedImagesKeepTheirLinks) {
  ORVANE_IN_OWN_NETWORK({
    auto cfg = ImagesSkipped(dir_ / "config.toml");
    ASSERT_TRUE(cfg);
    std::atomic<int> pictureRequests = 0;
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
      if (req.path.ends_with(".png")) {
        ++pictureRequests;
        w.Header().Set("Content-Type", "image/png");
        (void)w.Write(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
        return;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html><html><head><title>带图的文章</title></head><body><article>" +
                    ArticleBody("缓存") + "<p><img src=\"/a.png\" alt=\"甲\"></p>" + ArticleBody("屏障") +
                    "<p><img src=\"/b.png\" alt=\"乙\"></p></article></body></html>");
    });
    ASSERT_TRUE(server);
    col_ = New({.db = db_.get(),
                .lib = [this] { return lib_; },
                .cfg = cfg.get(),
                .bus = &bus_,
                .workDir = dir_ / "work",
                .resolve = fetch::testing::MapResolver({{"news.example", {kTestHost}}})});
    col_->Start();
    std::string base = "http://news.example:" + std::to_string(server->Port());

    store::Job j = SubmitAndWait({.url = base + "/article"});
    ASSERT_EQ(j.state, jobs::State::Done) << j.error;
    auto images = std::find_if(j.steps.begin(), j.steps.end(),
                               [](const store::Step& s) { return s.name == jobs::Step::Images; });
    ASSERT_NE(images, j.steps.end());
    EXPECT_EQ(images->state, jobs::StepState::Skip);
    EXPECT_EQ(images->detail, "按设置不下载（2 张保留原链接）");
    EXPECT_EQ(j.result->imageCount, 0);
    EXPECT_EQ(j.result->imagesFailed, 2);
    EXPECT_EQ(pictureRequests.load(), 0);

    auto folder = lib_->Root() / j.result->directory;
    std::string article = ReadFile(folder / "article.md");
    EXPECT_NE(article.find("](" + base + "/a.png)"), std::string::npos) << article;
    EXPECT_NE(article.find("](" + base + "/b.png)"), std::string::npos) << article;
    EXPECT_EQ(article.find(htmlmd::kImagePlaceholder), std::string::npos) << article;
    EXPECT_FALSE(std::filesystem::exists(folder / "images"));
  });
}

// Oversized input ends in a clear outcome and leaves the library whole. The page is cut at a
// small limit here; the fetcher's own (12 MiB) works the same way.
TEST_F(FetchedTest, OversizedInputNeverSticksTheWorker) {
  ORVANE_IN_OWN_NETWORK({
    pageLimit_ = 1 << 20;
    std::string huge = Page("很长的一页", "超长");
    huge.insert(huge.find("</article>"), std::string(4 * pageLimit_, ' ') + "<p>尾巴</p>");
    auto server = fetch::testing::Serve(kTestHost, [&](httpx::ResponseWriter& w, const httpx::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(huge);
    });
    ASSERT_TRUE(server);
    Start(fetch::testing::MapResolver({{"news.example", {kTestHost}}}));

    store::Job big = SubmitAndWait({.url = "http://news.example:" + std::to_string(server->Port()) + "/big"});
    ASSERT_EQ(big.state, jobs::State::Done) << big.error;
    auto kept = lib_->ReadContent(big.result->articleID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->markdown.find("尾巴"), std::string::npos) << "the page was not cut";
    // The cut is no secret: the fetch step warns, and so does the finished job.
    ASSERT_GE(big.steps.size(), 3u);
    EXPECT_EQ(big.steps[2].name, jobs::Step::Fetch);
    EXPECT_EQ(big.steps[2].state, jobs::StepState::Warn);
    EXPECT_TRUE(big.steps[2].detail.ends_with("页面过大，只保存了前 1 MB")) << big.steps[2].detail;
    EXPECT_NE(
        std::find(big.result->warnings.begin(), big.result->warnings.end(), "页面过大，只保存了前 1 MB"),
        big.result->warnings.end());

    std::string text;
    while (utf8::Count(text) < 100000) text += "一段很长的笔记，记录了缓存一致性与内存屏障的种种细节。";
    store::Job note = SubmitAndWait({.text = text, .options = {.asNote = true}});
    EXPECT_EQ(note.state, jobs::State::Done) << note.error;

    auto audit = lib_->Audit(Context());
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->healthy);
  });
}

}  // namespace
}  // namespace orvane::collect
