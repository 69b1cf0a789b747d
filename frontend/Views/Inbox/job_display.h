// How a collection job is named and drawn in lists: its title, its running step, the state
// symbol, and the row of the inbox's job list.
#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "Core/records.h"

class QProgressBar;

namespace orvane::app {

class AppModel;

// The title every job view shows: the result's title for a finished job, else the job's title,
// its link's host and path, the start of its text, or "新任务".
QString DisplayTitle(const Job& job);
// The last step in list order that is still running.
std::optional<JobStep> RunningStep(const Job& job);
// The row's second line.
QString JobSubtitle(const AppModel& model, const Job& job);
// The symbol name of a state; a running job has none (a spinner is drawn instead).
std::string StateSymbol(const Term<jobs::State>& state);

class JobStateIcon : public QWidget {
  Q_OBJECT
 public:
  explicit JobStateIcon(const Term<jobs::State>& state, QWidget* parent = nullptr);
  void SetState(const Term<jobs::State>& state);

 private:
  QLabel* symbol_;
  QProgressBar* spinner_;
  Term<jobs::State> state_;
  bool drawn_ = false;
};

// A one-line label that cuts its text to its width with an ellipsis; the whole text is its
// tooltip.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void SetFullText(const QString& text);
  const QString& FullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();
  QString full_;
};

// One job in the inbox list. A row is made once per job and follows the job's later copies.
class JobRow : public QWidget {
  Q_OBJECT
 public:
  JobRow(const AppModel& model, const Job& job, QWidget* parent = nullptr);
  void Update(const Job& job);
  QString Subtitle() const;
  QString ShownSubtitle() const { return subtitle_->text(); }
  bool ZeroTokenPill() const;

 private:
  const AppModel& model_;
  JobStateIcon* icon_;
  QLabel* title_;
  ElidedLabel* subtitle_;
  QWidget* pill_;
};

}  // namespace orvane::app
