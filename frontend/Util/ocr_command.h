// The app's executable doubles as the core's text-recognition command: "--ocr <image>" prints
// the text of the image, one line per recognised line, and ends the process. Nothing of the
// window, the log or the core connection is set up in this mode.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace orvane::app::OCRCommand {

// The image path when the arguments ask for the command mode: the argument after the first
// "--ocr". An empty optional inside means "--ocr" came last (a usage error).
std::optional<std::optional<std::string>> PathFromArgs(std::span<char* const> args);

// Recognises the image and prints its lines; 0 when recognition ran, 1 otherwise.
int Run(const std::string& path);

inline constexpr const char* kUsage = "用法：Orvane --ocr <图片路径>\n";

}  // namespace orvane::app::OCRCommand
