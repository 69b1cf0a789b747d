/*
 * Keeps jobs as rows of the jobs table and moves them from state to state. InsertJob adds a row,
 * NextQueuedJob finds the oldest queued one, ClaimJob takes it as running, and UpdateJob rewrites
 * the whole row as the work goes on. RecoverRunningJobs and RequeueStoppedJob deal with jobs still
 * marked running after a stop. Apart from UpdateJob, the state changes name the expected old state
 * in their WHERE clause, so when callers race, one wins and the others change nothing. Reads go
 * through ScanJob, which tolerates damaged columns, and every DB method borrows its connection
 * from pool_.
 */
#include "jobs/jobs.h"

#include <algorithm>

#include "sqlitex/sqlitex.h"
#include "store/json.h"
#include "store/sql_states.h"
#include "store/store.h"

namespace orvane::store {
namespace {

// The order here is a contract: BindJob binds by it from 1, ScanJob reads by it from 0, and
// UpdateJob spells out the same numbers. So error is ?18 when written and column 17 when read. A
// new column has to be added in all these places.
constexpr std::string_view kJobColumns =
    "id, kind, state, source, batch_id, url, text, options_json, connector_id, chat_id, user_id, "
    "message_id, reply_ref, title, steps_json, result_json, decision_json, error, tokens_in, tokens_out, "
    "notified, created_at, started_at, finished_at";

using jobs::State;
const std::string kQueued = SQLState(State::Queued);
const std::string kRunning = SQLState(State::Running);
// The state test at the end makes this a no-op for a job that has left running in the meantime.
// Bind the error, the time and the id, in that order.
const std::string kInterruptRunning =
    fmt::format("UPDATE jobs SET state={}, error=?, finished_at=? WHERE id=? AND state={}",
                SQLState(State::Interrupted), SQLState(State::Running));

// Decodes a JSON column into a value; text that does not decode gives nothing.
template <typename T>
std::optional<T> Decode(const std::string& text) {
  try {
    // Malformed text throws in parse and well-formed JSON of the wrong shape throws in get, so
    // both have to stay inside the try.
    return JSON::parse(text).get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Binds a job's 24 columns to parameters ?1..?24 in column order.
Status BindJob(sqlitex::Stmt& st, const Job& job) {
  // No steps are stored as "[]", while an absent result or decision is stored as empty text, which
  // ScanJob takes as absent without trying to decode it.
  return st.BindAll(job.id, job.kind, jobs::Text(job.state), job.source, job.batchID, job.url, job.text,
                    Dump(JSON(job.options)), job.connectorID, job.chatID, job.userID, job.messageID,
                    job.replyRef, job.title, Dump(job.steps.empty() ? JSON::array() : JSON(job.steps)),
                    job.result ? Dump(JSON(*job.result)) : std::string(),
                    job.decision ? Dump(JSON(*job.decision)) : std::string(), job.error, job.tokensIn,
                    job.tokensOut, job.notified, job.createdAt, job.startedAt, job.finishedAt);
}

// A stored state this version does not know (a newer version's, or a damaged row) reads as
// failed: settled, so no worker takes it up, and the user can retry or remove it.
jobs::State StateOf(std::string_view text) { return jobs::ParseState(text).value_or(jobs::State::Failed); }

// The steps column; a step whose name or state is unknown is left out, the others are kept.
std::vector<Step> DecodeSteps(const std::string& text, size_t& dropped) {
  std::vector<Step> steps;
  auto list = Decode<JSON>(text);
  // Text that is no JSON array, such as '{}', gives no steps and leaves dropped unchanged; just
  // the items of a real array are counted.
  if (!list || !list->is_array()) return steps;
  for (const auto& item : *list) {
    try {
      steps.push_back(item.get<Step>());
    } catch (const nlohmann::json::exception&) {
      ++dropped;
    }
  }
  return steps;
}

// Reads a row selected with kJobColumns. Damaged JSON never fails the read: options become
// empty, steps an empty list, result and decision absent.
Job ScanJob(const sqlitex::Stmt& st, const logx::Log& log) {
  Job job;
  job.id = st.Text(0);
  job.kind = st.Text(1);
  std::string state = st.Text(2);
  job.state = StateOf(state);
  // Comparing the parsed state's own text with the stored text shows whether StateOf fell back:
  // "paused" becomes "failed" and is logged, a stored "failed" is not.
  if (jobs::Text(job.state) != state)
    log.Warn("job in an unknown state read as failed", {{"job", job.id}, {"state", state}});
  job.source = st.Text(3);
  job.batchID = st.Text(4);
  job.url = st.Text(5);
  job.text = st.Text(6);
  job.options = Decode<JobOptions>(st.Text(7)).value_or(JobOptions{});
  job.connectorID = st.Text(8);
  job.chatID = st.Text(9);
  job.userID = st.Text(10);
  job.messageID = st.Text(11);
  job.replyRef = st.Text(12);
  job.title = st.Text(13);
  size_t dropped = 0;
  job.steps = DecodeSteps(st.Text(14), dropped);
  if (dropped > 0) log.Warn("job steps of an unknown kind left out", {{"job", job.id}, {"steps", dropped}});
  if (auto text = st.Text(15); !text.empty()) job.result = Decode<JobResult>(text);
  if (auto text = st.Text(16); !text.empty()) job.decision = Decode<Decision>(text);
  job.error = st.Text(17);
  job.tokensIn = st.Int(18);
  job.tokensOut = st.Int(19);
  job.notified = st.Int(20) != 0;
  job.createdAt = st.Int(21);
  job.startedAt = st.Int(22);
  job.finishedAt = st.Int(23);
  return job;
}

Result<std::vector<Job>> ScanJobs(sqlitex::Stmt& st, const logx::Log& log) {
  std::vector<Job> jobs;
  while (TRY(st.Step())) jobs.push_back(ScanJob(st, log));
  return jobs;
}

// For queries that expect one row at most: no row becomes ErrNotFound, and rows after the first
// are not looked at.
Result<Job> ScanOne(sqlitex::Stmt& st, const logx::Log& log) {
  if (!TRY(st.Step())) return Fail(ErrNotFound);
  return ScanJob(st, log);
}

}  // namespace

// Takes the job by reference because a createdAt of 0 means unset and is filled in here, so the
// caller's copy matches the stored row.
Status DB::InsertJob(Job& job) {
  if (job.createdAt == 0) job.createdAt = Now();
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Prepare(fmt::format(
      "INSERT INTO jobs ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,"
      "?21,?22,?23,?24)",
      kJobColumns)));
  TRY(BindJob(st, job));
  return st.Exec();
}

// Overwrites every column but the id, which is ?1 in the WHERE clause, so pass a complete job. The
// old state is not checked: the last write wins. An id with no row changes nothing and is still a
// success.
Status DB::UpdateJob(const Job& job) {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Prepare(
      "UPDATE jobs SET kind=?2, state=?3, source=?4, batch_id=?5, url=?6, text=?7, options_json=?8, "
      "connector_id=?9, chat_id=?10, user_id=?11, message_id=?12, reply_ref=?13, title=?14, steps_json=?15, "
      "result_json=?16, decision_json=?17, error=?18, tokens_in=?19, tokens_out=?20, notified=?21, "
      "created_at=?22, started_at=?23, finished_at=?24 WHERE id=?1"));
  TRY(BindJob(st, job));
  return st.Exec();
}

Result<Job> DB::GetJob(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM jobs WHERE id=?", kJobColumns), id));
  return ScanOne(st, log_);
}

Result<std::vector<Job>> DB::ListJobs(const std::vector<jobs::State>& states, int64_t limit, int64_t before,
                                      std::string_view batchID, std::string_view search) {
  // Conditions are gathered first and their values bound later by position, so both halves must
  // test the same things in the same order. With two states, before, a batch and a search, the
  // states take 1 and 2, before 3, the batch 4, the pattern 5 and 6, and the limit 7.
  std::vector<std::string> where;
  if (!states.empty()) {
    std::string marks;
    for (size_t i = 0; i < states.size(); ++i) marks += i == 0 ? "?" : ",?";
    where.push_back("state IN (" + marks + ")");
  }
  // The bound is exclusive, and 0 or less turns it off.
  if (before > 0) where.push_back("created_at < ?");
  if (!batchID.empty()) where.push_back("batch_id = ?");
  std::string pattern = sqlitex::ContainsPattern(search);
  if (!search.empty()) where.push_back("(url LIKE ? ESCAPE '\\' OR title LIKE ? ESCAPE '\\')");

  std::string sql = fmt::format("SELECT {} FROM jobs", kJobColumns);
  if (!where.empty()) sql += fmt::format(" WHERE {}", fmt::join(where, " AND "));
  // The id settles ties on created_at, so the order is the same on each call.
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";

  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Prepare(sql));
  int index = 0;
  for (jobs::State s : states) TRY(st.Bind(++index, jobs::Text(s)));
  if (before > 0) TRY(st.Bind(++index, before));
  if (!batchID.empty()) TRY(st.Bind(++index, batchID));
  if (!search.empty()) {
    TRY(st.Bind(++index, pattern));
    TRY(st.Bind(++index, pattern));
  }
  // A limit outside 1 to 500 becomes 100 and is not clamped: 1000 gives 100, not 500.
  TRY(st.Bind(++index, limit >= 1 && limit <= 500 ? limit : 100));
  return ScanJobs(st, log_);
}

