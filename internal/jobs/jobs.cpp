/*
 * Turns job states, steps and step states into their stored texts and back, and tells settled
 * states from open ones. Texts, parsing and stream output go through one table per enum, whose
 * shape the assertions pin at compile time, so the directions cannot drift apart.
 */
#include "jobs/jobs.h"

#include <cstddef>
#include <ostream>

namespace orvane::jobs {

// Each table lists every enumerator once, in declaration order, so a value's row is its index.
static_assert(WordsInOrder(kStates) && std::size(kStates) == static_cast<size_t>(State::Interrupted) + 1);
// The count is taken from the last enumerator, so a step added after Git needs a new row and its
// own name here.
static_assert(WordsInOrder(kSteps) && std::size(kSteps) == static_cast<size_t>(Step::Git) + 1);
static_assert(WordsInOrder(kStepStates) &&
              std::size(kStepStates) == static_cast<size_t>(StepState::Skip) + 1);

std::string_view Text(State value) { return TextOf(kStates, value); }
std::string_view Text(Step value) { return TextOf(kSteps, value); }
std::string_view Text(StepState value) { return TextOf(kStepStates, value); }

std::optional<State> ParseState(std::string_view text) { return ParseWord(kStates, text); }
std::optional<Step> ParseStep(std::string_view text) { return ParseWord(kSteps, text); }
std::optional<StepState> ParseStepState(std::string_view text) { return ParseWord(kStepStates, text); }

bool Terminal(State state) {
  switch (state) {
    case State::Done:
    case State::Duplicate:
    case State::Failed:
    case State::Cancelled:
    case State::Interrupted:
      return true;
    case State::Queued:
    case State::Running:
    case State::NeedsDecision:
      return false;
  }
  // Reached only by a number cast to State that matches no enumerator; it counts as not settled.
  return false;
}

std::ostream& operator<<(std::ostream& out, State value) { return out << Text(value); }
std::ostream& operator<<(std::ostream& out, Step value) { return out << Text(value); }
std::ostream& operator<<(std::ostream& out, StepState value) { return out << Text(value); }

}  // namespace orvane::jobs
