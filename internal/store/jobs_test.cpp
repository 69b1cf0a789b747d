/*
 * Exercises the job methods of the store through db_, the handle under test. Sql, Count and raw_
 * go around it, to plant column text that db_ would not write itself and to check what it really
 * stored. The tests cover encoding, damaged and unknown data, listing, the queue, races between
 * threads, recovery after a stop, notifications and cleanup. Many expectations depend on the exact
 * ids and small timestamps chosen, since these decide the order of the rows.
 */
#include <atomic>
#include <barrier>
#include <thread>

#include "store/store_fixture.h"

namespace orvane::store {
namespace {

using jobs::State;

// Neighbouring fields get different values, such as tokens 7 and 8 and times 100, 101 and 102, so
// two swapped columns break the equality in the round trip. kind is left at its default.
Job FullJob() {
  return Job{
      .id = "01J",
      .state = State::NeedsDecision,
      .source = "ui",
      .batchID = "b1",
      .url = "https://example.com/x",
      .text = "some text",
      .options = {.category = "tech", .force = true, .attempts = 1},
      .connectorID = "tg",
      .chatID = "c",
      .userID = "u",
      .messageID = "m",
      .replyRef = "r",
      .title = "标题",
      .steps = {{jobs::Step::Fetch, jobs::StepState::Ok, 12, ""},
                {jobs::Step::Summarize, jobs::StepState::Fail, 3, "timeout"}},
      .result = JobResult{.articleID = "a1", .seq = 2, .tags = {"x", "y"}, .pushed = true},
      .decision = Decision{.kind = "duplicate", .prompt = "?", .options = {{"1", "保留", "keep", true}}},
      .error = "e",
      .tokensIn = 7,
      .tokensOut = 8,
      .notified = true,
      .createdAt = 100,
      .startedAt = 101,
      .finishedAt = 102,
  };
}

TEST_F(StoreTest, JobRoundTripsAndStoresCompactJSON) {
  Job job = FullJob();
  ASSERT_TRUE(db_->InsertJob(job));
  auto got = db_->GetJob(job.id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, job);

  // Checks the raw text as well, since a round trip alone would still pass if writing and reading
  // changed together and rows already stored became unreadable.
  auto st = raw_->Query("SELECT options_json, steps_json, result_json, decision_json FROM jobs");
  ASSERT_TRUE(st && st->Step().value());
  // Options at their defaults are left out, so an added option does not alter the text of jobs
  // that do not use it.
  EXPECT_EQ(st->Text(0), R"({"category":"tech","force":true,"attempts":1})");
  // The first step has an empty detail, which is omitted; the second shows the key when there is
  // text.
  EXPECT_EQ(
      st->Text(1),
      R"([{"name":"fetch","state":"ok","ms":12},{"name":"summarize","state":"fail","ms":3,"detail":"timeout"}])");
  // Unlike the options, a result writes its empty fields too, and an empty warnings list comes out
  // as null. ResultsClassifiedBy searches for the "classifier" key in just this form, with no
  // space after the colon.
  EXPECT_EQ(
      st->Text(2),
      R"({"article_id":"a1","seq":2,"title":"","author":"","category":"","directory":"","word_count":0,)"
      R"("image_count":0,"images_failed":0,"one_liner":"","tags":["x","y"],"commit":"","pushed":true,)"
      R"("warnings":null,"summarizer":"","classifier":""})");
  EXPECT_EQ(
      st->Text(3),
      R"({"kind":"duplicate","prompt":"?","options":[{"id":"1","label":"保留","action":"keep","needs_input":true}]})");

  // Emptying fields that were set shows that UpdateJob also writes absence, and does not leave the
  // old decision or steps in the row.
  job.state = State::Done;
  job.decision.reset();
  job.steps.clear();
  ASSERT_TRUE(db_->UpdateJob(job));
  EXPECT_EQ(*db_->GetJob(job.id), job);
  // An update must not create the row either, so the read that follows still reports ErrNotFound.
  Job ghost{.id = "ghost", .state = State::Done};
  EXPECT_TRUE(db_->UpdateJob(ghost));  // no row, no error
  EXPECT_TRUE(IsError(db_->GetJob("ghost").error(), ErrNotFound));
}

TEST_F(StoreTest, BareJobGetsDefaultsAndTheCurrentTime) {
  // Taken before the insert, so the time filled in by InsertJob cannot be smaller.
  int64_t before = Now();
  Job job{.id = "j", .state = State::Queued};
  ASSERT_TRUE(db_->InsertJob(job));
  EXPECT_GE(job.createdAt, before);
  // Pins the stored form of nothing: '{}' for options, '[]' for steps and empty text for result
  // and decision.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE options_json='{}' AND steps_json='[]' AND result_json='' "
                  "AND decision_json=''"),
            1);
  auto got = db_->GetJob("j");
  ASSERT_TRUE(got);
  // Holds because InsertJob wrote the new createdAt back into job as well as into the row.
  EXPECT_EQ(*got, job);
}

