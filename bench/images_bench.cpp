// Re-encoding speed and peak memory of article images, over a fixed set of photo-like pictures.
//
//   images_bench generate DIR                 writes the set (JPEG and PNG, a few sizes, one with
//                                             alpha, one above the longest side) and DIR/set.txt
//                                             with "file width height" per line
//   images_bench encode DIR [QUALITY] [ROUNDS] re-encodes a fresh copy of the set ROUNDS times
//                                             (default quality 80, 3 rounds) and reports
//                                             images/s, MB/s and peak RSS
//   images_bench workers DIR [QUALITY] [ROUNDS] the same, decoded and encoded in a worker
//                                             process as the core does it (peak RSS is then the
//                                             bench's own, without the worker's)
//   images_bench                              both, in a temporary folder; the re-encoding runs in
//                                             a process of its own so its peak RSS is its own
//
// bench/images-vs-cwebp.sh runs the re-encoding next to cwebp on the same files.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "base/context.h"
#include "base/process.h"
#include "images/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

struct Picture {
  const char* name;
  const char* ext;  // "jpg" or "png"
  int width;
  int height;
  bool alpha = false;
};

// Photos as they come from article pages (JPEG), pictures saved as PNG, a cut-out with alpha, and
// one photo above the longest side, so the scaling path is measured too.
constexpr Picture kSet[] = {
    {"photo-a", "jpg", 640, 480},      {"photo-b", "jpg", 1024, 768},  {"photo-c", "jpg", 1280, 853},
    {"photo-d", "jpg", 1600, 1200},    {"photo-e", "jpg", 1080, 1440}, {"photo-f", "jpg", 2400, 1600},
    {"shot-a", "png", 800, 600},       {"shot-b", "png", 1280, 720},   {"shot-c", "png", 1600, 1000},
    {"cutout", "png", 900, 900, true},
};

std::string FileName(const Picture& p) {
  return fmt::format("{}-{}x{}.{}", p.name, p.width, p.height, p.ext);
}

// ---- the set

vips::VOption* Noise(int cell, int seed) {
  return vips::VImage::option()->set("cell_size", cell)->set("seed", seed);
}

// Soft shapes over several scales, like the light, textures and fine detail of a photo, and
// objects with sharp edges.
vips::VImage Scene(int width, int height, int seed) {
  auto coarse = vips::VImage::perlin(width, height, Noise(std::max(width, height) / 3, seed));
  auto middle = vips::VImage::perlin(width, height, Noise(48, seed + 1));
  auto fine = vips::VImage::perlin(width, height, Noise(6, seed + 2));
  auto shapes = (vips::VImage::perlin(width, height, Noise(160, seed + 3)) > 0.1)
                    .ifthenelse(50.0, -50.0)
                    .gaussblur(1.2);
  return coarse * 90 + middle * 35 + fine * 14 + shapes;
}

// Light and shade shared by the colour bands, as in a photo, with a little colour of each band's
// own, over a light-to-dark sky gradient and with sensor grain.
vips::VImage Photo(const Picture& p, int seed) {
  auto sky = vips::VImage::xyz(p.width, p.height).extract_band(1) * (-80.0 / p.height) + 40;
  auto grain = vips::VImage::gaussnoise(
      p.width, p.height, vips::VImage::option()->set("mean", 0.0)->set("sigma", 4.0)->set("seed", seed));
  auto light = Scene(p.width, p.height, seed) + sky + grain;
  auto red = light + Scene(p.width, p.height, seed + 10) * 0.4 + 120;
  auto green = light + Scene(p.width, p.height, seed + 20) * 0.4 + 105;
  auto blue = light + Scene(p.width, p.height, seed + 30) * 0.4 + sky + 95;
  auto image = red.bandjoin(green).bandjoin(blue);
  if (p.alpha) image = image.bandjoin(Scene(p.width, p.height, seed + 40) * 3 + 128);
  return image.cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

int Generate(const fs::path& dir) {
  if (VIPS_INIT("images_bench") != 0) vips_error_exit(nullptr);
  fs::create_directories(dir);
  std::ofstream list(dir / "set.txt");
  int seed = 1;
  for (const Picture& p : kSet) {
    fs::path file = dir / FileName(p);
    auto image = Photo(p, seed);
    seed += 100;
    if (std::string_view(p.ext) == "jpg") {
      image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 90));
    } else {
      image.pngsave(file.c_str());
    }
    list << FileName(p) << ' ' << p.width << ' ' << p.height << '\n';
  }
  return 0;
}

