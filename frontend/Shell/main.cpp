// The app's process entry. "--ocr <image>" runs the text-recognition command the core calls and
// nothing else; otherwise the desktop app starts, once per user and data folder.
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cstdio>
#include <span>

#include "App/app_model.h"
#include "Core/Updater/app_updater.h"
#include "Core/app_log.h"
#include "Core/daemon_controller.h"
#include "Shell/app_shell.h"
#include "Shell/qt_platform.h"
#include "Shell/single_instance.h"
#include "Util/desktop_services.h"
#include "Util/ocr_command.h"
#include "Views/menu_bar.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// The deep link among the arguments, empty when there is none.
QString DeepLinkFrom(const QStringList& args) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith(QStringLiteral("orvane:"))) return args[i];
  }
  return {};
}

// The session's sleep and wake, as the login manager announces them on the system bus.
class PowerWatch : public QObject {
  Q_OBJECT
 public:
  explicit PowerWatch(QObject* parent) : QObject(parent) {
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(PrepareForSleep(bool)));
  }
 public slots:
  void PrepareForSleep(bool sleeping) {
    AppLog::Log(LogLevel::Info, sleeping ? "system will sleep" : "system did wake");
  }
};

int RunApp(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
  InstallQtTranslations();
  Theme::InstallStyle();
  QString dataDir = QString::fromStdString(DaemonController::DataDirectory().string());
  QString link = DeepLinkFrom(QApplication::arguments());

  // The first launch holds the instance lock for its life; a later one hands its link over and
  // quits, or takes over when the running one has just gone.
  SingleInstance instance(SingleInstance::NameFor(dataDir));
  if (!instance.Claim()) {
    switch (instance.ForwardToRunning(link)) {
      case SingleInstance::Forward::Delivered:
        return 0;
      case SingleInstance::Forward::Failed:
        std::fputs("Orvane: 已有一个实例在运行，但它没有回应\n", stderr);
        return 1;
      case SingleInstance::Forward::TooLong:
        std::fputs("Orvane: 链接太长（超过 24 MB），核心不会收下，没有交给正在运行的 Orvane\n", stderr);
        return 1;
      case SingleInstance::Forward::Claimed:
        break;
    }
  }
  bool listening = instance.Listen();

  AppLog::Start(DaemonController::DataDirectory(), AppModel::AppVersion());
  if (!listening) AppLog::Log(LogLevel::Warn, "cannot listen for later launches");
  QtPlatform platform;
  AppModel model(platform);
  new PowerWatch(&app);

  AppUpdater::Shared().Start();
  ShellHooks::Shared().updaterAvailable = AppUpdater::Shared().IsAvailable();
  ShellHooks::Shared().checkForUpdates = [] { AppUpdater::Shared().CheckNow(); };

  bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  // Closing the window never stops collecting, tray or not: the core keeps receiving chat links,
  // and launching the app again (or opening a link) shows the window.
  AppShell shell(model, {.keepRunningOnClose = true, .trayWindow = trayAvailable});
  auto showWindow = [&shell] { shell.ShowMainWindow(); };
  platform.SetOpenMainWindow(showWindow);

  QSystemTrayIcon* tray = nullptr;
  if (MenuBarView* popup = shell.TrayWindow()) {
    auto label = [&model] { return menubar::LabelFor(model.JobCounts(), model.ActiveJobCount()); };
    tray = new QSystemTrayIcon(menubar::LabelIcon(label()), &app);
    tray->setToolTip(QStringLiteral("Orvane"));
    QObject::connect(&model, &AppModel::Changed, tray, [tray, label, last = label()](AppProperty p) mutable {
      if (p != AppProperty::JobCounts && p != AppProperty::Jobs) return;
      if (menubar::Label now = label(); !(now == last)) {
        last = now;
        tray->setIcon(menubar::LabelIcon(now));
      }
    });
    // Clicking the status item opens its small window beside the pointer, not a menu.
    QObject::connect(
        tray, &QSystemTrayIcon::activated, &app, [popup](QSystemTrayIcon::ActivationReason reason) {
          if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
          popup->adjustSize();
          QPoint at = QCursor::pos();
          if (QScreen* screen = QGuiApplication::screenAt(at)) {
            QRect area = screen->availableGeometry();
            at.setX(std::clamp(at.x() - popup->width() / 2, area.left(), area.right() - popup->width()));
            at.setY(at.y() + popup->height() > area.bottom() ? at.y() - popup->height() : at.y());
          }
          popup->move(at);
          popup->show();
          popup->activateWindow();
        });
    platform.SetTray(tray);
    tray->show();
  }

  // Links arrive from this launch and from later launches; each is queued once, in order.
  QObject::connect(&instance, &SingleInstance::Received, &app, [&](const QString& message) {
    showWindow();
    shell.Deliver(message);
  });
  QObject::connect(&app, &QApplication::aboutToQuit, &app, [&model] {
    model.Shutdown();
    AppLog::Shutdown();
  });

  model.Bootstrap();
  // A start at login stays in the tray; every other start comes to the front.
  if (!(trayAvailable && LaunchAtLogin::WasLaunchedAtLogin(QApplication::arguments()))) showWindow();
  shell.Deliver(link);
  return app.exec();
}

}  // namespace
}  // namespace orvane::app

#include "main.moc"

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