// Just looks, without reserving the job. Two callers can be given the same one, and ClaimJob then
// decides who runs it.
Result<Job> DB::NextQueuedJob() {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM jobs WHERE state={} ORDER BY created_at, id LIMIT 1",
                                        kJobColumns, kQueued)));
  return ScanOne(st, log_);
}

// Tests and changes the state in a single UPDATE, so of several callers one gets true. False means
// the job was not queued or does not exist. Steps and error are wiped so that a new run does not
// show what an earlier one left.
Result<bool> DB::ClaimJob(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  int64_t changed = TRY(conn->Run(
      fmt::format("UPDATE jobs SET state={}, started_at=?, steps_json='[]', error='' WHERE id=? AND "
                  "state={}",
                  kRunning, kQueued),
      Now(), id));
  return changed > 0;
}

// Works like ClaimJob, for jobs that wait in the queue or for a decision; a running job is left
// alone and gives false. The decision is cleared so that the cancelled job no longer carries an
// open question.
Result<bool> DB::CancelPendingJob(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  int64_t changed =
      TRY(conn->Run(fmt::format("UPDATE jobs SET state={}, error='已取消', decision_json='', finished_at=? "
                                "WHERE id=? AND state IN {}",
                                SQLState(State::Cancelled), SQLStates({State::Queued, State::NeedsDecision})),
                    Now(), id));
  return changed > 0;
}