// ---- the re-encoding

struct Entry {
  std::string file;
  std::string ext;
};

std::vector<Entry> ReadSet(const fs::path& dir) {
  std::vector<Entry> set;
  std::ifstream list(dir / "set.txt");
  std::string file;
  int width = 0, height = 0;
  while (list >> file >> width >> height)
    set.push_back({file, fs::path(file).extension().string().substr(1)});
  return set;
}

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024;  // KiB on Linux
}

int Encode(const fs::path& dir, int quality, int rounds, images::WorkerPool* workers = nullptr) {
  std::vector<Entry> set = ReadSet(dir);
  if (set.empty()) {
    fmt::print(stderr, "no image set in {} (run: images_bench generate {})\n", dir.string(), dir.string());
    return 1;
  }
  images::Options opts = images::WithDefaults({.quality = quality});
  fs::path scratch = fs::temp_directory_path() / fmt::format("images_bench-{}", ::getpid());

  int64_t bytesIn = 0, bytesOut = 0;
  int encoded = 0, kept = 0, failed = 0;
  Clock::duration spent{};
  for (int round = 0; round < rounds; ++round) {
    // Re-encoding replaces the file it was given, so every round starts from a fresh copy.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    for (const Entry& e : set) fs::copy_file(dir / e.file, scratch / e.file);

    for (const Entry& e : set) {
      int64_t size = int64_t(fs::file_size(scratch / e.file));
      auto start = Clock::now();
      auto written = images::CompressImageToWebp(Context(), scratch / e.file, e.ext, opts, workers);
      spent += Clock::now() - start;
      bytesIn += size;
      if (!written) {
        ++failed;
        fmt::print(stderr, "{}: {}\n", e.file, written.error().Text());
      } else if (written->written) {
        ++encoded;
        bytesOut += written->size;
      } else {
        ++kept;
        bytesOut += size;
      }
    }
  }
  fs::remove_all(scratch);

  double seconds = std::chrono::duration<double>(spent).count();
  int images = int(set.size()) * rounds;
  fmt::print("ours: {} images ({} rounds of {}), quality {}, longest side {}\n", images, rounds, set.size(),
             quality, opts.maxDim);
  fmt::print(
      "  {} re-encoded, {} kept (WebP not smaller), {} failed; per round: {} bytes in -> {} bytes out\n",
      encoded, kept, failed, bytesIn / rounds, bytesOut / rounds);
  fmt::print("  {:.3f} s: {:.1f} images/s, {:.1f} MB/s (input), peak RSS {:.1f} MiB\n", seconds,
             images / seconds, bytesIn / 1e6 / seconds, PeakRSSMiB());
  return failed == 0 ? 0 : 1;
}

// Generates the set into a temporary folder and re-encodes it in a fresh process.
int GenerateAndEncode(const char* self) {
  fs::path dir = fs::temp_directory_path() / fmt::format("images_bench-set-{}", ::getpid());
  if (int rc = Generate(dir); rc != 0) return rc;
  auto res =
      RunProcess(Context(), {.argv = {fs::canonical("/proc/self/exe").string(), "encode", dir.string()}});
  fs::remove_all(dir);
  if (!res) {
    fmt::print(stderr, "{}: {}\n", self, res.error().Text());
    return 1;
  }
  fmt::print("{}", res->out);
  fmt::print(stderr, "{}", res->err);
  return res->Success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == images::kWorkerFlag) return images::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "generate" && argc == 3) return Generate(argv[2]);
  if (mode == "workers" && argc >= 3 && argc <= 5) {
    images::WorkerPool workers({"/proc/self/exe", std::string(images::kWorkerFlag)});
    return Encode(argv[2], argc > 3 ? std::atoi(argv[3]) : 80, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3,
                  &workers);
  }
  if (mode == "encode" && argc >= 3 && argc <= 5) {
    return Encode(argv[2], argc > 3 ? std::atoi(argv[3]) : 80,
                  argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  if (argc == 1) return GenerateAndEncode(argv[0]);
  fmt::print(stderr,
             "usage: {} [generate DIR | encode DIR [QUALITY] [ROUNDS] | workers DIR [QUALITY] [ROUNDS]]\n",
             argv[0]);
  return 2;
}
