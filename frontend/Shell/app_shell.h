// The desktop app's shell around the one AppModel: the main window with its menus, the tray's
// small window, the settings window, and the table of shell hooks through which the screens open
// each other's windows and sheets. The process entry builds one; tests build the same one.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <memory>
#include <optional>

#include "Views/shell_hooks.h"

class QMainWindow;
class QMenuBar;

namespace orvane::app {

class AppModel;
class MenuBarView;
class RootView;
class SettingsView;

// Qt's own texts (standard buttons, file and colour dialogs) in Chinese, from Qt's translations,
// and Chinese as the default locale of the dates and numbers Qt writes. False when the
// translations are not installed; the texts then stay English.
bool InstallQtTranslations();

class AppShell : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Closing the window hides it and the app (and the core it runs) lives on: links and chat
    // messages are still collected, and a later launch or link brings the window back.
    bool keepRunningOnClose = false;
    // Builds the tray's small window.
    bool trayWindow = false;
  };

  AppShell(AppModel& model, Options options, QObject* parent = nullptr);
  ~AppShell() override;

  QMainWindow* Window() const;
  QMenuBar* Menus() const;
  RootView* Root() const { return root_; }
  MenuBarView* TrayWindow() const { return popup_.get(); }
  // The settings window and its content; none until first opened.
  QWidget* SettingsWindow() const { return settingsWindow_.get(); }
  SettingsView* Settings() const { return settings_; }

  void ShowMainWindow();
  void OpenSettings(std::optional<SettingsTab> tab);

  // A deep link from this launch or a later one. Links wait until the core is connected and a
  // library is attached (the first-run sheet may be choosing it), then go to the model in order.
  void Deliver(const QString& url);
  const QStringList& PendingLinks() const { return pending_; }

 private:
  void InstallHooks();
  void BuildMenus();
  void FlushLinks();
  void ApplyWantedTab();

  AppModel& model_;
  std::unique_ptr<QMainWindow> window_;
  RootView* root_ = nullptr;
  std::unique_ptr<MenuBarView> popup_;
  std::unique_ptr<QWidget> settingsWindow_;
  SettingsView* settings_ = nullptr;
  std::optional<SettingsTab> wantedTab_;
  QStringList pending_;
};

}  // namespace orvane::app
