// Re-encoding downloaded images as lossy WebP, scaled down to a longest side, when that makes
// them smaller. The header is read first and the memory gate passed before any pixel is decoded.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vips/vips8>

#include "base/file.h"
#include "images/internal.h"
#include "images/memgate.h"

namespace orvane::images {
namespace {

// libvips is set up once per process: only the loaders we call by name may run (never the
// catch-all ones that hand outside bytes to large third-party decoders), and no operation results
// are cached, so the memory of an image is gone once its re-encoding is. Its warnings about
// damaged pictures are dropped: the failure itself comes back as an error.
void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvaned") != 0) std::abort();
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

orvane::Result<vips::VImage> DecodeBMP(const std::filesystem::path& path) {
  std::string file = TRY(ReadFile(path));
  auto read = [&](uint64_t offset, size_t n) {
    return offset >= file.size() ? std::string() : file.substr(size_t(offset), n);
  };
  BmpLayout l = TRY(ReadBmp(read));
  size_t bytes = size_t(l.width) * size_t(l.height) * size_t(l.bands);
  std::unique_ptr<uint8_t, decltype(&std::free)> pixels(static_cast<uint8_t*>(std::malloc(bytes)),
                                                        &std::free);
  if (!pixels) return Fail("bmp: out of memory");
  TRY(DecodeBmp(file, l, pixels.get()));
  auto image = vips::VImage::new_from_memory_steal(pixels.get(), bytes, int(l.width), int(l.height), l.bands,
                                                   VIPS_FORMAT_UCHAR);
  pixels.release();
  return image;
}

vips::VImage Load(const std::filesystem::path& path, std::string_view format) {
  auto options =
      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  if (format == "jpg" || format == "jpeg") return vips::VImage::jpegload(path.c_str(), options);
  if (format == "png") return vips::VImage::pngload(path.c_str(), options);
  return vips::VImage::webpload(path.c_str(), options);
}

// The decoded image, whole in memory, so a damaged file fails here rather than halfway through
// encoding. The memory was granted for the header's size, so a decoder that sees another size
// is not let loose.
orvane::Result<vips::VImage> DecodeFile(const std::filesystem::path& path, const ImageConfig& config) {
  vips::VImage image = config.format == "bmp" ? TRY(DecodeBMP(path)) : Load(path, config.format);
  if (image.width() != config.width || image.height() != config.height) {
    return Fail("{}: decoder and header disagree on the size", config.format);
  }
  return config.format == "bmp" ? image : image.copy_memory();
}

// Scales with the Catmull-Rom kernel to exactly the target size. Colour is scaled premultiplied by
// alpha so transparent pixels do not bleed their colour into the edges.
vips::VImage ScaleTo(vips::VImage image, Size target) {
  auto options = vips::VImage::option()
                     ->set("kernel", VIPS_KERNEL_CUBIC)
                     ->set("gap", 0.0)
                     ->set("vscale", double(target.height) / image.height());
  double hscale = double(target.width) / image.width();
  if (!image.has_alpha()) return image.resize(hscale, options);
  return image.premultiply().resize(hscale, options).unpremultiply().cast(VIPS_FORMAT_UCHAR);
}

orvane::Result<std::string> EncodeWebp(vips::VImage image, const ImageConfig& config, const Options& opts) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (opts.maxDim < std::max(config.width, config.height)) {
    image = ScaleTo(image, TargetSize(config.width, config.height, opts.maxDim));
  }
  VipsBlob* blob = image.webpsave_buffer(vips::VImage::option()
                                             ->set("Q", opts.quality)
                                             ->set("lossless", false)
                                             ->set("strip", true)
                                             ->set("effort", 0));
  size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Decodes, scales and encodes; libvips reports trouble by throwing, which ends here.
orvane::Result<std::string> Reencode(const std::filesystem::path& path, const ImageConfig& config,
                                     const Options& opts) {
  try {
    auto image = TRY(DecodeFile(path, config));
    return EncodeWebp(std::move(image), config, opts);
  } catch (const vips::VError& e) {
    std::string what = e.what();
    while (!what.empty() && what.back() == '\n') what.pop_back();
    return Fail("{}", what);
  }
}

std::string WebpName(const std::filesystem::path& file, std::string_view ext) {
  std::string name = file.filename().string();
  std::string suffix = "." + std::string(ext);
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name + ".webp";
}

bool Reencodable(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "bmp" || ext == "webp";
}

bool KnownFormat(std::string_view format) {
  return format == "jpeg" || format == "png" || format == "bmp" || format == "webp";
}

}  // namespace

int64_t CompressCost(ColorModel model, int64_t width, int64_t height, std::string_view format,
                     int64_t maxDim) {
  constexpr int64_t kMaxSide = 65536;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
    return std::numeric_limits<int64_t>::max();
  int64_t perPixel = format == "jpeg"                                              ? 3
                     : model == ColorModel::RGBA64 || model == ColorModel::NRGBA64 ? 8
                                                                                   : 4;
  int64_t source = width * height * perPixel;
  if (maxDim >= std::max(width, height)) return source + 20 * width * height;
  int64_t longest = std::max(width, height);
  int64_t w = std::max<int64_t>(1, width * maxDim / longest);
  int64_t h = std::max<int64_t>(1, height * maxDim / longest);
  // The scaler keeps intermediate rows of 32 bytes per source row and target column; the encoder
  // takes about 20 bytes per pixel it writes.
  return source + 32 * height * w + 20 * w * h;
}

Size TargetSize(int64_t width, int64_t height, int64_t maxDim) {
  double f = double(maxDim) / double(std::max(width, height));
  return {std::max<int64_t>(1, int64_t(double(width) * f)),
          std::max<int64_t>(1, int64_t(double(height) * f))};
}

orvane::Result<Written> CompressImageToWebp(const Context& ctx, const std::filesystem::path& file,
                                            std::string_view ext, const Options& opts, WorkerPool* pool) {
  if (!Reencodable(ext)) return Written{};
  ImageConfig config = TRY(ReadConfig(file));
  if (!KnownFormat(config.format)) return Written{};
  Permit permit =
      TRY(Admit(ctx, CompressCost(config.model, config.width, config.height, config.format, opts.maxDim)));
  if (!permit.Admitted()) return Written{};

  std::string webp;
  if (pool) {
    webp = TRY(pool->Reencode(ctx, file, opts));
  } else if (auto worker = WorkerArgv(); !worker.empty()) {
    webp = TRY(WorkerPool(std::move(worker)).Reencode(ctx, file, opts));
  } else {
    StartVips();
    webp = TRY(Reencode(file, config, opts));
  }
  std::error_code ec;
  auto original = std::filesystem::file_size(file, ec);
  if (ec) return Fail("stat {}: {}", file.string(), ec.message());
  if (webp.size() >= original) return Written{};

  // The WebP file is complete on disk before the download goes, so a failure on the way leaves
  // the downloaded image in place.
  auto target = file.parent_path() / WebpName(file, ext);
  TRY(WriteFileAtomic(target, webp, 0644));
  if (target != file) std::filesystem::remove(file, ec);
  return Written{.size = int64_t(webp.size()), .written = true};
}

Compressed CompressImage(const Context& ctx, const std::filesystem::path& file, std::string_view ext,
                         const Options& opts, WorkerPool* pool) {
  auto res = CompressImageToWebp(ctx, file, ext, opts, pool);
  if (!res && IsError(res.error(), kErrDecoderFault)) return {.fault = res.error()};
  if (!res || !res->written) return {};
  return {.file = WebpName(file, ext), .bytes = res->size, .replaced = true};
}

bool DeclaresTooManyPixels(const std::filesystem::path& file) {
  auto config = ReadConfig(file);
  return config && config->width * config->height > kMaxKeptPixels;
}

orvane::Result<std::string> ReencodeFile(const std::filesystem::path& file, const Options& opts) {
  ImageConfig config = TRY(ReadConfig(file));
  if (!KnownFormat(config.format)) return Fail("unsupported image format");
  StartVips();
  return Reencode(file, config, opts);
}

}  // namespace orvane::images
