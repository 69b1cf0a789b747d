/*
 * Checks how JSON text from the core is decoded into typed records, and which exact error text
 * comes back when the JSON does not fit. Most checks are table rows: a row builds a JSON string,
 * often by altering one piece of a valid fixture, Outcome turns the decode into a single string,
 * and RunTable compares that string with the expected one. Other checks decode directly and look
 * at field values, absent optionals, equality and hashes. The fixtures are constants that get
 * copied before editing, so the tests share no changing state and can run in any order.
 */
#include "Core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::app {
namespace {

// Folds a decode into one comparable string: "ok" on success, otherwise the error's description.
// The descriptions pair a reason with a dotted path in the records' camelCase names, whatever the
// JSON spelling: 缺少字段 for a missing key, 类型不符 for a wrong JSON type, 数据损坏 for a number that the
// integer field cannot hold. A key missing at the top level has an empty parent, hence the leading
// dot in ".notified" against "result.articleId".
template <typename T>
std::string Outcome(const std::string& json) {
  auto r = Decode<T>(json);
  return r ? "ok" : r.error().Describe();
}

// A settled job as the core writes it: every key it always sends, options holding only what is set.
const std::string kJob = R"({"id":"j1","kind":"collect","state":"done","source":"ui","batch_id":"b1",
  "url":"https://example.com/a","text":"","options":{"as_note":true,"attempts":2},"connector_id":"",
  "chat_id":"","user_id":"","message_id":"","reply_ref":"","title":"标题",
  "steps":[{"name":"fetch","state":"ok","ms":120,"detail":"http"},{"name":"write","state":"running","ms":0}],
  "result":{"article_id":"a1","seq":3,"title":"标题","author":"","category":"tech","directory":"tech/a",
    "word_count":900,"image_count":1,"images_failed":0,"one_liner":"一句话","tags":["x"],"commit":"abc",
    "pushed":false,"warnings":[],"summarizer":"extractive","classifier":"rules"},
  "error":"","tokens_in":10,"tokens_out":5,"notified":false,"created_at":1700000000,"started_at":1700000001,
  "finished_at":1700000009})";

// Returns a copy of kJob with the first occurrence of one piece replaced. The piece must match the
// fixture character for character, and an earlier identical text would be changed instead of the
// intended one. If it is not found, the check reports the text that was looked for, and replace
// then throws std::out_of_range because npos is past the end.
std::string JobWith(const std::string& from, const std::string& to) {
  std::string j = kJob;
  size_t at = j.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return j.replace(at, from.size(), to);
}

// One table case. The decode is held as a callable, so it runs inside RunTable, where a mismatch
// is reported together with the row's name.
struct Row {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so a failing row is reported and the rows after it still run.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.run(), r.want) << r.name;
}

// Works in three stages: values read from the intact fixture, outcomes of altered copies, then
// equality and hashing. The later stages reuse the job decoded at the start.
TEST(JobRecords, DecodeStrictlyFromTheCoresJob) {
  auto job = Decode<Job>(kJob);
  // Ends the test here on failure, because the lines below dereference the result. GoogleTest
  // evaluates the streamed message only when the check fails, so error() is not called on a
  // successful decode.
  ASSERT_TRUE(job) << job.error().Describe();
  EXPECT_EQ(job->batchID, "b1");
  EXPECT_EQ(job->options.asNote, true);
  // The fixture's options carry only as_note and attempts, so a setting that was not sent must
  // come out as an empty optional and not as a default value.
  EXPECT_FALSE(job->options.category);
  ASSERT_EQ(job->steps.size(), 2u);
  EXPECT_EQ(job->steps[0].ID(), "fetch");
  // The second step has no detail key. Its optional must stay empty, which the emptyDetail
  // comparison further down relies on.
  EXPECT_FALSE(job->steps[1].detail);
  ASSERT_TRUE(job->result);
  EXPECT_EQ(job->result->wordCount, 900);
  EXPECT_FALSE(job->decision);

  // Several rows rename or split a key instead of deleting a whole object. Turning "result":{ into
  // "ignored":{ leaves the job without a result, which is allowed, and also shows that an unknown
  // key is skipped. Inserting "result":{},"x":{ gives an empty result while the old contents move
  // under x, so the first field missing from it is reported. The token value 9223372036854775808
  // is 2^63, one more than an int64 can hold, so it counts as corrupt data and not as a wrong
  // type.
  RunTable({
      {"no notified", [] { return Outcome<Job>(JobWith(R"("notified":false,)", "")); }, "缺少字段 .notified"},
      {"result null", [] { return Outcome<Job>(JobWith(R"("result":{)", R"("ignored":{)")); }, "ok"},
      {"empty result", [] { return Outcome<Job>(JobWith(R"("result":{)", R"("result":{},"x":{)")); },
       "缺少字段 result.articleId"},
      {"options null",
       [] {
         // A job must carry an options object. Null is a type error here, although the object
         // itself may leave out individual settings.
         return Outcome<Job>(JobWith(R"("options":{"as_note":true,"attempts":2})", R"("options":null)"));
       },
       "类型不符 options"},
      {"steps null", [] { return Outcome<Job>(JobWith(R"("steps":[)", R"("steps":null,"s":[)")); },
       "类型不符 steps"},
      {"kind and title missing", [] { return Outcome<Job>(JobWith(R"("kind":"collect",)", "")); },
       "缺少字段 .kind"},
      {"unknown state", [] { return Outcome<Job>(JobWith(R"("state":"done")", R"("state":"paused")")); },
       "ok"},
      {"tokens beyond int64",
       [] { return Outcome<Job>(JobWith(R"("tokens_in":10)", R"("tokens_in":9223372036854775808)")); },
       "数据损坏 tokensIn"},
      {"string for number",
       [] { return Outcome<Job>(JobWith(R"("created_at":1700000000)", R"("created_at":"1")")); },
       "类型不符 createdAt"},
      {"bad step fails the job", [] { return Outcome<Job>(JobWith(R"("ms":120)", R"("ms":"120")")); },
       "类型不符 steps.0.ms"},
      {"decision with no answers",
       [] {
         // The decision is inserted just before the top-level error key, which stays in place
         // because it is required. An empty list of options is a valid decision.
         return Outcome<Job>(
             JobWith(R"("error":"")", R"("decision":{"kind":"dup","prompt":"p","options":[]},"error":"")"));
       },
       "ok"},
  });

  // A second decode of the same text gives an independent object, so equality and hash have to
  // come from the contents and not from identity.
  auto again = Decode<Job>(kJob);
  EXPECT_EQ(*job, *again);
  EXPECT_EQ(job->Hash(), again->Hash());
  // Each copy below differs from the job in a single place, so each inequality shows that this
  // place takes part in the comparison: a plain number, a number inside a list element, a whole
  // optional record, and an optional string.
  Job later = *job;
  later.finishedAt += 1;
  EXPECT_NE(*job, later);
  Job stepMs = *job;
  stepMs.steps[0].ms += 1;
  EXPECT_NE(*job, stepMs);
  Job noResult = *job;
  noResult.result.reset();
  EXPECT_NE(*job, noResult);
  Job emptyDetail = *job;
  // An empty string that is present is not the same as an absent one: this step had no detail at
  // all, and setting it to "" must make the jobs unequal.
  emptyDetail.steps[1].detail = "";
  EXPECT_NE(*job, emptyDetail);
  // Canonically equivalent titles are equal: a composed and a decomposed é.
  Job composed = *job, decomposed = *job;
  // In UTF-8 the composed form takes 5 bytes and the decomposed form 6, so a plain byte comparison
  // would call them different.
  composed.title = "caf\u00e9";
  decomposed.title = "cafe\u0301";
  EXPECT_EQ(composed, decomposed);
  // Equal values must give equal hashes, or a hashed container could hold both forms as separate
  // entries. The hash therefore has to treat the two spellings alike, just as equality does.
  EXPECT_EQ(composed.Hash(), decomposed.Hash());
}

