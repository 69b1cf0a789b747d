// The settings window's content: five tabs (general, models, collect, sync and network, about)
// once the app is connected to the core, a waiting note before that. Each tab shows the app
// model's copy of the core's settings and changes it only through the core's API, sending whole
// sections.
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>

#include "Core/records.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
class AppUpdater;
class StateDot;

class GeneralSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralSettingsView(AppModel& app, QWidget* parent = nullptr);
  void Detect();
  const std::vector<LibraryCandidate>& Candidates() const { return candidates_; }
  QLabel* Location() const { return location_; }

 private:
  void Rebuild();
  AppModel& app_;
  QLabel* location_;
  QLabel* articles_;
  QPushButton* reveal_;
  QPushButton* detect_;
  QVBoxLayout* candidateRows_;
  QCheckBox* login_;
  std::vector<LibraryCandidate> candidates_;
  bool detecting_ = false;
};

class CollectSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit CollectSettingsView(AppModel& app, QWidget* parent = nullptr,
                               std::chrono::milliseconds debounce = std::chrono::milliseconds(700));
  // The "headless_browser" value the next save sends.
  QString BrowserValue() const;
  bool Loaded() const { return draft_.has_value(); }
  QComboBox* BrowserMode() const { return browserMode_; }
  QLineEdit* BrowserPath() const { return browserPath_; }
  QSpinBox* InputChars() const { return inputChars_; }
  QCheckBox* LLMFallback() const { return llmFallback_; }
  QCheckBox* AutoNewCategory() const { return autoNew_; }

 private:
  QWidget* SummarySection(QWidget* body);
  QWidget* ImageSection(QWidget* body);
  QWidget* FetchSection(QWidget* body);
  QWidget* CategorySection(QWidget* body);
  void WireEdits(std::chrono::milliseconds debounce);
  void Load();
  void Show();
  void ScheduleSave();
  void SaveNow();

  AppModel& app_;
  std::optional<CollectSettings> draft_;
  QStackedWidget* stack_;
  QComboBox* summaryMode_;
  QSpinBox* inputChars_;
  QComboBox* imagePolicy_;
  QSpinBox* maxImage_;
  QComboBox* browserMode_;
  QWidget* browserRow_;
  QLineEdit* browserPath_;
  QCheckBox* jina_;
  QCheckBox* llmFallback_;
  QCheckBox* autoNew_;
  QSpinBox* maxCategories_;
  QCheckBox* ack_;
  QTimer wait_;
  bool filling_ = false;
};

class SyncSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SyncSettingsView(AppModel& app, QWidget* parent = nullptr);
  bool Dirty() const;
  void Save();
  void Reset();
  QCheckBox* GitEnabled() const { return enabled_; }
  QCheckBox* AutoPush() const { return autoPush_; }
  QLineEdit* Remote() const { return remote_; }
  QLineEdit* Proxy() const { return proxy_; }
  QSpinBox* RepeatHours() const { return repeat_; }
  QPushButton* SaveButton() const { return save_; }
  QPushButton* ResetButton() const { return reset_; }
  // The note that the library is no repository, so nothing is committed.
  QLabel* NotRepository() const { return notRepository_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Load();
  void Follow();
  void LoadRepository();
  AppModel& app_;
  // Whether the library is a git repository; none until the core has said.
  std::optional<bool> repository_;
  QLabel* notRepository_;
  bool loaded_ = false;
  bool saving_ = false;
  bool filling_ = false;
  QStackedWidget* stack_;
  QCheckBox* enabled_;
  QCheckBox* autoPush_;
  QLineEdit* remote_;
  QLineEdit* branch_;
  QLineEdit* template_;
  QLineEdit* proxy_;
  QSpinBox* repeat_;
  QPushButton* reset_;
  QPushButton* save_;
};

class UpdateSettingsSection : public QWidget {
  Q_OBJECT
 public:
  UpdateSettingsSection(AppUpdater& updater, QWidget* parent = nullptr);
  QLabel* Explanation() const { return explanation_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Follow();
  AppUpdater& updater_;
  QLabel* explanation_;
  QWidget* controls_;
  QCheckBox* checks_;
  QCheckBox* downloads_;
  QLabel* last_;
  QPushButton* checkNow_;
};

// The app's icon in the about tab: its symbol in white on a tile of the accent colour.
class AppIconTile : public QWidget {
  Q_OBJECT
 public:
  explicit AppIconTile(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class AboutSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit AboutSettingsView(AppModel& app, QWidget* parent = nullptr);
  QLabel* Status() const { return status_; }
  StateDot* StatusDot() const { return statusDot_; }
  AppIconTile* IconTile() const { return iconTile_; }

 private:
  void Follow();
  AppModel& app_;
  AppIconTile* iconTile_;
  QLabel* versions_;
  StateDot* statusDot_;
  QLabel* status_;
  QWidget* processRow_;
  QLabel* process_;
  QWidget* startedRow_;
  QLabel* started_;
  QWidget* ocrRow_;
  QLabel* ocr_;
};

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsView(AppModel& app, QWidget* parent = nullptr);
  QTabWidget* Tabs() const { return tabs_; }
  bool Waiting() const;

 private:
  void Follow();
  AppModel& app_;
  QStackedWidget* stack_;
  QWidget* waiting_;
  QTabWidget* tabs_ = nullptr;
};

}  // namespace orvane::app
