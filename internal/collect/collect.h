// The collector: links and pasted texts become articles of the note library, one job at a time.
//
//   auto col = collect::New({.DB = db, .Lib = currentLibrary, .Cfg = cfg, .Bus = &bus});
//   col->Start();                                   // requeues what a crash left running
//   auto job = TRY(col->Submit({.URL = "https://example.com/a"}));
//   ...  "job.updated" events follow every step  ...
//   col->Stop();
//
// One worker takes the oldest queued job from the job store and runs it through the pipeline
// (fetch, duplicate checks, images, summary, category, write, commit). The store is where the
// worker and the callers meet: claiming and cancelling are single conditional updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "classify/classify.h"
#include "config/config.h"
#include "events/bus.h"
#include "library/library.h"
#include "logx/log.h"
#include "netguard/netguard.h"
#include "store/store.h"
#include "summarize/completer.h"
#include "textutil/text.h"

namespace orvane::library {
class Library;
}

namespace orvane::collect {

// The run stopped for the user's answer, or as a duplicate; not a failure.
inline constexpr ErrorKind ErrStop{"pipeline stop"};

// Texts longer than this are refused at submission and as a pasted answer.
inline constexpr int64_t kMaxTextBytes = 8 << 20;

struct Deps {
  store::DB* DB = nullptr;
  std::function<std::shared_ptr<library::Library>()> Lib;
  config::Manager* Cfg = nullptr;
  // The model client; null means no model: extractive summaries and local categories.
  std::shared_ptr<summarize::Completer> LLM;
  events::Bus* Bus = nullptr;
  std::optional<logx::Log> Log;
  std::filesystem::path WorkDir;
  std::function<void(const store::Job&)> OnSettled;
  // How long a job may run; zero means 12 minutes. Tests shorten it.
  std::chrono::milliseconds JobLimit{0};
  // Hosts the fetcher and the image download resolve through; empty means the system's.
  std::optional<netguard::Resolver> Resolve;
};

struct SubmitRequest {
  std::string URL;
  std::string Text;
  std::string Source;
  std::string BatchID;
  std::string ConnectorID, ChatID, UserID, MessageID, ReplyRef;
  store::JobOptions Options;
};

// The copy events and lists carry: long texts cut to 200 characters.
store::Job Light(const store::Job& job);

// What a collection of a link would find, without collecting it.
struct Preview {
  std::string URL;
  std::string Kind;     // "wechat" or "web"
  std::string Verdict;  // the capture verdict; "empty" also when nothing could be extracted
  std::string Message;
  std::string Method;
  std::string Title, Author, Source, Published;
  int64_t Words = 0;
  int64_t Images = 0;
  std::string Excerpt;
  std::optional<library::ArticleRef> InLibrary;
};

// A stored article compared with its page online.
struct OnlineCheck {
  std::string State = "skipped";  // "skipped", "gone", "blocked", "error", "same" or "changed"
  double Similarity = 0;
  int64_t LocalChars = 0;
  int64_t RemoteChars = 0;
  std::string Note;
};

struct RecheckReport {
  int64_t Seq = 0;
  std::string Title;
  bool OK = false;
  std::vector<std::string> Issues;
  std::optional<OnlineCheck> Online;
};

struct ResummarizeResult {
  std::string Mode;  // "llm" or "extractive"
  std::string Summary;
  std::vector<std::string> Tags;
  std::string Warning;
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
  Result<store::Job> Decide(std::string_view id, std::string_view optionId, std::string_view input);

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
  std::shared_ptr<const classify::Model> Classifier(library::Library& lib);

  const Deps& deps() const { return d_; }
  const logx::Log& log() const { return log_; }
  void publish(std::string_view type, const store::Job& job);

 private:
  void wake();
  void settle(const store::Job& job);
  void loop(std::stop_token stop);
  bool safeProcess(store::Job job);
  bool process(store::Job& job);
  void logJobFinished(const store::Job& job, int64_t ms, bool timedOut);

  Deps d_;
  logx::Log log_;
  BoundedQueue<char> kick_{1};
  Context stopCtx_;
  std::jthread worker_;
  std::mutex mu_;  // cancels_
  std::map<std::string, Context, std::less<>> cancels_;
  classify::Cache cls_;
  std::once_flag stopOnce_;
  bool started_ = false;
};

std::unique_ptr<Collector> New(Deps deps);

// ---- helpers of the pipeline, open for tests ----

// The host as written, lower-cased, without a leading "www."; empty when the link does not parse.
std::string HostOf(std::string_view link);
// "0KB", "2KB", "1.0MB".
std::string KBytes(int64_t bytes);
// "999", "1.0K", "12.3K".
std::string KFmt(int64_t count);
using textutil::CountCJK;

}  // namespace orvane::collect
