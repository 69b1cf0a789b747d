// The app shell as the process entry builds it: every way into the settings window, the provider
// editor, the category sheet and the log viewer opens what it names; links wait for a library;
// the menus stay usable over the first-run sheet. Against a stand-in core, and against the real one.
#include "Shell/app_shell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "App/app_model.h"
#include "Shell/qt_platform.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/settings_view.h"
#include "Views/components.h"
#include "Views/main_view.h"
#include "Views/menu_bar.h"
#include "Views/onboarding.h"
#include "Views/root_view.h"
#include "Views/sidebar.h"
#include "Views/theme.h"
#include "screen_fixtures.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakePlatform;
using test::RouteCore;
using test::ScopedEnv;
using test::WaitFor;
using Screen = SidebarItem::Screen;

json InfoJSON(bool libraryReady, bool llmReady) {
  return {{"version", "0.1.0"},   {"pid", 1},
          {"started_at", 1},      {"data_dir", "/tmp"},
          {"platform", "linux"},  {"library_ready", libraryReady},
          {"library_root", ""},   {"library_error", ""},
          {"indexing", false},    {"llm_ready", llmReady},
          {"agent_ready", false}, {"ocr_available", true},
          {"event_seq", 1}};
}

json LibraryJSON(bool configured) {
  return {{"configured", configured},
          {"root", configured ? "/home/me/Notes" : ""},
          {"error", ""},
          {"indexing", false},
          {"version", "1"}};
}

// The visible top-level window or sheet of the type, if any.
template <typename T>
T* Shown(QObject* under = nullptr) {
  QList<T*> all = under != nullptr ? under->findChildren<T*>() : QList<T*>();
  if (under == nullptr) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* t = qobject_cast<T*>(w)) all << t;
      all << w->findChildren<T*>();
    }
  }
  for (T* t : all) {
    if (t->isVisible()) return t;
  }
  return nullptr;
}

QAction* ActionNamed(QMenuBar* bar, const QString& text) {
  for (QAction* top : bar->actions()) {
    if (top->menu() == nullptr) continue;
    for (QAction* a : top->menu()->actions()) {
      if (a->text() == text) return a;
    }
  }
  return nullptr;
}

QPushButton* ButtonWith(QWidget* under, const QString& text) {
  for (QPushButton* b : under->findChildren<QPushButton*>()) {
    if (b->isVisible() && b->text().contains(text)) return b;
  }
  return nullptr;
}

void CloseAll() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QDialog*>(w) != nullptr && w->isVisible()) w->close();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The stand-in core of the screens' tests, with the library at a home folder and the routes of
// the first-run sheet and the quick-add bar.
class AppShellTest : public test::RouteCoreScreen {
 protected:
  AppShellTest() {
    QCoreApplication::setApplicationName(QStringLiteral("OrvaneTest"));
    core_.Answer("system/info", InfoJSON(true, false).dump());
    core_.Answer("library/info", LibraryJSON(true).dump());
    core_.Answer("library/detect", R"({"candidates":[],"default_root":"/home/me/Documents/Orvane"})");
    core_.Answer("jobs/submit_text", R"({"jobs":[],"batch_id":"b","rejected":[]})");
  }
  ~AppShellTest() override { CloseAll(); }

  void Connect(AppModel& m) {
    m.Bootstrap();
    ASSERT_TRUE(WaitFor([&] {
      return m.CurrentConnection().state == Connection::State::Ready && m.EventsLive();
    })) << test::AppLogText(home_.Path());
    ASSERT_TRUE(WaitFor([&] { return m.Info().has_value() && !m.Categories().empty(); }));
  }
};

