// One run of the step table against a real library, with a stand-in for the collector: the tests
// see what the run tells its host, and the host's answers steer the run.
#include "collect/pipeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "base/mutex.h"
#include "library/library.h"
#include "summarize/scripted_completer.h"
#include "testkit/testkit.h"

namespace orvane::collect {
namespace {

// Keeps what a run tells it; gives the category the test sets and never a classifier.
class FakeHost final : public PipelineHost {
 public:
  void Save(const store::Job& job) override {
    MutexLock lock(mu_);
    saved_.push_back(job);
  }
  std::shared_ptr<const classify::Model> Classifier(library::Training&) override { return nullptr; }
  CategoryResult Categorize(const Context&, library::Training&, summarize::Completer*,
                            const CategorizeInput& in) override {
    MutexLock lock(mu_);
    asked_.push_back(in);
    return category_;
  }
  bool ModelDown(std::string_view batchID) override {
    MutexLock lock(mu_);
    return down_.contains(std::string(batchID));
  }
  void MarkModelDown(std::string_view batchID) override {
    MutexLock lock(mu_);
    down_.emplace(batchID);
  }
  void AwaitingWrite() override {
    MutexLock lock(mu_);
    awaitedAfter_.push_back(saved_.size());
  }

  void SetCategory(CategoryResult category) {
    MutexLock lock(mu_);
    category_ = std::move(category);
  }
  std::vector<store::Job> Saved() {
    MutexLock lock(mu_);
    return saved_;
  }
  std::vector<CategorizeInput> Asked() {
    MutexLock lock(mu_);
    return asked_;
  }
  // For each wait for the write, how many saves came before it.
  std::vector<size_t> AwaitedAfter() {
    MutexLock lock(mu_);
    return awaitedAfter_;
  }

 private:
  Mutex mu_;
  std::vector<store::Job> saved_ GUARDED_BY(mu_);
  std::vector<CategorizeInput> asked_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> down_ GUARDED_BY(mu_);
  std::vector<size_t> awaitedAfter_ GUARDED_BY(mu_);
  CategoryResult category_ GUARDED_BY(mu_){.category = "uncategorized", .detail = "uncategorized"};
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = library::Open(dir_ / "lib");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = *lib;
    ASSERT_TRUE(lib_->GitInit(Context()));
  }
  void TearDown() override {
    if (lib_) lib_->Close();
  }

  // Runs the job's steps to their end, as the collector would with this host.
  Ending Run(store::Job& job, std::shared_ptr<summarize::Completer> model = nullptr) {
    Pipeline p(Context(), job);
    Ending end = p.Run({.lib = lib_, .model = std::move(model), .workDir = dir_ / "work", .host = &host_});
    p.StopStep();
    p.Cleanup();
    return end;
  }

