// The words a collection job is described with: its state, the steps of the collecting
// pipeline and the state of each step. The core and the app both branch on the enums; the texts
// are what the database stores and the API sends, so they never change.
//
//   job.state = jobs::State::Running;
//   row.Bind(jobs::Text(job.state));                          // "running"
//   if (auto s = jobs::ParseState(text)) ...                  // nullopt for a word we don't know
//   if (jobs::Terminal(job.state)) Notify(job);
//
// No dependencies beyond the standard library and the header-only text tables of base, so the
// app links it as the core does.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/words.h"

namespace orvane::jobs {

// Where a job stands.
enum class State { Queued, Running, NeedsDecision, Done, Duplicate, Failed, Cancelled, Interrupted };

// A step of collecting one link or text, in the order the pipeline takes them.
enum class Step {
  Normalize,
  DedupURL,
  Fetch,
  Extract,
  DedupSource,
  Images,
  Verify,
  DedupContent,
  Summarize,
  Classify,
  Write,
  Git,
};

// How a step went; Running until it ends.
enum class StepState { Running, Ok, Warn, Fail, Skip };

// The text tables' rows (see base/words.h).
using orvane::Word;

// The text tables, one row per enumerator, in declaration order.
inline constexpr Word<State> kStates[] = {
    {State::Queued, "queued"},
    {State::Running, "running"},
    {State::NeedsDecision, "needs_decision"},
    {State::Done, "done"},
    {State::Duplicate, "duplicate"},
    {State::Failed, "failed"},
    {State::Cancelled, "cancelled"},
    {State::Interrupted, "interrupted"},
};

inline constexpr Word<Step> kSteps[] = {
    {Step::Normalize, "normalize"},
    {Step::DedupURL, "dedup_url"},
    {Step::Fetch, "fetch"},
    {Step::Extract, "extract"},
    {Step::DedupSource, "dedup_source"},
    {Step::Images, "images"},
    {Step::Verify, "verify"},
    {Step::DedupContent, "dedup_content"},
    {Step::Summarize, "summarize"},
    {Step::Classify, "classify"},
    {Step::Write, "write"},
    {Step::Git, "git"},
};

inline constexpr Word<StepState> kStepStates[] = {
    {StepState::Running, "running"}, {StepState::Ok, "ok"},     {StepState::Warn, "warn"},
    {StepState::Fail, "fail"},       {StepState::Skip, "skip"},
};

std::string_view Text(State value);
std::string_view Text(Step value);
std::string_view Text(StepState value);

// The value a text names; nullopt for any other text (the caller decides what that means).
std::optional<State> ParseState(std::string_view text);
std::optional<Step> ParseStep(std::string_view text);
std::optional<StepState> ParseStepState(std::string_view text);

// True for the settled states: done, duplicate, failed, cancelled, interrupted.
bool Terminal(State state);

// nlohmann::json's hooks, found by argument lookup: a value is written as its text (never as a
// number, which the library would otherwise do for an enum), and reading a text that is not in
// the table throws the library's type_error, as a value of the wrong type does.
template <typename BasicJSON>
void to_json(BasicJSON& j, State value) {
  j = std::string(Text(value));
}
template <typename BasicJSON>
void to_json(BasicJSON& j, Step value) {
  j = std::string(Text(value));
}
template <typename BasicJSON>
void to_json(BasicJSON& j, StepState value) {
  j = std::string(Text(value));
}

namespace detail {
template <typename E, typename BasicJSON, typename Parse>
void FromJSON(const BasicJSON& j, E& value, Parse parse, const char* what) {
  auto parsed = j.is_string() ? parse(j.template get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) throw BasicJSON::type_error::create(302, std::string("unknown ") + what, &j);
  value = *parsed;
}
}  // namespace detail

template <typename BasicJSON>
void from_json(const BasicJSON& j, State& value) {
  detail::FromJSON(j, value, ParseState, "job state");
}
template <typename BasicJSON>
void from_json(const BasicJSON& j, Step& value) {
  detail::FromJSON(j, value, ParseStep, "step");
}
template <typename BasicJSON>
void from_json(const BasicJSON& j, StepState& value) {
  detail::FromJSON(j, value, ParseStepState, "step state");
}

// The text, so test failures and debug output read as words.
std::ostream& operator<<(std::ostream& out, State value);
std::ostream& operator<<(std::ostream& out, Step value);
std::ostream& operator<<(std::ostream& out, StepState value);

}  // namespace orvane::jobs
