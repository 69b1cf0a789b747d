// Inside the images package: the pieces of a download and of re-encoding, open to the package's
// tests and fuzz target.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "images/images.h"
#include "netguard/netguard.h"

namespace orvane::images {

// ---- download

// What a download takes from its surroundings. Tests shrink the budgets, skip the waits and
// answer name look-ups themselves.
struct Runtime {
  int maxImages = 400;
  std::chrono::milliseconds budget = std::chrono::minutes(6);
  int64_t maxTotalBytes = int64_t{400} << 20;
  std::chrono::milliseconds retryStep{1200};
  // Waits d unless ctx ends first; true when the whole time passed.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> wait = [](const Context& ctx, auto d) {
    return ctx.SleepFor(d);
  };
  netguard::Resolver resolve = netguard::SystemResolver();
};

orvane::Result<Result> Download(const Context& ctx, std::string_view markdown,
                                const std::vector<htmlmd::Image>& images, const std::filesystem::path& folder,
                                Options opts, const Runtime& rt);

Options WithDefaults(Options opts);

struct Canonical {
  std::string key;        // images with the same key are one image
  std::string preferred;  // the address tried first
};
Canonical Canonicalize(std::string_view url);

// True for the WeChat image and avatar servers and the WeChat web domain, which want to be asked
// the way the WeChat app asks.
bool WechatHost(std::string_view url);

// ---- image headers

enum class ColorModel { Gray, Gray16, Paletted, RGBA, NRGBA, RGBA64, NRGBA64, YCbCr, NYCbCrA, CMYK };

struct ImageConfig {
  ColorModel model = ColorModel::RGBA;
  int64_t width = 0;
  int64_t height = 0;
  std::string format;  // "png", "jpeg", "bmp" or "webp"
};

// Random access to the bytes of an image: up to n bytes from offset, fewer at the end.
using ReadAt = std::function<std::string(uint64_t offset, size_t n)>;

// The header of a PNG, JPEG, BMP or WebP image, read without decoding any pixels.
orvane::Result<ImageConfig> ReadConfig(const ReadAt& read);
orvane::Result<ImageConfig> ReadConfig(const std::filesystem::path& file);

// An uncompressed BMP (1, 4, 8, 16, 24 or 32 bits per pixel, with colour masks or without).
struct BmpLayout {
  int64_t width = 0;
  int64_t height = 0;
  bool topDown = false;
  int bitsPerPixel = 0;
  int bands = 3;  // 4 when the image carries alpha
  uint64_t pixelOffset = 0;
  uint64_t paletteOffset = 0;
  int paletteSize = 0;     // entries
  int paletteEntry = 4;    // bytes per entry
  uint32_t masks[4] = {};  // red, green, blue, alpha for 16 and 32 bits
};
orvane::Result<BmpLayout> ReadBmp(const ReadAt& read);
// Decodes the pixels of file into out: width × height × bands bytes, top row first.
Status DecodeBmp(std::string_view file, const BmpLayout& layout, uint8_t* out);

// ---- re-encoding

// Estimated peak memory of re-encoding an image with this header to a longest side of maxDim.
int64_t CompressCost(ColorModel model, int64_t width, int64_t height, std::string_view format,
                     int64_t maxDim);

struct Size {
  int64_t width;
  int64_t height;
};
// The size an image is scaled to so its longest side is at most maxDim.
Size TargetSize(int64_t width, int64_t height, int64_t maxDim);

struct Written {
  int64_t size = 0;
  bool written = false;
};
class WorkerProcess;

// Worker processes for the re-encodings of one download (see SetWorker), each serving one picture
// at a time, kept for the next picture while they answer well and ended with the pool.
class WorkerPool {
 public:
  explicit WorkerPool(std::vector<std::string> argv);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The WebP of the picture in a worker: the worker's failure as an error, errDecoderFault when
  // the worker died on it, the context's error when that ended first.
  orvane::Result<std::string> Reencode(const Context& ctx, const std::filesystem::path& file,
                                       const Options& opts);

 private:
  std::vector<std::string> argv_;
  Mutex mu_;
  std::vector<std::unique_ptr<WorkerProcess>> idle_ GUARDED_BY(mu_);
};

// The worker command set by SetWorker; empty when re-encoding runs in this process.
std::vector<std::string> WorkerArgv();

// WorkerMain, with onRequest called on each picture before it is decoded.
int WorkerLoop(const std::vector<std::string>& args,
               const std::function<void(const std::filesystem::path&)>& onRequest);

// Decodes and encodes the picture as WebP in this process; what a worker does for each request.
orvane::Result<std::string> ReencodeFile(const std::filesystem::path& file, const Options& opts);

// Re-encodes the file as WebP beside it when that is smaller; written tells whether it was. The
// decoding runs in pool's workers, in a worker of its own when there is no pool but a worker
// command, and otherwise here.
orvane::Result<Written> CompressImageToWebp(const Context& ctx, const std::filesystem::path& file,
                                            std::string_view ext, const Options& opts,
                                            WorkerPool* pool = nullptr);

// A decoder or encoder that crashed its worker: the picture is not to be trusted.
inline constexpr ErrorKind kErrDecoderFault{"decoder_crashed"};

struct Compressed {
  std::string file;  // the WebP file's name
  int64_t bytes = 0;
  bool replaced = false;
  std::optional<Error> fault;  // errDecoderFault: the downloaded file must not be kept either
};
// The most pixels a picture kept as downloaded may declare. Whoever shows the article decodes it
// whole, so a picture this large (a bomb: a few bytes that say 30000 × 30000) is not kept: one
// that could not be re-encoded smaller is refused rather than stored. About a 6000 × 4000 photo.
inline constexpr int64_t kMaxKeptPixels = 24'000'000;

// Whether the file's header declares more than kMaxKeptPixels pixels; false when the header is
// of a format the header reader does not know.
bool DeclaresTooManyPixels(const std::filesystem::path& file);

// compressImageToWebp, with every failure meaning the downloaded file stays as it is.
Compressed CompressImage(const Context& ctx, const std::filesystem::path& file, std::string_view ext,
                         const Options& opts, WorkerPool* pool = nullptr);

}  // namespace orvane::images
