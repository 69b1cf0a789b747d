// One run of one claimed job, with the record of its steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collect/collect.h"
#include "config/config.h"
#include "extract/extract.h"
#include "fetch/fetch.h"
#include "jobs/jobs.h"
#include "library/library.h"
#include "store/store.h"

namespace orvane::collect {

// What the category choice answered, and how.
// How an article's category was decided.
enum class Classifier { Manual, Local, Model, Created, Fallback, Default };
// The stored and logged text: "manual", "local", "llm", "created", "fallback" or "default".
std::string_view ClassifierName(Classifier how);

struct CategoryResult {
  std::string category;
  std::string name;
  std::string description;
  Classifier how = Classifier::Default;
  jobs::StepState status = jobs::StepState::Ok;  // Ok or Warn
  std::string detail;
  std::string warning;
  summarize::Usage usage;
  int modelCalls = 0;
};

struct CategorizeInput {
  config::Config cfg;
  std::string manual;
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::string author;
  std::string source;
  std::string text;
  std::string jobID;
};

// Tags the summary may reuse: the neighbours' first, then the library's most used, at most n.
std::vector<std::string> TagCandidates(const std::vector<library::StatBucket>& vocab,
                                       const std::vector<classify::Neighbor>& neighbors, size_t n);

CategoryResult Categorize(Collector& col, const Context& ctx, library::Library& lib,
                          summarize::Completer* model, const CategorizeInput& in);

// A page fetcher built from the settings of this moment. Each user closes it when done.
fetch::Fetcher NewFetcher(const Deps& deps, const config::Config& cfg);

// Closes a fetcher on every way out of a scope.
struct FetcherCloser {
  const fetch::Fetcher& fetcher;
  ~FetcherCloser() { fetcher.Close(); }
};

// The stored article of the extracted page's source or links, if any.
std::optional<library::ArticleRef> LookupSource(library::Library& lib, const extract::Article& article);

// One job's run: a table of steps (see kSteps), each a member of its own, that Run goes through in
// order, recording each step on the job as it starts and ends.
class Pipeline {
 public:
  Pipeline(Collector& col, Context ctx, store::Job& job) : col_(col), ctx_(std::move(ctx)), job_(job) {}
  ~Pipeline() { StopStep(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Status Run();
  // Closes the last step left running with "fail" and the text; the caller saves.
  void FailRunningStep(const std::string& text);
  // Stops the watchdog of the current step.
  void StopStep();
  // Removes the scratch folder.
  void Cleanup();

 private:
  struct Work;     // what the steps have found so far
  struct Outcome;  // how a step ended
  struct Row;      // a step of the table
  static const Row kSteps[];

  Status Prepare(Work& w);
  Outcome Normalize(Work& w);
  Outcome DedupURL(Work& w);
  Outcome TakeText(Work& w);
  Outcome Fetch(Work& w);
  Outcome ExtractPage(Work& w);
  Outcome DedupSource(Work& w);
  Outcome Images(Work& w);
  Outcome Verify(Work& w);
  Outcome DedupContent(Work& w);
  Outcome Summarize(Work& w);
  Outcome Classify(Work& w);
  Outcome Write(Work& w);
  Outcome Git(Work& w);
  Status Finish(Work& w);
  Status KeepTitle(const Work& w);

  // Step record: every change is saved and published at once.
  void Begin(jobs::Step name);
  void End(jobs::StepState state, const std::string& detail);
  void Instant(jobs::Step name, jobs::StepState state, const std::string& detail);
  void Save();
  void LogStep(const store::Step& step);

  Status Decide(const std::string& kind, const std::string& prompt, const std::string& ref,
                std::vector<store::DecisionOption> options);
  Status Duplicate(const library::ArticleRef& stored);
  // Whether the stored article is the one an earlier run of this job wrote before it was cut
  // short (its article.md is the text that run was about to write).
  bool OwnWrite(library::Library& lib, const library::ArticleRef& stored);
  // The article an earlier run of this job wrote, looked up by the article's links and text.
  std::optional<library::ArticleRef> FindOwnWrite(Work& w);
  // Settles the job as done with that article, finishing the replacement it was asked for.
  Status Adopt(Work& w, const library::ArticleRef& own);
  Status FetchProblem(const std::string& link, const std::string& reason, bool gone);
  extract::Article FromProvided(const std::string& link, const std::string& text);
  extract::Article FromNote(const std::string& link, const std::string& text);

  Collector& col_;
  Context ctx_;
  store::Job& job_;
  std::filesystem::path jobDir_;
  std::chrono::steady_clock::time_point stepStart_;
  std::function<void()> stopWatchdog_;
};

}  // namespace orvane::collect
