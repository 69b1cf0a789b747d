// The repository's index file (.git/index), which any git or tool of the user's may have
// written: reading it must fail cleanly or give entries in order; an update of one it read must
// write a file that reads back to what the update holds in memory.
//
// Input: a byte that picks what the update does, then the index without its checksum, which is
// added here so that the fuzzer reaches past it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "gitx/index_file.h"
#include "textutil/hash.h"

namespace {

std::string RawSha1(std::string_view bytes) {
  orvane::textutil::SHA1Stream sha;
  sha.Update(bytes);
  std::string hex = sha.Hex();
  std::string raw(20, '\0');
  for (size_t i = 0; i < 20; ++i) raw[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return raw;
}

// A folder of the fuzzer's own, removed when it ends. Its name outlives every destructor, as the
// removal runs after them.
char dirName[] = "/tmp/fuzz_gitx_index.XXXXXX";

const char* Dir() {
  static const bool kMade = [] {
    if (::mkdtemp(dirName) == nullptr) __builtin_trap();
    std::atexit([] { std::filesystem::remove_all(dirName); });
    return true;
  }();
  (void)kMade;
  return dirName;
}

void Same(const orvane::gitx::IndexFile& a, const orvane::gitx::IndexFile& b) {
  if (a.Count() != b.Count() || a.Version() != b.Version()) __builtin_trap();
  for (size_t i = 0; i < a.Count(); ++i) {
    auto x = a.At(i);
    auto y = b.At(i);
    if (x.path != y.path || x.id != y.id || x.mode != y.mode || x.stage != y.stage ||
        x.extended != y.extended || x.size != y.size)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::gitx::IndexFile;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = std::string(Dir()) + "/index";
  ::unlink((path + ".lock").c_str());
  std::string file(input);
  file += RawSha1(input);
  // Written in place, without the atomic write's flush to the disk: thousands a second.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !orvane::WriteAll(fd, file)) __builtin_trap();
  orvane::CloseFd(fd);

  // No work tree: entries are never compared with files.
  auto loaded = IndexFile::Load(path, "");
  if (!loaded) return 0;
  IndexFile& index = **loaded;
  for (size_t i = 0; i < index.Count(); ++i) {
    auto v = index.At(i);
    if (i > 0) {
      auto prev = index.At(i - 1);
      if (prev.path > v.path || (prev.path == v.path && prev.stage >= v.stage)) __builtin_trap();
    }
    if (index.Find(v.path, v.stage)->id != v.id) __builtin_trap();
  }

  // Remove one entry's path, turn another's into a folder, place one at a new path.
  std::vector<std::string> removed;
  std::vector<IndexFile::Entry> placed;
  if (index.Count() > 0) {
    removed.emplace_back(index.At(pick % index.Count()).path);
    if ((pick & 0x80) != 0) {
      placed.push_back({std::string(index.At((pick / 2) % index.Count()).path) + "/a.md", 0100644,
                        std::string(20, 'x'), std::nullopt, (pick & 0x40) != 0});
    }
  }
  placed.push_back({"new/" + std::to_string(pick) + ".md", 0100644, std::string(20, 'y'), std::nullopt,
                    (pick & 0x20) != 0});
  if (!index.Update(removed, placed)) return 0;
  for (const auto& e : placed) {
    auto found = index.Find(e.path);
    if (!found || found->id != e.id) __builtin_trap();
  }
  auto again = IndexFile::Load(path, "");
  if (!again) __builtin_trap();
  Same(index, **again);
  return 0;
}