// Covers both directions for job words: known words become enum values, and unknown ones survive
// as text without failing the decode of the whole job.
TEST(JobRecords, VocabularyDecodesToValuesAndKeepsANewerCoresWords) {
  auto job = Decode<Job>(kJob);
  ASSERT_TRUE(job) << job.error().Describe();
  EXPECT_EQ(job->state, jobs::State::Done);
  EXPECT_EQ(job->steps[0].name, jobs::Step::Fetch);
  EXPECT_EQ(job->steps[0].state, jobs::StepState::Ok);
  EXPECT_EQ(job->steps[1].name, jobs::Step::Write);
  EXPECT_EQ(job->steps[1].state, jobs::StepState::Running);

  // Words this app does not know match no value (not the first one) and keep their text.
  std::string text = JobWith(R"("state":"done")", R"("state":"paused")");
  // Name and state are matched together so that the edit lands on the fetch step. The job's own
  // state was already changed by JobWith, so one decode covers three unknown words.
  const std::string step = R"("name":"fetch","state":"ok")";
  text.replace(text.find(step), step.size(), R"("name":"translate","state":"retrying")");
  auto newer = Decode<Job>(text);
  ASSERT_TRUE(newer) << newer.error().Describe();
  // Known() tells whether the word matched a value, and Text() returns the received word even when
  // it did not. Code that shows a state can thus still display "paused".
  EXPECT_FALSE(newer->state.Known());
  EXPECT_EQ(newer->state.Text(), "paused");
  EXPECT_NE(newer->state, jobs::State::Queued);
  EXPECT_FALSE(newer->steps[0].name.Known());
  EXPECT_EQ(newer->steps[0].name.Text(), "translate");
  EXPECT_FALSE(newer->steps[0].state.Known());
  EXPECT_EQ(newer->steps[0].state.Text(), "retrying");

  // Two unknown words differ by their text, in equality and hash alike.
  Job other = *newer;
  // Starts from an equal copy and changes only the word. "resting" and "paused" are both unknown,
  // so comparing by enum value alone would wrongly treat them as the same. Putting "paused" back
  // restores equality, also for a term built by FromText and not by a decode.
  other.state = Term<jobs::State>::FromText("resting");
  EXPECT_NE(*newer, other);
  EXPECT_NE(newer->Hash(), other.Hash());
  other.state = Term<jobs::State>::FromText("paused");
  EXPECT_EQ(*newer, other);
}

