// The message router: every chat message a connector accepted arrives at Handle. Messages seen
// before are dropped; each chat has its own queue whose messages are handled one after another
// by fixed rules (an open decision, awaited text, re-collect words, commands, links, long text
// as a note, the assistant). When a job that came from a chat settles, the router answers in
// that chat; a periodic sweep answers what a failed send or a restart left unanswered.
//
//   router::Router r({.db = db, .lib = currentLibrary, .col = collector, .cfg = cfg,
//                     .log = log, .send = [&](auto&&... a) { return conn.Send(a...); }});
//   conn.SetSink([&](const router::Inbound& m) { r.Handle(m); });
//   ...  collector settle hook: r.OnJobSettled(job)  ...
//   r.Close();
//
// What the router needs of the collector, the library, the assistant and the model client is
// kept to the small interfaces below, so the core hands in the real pieces and tests fakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "library/library.h"
#include "logx/log.h"
#include "router/inbound.h"
#include "router/templates.h"
#include "store/store.h"

namespace orvane::config {
class Manager;
}

namespace orvane::router {

// A chat link or text as the collector takes it.
struct SubmitRequest {
  std::string url;
  std::string text;
  std::string source;
  std::string batchID;
  std::string connectorID, chatID, userID, messageID, replyRef;
  store::JobOptions options;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<store::Job> Submit(const SubmitRequest& req) = 0;
  virtual Status Cancel(std::string_view jobID) = 0;
  virtual Result<store::Job> Decide(std::string_view jobID, std::string_view optionID,
                                    std::string_view content) = 0;
  virtual Result<RecheckReport> Recheck(const Context& ctx, std::string_view articleID, bool online) = 0;
};

// The parts of the library's git state the status answer shows.
struct GitInfo {
  bool enabled = false;
  bool isRepo = false;
  std::string branch;
  int ahead = 0;
  int behind = 0;
  int dirty = 0;
  std::string push;  // the push worker's state as text: "idle", "ok", "failed", ...
};

// The attached note library.
class Library {
 public:
  virtual ~Library() = default;
  virtual Result<library::ArticleRef> Get(std::string_view id) = 0;
  virtual Result<library::ArticleRef> GetBySeq(int64_t seq) = 0;
  virtual std::optional<library::ArticleRef> LookupURL(std::string_view link) = 0;
  // The newest articles (highest sequence number first).
  virtual Result<std::vector<library::ArticleRef>> Recent(int limit) = 0;
  // Stops once ctx is done; refuses an over-long query (library::ErrQueryTooLong).
  virtual Result<std::vector<library::SearchHit>> Search(const Context& ctx, std::string_view query,
                                                         int limit) = 0;
  virtual Result<library::Stats> Stats() = 0;
  virtual Result<std::vector<library::Category>> Categories() = 0;
  // The article's summary.md text.
  virtual Result<std::string> SummaryMD(std::string_view id) = 0;
  // Moves the article to the library's trash.
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  // Puts back the version a replacement moved to the trash (the job result's "replaced") in place
  // of the article that replaced it; library::ErrNotFound when that version is no longer there.
  virtual Result<library::ArticleRef> RestoreReplaced(const Context& ctx, std::string_view id,
                                                      std::string_view replaced) = 0;
  virtual std::string Root() = 0;
  virtual GitInfo Git(const Context& ctx) = 0;
};

// One assistant turn for a chat: the conversation stored for the connector and chat continues.
struct ChatRequest {
  std::string conversationID;
  std::string message;
  std::string title;
  std::string origin;
  std::string connectorID;
  std::string chatID;
  int stepLimit = 0;  // 0: the assistant's default
};

// The assistant, for free text that no other rule takes; returns the final answer text.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::string> Chat(const Context& ctx, const ChatRequest& req) = 0;
};

// Whether a model role resolves to a configured provider and model.
class Models {
 public:
  virtual ~Models() = default;
  virtual bool Configured(std::string_view role) const = 0;
};

using SendFunc =
    std::function<Status(const Context& ctx, std::string_view connectorID, std::string_view chatID,
                         std::string_view replyRef, std::string_view text)>;
// How the sweep waits: true when the whole time passed, false when ctx ended first.
using WaitFunc = std::function<bool(const Context& ctx, std::chrono::seconds d)>;

struct Deps {
  store::DB* db = nullptr;
  std::function<std::shared_ptr<Library>()> lib;  // asked anew on every use; null: no library
  std::shared_ptr<Collector> col;
  std::shared_ptr<Agent> agent;    // may be absent
  std::shared_ptr<Models> models;  // the assistant's model client; may be absent
  config::Manager* cfg = nullptr;  // absent: the default settings
  std::optional<logx::Log> log;    // the default log when absent
  SendFunc send;                   // absent: nothing is ever sent
  std::function<int64_t()> now;    // Unix seconds; the system clock when absent
  WaitFunc wait;                   // real sleeping when absent
};

