// One run of one claimed job, with the record of its steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "classify/classify.h"
#include "collect/claims.h"
#include "config/config.h"
#include "extract/extract.h"
#include "fetch/fetch.h"
#include "jobs/decisions.h"
#include "jobs/jobs.h"
#include "library/library.h"
#include "logx/log.h"
#include "logx/logger.h"
#include "netguard/netguard.h"
#include "store/store.h"
#include "summarize/completer.h"
#include "summarize/summarize.h"
#include "textutil/text.h"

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
// vocabulary(limit) gives the library's most used tags, at most limit of them. A large library
// has tens of thousands, so only as many are asked for as the candidates take.
using MostUsedTags = std::function<std::vector<library::StatBucket>(int limit)>;
std::vector<std::string> TagCandidates(const MostUsedTags& vocabulary,
                                       const std::vector<classify::Neighbor>& neighbors, size_t n);

// A page fetcher built from the settings of this moment, its temporary files in workDir, its hosts
// resolved through resolve (the system's when empty) and pages cut after pageLimit bytes (zero: the
// fetcher's own limit). Each user closes it when done.
fetch::Fetcher NewFetcher(const config::Config& cfg, const std::filesystem::path& workDir,
                          const std::optional<netguard::Resolver>& resolve, size_t pageLimit);

// Closes a fetcher on every way out of a scope.
struct FetcherCloser {
  const fetch::Fetcher& fetcher;
  ~FetcherCloser() { fetcher.Close(); }
};

// The stored article of the extracted page's source or links, if any.
std::optional<library::ArticleRef> LookupSource(library::Filing& lib, const extract::Article& article);

// The host as written, lower-cased, without a leading "www."; empty when the link does not parse.
std::string HostOf(std::string_view link);
// "0KB", "2KB", "1.0MB".
std::string KBytes(int64_t bytes);
// "999", "1.0K", "12.3K".
std::string KFmt(int64_t count);
using textutil::CountCJK;

// How a run ended.
class Ending {
 public:
  enum class Kind {
    Done,     // every step went through and the job's result is set
    Settled,  // the run settled the job itself: it asks the user, found a stored copy, or took over
              // the article an earlier run wrote; the job's state says which
    Failed,   // Failure() says why; a run cancelled or out of time ends so too
  };
  static Ending Done() { return Ending(Kind::Done); }
  static Ending Settled() { return Ending(Kind::Settled); }
  // `return Fail(...)` fails the run.
  Ending(std::unexpected<Error> failure)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Failed), failure_(std::move(failure).error()) {}

  Kind How() const { return kind_; }
  // Why the run failed; only for Failed.
  const Error& Failure() const { return *failure_; }

 private:
  explicit Ending(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<Error> failure_;
};

// What a run calls back into beyond its job: the collector that started it (CollectorHost in
// collect.cpp), or a test's stand-in.
class PipelineHost {
 public:
  virtual ~PipelineHost() = default;
  // Stores the job and announces it; every change of the job's record goes through here.
  virtual void Save(const store::Job& job) = 0;
  // The local classifier of the library's current version; null when it cannot be trained.
  virtual std::shared_ptr<const classify::Model> Classifier(library::Training& lib) = 0;
  // The article's category, asking the model (when given one) within the context's time.
  virtual CategoryResult Categorize(const Context& ctx, library::Training& lib, summarize::Completer* model,
                                    const CategorizeInput& in) = 0;
  // Whether the model ran out of its time in an earlier job of the batch; and noting that it did.
  virtual bool ModelDown(std::string_view batchID) = 0;
  virtual void MarkModelDown(std::string_view batchID) = 0;
  // The run starts waiting for the library to take its article: from here it is no longer one
  // of the jobs that run their steps at once.
  virtual void AwaitingWrite() = 0;
};

