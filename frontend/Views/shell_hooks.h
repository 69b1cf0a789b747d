// Windows and sheets that belong to other screens, reached from the window shell through one
// table: the screens that own them fill it in at start-up. An empty entry does nothing.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "Core/records.h"

namespace orvane::app {

struct ShellHooks {
  std::function<void()> openSettings;
  std::function<void(QWidget* parent)> openLogs;
  std::function<void(QWidget* parent, const Category&)> editCategory;
  // The provider editor for a new provider of the named preset.
  std::function<void(QWidget* parent, const std::string& preset)> addProvider;
  // The software-update controller: whether it exists, and a user-initiated check.
  bool updaterAvailable = false;
  std::function<void()> checkForUpdates;

  static ShellHooks& Shared() {
    static ShellHooks hooks;
    return hooks;
  }
};

}  // namespace orvane::app
