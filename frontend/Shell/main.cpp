// The app's process entry. "--ocr <image>" runs the text-recognition command the core calls and
// nothing else; otherwise the desktop app starts, once per user and data folder.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDBusConnection>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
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
#include "Views/main_view.h"
#include "Views/menu_bar.h"
#include "Views/root_view.h"
#include "Views/screen_registry.h"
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
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                         QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                         QStringLiteral("PrepareForSleep"), this, SLOT(PrepareForSleep(bool)));
  }
 public slots:
  void PrepareForSleep(bool sleeping) {
    AppLog::Log(LogLevel::Info, sleeping ? "system will sleep" : "system did wake");
  }
};

// The main menu: the collect and library commands, search, and the seven screens on Ctrl+1 to 7.
void BuildMenus(QMainWindow& window, AppModel& model) {
  using Screen = SidebarItem::Screen;
  QMenuBar* bar = window.menuBar();
  QMenu* app = bar->addMenu(QStringLiteral("Orvane"));
  if (ShellHooks::Shared().updaterAvailable) {
    app->addAction(QStringLiteral("检查更新…"), &window, [] {
      if (ShellHooks::Shared().checkForUpdates) ShellHooks::Shared().checkForUpdates();
    });
  }
  app->addAction(QStringLiteral("设置…"), &window, [] {
    if (ShellHooks::Shared().openSettings) ShellHooks::Shared().openSettings();
  });
  app->addSeparator();
  app->addAction(QStringLiteral("退出 Orvane"), QKeySequence::Quit, qApp, &QApplication::quit);

  QMenu* file = bar->addMenu(QStringLiteral("文件"));
  file->addAction(QStringLiteral("收藏剪贴板里的链接"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), &window,
                  [&model] { model.CollectClipboard(); });
  file->addAction(QStringLiteral("选择笔记库…"), &window, [&model] {
    auto path = model.PickFolder("选择笔记库目录（含 collection_index.json），或选一个空目录来新建", "选择");
    if (path) model.OpenLibrary(*path, [](bool) {});
  });

  QMenu* edit = bar->addMenu(QStringLiteral("编辑"));
  edit->addAction(QStringLiteral("在笔记库中搜索"), QKeySequence(Qt::CTRL | Qt::Key_F), &window,
                  [&model] { model.SetSidebar({Screen::Search, std::nullopt}); });

  QMenu* go = bar->addMenu(QStringLiteral("前往"));
  struct Item {
    const char* label;
    Screen screen;
  } const items[] = {
      {"收件箱", Screen::Inbox},         {"笔记库", Screen::Library}, {"搜索", Screen::Search},
      {"助手", Screen::Assistant},       {"连接器", Screen::Connectors}, {"健康", Screen::Health},
      {"用量", Screen::Usage},
  };
  int key = Qt::Key_1;
  for (const Item& it : items) {
    Screen screen = it.screen;
    QAction* a = go->addAction(QString::fromUtf8(it.label), &window,
                               [&model, screen] { model.SetSidebar({screen, std::nullopt}); });
    a->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(key++)));
    // The shortcuts work while the menu bar is hidden or the focus sits in a text field.
    a->setShortcutContext(Qt::ApplicationShortcut);
  }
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
  new PowerWatch(&app);

  bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  MainWindow window(trayAvailable);
  window.setWindowTitle(QStringLiteral("Orvane"));
  window.setMinimumSize(980, 620);
  window.resize(1240, 800);
  Theme::Tint(&window);
  RegisterScreens();
  auto* root = new RootView(model, new MainView(model));
  window.setCentralWidget(root);
  BuildMenus(window, model);

  auto showWindow = [&window] {
    window.show();
    window.raise();
    window.activateWindow();
  };
  platform.SetOpenMainWindow(showWindow);

  QSystemTrayIcon* tray = nullptr;
  MenuBarView* popup = nullptr;
  if (trayAvailable) {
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
    popup = new MenuBarView(model, showWindow);
    popup->setWindowFlags(Qt::Popup);
    Theme::Tint(popup);
    QObject::connect(tray, &QSystemTrayIcon::activated, &app, [popup](QSystemTrayIcon::ActivationReason reason) {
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
  QApplication::setQuitOnLastWindowClosed(!trayAvailable);

  // Links arrive from this launch and from later launches; the core must be up to take them.
  auto deliver = [&model](const QString& url) {
    if (url.isEmpty()) return;
    if (model.CurrentConnection().state == Connection::State::Ready) {
      model.HandleDeepLink(url.toStdString());
      return;
    }
    auto* once = new QObject(&model);
    QObject::connect(&model, &AppModel::Changed, once, [&model, url, once](AppProperty p) {
      if (p != AppProperty::Connection || model.CurrentConnection().state != Connection::State::Ready) return;
      once->deleteLater();
      model.HandleDeepLink(url.toStdString());
    });
  };
  QObject::connect(&instance, &SingleInstance::Received, &app, [&](const QString& message) {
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
  int status = app.exec();
  delete popup;
  return status;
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