TEST_F(AppShellTest, EveryEntryPointOpensWhatItNames) {
  platform_.dismissed = true;
  AppModel m(platform_);
  AppShell shell(m, {.keepRunningOnClose = false, .trayWindow = true});
  shell.ShowMainWindow();
  Connect(m);
  auto tab = [&] { return shell.Settings()->Tabs()->currentIndex(); };
  auto settingsShown = [&] {
    return shell.SettingsWindow() != nullptr && shell.SettingsWindow()->isVisible();
  };

  // The app menu's "设置…" opens the window on its first tab.
  QAction* settings = ActionNamed(shell.Menus(), QStringLiteral("设置…"));
  ASSERT_NE(settings, nullptr);
  settings->trigger();
  ASSERT_TRUE(settingsShown());
  ASSERT_NE(shell.Settings()->Tabs(), nullptr);
  EXPECT_EQ(tab(), static_cast<int>(SettingsTab::General));

  // Escape closes it; the tray window's "设置…" raises it where the user left it.
  shell.Settings()->Tabs()->setCurrentIndex(static_cast<int>(SettingsTab::About));
  ASSERT_TRUE(QTest::qWaitForWindowActive(shell.SettingsWindow()));
  QTest::keyClick(shell.SettingsWindow(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !settingsShown(); }));
  ASSERT_NE(shell.TrayWindow(), nullptr);
  shell.TrayWindow()->show();
  QPushButton* traySettings = ButtonWith(shell.TrayWindow(), QStringLiteral("设置…"));
  ASSERT_NE(traySettings, nullptr);
  traySettings->click();
  EXPECT_TRUE(settingsShown());
  EXPECT_EQ(tab(), static_cast<int>(SettingsTab::About));
  shell.TrayWindow()->hide();

  // "还没有配置模型" in the sidebar and "去设置模型" of the assistant open the models tab.
  shell.Settings()->Tabs()->setCurrentIndex(0);
  QPushButton* warning = ButtonWith(shell.Root(), QStringLiteral("还没有配置模型"));
  ASSERT_NE(warning, nullptr);
  warning->click();
  EXPECT_EQ(tab(), static_cast<int>(SettingsTab::Models));
  shell.Settings()->Tabs()->setCurrentIndex(0);
  m.SetSidebar({Screen::Assistant, std::nullopt});
  QPushButton* goSet = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (goSet = ButtonWith(shell.Root(), QStringLiteral("去设置模型"))) != nullptr; }));
  goSet->click();
  EXPECT_EQ(tab(), static_cast<int>(SettingsTab::Models));
  m.SetSidebar({Screen::Inbox, std::nullopt});

  // "编辑名称与说明…" of a category's menu opens its sheet.
  auto* sidebar = shell.Root()->findChild<SidebarView*>();
  ASSERT_NE(sidebar, nullptr);
  QMenu* menu = sidebar->CategoryMenu(m.Categories().front(), sidebar);
  ASSERT_EQ(menu->actions().front()->text(), QStringLiteral("编辑名称与说明…"));
  menu->actions().front()->trigger();
  auto* sheet = Shown<CategoryEditSheet>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->NameField()->text(), QStringLiteral("技术"));
  sheet->close();

  // The first-run sheet: each of the ten presets opens the provider editor filled from it.
  m.SetShowOnboarding(true);
  ASSERT_TRUE(WaitFor([&] { return shell.Root()->Onboarding() != nullptr; }));
  OnboardingView* onboarding = shell.Root()->Onboarding();
  QToolButton* add = nullptr;
  for (QToolButton* b : onboarding->findChildren<QToolButton*>()) {
    if (b->text() == QStringLiteral("+ 添加模型供应商")) add = b;
  }
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->menu()->actions().size(), 10);
  for (QAction* preset : add->menu()->actions()) {
    preset->trigger();
    auto* editor = Shown<ProviderEditor>(onboarding);
    ASSERT_NE(editor, nullptr) << preset->text().toStdString();
    const ProviderPreset* want = nullptr;
    for (const ProviderPreset& p : ProviderPreset::All()) {
      if (QString::fromStdString(p.name) == preset->text()) want = &p;
    }
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(editor->BaseURLField()->text(), QString::fromStdString(want->baseURL)) << want->name;
    editor->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Over the sheet the menus still open, and Ctrl+Q still reaches quit.
  QMenuBar* bar = shell.Menus();
  QAction* appMenu = bar->actions().front();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(appMenu).center());
  EXPECT_TRUE(WaitFor([&] { return appMenu->menu()->isVisible(); }));
  appMenu->menu()->hide();
  QAction* quit = ActionNamed(bar, QStringLiteral("退出 Orvane"));
  ASSERT_NE(quit, nullptr);
  QObject::disconnect(quit, &QAction::triggered, qApp, nullptr);  // the test's process stays
  int quits = 0;
  QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
  onboarding->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(onboarding));
  QTest::keyClick(onboarding, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);

  // With a model configured the sheet offers "管理…", which opens the models tab and keeps the sheet.
  shell.Settings()->Tabs()->setCurrentIndex(0);
  shell.SettingsWindow()->hide();
  core_.Answer("system/info", InfoJSON(true, true).dump());
  core_.Push(R"({"seq":5,"type":"settings.changed","data":{}})");
  ASSERT_TRUE(WaitFor([&] { return onboarding->Button(QStringLiteral("管理…")) != nullptr; }));
  onboarding->Button(QStringLiteral("管理…"))->click();
  EXPECT_TRUE(settingsShown());
  EXPECT_EQ(tab(), static_cast<int>(SettingsTab::Models));
  EXPECT_TRUE(onboarding->isVisible());
  m.Shutdown();
}

