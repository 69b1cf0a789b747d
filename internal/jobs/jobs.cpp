#include "jobs/jobs.h"

#include <cstddef>
#include <ostream>

namespace orvane::jobs {
namespace {

// Each table lists every enumerator once, in declaration order, so a value's row is its index.
template <typename E, size_t N>
constexpr bool InOrder(const Word<E> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i || table[i].text.empty()) return false;
  }
  return true;
}
static_assert(InOrder(kStates) && std::size(kStates) == static_cast<size_t>(State::Interrupted) + 1);
static_assert(InOrder(kSteps) && std::size(kSteps) == static_cast<size_t>(Step::Git) + 1);
static_assert(InOrder(kStepStates) && std::size(kStepStates) == static_cast<size_t>(StepState::Skip) + 1);

template <typename E, size_t N>
std::string_view Lookup(const Word<E> (&table)[N], E value) {
  auto i = static_cast<size_t>(value);
  return i < N ? table[i].text : std::string_view();
}

template <typename E, size_t N>
std::optional<E> Find(const Word<E> (&table)[N], std::string_view text) {
  for (const auto& row : table) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Text(State value) { return Lookup(kStates, value); }
std::string_view Text(Step value) { return Lookup(kSteps, value); }
std::string_view Text(StepState value) { return Lookup(kStepStates, value); }

std::optional<State> ParseState(std::string_view text) { return Find(kStates, text); }
std::optional<Step> ParseStep(std::string_view text) { return Find(kSteps, text); }
std::optional<StepState> ParseStepState(std::string_view text) { return Find(kStepStates, text); }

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
  return false;
}

std::ostream& operator<<(std::ostream& out, State value) { return out << Text(value); }
std::ostream& operator<<(std::ostream& out, Step value) { return out << Text(value); }
std::ostream& operator<<(std::ostream& out, StepState value) { return out << Text(value); }

}  // namespace orvane::jobs
