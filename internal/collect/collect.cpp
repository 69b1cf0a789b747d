#include "collect/collect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/scope_exit.h"
#include "base/utf8.h"
#include "collect/internal.h"
#include "collect/pipeline.h"
#include "guard/crash.h"
#include "jobs/decisions.h"
#include "jobs/jobs.h"
#include "osutil/osutil.h"
#include "store/json.h"
#include "textutil/hash.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::collect {
namespace {

constexpr auto kDefaultJobLimit = std::chrono::minutes(12);
constexpr auto kPoll = std::chrono::seconds(60);
constexpr auto kPauseAfterFailure = std::chrono::seconds(2);
// Jobs in hand at once. A job that waits for its write hands its runner's turn to the next job,
// so on a large library, where one write takes a while, the jobs that finish their steps
// meanwhile queue up and share the next catalogue write and commit. Enough of them that the jobs
// of one such batch are not all there is: the others run their steps while it is written.
constexpr int kWorkers = 24;
// How long the classifier stays trained after the last job asked for it: well inside the minute
// after a burst in which the core is back to what it holds idle.
constexpr auto kKeepWhileIdle = std::chrono::seconds(30);
// Free memory the allocator may keep between the jobs of a burst. A job of a large library
// frees tens of megabytes (a parsed page, a retraining's buffers, a catalogue's copies) that the
// next job does not all take again, so what a burst holds keeps growing unless it goes back;
// a trim after every job would fault the next job's pages in afresh each time.
constexpr size_t kFreeBetweenJobs = 32 << 20;

}  // namespace

store::Job Light(const store::Job& job) {
  store::Job out = job;  // deep copy: steps, result and decision are values
  out.text = textutil::Truncate(job.text, 200);
  out.options.providedText = textutil::Truncate(job.options.providedText, 200);
  return out;
}

Collector::Collector(Deps deps) : d_(std::move(deps)), log_(d_.log.value_or(logx::Default())) {
  if (d_.workDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    d_.workDir = (tmp && *tmp) ? tmp : "/tmp";
  }
  if (d_.jobLimit.count() <= 0) d_.jobLimit = kDefaultJobLimit;
}

Collector::~Collector() { Stop(); }

std::unique_ptr<Collector> New(Deps deps) { return std::make_unique<Collector>(std::move(deps)); }

void Collector::Start() {
  if (started_) return;
  started_ = true;
  // A job running when the last run died of a fatal signal may well have caused it: it is not
  // run again. Jobs a kill or a power cut interrupted get their one more run.
  std::optional<guard::CrashMark> mark;
  if (!d_.crashMark.empty()) mark = guard::ReadCrashMark(d_.crashMark);
  store::RecoverCounts counts;
  if (auto st = d_.db->RecoverRunningJobs(counts, mark ? mark->jobs : std::vector<std::string>{}); !st) {
    log_.Error("recover jobs", {{"err", st.error()}});
  } else if (mark) {
    log_.Warn("last run ended by a fatal signal", {{"signal", static_cast<int64_t>(mark->signal)},
                                                   {"jobs", fmt::format("{}", fmt::join(mark->jobs, ","))},
                                                   {"interrupted", counts.crashed}});
    std::error_code ec;
    std::filesystem::remove(d_.crashMark, ec);
  }
  if (counts.requeued || counts.interrupted)
    log_.Info("jobs recovered", {{"requeued", counts.requeued}, {"interrupted", counts.interrupted}});
  std::error_code ec;
  std::filesystem::create_directories(d_.workDir, ec);
  RemoveScratchFolders();
  for (size_t i = 0; i < kRunners; ++i) {
    (void)turns_.TryPush('t');
    (void)modelTurns_.TryPush('m');
  }
  for (int i = 0; i < kWorkers; ++i)
    workers_.push_back(StartThread("collector", [this](std::stop_token stop) { Loop(stop); }));
}

