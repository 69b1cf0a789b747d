// The desktop side of the model's platform interface, on Qt Widgets.
#pragma once

#include <functional>

#include "App/platform.h"

class QSystemTrayIcon;

namespace orvane::app {

// Usable before the tray and the window exist: both are handed in later through the setters, and
// until then the calls that need them return without effect.
class QtPlatform : public Platform {
 public:
  std::optional<std::string> ClipboardText() override;
  int Confirm(const Alert& alert) override;
  std::optional<std::string> PickFolder(const std::string& message, const std::string& prompt) override;
  bool NotificationsAvailable() override;
  void RequestNotificationPermission() override {}
  void Notify(const std::string& title, const std::string& body, const std::string& id) override;
  void SetBadge(std::optional<int64_t> count) override;
  bool AppIsActive() override;
  bool OnboardingDismissed() override;
  void OpenMainWindow() override;

  void SetTray(QSystemTrayIcon* tray) { tray_ = tray; }
  void SetOpenMainWindow(std::function<void()> open) { openMainWindow_ = std::move(open); }

 private:
  // Not owned; the icon must outlive its use here, and null means no tray.
  QSystemTrayIcon* tray_ = nullptr;
  // May be empty; what it captures must stay alive as long as it can be called.
  std::function<void()> openMainWindow_;
};

}  // namespace orvane::app
