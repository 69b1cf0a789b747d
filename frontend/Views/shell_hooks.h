// Windows and sheets that belong to other screens, reached from the window shell through one
// table: the app shell fills it in at start-up (Shell/app_shell.cpp). An empty entry does nothing.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Core/records.h"

namespace orvane::app {

// The settings window's tabs, in their order.
enum class SettingsTab { General, Models, Collect, Sync, About };

struct ShellHooks {
  // Opens (or raises) the settings window; on the given tab, else on the one it shows.
  std::function<void(std::optional<SettingsTab>)> openSettings;
  std::function<void(QWidget* parent)> openLogs;
  std::function<void(QWidget* parent, const Category&)> editCategory;
  // The provider editor for a new provider of the named preset (its name or id).
  std::function<void(QWidget* parent, const std::string& preset)> addProvider;
  // The software-update controller: whether it exists, and a user-initiated check.
  bool updaterAvailable = false;
  std::function<void()> checkForUpdates;
  // Whether the app has an icon in the desktop's tray (not every desktop offers one).
  bool trayIcon = false;

  static ShellHooks& Shared() {
    static ShellHooks hooks;
    return hooks;
  }
  static void OpenSettings(std::optional<SettingsTab> tab = std::nullopt) {
    if (Shared().openSettings) Shared().openSettings(tab);
  }
};

}  // namespace orvane::app
