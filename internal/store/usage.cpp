/*
 * Stores one row per model call in usage_events and sums the rows up from a given time on.
 * AddUsage writes; Usage reads totals, then three groupings through Buckets, then job figures from
 * collect_history, all on one pooled connection. The since bound is inclusive, and for events it
 * counts Unix seconds.
 */
#include "sqlitex/sqlitex.h"
#include "store/sql_states.h"
#include "store/store.h"

namespace orvane::store {
namespace {

// Calls and token sums per key, keys ascending; keyExpr is a fixed SQL expression.
Result<std::vector<UsageBucket>> Buckets(sqlitex::Conn& conn, std::string_view keyExpr, int64_t since) {
  auto st = TRY(conn.Query(fmt::format("SELECT {0} AS k, COUNT(*), COALESCE(SUM(prompt_tokens),0), "
                                       "COALESCE(SUM(completion_tokens),0) FROM usage_events "
                                       "WHERE ts>=? GROUP BY k ORDER BY k",
                                       keyExpr),
                           since));
  std::vector<UsageBucket> buckets;
  while (TRY(st.Step())) buckets.push_back({st.Text(0), st.Int(1), st.Int(2), st.Int(3)});
  return buckets;
}

}  // namespace

Status DB::AddUsage(const UsageEvent& e) {
  auto conn = TRY(pool_->Acquire());
  // A time of 0 is stored as Now(). Usage counts failures as SUM(1-ok), so ok must land as 0 or 1.
  TRY(
      conn->Run("INSERT INTO usage_events (ts, role, provider, model, prompt_tokens, completion_tokens, "
                "cached_tokens, job_id, conv_id, ms, ok, error) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                e.time == 0 ? Now() : e.time, e.role, e.provider, e.model, e.promptTokens, e.completionTokens,
                e.cachedTokens, e.jobID, e.convID, e.ms, e.ok, e.error));
  return Ok();
}

Result<UsageSummary> DB::Usage(int64_t since) {
  auto conn = TRY(pool_->Acquire());
  UsageSummary sum;
  {
    // Without GROUP BY an aggregate yields one row even when nothing matches; SUM is then NULL,
    // which COALESCE turns into 0. The block ends the statement before the next query.
    auto st = TRY(
        conn->Query("SELECT COUNT(*), COALESCE(SUM(prompt_tokens),0), COALESCE(SUM(completion_tokens),0), "
                    "COALESCE(SUM(cached_tokens),0), COALESCE(SUM(1-ok),0) FROM usage_events WHERE ts>=?",
                    since));
    if (TRY(st.Step())) sum.totals = {st.Int(0), st.Int(1), st.Int(2), st.Int(3), st.Int(4)};
  }
  sum.byDay = TRY(Buckets(*conn, "date(ts,'unixepoch','localtime')", since));
  sum.byRole = TRY(Buckets(*conn, "role", since));
  sum.byModel = TRY(Buckets(*conn, "provider || '/' || model", since));
  {
    // A comparison is 0 or 1 in SQLite, so summing it counts rows. Tokens are summed for Done rows
    // only; the zero-token count takes Done and Duplicate.
    auto st =
        TRY(conn->Query(fmt::format("SELECT COALESCE(SUM(state={0}),0), "
                                    "COALESCE(SUM(CASE WHEN state={0} THEN tokens_in ELSE 0 END),0), "
                                    "COALESCE(SUM(CASE WHEN state={0} THEN tokens_out ELSE 0 END),0), "
                                    "COALESCE(SUM(state IN ({0},{1}) AND tokens_in+tokens_out=0),0), "
                                    "COALESCE(SUM(state={1}),0) FROM collect_history WHERE created_at>=?",
                                    SQLState(jobs::State::Done), SQLState(jobs::State::Duplicate)),
                        since));
    if (TRY(st.Step())) {
      sum.jobs.collected = st.Int(0);
      sum.jobs.tokensIn = st.Int(1);
      sum.jobs.tokensOut = st.Int(2);
      sum.jobs.zeroTokenJobs = st.Int(3);
      sum.jobs.duplicateJobs = st.Int(4);
    }
  }
  if (sum.jobs.collected > 0) {
    // The cast keeps the fraction: 7 tokens in and 3 out over 4 jobs give 2.5.
    sum.jobs.avgPerJob = static_cast<double>(sum.jobs.tokensIn + sum.jobs.tokensOut) / sum.jobs.collected;
  }
  return sum;
}

}  // namespace orvane::store