// A core that cannot start: the failed screen's "查看日志" opens the log viewer, which reads the
// app's own log lines without a core.
TEST_F(AppShellTest, FailedScreenOpensTheLogViewer) {
  std::filesystem::remove(home_.Path() / "run" / "daemon.json");
  ScopedEnv daemon("ORVANE_DAEMON", "/nonexistent/orvaned");
  AppModel m(platform_);
  AppShell shell(m, {});
  shell.ShowMainWindow();
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.CurrentConnection().state == Connection::State::Failed; }));
  auto* failed = qobject_cast<FailedView*>(shell.Root()->Current());
  ASSERT_NE(failed, nullptr);
  QPushButton* logs = ButtonWith(failed, QStringLiteral("查看日志"));
  ASSERT_NE(logs, nullptr);
  logs->click();
  LogsSheet* sheet = Shown<LogsSheet>(shell.Root());
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !sheet->Loading(); }));
  EXPECT_TRUE(sheet->Offline());
  EXPECT_TRUE(sheet->Lines().join(u'\n').contains(QStringLiteral("core start failed")))
      << sheet->Lines().join(u'\n').toStdString();
  m.Shutdown();
}

// A link that arrives before any library is chosen waits through the first-run sheet and is
// collected once the library is there; later links go straight on.
TEST_F(AppShellTest, ALinkWaitsForTheLibrary) {
  core_.Answer("system/info", InfoJSON(false, false).dump());
  core_.Answer("library/info", LibraryJSON(false).dump());
  AppModel m(platform_);
  AppShell shell(m, {});
  shell.ShowMainWindow();
  shell.Deliver(QStringLiteral("orvane://collect?url=https%3A%2F%2Fexample.com%2Ffirst"));
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return shell.Root()->Onboarding() != nullptr && m.Info().has_value(); }));
  EXPECT_EQ(shell.PendingLinks().size(), 1);
  EXPECT_TRUE(core_.Calls("jobs/submit_text").empty());

  core_.Answer("system/info", InfoJSON(true, false).dump());
  core_.Answer("library/info", LibraryJSON(true).dump());
  core_.Push(R"({"seq":5,"type":"settings.changed","data":{}})");
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("jobs/submit_text").size() == 1; }));
  EXPECT_EQ(json::parse(core_.Calls("jobs/submit_text").front())["text"], "https://example.com/first");
  EXPECT_TRUE(shell.PendingLinks().isEmpty());
  shell.Deliver(QStringLiteral("orvane://collect?url=https%3A%2F%2Fexample.com%2Fsecond"));
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("jobs/submit_text").size() == 2; }));
  EXPECT_EQ(json::parse(core_.Calls("jobs/submit_text").back())["text"], "https://example.com/second");
  m.Shutdown();
}

