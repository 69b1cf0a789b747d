#include "Core/Updater/app_updater.h"

#include "Core/app_log.h"

namespace orvane::app {

AppUpdater::AppUpdater(UpdaterSetup setup, QObject* parent)
    : QObject(parent),
      available_(setup.componentPresent && !setup.feedURL.empty() && !setup.publicKey.empty()) {}

AppUpdater& AppUpdater::Shared() {
  // No update component is built for this platform: the setup says so.
  static AppUpdater* shared = new AppUpdater(UpdaterSetup{});
  return *shared;
}

void AppUpdater::Start() {
  if (!available_ || started_ || failure_) return;
  // An available component would be started here; none exists in this build, so an available
  // setup can only come from a misconfigured build, which is reported like a failed start.
  failure_ = "找不到 更新组件";
  AppLog::Log(LogLevel::Error, "updater failed to start", {{"error", *failure_}});
  emit Changed();
}

void AppUpdater::Refresh() {
  // Without a running component every mirror reads false or none.
  bool was = canCheck_ || automaticChecks_ || automaticDownloads_ || allowsAutomaticDownloads_ || lastCheck_;
  canCheck_ = automaticChecks_ = automaticDownloads_ = allowsAutomaticDownloads_ = false;
  lastCheck_.reset();
  if (was) emit Changed();
}

void AppUpdater::SetAutomaticChecks(bool) { Refresh(); }
void AppUpdater::SetAutomaticDownloads(bool) { Refresh(); }
void AppUpdater::CheckNow() {}

}  // namespace orvane::app