// The other vocabularies the core sends, each word as the core spells it; a word of a newer core
// decodes too, matching no value and keeping its text.
TEST(VocabularyRecords, PushSeverityVerdictAndConnectorWordsDecodeToValues) {
  // Unwraps a decode result. On failure it records the error and returns a default-constructed
  // record, so the loops below go on to the remaining words instead of dereferencing an empty
  // result.
  auto must = [](auto decoded) {
    EXPECT_TRUE(decoded) << decoded.error().Describe();
    return decoded ? *decoded : typename decltype(decoded)::value_type{};
  };
  // The word is pasted into the JSON without escaping, here and in the three helpers below, so it
  // must not contain quotes or backslashes.
  auto push = [&](std::string_view word) {
    return must(Decode<EventPayload<PushState>>(R"({"data":{"state":")" + std::string(word) +
                                                R"(","error":"","at":0}})"))
        .data;
  };
  // The severity sits inside an issue, so a whole report is built around it. If the decode failed,
  // the report has no issues, and the empty check keeps the index from running past the end.
  auto severity = [&](std::string_view word) {
    auto report = must(Decode<AuditReport>(
        R"({"checked_at":1,"articles":2,"counts":{},"issues":[{"kind":"k","severity":")" + std::string(word) +
        R"(","directory":"d","message":"m"}],"truncated":false,"healthy":true})"));
    return report.issues.empty() ? AuditIssue{} : report.issues[0];
  };
  auto verdict = [&](std::string_view word) {
    return must(Decode<LinkPreview>(R"({"url":"u","kind":"web","verdict":")" + std::string(word) + R"("})"));
  };
  auto connector = [&](std::string_view word) {
    return must(Decode<Connector>(R"({"id":"c","kind":"k","name":"n","enabled":true,"state":")" +
                                  std::string(word) + R"("})"));
  };
  // The words are written out by hand and not derived from the enum, so a changed spelling on the
  // decoding side makes a row fail. Note that "no_remote" and "circuit_open" keep their
  // underscores.
  const std::pair<std::string_view, PushStatus> pushes[] = {{"idle", PushStatus::Idle},
                                                            {"pushing", PushStatus::Pushing},
                                                            {"ok", PushStatus::Ok},
                                                            {"no_remote", PushStatus::NoRemote},
                                                            {"failed", PushStatus::Failed}};
  for (auto [word, value] : pushes) EXPECT_EQ(push(word).state, value) << word;
  const std::pair<std::string_view, Severity> severities[] = {
      {"error", Severity::Error}, {"warn", Severity::Warn}, {"info", Severity::Info}};
  for (auto [word, value] : severities) EXPECT_EQ(severity(word).severity, value) << word;
  const std::pair<std::string_view, LinkVerdict> verdicts[] = {{"ok", LinkVerdict::Ok},
                                                               {"empty", LinkVerdict::Empty},
                                                               {"blocked", LinkVerdict::Blocked},
                                                               {"gone", LinkVerdict::Gone},
                                                               {"error", LinkVerdict::Error}};
  for (auto [word, value] : verdicts) EXPECT_EQ(verdict(word).verdict, value) << word;
  const std::pair<std::string_view, ConnectorStatus> states[] = {
      {"connecting", ConnectorStatus::Connecting},
      {"connected", ConnectorStatus::Connected},
      {"circuit_open", ConnectorStatus::CircuitOpen},
      {"error", ConnectorStatus::Error},
      {"stopped", ConnectorStatus::Stopped}};
  for (auto [word, value] : states) EXPECT_EQ(connector(word).state, value) << word;

  // None of these belongs to the four vocabularies. "OK" shows that matching is case-sensitive,
  // since "ok" is a known push state and link verdict. The empty string shows that a present but
  // empty word is an unknown word and not a missing field.
  for (std::string_view word : {"paused", "", "OK"}) {
    EXPECT_FALSE(push(word).state.Known()) << word;
    EXPECT_EQ(push(word).state.Text(), word);
    EXPECT_FALSE(severity(word).severity.Known()) << word;
    EXPECT_FALSE(verdict(word).verdict.Known()) << word;
    EXPECT_FALSE(connector(word).state.Known()) << word;
    EXPECT_EQ(connector(word).state.Text(), word);
  }
}

// Checks that the wrappers around job lists and link previews pass on errors from the records
// inside them, with the full path to the bad place.
TEST(JobCallRecords, AnswersOfTheJobCalls) {
  RunTable({
      {"list", [] { return Outcome<JobListOut>(R"({"jobs":[)" + kJob + R"(],"counts":{}})"); }, "ok"},
      {"list without jobs", [] { return Outcome<JobListOut>(R"({"counts":{}})"); }, "缺少字段 .jobs"},
      {"list with a bad job",
       [] {
         // Renaming steps to s leaves the job without its required list. The error path gains the
         // list name and the zero-based index, giving "jobs.0.steps".
         return Outcome<JobListOut>(R"({"jobs":[)" + JobWith(R"("steps":[)", R"("s":[)") +
                                    R"(],"counts":{}})");
       },
       "缺少字段 jobs.0.steps"},
      {"submission",
       [] {
         return Outcome<SubmitTextOut>(R"({"jobs":[],"batch_id":"b","rejected":[{"url":"u","error":"e"}]})");
       },
       "ok"},
      {"removed", [] { return Outcome<RemovedOut>(R"({"removed":0})"); }, "ok"},
      {"bare preview", [] { return Outcome<LinkPreview>(R"({"url":"u","kind":"web","verdict":"ok"})"); },
       "ok"},
      {"preview with partial article",
       [] {
         // An article may be left out of a preview, as the bare preview shows, but once it is
         // present it must be complete. With only an id given, seq is the first field found
         // missing.
         return Outcome<LinkPreview>(R"({"url":"u","kind":"web","verdict":"ok","in_library":{"id":"a"}})");
       },
       "缺少字段 inLibrary.seq"},
  });
  auto preview = Decode<LinkPreview>(R"({"url":"u","kind":"web","verdict":"ok","words":0})");
  ASSERT_TRUE(preview);
  // A count of zero that was sent must stay distinct from a count that was not sent: words holds
  // 0, while images holds nothing.
  EXPECT_EQ(preview->words, 0);
  EXPECT_FALSE(preview->images);
  EXPECT_EQ((RejectedURL{"u", "e"}), (RejectedURL{"u", "e"}));
}