// Without a tray, closing the window keeps the app and its core at work: the window only hides,
// the app does not quit with it, a link still reaches the core, a later launch brings the window
// back, and the settings say so (with a tray they speak of the tray's icon).
TEST_F(AppShellTest, WithoutATrayClosingKeepsCollectingAndTheSettingsSaySo) {
  platform_.dismissed = true;
  AppModel m(platform_);
  AppShell shell(m, {.keepRunningOnClose = true, .trayWindow = false});
  shell.ShowMainWindow();
  Connect(m);
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  shell.Window()->close();
  EXPECT_FALSE(shell.Window()->isVisible());
  shell.Deliver(QStringLiteral("orvane://collect?url=https%3A%2F%2Fexample.com%2Fwhile-closed"));
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("jobs/submit_text").size() == 1; }));
  EXPECT_EQ(m.CurrentConnection().state, Connection::State::Ready);
  shell.ShowMainWindow();  // what a later launch does through the hand-over
  EXPECT_TRUE(shell.Window()->isVisible());

  auto says = [](QWidget* settings, const QString& what) {
    for (QLabel* l : settings->findChildren<QLabel*>()) {
      if (l->text().contains(what)) return true;
    }
    return false;
  };
  shell.OpenSettings(SettingsTab::General);
  ASSERT_NE(shell.SettingsWindow(), nullptr);
  EXPECT_TRUE(says(shell.SettingsWindow(), QStringLiteral("再次打开 Orvane 即可回到窗口")));
  EXPECT_FALSE(says(shell.SettingsWindow(), QStringLiteral("菜单栏图标")));
  test::Grab(*shell.SettingsWindow(), "settings_general_without_tray");
  m.Shutdown();
}

// The footer calls the core running only while it speaks events; the selected sidebar row keeps
// its glyph, drawn in the highlighted text colour.
TEST_F(AppShellTest, FooterDistrustsGarbageAndSelectedRowKeepsItsGlyph) {
  platform_.dismissed = true;
  AppModel m(platform_);
  AppShell shell(m, {});
  shell.ShowMainWindow();
  Connect(m);
  auto* footer = shell.Root()->findChild<SidebarFooter*>();
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->StatusText(), QStringLiteral("核心运行中"));
  core_.Push("<html><body>502 Bad Gateway</body></html>");
  EXPECT_TRUE(WaitFor([&] { return footer->StatusText() == QStringLiteral("正在重连核心…"); }));
  EXPECT_TRUE(footer->Dot()->Pulsing());

  auto* sidebar = shell.Root()->findChild<SidebarView*>();
  QTreeWidgetItem* inbox = sidebar->List()->findItems(QStringLiteral("收件箱"), Qt::MatchExactly).front();
  ASSERT_TRUE(inbox->isSelected());
  QImage glyph = inbox->icon(0).pixmap(QSize(16, 16), QIcon::Selected).toImage();
  QColor highlight = sidebar->List()->palette().color(QPalette::Highlight);
  int contrasting = 0;
  for (int y = 0; y < glyph.height(); ++y) {
    for (int x = 0; x < glyph.width(); ++x) {
      QColor c = glyph.pixelColor(x, y);
      if (c.alpha() < 128) continue;
      int d = std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
              std::abs(c.blue() - highlight.blue());
      if (d > 200) ++contrasting;
    }
  }
  EXPECT_GT(contrasting, 4) << "the selected row's glyph melts into the selection";
  m.Shutdown();
}

TEST(QtTranslationsTest, QtsOwnButtonsSpeakChinese) {
  ASSERT_TRUE(InstallQtTranslations()) << "Qt's translations (qt6-translations-l10n) are not installed";
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
}

