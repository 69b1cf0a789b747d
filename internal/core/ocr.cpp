#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "core/core.h"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kOCRLimit = 90s;

std::string Trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

}  // namespace

// The command is normally the desktop app itself, which sets the variable when it starts the
// core: it is one program path, never split into words, called as `<cmd> --ocr <image>`.
OCRFunc ocrFromEnv() {
  const char* env = std::getenv("ORVANE_OCR_CMD");
  std::string program = Trim(env ? env : "");
  if (program.empty()) return nullptr;
  return [program](const Context& ctx, const std::string& imagePath) -> Result<std::string> {
    if (!imagePath.starts_with('/')) return Fail("需要图片的绝对路径");
    std::error_code ec;  // an unreadable path counts as a missing one
    auto st = std::filesystem::status(imagePath, ec);
    if (!std::filesystem::exists(st) || std::filesystem::is_directory(st)) return Fail("找不到图片：{}", imagePath);

    auto res = RunProcess(ctx.WithTimeout(kOCRLimit), {.argv = {program, "--ocr", imagePath}});
    if (!res) return Fail("OCR 失败：{}", res.error());
    if (!res->Success()) return Fail("OCR 失败：{}", res->Describe());
    return Trim(res->out);
  };
}

}  // namespace orvane::core