TEST_F(StoreTest, DamagedOrMistypedRowsReadWithoutFailing) {
  // Each column of j1 is wrong in its own way: a number for the state, a string where options want
  // a bool, null for the steps, broken JSON for the result, an array for the decision and words in
  // number columns.
  Sql("INSERT INTO jobs (id, state, options_json, steps_json, result_json, decision_json, tokens_in, "
      "notified, "
      "created_at) VALUES ('j1', 42, '{\"force\":\"yes\"}', 'null', '{not json', '[1]', 'abc', 'x', '12')");
  // Here the JSON is valid but has the wrong outer shape: an array for the options and an object
  // for the steps.
  Sql("INSERT INTO jobs (id, state, options_json, steps_json, created_at) VALUES ('j2', 'queued', '[]', "
      "'{}', 1)");
  // Steps that are not JSON at all, and a blob in a number column.
  Sql("INSERT INTO jobs (id, state, steps_json, created_at) VALUES ('j3', 'queued', 'garbage', X'00FF')");
  // The three rows must read alike in these fields, however they were damaged.
  for (const char* id : {"j1", "j2", "j3"}) {
    auto job = db_->GetJob(id);
    ASSERT_TRUE(job) << id << ": " << job.error().Text();
    EXPECT_EQ(job->options, JobOptions{}) << id;
    EXPECT_TRUE(job->steps.empty()) << id;
    EXPECT_FALSE(job->result) << id;
    EXPECT_FALSE(job->decision) << id;
  }
  auto j1 = db_->GetJob("j1");
  EXPECT_EQ(j1->state, State::Failed);  // a state it does not know
  // Text without a leading number reads as 0, while the text '12' still reads as 12.
  EXPECT_EQ(j1->tokensIn, 0);
  EXPECT_EQ(j1->createdAt, 12);
}

// A row written by a newer version: its state and steps may be words this one does not know.
TEST_F(StoreTest, UnknownStatesReadAsFailedAndUnknownStepsAreLeftOut) {
  // Of the four steps, "translate" has an unknown name and "held" is an unknown state, so those
  // two go, while fetch and git stay in their order.
  Sql(R"(INSERT INTO jobs (id, state, steps_json, error, created_at) VALUES ('new', 'paused', )"
      R"('[{"name":"fetch","state":"ok","ms":5},{"name":"translate","state":"ok"},)"
      R"({"name":"write","state":"held"},{"name":"git","state":"skip"}]', 'kept', 1))");
  auto job = db_->GetJob("new");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->state, State::Failed);
  EXPECT_EQ(job->error, "kept");
  EXPECT_EQ(job->steps, (std::vector<Step>{{.name = jobs::Step::Fetch, .state = jobs::StepState::Ok, .ms = 5},
                                           {.name = jobs::Step::Git, .state = jobs::StepState::Skip}}));
  // The count has to agree with GetJob and place the unknown state under Failed.
  EXPECT_EQ(db_->CountJobsByState().value(), (std::map<State, int64_t>{{State::Failed, 1}}));
}

