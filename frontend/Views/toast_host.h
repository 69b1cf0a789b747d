// Shows the model's current toast as a capsule near the bottom of the window; a click removes
// it. Without a toast the host is hidden, so clicks reach the content below.
#pragma once

#include <QWidget>

class QLabel;

namespace orvane::app {

class AppModel;

class ToastHost : public QWidget {
  Q_OBJECT
 public:
  explicit ToastHost(AppModel& model, QWidget* parent);
  QString Text() const;
  bool IsError() const { return isError_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Follow();
  void Reposition();
  AppModel& model_;
  QLabel* icon_;
  QLabel* text_;
  bool isError_ = false;
};

}  // namespace orvane::app