// No job runs before the worker starts: every job folder in the work folder was left by a run that
// was killed, and nothing else will ever remove it.
void Collector::RemoveScratchFolders() {
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (std::filesystem::directory_iterator it(d_.workDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("job-")) left.push_back(it->path());
  int64_t removed = 0;
  for (const auto& dir : left) {
    std::error_code rm;
    std::filesystem::remove_all(dir, rm);
    if (rm)
      log_.Warn("scratch folder not removed", {{"path", dir.string()}, {"err", rm.message()}});
    else
      ++removed;
  }
  if (removed > 0) log_.Info("scratch folders of earlier runs removed", {{"count", removed}});
}

void Collector::Stop() {
  std::call_once(stopOnce_, [this] {
    stopCtx_.Cancel();
    {
      MutexLock lock(mu_);
      for (auto& [id, ctx] : cancels_) ctx.Cancel();
    }
    kick_.Close();
    turns_.Close();
    modelTurns_.Close();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  });
}

void Collector::Wake() { kick_.TryPush('k'); }

void Collector::Publish(std::string_view type, const store::Job& job) {
  if (!d_.bus) return;
  store::JSON j = Light(job);
  // The stored form writes empty lists as null; what crosses to clients never holds a null
  // list (the app's reader refuses one, and would lose the job's last update).
  auto emptyLists = [](store::JSON& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      auto it = object.find(key);
      if (it != object.end() && it->is_null()) *it = store::JSON::array();
    }
  };
  if (auto result = j.find("result"); result != j.end()) emptyLists(*result, {"tags", "warnings"});
  if (auto decision = j.find("decision"); decision != j.end()) emptyLists(*decision, {"options"});
  emptyLists(j, {"steps"});
  d_.bus->Publish(type, events::Data(std::move(j)));
}

void Collector::Settle(const store::Job& job) {
  if (!d_.onSettled) return;
  try {
    d_.onSettled(job);
  } catch (const std::exception& e) {
    log_.Error("OnSettled panic", {{"recover", e.what()}, {"stack", ""}});
  } catch (...) {
    log_.Error("OnSettled panic", {{"recover", "unknown"}, {"stack", ""}});
  }
}

Result<store::Job> Collector::Submit(const SubmitRequest& req) {
  store::Job job;
  job.url = Trim(req.url);
  if (!job.url.empty()) {
    job.url = textutil::CleanURL(job.url);
    if (job.url.empty()) return Fail("链接无法识别");
  }
  job.text = Trim(req.text);
  if (job.url.empty() && job.text.empty() && req.options.providedText.empty())
    return Fail("需要提供链接或正文");
  if (static_cast<int64_t>(job.text.size()) > kMaxTextBytes ||
      static_cast<int64_t>(req.options.providedText.size()) > kMaxTextBytes)
    return Fail("正文太长（超过 {} MB），请拆成几条分别收藏", 8);
  job.id = textutil::NewID();
  job.kind = "collect";
  job.state = jobs::State::Queued;
  job.source = req.source.empty() ? "ui" : req.source;
  job.batchID = req.batchID.empty() ? job.id : req.batchID;
  job.options = req.options;
  job.options.writeDigest.clear();  // only a run of this job sets it
  job.connectorID = req.connectorID;
  job.chatID = req.chatID;
  job.userID = req.userID;
  job.messageID = req.messageID;
  job.replyRef = req.replyRef;
  if (auto st = d_.db->InsertJob(job); !st) {
    log_.Error("job insert failed", {{"url", job.url}, {"source", job.source}, {"err", st.error()}});
    return std::unexpected(st.error());
  }
  log_.Info("job submitted", {{"job", job.id},
                              {"source", job.source},
                              {"url", job.url},
                              {"text_chars", Chars(job.text)},
                              {"as_note", job.options.asNote},
                              {"force", job.options.force},
                              {"category", job.options.category}});
  Publish("job.created", job);
  Wake();
  return job;
}

Result<store::Job> Collector::Get(std::string_view id) { return d_.db->GetJob(id); }

Status Collector::Cancel(std::string_view id) {
  store::Job job = TRY(d_.db->GetJob(id));
  log_.Info("job cancel requested", {{"job", job.id}, {"state", jobs::Text(job.state)}});
  auto cancelRunning = [&] {
    MutexLock lock(mu_);
    auto [first, last] = cancels_.equal_range(id);
    for (auto it = first; it != last; ++it) it->second.Cancel();
  };
  if (job.state == jobs::State::Running) {
    cancelRunning();
    return Ok();
  }
  if (job.state == jobs::State::Queued || job.state == jobs::State::NeedsDecision) {
    bool changed = TRY(d_.db->CancelPendingJob(id));
    if (changed) {
      store::Job fresh = TRY(d_.db->GetJob(id));
      Publish("job.updated", fresh);
      Settle(fresh);
    } else {
      cancelRunning();
    }
  }
  return Ok();
}

