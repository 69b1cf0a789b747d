#include "Shell/app_shell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QMenuBar>
#include <QShortcut>
#include <QTabWidget>
#include <QTranslator>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/file_dialog.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/settings_view.h"
#include "Views/main_view.h"
#include "Views/menu_bar.h"
#include "Views/root_view.h"
#include "Views/screen_registry.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(bool keepRunningOnClose) : keepRunning_(keepRunningOnClose) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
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

const ProviderPreset* PresetNamed(const std::string& nameOrID) {
  for (const ProviderPreset& p : ProviderPreset::All()) {
    if (p.name == nameOrID || p.id == nameOrID) return &p;
  }
  return nullptr;
}

// A sheet over its parent window that goes away when closed.
void OpenSheet(QDialog* sheet) {
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
}

}  // namespace

bool InstallQtTranslations() {
  // Dates and numbers that Qt writes itself follow the interface, not the desktop's locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  auto* translator = new QTranslator(qApp);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  // Installed first, so asked last: Qt's catalogue keeps every text it has.
  QCoreApplication::installTranslator(FileDialog::MissingTranslations());
  QCoreApplication::installTranslator(translator);
  return true;
}

AppShell::AppShell(AppModel& model, Options options, QObject* parent) : QObject(parent), model_(model) {
  // The hooks come first: the screens and menus read them as they are built.
  ShellHooks::Shared().trayIcon = options.trayWindow;
  InstallHooks();
  RegisterScreens();

  window_ = std::make_unique<MainWindow>(options.keepRunningOnClose);
  // An app that lives on after its window closes quits only when asked to (its menu, Ctrl+Q).
  QApplication::setQuitOnLastWindowClosed(!options.keepRunningOnClose);
  window_->setWindowTitle(QStringLiteral("Orvane"));
  window_->setMinimumSize(980, 620);
  window_->resize(1240, 800);
  Theme::Tint(window_.get());
  root_ = new RootView(model_, new MainView(model_));
  window_->setCentralWidget(root_);
  BuildMenus();

  if (options.trayWindow) {
    popup_ = std::make_unique<MenuBarView>(model_, [this] { ShowMainWindow(); });
    popup_->setWindowFlags(Qt::Popup);
    Theme::Tint(popup_.get());
  }

  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Connection || p == AppProperty::Info || p == AppProperty::Library) FlushLinks();
    if (p == AppProperty::Connection) ApplyWantedTab();
  });
}

AppShell::~AppShell() {
  // The hooks point into this shell; none may outlive it.
  ShellHooks& hooks = ShellHooks::Shared();
  hooks.openSettings = nullptr;
  hooks.openLogs = nullptr;
  hooks.editCategory = nullptr;
  hooks.addProvider = nullptr;
  // The settings window goes before the main window, whose screens it may have opened sheets over.
  settingsWindow_.reset();
  popup_.reset();
  window_.reset();
}

QMainWindow* AppShell::Window() const { return window_.get(); }
QMenuBar* AppShell::Menus() const { return window_->menuBar(); }

void AppShell::InstallHooks() {
  ShellHooks& hooks = ShellHooks::Shared();
  hooks.openSettings = [this](std::optional<SettingsTab> tab) { OpenSettings(tab); };
  hooks.openLogs = [this](QWidget* parent) { OpenSheet(new LogsSheet(model_, parent)); };
  hooks.editCategory = [this](QWidget* parent, const Category& category) {
    OpenSheet(new CategoryEditSheet(model_, category, parent));
  };
  hooks.addProvider = [this](QWidget* parent, const std::string& preset) {
    ProviderEditorItem item;
    if (const ProviderPreset* p = PresetNamed(preset)) item.preset = *p;
    OpenSheet(new ProviderEditor(model_, std::move(item), parent));
  };
}

