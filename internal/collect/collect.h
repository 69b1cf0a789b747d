// The collector: links and pasted texts become articles of the note library, a few jobs at a time.
//
//   auto col = collect::New({.DB = db, .Lib = currentLibrary, .Cfg = cfg, .Bus = &bus});
//   col->Start();                                   // requeues what a crash left running
//   auto job = TRY(col->Submit({.url = "https://example.com/a"}));
//   ...  "job.updated" events follow every step  ...
//   col->Stop();
//
// A few workers each take the oldest queued job from the job store and run it through the
// pipeline (fetch, duplicate checks, images, summary, category, write, commit). A few jobs run
// their steps at once; a job that reaches its write leaves its turn to the next job while it
// waits, and the jobs that reach their write while another writes queue behind it and share its
// catalogue write and commit. The store is where the workers and the
// callers meet: claiming and cancelling are single conditional updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "classify/classify.h"
#include "collect/claims.h"
#include "config/config.h"
#include "events/bus.h"
#include "jobs/summary.h"
#include "library/library.h"
#include "logx/log.h"
#include "logx/logger.h"
#include "netguard/netguard.h"
#include "store/store.h"
#include "summarize/completer.h"
#include "summarize/summarize.h"
#include "textutil/text.h"

namespace orvane::collect {

// Texts longer than this are refused at submission and as a pasted answer.
inline constexpr int64_t kMaxTextBytes = 8 << 20;

struct Deps {
  store::DB* db = nullptr;
  std::function<std::shared_ptr<library::Collecting>()> lib;
  config::Manager* cfg = nullptr;
  // The model client; null means no model: extractive summaries and local categories.
  std::shared_ptr<summarize::Completer> llm;
  events::Bus* bus = nullptr;
  std::optional<logx::Log> log;
  std::filesystem::path workDir;
  std::function<void(const store::Job&)> onSettled;
  // Where a run that died of a fatal signal named the jobs it was running; none when empty.
  std::filesystem::path crashMark;
  // How long a job may run; zero means 12 minutes. Tests shorten it.
  std::chrono::milliseconds jobLimit{0};
  // Hosts the fetcher and the image download resolve through; empty means the system's.
  std::optional<netguard::Resolver> resolve;
  // How many bytes of a page the fetcher keeps; zero means its own limit. Tests make it small.
  size_t pageLimit = 0;
  // How the step watchdogs measure and wait; the real clock when empty. Tests speed it up.
  logx::WatchTiming watchTiming;
};

struct SubmitRequest {
  std::string url;
  std::string text;
  std::string source;
  std::string batchID;
  std::string connectorID, chatID, userID, messageID, replyRef;
  store::JobOptions options;
};

// The copy events and lists carry: long texts cut to 200 characters.
store::Job Light(const store::Job& job);

// What a collection of a link would find, without collecting it.
struct Preview {
  std::string url;
  std::string kind;     // "wechat" or "web"
  std::string verdict;  // the capture verdict; "empty" also when nothing could be extracted
  std::string message;
  std::string method;
  std::string title, author, source, published;
  int64_t words = 0;
  int64_t images = 0;
  std::string excerpt;
  std::optional<library::ArticleRef> inLibrary;
};

// A stored article compared with its page online.
enum class OnlineState { Skipped, Gone, Blocked, Error, Same, Changed };
// "skipped", "gone", "blocked", "error", "same" or "changed".
std::string_view ToText(OnlineState state);

struct OnlineCheck {
  OnlineState state = OnlineState::Skipped;
  double similarity = 0;
  int64_t localChars = 0;
  int64_t remoteChars = 0;
  std::string note;
};

struct RecheckReport {
  int64_t seq = 0;
  std::string title;
  bool ok = false;
  std::vector<std::string> issues;
  std::optional<OnlineCheck> online;
};

struct ResummarizeResult {
  jobs::Summarizer mode = jobs::Summarizer::Extractive;  // LLM or Extractive
  std::string summary;
  std::vector<std::string> tags;
  std::string warning;
};

class Collector {
 public:
  explicit Collector(Deps deps);
  ~Collector();

  void Start();
  void Stop();

  Result<store::Job> Submit(const SubmitRequest& req);
  Result<store::Job> Get(std::string_view id);
  Status Cancel(std::string_view id);
  Result<store::Job> Retry(std::string_view id);
  Result<store::Job> Decide(std::string_view id, std::string_view optionID, std::string_view input);

