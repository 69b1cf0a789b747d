// The app's process entry. "--ocr <image>" runs the text-recognition command the core calls and
// nothing else; otherwise the desktop app starts, once per user and data folder.
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <span>

#include "App/app_model.h"
#include "Core/app_log.h"
#include "Core/daemon_controller.h"
#include "Shell/qt_platform.h"
#include "Shell/single_instance.h"
#include "Util/desktop_services.h"
#include "Util/ocr_command.h"
#include "Views/drop_target.h"
#include "Views/root_view.h"

namespace orvane::app {
namespace {

// The deep link among the arguments, empty when there is none.
QString DeepLinkFrom(const QStringList& args) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith(QStringLiteral("orvane:"))) return args[i];
  }
  return {};
}

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(bool keepRunningOnClose) : keepRunning_(keepRunningOnClose) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // With a tray icon the app lives on after its window closes; without one, closing quits.
    if (keepRunning_) {
      hide();
      event->ignore();
      return;
    }
    QMainWindow::closeEvent(event);
  }

 private:
  bool keepRunning_;
};

int RunApp(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QString dataDir = QString::fromStdString(DaemonController::DataDirectory().string());
  QString link = DeepLinkFrom(QApplication::arguments());

  SingleInstance instance(SingleInstance::NameFor(dataDir));
  if (instance.ForwardToRunning(link)) return 0;
  if (!instance.Listen()) {
    // Another instance answered the probe but not our message: leave it in charge.
    if (instance.ForwardToRunning(link)) return 0;
    std::fputs("Orvane: 已有一个实例在运行\n", stderr);
    return 1;
  }

  AppLog::Start(DaemonController::DataDirectory(), AppModel::AppVersion());
  QtPlatform platform;
  AppModel model(platform);

  bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  MainWindow window(trayAvailable);
  window.setWindowTitle(QStringLiteral("Orvane"));
  window.setMinimumSize(980, 620);
  window.resize(1240, 800);
  auto* placeholder = new QLabel(QStringLiteral("Orvane"));
  placeholder->setAlignment(Qt::AlignCenter);
  auto* root = new RootView(model, new DropTarget(model, placeholder));
  window.setCentralWidget(root);

  auto showWindow = [&window] {
    window.show();
    window.raise();
    window.activateWindow();
  };
  platform.SetOpenMainWindow(showWindow);

  QSystemTrayIcon* tray = nullptr;
  if (trayAvailable) {
    tray = new QSystemTrayIcon(app.style()->standardIcon(QStyle::SP_DirIcon), &app);
    tray->setToolTip(QStringLiteral("Orvane"));
    QObject::connect(tray, &QSystemTrayIcon::activated, &app, [showWindow](QSystemTrayIcon::ActivationReason) {
      showWindow();
    });
    platform.SetTray(tray);
    tray->show();
  }
  QApplication::setQuitOnLastWindowClosed(!trayAvailable);

  // Links arrive from this launch and from later launches; the core must be up to take them.
  auto deliver = [&model](const QString& url) {
    if (url.isEmpty()) return;
    if (model.connection().state == Connection::State::Ready) {
      model.HandleDeepLink(url.toStdString());
      return;
    }
    auto* once = new QObject(&model);
    QObject::connect(&model, &AppModel::changed, once, [&model, url, once](AppProperty p) {
      if (p != AppProperty::Connection || model.connection().state != Connection::State::Ready) return;
      once->deleteLater();
      model.HandleDeepLink(url.toStdString());
    });
  };
  QObject::connect(&instance, &SingleInstance::received, &app, [&](const QString& message) {
    showWindow();
    deliver(message);
  });
  QObject::connect(&app, &QApplication::aboutToQuit, &app, [&model] {
    model.Shutdown();
    AppLog::Shutdown();
  });

  model.Bootstrap();
  // A start at login stays in the tray; every other start comes to the front.
  if (!(trayAvailable && LaunchAtLogin::WasLaunchedAtLogin(QApplication::arguments()))) showWindow();
  deliver(link);
  return app.exec();
}

}  // namespace
}  // namespace orvane::app

int main(int argc, char** argv) {
  using namespace orvane::app;
  if (auto ocr = OCRCommand::PathFromArgs(std::span<char* const>(argv, static_cast<size_t>(argc)))) {
    if (!*ocr) {
      std::string usage = OCRCommand::kUsage;
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, usage.data(), usage.size());
      return 2;
    }
    return OCRCommand::Run(**ocr);
  }
  return RunApp(argc, argv);
}