void AppShell::ShowMainWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppShell::OpenSettings(std::optional<SettingsTab> tab) {
  if (!settingsWindow_) {
    settingsWindow_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    settingsWindow_->setObjectName(QStringLiteral("settingsWindow"));
    settingsWindow_->setWindowTitle(QStringLiteral("设置"));
    auto* layout = new QVBoxLayout(settingsWindow_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    settings_ = new SettingsView(model_, settingsWindow_.get());
    layout->addWidget(settings_);
    settingsWindow_->setFixedSize(680, 560);
    // Escape closes the window, as it closes every sheet of the app.
    auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), settingsWindow_.get());
    close->setContext(Qt::WindowShortcut);
    connect(close, &QShortcut::activated, settingsWindow_.get(), &QWidget::close);
    Theme::Tint(settingsWindow_.get());
  }
  if (tab) wantedTab_ = tab;
  ApplyWantedTab();
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void AppShell::ApplyWantedTab() {
  // The tabs exist only once the core is connected; a tab asked for before that is shown then.
  if (!wantedTab_ || settings_ == nullptr || settings_->Tabs() == nullptr) return;
  settings_->Tabs()->setCurrentIndex(static_cast<int>(*wantedTab_));
  wantedTab_.reset();
}

void AppShell::Deliver(const QString& url) {
  if (url.isEmpty()) return;
  pending_.push_back(url);
  FlushLinks();
  // Without a library the link waits for one: the first-run sheet is where it is chosen.
  if (!pending_.isEmpty() && model_.CurrentConnection().state == Connection::State::Ready && model_.Info() &&
      !model_.LibraryReady()) {
    model_.SetShowOnboarding(true);
  }
}

void AppShell::FlushLinks() {
  if (pending_.isEmpty()) return;
  if (model_.CurrentConnection().state != Connection::State::Ready || !model_.Info() ||
      !model_.LibraryReady())
    return;
  QStringList links = std::move(pending_);
  pending_.clear();
  for (const QString& url : links) model_.HandleDeepLink(url.toStdString());
}

void AppShell::BuildMenus() {
  using Screen = SidebarItem::Screen;
  QMainWindow& window = *window_;
  AppModel& model = model_;
  QMenuBar* bar = window.menuBar();
  QMenu* app = bar->addMenu(QStringLiteral("Orvane"));
  if (ShellHooks::Shared().updaterAvailable) {
    app->addAction(QStringLiteral("检查更新…"), &window, [] {
      if (ShellHooks::Shared().checkForUpdates) ShellHooks::Shared().checkForUpdates();
    });
  }
  app->addAction(QStringLiteral("设置…"), &window, [] { ShellHooks::OpenSettings(); });
  app->addSeparator();
  QAction* quit = app->addAction(QStringLiteral("退出 Orvane"), qApp, &QApplication::quit);
  quit->setObjectName(QStringLiteral("quit"));
  // Ctrl+Q whatever the desktop's own key table says (some have no quit binding at all).
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Quitting works from any of the app's windows and sheets, the first-run sheet included.
  quit->setShortcutContext(Qt::ApplicationShortcut);

  QMenu* file = bar->addMenu(QStringLiteral("文件"));
  file->addAction(QStringLiteral("收藏剪贴板里的链接"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V),
                  &window, [&model] { model.CollectClipboard(); });
  file->addAction(QStringLiteral("选择笔记库…"), &window, [&model] {
    auto path = model.PickFolder("选择笔记库目录（含 collection_index.json），或选一个空目录来新建", "选择");
    if (path) model.OpenLibrary(*path, [](bool) {});
  });

  QMenu* edit = bar->addMenu(QStringLiteral("编辑"));
  edit->addAction(QStringLiteral("在笔记库中搜索"), QKeySequence(Qt::CTRL | Qt::Key_F), &window, [&model] {
    model.SetSidebar({Screen::Search, std::nullopt});
  });

  QMenu* go = bar->addMenu(QStringLiteral("前往"));
  struct Item {
    const char* label;
    Screen screen;
  } const items[] = {
      {"收件箱", Screen::Inbox},   {"笔记库", Screen::Library},    {"搜索", Screen::Search},
      {"助手", Screen::Assistant}, {"连接器", Screen::Connectors}, {"健康", Screen::Health},
      {"用量", Screen::Usage},
  };
  int key = Qt::Key_1;
  for (const Item& it : items) {
    Screen screen = it.screen;
    QAction* a = go->addAction(QString::fromUtf8(it.label), &window, [&model, screen] {
      model.SetSidebar({screen, std::nullopt});
    });
    a->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(key++)));
    // The shortcuts work while the menu bar is hidden or the focus sits in a text field.
    a->setShortcutContext(Qt::ApplicationShortcut);
  }
}

}  // namespace orvane::app
