// Shows the model's current toast as a capsule near the bottom of the window; a click removes
// it. The capsule slides in from the bottom edge while it fades in, and leaves the same way.
// Without a toast the host is hidden, and while it leaves it lets clicks through, so they reach
// the content below.
#pragma once

#include <QPixmap>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;

namespace orvane::app {

class AppModel;

class ToastHost : public QWidget {
  Q_OBJECT
 public:
  explicit ToastHost(AppModel& model, QWidget* parent);
  QString Text() const;
  bool IsError() const { return isError_; }
  // How far the capsule is in: 0 below the window's edge and transparent, 1 in place.
  double Presence() const { return presence_; }
  // Where the capsule rests, in the parent's coordinates.
  QPoint RestingPosition() const;
  const QPixmap& Symbol() const { return symbol_; }

  // The symbol of a toast: a warning triangle in orange for an error, a check mark in a circle
  // of the accent colour otherwise; size pixels square, drawn for the screen's pixel ratio.
  static QPixmap SymbolPixmap(bool error, int size);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Follow();
  void MoveTo(double presence);
  void Place();
  AppModel& model_;
  QWidget* capsule_;
  QLabel* icon_;
  QLabel* text_;
  QGraphicsOpacityEffect* fade_;
  QVariantAnimation* motion_;
  QPixmap symbol_;
  double presence_ = 0;
  bool isError_ = false;
};

}  // namespace orvane::app
