// Fakes for the router's tests: a collector that settles jobs on command (on the real job store),
// a library held in memory, a capturing sender and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"
#include "config/config.h"
#include "router/router.h"
#include "secret/secret.h"
#include "store/store.h"
#include "testkit/testkit.h"
#include "textutil/hash.h"

namespace orvane::router::testing {

using namespace std::chrono_literals;

// One reply that went through, held as owned strings because the send function is handed only
// string views, which need not outlive the call.
struct Sent {
  std::string connector, chat, replyRef, text;
};

// Records every reply; can be told to fail.
class Sender {
 public:
  // The returned function captures this, so the Sender must outlive whatever holds it. A failing
  // send returns before anything is recorded, so All, Texts and WaitFor see only replies that went
  // through.
  SendFunc Func() {
    return [this](const Context&, std::string_view c, std::string_view chat, std::string_view ref,
                  std::string_view text) -> Status {
      MutexLock lock(mu_);
      if (failing_) return Fail("连接器未连接（connecting）");
      sent_.push_back({std::string(c), std::string(chat), std::string(ref), std::string(text)});
      cv_.notify_all();
      // The hook runs with mu_ still held and after the reply is stored. A hook that called All,
      // Texts or Clear would lock mu_ a second time on the same task.
      if (onSend) onSend(text);
      return Ok();
    };
  }
  void SetFailing(bool failing) {
    MutexLock lock(mu_);
    failing_ = failing;
  }
  std::vector<Sent> All() {
    MutexLock lock(mu_);
    return sent_;
  }
  std::vector<std::string> Texts() {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.text);
    return out;
  }
  // Waits until at least n replies were sent.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    MutexLock lock(mu_);
    // The count is cumulative since the last Clear, so replies sent before this call count too:
    // after two replies, WaitFor(2) returns at once. It returns false when the timeout passes
    // first.
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return sent_.size() >= n; });
  }
  void Clear() {
    MutexLock lock(mu_);
    sent_.clear();
  }
  // Runs after each recorded reply, on the sending task (set before the router starts).
  std::function<void(std::string_view text)> onSend;

 private:
  Mutex mu_;
  // The _any variant is needed because the wait is made on a MutexLock, while
  // std::condition_variable accepts only std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
};

// Submits into the real job store; jobs move only when the test settles them.
class FakeCollector : public Collector {
 public:
  explicit FakeCollector(store::DB* db) : db_(db) {}

  Result<store::Job> Submit(const SubmitRequest& req) override {
    MutexLock lock(mu);
    // Recorded before any failure, so Submitted() also lists requests that failURL or the store
    // turned down.
    submitted.push_back(req);
    // An empty failURL switches this failure off; otherwise only a request with exactly this URL
    // fails, which lets a test break one link of several.
    if (!failURL.empty() && req.url == failURL) return Fail("链接无法识别");
    store::Job job;
    job.id = textutil::NewID();
    job.state = jobs::State::Queued;
    job.source = req.source;
    // A request without a batch ID becomes a batch of one, named after the job itself.
    job.batchID = req.batchID.empty() ? job.id : req.batchID;
    job.url = req.url;
    job.text = req.text;
    job.options = req.options;
    job.connectorID = req.connectorID;
    job.chatID = req.chatID;
    job.userID = req.userID;
    job.messageID = req.messageID;
    job.replyRef = req.replyRef;
    if (auto st = db_->InsertJob(job); !st) return std::unexpected(st.error());
    return job;
  }
  // Only notes the ID. The stored job keeps its state, so a test that needs it cancelled must call
  // Settle.
  Status Cancel(std::string_view id) override {
    MutexLock lock(mu);
    cancelled.emplace_back(id);
    return Ok();
  }
  Result<store::Job> Decide(std::string_view id, std::string_view option, std::string_view content) override {
    MutexLock lock(mu);
    // Joined as id:option:content, so choosing option 2 of job j1 without text gives "j1:2:". The
    // entry is added even when decideError makes the call fail.
    decided.push_back(std::string(id) + ":" + std::string(option) + ":" + std::string(content));
    if (!decideError.empty()) return Fail("{}", decideError);
    auto job = TRY(db_->GetJob(id));
    // Queued again and without its question, the job no longer passes the NeedsDecision check in
    // Router::HandlePending, so a late number is not taken as a second answer.
    job.state = jobs::State::Queued;
    job.decision.reset();
    job.notified = false;
    TRY(db_->UpdateJob(job));
    return job;
  }
  Result<RecheckReport> Recheck(const Context&, std::string_view id, bool online) override {
    MutexLock lock(mu);
    // An online request is marked by a suffix, "a1:online" against plain "a1". The answer is the
    // preset report, whatever the ID.
    rechecked.push_back(std::string(id) + (online ? ":online" : ""));
    return report;
  }

