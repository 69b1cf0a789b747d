/*
 * Opens the store's database, brings its schema up to date and deletes old rows on request. Open
 * resolves the path, creates the file, builds the connection pool and runs Migrate before it hands
 * the object out, so the other methods can count on the current tables. The schema version lives
 * in the database itself as user_version and says which migration steps are still to run. Prune
 * takes its limits from the caller and works through the tables on one leased connection.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "sqlitex/sqlitex.h"
#include "store/sql_states.h"
#include "store/store.h"

namespace orvane::store {
namespace {

// Collection jobs that ended with an article (or as a duplicate of one), kept apart from the job
// records so that clearing finished jobs leaves the usage figures as they were. The jobs table
// feeds it through triggers, so no writer of jobs can forget it; a job taken back out of those
// states (collected again) leaves it until it ends again.
std::string CollectHistoryMigration() {
  // The list is written into the triggers as plain text, so a database keeps the states it was
  // migrated with; changing them later takes a new migration step that recreates the triggers.
  const std::string ended = SQLStates({jobs::State::Done, jobs::State::Duplicate});
  // The first INSERT takes in jobs that ended before the triggers existed. The update trigger
  // removes the row when a job leaves the ended states and writes it anew when it is in one, so
  // late token counts also arrive. Deleting a job has no trigger, and its history row stays. The
  // text passes through fmt, so any literal brace added to it must be doubled.
  return fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS collect_history (
  job_id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_collect_history_created ON collect_history(created_at);
INSERT OR REPLACE INTO collect_history (job_id, created_at, state, tokens_in, tokens_out)
  SELECT id, created_at, state, tokens_in, tokens_out FROM jobs WHERE kind='collect' AND state IN {0};
CREATE TRIGGER IF NOT EXISTS jobs_collect_history_insert AFTER INSERT ON jobs
  WHEN NEW.kind='collect' AND NEW.state IN {0}
BEGIN
  INSERT OR REPLACE INTO collect_history (job_id, created_at, state, tokens_in, tokens_out)
    VALUES (NEW.id, NEW.created_at, NEW.state, NEW.tokens_in, NEW.tokens_out);
END;
CREATE TRIGGER IF NOT EXISTS jobs_collect_history_update AFTER UPDATE OF state, tokens_in, tokens_out ON jobs
  WHEN NEW.kind='collect'
BEGIN
  DELETE FROM collect_history WHERE job_id=NEW.id AND NEW.state NOT IN {0};
  INSERT OR REPLACE INTO collect_history (job_id, created_at, state, tokens_in, tokens_out)
    SELECT NEW.id, NEW.created_at, NEW.state, NEW.tokens_in, NEW.tokens_out WHERE NEW.state IN {0};
END;
)sql",
                     ended);
}

// Each step upgrades the schema by one "user_version"; step i+1 runs on a database at i.
const std::string kMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'collect',
  state TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  options_json TEXT NOT NULL DEFAULT '{}',
  connector_id TEXT NOT NULL DEFAULT '',
  chat_id TEXT NOT NULL DEFAULT '',
  user_id TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  reply_ref TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  steps_json TEXT NOT NULL DEFAULT '[]',
  result_json TEXT NOT NULL DEFAULT '',
  decision_json TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  notified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER NOT NULL DEFAULT 0,
  finished_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_batch ON jobs(batch_id);
CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs(created_at DESC);

CREATE TABLE IF NOT EXISTS usage_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  job_id TEXT NOT NULL DEFAULT '',
  conv_id TEXT NOT NULL DEFAULT '',
  ms INTEGER NOT NULL DEFAULT 0,
  ok INTEGER NOT NULL DEFAULT 1,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_usage_ts ON usage_events(ts);

CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'app',
  connector_id TEXT NOT NULL DEFAULT '',
  chat_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conv_chat ON conversations(connector_id, chat_id);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conv_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  tool_calls_json TEXT NOT NULL DEFAULT '',
  tool_call_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  tokens INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conv_id, id);

CREATE TABLE IF NOT EXISTS chat_state (
  connector_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  last_text_hash TEXT NOT NULL DEFAULT '',
  last_text_at INTEGER NOT NULL DEFAULT 0,
  last_reply_kind TEXT NOT NULL DEFAULT '',
  last_job_id TEXT NOT NULL DEFAULT '',
  repeat_count INTEGER NOT NULL DEFAULT 0,
  pending_job_id TEXT NOT NULL DEFAULT '',
  awaiting_input_job_id TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (connector_id, chat_id)
);

CREATE TABLE IF NOT EXISTS seen_messages (
  connector_id TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY (connector_id, msg_id)
);
CREATE INDEX IF NOT EXISTS idx_seen_ts ON seen_messages(ts);

CREATE TABLE IF NOT EXISTS connector_state (
  connector_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (connector_id, key)
);

CREATE TABLE IF NOT EXISTS connector_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  connector_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  direction TEXT NOT NULL,
  chat_id TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_connlog ON connector_log(connector_id, id);

CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
)sql",
    "CREATE INDEX IF NOT EXISTS idx_jobs_url ON jobs(url)",
    "CREATE INDEX IF NOT EXISTS idx_jobs_unnotified ON jobs(created_at) WHERE notified=0 AND "
    "connector_id<>''",
    CollectHistoryMigration(),
};
// Follows from the array, so appending a step raises the version by itself. Steps must not be
// reordered or removed: a database at version 2 goes on with kMigrations[2], whatever stands
// there.
constexpr int kSchemaVersion = std::size(kMigrations);

// These go into the address, so the pool runs them on each connection it opens; busy_timeout and
// foreign_keys are settings of a connection and would otherwise be missing on later ones. A
// blocked writer waits up to 5,000 ms before it gives up. With WAL, NORMAL spares a sync at each
// commit, at the price that a power cut may lose the latest ones. The log size limit is 32 MiB.
const std::vector<std::string> kPragmas = {
    "journal_mode(WAL)",   "busy_timeout(5000)",           "foreign_keys(1)",
    "synchronous(NORMAL)", "journal_size_limit(33554432)",
};
constexpr int kMaxConnections = 4;

// A newly created database reports 0, which makes Migrate run all the steps.
Result<int64_t> UserVersion(sqlitex::Conn& conn) {
  auto st = TRY(conn.Query("PRAGMA user_version"));
  if (!TRY(st.Step())) return 0;
  return st.Int(0);
}

}  // namespace

// Whole seconds since the Unix epoch, so events close together often share a time, and queries
// that need a firm order add a second sort key. The system clock can also be set back.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DB::DB(std::unique_ptr<sqlitex::Pool> pool, logx::Log log) : pool_(std::move(pool)), log_(std::move(log)) {}

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::Open(const std::filesystem::path& path, logx::Log log) {
  // The address always names an absolute path, so a relative one must be resolved here or it
  // would land under the file-system root.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return Fail("resolve {}: {}", path.string(), ec.message());
  // Made here, owner-only, before SQLite would create it with its default mode: the store
  // holds the user's conversations and job inputs. SQLite gives its side files the same mode.
  if (int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // The create above fails without harm when the file exists, and that file keeps its mode. Its
  // result is not checked: if the path is unusable, opening the pool reports it.
  auto pool = TRY(sqlitex::Pool::Open(sqlitex::DSN(absolute.string(), kPragmas), kMaxConnections));
  std::unique_ptr<DB> db(new DB(std::move(pool), std::move(log)));
  // On failure the store is closed and not returned. Steps that were already committed stay, so
  // the next Open resumes at the one that failed.
  if (auto st = db->Migrate(); !st) {
    db->Close();
    return WrapFail(st.error(), "migrate");
  }
  return db;
}

// pool_ is kept after closing, so a later call gets an error from Acquire instead of meeting a
// null pointer.
void DB::Close() {
  if (pool_) pool_->Close();
}

Status DB::Migrate() {
  auto conn = TRY(pool_->Acquire());
  int64_t version = TRY(UserVersion(*conn));
  int64_t from = version;
  // At version 1 the loop runs kMigrations[1] and records 2, and so on to the end. A database at
  // kSchemaVersion or above is left as it is.
  for (; version < kSchemaVersion; ++version) {
    int step = static_cast<int>(version) + 1;
    // The schema change and the new version number share one transaction, since user_version is
    // rolled back like any other data. An interruption therefore leaves either both or neither,
    // and no step is recorded without its tables.
    auto tx = TRY(sqlitex::Tx::Begin(*conn));
    TRY_WRAP(conn->Exec(kMigrations[version]), "migration v{}", step);
    TRY(conn->Exec(fmt::format("PRAGMA user_version = {}", step)));
    TRY(tx.Commit());
  }
  if (version != from) log_.Info("job store schema upgraded", {{"from", from}, {"to", version}});
  return Ok();
}

// A limit of zero or less turns its step off. The steps do not share a transaction: each statement
// commits alone, and one that fails is skipped while the rest go on. The result is the total of
// rows deleted across all tables, or 0 if no connection could be had.
int64_t DB::Prune(const PruneLimits& limits) {
  auto lease = pool_->Acquire();
  if (!lease) return 0;
  sqlitex::Conn& conn = **lease;
  int64_t removed = 0;
  auto run = [&](std::string_view sql, auto... args) {
    if (auto n = conn.Run(sql, args...)) removed += *n;
  };
  // IDs listed by a query; a list that cannot be read skips its step.
  auto ids = [&](std::string_view sql) {
    // The list is read to its end before the caller deletes anything, so no query is left open on
    // the connection over the very rows being removed.
    std::vector<std::string> out;
    auto st = conn.Query(sql);
    if (!st) return out;
    for (auto row = st->Step(); row && *row; row = st->Step()) out.push_back(st->Text(0));
    return out;
  };
  // Messages go first, because they are found through the conversations that the second statement
  // deletes.
  auto pruneConversations = [&](std::string_view origin, int64_t before) {
    if (before <= 0) return;
    run("DELETE FROM messages WHERE conv_id IN (SELECT id FROM conversations WHERE origin=? AND "
        "updated_at<?)",
        origin, before);
    run("DELETE FROM conversations WHERE origin=? AND updated_at<?", origin, before);
  };

  // Age alone is not enough: a job outside the settled states stays, however old. The usage
  // history of a deleted job remains until its own limit below.
  if (limits.jobsBefore > 0) {
    run("DELETE FROM jobs WHERE created_at<? AND state IN " + SQLSettledStates(), limits.jobsBefore);
  }
  // Token events and collection history share one limit, so the usage figures reach equally far
  // back in both.
  if (limits.usageBefore > 0) {
    run("DELETE FROM usage_events WHERE ts<?", limits.usageBefore);
    run("DELETE FROM collect_history WHERE created_at<?", limits.usageBefore);
  }
  // Once its row is gone, MarkSeen takes the same message for new, so the limit must reach further
  // back than a message can be delivered again.
  if (limits.seenBefore > 0) run("DELETE FROM seen_messages WHERE ts<?", limits.seenBefore);
  pruneConversations("connector", limits.connectorConvBefore);
  pruneConversations("health", limits.healthConvBefore);
  // The offset finds the oldest message to keep. With ids 1 to 5 and a limit of 3, offset 2 gives
  // id 3, so 1 and 2 go. A conversation with fewer messages yields NULL and loses none.
  if (limits.messagesPerConnectorConv > 0) {
    for (const auto& conv : ids("SELECT id FROM conversations WHERE origin='connector'")) {
      run("DELETE FROM messages WHERE conv_id=?1 AND id<"
          "(SELECT id FROM messages WHERE conv_id=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
          conv, limits.messagesPerConnectorConv - 1);
    }
  }
  // The same cut as in AddConnectorLog, which trims on some inserts only; this one also reaches
  // connectors that no longer log anything.
  if (limits.logRowsPerConnector > 0) {
    for (const auto& connector : ids("SELECT DISTINCT connector_id FROM connector_log")) {
      run("DELETE FROM connector_log WHERE connector_id=?1 AND id<"
          "(SELECT id FROM connector_log WHERE connector_id=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
          connector, limits.logRowsPerConnector - 1);
    }
  }
  // A chat that waits for a job or for an answer must keep its state, or the link to that job
  // would be lost. Both chat state steps use this condition.
  constexpr std::string_view kIdleChat = "pending_job_id='' AND awaiting_input_job_id=''";
  if (limits.chatStateBefore > 0) {
    run(fmt::format("DELETE FROM chat_state WHERE updated_at<? AND {}", kIdleChat), limits.chatStateBefore);
  }
  // Waiting chats take up places in the ranking but are not deleted, so more than the limit may
  // remain. With a limit of 2 and, from the newest, waiting, idle, waiting, idle, just the last
  // one goes and three stay. The rowid settles equal times.
  if (limits.chatStatesPerConnector > 0) {
    for (const auto& connector : ids("SELECT DISTINCT connector_id FROM chat_state")) {
      run(fmt::format("DELETE FROM chat_state WHERE connector_id=?1 AND {} AND rowid NOT IN "
                      "(SELECT rowid FROM chat_state WHERE connector_id=?1 ORDER BY updated_at DESC, rowid "
                      "DESC LIMIT ?2)",
                      kIdleChat),
          connector, limits.chatStatesPerConnector);
    }
  }
  if (limits.connectorConvsPerConnector > 0) {
    // Selects the conversations beyond the newest ones of a connector. It runs twice, once to find
    // the messages and once for the conversations themselves, and must pick the same rows both
    // times; ending the order with the unique id makes sure of that when times are equal.
    constexpr std::string_view kOlder =
        "SELECT id FROM conversations WHERE origin='connector' AND connector_id=?1 AND id NOT IN "
        "(SELECT id FROM conversations WHERE origin='connector' AND connector_id=?1 "
        "ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT ?2)";
    for (const auto& connector :
         ids("SELECT DISTINCT connector_id FROM conversations WHERE origin='connector'")) {
      // Has to come before the next statement, after which these messages could no longer be
      // found.
      run(fmt::format("DELETE FROM messages WHERE conv_id IN ({})", kOlder), connector,
          limits.connectorConvsPerConnector);
      run(fmt::format("DELETE FROM conversations WHERE id IN ({})", kOlder), connector,
          limits.connectorConvsPerConnector);
    }
  }
  (void)conn.Exec("PRAGMA optimize");
  (void)conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return removed;
}

}  // namespace orvane::store
