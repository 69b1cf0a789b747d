// The app's line splitter cuts a stream into lines whatever the bytes and however they are split
// into pieces: the same lines come out for one piece or for many, none is empty and none holds a
// line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t step = data[0] % 7 + 1;  // the first byte picks the piece size

  auto split = [&](size_t piece) {
    orvane::app::LineSplitter s;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    for (size_t i = 0; i < input.size(); i += piece) s.Feed(input.substr(i, piece), sink);
    s.Finish(sink);
    return lines;
  };
  std::vector<std::string> whole = split(input.size() == 0 ? 1 : input.size());
  std::vector<std::string> pieces = split(step);
  if (whole != pieces) __builtin_trap();
  for (const std::string& line : whole) {
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
