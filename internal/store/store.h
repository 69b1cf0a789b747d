// The core's own SQLite database, "orvane.db": collection jobs, model usage, assistant
// conversations, the chat router's memory and the connectors' state and logs.
//
//   auto db = TRY(store::DB::Open(home / "orvane.db", log));
//   TRY(db->InsertJob(job));
//   if (TRY(db->ClaimJob(job.id))) Work(job);
//
// Every operation may be called from any thread. State changes that can race (claim, cancel,
// requeue) are single conditional updates; act on their true/false result, not on an earlier read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "jobs/jobs.h"
#include "logx/log.h"

namespace orvane::sqlitex {
class Pool;
}

namespace orvane::store {

// The one error of the store's own: a single-row lookup found no row.
inline constexpr ErrorKind ErrNotFound{"not found"};

// Current time as Unix seconds; every time the store stamps itself.
int64_t Now();

// ---- jobs ----

// A job's state, its steps and their states are the jobs vocabulary (jobs/jobs.h); the database
// holds their texts. A stored state or step this version does not know reads as described at
// DB::GetJob.

struct JobOptions {
  std::string category;
  bool force = false;
  std::string providedText;
  bool asNote = false;
  std::string noteTitle;
  std::string mergeInto;
  int64_t attempts = 0;  // times the job was put back after a crash
  // The digest of the article text a run was about to write (textutil::SHA1Hex of article.md
  // without its trailing line feeds); set just before the library write and cleared once the job
  // is done, so a run cut short there can tell its own article from another one.
  std::string writeDigest;
  bool operator==(const JobOptions&) const = default;
};

struct Step {
  jobs::Step name = jobs::Step::Normalize;
  jobs::StepState state = jobs::StepState::Running;
  int64_t ms = 0;
  std::string detail;
  bool operator==(const Step&) const = default;
};

struct JobResult {
  std::string articleID;
  int64_t seq = 0;
  std::string title;
  std::string author;
  std::string category;
  std::string categoryName;
  std::string directory;
  int64_t wordCount = 0;
  int64_t imageCount = 0;
  int64_t imagesFailed = 0;
  std::string oneLiner;
  std::vector<std::string> tags;
  std::string commit;
  bool pushed = false;
  std::vector<std::string> warnings;
  std::string duplicateOf;
  std::string summarizer;
  std::string classifier;
  // Where in the library's trash the version this job's write replaced went; empty when none.
  std::string replaced;
  bool operator==(const JobResult&) const = default;
};

struct DecisionOption {
  std::string id;
  std::string label;
  std::string action;
  bool needsInput = false;
  bool operator==(const DecisionOption&) const = default;
};

struct Decision {
  std::string kind;
  std::string prompt;
  std::vector<DecisionOption> options;
  std::string ref;
  bool operator==(const Decision&) const = default;
};

struct Job {
  std::string id;
  std::string kind = "collect";
  jobs::State state = jobs::State::Queued;
  std::string source;
  std::string batchID;
  std::string url;
  std::string text;
  JobOptions options;
  std::string connectorID;
  std::string chatID;
  std::string userID;
  std::string messageID;
  std::string replyRef;
  std::string title;
  std::vector<Step> steps;
  std::optional<JobResult> result;
  std::optional<Decision> decision;
  std::string error;
  int64_t tokensIn = 0;
  int64_t tokensOut = 0;
  bool notified = false;
  int64_t createdAt = 0;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  bool operator==(const Job&) const = default;
};

struct RecoverCounts {
  int64_t requeued = 0;
  int64_t interrupted = 0;  // the crashed ones included
  int64_t crashed = 0;
};

// The error of a job that was running when the core died of a fatal signal.
inline constexpr std::string_view kCrashedError =
    "处理这个任务时核心崩溃了，为免再次崩溃没有自动重试；需要时请手动重试";
// The error of a job whose run was cut short twice (the core was killed or the power went), or
// three times when its runs had reached the library write.
inline constexpr std::string_view kInterruptedError =
    "处理中途被打断了两次（程序被结束或断电），没有再自动重试；需要时请手动重试";

// ---- usage ----

struct UsageEvent {
  int64_t id = 0;    // assigned by the database
  int64_t time = 0;  // Unix seconds; 0 means now
  std::string role;
  std::string provider;
  std::string model;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  std::string jobID;
  std::string convID;
  int64_t ms = 0;
  bool ok = true;
  std::string error;
};

struct UsageTotals {
  int64_t calls = 0;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  int64_t failed = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct UsageBucket {
  std::string key;
  int64_t calls = 0;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  bool operator==(const UsageBucket&) const = default;
};

// What collection jobs cost, read from the store's own history of ended collect jobs: deleting or
// clearing job records leaves it unchanged.
struct JobUsage {
  int64_t collected = 0;
  int64_t tokensIn = 0;
  int64_t tokensOut = 0;
  double avgPerJob = 0;
  int64_t zeroTokenJobs = 0;
  int64_t duplicateJobs = 0;
  bool operator==(const JobUsage&) const = default;
};

struct UsageSummary {
  UsageTotals totals;
  std::vector<UsageBucket> byDay;
  std::vector<UsageBucket> byRole;
  std::vector<UsageBucket> byModel;
  JobUsage jobs;
};

// ---- conversations, chat memory, connectors ----

struct Conversation {
  std::string id;
  std::string title;
  std::string origin = "app";  // "app", "connector" or "health"
  std::string connectorID;
  std::string chatID;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  bool operator==(const Conversation&) const = default;
};

struct Message {
  int64_t id = 0;  // assigned by the database
  std::string convID;
  std::string role;
  std::string content;
  std::string toolCalls;  // the assistant's JSON list of tool calls, empty when none
  std::string toolCallID;
  std::string name;
  int64_t tokens = 0;
  int64_t createdAt = 0;
  bool operator==(const Message&) const = default;
};

struct ChatState {
  std::string connectorID;
  std::string chatID;
  std::string lastTextHash;
  int64_t lastTextAt = 0;
  std::string lastReplyKind;
  std::string lastJobID;
  int64_t repeatCount = 0;
  std::string pendingJobID;
  std::string awaitingInputJobID;
  int64_t updatedAt = 0;
  bool operator==(const ChatState&) const = default;
};

struct ConnectorLog {
  int64_t id = 0;
  std::string connectorID;
  int64_t ts = 0;
  std::string direction;  // "in", "out" or "sys"
  std::string chatID;
  std::string summary;
};

// ---- pruning ----

// Cut-offs are Unix seconds and counts are rows to keep; 0 or less switches a step off.
struct PruneLimits {
  int64_t jobsBefore = 0;           // settled jobs created before
  int64_t usageBefore = 0;          // usage events and collection history before
  int64_t seenBefore = 0;           // seen chat messages before
  int64_t connectorConvBefore = 0;  // "connector" conversations last updated before
  int64_t healthConvBefore = 0;     // "health" conversations last updated before
  int64_t messagesPerConnectorConv = 0;
  int64_t logRowsPerConnector = 0;
  // A flood of chats leaves one memory row and one conversation per chat; these bound them. Chat
  // memory that waits for a decision or a text is kept whatever its age or rank.
  int64_t chatStateBefore = 0;             // chat memory last updated before
  int64_t chatStatesPerConnector = 0;      // newest chat memories kept per connector
  int64_t connectorConvsPerConnector = 0;  // newest "connector" conversations kept per connector
};

class DB {
 public:
  // Opens (creating when missing) and migrates the database. A relative path is taken
  // relative to the working folder.
  static Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path, logx::Log log = {});
  ~DB();

