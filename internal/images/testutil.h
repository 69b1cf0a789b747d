// Test pictures made on the spot with libvips, and small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vips/vips8>

namespace orvane::images::testutil {

// The static runs the libvips start-up once, however many helpers call this.
inline void StartVips() {
  static bool started = VIPS_INIT("images_test") == 0;
  (void)started;
}

// A smooth colour gradient: compresses well in any format.
inline vips::VImage Gradient(int width, int height, int bands = 3) {
  StartVips();
  auto xy = vips::VImage::xyz(width, height);
  // Scales the column number to 0..255: at width 100 the last column, 99, gives about 252.
  auto x = xy.extract_band(0) * (255.0 / width);
  auto y = xy.extract_band(1) * (255.0 / height);
  auto image = x.bandjoin(y).bandjoin((x + y) / 2);
  // Alpha repeats the horizontal ramp, so the left edge is transparent; a bands value other than 4
  // gives three bands.
  if (bands == 4) image = image.bandjoin(x);
  return image.cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Random pixels: defeats every compressor.
inline vips::VImage Noise(int width, int height) {
  StartVips();
  auto bands =
      vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("mean", 128.0)->set("sigma", 80.0));
  // Each channel gets its own noise, so the channels do not repeat one another.
  auto image = bands
                   .bandjoin(vips::VImage::gaussnoise(
                       width, height, vips::VImage::option()->set("mean", 128.0)->set("sigma", 80.0)))
                   .bandjoin(vips::VImage::gaussnoise(
                       width, height, vips::VImage::option()->set("mean", 128.0)->set("sigma", 80.0)));
  // With sigma 80 around 128, values more than about 1.6 sigma out leave 0..255 and are clipped by
  // the cast.
  return image.cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes over the caller's reference to blob: the bytes are copied out first, since the unref may
// free them.
inline std::string Bytes(VipsBlob* blob) {
  size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

inline std::string PNG(const vips::VImage& image) { return Bytes(image.pngsave_buffer()); }
inline std::string JPEG(const vips::VImage& image, int quality = 90) {
  return Bytes(image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)));
}
inline std::string WebP(const vips::VImage& image, bool lossless) {
  return Bytes(image.webpsave_buffer(vips::VImage::option()->set("lossless", lossless)));
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
  // Replaces existing content; the temporary stream closes at the end of the statement, so the
  // data is flushed before the caller reads it.
  std::ofstream(path, std::ios::binary) << data;
}

// Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty string.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvane::images::testutil
