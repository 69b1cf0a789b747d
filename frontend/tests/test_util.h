// What the app's tests share: running the event loop until a condition holds, scoped
// environment variables, a fake desktop, and reading the app log back.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "App/platform.h"
#include "Core/app_log.h"
#include "base/file.h"
#include "testkit/patience.h"

namespace orvane::app::test {

using namespace std::chrono_literals;

// The master key the tests hand the real core, so it never asks the system's key store.
inline constexpr const char* kTestMasterKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Runs the event loop until cond holds or the time is up; the answer is cond's last value.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = testkit::kPatience) {
  QDeadlineTimer deadline(limit.count());
  while (!cond()) {
    if (deadline.hasExpired()) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FakePlatform : public Platform {
 public:
  std::optional<std::string> clipboard;
  std::vector<Alert> alerts;
  int answer = 0;                                       // the button every alert is answered with
  std::vector<std::vector<std::string>> notifications;  // title, body, id
  std::optional<int64_t> badge;
  bool active = false;
  bool dismissed = false;
  bool permissionAsked = false;

  std::optional<std::string> ClipboardText() override { return clipboard; }
  int Confirm(const Alert& alert) override {
    alerts.push_back(alert);
    return answer;
  }
  std::optional<std::string> PickFolder(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool NotificationsAvailable() override { return true; }
  void RequestNotificationPermission() override { permissionAsked = true; }
  void Notify(const std::string& title, const std::string& body, const std::string& id) override {
    notifications.push_back({title, body, id});
  }
  void SetBadge(std::optional<int64_t> count) override { badge = count; }
  bool AppIsActive() override { return active; }
  bool OnboardingDismissed() override { return dismissed; }
  void OpenMainWindow() override {}
};

// The app's lines written so far into its day files under home/logs.
inline std::string AppLogText(const std::filesystem::path& home) {
  AppLog::Flush();
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / "logs", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("app-", 0) == 0 && name.find("-error") == std::string::npos) {
      all += ReadFile(e.path()).value_or("");
    }
  }
  return all;
}

}  // namespace orvane::app::test