  // Closes the connections; every later operation fails.
  void Close();

  // Removes old rows as the limits say and returns how many went. Never fails: a step that
  // cannot run is skipped.
  int64_t Prune(const PruneLimits& limits);

  // Jobs.
  Status InsertJob(Job& job);  // stamps createdAt when it is 0
  Status UpdateJob(const Job& job);
  // A row whose state this version does not know reads as failed (and is logged), so it is
  // settled and can be retried or removed; a step with an unknown name or state is left out.
  Result<Job> GetJob(std::string_view id);
  // Newest first. limit outside 1..500 means 100; no states, before 0 and empty texts add no
  // condition.
  Result<std::vector<Job>> ListJobs(const std::vector<jobs::State>& states, int64_t limit, int64_t before,
                                    std::string_view batchID, std::string_view search);
  Result<Job> NextQueuedJob();
  Result<bool> ClaimJob(std::string_view id);
  Result<bool> CancelPendingJob(std::string_view id);
  Status MarkNotified(std::string_view id);
  Status ClearNotified(std::string_view id);
  Result<std::vector<Job>> ListUnnotifiedJobs(int64_t since, int64_t limit);
  // Puts jobs left running by a crash back in the queue once; a second crash interrupts them.
  // Jobs named in `crashed` (running when the core died of a fatal signal) are interrupted at
  // once with kCrashedError. On an error the counts hold what was done before it.
  Status RecoverRunningJobs(RecoverCounts& counts, const std::vector<std::string>& crashed = {});
  // Puts a job the core's own stop cut short back in the queue, its attempts unchanged.
  Status RequeueStoppedJob(std::string_view id);
  Result<std::vector<Job>> JobsInBatch(std::string_view batchID);
  // The results of the jobs done whose category the given classifier chose.
  Result<std::vector<JobResult>> ResultsClassifiedBy(std::string_view classifier);
  // Rows in an unknown state count as failed, as they read.
  Result<std::map<jobs::State, int64_t>> CountJobsByState();
  Status DeleteJob(std::string_view id);
  Result<int64_t> ClearFinishedJobs();

