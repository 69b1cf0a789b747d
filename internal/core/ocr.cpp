#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "core/core.h"
#include "textutil/ascii.h"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kOCRLimit = 90s;

}  // namespace

// The command is normally the desktop app itself, which sets the variable when it starts the
// core: it is one program path, never split into words, called as `<cmd> --ocr <image>`.
OCRFunc OCRFromEnv() {
  const char* env = std::getenv("ORVANE_OCR_CMD");
  std::string program(textutil::TrimAscii(env ? env : ""));
  if (program.empty()) return nullptr;
  return [program](const Context& ctx, const std::string& imagePath) -> Result<std::string> {
    if (!imagePath.starts_with('/')) return Fail("需要图片的绝对路径");
    std::error_code ec;  // an unreadable path counts as a missing one
    auto st = std::filesystem::status(imagePath, ec);
    if (!std::filesystem::exists(st) || std::filesystem::is_directory(st))
      return Fail("找不到图片：{}", imagePath);

    auto res = RunProcess(ctx.WithTimeout(kOCRLimit), {.argv = {program, "--ocr", imagePath}});
    if (!res) return Fail("OCR 失败：{}", res.error());
    if (!res->Success()) return Fail("OCR 失败：{}", res->Describe());
    return std::string(textutil::TrimAscii(res->out));
  };
}

}  // namespace orvane::core