Result<store::Job> Collector::Retry(std::string_view id) {
  store::Job job = TRY(d_.db->GetJob(id));
  if (job.state == jobs::State::Queued || job.state == jobs::State::Running) return job;
  log_.Info("job retry", {{"job", job.id}, {"prev_state", jobs::Text(job.state)}});
  job.state = jobs::State::Queued;
  job.steps.clear();
  job.result.reset();
  job.decision.reset();
  job.error.clear();
  job.notified = false;
  job.startedAt = 0;
  job.finishedAt = 0;
  job.options.attempts = 0;  // the note of a write begun stays: that article may be in the library
  TRY(d_.db->UpdateJob(job));
  Publish("job.updated", job);
  Wake();
  return job;
}

Result<store::Job> Collector::Decide(std::string_view id, std::string_view optionID, std::string_view input) {
  store::Job job = TRY(d_.db->GetJob(id));
  if (job.state != jobs::State::NeedsDecision || !job.decision) return Fail("这个任务不在等待选择");
  const store::DecisionOption* chosen = nullptr;
  for (const auto& opt : job.decision->options)
    if (opt.id == optionID) chosen = &opt;
  if (!chosen) return Fail("无效的选项：{}", optionID);
  log_.Info("job decide", {{"job", job.id}, {"kind", job.decision->kind}, {"action", chosen->action}});
  std::optional<jobs::DecisionAction> action = jobs::ParseDecisionAction(chosen->action);
  if (!action) return Fail("无效的选项：{}", optionID);  // a word this build does not know
  if (*action == jobs::DecisionAction::Skip) {
    job.state = jobs::State::Cancelled;
    job.error = "已跳过";
    job.decision.reset();
    job.finishedAt = store::Now();
    TRY(d_.db->UpdateJob(job));
    Publish("job.updated", job);
    Settle(job);
    return job;
  }
  switch (*action) {
    case jobs::DecisionAction::ProvideText: {
      std::string text = Trim(input);
      if (text.empty()) return Fail("请把正文贴在输入框里");
      if (static_cast<int64_t>(text.size()) > kMaxTextBytes)
        return Fail("正文太长（超过 {} MB），请拆成几条分别收藏", 8);
      job.options.providedText = std::move(text);
      break;
    }
    case jobs::DecisionAction::LinkOnly:
      job.options.asNote = true;
      if (job.text.empty()) job.text = "原文链接：" + job.url;
      break;
    case jobs::DecisionAction::SaveNote:
      job.options.asNote = true;
      break;
    case jobs::DecisionAction::ForceNew:
      job.options.force = true;
      break;
    case jobs::DecisionAction::Replace:
      job.options.force = true;
      job.options.mergeInto = job.decision->ref;
      break;
    case jobs::DecisionAction::Retry:
    case jobs::DecisionAction::Skip:  // settled above
      break;
  }
  job.state = jobs::State::Queued;
  job.decision.reset();
  job.error.clear();
  job.steps.clear();
  job.notified = false;
  job.finishedAt = 0;
  TRY(d_.db->UpdateJob(job));
  Publish("job.updated", job);
  Wake();
  return job;
}

void Collector::Loop(std::stop_token stop) {
  guard::CrashStackForThisThread();  // a page that overflows the stack is still named
  Context ctx = stopCtx_;
  while (!ctx.Done() && !stop.stop_requested()) {
    if (!turns_.Pop(ctx)) break;  // closed by Stop
    bool turn = true;
    auto handBack = [this, &turn] {
      if (std::exchange(turn, false)) (void)turns_.TryPush('t');
    };
    ScopeExit endOfTurn(handBack);
    auto next = d_.db->NextQueuedJob();
    if (!next) {
      // The classifier keeps every article's counts; with nothing to collect for a while the
      // core lets go of them.
      if (ReleaseIdle(kKeepWhileIdle)) (void)osutil::TrimHeapOver(0);
      (void)kick_.Pop(ctx.WithTimeout(IdleWait(kKeepWhileIdle, kPoll)));
      continue;
    }
    Wake();  // an idle worker looks for the job after this one
    ++inHand_;
    bool ran = SafeProcess(std::move(*next), handBack);
    // A large page or image set should not stay resident once the burst is over: the last job
    // in hand gives the heap back when nothing is queued. Until then the jobs of the burst use
    // again what the ones before freed, as long as that is not much.
    const bool burstOver = --inHand_ == 0 && !d_.db->NextQueuedJob();
    (void)osutil::TrimHeapOver(burstOver ? 0 : kFreeBetweenJobs);
    if (!ran) ctx.SleepFor(kPauseAfterFailure);
  }
}