TEST_F(StoreTest, ListJobsFiltersOrdersAndLimits) {
  struct Row {
    const char* id;
    State state;
    const char* batch;
    const char* url;
    const char* title;
    int64_t created;
  };
  // Row b is the trap for the search: if % and _ acted as wildcards, "100%_off" would match its
  // "100x-off". Rows d and e share a creation time to test the tie on id, and differ in case to
  // test the matching.
  const Row rows[] = {
      {"a", State::Done, "b1", "https://x.com/100%_off", "", 10},
      {"b", State::Failed, "b1", "https://x.com/100x-off", "", 20},
      {"c", State::Done, "b2", "https://x.com/100%_off", "", 30},
      {"d", State::Queued, "b1", "", "Sale 100%_OFF", 40},
      {"e", State::Failed, "b1", "", "sale 100%_off now", 40},
      {"f", State::Done, "b1", "", "path\\to", 50},
  };
  for (const auto& r : rows) {
    Job job{.id = r.id,
            .state = r.state,
            .batchID = r.batch,
            .url = r.url,
            .title = r.title,
            .createdAt = r.created};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  // Returns the ids as one string, so order and content are compared at once. The limit of 0 falls
  // back to 100, more than the six rows need.
  auto ids = [&](std::vector<State> states, int64_t before, std::string_view batch, std::string_view search) {
    auto jobs = db_->ListJobs(states, 0, before, batch, search);
    EXPECT_TRUE(jobs) << jobs.error().Text();
    std::string out;
    for (const auto& j : jobs.value_or(std::vector<Job>{})) out += j.id;
    return out;
  };
  EXPECT_EQ(ids({}, 0, "", ""), "fedcba");  // ties on created_at by id, newest first
  // The filters combine: c is in another batch, d is queued, and b and f do not contain the text,
  // which leaves e and a.
  EXPECT_EQ(ids({State::Done, State::Failed}, 0, "b1", "100%_off"), "ea");
  EXPECT_EQ(ids({}, 0, "", "100%_"), "edca");  // literal % and _, ASCII case ignored
  // The bound is exclusive, so d and e, created at exactly 40, are left out along with f.
  EXPECT_EQ(ids({}, 40, "", ""), "cba");
  // A backslash is the escape character of the pattern, so it has to be escaped itself to find the
  // one in "path\to".
  EXPECT_EQ(ids({}, 0, "", "h\\t"), "f");
  EXPECT_EQ(ids({State::Running}, 0, "", ""), "");
}

TEST_F(StoreTest, ListJobsLimitFallsBackTo100OutsideOneTo500) {
  // 600 rows are more than the largest limit of 500, so each size below comes from the limit and
  // not from running out of rows.
  ASSERT_TRUE(
      raw_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
                 "INSERT INTO jobs (id, state, created_at) SELECT printf('j%04d', i), 'done', i FROM n"));
  // 1000 gives 100 and not 500: a value out of range falls back and is not clamped.
  const std::pair<int64_t, size_t> cases[] = {{0, 100}, {-1, 100}, {1000, 100}, {1, 1}, {500, 500}};
  for (auto [limit, want] : cases) {
    auto jobs = db_->ListJobs({}, limit, 0, "", "");
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->size(), want) << limit;
  }
}