Status DB::MarkNotified(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("UPDATE jobs SET notified=1 WHERE id=?", id));
  return Ok();
}

// Undoes MarkNotified, so a settled chat job can turn up in ListUnnotifiedJobs again.
Status DB::ClearNotified(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("UPDATE jobs SET notified=0 WHERE id=?", id));
  return Ok();
}

Result<std::vector<Job>> DB::ListUnnotifiedJobs(int64_t since, int64_t limit) {
  auto conn = TRY(pool_->Acquire());
  // INDEXED BY makes SQLite refuse the query when the index is missing or unusable, rather than
  // scan the table, so keep the conditions in step with the index. The CASE dates a job by its
  // finish, or by its creation if it has none: with since 100, a job created at 10 and finished at
  // 200 is listed, one created at 150 and finished at 90 is not.
  auto st =
      TRY(conn->Query(fmt::format("SELECT {} FROM jobs INDEXED BY idx_jobs_unnotified "
                                  "WHERE notified=0 AND connector_id<>'' "
                                  "AND state IN {} "
                                  "AND (CASE WHEN finished_at>0 THEN finished_at ELSE created_at END) >= ? "
                                  "ORDER BY created_at, id LIMIT ?",
                                  kJobColumns,
                                  SQLStates({State::Done, State::Duplicate, State::Failed, State::Cancelled,
                                             State::Interrupted, State::NeedsDecision})),
                      since, limit));
  return ScanJobs(st, log_);
}