  // Fetches and extracts a link as a job would, changing nothing. Capture problems are reported
  // in the preview; the only error is a link that cleans to nothing.
  Result<Preview> Peek(const Context& ctx, std::string_view link);
  // Checks a stored article's files, heading, images and length, and with online also its page.
  Result<RecheckReport> Recheck(const Context& ctx, std::string_view id, bool online);
  // Never fails: every problem becomes a state and a note.
  OnlineCheck CompareOnline(const Context& ctx, const library::ArticleRef& article, std::string_view plain,
                            std::string_view markdown);

  // A new model summary for a stored article; with no model summary the library stays as it was.
  Result<ResummarizeResult> Resummarize(const Context& ctx, std::string_view id);

  // The local classifier of the library's current version; null when it cannot be trained.
  std::shared_ptr<const classify::Model> Classifier(library::Training& lib);
  // Lets go of the classifier and what it keeps of every article once no job asked for it for
  // quiet; the next job trains it again. True when anything was let go.
  bool ReleaseIdle(std::chrono::steady_clock::duration quiet);
  // How long an idle worker waits before it looks again: until the classifier is due to go when
  // it is held, else at most longest.
  std::chrono::steady_clock::duration IdleWait(std::chrono::steady_clock::duration quiet,
                                               std::chrono::steady_clock::duration longest);
  // An article about to be written where the classifier only guessed its category (no model
  // answer to go by). Until the user moves or retitles it, it teaches the classifier nothing:
  // else the classifier soon takes its own guesses for certainties.
  void NoteGuess(std::string_view title, std::string_view category);

  // A model that ran out of its time in one job of a batch is not asked again by the batch's
  // later jobs.
  bool ModelDown(std::string_view batchID) const;
  void MarkModelDown(std::string_view batchID);

  // The articles the running jobs are about to write.
  ContentClaims& Claims() { return claims_; }

  const Deps& Dependencies() const { return d_; }
  const logx::Log& Log() const { return log_; }
  void Publish(std::string_view type, const store::Job& job);

 private:
  void Wake();
  void Settle(const store::Job& job);
  void Loop(std::stop_token stop);
  void RemoveScratchFolders();
  // awaitingWrite is called when the job starts waiting for its write.
  bool SafeProcess(store::Job job, const std::function<void()>& awaitingWrite);
  bool Process(store::Job& job, const std::function<void()>& awaitingWrite);
  void LogJobFinished(const store::Job& job, int64_t ms, bool timedOut);

  Deps d_;
  logx::Log log_;
  BoundedQueue<char> kick_{1};
  // Jobs that run their steps at once; more would mostly add load on the pages' sites and the
  // model. A worker takes a turn from here to run a job's steps.
  static constexpr size_t kRunners = 3;
  BoundedQueue<char> turns_{kRunners};
  // A job that calls the model hands its runner's turn on, so that jobs that need no model do
  // not wait behind a model that hangs; the model calls take turns of their own from here.
  BoundedQueue<char> modelTurns_{kRunners};
  Context stopCtx_;
  std::vector<std::jthread> workers_;
  std::atomic<int> inHand_{0};  // jobs the workers are running
  Mutex mu_;
  // The contexts of the jobs in Process, by job id. Two workers can pick the same queued job
  // before one of them claims it, so an id may be listed twice for a moment; each worker removes
  // only its own entry, and a cancel reaches both.
  std::multimap<std::string, Context, std::less<>> cancels_ GUARDED_BY(mu_);
  classify::Cache cls_;
  ContentClaims claims_;
  std::atomic<std::chrono::steady_clock::rep> classifierUsed_{0};  // when Classifier last ran
  // Whether a training row is an article the classifier guessed the category of, as it stands.
  bool Guessed(const library::TrainingRow& row);
  // The guesses of earlier runs, from the job store, read once.
  void ReadGuesses();
  Mutex guessMu_;
  std::set<std::string, std::less<>> guesses_ GUARDED_BY(guessMu_);  // category, NUL, title
  bool guessesRead_ GUARDED_BY(guessMu_) = false;
  mutable Mutex downMu_;
  std::deque<std::string> downBatches_ GUARDED_BY(downMu_);  // the most recent few
  std::once_flag stopOnce_;
  bool started_ = false;
};

std::unique_ptr<Collector> New(Deps deps);

// The classifier's document made from a row of the library's training columns.
classify::Doc TrainingDoc(const library::TrainingRow& row);

}  // namespace orvane::collect