TEST_F(StoreTest, QueueClaimAndCancel) {
  // The newest job goes in first and two share a time, so neither insertion order nor created_at
  // alone would give the expected "a-early".
  for (auto [id, created] : {std::pair{"late", 20}, std::pair{"b-early", 10}, std::pair{"a-early", 10}}) {
    Job job{.id = id, .state = State::Queued, .createdAt = created};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  EXPECT_EQ(db_->NextQueuedJob()->id, "a-early");
  // Leftovers of an earlier run, planted so that the claim can be seen to wipe them.
  Sql("UPDATE jobs SET steps_json='[{\"name\":\"x\"}]', error='old' WHERE id='a-early'");

  EXPECT_TRUE(*db_->ClaimJob("a-early"));
  // The job is running by now, so a second claim loses. Losing, like naming an unknown id, is a
  // false and not an error.
  EXPECT_FALSE(*db_->ClaimJob("a-early"));
  EXPECT_FALSE(*db_->ClaimJob("missing"));
  auto claimed = db_->GetJob("a-early");
  EXPECT_EQ(claimed->state, State::Running);
  EXPECT_GT(claimed->startedAt, 0);
  EXPECT_TRUE(claimed->steps.empty());
  EXPECT_EQ(claimed->error, "");
  EXPECT_EQ(db_->NextQueuedJob()->id, "b-early");

  EXPECT_FALSE(*db_->CancelPendingJob("a-early"));  // running: untouched
  EXPECT_EQ(db_->GetJob("a-early")->state, State::Running);

  // A job waiting for a decision can be cancelled as well, and must lose its question in doing so.
  Job waiting{.id = "w", .state = State::NeedsDecision, .decision = Decision{.kind = "k"}};
  ASSERT_TRUE(db_->InsertJob(waiting));
  EXPECT_TRUE(*db_->CancelPendingJob("w"));
  auto cancelled = db_->GetJob("w");
  EXPECT_EQ(cancelled->state, State::Cancelled);
  EXPECT_EQ(cancelled->error, "已取消");
  EXPECT_FALSE(cancelled->decision);
  EXPECT_GT(cancelled->finishedAt, 0);
  EXPECT_FALSE(*db_->CancelPendingJob("w"));
  EXPECT_TRUE(*db_->CancelPendingJob("late"));

  // Deleting twice shows that a missing row is no error. After this a-early is running and the
  // other two jobs are cancelled, so the queue is empty.
  ASSERT_TRUE(db_->DeleteJob("b-early"));
  ASSERT_TRUE(db_->DeleteJob("b-early"));
  EXPECT_TRUE(IsError(db_->NextQueuedJob().error(), ErrNotFound));
}

// Several threads fight over each job; every change must have exactly one winner.
TEST_F(StoreTest, RacingStateChangesHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    Job job{.id = "j" + std::to_string(i), .state = State::Queued};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  std::atomic<int> claims{0}, cancels{0}, errors{0};
  // Holds the threads until all have started, so they really compete for the first jobs instead of
  // running one after another.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kJobs; ++i) {
        std::string id = "j" + std::to_string(i);
        // Even threads claim and odd ones cancel, four of each, and every thread tries every job.
        auto won = t % 2 == 0 ? db_->ClaimJob(id) : db_->CancelPendingJob(id);
        // A failed call is counted apart from a lost race, so a database error such as a busy one
        // cannot pass as losing.
        if (!won)
          ++errors;
        else if (*won)
          ++(t % 2 == 0 ? claims : cancels);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors, 0);
  // Of the 160 tries just 20 may win, one for each job: a claimed job is no longer queued and
  // cannot be cancelled, nor the other way round.
  EXPECT_EQ(claims + cancels, kJobs);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE state='running'"), claims.load());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE state='cancelled'"), cancels.load());

  // Two starts recovering at once still requeue each running job once.
  Sql("UPDATE jobs SET state='running', options_json='{}'");
  // Both recoverers may read the same 20 running jobs; the state test in each UPDATE has to keep
  // the second from counting them again.
  std::atomic<int64_t> requeued{0};
  std::barrier again(2);
  std::vector<std::thread> recoverers;
  for (int t = 0; t < 2; ++t) {
    recoverers.emplace_back([&] {
      again.arrive_and_wait();
      RecoverCounts counts;
      if (db_->RecoverRunningJobs(counts))
        requeued += counts.requeued;
      else
        ++errors;
    });
  }
  for (auto& th : recoverers) th.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(requeued, kJobs);
  // Exactly one attempt in each row shows that no job was requeued, and charged, twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE state='queued' AND options_json='{\"attempts\":1}'"),
            kJobs);
}