  testkit::TempDir dir_;
  std::shared_ptr<library::Library> lib_;
  FakeHost host_;
};

// "name:state" of each step, as a record of the job shows them.
std::vector<std::string> Steps(const store::Job& job) {
  std::vector<std::string> out;
  for (const auto& s : job.steps)
    out.push_back(fmt::format("{}:{}", jobs::Text(s.name), jobs::Text(s.state)));
  return out;
}

// The host hears of every start and end of a step as it happens; the article goes where the
// host's category choice puts it, with the choice's warning; and the run says once, when its
// write starts, that it waits for the library.
TEST_F(PipelineTest, TheHostFollowsEveryStepAndChoosesTheCategory) {
  host_.SetCategory({.category = "reading",
                     .name = "读书",
                     .status = jobs::StepState::Warn,
                     .detail = "reading（测试给的）",
                     .warning = "分类是猜的"});
  store::Job job{.id = "j1",
                 .text = "读书笔记：缓存的读写顺序决定结果。",
                 .options = {.category = "随便", .asNote = true}};
  Ending end = Run(job);
  ASSERT_EQ(end.How(), Ending::Kind::Done) << (end.How() == Ending::Kind::Failed ? end.Failure().Text() : "");
  ASSERT_TRUE(job.result);

  // Each change comes in a record of its own as it happens: the steps so far, the last one just
  // started or just ended (other changes of the record may come between them).
  std::vector<std::string> seen;
  for (const auto& saved : host_.Saved()) {
    if (saved.steps.empty()) continue;
    std::string last = Steps(saved).back() + "/" + std::to_string(saved.steps.size());
    if (seen.empty() || seen.back() != last) seen.push_back(last);
  }
  const std::vector<std::string> want{"normalize:running/1", "normalize:ok/1",
                                      "extract:ok/2",        "verify:running/3",
                                      "verify:ok/3",         "dedup_content:running/4",
                                      "dedup_content:ok/4",  "summarize:running/5",
                                      "summarize:ok/5",      "classify:running/6",
                                      "classify:warn/6",     "write:running/7",
                                      "write:ok/7",          "git:ok/8"};
  EXPECT_EQ(seen, want);
  ASSERT_EQ(job.steps.size(), 8u);
  EXPECT_EQ(job.steps[5].name, jobs::Step::Classify);
  EXPECT_EQ(job.steps[5].detail, "reading（测试给的）");
  // The wait for the library is announced once, inside the write step.
  auto saves = host_.Saved();
  ASSERT_EQ(host_.AwaitedAfter().size(), 1u);
  size_t before = host_.AwaitedAfter()[0];
  ASSERT_GT(before, 0u);
  EXPECT_EQ(Steps(saves[before - 1]).back(), "write:running");

  ASSERT_EQ(host_.Asked().size(), 1u);
  EXPECT_EQ(host_.Asked()[0].manual, "随便");
  EXPECT_EQ(host_.Asked()[0].jobID, "j1");
  EXPECT_EQ(job.result->category, "reading");
  EXPECT_NE(std::find(job.result->warnings.begin(), job.result->warnings.end(), "分类是猜的"),
            job.result->warnings.end());
  auto stored = lib_->Get(job.result->articleID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->category, "reading");
  auto cats = lib_->Categories();
  ASSERT_TRUE(cats);
  auto named = std::find_if(cats->begin(), cats->end(), [](const auto& c) { return c.id == "reading"; });
  ASSERT_NE(named, cats->end());
  EXPECT_EQ(named->name, "读书");
}

TEST_F(PipelineTest, AShortNoteIsSummarisedLocallyWithoutAFailure) {
  auto model = std::make_shared<summarize::test::ScriptedCompleter>();
  store::Job job{.id = "j1", .text = "短笔记：读写顺序决定结果。", .options = {.asNote = true}};
  Ending end = Run(job, model);
  ASSERT_EQ(end.How(), Ending::Kind::Done) << (end.How() == Ending::Kind::Failed ? end.Failure().Text() : "");
  EXPECT_TRUE(model->requests.empty());
  EXPECT_EQ(job.result->summarizer, "extractive");
  for (const auto& warning : job.result->warnings)
    EXPECT_EQ(warning.find("摘要"), std::string::npos) << warning;
  for (const auto& step : job.steps)
    if (step.name == jobs::Step::Summarize) {
      EXPECT_EQ(step.state, jobs::StepState::Ok);
      EXPECT_EQ(step.detail, "正文较短，本地抽取 · 0 token");
    }
  auto read = ReadFile(lib_->Root() / job.result->directory / "summary.md");
  ASSERT_TRUE(read) << read.error().Text();
  const std::string& summary = *read;
  EXPECT_NE(summary.find("正文较短"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("失败"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("重新生成摘要"), std::string::npos) << summary;
}

// The model's tags are written as the library already spells them, taking the spelling most of
// its articles use; a tag the library does not know keeps the model's spelling.
TEST_F(PipelineTest, TagsFollowTheLibrarysSpelling) {
  const std::vector<std::vector<std::string>> stored{{"Rust"}, {"Rust", "数据库"}, {"rust"}};
  for (size_t i = 0; i < stored.size(); ++i) {
    auto added = lib_->Add(Context(), {.title = fmt::format("旧文章 {}", i),
                                       .markdown = fmt::format("# 旧文章 {}\n\n正文第 {} 篇。", i, i),
                                       .tags = stored[i]});
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto model = std::make_shared<summarize::test::ScriptedCompleter>();
  model->Push(summarize::test::ScriptedCompleter::Reply("模型写的摘要：缓存一致性靠读写顺序与内存屏障。"));
  model->Push(summarize::test::ScriptedCompleter::Reply(
      R"({"one_liner":"一句话","key_points":["要点"],"tags":["RUST","数据库","Kafka"]})"));
  std::string text;
  for (int i = 0; i < 20; ++i) text += "今天读到一段关于缓存一致性的讨论，读写顺序与内存屏障决定结果。";
  store::Job job{.id = "j1", .text = text, .options = {.category = "笔记", .asNote = true}};
  Ending end = Run(job, model);
  ASSERT_EQ(end.How(), Ending::Kind::Done) << (end.How() == Ending::Kind::Failed ? end.Failure().Text() : "");
  ASSERT_EQ(job.result->summarizer, "llm");
  const std::vector<std::string> want{"Rust", "数据库", "Kafka"};
  EXPECT_EQ(job.result->tags, want);
  auto written = lib_->Get(job.result->articleID);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->tags, want);
}

// Candidates read the library's most used tags only as far as they take them, and come out as a
// reading of the whole list would: past tags that trim to nothing and case repeats.
TEST(TagCandidates, ReadOnlyAsFarAsTheyTake) {
  std::vector<library::StatBucket> all;
  for (int i = 0; i < 300; ++i)
    all.push_back({.key = i % 3 == 0 ? " " : fmt::format("T{}", i % 40), .count = 300 - i});
  for (int i = 0; i < 3000; ++i) all.push_back({.key = fmt::format("tag{}", i), .count = 1});
  std::vector<int> asked;
  auto vocabulary = [&](int limit) {
    asked.push_back(limit);
    size_t n = limit == 0 ? all.size() : std::min(all.size(), static_cast<size_t>(limit));
    return std::vector<library::StatBucket>(all.begin(), all.begin() + static_cast<long>(n));
  };
  auto whole = [&](int) { return all; };
  const std::vector<classify::Neighbor> neighbors{{.score = 0.5, .tags = {"t1", "Near"}},
                                                  {.score = 0.01, .tags = {"far"}}};
  for (size_t n : {0, 1, 30, 60, 100}) {
    asked.clear();
    std::vector<std::string> got = TagCandidates(vocabulary, neighbors, n);
    EXPECT_EQ(got, TagCandidates(whole, neighbors, n)) << n;
    EXPECT_EQ(got.size(), n) << n;
    if (n >= 1) {
      EXPECT_EQ(got[0], "t1");
    }
    for (int limit : asked) EXPECT_GT(limit, 0) << n;  // never the whole list
  }
  // A list shorter than the candidates wanted is read whole, once.
  all.resize(10);
  asked.clear();
  EXPECT_EQ(TagCandidates(vocabulary, {}, 60), TagCandidates(whole, {}, 60));
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace orvane::collect
