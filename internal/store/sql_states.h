// Job states inside SQL, spelt from the job vocabulary's one text table: the queries name the
// enumerators, and a state's stored text lives in one place.
//
//   fmt::format("... WHERE state={}", SQLState(jobs::State::Queued))          // 'queued'
//   fmt::format("... WHERE state IN {}", SQLStates({State::Done, State::Failed}))  // ('done','failed')
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>

#include "jobs/jobs.h"

namespace orvane::store {

inline std::string SQLState(jobs::State state) { return fmt::format("'{}'", jobs::Text(state)); }

inline std::string SQLStates(std::initializer_list<jobs::State> states) {
  std::string out = "(";
  for (jobs::State s : states) out += (out.size() > 1 ? "," : "") + SQLState(s);
  return out + ")";
}

// Every state a job ends in, in the table's order.
inline const std::string& SQLSettledStates() {
  static const std::string kList = [] {
    std::string out = "(";
    for (const auto& word : jobs::kStates) {
      if (jobs::Terminal(word.value)) out += (out.size() > 1 ? "," : "") + SQLState(word.value);
    }
    return out + ")";
  }();
  return kList;
}

}  // namespace orvane::store
