#include "router/router.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <system_error>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "config/config.h"
#include "guard/guard.h"
#include "jobs/jobs.h"
#include "router/parse.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxQueue = 50;
// Chats handled at once, settled-job answers included; the others wait their turn in order.
constexpr int kMaxWorkers = 32;
constexpr auto kMessageLimit = 15min;
constexpr auto kReplyLimit = 120s;
constexpr auto kFirstSweep = 45s;
constexpr auto kSweepEvery = 90s;
constexpr int64_t kSweepWindow = 30 * 60;
constexpr int64_t kSweepBatch = 50;
constexpr size_t kNoteChars = 80;

std::string ExceptionText(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown exception";
  }
}

bool AnsweredInBatch(jobs::State state) { return jobs::Terminal(state); }

}  // namespace

std::string Describe(const Inbound& msg) {
  auto links = UniqueURLs(msg.urls, msg.text);
  if (!links.empty()) return fmt::format("收到 {} 条链接", links.size());
  std::string_view text = textutil::TrimSpace(msg.text);
  if (text.starts_with("/")) {
    size_t end = 0;
    while (end < text.size()) {
      auto r = utf8::DecodeAt(text, end);
      if (textutil::runes::IsSpace(r.cp)) break;
      end += r.len;
    }
    return "命令 " + std::string(text.substr(0, end));
  }
  return fmt::format("文本 {} 字", Chars(text));
}

Router::Router(Deps deps)
    : d_(std::move(deps)), log_(d_.log.value_or(logx::Default())), baseCtx_(Context().WithCancel()) {
  sweeper_ = std::thread([this] { SweepLoop(); });
}

Router::~Router() {
  Close();
  MutexLock lock(tasksMu_);
  tasksCv_.wait(lock, [&]() REQUIRES(tasksMu_) { return tasks_ == 0 && workers_ == 0; });
}

void Router::Close() {
  std::call_once(closeOnce_, [this] {
    baseCtx_.Cancel();
    if (sweeper_.joinable()) sweeper_.join();
  });
}

int64_t Router::Now() const { return d_.now ? d_.now() : UnixNow(); }

int64_t Router::RepeatWindowHours() const {
  int64_t hours = d_.cfg ? d_.cfg->Get().router.repeatWindowHours : 24;
  return hours > 0 ? hours : 24;
}

bool Router::AckOnReceive() const { return d_.cfg ? d_.cfg->Get().collect.ackOnReceive : true; }

// Tasks run on at most kMaxWorkers threads, started as work arrives; a worker that finds nothing
// waiting ends, so an idle router holds no threads besides the sweep.
void Router::StartTask(std::function<void()> fn) {
  {
    MutexLock lock(tasksMu_);
    ++tasks_;
    ready_.push_back(std::move(fn));
    if (workers_ >= kMaxWorkers) return;  // a busy worker takes it when it is done
    ++workers_;
  }
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for a running worker, or for the next task's new one.
    log_.Error("router worker not started", {{"err", e.what()}});
    MutexLock lock(tasksMu_);
    --workers_;
    tasksCv_.notify_all();
  }
}

void Router::Work() {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(tasksMu_);
      if (ready_.empty()) {
        --workers_;
        tasksCv_.notify_all();
        return;
      }
      fn = std::move(ready_.front());
      ready_.pop_front();
    }
    fn();
    fn = nullptr;  // what the task held goes before it counts as done
    MutexLock lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }
}

bool Router::WaitIdle(std::chrono::milliseconds timeout) {
  MutexLock lock(tasksMu_);
  return tasksCv_.wait_for(lock, timeout, [&]() REQUIRES(tasksMu_) { return tasks_ == 0 && workers_ == 0; });
}

int Router::Workers() {
  MutexLock lock(tasksMu_);
  return workers_;
}

// ---- queues ----

std::shared_ptr<Router::ChatQ> Router::Acquire(const std::string& key) {
  MutexLock lock(mu_);
  auto& slot = chats_[key];
  if (!slot) {
    slot = std::make_shared<ChatQ>();
    slot->key = key;
  }
  ++slot->users;
  return slot;
}

