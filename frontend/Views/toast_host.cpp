#include "Views/toast_host.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>

#include "App/app_model.h"

namespace orvane::app {

ToastHost::ToastHost(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("toastHost"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#toastHost { background: palette(window); border: 1px solid rgba(0,0,0,26); border-radius: 16px; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(8);
  icon_ = new QLabel(this);
  text_ = new QLabel(this);
  // Toast texts quote the core's error messages: plain text, never markup.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setMaximumWidth(520);
  text_->setMaximumHeight(text_->fontMetrics().lineSpacing() * 3);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(8);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor(0, 0, 0, 31));
  setGraphicsEffect(shadow);
  parent->installEventFilter(this);
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Toast) Follow();
  });
  Follow();
}

QString ToastHost::Text() const { return text_->text(); }

void ToastHost::Follow() {
  const std::optional<Toast>& toast = model_.CurrentToast();
  if (!toast) {
    hide();
    return;
  }
  isError_ = toast->isError;
  QStyle::StandardPixmap symbol = isError_ ? QStyle::SP_MessageBoxWarning : QStyle::SP_DialogApplyButton;
  icon_->setPixmap(style()->standardIcon(symbol).pixmap(16, 16));
  text_->setText(QString::fromStdString(toast->text));
  adjustSize();
  Reposition();
  show();
  raise();
}

void ToastHost::Reposition() {
  QWidget* host = parentWidget();
  if (host == nullptr) return;
  QSize s = sizeHint().boundedTo(host->size());
  resize(s);
  move((host->width() - s.width()) / 2, host->height() - s.height() - 18);
}

bool ToastHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) Reposition();
  return QWidget::eventFilter(watched, event);
}

void ToastHost::mousePressEvent(QMouseEvent* event) {
  event->accept();
  model_.ClearToast();
}

}  // namespace orvane::app
