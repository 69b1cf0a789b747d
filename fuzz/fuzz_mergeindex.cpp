// Three versions of the catalogue, any of which may come from a synced remote: the by-entry
// merge must fail cleanly or build a catalogue that loads again, whatever the decisions.
//
// Input: base, ours and theirs separated by NUL bytes; a fourth part, when present, is the
// content of every "merged" decision.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/format/index.h"
#include "library/merge/mergeindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    parts.push_back(
        input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  parts.resize(4);
  auto merge = orvane::library::merge::MergeIndexes("collection_index.json", parts[0], parts[1], parts[2]);
  if (!merge) return 0;
  if (!orvane::library::format::ParseIndex((*merge)->Build())) __builtin_trap();
  using orvane::library::merge::Choice;
  const Choice choices[] = {Choice::Ours, Choice::Theirs, Choice::Merged};
  for (size_t i = 0; i < (*merge)->units.size(); ++i) {
    (void)(*merge)->units[i]->Decide(choices[i % 3], std::string(parts[3]),
                                     orvane::library::merge::Decider::Agent, "");
  }
  if (!orvane::library::format::ParseIndex((*merge)->Build())) __builtin_trap();
  return 0;
}