// The folder picker the model asks for, as the user sees it: its list names a folder and its
// time in Chinese, whatever the desktop's locale is.
TEST(QtTranslationsTest, TheFolderPickerListsFoldersAndTimesInChinese) {
  ASSERT_TRUE(InstallQtTranslations());
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "笔记");
  QString inside = QString::fromStdString((dir.Path() / "笔记").string());
  QStringList row;
  QTimer::singleShot(0, [&] {
    QFileDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    auto close = qScopeGuard([dialog] { dialog->reject(); });
    dialog->setDirectory(QString::fromStdString(dir.Path().string()));
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(list, nullptr);
    QAbstractItemModel* model = list->model();
    ASSERT_TRUE(WaitFor([&] {
      QModelIndex root = list->rootIndex();
      for (int r = 0; r < model->rowCount(root); ++r) {
        if (model->index(r, 0, root).data().toString() != QStringLiteral("笔记")) continue;
        row.clear();
        for (int c = 0; c < model->columnCount(root); ++c) row << model->index(r, c, root).data().toString();
        return !row.value(3).isEmpty();
      }
      return false;
    }));
    dialog->resize(760, 460);
    test::Grab(*dialog, "folder_picker");
  });
  QtPlatform platform;
  EXPECT_FALSE(platform.PickFolder("选择笔记库目录", "选择").has_value());
  ASSERT_EQ(row.size(), 4) << row.join(u'|').toStdString();
  EXPECT_EQ(row[2], QStringLiteral("文件夹"));
  QDateTime modified = QFileInfo(inside).lastModified();
  EXPECT_EQ(row[3], QLocale(QLocale::Chinese, QLocale::China).toString(modified, QLocale::ShortFormat));
  EXPECT_NE(row[3], QLocale::c().toString(modified, QLocale::ShortFormat));
}

// The real core: a provider added from the first-run sheet's preset is stored by the core, and the
// log viewer shows the core's own lines.
TEST(AppShellWithCore, PresetProviderReachesTheCoreAndTheLogViewerShowsIt) {
  testkit::TempDir home;
  ScopedEnv envHome("ORVANE_HOME", home.Path().string());
  ScopedEnv envXdg("XDG_CONFIG_HOME", (home.Path() / "config").string());
  ScopedEnv envKey("ORVANE_MASTER_KEY", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  ScopedEnv envDaemon("ORVANE_DAEMON", std::string(ORVANED_PATH));
  AppLog::Start(home.Path(), "test");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString((home.Path() / "config").string()));
  QSettings().clear();
  FakePlatform platform;
  AppModel m(platform);
  {
    AppShell shell(m, {});
    shell.ShowMainWindow();
    m.Bootstrap();
    ASSERT_TRUE(WaitFor([&] { return shell.Root()->Onboarding() != nullptr; }))
        << test::AppLogText(home.Path());
    OnboardingView* onboarding = shell.Root()->Onboarding();
    QToolButton* add = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      for (QToolButton* b : onboarding->findChildren<QToolButton*>()) {
        if (b->isVisible() && b->text() == QStringLiteral("+ 添加模型供应商")) add = b;
      }
      return add != nullptr;
    }));
    for (QAction* a : add->menu()->actions()) {
      if (a->text() == QStringLiteral("DeepSeek")) a->trigger();
    }
    auto* editor = Shown<ProviderEditor>(onboarding);
    ASSERT_NE(editor, nullptr);
    editor->KeyField()->setText(QStringLiteral("sk-test-key"));
    editor->ModelsField()->setPlainText(QStringLiteral("deepseek-chat"));
    editor->Done();
    ASSERT_TRUE(WaitFor([&] {
      for (const Provider& p : m.Providers()) {
        if (p.name == "DeepSeek" && p.baseURL == "https://api.deepseek.com/v1" && p.hasKey) return true;
      }
      return false;
    }));

    ShellHooks::Shared().openLogs(shell.Root());
    LogsSheet* logs = Shown<LogsSheet>(shell.Root());
    ASSERT_NE(logs, nullptr);
    ASSERT_TRUE(WaitFor([&] {
      return !logs->Loading() && logs->Lines().join(u'\n').contains(QStringLiteral("orvaned starting"));
    })) << logs->Lines().join(u'\n').toStdString();
    EXPECT_FALSE(logs->Offline());
    CloseAll();
  }
  m.Shutdown();
  EXPECT_FALSE(std::filesystem::exists(home.Path() / "run" / "daemon.json"));
}

}  // namespace
}  // namespace orvane::app
