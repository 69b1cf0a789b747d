// One job in full: header with link, state and origin; the question it waits on; its error;
// what it produced; the pipeline's steps; a note's text; and the job's actions.
#pragma once

#include <QWidget>
#include <string>

#include "Core/records.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvane::app {

class AppModel;

// The marker symbol of a step state; empty for a running step (a spinner is drawn instead).
std::string StepSymbol(const Term<jobs::StepState>& state);
// "已提交 abc1234 · 已推送", "未提交到 Git"…
QString GitLine(const JobResult& result);
QString SummarizerLabel(const Term<jobs::Summarizer>& summarizer);
// The decision's symbol by its kind.
std::string DecisionSymbol(const std::string& kind);

class StepTimeline : public QWidget {
  Q_OBJECT
 public:
  explicit StepTimeline(const std::vector<JobStep>& steps, QWidget* parent = nullptr);
};

class ResultCard : public QWidget {
  Q_OBJECT
 public:
  ResultCard(AppModel& model, const Job& job, const JobResult& result, QWidget* parent = nullptr);
  // For tests: the texts of the facts pills, in order.
  QStringList PillTexts() const;
};

class DecisionCard : public QWidget {
  Q_OBJECT
 public:
  DecisionCard(AppModel& model, const Job& job, const Decision& decision, QWidget* parent = nullptr);
  QPlainTextEdit* Input() const { return input_; }
  QString InputText() const;
  void SetInputText(const QString& text);
  bool Busy() const { return busy_; }
  QList<QPushButton*> Buttons() const { return buttons_; }
  void Choose(const DecisionOption& option);

 private:
  void Follow();
  AppModel& model_;
  Job job_;
  Decision decision_;
  QPlainTextEdit* input_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QList<QPushButton*> buttons_;
  bool busy_ = false;
};

class JobDetail : public QWidget {
  Q_OBJECT
 public:
  JobDetail(AppModel& model, const Job& job, QWidget* parent = nullptr);
  const Job& Shown() const { return job_; }
  DecisionCard* DecisionView() const { return decision_; }
  QStringList ActionTexts() const;
  QString SourceLabel() const;

 private:
  AppModel& model_;
  Job job_;
  DecisionCard* decision_ = nullptr;
  QList<QPushButton*> actions_;
};

}  // namespace orvane::app