void Router::Release(const std::shared_ptr<ChatQ>& chat) {
  MutexLock lock(mu_);
  --chat->users;
  ReapLocked(chat);
}

void Router::ReapLocked(const std::shared_ptr<ChatQ>& chat) {
  bool idle = false;
  {
    MutexLock lock(chat->mu);
    idle = !chat->running && chat->q.empty() && chat->users == 0;
  }
  if (!idle) return;
  auto it = chats_.find(chat->key);
  if (it != chats_.end() && it->second == chat) chats_.erase(it);
}

void Router::Handle(const Inbound& msg) {
  if (d_.db) {
    auto fresh = d_.db->MarkSeen(msg.connectorID, msg.messageID);
    if (fresh && !*fresh) return;  // a repeated delivery
  }
  std::string what = Describe(msg);
  if (d_.db) d_.db->AddConnectorLog(msg.connectorID, "in", msg.chatID, what);
  log_.Info("inbound message", {{"connector", msg.connectorID}, {"kind", msg.kind}, {"what", what}});

  auto chat = Acquire(msg.connectorID + "|" + msg.chatID);
  bool start = false;
  bool dropped = false;
  {
    MutexLock lock(chat->mu);
    if (chat->q.size() < kMaxQueue) {
      chat->q.push_back(msg);
      start = !chat->running;
      chat->running = true;
    } else {
      dropped = true;
    }
  }
  if (start) StartTask([this, chat] { Drain(chat); });
  if (dropped) {
    if (d_.db) d_.db->AddConnectorLog(msg.connectorID, "sys", msg.chatID, "排队的消息太多，已丢弃一条");
    log_.Warn("inbound message dropped: queue full",
              {{"connector", msg.connectorID}, {"kind", msg.kind}, {"max", static_cast<int64_t>(kMaxQueue)}});
  }
  Release(chat);
}

void Router::Drain(const std::shared_ptr<ChatQ>& chat) {
  // One message per turn: when more wait, the chat queues again behind the other chats, still
  // marked running, so its messages keep their order and no second drain starts. Leaving marks
  // the chat idle under the same lock hold that found its queue empty, so a message queued
  // meanwhile always finds either a running drain or none.
  bool left = false;
  bool again = false;
  guard::Recover("router drain", [&] {
    auto idle = [&]() REQUIRES(chat->mu) {
      if (!chat->q.empty() && !baseCtx_.Done()) return false;
      chat->running = false;
      chat->q.clear();  // messages still waiting when the router closes are dropped
      return true;
    };
    Inbound msg;
    {
      MutexLock lock(chat->mu);
      if (idle()) {
        left = true;
        return;
      }
      msg = std::move(chat->q.front());
      chat->q.pop_front();
    }
    HandleOne(chat, msg);
    MutexLock lock(chat->mu);
    left = true;
    again = !idle();
  });
  if (again) {
    StartTask([this, chat] { Drain(chat); });
    return;
  }
  if (!left) {
    // Something escaped the handling of a message: the chat must not stay marked as running, or
    // it would never be drained again.
    MutexLock lock(chat->mu);
    chat->running = false;
    chat->q.clear();
  }
  MutexLock lock(mu_);
  ReapLocked(chat);
}

