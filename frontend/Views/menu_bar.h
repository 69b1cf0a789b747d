// The tray's status item and its small window: quick add of links, the clipboard's links, the
// most recent jobs, and ways into the main window, the settings and out of the app.
#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "App/app_model.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvane::app {

class StateDot;

namespace menubar {
// The label's symbol and number: jobs waiting for a decision first, then active jobs.
struct Label {
  std::string symbol;
  std::optional<int64_t> count;
  friend bool operator==(const Label&, const Label&) = default;
};
Label LabelFor(const std::map<jobs::State, int64_t>& jobCounts, int64_t activeJobCount);
// Decisions first, then the others, each in the model's order; at most five.
std::vector<Job> Recent(const std::vector<Job>& jobs);
QIcon LabelIcon(const Label& label);
}  // namespace menubar

class MenuBarView : public QWidget {
  Q_OBJECT
 public:
  // openMain shows and raises the main window.
  MenuBarView(AppModel& model, std::function<void()> openMain, QWidget* parent = nullptr);

  void Submit(const QString& text, bool clearInput);
  void CollectClipboard();
  void Open(const Job& job);

  // For tests.
  QLineEdit* Field() const { return field_; }
  QPushButton* CollectButton() const { return collect_; }
  QString Message() const;
  bool Busy() const { return busy_; }
  QString HeaderText() const;
  QStringList RecentTitles() const;

 private:
  QHBoxLayout* BuildHeader();
  QWidget* BuildQuickAdd();
  QWidget* BuildRecent();
  QHBoxLayout* BuildButtons();
  QHBoxLayout* BuildFooter();
  void Follow();
  void FillRecent();
  AppModel& model_;
  std::function<void()> openMain_;
  QLineEdit* field_;
  QPushButton* collect_;
  QLabel* message_;
  QWidget* quickAdd_;
  QWidget* recentBlock_;
  QVBoxLayout* recentRows_;
  StateDot* dot_;
  QWidget* spinner_;
  QLabel* state_;
  bool busy_ = false;
};

}  // namespace orvane::app