class Router {
 public:
  // Starts the sweep task.
  explicit Router(Deps deps);
  // Closes, then waits for the chat and reply tasks still winding down.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Cancels every running and future piece of work and waits for the sweep task to end.
  void Close();

  // The connectors' sink: records and queues the message; never handles it on the caller's task.
  void Handle(const Inbound& msg);
  // The collector's settle hook; answers on a task of its own.
  void OnJobSettled(const store::Job& job);

  // Waits until no chat is being drained and no job answer is in flight; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The worker threads running now (at most a fixed number, none when idle).
  int Workers();

  // One pass of the retry sweep, on the caller's task.
  void Sweep();

 private:
  struct ChatQ {
    std::string key;
    int users = 0;  // under the router's mu_
    Mutex mu;
    std::deque<Inbound> q GUARDED_BY(mu);
    bool running GUARDED_BY(mu) = false;
    Mutex state;  // one message (or one decision mark) at a time
  };

  // The chat's memory keeps the article its last reply named behind the reply kind, after a colon
  // ("duplicate:<article id>", "recheck:<article id>"): the re-collect words act on that article.
  // A reply that named several articles leaves kSeveral there, and the words then ask which one.
  // A reply that names no article leaves the kind alone.
  static constexpr std::string_view kSeveral = "*";
  static std::string_view ReplyKind(const store::ChatState& st);
  static std::string_view NamedArticle(const store::ChatState& st);
  static void NameArticle(store::ChatState& st, std::string_view articleID);
  // Names what a reply listed: the one article, kSeveral, or nothing.
  static void NameArticles(store::ChatState& st, const std::vector<std::string>& articleIDs);

  std::shared_ptr<ChatQ> Acquire(const std::string& key) EXCLUDES(mu_);
  void Release(const std::shared_ptr<ChatQ>& chat) EXCLUDES(mu_);
  void ReapLocked(const std::shared_ptr<ChatQ>& chat) REQUIRES(mu_);
  void Drain(const std::shared_ptr<ChatQ>& chat);
  void HandleOne(const std::shared_ptr<ChatQ>& chat, const Inbound& msg);
  void Process(const Context& ctx, const Inbound& msg);
  bool Reply(const Context& ctx, std::string_view text, const Inbound& target);
  void Chat(const Context& ctx, const std::string& text, const Inbound& msg);
  bool AssistantReady() const;

  // Decisions and awaited text.
  bool HandlePending(const Context& ctx, store::ChatState& st, const std::string& text,
                     const std::vector<std::string>& links, const Inbound& msg);
  bool HandleAwaiting(const Context& ctx, store::ChatState& st, const std::string& text,
                      const std::vector<std::string>& links, const Inbound& msg);

  // Links, notes, repeats.
  void CollectUrLs(const Context& ctx, store::ChatState& st, const std::string& text,
                   std::vector<std::string> links, const Inbound& msg);
  void CollectText(const Context& ctx, store::ChatState& st, const std::string& text, const Inbound& msg);
  void Recollect(const Context& ctx, store::ChatState& st, const Inbound& msg);
  // The re-collect words after a reply that named one article: they act on that article.
  void RecollectArticle(const Context& ctx, store::ChatState& st, std::string articleID, const Inbound& msg);
  std::optional<store::Job> Repeated(const store::ChatState& st, const std::string& hash);

  // Commands.
  void Command(const Context& ctx, store::ChatState& st, const std::string& name, const std::string& args,
               const Inbound& msg);
  Result<library::ArticleRef> Resolve(Library& lib, std::string_view ref);
  void Undo(const Context& ctx, Library& lib, const Inbound& msg);
  Result<std::string> StatusText(const Context& ctx, const std::shared_ptr<Library>& lib);

  // Job results.
  void NotifyJob(const store::Job& job);
  void SweepLoop();

  std::shared_ptr<Library> Lib() const { return d_.lib ? d_.lib() : nullptr; }
  int64_t Now() const;
  int64_t RepeatWindowHours() const;
  bool AckOnReceive() const;
  void StartTask(std::function<void()> fn);
  void Work();

  Deps d_;
  logx::Log log_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<ChatQ>> chats_ GUARDED_BY(mu_);
  Mutex notify_;
  std::set<std::string> notifying_ GUARDED_BY(notify_);
  Context baseCtx_;
  std::once_flag closeOnce_;

  Mutex tasksMu_;
  std::condition_variable_any tasksCv_;
  int tasks_ GUARDED_BY(tasksMu_) = 0;  // queued or running
  int workers_ GUARDED_BY(tasksMu_) = 0;
  std::deque<std::function<void()>> ready_ GUARDED_BY(tasksMu_);
  std::thread sweeper_;
};

// The answer to /help.
std::string_view HelpText();

// The short summary of a message for the connector's log: "收到 %d 条链接", "命令 /x", "文本 %d 字".
std::string Describe(const Inbound& msg);

}  // namespace orvane::router