const std::string kInfo = R"({"version":"0.1.0","pid":7,"started_at":1,"data_dir":"/d","platform":"linux",
  "library_ready":false,"library_root":"","library_error":"","indexing":false,"llm_ready":false,
  "agent_ready":false,"ocr_available":false,"event_seq":4,"mobile":true})";

TEST(SystemRecords, InfoHandshakeAndLogs) {
  RunTable({
      {"info with extra key", [] { return Outcome<SystemInfo>(kInfo); }, "ok"},
      {"info without event_seq",
       [] {
         // The count passed to replace must equal the length of the text searched for, and the 14
         // characters include the leading comma. Removing that comma along with the pair keeps the
         // JSON valid, so the error is about the field and not about the syntax.
         return Outcome<SystemInfo>(std::string(kInfo).replace(kInfo.find(R"(,"event_seq":4)"), 14, ""));
       },
       "缺少字段 .eventSeq"},
      {"ready as text",
       [] {
         std::string s = kInfo;
         // The 21 characters cover the key, the colon and false. The text "true" is not accepted
         // as a boolean.
         return Outcome<SystemInfo>(
             s.replace(s.find(R"("library_ready":false)"), 21, R"("library_ready":"true")"));
       },
       "类型不符 libraryReady"},
      {"log files",
       [] {
         return Outcome<LogFilesOut>(
             R"({"dir":"/l","total_bytes":0,"retain_days":7,"error_retain_days":30,"level":"info","dates":[],"files":[]})");
       },
       "ok"},
      {"dates null",
       [] {
         // Differs from the row above only in dates: an empty list is a valid answer, null is not.
         return Outcome<LogFilesOut>(
             R"({"dir":"/l","total_bytes":0,"retain_days":7,"error_retain_days":30,"level":"info","dates":null,"files":[]})");
       },
       "类型不符 dates"},
      {"cleanup", [] { return Outcome<LogCleanupOut>(R"({"removed":0,"freed_bytes":0})"); }, "ok"},
  });
  auto a = Decode<SystemInfo>(kInfo);
  SystemInfo b = *a;
  b.eventSeq++;
  EXPECT_NE(*a, b);
}

// Separates two readings of a stream line. The envelope needs only type, with seq and ts optional,
// while a payload needs data and puts "data." in front of the paths of errors inside it.
TEST(EventRecords, EnvelopesAndPayloads) {
  RunTable({
      {"ping", [] { return Outcome<EventEnvelope>(R"({"type":"ping","ts":5})"); }, "ok"},
      {"seq as text", [] { return Outcome<EventEnvelope>(R"({"type":"hello","seq":"42"})"); },
       "类型不符 seq"},
      {"type as number", [] { return Outcome<EventEnvelope>(R"({"type":7})"); }, "类型不符 type"},
      {"no type", [] { return Outcome<EventEnvelope>(R"({"seq":1})"); }, "缺少字段 .type"},
      {"indexing",
       [] {
         return Outcome<EventPayload<IndexingProgress>>(
             R"({"type":"library.indexing","data":{"done":25,"total":100}})");
       },
       "ok"},
      {"indexing without data",
       [] { return Outcome<EventPayload<IndexingProgress>>(R"({"type":"library.indexing","seq":3})"); },
       "缺少字段 .data"},
      {"deleted id as number", [] { return Outcome<EventPayload<JobDeleted>>(R"({"data":{"id":5}})"); },
       "类型不符 data.id"},
      {"push error null",
       [] { return Outcome<EventPayload<PushState>>(R"({"data":{"state":"failed","error":null,"at":1}})"); },
       "类型不符 data.error"},
      {"connector status without settings",
       [] {
         return Outcome<EventPayload<Connector>>(
             R"({"data":{"id":"c","kind":"k","name":"n","enabled":true,"state":"connected"}})");
       },
       "ok"},
  });
  // Null in an optional field reads as absent. This differs from the "seq as text" row above,
  // where a value of the wrong type fails the decode.
  auto env = Decode<EventEnvelope>(R"({"type":"ping","seq":null})");
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->seq);
}

