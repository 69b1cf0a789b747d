// A word of one of the core's vocabularies as the app's records hold it: decoded once into its
// enum, so screens compare and switch on values, never on texts. A word this app does not know
// (one a newer core has added) is kept as sent: it matches no value, and screens show its text
// as is.
//
// The job's words and the summary's come from the vocabularies the core uses; the other
// vocabularies the core sends (push state, audit severity, link verdict, connector state) have their enum and
// their one text table here, spelt exactly as the core writes them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/words.h"
#include "jobs/jobs.h"
#include "jobs/summary.h"

namespace orvane::app {

// The background push worker's state.
enum class PushStatus { Idle, Pushing, Ok, NoRemote, Failed };
inline constexpr Word<PushStatus> kPushStatuses[] = {
    {PushStatus::Idle, "idle"},          {PushStatus::Pushing, "pushing"}, {PushStatus::Ok, "ok"},
    {PushStatus::NoRemote, "no_remote"}, {PushStatus::Failed, "failed"},
};

// How much an audit finding matters, most first.
enum class Severity { Error, Warn, Info };
inline constexpr Word<Severity> kSeverities[] = {
    {Severity::Error, "error"},
    {Severity::Warn, "warn"},
    {Severity::Info, "info"},
};

// What became of fetching a link.
enum class LinkVerdict { Ok, Empty, Blocked, Gone, Error };
inline constexpr Word<LinkVerdict> kLinkVerdicts[] = {
    {LinkVerdict::Ok, "ok"},     {LinkVerdict::Empty, "empty"}, {LinkVerdict::Blocked, "blocked"},
    {LinkVerdict::Gone, "gone"}, {LinkVerdict::Error, "error"},
};

// Where a connector's link to its service stands.
enum class ConnectorStatus { Connecting, Connected, CircuitOpen, Error, Stopped };
inline constexpr Word<ConnectorStatus> kConnectorStatuses[] = {
    {ConnectorStatus::Connecting, "connecting"},    {ConnectorStatus::Connected, "connected"},
    {ConnectorStatus::CircuitOpen, "circuit_open"}, {ConnectorStatus::Error, "error"},
    {ConnectorStatus::Stopped, "stopped"},
};

static_assert(WordsInOrder(kPushStatuses) &&
              std::size(kPushStatuses) == static_cast<size_t>(PushStatus::Failed) + 1);
static_assert(WordsInOrder(kSeverities) && std::size(kSeverities) == static_cast<size_t>(Severity::Info) + 1);
static_assert(WordsInOrder(kLinkVerdicts) &&
              std::size(kLinkVerdicts) == static_cast<size_t>(LinkVerdict::Error) + 1);
static_assert(WordsInOrder(kConnectorStatuses) &&
              std::size(kConnectorStatuses) == static_cast<size_t>(ConnectorStatus::Stopped) + 1);

// The text and the parse function of each vocabulary.
template <typename E>
struct Vocabulary;
template <>
struct Vocabulary<jobs::State> {
  static std::string_view Text(jobs::State v) { return jobs::Text(v); }
  static std::optional<jobs::State> Parse(std::string_view text) { return jobs::ParseState(text); }
};
template <>
struct Vocabulary<jobs::Step> {
  static std::string_view Text(jobs::Step v) { return jobs::Text(v); }
  static std::optional<jobs::Step> Parse(std::string_view text) { return jobs::ParseStep(text); }
};
template <>
struct Vocabulary<jobs::StepState> {
  static std::string_view Text(jobs::StepState v) { return jobs::Text(v); }
  static std::optional<jobs::StepState> Parse(std::string_view text) { return jobs::ParseStepState(text); }
};
// A vocabulary with its text table here.
template <typename E, const auto& Table>
struct TableVocabulary {
  static constexpr std::string_view Text(E v) { return TextOf(Table, v); }
  static constexpr std::optional<E> Parse(std::string_view text) { return ParseWord(Table, text); }
};
template <>
struct Vocabulary<jobs::Summarizer> : TableVocabulary<jobs::Summarizer, jobs::kSummarizers> {};
template <>
struct Vocabulary<PushStatus> : TableVocabulary<PushStatus, kPushStatuses> {};
template <>
struct Vocabulary<Severity> : TableVocabulary<Severity, kSeverities> {};
template <>
struct Vocabulary<LinkVerdict> : TableVocabulary<LinkVerdict, kLinkVerdicts> {};
template <>
struct Vocabulary<ConnectorStatus> : TableVocabulary<ConnectorStatus, kConnectorStatuses> {};

template <typename E>
std::optional<E> ParseTerm(std::string_view text) {
  return Vocabulary<E>::Parse(text);
}

template <typename E>
class Term {
 public:
  Term() = default;  // the empty word: known to no vocabulary
  Term(E value)
      : known_(value), text_(Vocabulary<E>::Text(value)) {}  // implicit: `job.state = jobs::State::Done`

  static Term FromText(std::string_view text) {
    Term t;
    t.known_ = ParseTerm<E>(text);
    t.text_ = std::string(text);
    return t;
  }

  // The value, or nullopt for a word outside the vocabulary.
  const std::optional<E>& Known() const { return known_; }
  // The word as the core sent it.
  const std::string& Text() const { return text_; }

  friend bool operator==(const Term& a, const Term& b) { return a.text_ == b.text_; }
  friend bool operator==(const Term& a, E b) { return a.known_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const Term& t) { return out << t.text_; }

 private:
  std::optional<E> known_;
  std::string text_;
};

}  // namespace orvane::app
