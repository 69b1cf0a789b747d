#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLocalSocket>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Shell/single_instance.h"
#include "Util/ocr_command.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "route_core.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

ProcessResult RunApp(std::vector<std::string> args) {
  args.insert(args.begin(), ORVANE_APP_PATH);
  auto res = RunProcess(Context().WithTimeout(std::chrono::seconds(120)), {.argv = args});
  EXPECT_TRUE(res.has_value());
  return res ? *res : ProcessResult{};
}

TEST(OCRCommandTest, ArgumentsChooseTheMode) {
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

TEST(OCRCommandTest, UsageAndUnreadableFiles) {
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

TEST(OCRCommandTest, ReadsSimplifiedAndTraditionalChineseAndEnglishLines) {
  QTemporaryDir dir;
  QImage image(520, 220, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setPen(Qt::black);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(36);
    p.setFont(font);
    p.drawText(20, 55, QStringLiteral("今天天气很好"));
    font.setFamily(QStringLiteral("Noto Sans CJK TC"));
    p.setFont(font);
    p.drawText(20, 120, QStringLiteral("歡迎閱讀這篇文章"));
    p.drawText(20, 185, QStringLiteral("Hello World"));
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
  EXPECT_EQ(out, "今天天气很好\n歡迎閱讀這篇文章\nHelloWorld\n") << r.out;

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

TEST(SingleInstanceTest, ALaterLaunchForwardsOnceAndNeverTakesALiveName) {
  QString name = QStringLiteral("orvane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
  SingleInstance first(name);
  ASSERT_TRUE(first.Claim());
  ASSERT_TRUE(first.Listen());
  QStringList got;
  QObject::connect(&first, &SingleInstance::Received, [&got](const QString& m) { got << m; });

  // The later launch blocks while it waits for the answer, so it runs on its own thread here.
  std::atomic<int> outcome = -1;
  std::thread later([&] {
    SingleInstance second(name);
    if (second.Claim()) return;
    outcome = static_cast<int>(second.ForwardToRunning(QStringLiteral("orvane://collect?text=hi&note=1")));
  });
  ASSERT_TRUE(WaitFor([&] { return outcome != -1; }));
  later.join();
  EXPECT_EQ(outcome, static_cast<int>(SingleInstance::Forward::Delivered));
  EXPECT_EQ(got, QStringList{QStringLiteral("orvane://collect?text=hi&note=1")});

  // The same forward sent again (its answer was lost) is answered but handled once.
  for (int i = 0; i < 2; ++i) {
    QLocalSocket again;
    again.connectToServer(name);
    ASSERT_TRUE(WaitFor([&] { return again.state() == QLocalSocket::ConnectedState; }));
    again.write("fixed-id orvane://collect?text=twice\n");
    ASSERT_TRUE(WaitFor([&] { return again.canReadLine(); }));
    EXPECT_EQ(again.readLine(), QByteArray("ok fixed-id\n"));
  }
  EXPECT_EQ(got.count(QStringLiteral("orvane://collect?text=twice")), 1);

  // A long link (far over what a socket buffer holds) arrives whole; one longer than anything the
  // core would take is refused at once, without waiting for the running instance.
  QString longLink = QStringLiteral("orvane://collect?text=") + QString(2 << 20, QLatin1Char('x'));
  outcome = -1;
  std::thread longer([&] { outcome = static_cast<int>(SingleInstance(name).ForwardToRunning(longLink)); });
  ASSERT_TRUE(WaitFor([&] { return outcome != -1; }));
  longer.join();
  EXPECT_EQ(outcome, static_cast<int>(SingleInstance::Forward::Delivered));
  ASSERT_FALSE(got.isEmpty());
  EXPECT_EQ(got.back(), longLink);
  QString tooLong = QStringLiteral("orvane://collect?text=") + QString(25 << 20, QLatin1Char('x'));
  EXPECT_EQ(SingleInstance(name).ForwardToRunning(tooLong, 600000), SingleInstance::Forward::TooLong);

  // A launch while the name is held by a live instance neither claims nor listens.
  SingleInstance rival(name);
  EXPECT_FALSE(rival.Claim());
  EXPECT_FALSE(rival.Listen());
}

// An instance that died left its socket file behind: nobody holds the lock, so the next launch
// takes over, removing the dead socket.
TEST(SingleInstanceTest, ADeadInstancesSocketIsReplaced) {
  QString name = QStringLiteral("orvane-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
  QString path = QDir::tempPath() + QLatin1Char('/') + name;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  QByteArray raw = QFile::encodeName(path);
  std::memcpy(addr.sun_path, raw.constData(), static_cast<size_t>(raw.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listened: what a crashed instance leaves
  ASSERT_TRUE(QFile::exists(path));

  SingleInstance next(name);
  EXPECT_EQ(next.ForwardToRunning(QString(), 5000), SingleInstance::Forward::Claimed);
  EXPECT_TRUE(next.Listen());
  QLocalSocket probe;
  probe.connectToServer(name);
  EXPECT_TRUE(WaitFor([&] { return probe.state() == QLocalSocket::ConnectedState; }));
}

// 100 launches of the real app, each with a link, 25 at a time, against a running app that is
// frozen (stopped) through every other batch: each launch hands its link over and exits, the
// first app stays the only one and reachable, and every link reaches the core exactly once.
TEST(SingleInstanceTest, AHundredLaunchesAgainstABusyAppQueueEachLinkOnce) {
  testkit::TempDir home;
  test::RouteCore core;
  core.WriteHandshake(home.Path());
  core.Answer("system/info",
              R"({"version":"0.1.0","pid":1,"started_at":1,"data_dir":"/tmp","platform":"linux",
      "library_ready":true,"library_root":"/n","library_error":"","indexing":false,"llm_ready":false,
      "agent_ready":false,"ocr_available":false,"event_seq":1})");
  core.Answer("library/info", R"({"configured":true,"root":"/n","error":"","indexing":false,"version":"1"})");
  core.Answer("library/categories", R"({"categories":[]})");
  core.Answer("settings/get", "{}");
  core.Answer("providers/list", R"({"providers":[],"roles":{}})");
  core.Answer("connectors/list", R"({"connectors":[]})");
  core.Answer("jobs/list", R"({"jobs":[],"counts":{}})");
  core.Answer("jobs/submit_text", R"({"jobs":[],"batch_id":"b","rejected":[]})");

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ORVANE_HOME"), QString::fromStdString(home.Path().string()));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home.Path() / "config").string()));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  auto launch = [&](const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(ORVANE_APP_PATH), args);
    EXPECT_TRUE(p->waitForStarted(30000));
    return p;
  };
  auto linkFor = [](int n) { return QStringLiteral("https://example.com/a%1").arg(n); };
  auto deepLink = [&](int n) {
    return QStringLiteral("orvane://collect?url=") + QString::fromLatin1(QUrl::toPercentEncoding(linkFor(n)));
  };

  std::unique_ptr<QProcess> first = launch({});
  ASSERT_TRUE(WaitFor([&] { return !core.Calls("jobs/list").empty(); }, 60000));
  // The app knows its version: its log's start line names it.
  auto logsSay = [&](const std::string& what) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home.Path() / "logs", ec)) {
      auto text = ReadFile(f.path());
      if (text && text->find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return logsSay("version=0.1.0"); }, 30000));
  EXPECT_FALSE(logsSay("version=dev"));
  auto firstPid = static_cast<pid_t>(first->processId());
  for (int batch = 0; batch < 4; ++batch) {
    bool frozen = batch % 2 == 0;
    if (frozen) {
      ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);
    }
    std::vector<std::unique_ptr<QProcess>> later;
    for (int i = 0; i < 25; ++i) later.push_back(launch({deepLink(batch * 25 + i)}));
    if (frozen) {
      // The app stays frozen for longer than a launch once waited before taking over or sending again.
      QDeadlineTimer busy(3000);
      while (!busy.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      ASSERT_EQ(::kill(firstPid, SIGCONT), 0);
    }
    for (auto& p : later) {
      ASSERT_TRUE(p->waitForFinished(120000)) << "a launch became a second app";
      EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(p->exitCode(), 0);
    }
  }
  EXPECT_EQ(first->state(), QProcess::Running);
  ASSERT_TRUE(WaitFor([&] { return core.Calls("jobs/submit_text").size() >= 100; }, 60000));

  // One more launch still reaches the first app.
  auto last = launch({deepLink(100)});
  ASSERT_TRUE(last->waitForFinished(60000));
  EXPECT_EQ(last->exitCode(), 0);
  ASSERT_TRUE(WaitFor([&] { return core.Calls("jobs/submit_text").size() >= 101; }, 60000));

  std::multiset<std::string> sent;
  for (const std::string& body : core.Calls("jobs/submit_text"))
    sent.insert(nlohmann::json::parse(body)["text"]);
  EXPECT_EQ(sent.size(), 101u);

  // A link of 100 KB (about what one argument may hold) reaches the running app as well.
  std::string longText = std::string(100000, 'x') + " https://example.com/long";
  auto longLaunch = launch({QStringLiteral("orvane://collect?text=") +
                            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(longText)))});
  ASSERT_TRUE(longLaunch->waitForFinished(60000));
  EXPECT_EQ(longLaunch->exitCode(), 0);
  ASSERT_TRUE(WaitFor([&] { return core.Calls("jobs/submit_text").size() >= 102; }, 60000));
  EXPECT_EQ(nlohmann::json::parse(core.Calls("jobs/submit_text").back())["text"], longText);
  for (int n = 0; n <= 100; ++n) EXPECT_EQ(sent.count(linkFor(n).toStdString()), 1u) << n;

  first->kill();
  first->waitForFinished(30000);
}

}  // namespace
}  // namespace orvane::app
