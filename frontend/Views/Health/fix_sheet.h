// One automatic repair of the library in two steps: a dry run that lists what would change, then,
// on the user's word, the real run and its outcome. The sheet never interprets the fix kind; the
// core decides what each kind does.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/records.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace orvane::app {

class AppModel;
class CallHandle;

class FixSheet : public QDialog {
  Q_OBJECT
 public:
  // onDone runs once, after the sheet closed through "完成".
  FixSheet(AppModel& app, std::string kind, std::function<void()> onDone, QWidget* parent = nullptr);
  ~FixSheet() override;

  enum class Content { Waiting, Failure, Result, Plan, Empty };
  Content Shown() const;
  const std::optional<FixReport>& Plan() const { return plan_; }
  const std::optional<FixReport>& Result() const { return result_; }
  const std::optional<std::string>& Failure() const { return failure_; }
  bool Running() const { return running_; }
  QString Title() const;
  QString HintText() const;      // empty while the hint is hidden
  QString ResultText() const;    // the "已处理" line and the commit line
  QStringList PlanRows() const;  // the section heading, then each target (and detail)
  QPushButton* ApplyButton() const { return apply_; }
  QPushButton* CancelButton() const { return cancel_; }
  QPushButton* DoneButton() const { return done_; }

  void Apply();

 protected:
  void reject() override;

 private:
  // Closes the sheet after the repair ran, then runs the caller's follow-up.
  void Finish();
  void Preview();
  void Redraw();

  AppModel& app_;
  std::string kind_;
  std::function<void()> onDone_;
  std::optional<FixReport> plan_;
  std::optional<FixReport> result_;
  bool running_ = false;
  std::optional<std::string> failure_;
  std::shared_ptr<CallHandle> preview_;

  QLabel* title_;
  QStackedWidget* body_;
  QLabel* failureText_;
  QLabel* resultText_;
  QLabel* commitText_;
  QTreeWidget* list_;
  QLabel* hint_;
  QPushButton* cancel_;
  QPushButton* apply_;
  QPushButton* done_;
};

}  // namespace orvane::app