bool Collector::SafeProcess(store::Job job, const std::function<void()>& awaitingWrite) {
  try {
    return Process(job, awaitingWrite);
  } catch (const std::exception& e) {
    log_.Error("collect worker panic", {{"job", job.id}, {"recover", e.what()}, {"stack", ""}});
    job.state = jobs::State::Failed;
    job.error = fmt::format("内部错误：{}", e.what());
    job.finishedAt = store::Now();
    if (d_.db->UpdateJob(job)) Publish("job.updated", job);
    return false;
  }
}

namespace {

// The collector as a run's host: its store and bus, classifiers, category choice and the batches'
// model state.
class CollectorHost final : public PipelineHost {
 public:
  CollectorHost(Collector& col, const std::function<void()>& awaitingWrite)
      : col_(col), awaitingWrite_(awaitingWrite) {}

  void Save(const store::Job& job) override {
    if (auto st = col_.Dependencies().db->UpdateJob(job); !st)
      col_.Log().Error("save job", {{"job", job.id}, {"err", st.error()}});
    col_.Publish("job.updated", job);
  }
  std::shared_ptr<const classify::Model> Classifier(library::Training& lib) override {
    return col_.Classifier(lib);
  }
  CategoryResult Categorize(const Context& ctx, library::Training& lib, summarize::Completer* model,
                            const CategorizeInput& in) override {
    return collect::Categorize(col_, ctx, lib, model, in);
  }
  bool ModelDown(std::string_view batchID) override { return col_.ModelDown(batchID); }
  void MarkModelDown(std::string_view batchID) override { col_.MarkModelDown(batchID); }
  void AwaitingWrite() override {
    if (awaitingWrite_) awaitingWrite_();
  }

 private:
  Collector& col_;
  const std::function<void()>& awaitingWrite_;
};

// A run's environment: the settings and library of this moment, the collector's model, and the
// host it calls back into.
Pipeline::Env PipelineEnv(Collector& col, PipelineHost& host) {
  const Deps& d = col.Dependencies();
  return {.cfg = d.cfg ? d.cfg->Get() : config::Config{},
          .lib = d.lib ? d.lib() : nullptr,
          .model = d.llm,
          .workDir = d.workDir,
          .resolve = d.resolve,
          .pageLimit = d.pageLimit,
          .log = col.Log(),
          .watchTiming = d.watchTiming,
          .host = &host,
          .claims = &col.Claims()};
}

// The collector's model as one job sees it. The job's first model call hands its runner's turn
// on, as a wait for the write does: what is left of the job after the model (a category, the
// write) is light, and a model that takes minutes must not hold a turn that a job without any
// model call needs. The calls themselves take the collector's model turns, so no more of them
// run at once than before.
class TurnFreeModel final : public summarize::Completer {
 public:
  TurnFreeModel(std::shared_ptr<summarize::Completer> inner, BoundedQueue<char>& turns,
                std::function<void()> handOn)
      : inner_(std::move(inner)), turns_(turns), handOn_(std::move(handOn)) {}

  Result<summarize::Response> Complete(const Context& ctx, std::string_view role,
                                       const summarize::Request& req) override {
    if (handOn_) std::call_once(handedOn_, handOn_);
    auto turn = turns_.Pop(ctx);
    if (!turn) return Fail(turn.error());
    ScopeExit giveBack([this] { (void)turns_.TryPush('m'); });
    return inner_->Complete(ctx, role, req);
  }
  bool Configured(std::string_view role) const override { return inner_->Configured(role); }

 private:
  std::shared_ptr<summarize::Completer> inner_;
  BoundedQueue<char>& turns_;
  std::function<void()> handOn_;
  std::once_flag handedOn_;
};

}  // namespace

