#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include "base/context.h"
#include "base/process.h"
#include "Shell/single_instance.h"
#include "Util/ocr_command.h"

namespace orvane::app {
namespace {

ProcessResult RunApp(std::vector<std::string> args) {
  args.insert(args.begin(), ORVANE_APP_PATH);
  auto res = RunProcess(Context().WithTimeout(std::chrono::seconds(120)), {.argv = args});
  EXPECT_TRUE(res.has_value());
  return res ? *res : ProcessResult{};
}

TEST(OcrCommandTest, ArgumentsChooseTheMode) {
  auto parse = [](std::vector<const char*> v) {
    return OCRCommand::PathFromArgs(std::span<char* const>(const_cast<char* const*>(v.data()), v.size()));
  };
  EXPECT_FALSE(parse({"Orvane"}).has_value());
  EXPECT_FALSE(parse({"Orvane", "orvane://collect?text=x"}).has_value());
  auto last = parse({"Orvane", "-v", "--ocr"});
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
  auto twice = parse({"Orvane", "--ocr", "a.png", "--ocr", "b.png", "more"});
  ASSERT_TRUE(twice && *twice);
  EXPECT_EQ(**twice, "a.png");
  auto pathIsFlag = parse({"Orvane", "--ocr", "--ocr"});
  ASSERT_TRUE(pathIsFlag && *pathIsFlag);
  EXPECT_EQ(**pathIsFlag, "--ocr");
}

TEST(OcrCommandTest, UsageAndUnreadableFiles) {
  ProcessResult usage = RunApp({"--ocr"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "用法：Orvane --ocr <图片路径>\n");
  EXPECT_EQ(usage.out, "");

  QTemporaryDir dir;
  std::string text = dir.filePath("note.txt").toStdString();
  FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("not an image", f);
  std::fclose(f);
  for (const std::string& path : {text, dir.filePath("missing.png").toStdString()}) {
    ProcessResult r = RunApp({"--ocr", path});
    EXPECT_EQ(r.exitCode, 1) << path;
    EXPECT_EQ(r.err, "无法读取图片：" + path + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(OcrCommandTest, ReadsChineseAndEnglishLines) {
  QTemporaryDir dir;
  QImage image(520, 150, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setPen(Qt::black);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(36);
    p.setFont(font);
    p.drawText(20, 55, QStringLiteral("今天天气很好"));
    p.drawText(20, 120, QStringLiteral("Hello World"));
  }
  QString path = dir.filePath(QStringLiteral("two.png"));
  ASSERT_TRUE(image.save(path));
  ProcessResult r = RunApp({"--ocr", path.toStdString(), "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string out = r.out;
  for (char& c : out) {
    if (c == ' ') c = '\0';
  }
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  EXPECT_EQ(out, "今天天气很好\nHelloWorld\n") << r.out;

  QImage blank(200, 100, QImage::Format_RGB32);
  blank.fill(Qt::white);
  QString blankPath = dir.filePath(QStringLiteral("blank.png"));
  ASSERT_TRUE(blank.save(blankPath));
  ProcessResult empty = RunApp({"--ocr", blankPath.toStdString()});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "\n");
}

// Waits on the event loop until the condition holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(SingleInstanceTest, SecondLaunchForwardsItsLinkAndLiveInstanceKeepsItsName) {
  QString name = QStringLiteral("orvane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
  SingleInstance first(name);
  ASSERT_TRUE(first.Listen());
  QStringList got;
  QObject::connect(&first, &SingleInstance::Received, [&got](const QString& m) { got << m; });

  // The later launch blocks while it waits for the answer, so it runs on its own thread here.
  bool forwarded = false;
  std::thread later([&] {
    SingleInstance second(name);
    forwarded = second.ForwardToRunning(QStringLiteral("orvane://collect?text=hi&note=1"));
  });
  ASSERT_TRUE(WaitFor([&] { return !got.isEmpty(); }));
  later.join();
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(got, QStringList{QStringLiteral("orvane://collect?text=hi&note=1")});

  // A launch with the name taken by a live instance does not take over.
  SingleInstance rival(name);
  EXPECT_FALSE(rival.Listen());

  // Nobody listening: the first launch becomes the running one.
  SingleInstance alone(name + QStringLiteral("-x"));
  EXPECT_FALSE(alone.ForwardToRunning(QString(), 300));
  EXPECT_TRUE(alone.Listen());
}

}  // namespace
}  // namespace orvane::app