// A stream line read once: the envelope always, the data only for a followed kind whose data
// reads; a line whose envelope does not read fails.
TEST(EventRecords, ALineIsReadOnceForItsEnvelopeAndData) {
  // Reduces a decoded line to a short string naming the record that data holds and one of its
  // fields. When data holds none of the five record types, the result falls back to the envelope's
  // type, which shows that the envelope was read but no data was kept.
  auto kindOf = [](const std::string& line) -> std::string {
    auto e = DecodeEvent(line);
    if (!e) return e.error().Describe();
    if (const Job* job = std::get_if<Job>(&e->data)) return "job " + job->id;
    if (const auto* gone = std::get_if<JobDeleted>(&e->data)) return "deleted " + gone->id;
    if (const auto* p = std::get_if<IndexingProgress>(&e->data)) return "indexing " + std::to_string(p->done);
    if (const auto* p = std::get_if<PushState>(&e->data)) return "push " + p->state.Text();
    if (const auto* c = std::get_if<Connector>(&e->data)) return "connector " + c->id;
    return "type " + e->envelope.type;
  };
  // The cases separate two kinds of failure. Data that does not fit, such as a job.updated holding
  // only an id, leaves a usable envelope, while a bad seq fails the whole line. For text that is
  // not JSON, the expected error is taken from a plain envelope decode, so both routes must report
  // it identically without the message being fixed here.
  struct {
    std::string line;
    std::string want;
  } const cases[] = {
      {R"({"seq":7,"type":"job.updated","data":)" + kJob + "}", "job j1"},
      {R"({"type":"job.created","data":)" + kJob + "}", "job j1"},
      {R"({"seq":7,"type":"job.updated","data":{"id":"j1"}})", "type job.updated"},  // not a job
      {R"({"type":"job.deleted","data":{"id":"j2"}})", "deleted j2"},
      {R"({"type":"library.indexing","data":{"done":3,"total":9}})", "indexing 3"},
      {R"({"type":"git.push","data":{"state":"pushing","error":"","at":1}})", "push pushing"},
      {R"({"type":"connector.status","data":{"id":"c","kind":"k","name":"n","enabled":true,"state":"connected"}})",
       "connector c"},
      {R"({"type":"usage.recorded","data":{"id":"j2"}})", "type usage.recorded"},  // data of no followed kind
      {R"({"seq":"8","type":"job.updated"})", "类型不符 seq"},
      {"not json", Outcome<EventEnvelope>("not json")},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.line), c.want) << c.line;
  // Checks that one pass fills both halves: seq and ts in the envelope, and a job equal to the one
  // obtained by decoding the same text on its own.
  auto e = DecodeEvent(R"({"seq":9,"type":"job.updated","ts":4,"data":)" + kJob + "}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->envelope.seq, 9);
  EXPECT_EQ(e->envelope.ts, 4);
  EXPECT_EQ(std::get<Job>(e->data), *Decode<Job>(kJob));
}

TEST(UsageAndLibraryRecords, StrictAnswers) {
  // These fragments are valid pieces of larger answers. The rows paste them together and spoil at
  // most one, so the expected error can come only from that piece.
  const std::string jobs =
      R"("jobs":{"collected":0,"tokens_in":0,"tokens_out":0,"avg_per_job":0,"zero_token_jobs":0,"duplicate_jobs":0})";
  const std::string totals =
      R"("totals":{"calls":0,"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"failed":0})";
  const std::string stats =
      R"({"total":1,"words":2,"with_images":0,"last_7_days":3,"categories":[],"by_month":[],"top_authors":[],"top_tags":[],"indexed_docs":1,"extra":{"a_b":1}})";
  RunTable({
      {"empty period",
       [&] {
         return Outcome<UsageSummary>("{" + totals + R"(,"by_day":[],"by_role":[],"by_model":[],)" + jobs +
                                      "}");
       },
       "ok"},
      {"avg as text",
       [&] {
         // Edits a copy, because the fragment is const and other rows use it too.
         std::string j = jobs;
         return Outcome<UsageSummary>("{" + totals + R"(,"by_day":[],"by_role":[],"by_model":[],)" +
                                      j.replace(j.find(R"("avg_per_job":0)"), 15, R"("avg_per_job":"12")") +
                                      "}");
       },
       "类型不符 jobs.avgPerJob"},
      {"by_role null",
       [&] {
         return Outcome<UsageSummary>("{" + totals + R"(,"by_day":[],"by_role":null,"by_model":[],)" + jobs +
                                      "}");
       },
       "类型不符 byRole"},
      {"info without stats",
       [] {
         // Stats may be absent, and the null clone and empty mobile entries do not stop the
         // decode.
         return Outcome<LibraryInfo>(
             R"({"configured":false,"root":"","error":"","indexing":false,"version":"","mobile":{},"clone":null})");
       },
       "ok"},
      {"info with stats",
       [&] {
         return Outcome<LibraryInfo>(
             R"({"configured":true,"root":"/r","error":"","indexing":false,"version":"v","stats":)" + stats +
             "}");
       },
       "ok"},
      {"stats without indexed_docs",
       [&] {
         std::string s = stats;
         return Outcome<LibraryInfo>(
             R"({"configured":true,"root":"/r","error":"","indexing":false,"version":"v","stats":)" +
             s.replace(s.find(R"(,"indexed_docs":1)"), 17, "") + "}");
       },
       "缺少字段 stats.indexedDocs"},
      {"candidates null", [] { return Outcome<DetectOut>(R"({"candidates":null,"default_root":"/d"})"); },
       "类型不符 candidates"},
      {"category without count",
       [] { return Outcome<CategoriesOut>(R"({"categories":[{"id":"a","name":"A","description":""}]})"); },
       "缺少字段 categories.0.count"},
  });
  auto info = Decode<LibraryInfo>(
      R"({"configured":true,"root":"/r","error":"","indexing":false,"version":"v","stats":)" + stats + "}");
  // The key last_7_days has a digit between its underscores, so this confirms that its value
  // really reaches last7Days and is not dropped unnoticed.
  EXPECT_EQ(info->stats->last7Days, 3);
}

