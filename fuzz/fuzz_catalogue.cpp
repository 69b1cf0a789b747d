// collection_index.json from a synced remote is outside input: any bytes must load or fail
// cleanly, read and write as the plain tree of the same bytes (entries kept as their text
// included), find every folder at its first entry, and survive a write and a second load
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/format/index.h"
#include "ojson/ojson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto index = orvane::library::format::ParseIndex(input);
  if (!index) return 0;
  if (!input.empty()) {
    auto tree =
        orvane::library::format::IndexOf(orvane::ojson::Parse(input).value()->obj, input.back() == '\n');
    if (tree.Marshal() != index->Marshal()) __builtin_trap();
    auto a = index->Entries(), b = tree.Entries();
    if (a.size() != b.size()) __builtin_trap();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].title != b[i].title || a[i].url != b[i].url || a[i].category != b[i].category ||
          a[i].author != b[i].author || a[i].wordCount != b[i].wordCount ||
          a[i].directory != b[i].directory || a[i].collectedAt != b[i].collectedAt ||
          a[i].summary != b[i].summary)
        __builtin_trap();
    }
  }
  // Each folder is found at its first entry, before and after an entry goes.
  for (int round = 0; round < 2; ++round) {
    auto entries = index->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      int64_t first = index->FindByDirectory(entries[i].directory);
      if (first < 0 || static_cast<size_t>(first) > i) __builtin_trap();
      for (size_t j = 0; j <= static_cast<size_t>(first); ++j) {
        if ((entries[j].directory == entries[i].directory) != (j == static_cast<size_t>(first)))
          __builtin_trap();
      }
    }
    if (entries.empty()) break;
    index->RemoveAt(entries.size() / 2);
  }
  (void)index->URLKeyTargets();
  index->Finalize("2024-01-01");
  std::string written = index->Marshal();
  auto again = orvane::library::format::ParseIndex(written);
  if (!again) __builtin_trap();
  again->Finalize("2024-01-01");
  if (again->Marshal() != written) __builtin_trap();
  return 0;
}
