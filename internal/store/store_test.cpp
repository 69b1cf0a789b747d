/*
 * Runs the store against real SQLite files to check opening, schema migration, pruning, index use
 * and usage figures. Most tests act through the store and look at the result through the fixture's
 * raw connection, or plant rows through that connection which the store then has to handle. Tests
 * of opening make their own temporary folder, and migration tests close the fixture's store and
 * open the same path again. Expected counts are worked out from the planted rows, so a change to
 * the schema, the job states or the planted data has to be carried into them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "store/store_fixture.h"

namespace orvane::store {
namespace {

namespace fs = std::filesystem;
using jobs::State;

constexpr int64_t kDay = 86400;

// Names come back sorted, and SQLite's internal objects, such as its automatic indexes, are
// filtered out. A failing query or step just ends the loop, so an error shows up as a list that is
// too short.
std::vector<std::string> Names(sqlitex::Conn& conn, std::string_view type) {
  std::vector<std::string> names;
  auto st = conn.Query(
      "SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%' ORDER BY name", type);
  while (st && st->Step().value_or(false)) names.push_back(st->Text(0));
  return names;
}

TEST_F(StoreTest, NewFileGetsTheWholeSchemaAndTheConnectionPragmas) {
  // Both lists are compared whole and in name order, so a table or index added to the schema must
  // be added here at its sorted place.
  EXPECT_EQ(Names(*raw_, "table"), (std::vector<std::string>{"chat_state", "collect_history", "connector_log",
                                                             "connector_state", "conversations", "jobs", "kv",
                                                             "messages", "seen_messages", "usage_events"}));
  EXPECT_EQ(
      Names(*raw_, "index"),
      (std::vector<std::string>{"idx_collect_history_created", "idx_connlog", "idx_conv_chat",
                                "idx_jobs_batch", "idx_jobs_created", "idx_jobs_state", "idx_jobs_unnotified",
                                "idx_jobs_url", "idx_messages_conv", "idx_seen_ts", "idx_usage_ts"}));
  // The version reached after the last migration; OlderSchemaMigratesAndKeepsItsRows expects the
  // same number, so a new migration changes both.
  EXPECT_EQ(Count("PRAGMA user_version"), 4);
  // WAL mode is recorded in the database file itself, which is why the raw connection can see what
  // the store set on its own connections.
  auto mode = raw_->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->Step().value());
  EXPECT_EQ(mode->Text(0), "wal");
}

TEST(StoreOpenTest, RelativePathGivesADatabaseInsideTheFolder) {
  std::string tmpl = (fs::temp_directory_path() / "store-rel-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::create_directories(dir / "data");
  fs::path before = fs::current_path();
  fs::current_path(dir);
  auto db = DB::Open("data/orvane.db");
  // The working folder belongs to the whole process. It is put back before the assertion, because
  // a failing ASSERT returns at once and would leave later tests running in the temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(fs::exists(dir / "data" / "orvane.db"));
  db->reset();
  fs::remove_all(dir);
}

TEST(StoreOpenTest, FailuresSayWhere) {
  std::string tmpl = (fs::temp_directory_path() / "store-bad-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  // Open creates a missing file but not the folder above it.
  EXPECT_FALSE(DB::Open(dir / "missing" / "orvane.db"));

  // The file needs content: SQLite takes an empty file for a new, empty database and would open it
  // without complaint.
  ASSERT_TRUE(WriteFileAtomic(dir / "junk.db", std::string(4096, 'x')));
  auto junk = DB::Open(dir / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().Text().find("file is not a database"), std::string::npos) << junk.error().Text();
  fs::remove_all(dir);
}

// The store keeps the user's conversations and job inputs: it and its side files are the owner's
// alone even when the process umask and the folder would let others read them.
TEST(StoreOpenTest, NewFilesAreOwnerOnlyWhateverTheUmask) {
  std::string tmpl = (fs::temp_directory_path() / "store-mode-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  // mkdtemp makes the folder 0700, which would hide wrong file modes behind it. With 0755 here and
  // umask 022, a file created with mode 0666 would end up 0644, readable by others.
  fs::permissions(dir, fs::perms(0755));
  mode_t old = ::umask(022);
  auto db = DB::Open(dir / "orvane.db");
  ::umask(old);
  ASSERT_TRUE(db) << db.error().Text();
  int checked = 0;
  // Done while the store is open, since SQLite removes the WAL side files when the last connection
  // closes.
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto others = entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all);
    EXPECT_EQ(others, fs::perms::none) << entry.path();
    ++checked;
  }
  // Keeps the test from passing on an empty folder, where the loop would check nothing.
  EXPECT_GE(checked, 1);
  db->reset();
  fs::remove_all(dir);
}

TEST_F(StoreTest, OlderSchemaMigratesAndKeepsItsRows) {
  // Both connections must be closed before the file is removed. The last one to close also clears
  // away the side files, so the rebuilt database does not start beside an old WAL.
  db_.reset();
  raw_.reset();
  fs::remove(Path());
  // Builds the old database from an SQL script, so the test needs the sqlite3 command on the PATH;
  // a nonzero exit status fails the assertion below.
  std::string cmd = fmt::format("sqlite3 '{}' < '{}/internal/store/testdata/orvane_v1.sql'", Path().string(),
                                ORVANE_SOURCE_DIR);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto db = DB::Open(Path());
  ASSERT_TRUE(db) << db.error().Text();
  // Count dereferences raw_, which was reset above, so it has to be connected to the new file
  // before the first check.
  auto raw = sqlitex::Conn::Open(sqlitex::DSN(Path().string(), {}));
  ASSERT_TRUE(raw);
  raw_.emplace(std::move(*raw));
  EXPECT_EQ(Count("PRAGMA user_version"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_jobs_url','idx_jobs_unnotified')"),
            2);

  auto job = (*db)->GetJob("01OLDJOB");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->title, "旧文章");
  EXPECT_EQ(job->steps, (std::vector<Step>{{jobs::Step::Fetch, jobs::StepState::Ok, 12, ""}}));
  ASSERT_TRUE(job->result);
  EXPECT_EQ(job->result->seq, 3);
  EXPECT_TRUE(job->result->tags.empty());
  auto unnotified = (*db)->ListUnnotifiedJobs(0, 10);  // needs the index added by the migration
  ASSERT_TRUE(unnotified) << unnotified.error().Text();
  EXPECT_EQ(unnotified->size(), 1u);
  EXPECT_EQ((*db)->Usage(0)->totals.promptTokens, 42);
  EXPECT_EQ((*db)->Usage(0)->jobs.collected, 1) << "jobs finished before the history existed count";
  EXPECT_EQ((*db)->ListMessages("c1", 0)->size(), 1u);
}

TEST_F(StoreTest, NewerSchemaIsLeftAlone) {
  // Any version above the current 4 would do. The dropped index is the telltale: if Open ran its
  // migrations again, idx_jobs_url would be back and the last check would find it.
  Sql("PRAGMA user_version = 7");
  Sql("DROP INDEX idx_jobs_url");
  db_.reset();
  auto db = DB::Open(Path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Count("PRAGMA user_version"), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_jobs_url'"), 0);
}

TEST_F(StoreTest, FailedMigrationStepRollsBackAndNamesTheStep) {
  // Version 1 leaves steps 2 to 4 to be run. Both indexes are dropped so that step 2 can create
  // idx_jobs_url again, while step 3 meets a table that holds its name, since tables and indexes
  // share one namespace in SQLite.
  Sql("PRAGMA user_version = 1");
  Sql("DROP INDEX idx_jobs_url");
  Sql("DROP INDEX idx_jobs_unnotified");
  Sql("CREATE TABLE idx_jobs_unnotified (x)");  // step 3 cannot create its index under this name
  db_.reset();
  auto db = DB::Open(Path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("migrate: migration v3: ")) << db.error().Text();
  // Each step commits together with its own version number: step 2 stays, with its index in place,
  // and only step 3 is undone, so the next Open would resume at step 3.
  EXPECT_EQ(Count("PRAGMA user_version"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_jobs_url'"), 1);
}

TEST_F(StoreTest, PruneWithEveryStepOffRemovesNothingButCheckpoints) {
  Job job{.id = "j", .state = State::Failed, .createdAt = 1};
  ASSERT_TRUE(db_->InsertJob(job));
  fs::path wal = Path().string() + "-wal";
  // The insert must have left something in the WAL, or the size check at the end would prove
  // nothing.
  ASSERT_GT(fs::file_size(wal), 0u);
  EXPECT_EQ(db_->Prune({}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 1);
  // A size of zero means a truncating checkpoint; SQLite's other checkpoint modes copy the pages
  // back but normally leave the file at its length.
  EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST_F(StoreTest, PruneWithMaintenanceLimitsRemovesExactlyTheOldRows) {
  const int64_t now = Now();
  // 400 days is past the 365-day limit for jobs but within the 730 days for usage and collection
  // history, so these jobs go while their history stays out of the removed count.
  const int64_t old = now - 400 * kDay;
  // Plants one old job in each state of the vocabulary. Five of them are settled and go, three are
  // not and stay, so a new state changes the expected numbers below.
  for (const auto& [st, text] : jobs::kStates) {
    Job job{.id = "old-" + std::string(text), .state = st, .createdAt = old};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  Job recent{.id = "recent", .state = State::Failed, .createdAt = now - 10 * kDay};
  ASSERT_TRUE(db_->InsertJob(recent));

  // These rows, like the seen messages after them, lie on either side of their cut-off: 800 and
  // 700 days around 730, then 20 and 1 around 14.
  ASSERT_TRUE(db_->AddUsage({.time = now - 800 * kDay}));
  ASSERT_TRUE(db_->AddUsage({.time = now - 700 * kDay}));
  Sql("INSERT INTO seen_messages VALUES ('tg','m1',?), ('tg','m2',?)", now - 20 * kDay, now - 1 * kDay);

  struct Conv {
    const char* id;
    const char* origin;
    int64_t updated;
    int messages;
  };
  const Conv convs[] = {
      {"conn-old", "connector", now - 200 * kDay, 2},  // gone with its messages
      {"conn-big", "connector", now, 250},             // keeps its 200 newest
      {"health-old", "health", now - 40 * kDay, 1},    // gone
      {"health-new", "health", now - 20 * kDay, 1},
      {"app-old", "app", now - 1000 * kDay, 300},  // never touched
  };
  for (const auto& c : convs) {
    Sql("INSERT INTO conversations (id, origin, created_at, updated_at) VALUES (?,?,?,?)", c.id, c.origin,
        c.updated, c.updated);
    for (int i = 0; i < c.messages; ++i) {
      Sql("INSERT INTO messages (conv_id, role, created_at) VALUES (?, 'user', ?)", c.id, c.updated);
    }
  }
  // The 'tg' rows get ids 1 to 600 and the 'mail' rows follow. If the cap of 500 were counted over
  // all connectors together, only 490 'tg' rows would be left instead of 500.
  for (int i = 0; i < 600; ++i)
    Sql("INSERT INTO connector_log (connector_id, ts, direction) VALUES ('tg', ?, 'in')", now);
  for (int i = 0; i < 10; ++i)
    Sql("INSERT INTO connector_log (connector_id, ts, direction) VALUES ('mail', ?, 'in')", now);

  // The three chat limits are not set, so they stay 0 and their steps are off; the next test
  // covers them.
  int64_t removed = db_->Prune({.jobsBefore = now - 365 * kDay,
                                .usageBefore = now - 730 * kDay,
                                .seenBefore = now - 14 * kDay,
                                .connectorConvBefore = now - 180 * kDay,
                                .healthConvBefore = now - 30 * kDay,
                                .messagesPerConnectorConv = 200,
                                .logRowsPerConnector = 500});

  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE id LIKE 'old-%'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE id='recent'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM usage_events"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM seen_messages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM conversations WHERE id IN ('conn-old','health-old')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE conv_id IN ('conn-old','health-old')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE conv_id='conn-big'"), 200);
  // Shows that the kept messages are the newest ones without a gap. conn-old took ids 1 and 2, so
  // conn-big has 3 to 252; keeping 200 leaves 53 to 252, and 252 - 199 = 53.
  EXPECT_EQ(Count("SELECT MIN(id) FROM messages WHERE conv_id='conn-big'"),
            Count("SELECT MAX(id) - 199 FROM messages WHERE conv_id='conn-big'"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE conv_id='app-old'"), 300);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE conv_id='health-new'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connector_log WHERE connector_id='tg'"), 500);
  // Ids 1 to 100 are the oldest of the 600 and went, so the first one left is 101.
  EXPECT_EQ(Count("SELECT MIN(id) FROM connector_log WHERE connector_id='tg'"), 101);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connector_log WHERE connector_id='mail'"), 10);
  // 5 jobs, 1 usage event, 1 seen message, 2 conversations with their 3 messages, 50 messages
  // beyond the cap, 100 log rows
  EXPECT_EQ(removed, 5 + 1 + 1 + 2 + 3 + 50 + 100);
}

// After a flood of chats (one memory row and one conversation each) pruning keeps a bounded
// number per connector, the newest first; chat memory awaiting an answer always stays, and
// other connectors and app conversations are not touched.
TEST_F(StoreTest, PruneBoundsChatMemoryAndConversationsAfterAFlood) {
  const int64_t now = Now();
  // Row i is stamped now - 30 + i, so a higher i is newer. Keeping ten leaves i = 20 to 29, whose
  // oldest stamp is now - 10, the value both MIN checks expect.
  for (int i = 0; i < 30; ++i) {
    Sql("INSERT INTO chat_state (connector_id, chat_id, updated_at) VALUES ('hook', ?, ?)",
        "c" + std::to_string(i), now - 30 + i);
    Sql("INSERT INTO conversations (id, origin, connector_id, chat_id, created_at, updated_at) "
        "VALUES (?, 'connector', 'hook', ?, ?, ?)",
        "v" + std::to_string(i), "c" + std::to_string(i), now - 30 + i, now - 30 + i);
    Sql("INSERT INTO messages (conv_id, role, created_at) VALUES (?, 'user', ?)", "v" + std::to_string(i),
        now);
  }
  // 'asked' and 'ancient' carry the same stamp, far past the age limit and last in rank. The
  // pending job is the only difference that matters, and it alone keeps 'asked'.
  Sql("INSERT INTO chat_state (connector_id, chat_id, pending_job_id, updated_at) VALUES ('hook', 'asked', "
      "'j1', 1)");
  Sql("INSERT INTO chat_state (connector_id, chat_id, updated_at) VALUES ('hook', 'ancient', 1)");
  Sql("INSERT INTO chat_state (connector_id, chat_id, updated_at) VALUES ('tg', 'one', ?)", now);
  Sql("INSERT INTO conversations (id, origin, connector_id, created_at, updated_at) VALUES ('app', 'app', "
      "'', 1, 1)");

  int64_t removed = db_->Prune(
      {.chatStateBefore = now - 180 * kDay, .chatStatesPerConnector = 10, .connectorConvsPerConnector = 10});

  // The pattern matches just the thirty flood rows, since the other chat ids do not begin with c.
  // 'asked' stays on top of these ten, so 'hook' ends up with eleven rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_state WHERE connector_id='hook' AND chat_id LIKE 'c%'"), 10);
  EXPECT_EQ(Count("SELECT MIN(updated_at) FROM chat_state WHERE chat_id LIKE 'c%'"), now - 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_state WHERE chat_id IN ('asked','one')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_state WHERE chat_id='ancient'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM conversations WHERE origin='connector'"), 10);
  EXPECT_EQ(Count("SELECT MIN(updated_at) FROM conversations WHERE origin='connector'"), now - 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM conversations WHERE id='app'"), 1);
  EXPECT_EQ(removed, 1 + 20 + 20 + 20);  // the ancient row, 20 memories, 20 conversations, their messages
}

TEST_F(StoreTest, ListQueriesUseAnIndex) {
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail. Each detail gets a line end, which the
  // "SCAN jobs" check below relies on, and a query that fails to prepare gives an empty plan.
  auto plan = [&](const std::string& sql) {
    std::string text;
    auto st = raw_->Query("EXPLAIN QUERY PLAN " + sql);
    while (st && st->Step().value_or(false)) text += st->Text(3) + "\n";
    return text;
  };
  // These texts are the test's own, so a query changed in the store has to be changed here too.
  // INDEXED BY makes SQLite refuse the statement when that index cannot serve it.
  const std::string queries[] = {
      "SELECT * FROM jobs ORDER BY created_at DESC, id DESC LIMIT 100",
      "SELECT * FROM jobs WHERE state IN ('done','failed') AND batch_id='b' ORDER BY created_at DESC, id "
      "DESC LIMIT 100",
      "SELECT * FROM jobs WHERE state='queued' ORDER BY created_at, id LIMIT 1",
      "SELECT * FROM jobs WHERE batch_id='b' ORDER BY created_at, id",
      "SELECT * FROM jobs INDEXED BY idx_jobs_unnotified WHERE notified=0 AND connector_id<>'' ORDER BY "
      "created_at",
      "SELECT COUNT(*) FROM usage_events WHERE ts>=0",
      "SELECT date(ts,'unixepoch','localtime') AS k, COUNT(*) FROM usage_events WHERE ts>=0 GROUP BY k",
      "SELECT * FROM messages WHERE conv_id='c' ORDER BY id DESC LIMIT 10",
      "SELECT * FROM connector_log WHERE connector_id='c' ORDER BY id DESC LIMIT 100",
  };
  for (const auto& q : queries) {
    std::string p = plan(q);
    // An empty plan fails here as well. A "USE TEMP B-TREE" line for sorting does not contain
    // USING and so cannot satisfy the check.
    EXPECT_NE(p.find("USING"), std::string::npos) << q << "\n" << p;
    // The line end matters: a bare "SCAN jobs" reads the whole table, while "SCAN jobs USING INDEX
    // ..." walks an index in order and is allowed.
    EXPECT_EQ(p.find("SCAN jobs\n"), std::string::npos) << q << "\n" << p;
  }
}

// ---- usage ----

TEST_F(StoreTest, UsageOfAnEmptyStoreIsAllZero) {
  auto sum = db_->Usage(0);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->totals, UsageTotals{});
  EXPECT_TRUE(sum->byDay.empty() && sum->byRole.empty() && sum->byModel.empty());
  // This also pins the average at 0 when there are no jobs; a NaN from dividing by zero would not
  // compare equal.
  EXPECT_EQ(sum->jobs, JobUsage{});
}

// Sets TZ for as long as the object lives and then puts the old value back, calling tzset each
// time so that the C library takes up the change. The variable belongs to the whole process, so
// nothing that depends on local time may run beside it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned. An
    // empty old_ means TZ was not set at all, and the destructor then removes it instead of
    // setting it to "".
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(StoreTest, UsageSummarisesCallsByLocalDayRoleAndModel) {
  // POSIX zone strings count hours west of UTC, hence the minus sign.
  LocalZone zone("CST-8");                 // eight hours east of UTC, no daylight time
  const int64_t lateEvening = 1704123000;  // 2024-01-01 23:30 local, 15:30 UTC
  // 00:30 local on 2 January but 16:30 UTC on the 1st, so grouping by UTC day would wrongly put
  // all the calls in one bucket.
  const int64_t afterMidnight = lateEvening + 3600;
  ASSERT_TRUE(db_->AddUsage({.time = lateEvening,
                             .role = "summary",
                             .provider = "p1",
                             .model = "m",
                             .promptTokens = 10,
                             .completionTokens = 5,
                             .cachedTokens = 3}));
  ASSERT_TRUE(db_->AddUsage({.time = afterMidnight,
                             .role = "agent",
                             .provider = "p2",
                             .model = "m",
                             .promptTokens = 7,
                             .completionTokens = 1,
                             .ok = false,
                             .error = "timeout"}));
  ASSERT_TRUE(
      db_->AddUsage({.time = afterMidnight, .role = "", .provider = "p1", .model = "m", .promptTokens = 1}));
  // Lies nine days before the window starts; its 1000 tokens would stand out in any figure that
  // ignored the limit.
  ASSERT_TRUE(db_->AddUsage({.time = lateEvening - 10 * kDay, .role = "summary", .promptTokens = 1000}));

  auto sum = db_->Usage(lateEvening - kDay);
  ASSERT_TRUE(sum) << sum.error().Text();
  // Three calls, 10 + 7 + 1 = 18 prompt and 5 + 1 = 6 completion tokens, 3 cached, 1 failed. The
  // failed call's tokens count too.
  EXPECT_EQ(sum->totals, (UsageTotals{3, 18, 6, 3, 1}));
  EXPECT_EQ(sum->byDay, (std::vector<UsageBucket>{{"2024-01-01", 1, 10, 5}, {"2024-01-02", 2, 8, 1}}));
  EXPECT_EQ(sum->byRole,
            (std::vector<UsageBucket>{{"", 1, 1, 0}, {"agent", 1, 7, 1}, {"summary", 1, 10, 5}}));
  // The key joins provider and model, so the same "m" from two providers stays apart; p1/m adds 10
  // + 1 = 11.
  EXPECT_EQ(sum->byModel, (std::vector<UsageBucket>{{"p1/m", 2, 11, 5}, {"p2/m", 1, 7, 1}}));
}

TEST_F(StoreTest, UsageCountsWhatCollectionJobsCost) {
  const int64_t now = Now();
  Job jobs[] = {
      {.id = "a", .state = State::Done, .tokensIn = 100, .tokensOut = 50, .createdAt = now},
      {.id = "b", .state = State::Done, .createdAt = now},
      {.id = "c", .state = State::Duplicate, .createdAt = now},
      {.id = "d", .state = State::Failed, .tokensIn = 9, .createdAt = now},
      {.id = "e", .state = State::Done, .tokensIn = 999, .createdAt = now - 100 * kDay},
  };
  for (auto& j : jobs) ASSERT_TRUE(db_->InsertJob(j));
  // Only the done jobs a and b are collected, and the average is (100 + 50) / 2 = 75. The
  // duplicate c counts as a zero-token job along with b. The failed d adds nothing, not even its 9
  // tokens, and e was created before the window.
  const JobUsage want{.collected = 2,
                      .tokensIn = 100,
                      .tokensOut = 50,
                      .avgPerJob = 75,
                      .zeroTokenJobs = 2,
                      .duplicateJobs = 1};
  auto sum = db_->Usage(now - kDay);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->jobs, want);

  // A job that ends later counts with what it cost by then; clearing or deleting job records
  // leaves the figures as they were.
  Job late{.id = "f", .state = State::Running, .createdAt = now};
  ASSERT_TRUE(db_->InsertJob(late));
  late.state = State::Done;
  late.tokensIn = 20;
  late.tokensOut = 10;
  ASSERT_TRUE(db_->UpdateJob(late));
  // The new job makes it 180 tokens over three collected jobs, hence 60.
  const JobUsage withLate{.collected = 3,
                          .tokensIn = 120,
                          .tokensOut = 60,
                          .avgPerJob = 60,
                          .zeroTokenJobs = 2,
                          .duplicateJobs = 1};
  EXPECT_EQ(db_->Usage(now - kDay)->jobs, withLate);
  ASSERT_TRUE(db_->DeleteJob("a"));
  ASSERT_TRUE(db_->ClearFinishedJobs());
  // Proves that the records are really gone, so the figures below can only come from the separate
  // history. Every job is settled by now; a running one would survive the clearing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(db_->Usage(now - kDay)->jobs, withLate);
}

TEST_F(StoreTest, UsageEventWithoutTimeIsStampedNow) {
  int64_t before = Now();
  ASSERT_TRUE(db_->AddUsage({.role = "agent"}));
  ASSERT_TRUE(db_->AddUsage({.time = 12345, .role = "agent"}));
  EXPECT_GE(Count("SELECT ts FROM usage_events WHERE id=1"), before);
  EXPECT_EQ(Count("SELECT ts FROM usage_events WHERE id=2"), 12345);
}

}  // namespace
}  // namespace orvane::store
