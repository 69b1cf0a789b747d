// A word of the core's job vocabulary as the app's records hold it: decoded once into its enum,
// so screens compare and switch on values, never on texts. A word this app does not know (one a
// newer core has added) is kept as sent: it matches no value, and screens show its text as is.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "jobs/jobs.h"

namespace orvane::app {

// The parse function of each vocabulary.
template <typename E>
std::optional<E> ParseTerm(std::string_view text);
template <>
inline std::optional<jobs::State> ParseTerm<jobs::State>(std::string_view text) {
  return jobs::ParseState(text);
}
template <>
inline std::optional<jobs::Step> ParseTerm<jobs::Step>(std::string_view text) {
  return jobs::ParseStep(text);
}
template <>
inline std::optional<jobs::StepState> ParseTerm<jobs::StepState>(std::string_view text) {
  return jobs::ParseStepState(text);
}

template <typename E>
class Term {
 public:
  Term() = default;                                           // the empty word: known to no vocabulary
  Term(E value) : known_(value), text_(jobs::Text(value)) {}  // implicit: `job.state = jobs::State::Done`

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
