#include "Util/ocr_command.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

#include "base/context.h"
#include "base/process.h"

namespace orvane::app::OCRCommand {
namespace {

// Messages go out in one unbuffered write each, so a caller reading both streams never sees
// them interleaved with a half-flushed line.
void WriteErr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::optional<std::string>> PathFromArgs(std::span<char* const> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != nullptr && std::strcmp(args[i], "--ocr") == 0) {
      if (i + 1 < args.size() && args[i + 1] != nullptr) return std::optional<std::string>(args[i + 1]);
      return std::optional<std::string>();
    }
  }
  return std::nullopt;
}

int Run(const std::string& path) {
  QString file = QFileInfo(QDir::current(), QString::fromStdString(path)).absoluteFilePath();
  // Only the first image of a file that holds several is read.
  QImageReader reader(file);
  QImage image = reader.read();
  if (image.isNull()) {
    WriteErr("无法读取图片：" + path + "\n");
    return 1;
  }
  // The recogniser gets the decoded image as a lossless copy, so it reads exactly what was
  // decoded here whatever the source format.
  QTemporaryDir tmp;
  QString copy = tmp.filePath(QStringLiteral("image.png"));
  if (!tmp.isValid() || !image.save(copy, "PNG")) {
    WriteErr("OCR 失败：无法写入临时文件\n");
    return 1;
  }
  auto res =
      RunProcess(Context(), {.argv = {"tesseract", copy.toStdString(), "stdout", "-l", "chi_sim+chi_tra+eng"},
                             // Its thread pool slows a single page down badly on a
                             // busy machine; one thread is faster there and no
                             // slower on an idle one.
                             .env = {"OMP_THREAD_LIMIT=1"}});
  if (!res) {
    WriteErr("OCR 失败：" + res.error().Text() + "\n");
    return 1;
  }
  if (!res->Success()) {
    std::string why = res->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    WriteErr("OCR 失败：" + (why.empty() ? res->Describe() : why) + "\n");
    return 1;
  }
  // The recogniser separates blocks with blank lines and ends with a form feed; each remaining
  // line is one recognised line, kept as it came.
  std::string out;
  size_t start = 0;
  const std::string& text = res->out;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool blank = line.find_first_not_of(" \t\f") == std::string::npos;
    if (!blank) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace orvane::app::OCRCommand