TEST_F(StoreTest, CrashedJobIsRequeuedOnceThenInterrupted) {
  Job job{.id = "j", .state = State::Queued, .options = {.category = "c"}, .createdAt = 5};
  ASSERT_TRUE(db_->InsertJob(job));
  Job other{.id = "broken", .state = State::Running, .createdAt = 6};
  ASSERT_TRUE(db_->InsertJob(other));
  // Undecodable options must not block recovery: they read as defaults with 0 attempts, so the job
  // is requeued and its options are replaced by valid ones.
  Sql("UPDATE jobs SET options_json='not json' WHERE id='broken'");

  ASSERT_TRUE(*db_->ClaimJob("j"));
  Sql("UPDATE jobs SET steps_json='[{\"name\":\"fetch\"}]', error='x' WHERE id='j'");
  RecoverCounts counts;
  ASSERT_TRUE(db_->RecoverRunningJobs(counts));
  EXPECT_EQ(counts.requeued, 2);
  EXPECT_EQ(counts.interrupted, 0);
  auto requeued = db_->GetJob("j");
  EXPECT_EQ(requeued->state, State::Queued);
  EXPECT_EQ(requeued->options, (JobOptions{.category = "c", .attempts = 1}));
  EXPECT_TRUE(requeued->steps.empty());
  EXPECT_EQ(requeued->startedAt, 0);
  EXPECT_EQ(requeued->createdAt, 5);
  EXPECT_EQ(db_->GetJob("broken")->options, JobOptions{.attempts = 1});

  // The second stop finds attempts at 1 and no writeDigest, so j is given up this time.
  ASSERT_TRUE(*db_->ClaimJob("j"));
  Sql("UPDATE jobs SET steps_json='[{\"name\":\"fetch\"}]' WHERE id='j'");
  // Passes the same counts again, which works because RecoverRunningJobs resets them first.
  ASSERT_TRUE(db_->RecoverRunningJobs(counts));
  EXPECT_EQ(counts.requeued, 0);
  EXPECT_EQ(counts.interrupted, 1);
  auto interrupted = db_->GetJob("j");
  EXPECT_EQ(interrupted->state, State::Interrupted);
  EXPECT_EQ(interrupted->error, kInterruptedError);  // the user is told why
  EXPECT_GT(interrupted->finishedAt, 0);
  // Interrupting keeps the steps, so it stays visible how far the job came; requeueing clears
  // them.
  EXPECT_EQ(interrupted->steps.size(), 1u);

  // A job cut short in its write gets one more run, for the write the library may have finished.
  Job writing{.id = "w", .state = State::Queued, .options = {.writeDigest = "d"}, .createdAt = 7};
  ASSERT_TRUE(db_->InsertJob(writing));
  // The loop value is the attempts expected after each recovery: 0 becomes 1, then 1 becomes 2
  // because writeDigest is set.
  for (int64_t attempts : {1, 2}) {
    ASSERT_TRUE(*db_->ClaimJob("w"));
    ASSERT_TRUE(db_->RecoverRunningJobs(counts));
    EXPECT_EQ(counts.requeued, 1) << attempts;
    EXPECT_EQ(db_->GetJob("w")->state, State::Queued);
    EXPECT_EQ(db_->GetJob("w")->options, (JobOptions{.attempts = attempts, .writeDigest = "d"}));
  }
  // With attempts at 2 the limit applies even to a job that has a writeDigest.
  ASSERT_TRUE(*db_->ClaimJob("w"));
  ASSERT_TRUE(db_->RecoverRunningJobs(counts));
  EXPECT_EQ(counts.interrupted, 1);
  EXPECT_EQ(db_->GetJob("w")->state, State::Interrupted);
}

// Jobs named by a fatal signal are given up at once, whatever their attempts; the others keep
// the one re-run, and a named job that is no longer running is left alone.
TEST_F(StoreTest, JobsRunningAtACrashAreInterruptedAtOnce) {
  for (Job job : {Job{.id = "crashed", .state = jobs::State::Running, .createdAt = 1},
                  Job{.id = "bystander", .state = jobs::State::Running, .createdAt = 2},
                  Job{.id = "settled", .state = jobs::State::Done, .createdAt = 3}}) {
    ASSERT_TRUE(db_->InsertJob(job));
  }
  RecoverCounts counts;
  // The list also names a settled job and an id without a row; both must be passed over without an
  // error or a count.
  ASSERT_TRUE(db_->RecoverRunningJobs(counts, {"crashed", "settled", "unknown"}));
  EXPECT_EQ(counts.requeued, 1);
  // The crashed job is counted under interrupted and crashed alike, so the two numbers overlap.
  EXPECT_EQ(counts.interrupted, 1);
  EXPECT_EQ(counts.crashed, 1);
  auto crashed = db_->GetJob("crashed");
  EXPECT_EQ(crashed->state, jobs::State::Interrupted);
  EXPECT_EQ(crashed->error, kCrashedError);
  EXPECT_GT(crashed->finishedAt, 0);
  // The attempts stay at 0: the job was given up for being named, not for having used up its runs.
  EXPECT_EQ(crashed->options.attempts, 0);
  EXPECT_EQ(db_->GetJob("bystander")->state, jobs::State::Queued);
  EXPECT_EQ(db_->GetJob("settled")->state, jobs::State::Done);
  EXPECT_TRUE(db_->GetJob("settled")->error.empty());
}

