// The app's software-update controller. The update component is looked for beside the app at
// run time and never linked; the app offers updates only when that component is present and the
// build names both a feed address and a public signing key. This build ships no update component,
// so the updater reports itself unavailable and the about tab explains why. Nothing is ever
// downloaded or run by this controller.
#pragma once

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::app {

struct UpdaterSetup {
  bool componentPresent = false;  // the update component sits beside the app
  std::string feedURL;            // build setting; empty: none
  std::string publicKey;          // build setting; empty: none
};

class AppUpdater : public QObject {
  Q_OBJECT
 public:
  explicit AppUpdater(UpdaterSetup setup, QObject* parent = nullptr);
  // The app's one updater, made with this build's setup on first use.
  static AppUpdater& Shared();

  bool IsAvailable() const { return available_; }
  const std::optional<std::string>& Failure() const { return failure_; }
  bool CanCheck() const { return canCheck_; }
  bool AutomaticChecks() const { return automaticChecks_; }
  bool AutomaticDownloads() const { return automaticDownloads_; }
  bool AllowsAutomaticDownloads() const { return allowsAutomaticDownloads_; }
  const std::optional<int64_t>& LastCheck() const { return lastCheck_; }

  // Starts the component once; without one it does nothing.
  void Start();
  // Reads the mirrored values again; without a running component they stay false or none.
  void Refresh();
  void SetAutomaticChecks(bool on);
  void SetAutomaticDownloads(bool on);
  void CheckNow();

 signals:
  void Changed();

 private:
  bool available_;
  bool started_ = false;
  std::optional<std::string> failure_;
  bool canCheck_ = false;
  bool automaticChecks_ = false;
  bool automaticDownloads_ = false;
  bool allowsAutomaticDownloads_ = false;
  std::optional<int64_t> lastCheck_;
};

}  // namespace orvane::app
