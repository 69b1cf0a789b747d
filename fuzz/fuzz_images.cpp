// Downloaded bytes go through type sniffing, header reading, the BMP reader and the whole
// re-encoding path without a crash. The memory gate is set small, so only small pictures are
// decoded and a header promising a huge one is turned away before any pixel is.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "images/internal.h"

namespace {

// A private folder for the file under test, gone when the run ends.
struct WorkDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_images_" + std::to_string(::getpid()));
  WorkDir() { std::filesystem::create_directories(path); }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void ReadBMP(const std::string& bytes) {
  using namespace orvane::images;
  auto layout = ReadBmp([&](uint64_t offset, size_t n) {
    return offset >= bytes.size() ? std::string() : bytes.substr(size_t(offset), n);
  });
  if (!layout) return;
  uint64_t size = uint64_t(layout->width) * uint64_t(layout->height) * uint64_t(layout->bands);
  if (size > (1u << 22)) return;  // the memory gate keeps such pictures from the reader
  std::vector<uint8_t> out(size);
  (void)DecodeBmp(bytes, *layout, out.data());
}

}  // namespace

// The image library runs single-threaded here: with a pool of workers, a broken picture can trip
// an assertion inside the library's own thread pool at random. The core re-encodes in worker
// processes of its own, where such an abort costs one picture and never the core.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("VIPS_CONCURRENCY", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static bool init = (images::SetMemoryLimit(int64_t{48} << 20), true);
  static WorkDir dir;
  (void)init;
  std::string bytes(reinterpret_cast<const char*>(data), size);

  std::string ext = images::DetectExt(bytes);
  ReadBMP(bytes);
  if (ext.empty()) return 0;

  auto file = dir.path / ("image_1." + ext);
  std::ofstream(file, std::ios::binary) << bytes;
  images::Options opts = images::WithDefaults({.maxDim = 64});
  (void)images::CompressImage(Context(), file, ext, opts);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(dir.path / "image_1.webp", ec);
  return 0;
}