  // Usage.
  Status AddUsage(const UsageEvent& event);
  Result<UsageSummary> Usage(int64_t since);

  // Conversations and messages.
  Status CreateConversation(Conversation& conv);
  Result<Conversation> GetConversation(std::string_view id);
  Result<Conversation> FindChatConversation(std::string_view connectorID, std::string_view chatID);
  Result<std::vector<Conversation>> ListConversations(std::string_view origin, int64_t limit);
  Status RenameConversation(std::string_view id, std::string_view title);
  Status TouchConversation(std::string_view id);
  Status DeleteConversation(std::string_view id);
  Status AddMessage(Message& msg);
  int64_t CountUserMessages(std::string_view convID);
  // Ascending by id; with a limit above 0, the newest that many.
  Result<std::vector<Message>> ListMessages(std::string_view convID, int64_t limit);

  // Chat router memory and incoming message de-duplication.
  ChatState GetChatState(std::string_view connectorID, std::string_view chatID);
  Status SaveChatState(const ChatState& state);
  Result<bool> MarkSeen(std::string_view connectorID, std::string_view msgID);

  // Connector key/value state and message log.
  std::string ConnectorStateGet(std::string_view connectorID, std::string_view key);
  Status ConnectorStateSet(std::string_view connectorID, std::string_view key, std::string_view value);
  Status ConnectorStateClear(std::string_view connectorID);
  void AddConnectorLog(std::string_view connectorID, std::string_view direction, std::string_view chatID,
                       std::string_view summary);
  Result<std::vector<ConnectorLog>> ListConnectorLogs(std::string_view connectorID, int64_t limit);

 private:
  DB(std::unique_ptr<sqlitex::Pool> pool, logx::Log log);
  Status Migrate();

  std::unique_ptr<sqlitex::Pool> pool_;
  logx::Log log_;
  Mutex logMu_;
  std::map<std::string, int64_t, std::less<>> logN_
      GUARDED_BY(logMu_);  // log rows inserted per connector this run
};

}  // namespace orvane::store