// Uses one article fixture in pages, search hits and details, so the same article error can be
// seen under different path prefixes.
TEST(ArticleRecords, ListsSearchAndDetail) {
  const std::string article =
      R"({"id":"a","seq":1,"title":"t","author":"","category":"c","directory":"c/a","url":"u","source":"","word_count":3,"collected_at":"2025-01-02","published":"","has_images":false,"summary":"","tags":[]})";
  RunTable({
      {"page", [&] { return Outcome<ArticleList>(R"({"items":[)" + article + R"(],"total":1})"); }, "ok"},
      {"tags null",
       [&] {
         std::string a = article;
         return Outcome<ArticleList>(
             R"({"items":[)" + a.replace(a.find(R"("tags":[])"), 9, R"("tags":null)") + R"(],"total":1})");
       },
       "类型不符 items.0.tags"},
      {"fractional word count",
       [&] {
         std::string a = article;
         // 12.5 is a number, so the JSON type is right, but it cannot become an integer. It is
         // reported as corrupt data, like the oversized token count in the job test, and is not
         // rounded.
         return Outcome<ArticleOut>(R"({"article":)" +
                                    a.replace(a.find(R"("word_count":3)"), 14, R"("word_count":12.5)") + "}");
       },
       "数据损坏 article.wordCount"},
      {"search",
       [&] {
         return Outcome<SearchOut>(
             R"({"hits":[{"article":)" + article +
             R"(,"score":3,"snippet":"s","heading":"","matches":1}],"indexing":false})");
       },
       "ok"},
      {"detail",
       [&] {
         // Blocks are far more lenient than the other records: an empty object is a valid block,
         // and null is accepted for inlines and level. Items is a list of lists of blocks, so the
         // quote sits two levels down in the first item, and the second item is empty.
         return Outcome<ArticleDetail>(
             R"({"ref":)" + article +
             R"(,"blocks":[{"type":"rule"},{},{"type":"list","items":[[{"type":"quote","children":[{"type":"paragraph","inlines":null,"level":null}]}],[]]}],"toc":[],"summary_blocks":[],"base_dir":"/b","summary_mode":"none"})");
       },
       "ok"},
      {"detail without toc",
       [&] {
         return Outcome<ArticleDetail>(
             R"({"ref":)" + article +
             R"(,"blocks":[],"summary_blocks":[],"base_dir":"/b","summary_mode":"none"})");
       },
       "缺少字段 .toc"},
      {"block level as text",
       [&] {
         // The path reads from the outside in: block 0, item 0, block 0 within that item, then its
         // level. Lenient blocks still reject a value of the wrong type.
         return Outcome<ArticleDetail>(
             R"({"ref":)" + article +
             R"(,"blocks":[{"type":"list","items":[[{"type":"heading","level":"2"}]]}],"toc":[],"summary_blocks":[],"base_dir":"/b","summary_mode":"none"})");
       },
       "类型不符 blocks.0.items.0.0.level"},
  });
  auto block = Decode<Block>(R"({"type":"table","align":["left","","center"],"rows":[[[{"type":"br"}]]]})");
  ASSERT_TRUE(block);
  // The empty alignment in the middle is kept, so positions in align still line up with the
  // table's columns.
  EXPECT_EQ(block->align.size(), 3u);
  EXPECT_EQ(block->start, 0);
  // The three indexes pick the row, the cell in that row and the inline element in that cell.
  EXPECT_EQ(block->rows[0][0][0].type, "br");
  EXPECT_TRUE(block->rows[0][0][0].children.empty());
}

TEST(ReportRecords, RecheckHealthGitAndClassifier) {
  RunTable({
      {"recheck without online",
       [] { return Outcome<RecheckReport>(R"({"seq":1,"title":"t","ok":true,"issues":[],"online":null})"); },
       "ok"},
      {"issues null",
       [] { return Outcome<RecheckReport>(R"({"seq":1,"title":"t","ok":true,"issues":null})"); },
       "类型不符 issues"},
      {"online without local_chars",
       [] {
         // The online part of a recheck may be null or left out, but when it is an object all the
         // fields it needs must be there.
         return Outcome<RecheckReport>(
             R"({"seq":1,"title":"t","ok":false,"issues":[],"online":{"state":"same","similarity":1,"remote_chars":3}})");
       },
       "缺少字段 online.localChars"},
      {"resummarize",
       [] {
         return Outcome<ResummarizeResult>(R"({"mode":"extractive","summary":"s","tags":[],"warning":"w"})");
       },
       "ok"},
      {"audit",
       [] {
         return Outcome<AuditReport>(
             R"({"checked_at":1,"articles":2,"counts":{"no_url":1},"issues":[{"kind":"no_url","severity":"warn","directory":"a","message":"m"}],"truncated":true,"healthy":false})");
       },
       "ok"},
      {"issue without directory",
       [] {
         return Outcome<AuditReport>(
             R"({"checked_at":1,"articles":2,"counts":{},"issues":[{"kind":"k","severity":"warn","message":"m"}],"truncated":false,"healthy":true})");
       },
       "缺少字段 issues.0.directory"},
      {"fix dry run",
       [] {
         return Outcome<FixReport>(
             R"({"kind":"recount","dry_run":true,"actions":[{"target":"t","detail":"d"}],"applied":0,"commit":""})");
       },
       "ok"},
      {"git without push",
       [] {
         return Outcome<GitStatus>(
             R"({"enabled":false,"is_repo":false,"branch":"","remote":"","remote_url":"","has_upstream":false,"ahead":0,"behind":0,"dirty":0,"last_commit":"","last_subject":"","engine":"x"})");
       },
       "缺少字段 .push"},
      {"sync with conflicts",
       [] {
         return Outcome<GitSyncResult>(
             R"({"pulled":false,"pushed":false,"note":"n","conflicts":[{"id":"c1","title":"a","reason":"r"}]})");
       },
       "ok"},
      {"classifier report null",
       [] { return Outcome<ClassifierInfo>(R"({"available":false,"report":null})"); }, "ok"},
  });
  auto a = Decode<AuditReport>(
      R"({"checked_at":1,"articles":2,"counts":{"no_url":1},"issues":[{"kind":"no_url","severity":"warn","directory":"a","message":"m","fixable":"x"}],"truncated":true,"healthy":false})");
  // Keys of the counts map are data and keep their JSON spelling. The issue's kind, "no_url", can
  // therefore be used directly for the lookup; camelCase naming applies only to record fields.
  EXPECT_EQ(a->counts.at(a->issues[0].kind), 1);
  AuditIssue noFix = a->issues[0];
  // Clears only the optional fixable text, so the inequality shows that its presence counts in the
  // comparison.
  noFix.fixable.reset();
  EXPECT_NE(noFix, a->issues[0]);
}