bool Collector::Process(store::Job& job, const std::function<void()>& awaitingWrite) {
  Context ctx = Context().WithTimeout(d_.jobLimit);
  decltype(cancels_)::iterator listed;
  {
    MutexLock lock(mu_);
    listed = cancels_.emplace(job.id, ctx);
  }
  ScopeExit unregister([this, listed, ctx] {
    ctx.Cancel();
    MutexLock lock(mu_);
    cancels_.erase(listed);
  });
  if (stopCtx_.Done()) ctx.Cancel();
  guard::RunningJob running(job.id);  // named from before the claim until the row is settled

  auto claimed = d_.db->ClaimJob(job.id);
  if (!claimed) {
    log_.Error("claim job", {{"job", job.id}, {"err", claimed.error()}});
    return false;
  }
  if (!*claimed) return true;
  job.state = jobs::State::Running;
  job.startedAt = store::Now();
  job.steps.clear();
  job.error.clear();
  Publish("job.updated", job);
  auto start = std::chrono::steady_clock::now();
  log_.Info("job start",
            {{"job", job.id}, {"source", job.source}, {"url", job.url}, {"text_chars", Chars(job.text)}});

  CollectorHost host(*this, awaitingWrite);  // outlives the run
  Pipeline p(ctx, job);
  Ending end = Ending::Done();
  try {
    Pipeline::Env env = PipelineEnv(*this, host);
    if (env.model)
      env.model = std::make_shared<TurnFreeModel>(std::move(env.model), modelTurns_, awaitingWrite);
    end = p.Run(std::move(env));
  } catch (const std::exception& e) {
    log_.Error("pipeline panic", {{"job", job.id}, {"recover", e.what()}, {"stack", ""}});
    end = Fail("内部错误：{}", e.what());
  }
  p.StopStep();
  p.Cleanup();

  bool timedOut = false;
  if (end.How() == Ending::Kind::Done) {
    job.state = jobs::State::Done;
  } else if (end.How() == Ending::Kind::Settled) {
    // the run set needs_decision, duplicate or done itself
  } else if (ctx.Expired() && !ctx.Cancelled()) {
    timedOut = true;
    job.state = jobs::State::Failed;
    job.error = "处理超时（超过 12 分钟）";
    p.FailRunningStep(job.error);
  } else if (IsError(end.Failure(), ErrCanceled) || ctx.Cancelled()) {
    job.state = jobs::State::Cancelled;
    job.error = "已取消";
  } else {
    job.state = jobs::State::Failed;
    job.error = end.Failure().Text();
    p.FailRunningStep(job.error);
  }
  job.finishedAt = store::Now();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogJobFinished(job, ms, timedOut);
  // Stopping the core is no fault of the job: it goes back to the queue as it was, and the
  // next start runs it again without counting an attempt.
  if (stopCtx_.Done() && job.state == jobs::State::Cancelled) {
    if (auto rs = d_.db->RequeueStoppedJob(job.id); !rs)
      log_.Error("requeue job", {{"job", job.id}, {"err", rs.error()}});
    return true;
  }
  if (auto us = d_.db->UpdateJob(job); !us) log_.Error("update job", {{"job", job.id}, {"err", us.error()}});
  Publish("job.updated", job);
  Settle(job);
  return true;
}

bool Collector::ModelDown(std::string_view batchID) const {
  MutexLock lock(downMu_);
  return std::find(downBatches_.begin(), downBatches_.end(), batchID) != downBatches_.end();
}

void Collector::MarkModelDown(std::string_view batchID) {
  constexpr size_t kKept = 16;
  {
    MutexLock lock(downMu_);
    if (std::find(downBatches_.begin(), downBatches_.end(), batchID) != downBatches_.end()) return;
    downBatches_.emplace_back(batchID);
    if (downBatches_.size() > kKept) downBatches_.pop_front();
  }
  log_.Warn("model did not answer in time, skipped for the rest of the batch", {{"batch", batchID}});
}

void Collector::LogJobFinished(const store::Job& job, int64_t ms, bool timedOut) {
  std::vector<logx::Attr> attrs{{"job", job.id}, {"state", jobs::Text(job.state)}, {"ms", ms}};
  logx::Level level = logx::Level::Info;
  if (job.state == jobs::State::Failed) {
    attrs.emplace_back("error", job.error);
    if (!job.steps.empty()) attrs.emplace_back("last_step", jobs::Text(job.steps.back().name));
    level = timedOut ? logx::Level::Error : logx::Level::Warn;
  }
  if (job.decision) attrs.emplace_back("decision", job.decision->kind);
  if (job.state == jobs::State::Done && job.result) {
    attrs.emplace_back("seq", job.result->seq);
    attrs.emplace_back("category", job.result->category);
    attrs.emplace_back("tokens_in", job.tokensIn);
    attrs.emplace_back("tokens_out", job.tokensOut);
  }
  log_.Write(level, "job finished", std::move(attrs));
}

}  // namespace orvane::collect
