// The log viewer (lines of both programs, filtered by source, level, day and text; read by the
// core while it answers, else from the local files with a note) and the log settings section
// (level, retention, cleanup, folder size).
#pragma once

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace orvane::app {

class AppModel;
class CallHandle;

class LogsSheet : public QDialog {
  Q_OBJECT
 public:
  explicit LogsSheet(AppModel& app, QWidget* parent = nullptr,
                     std::chrono::milliseconds debounce = std::chrono::milliseconds(300));
  ~LogsSheet() override;

  const QStringList& Lines() const { return lines_; }
  bool Loading() const { return loading_; }
  bool Offline() const { return offline_; }
  const QStringList& Dates() const { return dates_; }
  QComboBox* Source() const { return source_; }
  QComboBox* Level() const { return level_; }
  QLineEdit* Query() const { return query_; }
  QLabel* Footer() const { return footer_; }
  QPushButton* CopyButton() const { return copy_; }
  void Reload();  // the refresh button
  // The colour a line is drawn in: red for errors, orange for warnings, none for the rest.
  static QString ColorOf(const QString& line);

 private:
  struct Filter {
    QString source, level, date, query;
    int tick = 0;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  Filter Current() const;
  void FilterChanged();
  void Load();
  void LoadDates();
  void ReadLocal(Filter f);
  void Show();

  AppModel& app_;
  QStringList lines_;
  bool loading_ = true;
  bool offline_ = false;
  QStringList dates_;
  int tick_ = 0;
  std::optional<Filter> running_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<CallHandle> call_;
  QTimer wait_;
  QComboBox* source_;
  QComboBox* level_;
  QComboBox* date_;
  QLineEdit* query_;
  QLabel* offlineNote_;
  QPlainTextEdit* text_;
  QLabel* empty_;
  QLabel* footer_;
  QPushButton* copy_;
};

class LogSettingsSection : public QWidget {
  Q_OBJECT
 public:
  explicit LogSettingsSection(AppModel& app, QWidget* parent = nullptr);
  bool Dirty() const;
  void Save();
  void Cleanup(bool all);
  void RefreshUsage();
  QComboBox* LevelField() const { return level_; }
  QSpinBox* Retain() const { return retain_; }
  QSpinBox* ErrorRetain() const { return errRetain_; }
  QPushButton* SaveButton() const { return save_; }
  QLabel* UsageLabel() const { return usage_; }
  QLabel* ErrorRetainValue() const { return errValue_; }

 private:
  void Load();
  void Follow();
  AppModel& app_;
  bool loaded_ = false;
  bool saving_ = false;
  bool busy_ = false;
  QComboBox* level_;
  QSpinBox* retain_;
  QSpinBox* errRetain_;
  QLabel* errValue_;
  QLabel* usage_;
  QPushButton* save_;
  QPushButton* clean_;
  QPushButton* clear_;
};

}  // namespace orvane::app