TEST(AssistantRecords, ConversationsMessagesAndStreamEvents) {
  RunTable({
      {"conversations",
       [] {
         return Outcome<ConversationsOut>(
             R"({"conversations":[{"id":"c","title":"t","origin":"app","connector_id":"","chat_id":"","created_at":1,"updated_at":2}]})");
       },
       "ok"},
      {"updated_at null",
       [] {
         return Outcome<ConversationsOut>(
             R"({"conversations":[{"id":"c","title":"t","origin":"app","connector_id":"","chat_id":"","created_at":1,"updated_at":null}]})");
       },
       "类型不符 conversations.0.updatedAt"},
      {"conversation null", [] { return Outcome<MessagesOut>(R"({"conversation":null,"messages":[]})"); },
       "类型不符 conversation"},
      {"text line", [] { return Outcome<AgentEvent>(R"({"type":"text"})"); }, "ok"},
      {"ok as text", [] { return Outcome<AgentEvent>(R"({"type":"tool_result","ok":"true"})"); },
       "类型不符 ok"},
      {"usage without cached",
       [] {
         return Outcome<AgentEvent>(R"({"type":"usage","usage":{"prompt_tokens":1,"completion_tokens":2}})");
       },
       "缺少字段 usage.cachedTokens"},
  });
  // Tool arguments may be any JSON value. Null reads as no arguments, while the bare number 3 is
  // kept and can be read back as a number.
  auto ev = Decode<AgentEvent>(R"({"type":"tool_call","args":null})");
  EXPECT_FALSE(ev->args);
  auto num = Decode<AgentEvent>(R"({"type":"tool_call","args":3})");
  EXPECT_EQ(*num->args->AsNumber(), 3);
  // The arguments are JSON stored as a string inside JSON. Parsing removes one level of escaping
  // and leaves the inner text unparsed, and a call with empty arguments still counts.
  auto calls = ParseStoredToolCalls(
      R"([{"id":"1","name":"search","arguments":"{\"q\":\"x\"}"},{"id":"2","name":"get","arguments":""}])");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, R"({"q":"x"})");
  // Unreadable stored text gives an empty list and no error, so a caller cannot tell it apart from
  // a message without calls.
  EXPECT_TRUE(ParseStoredToolCalls("not json").empty());
}

TEST(ConnectorRecords, KindsConnectorsAndLogins) {
  const std::string field = R"({"key":"app_id","label":"L","type":"text","required":true,"secret":false})";
  RunTable({
      {"kind",
       [&] {
         return Outcome<KindsOut>(
             R"({"kinds":[{"id":"k","name":"n","region":"eu","description":"d","fields":[)" + field +
             R"(],"qr_login":false,"no_owner":false,"max_chars":10,"proxy":true}]})");
       },
       "ok"},
      {"no_owner null",
       [&] {
         return Outcome<KindsOut>(
             R"({"kinds":[{"id":"k","name":"n","region":"cn","description":"d","fields":[],"qr_login":false,"no_owner":null,"max_chars":10,"proxy":true}]})");
       },
       "类型不符 kinds.0.noOwner"},
      {"default as bool",
       [&] {
         std::string f = field;
         // Inserts just before the closing brace, so the new pair becomes the last member of the
         // field object.
         f.insert(f.size() - 1, R"(,"default":true)");
         return Outcome<KindsOut>(
             R"({"kinds":[{"id":"k","name":"n","region":"cn","description":"d","fields":[)" + f +
             R"(],"qr_login":false,"no_owner":false,"max_chars":10,"proxy":true}]})");
       },
       "类型不符 kinds.0.fields.0.default"},
      {"minimal connector",
       [] {
         // A connector can be sent with null settings and a null since, and with a state word that
         // matches no known value.
         return Outcome<ConnectorsOut>(
             R"({"connectors":[{"id":"c","kind":"k","name":"n","enabled":true,"state":"paused","settings":null,"since":null}]})");
       },
       "ok"},
      {"since as text",
       [] {
         return Outcome<ConnectorsOut>(
             R"({"connectors":[{"id":"c","kind":"k","name":"n","enabled":true,"state":"x","since":"0"}]})");
       },
       "类型不符 connectors.0.since"},
      {"setting as number",
       [] {
         // Setting values must be strings, even for a port. The map key becomes part of the error
         // path.
         return Outcome<ConnectorsOut>(
             R"({"connectors":[{"id":"c","kind":"k","name":"n","enabled":true,"state":"x","settings":{"port":8787}}]})");
       },
       "类型不符 connectors.0.settings.port"},
      {"no enabled",
       [] {
         return Outcome<ConnectorsOut>(R"({"connectors":[{"id":"c","kind":"k","name":"n","state":"x"}]})");
       },
       "缺少字段 connectors.0.enabled"},
      {"log row without chat",
       [] {
         return Outcome<ConnectorLogsOut>(
             R"({"logs":[{"id":1,"connector_id":"c","ts":1,"direction":"in","summary":"s"}]})");
       },
       "缺少字段 logs.0.chatId"},
      {"test without error", [] { return Outcome<TestOut>(R"({"ok":true})"); }, "缺少字段 .error"},
      {"login without expiry",
       [] { return Outcome<LoginStartOut>(R"({"session":{"id":"s","qr_content":"q"}})"); },
       "缺少字段 session.expiresAt"},
  });
  // a and b list the same settings in a different order, while c also reverses secret_keys. Since
  // a equals b, the order of settings does not count, so the difference from c must come from the
  // order of the keys list.
  auto a = Decode<Connector>(
      R"({"id":"c","kind":"k","name":"n","enabled":true,"state":"s","settings":{"use_proxy":"1","a":"2"},"secret_keys":["app_secret","b"]})");
  auto b = Decode<Connector>(
      R"({"id":"c","kind":"k","name":"n","enabled":true,"state":"s","settings":{"a":"2","use_proxy":"1"},"secret_keys":["app_secret","b"]})");
  auto c = Decode<Connector>(
      R"({"id":"c","kind":"k","name":"n","enabled":true,"state":"s","settings":{"a":"2","use_proxy":"1"},"secret_keys":["b","app_secret"]})");
  EXPECT_TRUE(a->settings.contains("use_proxy"));
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_NE(*a, *c);
}

