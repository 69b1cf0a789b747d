// The main window's content: the starting, failed or connected screen, chosen from the model's
// connection each time it changes.
#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QStackedLayout;

namespace orvane::app {

class AppModel;
class OnboardingView;

class StartingView : public QWidget {
  Q_OBJECT
 public:
  explicit StartingView(QWidget* parent = nullptr);
};

class FailedView : public QWidget {
  Q_OBJECT
 public:
  explicit FailedView(AppModel& model, QWidget* parent = nullptr);
  void SetMessage(const QString& message);
  QString Message() const;
  QPlainTextEdit* MessageBox() const { return message_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FitMessage();
  QPlainTextEdit* message_;
};

class RootView : public QWidget {
  Q_OBJECT
 public:
  // mainView is shown while connected; the root view takes ownership.
  RootView(AppModel& model, QWidget* mainView, QWidget* parent = nullptr);
  QWidget* Current() const;
  OnboardingView* Onboarding() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Follow();
  void FollowOnboarding();
  AppModel& model_;
  QPointer<OnboardingView> onboarding_;
  QStackedLayout* stack_;
  StartingView* starting_;
  FailedView* failed_;
  QWidget* main_;
};

}  // namespace orvane::app
