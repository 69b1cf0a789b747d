// The log-tail reader on arbitrary file contents: reading backwards in small chunks must give
// exactly the lines a plain forward split gives, and the filters, the line-time parser and the
// merge must take any bytes without crashing.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "logx/files.h"
#include "logx/tail.h"

namespace {

// A folder of the fuzzer's own, removed when it ends: each run left one behind. Its name is kept
// in a plain array, which outlives the destructors the removal runs after.
char dirName[4096];

const std::filesystem::path& Dir() {
  static const std::filesystem::path kDir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-logtail-XXXXXX").string();
    if (tmpl.size() >= sizeof dirName || mkdtemp(tmpl.data()) == nullptr) __builtin_trap();
    tmpl.copy(dirName, tmpl.size());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dirName, ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return kDir;
}

// The last n non-empty lines, trailing carriage returns removed, read front to back.
std::vector<std::string> Reference(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = data[0] % 64 + 1;
  int64_t n = data[1] % 16 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto path = Dir() / "core-2026-01-05.log";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  auto got = orvane::logx::TailFile(path, n, nullptr, chunk);
  auto want = Reference(text, static_cast<size_t>(n));
  if (got != want) __builtin_trap();

  std::string_view query = text.substr(0, data[0] % 8);
  for (const char* level : {"", "warn", "error"}) {
    auto lines = orvane::logx::Tail(Dir(), n, level, "", "", query);
    if (lines.size() > static_cast<size_t>(n)) __builtin_trap();
  }
  for (const auto& line : want) {
    (void)orvane::logx::LineTime(line);
    (void)orvane::logx::ParseName(line);
    (void)orvane::logx::ValidDay(line);
  }
  if (orvane::logx::MergeByTime(want).size() != want.size()) __builtin_trap();
  return 0;
}