// One job's run: a table of steps (see kSteps), each a member of its own, that Run goes through in
// order, recording each step on the job as it starts and ends.
class Pipeline {
 public:
  // What a run is given by the one that starts it: the settings and library of that moment, and
  // the services and record it reaches beyond the job.
  struct Env {
    config::Config cfg;                           // the settings when the run starts
    std::shared_ptr<library::Collecting> lib;     // null when no library is set up: the run fails
    std::shared_ptr<summarize::Completer> model;  // null means no model
    std::filesystem::path workDir;                // the run's scratch folder goes in here
    std::optional<netguard::Resolver> resolve;    // how the fetcher finds hosts; the system's when empty
    size_t pageLimit = 0;                         // the bytes of a page kept; zero: the fetcher's limit
    logx::Log log;
    logx::WatchTiming watchTiming;  // how the step watchdogs measure and wait
    PipelineHost* host = nullptr;   // outlives the run
    // The articles on their way into the library; none: a run does not look for them.
    ContentClaims* claims = nullptr;
  };

  Pipeline(Context ctx, store::Job& job) : ctx_(std::move(ctx)), job_(job) {}
  ~Pipeline() { StopStep(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs the job's steps in env; the job holds what they found and decided.
  Ending Run(Env env);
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
  // What follows a step: the next one when empty, else the end of the run.
  using Next = std::optional<Ending>;

  Status Prepare(Work& w);
  Outcome Normalize(Work& w);
  Outcome DedupURL(Work& w);
  Outcome TakeText(Work& w);
  Outcome Fetch(Work& w);
  Outcome ExtractPage(Work& w);
  Outcome FindStored(Work& w);
  Outcome DedupSource(Work& w);
  Outcome Images(Work& w);
  Outcome Verify(Work& w);
  Outcome DedupContent(Work& w);
  // The look for a stored article alike; warn: note a stored article of the same title by
  // another author among the article's warnings.
  Outcome LookForCopies(Work& w, bool warn);
  Outcome Summarize(Work& w);
  Outcome Classify(Work& w);
  Outcome Write(Work& w);
  Outcome Git(Work& w);
  void Finish(Work& w);
  void KeepTitle(const Work& w);

  // Step record: every change is saved and published at once.
  void Begin(jobs::Step name);
  void End(jobs::StepState state, const std::string& detail);
  void Instant(jobs::Step name, jobs::StepState state, const std::string& detail);
  void Save();
  void LogStep(const store::Step& step);

  Ending Decide(jobs::DecisionKind kind, const std::string& prompt, const std::string& ref,
                std::vector<store::DecisionOption> options);
  Ending Duplicate(const library::ArticleRef& stored);
  // Whether the stored article is the one an earlier run of this job wrote before it was cut
  // short (its article.md is the text that run was about to write).
  bool OwnWrite(library::Filing& lib, const library::ArticleRef& stored);
  // The article an earlier run of this job wrote, looked up by the article's links and text.
  std::optional<library::ArticleRef> FindOwnWrite(Work& w);
  // The article an earlier run of this job wrote, looked up by the job's link and title alone,
  // before any step runs.
  std::optional<library::ArticleRef> EarlierWrite();
  // Settles the job as done with that article, finishing the replacement it was asked for.
  Ending Adopt(const library::ArticleRef& own);
  // Asks what to do about a page that could not be had; hopeless: trying again cannot help (the
  // page is gone, or the link leads to a file), so that is not offered.
  Ending FetchProblem(const std::string& link, const std::string& reason, bool hopeless);
  extract::Article FromProvided(const std::string& link, const std::string& text);
  extract::Article FromNote(const std::string& link, const std::string& text);

  Env env_;
  Context ctx_;
  store::Job& job_;
  std::filesystem::path jobDir_;
  std::chrono::steady_clock::time_point stepStart_;
  std::function<void()> stopWatchdog_;
  // The run's article announced to the library until the run hands it to its write.
  std::shared_ptr<void> addSoon_;
};

}  // namespace orvane::collect