  // Moves a job to a settled state (or a question) the way the worker does, and returns it.
  store::Job Settle(const std::string& id, jobs::State state, std::optional<store::JobResult> result = {},
                    std::optional<store::Decision> decision = {}, std::string error = {}) {
    // The ID must name a stored job, since EXPECT_TRUE notes a failure without ending the
    // function. Arguments left out overwrite too: settling without a result or decision clears the
    // earlier one.
    auto job = db_->GetJob(id);
    EXPECT_TRUE(job);
    job->state = state;
    job->result = std::move(result);
    job->decision = std::move(decision);
    job->error = std::move(error);
    job->finishedAt = store::Now();
    EXPECT_TRUE(db_->UpdateJob(*job));
    return *job;
  }

  std::vector<SubmitRequest> Submitted() {
    MutexLock lock(mu);
    return submitted;
  }
  std::vector<std::string> Decided() {
    MutexLock lock(mu);
    return decided;
  }

  Mutex mu;
  std::vector<SubmitRequest> submitted GUARDED_BY(mu);
  std::vector<std::string> cancelled GUARDED_BY(mu);
  std::vector<std::string> decided GUARDED_BY(mu);
  // Set and read by the test while the router is idle.
  std::vector<std::string> rechecked;
  std::string failURL;
  std::string decideError;
  RecheckReport report;

 private:
  // Borrowed, not owned: the database must outlive this collector.
  store::DB* db_;
};

// A library held in memory.
class FakeLibrary : public Library {
 public:
  Result<library::ArticleRef> Get(std::string_view id) override {
    MutexLock lock(mu);
    for (const auto& a : articles)
      if (a.id == id) return a;
    return Fail("article not found");
  }
  Result<library::ArticleRef> GetBySeq(int64_t seq) override {
    MutexLock lock(mu);
    for (const auto& a : articles)
      if (a.seq == seq) return a;
    return Fail("article not found");
  }
  // Compares the whole string without normalising it, so a test must look up the link exactly as
  // it was passed to Add.
  std::optional<library::ArticleRef> LookupURL(std::string_view link) override {
    MutexLock lock(mu);
    for (const auto& a : articles)
      if (a.url == link) return a;
    return std::nullopt;
  }
  Result<std::vector<library::ArticleRef>> Recent(int limit) override {
    MutexLock lock(mu);
    lastLimit = limit;
    // Add appends, so walking backwards puts the latest addition first: after adding A, B and C, a
    // limit of 2 gives C and B.
    std::vector<library::ArticleRef> out(articles.rbegin(), articles.rend());
    if (static_cast<int>(out.size()) > limit) out.resize(limit);
    return out;
  }
  // Matches titles only, by exact substring, and ignores the limit. An empty query matches each
  // article.
  Result<std::vector<library::SearchHit>> Search(const Context&, std::string_view query, int) override {
    MutexLock lock(mu);
    std::vector<library::SearchHit> hits;
    for (const auto& a : articles)
      if (a.title.find(query) != std::string::npos)
        hits.push_back({.article = a, .snippet = "……" + std::string(query) + "……"});
    return hits;
  }
  Result<library::Stats> Stats() override {
    MutexLock lock(mu);
    return library::Stats{.total = static_cast<int64_t>(articles.size()), .words = 12345};
  }
  Result<std::vector<library::Category>> Categories() override {
    return std::vector<library::Category>{{.id = "tech", .count = 2}};
  }
  // The heading contains the words KeyPoints looks for, so TmplShow turns this text into two
  // points.
  Result<std::string> SummaryMD(std::string_view) override {
    return std::string("## 关键判断与数据\n- 第一点\n- 第二点\n");
  }
  // Succeeds for an unknown ID as well, and the ID is recorded either way.
  Status Delete(const Context&, std::string_view id) override {
    MutexLock lock(mu);
    std::erase_if(articles, [&](const library::ArticleRef& a) { return a.id == id; });
    deleted.emplace_back(id);
    return Ok();
  }
  Result<library::ArticleRef> RestoreReplaced(const Context&, std::string_view id,
                                              std::string_view) override {
    return Fail(Error(library::ErrNotFound, "no replaced version of " + std::string(id)));
  }
  std::string Root() override { return "/home/user/notes"; }
  GitInfo Git(const Context&) override { return git; }