void Router::HandleOne(const std::shared_ptr<ChatQ>& chat, const Inbound& msg) {
  Context ctx = baseCtx_.WithTimeout(kMessageLimit);
  try {
    MutexLock state(chat->state);
    auto start = std::chrono::steady_clock::now();
    Process(ctx, msg);
    int64_t ms = MillisSince(start);
    if (ctx.Expired() && !baseCtx_.Done()) {
      log_.Error("inbound message handling timed out",
                 {{"connector", msg.connectorID}, {"kind", msg.kind}, {"ms", ms}});
    } else if (ctx.Done()) {
      log_.Info("inbound message handling interrupted",
                {{"connector", msg.connectorID}, {"kind", msg.kind}, {"ms", ms}});
    } else {
      log_.Debug("inbound message handled", {{"connector", msg.connectorID}, {"kind", msg.kind}, {"ms", ms}});
    }
  } catch (...) {
    log_.Error("router panic", {{"recover", ExceptionText(std::current_exception())},
                                {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
    ctx.Cancel();
    Reply(baseCtx_, "⚠️ 处理这条消息时出错了，请稍后再试。", msg);
    return;
  }
  ctx.Cancel();
}

void Router::Process(const Context& ctx, const Inbound& msg) {
  std::string text(textutil::TrimSpace(msg.text));
  auto links = UniqueURLs(msg.urls, text);

  store::ChatState st = d_.db ? d_.db->GetChatState(msg.connectorID, msg.chatID)
                              : store::ChatState{.connectorID = msg.connectorID, .chatID = msg.chatID};
  // The chat's memory is written back however the rules end, a thrown error included.
  ScopeExit save([db = d_.db, &st] {
    if (db) (void)db->SaveChatState(st);
  });

  if (!st.pendingJobID.empty() && HandlePending(ctx, st, text, links, msg)) return;
  if (!st.awaitingInputJobID.empty() && HandleAwaiting(ctx, st, text, links, msg)) return;
  if (text == "重新收藏" || text == "再收藏一次" || text == "重收" || text == "重新抓取") {
    Recollect(ctx, st, msg);
    return;
  }
  if (auto cmd = ParseCommand(text)) {
    Command(ctx, st, cmd->name, cmd->args, msg);
    return;
  }
  if (!links.empty()) {
    CollectUrLs(ctx, st, text, std::move(links), msg);
    return;
  }
  if (Chars(text) >= kNoteChars) {
    CollectText(ctx, st, text, msg);
    return;
  }
  if (!text.empty()) {
    Chat(ctx, text, msg);
    return;
  }
  Reply(ctx, "暂时只能处理文字和链接哦。发 /help 看看能做什么。", msg);
}

bool Router::Reply(const Context& ctx, std::string_view text, const Inbound& target) {
  if (!d_.send || textutil::TrimSpace(text).empty()) return true;
  Status st = d_.send(ctx, target.connectorID, target.chatID, target.replyRef, text);
  if (!st) {
    log_.Warn("reply failed", {{"connector", target.connectorID}, {"err", st.error()}});
    if (d_.db)
      d_.db->AddConnectorLog(target.connectorID, "sys", target.chatID,
                             "回复失败：" + textutil::Truncate(st.error().Text(), 80));
    return false;
  }
  if (d_.db)
    d_.db->AddConnectorLog(target.connectorID, "out", target.chatID,
                           textutil::Truncate(textutil::Squash(text), 40));
  return true;
}

bool Router::AssistantReady() const { return d_.agent && d_.models && d_.models->Configured("agent"); }

void Router::Chat(const Context& ctx, const std::string& text, const Inbound& msg) {
  if (!AssistantReady()) {
    Reply(ctx, "我现在只能处理链接、长文本和命令（还没有配置对话模型）。发 /help 看看能做什么。", msg);
    return;
  }
  auto answer = d_.agent->Chat(
      ctx, ChatRequest{
               .message = text, .origin = "connector", .connectorID = msg.connectorID, .chatID = msg.chatID});
  if (!answer) {
    Reply(ctx, "⚠️ 助手出错了：" + textutil::Truncate(answer.error().Text(), 120), msg);
    return;
  }
  Reply(ctx, *answer, msg);
}

// ---- job results ----

void Router::OnJobSettled(const store::Job& job) {
  if (job.connectorID.empty()) return;  // from the app, the API or the assistant
  StartTask([this, job] { guard::Recover("router notify", [&] { NotifyJob(job); }); });
}

void Router::NotifyJob(const store::Job& job) {
  {
    MutexLock lock(notify_);
    if (!notifying_.insert(job.id).second) return;  // another task answers it
  }
  ScopeExit leave([this, &id = job.id] {
    MutexLock lock(notify_);
    notifying_.erase(id);
  });
  if (!d_.db) return;

  Context ctx = baseCtx_.WithTimeout(kReplyLimit);
  Inbound target{
      .connectorID = job.connectorID, .chatID = job.chatID, .userID = job.userID, .replyRef = job.replyRef};

  if (job.state == jobs::State::NeedsDecision && job.decision) {
    // The question goes out while the chat's memory is held, and the chat notes it as pending
    // before the next message of that chat is looked at: an answer typed (or scripted) the moment
    // the question arrives must find it open.
    auto chat = Acquire(job.connectorID + "|" + job.chatID);
    {
      MutexLock state(chat->state);
      if (Reply(ctx, TmplDecision(job), target)) {
        (void)d_.db->MarkNotified(job.id);
        store::ChatState st = d_.db->GetChatState(job.connectorID, job.chatID);
        st.pendingJobID = job.id;
        st.awaitingInputJobID.clear();
        (void)d_.db->SaveChatState(st);
      }  // else the job stays unmarked and the sweep asks again
    }
    Release(chat);
    // The other links of the batch may all have settled while this one was running: they are
    // answered now rather than after the question is, or by a later sweep.
  }

  std::vector<store::Job> selected;
  {
    // Reading and marking under one lock: when two jobs of a batch settle together, only one
    // task finds them unmarked.
    MutexLock lock(notify_);
    auto batch = d_.db->JobsInBatch(job.batchID.empty() ? job.id : job.batchID);
    if (!batch || batch->empty()) return;
    for (const auto& j : *batch)
      if (j.state == jobs::State::Queued || j.state == jobs::State::Running) return;
    for (auto& j : *batch) {
      if (!AnsweredInBatch(j.state) || j.notified || j.connectorID != job.connectorID) continue;
      // A job whose mark cannot be stored is left to the sweep rather than answered twice.
      if (!d_.db->MarkNotified(j.id)) continue;
      j.notified = true;
      selected.push_back(std::move(j));
    }
  }
  if (selected.empty()) return;
  // The answer becomes the chat's last reply: the article it names (when it names just one) is
  // what the re-collect words mean from now on. Sent and noted under the chat's memory, like a
  // question, so the chat's next message sees the note.
  auto chat = Acquire(job.connectorID + "|" + job.chatID);
  {
    MutexLock state(chat->state);
    if (Reply(ctx, TmplBatch(selected), target)) {
      std::vector<std::string> named;
      for (const auto& j : selected)
        if (j.result)
          named.push_back(!j.result->duplicateOf.empty() ? j.result->duplicateOf : j.result->articleID);
      store::ChatState st = d_.db->GetChatState(job.connectorID, job.chatID);
      NameArticles(st, named);
      (void)d_.db->SaveChatState(st);
    } else {
      for (const auto& j : selected) (void)d_.db->ClearNotified(j.id);
    }
  }
  Release(chat);
}

void Router::Sweep() {
  if (!d_.db) return;
  auto jobs = d_.db->ListUnnotifiedJobs(Now() - kSweepWindow, kSweepBatch);
  if (!jobs) {
    log_.Warn("list unnotified jobs failed", {{"err", jobs.error()}});
    return;
  }
  for (const auto& job : *jobs) {
    if (baseCtx_.Done()) return;
    log_.Info("retrying job result reply",
              {{"job", job.id}, {"state", jobs::Text(job.state)}, {"connector", job.connectorID}});
    NotifyJob(job);
  }
}

void Router::SweepLoop() {
  WaitFunc wait =
      d_.wait ? d_.wait : [](const Context& ctx, std::chrono::seconds d) { return ctx.SleepFor(d); };
  std::chrono::seconds next = kFirstSweep;
  for (;;) {
    if (!wait(baseCtx_, next) || baseCtx_.Done()) return;
    (void)guard::Call("router sweep", [&] {
      Sweep();
      return Ok();
    });
    next = kSweepEvery;
  }
}

}  // namespace orvane::router
