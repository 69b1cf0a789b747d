// The images of a captured article: downloaded into the article's "images" folder, shrunk to
// WebP where that saves space, and the article's image placeholders pointed at the saved files.
//
//   auto res = images::Download(ctx, conv.markdown, conv.images, jobDir,
//                               {.Proxy = proxy, .MaxBytes = maxMB << 20, .Referer = pageURL});
//   std::string md = res ? res->Markdown : images::RemoteOnly(conv.markdown, conv.images);
//
// A failed image never fails the article: its placeholder keeps the image's remote address.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "htmlmd/htmlmd.h"

namespace orvane::images {

struct Options {
  std::string proxy;                     // empty: the environment's proxy settings
  int64_t maxBytes = 0;                  // largest image; below 1 means 25 MiB
  int concurrency = 0;                   // downloads at once; below 1 means 4
  std::chrono::milliseconds timeout{0};  // one request in all; below 1 means 40 seconds
  std::string referer;                   // the article page: sent along, and decides the network policy
  bool disableCompress = false;          // keep every image as downloaded
  int maxDim = 0;                        // longest side after re-encoding; below 1 means 1600
  int quality = 0;                       // WebP quality; outside 1..100 means 80
};

// One distinct image of the article.
struct Item {
  int n = 0;          // 1 for the first distinct image, in order of first appearance
  std::string url;    // the address as it first appeared
  std::string file;   // name inside the images folder; empty when not saved
  int64_t bytes = 0;  // size of the saved file
  std::string err;    // why it was not saved
};

struct Result {
  std::filesystem::path dir;  // the images folder; empty when nothing was saved
  std::string markdown;       // every placeholder rewritten
  std::vector<Item> items;    // one per distinct image, in order of N
  int saved = 0;
  int failed = 0;
};

// Downloads the article's images into folder/"images" and rewrites their placeholders. Fails only
// when the folder cannot be made or ctx ends (the folder is then removed).
orvane::Result<Result> Download(const Context& ctx, std::string_view markdown,
                                const std::vector<htmlmd::Image>& images, const std::filesystem::path& folder,
                                Options opts);

// The Markdown with every placeholder pointing at the image's remote address.
std::string RemoteOnly(std::string_view markdown, const std::vector<htmlmd::Image>& images);

// "png", "jpg", "gif", "webp", "bmp", "avif", "heic", "tiff" or "svg" from the first bytes of a
// file (at most 1024 are looked at); "" when they are no supported image.
std::string DetectExt(std::string_view head);

// The flag that turns the core's own executable into a re-encoding worker.
inline constexpr std::string_view kWorkerFlag = "--image-worker";

// Decoding and re-encoding downloaded pictures runs in worker processes started as argv (a program
// and its leading arguments; the core gives its own executable and kWorkerFlag), so that a decoder
// that aborts or crashes on a hostile picture ends only its worker: the picture is then recorded
// as failed and the download goes on. A worker serves one article's pictures in turn and is
// replaced after any failure. With no worker set, re-encoding runs inside this process.
void SetWorker(std::vector<std::string> argv);

// The worker's entry: args are what follows the leading arguments (the memory limit in bytes);
// requests come on standard input. Returns the exit status.
int WorkerMain(const std::vector<std::string>& args);

// The process's memory limit in bytes. The daemon sets it at start; the re-encoding memory gate
// reads it once, on first use, and takes 1 GiB when it was never set or is not positive.
void SetMemoryLimit(int64_t bytes);

}  // namespace orvane::images