  // The order of Add calls is the order Recent reverses. IDs are not checked for repeats; Get
  // returns the first match.
  library::ArticleRef Add(std::string id, int64_t seq, std::string title, std::string url) {
    MutexLock lock(mu);
    articles.push_back({.id = std::move(id),
                        .seq = seq,
                        .title = std::move(title),
                        .category = "tech",
                        .url = std::move(url),
                        .wordCount = 1200,
                        .collectedAt = "2026-12-01 10:00"});
    return articles.back();
  }

  Mutex mu;
  std::vector<library::ArticleRef> articles GUARDED_BY(mu);
  // Read by the test while the router is idle.
  std::vector<std::string> deleted;
  GitInfo git{.enabled = true, .isRepo = true, .branch = "main", .push = "ok"};
  int lastLimit = 0;
};

class FakeModels : public Models {
 public:
  // Roles other than "agent" are reported as not configured whatever the flag says.
  bool Configured(std::string_view role) const override { return role == "agent" && configured; }
  bool configured = true;
};

class FakeAgent : public Agent {
 public:
  Result<std::string> Chat(const Context&, const ChatRequest& req) override {
    MutexLock lock(mu);
    // Kept before the error check, so a test can inspect a request that was answered with a
    // failure.
    requests.push_back(req);
    if (!error.empty()) return Fail("{}", error);
    return "答：" + req.message;
  }
  Mutex mu;
  // Set and read by the test while the router is idle.
  std::vector<ChatRequest> requests;
  std::string error;
};

// The sweep's timer: each Tick lets one wait return.
class Ticker {
 public:
  // The requested duration is logged but not waited for; the function blocks until a tick can be
  // popped. The lock is released before Pop, otherwise Waits() would block for as long as the
  // sweep is waiting.
  WaitFunc Func() {
    return [this](const Context& ctx, std::chrono::seconds d) {
      {
        MutexLock lock(mu_);
        waits_.push_back(d);
      }
      return static_cast<bool>(ticks_.Pop(ctx));
    };
  }
  // Ticks are queued, so one given before the sweep starts waiting still releases its next wait.
  // The queue has room for 16.
  void Tick() { (void)ticks_.TryPush(1); }
  std::vector<std::chrono::seconds> Waits() {
    MutexLock lock(mu_);
    return waits_;
  }

 private:
  BoundedQueue<int> ticks_{16};
  Mutex mu_;
  std::vector<std::chrono::seconds> waits_ GUARDED_BY(mu_);
};

}  // namespace orvane::router::testing