Status DB::RecoverRunningJobs(RecoverCounts& counts, const std::vector<std::string>& crashed) {
  counts = {};
  auto conn = TRY(pool_->Acquire());
  // The running jobs are collected first and the inner scope ends the read before the loop updates
  // the same table on this connection. Options that do not decode count as 0 attempts.
  std::vector<std::pair<std::string, JobOptions>> running;
  {
    auto st = TRY(conn->Query(fmt::format("SELECT id, options_json FROM jobs WHERE state={}", kRunning)));
    while (TRY(st.Step()))
      running.emplace_back(st.Text(0), Decode<JobOptions>(st.Text(1)).value_or(JobOptions{}));
  }
  // A job named in crashed is interrupted whatever its attempts. For the others, attempts counts
  // earlier recoveries: 0 is requeued as 1; 1 is interrupted, or requeued as 2 if writeDigest is
  // set; 2 is interrupted.
  for (auto& [id, options] : running) {
    if (std::find(crashed.begin(), crashed.end(), id) != crashed.end()) {
      int64_t changed = TRY(conn->Run(kInterruptRunning, kCrashedError, Now(), id));
      // The comparison adds 0 or 1, so a job that has left running is not counted. A crashed job
      // counts as interrupted too.
      counts.interrupted += changed > 0;
      counts.crashed += changed > 0;
    } else if (options.attempts >= 2 || (options.attempts >= 1 && options.writeDigest.empty())) {
      // A job cut short while writing gets one more run: the library's journal may well have
      // finished that write, and the run then settles the job with the article it finds.
      int64_t changed = TRY(conn->Run(kInterruptRunning, kInterruptedError, Now(), id));
      counts.interrupted += changed > 0;
    } else {
      // The raised attempts and the new state go out in one UPDATE, so a job cannot return to the
      // queue without the attempt being counted.
      ++options.attempts;
      int64_t changed =
          TRY(conn->Run(fmt::format("UPDATE jobs SET options_json=?, state={}, steps_json='[]', error='', "
                                    "started_at=0 WHERE id=? AND state={}",
                                    kQueued, kRunning),
                        Dump(JSON(options)), id));
      counts.requeued += changed > 0;
    }
  }
  return Ok();
}

// Puts a running job back in the queue without touching its options, so the stop does not use up
// an attempt. A job that is not running stays as it is, and the call still succeeds.
Status DB::RequeueStoppedJob(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run(fmt::format("UPDATE jobs SET state={}, steps_json='[]', error='', started_at=0 "
                            "WHERE id=? AND state={}",
                            kQueued, kRunning),
                id));
  return Ok();
}

Result<std::vector<Job>> DB::JobsInBatch(std::string_view batchID) {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Query(
      fmt::format("SELECT {} FROM jobs WHERE batch_id=? ORDER BY created_at, id", kJobColumns), batchID));
  return ScanJobs(st, log_);
}

Result<std::map<jobs::State, int64_t>> DB::CountJobsByState() {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Query("SELECT state, COUNT(*) FROM jobs GROUP BY state"));
  // Adds rather than assigns, because several stored words can map to Failed: two "failed" rows
  // and one "paused" row give 3. States without rows have no entry.
  std::map<jobs::State, int64_t> counts;
  while (TRY(st.Step())) counts[StateOf(st.Text(0))] += st.Int(1);
  return counts;
}

Status DB::DeleteJob(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("DELETE FROM jobs WHERE id=?", id));
  return Ok();
}

Result<std::vector<JobResult>> DB::ResultsClassifiedBy(std::string_view classifier) {
  // Dump gives the classifier the quoting and compact form it has in result_json, so the pattern
  // depends on how results are written. LIKE ignores ASCII case and can match elsewhere in the
  // text, hence the exact comparison after decoding.
  auto conn = TRY(pool_->Acquire());
  // The pattern only narrows the rows read; each result is decoded and checked.
  std::string field = fmt::format(R"("classifier":{})", Dump(JSON(classifier)));
  auto st = TRY(conn->Query(
      fmt::format("SELECT result_json FROM jobs WHERE state={} AND result_json LIKE ? ESCAPE '\\'",
                  SQLState(State::Done)),
      sqlitex::ContainsPattern(field)));
  std::vector<JobResult> out;
  while (TRY(st.Step()))
    if (auto r = Decode<JobResult>(st.Text(0)); r && r->classifier == classifier)
      out.push_back(std::move(*r));
  return out;
}

// Returns the number of rows deleted. Jobs that wait for a decision are not settled and stay.
Result<int64_t> DB::ClearFinishedJobs() {
  auto conn = TRY(pool_->Acquire());
  return conn->Run(fmt::format("DELETE FROM jobs WHERE state IN {}", SQLSettledStates()));
}

}  // namespace orvane::store