TEST_F(StoreTest, UnnotifiedChatJobsAreTheSettledOnesSince) {
  struct Row {
    const char* id;
    State state;
    const char* connector;
    bool notified;
    int64_t created, finished;
  };
  // The first three rows belong in the list; each of the others fails one condition: connector,
  // notified flag, state or date. ok-finished and old-finish show that the finish time counts
  // before the creation time.
  const Row rows[] = {
      {"ok-finished", State::Done, "tg", false, 10, 200},  // finished after since
      {"ok-decision", State::NeedsDecision, "tg", false, 150, 0},
      {"ok-interrupted", State::Interrupted, "tg", false, 120, 130},
      {"no-connector", State::Done, "", false, 150, 200},
      {"notified", State::Done, "tg", true, 150, 200},
      {"queued", State::Queued, "tg", false, 150, 0},
      {"running", State::Running, "tg", false, 150, 0},
      {"old-finish", State::Failed, "tg", false, 150, 90},  // finished before since
      {"old-created", State::NeedsDecision, "tg", false, 90, 0},
  };
  for (const auto& r : rows) {
    Job job{.id = r.id,
            .state = r.state,
            .connectorID = r.connector,
            .notified = r.notified,
            .createdAt = r.created,
            .finishedAt = r.finished};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  auto jobs = db_->ListUnnotifiedJobs(100, 10);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  // Ordered by creation at 10, 120 and 150, not by the finish time used for the filter.
  EXPECT_EQ(ids, (std::vector<std::string>{"ok-finished", "ok-interrupted", "ok-decision"}));
  EXPECT_EQ(db_->ListUnnotifiedJobs(100, 1)->size(), 1u);

  ASSERT_TRUE(db_->MarkNotified("ok-finished"));
  EXPECT_EQ(db_->ListUnnotifiedJobs(100, 10)->size(), 2u);
  ASSERT_TRUE(db_->ClearNotified("ok-finished"));
  EXPECT_EQ(db_->ListUnnotifiedJobs(100, 10)->size(), 3u);
}

TEST_F(StoreTest, CountsBatchesAndClearingFinishedJobs) {
  int64_t created = 10;
  // Makes one job for each known state, with the state's text as its id. The falling creation
  // times make later states older.
  for (const auto& [s, text] : jobs::kStates) {
    Job job{
        .id = std::string(text), .state = s, .batchID = s == State::Done ? "b" : "", .createdAt = created--};
    ASSERT_TRUE(db_->InsertJob(job));
  }
  auto counts = db_->CountJobsByState();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->size(), 8u);
  EXPECT_EQ(counts->at(State::Done), 1);

  // Inserted last but created at 1, before the others, so it comes first only if the batch is
  // sorted by time.
  Job extra{.id = "z", .state = State::Done, .batchID = "b", .createdAt = 1};
  ASSERT_TRUE(db_->InsertJob(extra));
  auto batch = db_->JobsInBatch("b");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, "z");  // oldest first

  // Nine rows exist: the five settled states once each and a second Done job make the six deleted.
  EXPECT_EQ(db_->ClearFinishedJobs().value(), 6);
  counts = db_->CountJobsByState();
  EXPECT_EQ(*counts,
            (std::map<State, int64_t>{{State::NeedsDecision, 1}, {State::Queued, 1}, {State::Running, 1}}));
  // Ties two definitions together: a state is terminal in jobs exactly when the clearing SQL
  // removed its rows.
  for (const auto& [s, text] : jobs::kStates) EXPECT_EQ(jobs::Terminal(s), !counts->contains(s)) << text;
}

}  // namespace
}  // namespace orvane::store
