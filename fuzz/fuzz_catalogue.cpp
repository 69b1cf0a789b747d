// collection_index.json from a synced remote is outside input: any bytes must load or fail
// cleanly, and a loaded catalogue must survive a write and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/format/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto index = orvane::library::format::ParseIndex(input);
  if (!index) return 0;
  for (const auto& entry : index->Entries()) (void)index->FindByDirectory(entry.directory);
  (void)index->URLKeyTargets();
  index->Finalize("2024-01-01");
  std::string written = index->Marshal();
  auto again = orvane::library::format::ParseIndex(written);
  if (!again) __builtin_trap();
  again->Finalize("2024-01-01");
  if (again->Marshal() != written) __builtin_trap();
  return 0;
}
