// What the app model needs of the desktop, in one small interface: the app supplies the real
// one, tests a fake. Everything is called on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::app {

class Platform {
 public:
  enum class AlertStyle { Informational, Warning };
  struct Alert {
    AlertStyle style = AlertStyle::Informational;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // the confirming button first
    int destructiveButton = -1;        // index of a button marked destructive, -1 for none
  };

  virtual ~Platform() = default;

  // The plain text of the clipboard, none when it holds no text.
  virtual std::optional<std::string> ClipboardText() = 0;
  // A modal question; the index of the button chosen (-1 when closed without a choice).
  virtual int Confirm(const Alert& alert) = 0;
  // A modal folder chooser; the chosen folder's path, none when cancelled.
  virtual std::optional<std::string> PickFolder(const std::string& message, const std::string& prompt) = 0;
  // System notifications: whether they can be shown, asking for permission, showing one.
  virtual bool NotificationsAvailable() = 0;
  virtual void RequestNotificationPermission() = 0;
  virtual void Notify(const std::string& title, const std::string& body, const std::string& id) = 0;
  // The count shown on the app's icon; none removes it.
  virtual void SetBadge(std::optional<int64_t> count) = 0;
  // Whether the app is the active application (notifications are for the background only).
  virtual bool AppIsActive() = 0;
  // The per-user default "onboarding.dismissed".
  virtual bool OnboardingDismissed() = 0;
  // Brings the main window to the front.
  virtual void OpenMainWindow() = 0;
};

}  // namespace orvane::app