TEST(SettingsRecords, DecodeAndRequestForms) {
  const std::string settings =
      R"({"library":{"root":"/r","git":{"enabled":true,"auto_push":false,"remote":"","branch":"","commit_template":""},"sync":{}},
    "collect":{"summary_mode":"auto","summary_input_chars":8000,"image_policy":"download","max_image_mb":10,"headless_browser":"auto","jina_fallback":false,"classify_llm_fallback":true,"auto_new_category":true,"max_categories":20,"ack_on_receive":true},
    "network":{"proxy":""},"router":{"repeat_window_hours":24},"log":{"level":"info","retain_days":7,"error_retain_days":30}})";
  auto s = Decode<CoreSettings>(settings);
  ASSERT_TRUE(s) << s.error().Describe();
  RunTable({
      {"auto_new_category null",
       [&] {
         std::string t = settings;
         return Outcome<CoreSettings>(
             t.replace(t.find(R"("auto_new_category":true)"), 24, R"("auto_new_category":null)"));
       },
       "类型不符 collect.autoNewCategory"},
      {"retain_days null",
       [&] {
         std::string t = settings;
         // The opening quote in the search text matters: without it the text would also fit the
         // tail of error_retain_days if that key came first or had the same value.
         return Outcome<CoreSettings>(t.replace(t.find(R"("retain_days":7)"), 15, R"("retain_days":null)"));
       },
       "类型不符 log.retainDays"},
  });
  // Parameters are a list of name and value pairs, so position matters to these checks. An empty
  // remote is still sent, which lets a request clear a stored value instead of leaving it out.
  Params git = s->library.git.ToParams();
  ASSERT_EQ(git.size(), 5u);
  EXPECT_EQ(git[2].first, "remote");
  EXPECT_EQ(std::get<std::string>(git[2].second), "");
  Params collect = s->collect.ToParams();
  ASSERT_EQ(collect.size(), 10u);
  // Numbers and booleans keep their types in the parameters; std::get throws if the value holds
  // another type. Counting the fixture's collect keys from zero, 1 is summary_input_chars and 7 is
  // auto_new_category.
  EXPECT_EQ(std::get<int64_t>(collect[1].second), 8000);
  EXPECT_TRUE(std::get<bool>(collect[7].second));
  CoreSettings other = *s;
  other.log.errorRetainDays = 31;
  EXPECT_NE(*s, other);
}

TEST(ProviderRecords, ProvidersRolesAndTests) {
  RunTable({
      {"roles without temperature",
       [] {
         // Roles form a map, so the role's name appears in the error path. The max_tokens of 0 is
         // a present value and does not count as missing.
         return Outcome<ProvidersOut>(
             R"({"providers":[],"roles":{"agent":{"provider":"p","model":"m","max_tokens":0}}})");
       },
       "缺少字段 roles.agent.temperature"},
      {"models null", [] { return Outcome<ModelsOut>(R"({"models":null})"); }, "类型不符 models"},
      {"test without usage",
       [] { return Outcome<ProviderTestOut>(R"({"ok":false,"ms":5000000000,"reply":"","error":"e"})"); },
       "缺少字段 .usage"},
  });
  // 0.0 and -0.0 compare equal but have different bits. A hash over the raw bytes would separate
  // them and break the rule that equal records hash alike.
  RoleConfig zero{"p", "m", 0, 0.0}, negZero{"p", "m", 0, -0.0};
  EXPECT_EQ(zero, negZero);
  EXPECT_EQ(zero.Hash(), negZero.Hash());
  // p1 and p2 differ only in the order of the headers, which does not count. p3 swaps the models,
  // and that order does count.
  auto p1 = Decode<Provider>(
      R"({"id":"p","name":"n","kind":"openai","base_url":"b","models":["a","b"],"headers":{"A":"1","B":"2"},"use_proxy":false,"has_key":true})");
  auto p2 = Decode<Provider>(
      R"({"id":"p","name":"n","kind":"openai","base_url":"b","models":["a","b"],"headers":{"B":"2","A":"1"},"use_proxy":false,"has_key":true})");
  auto p3 = Decode<Provider>(
      R"({"id":"p","name":"n","kind":"openai","base_url":"b","models":["b","a"],"headers":{"B":"2","A":"1"},"use_proxy":false,"has_key":true})");
  EXPECT_EQ(*p1, *p2);
  EXPECT_NE(*p1, *p3);
}

}  // namespace
}  // namespace orvane::app
