/*
 * Slides and fades one toast capsule over the bottom of its parent widget. A change of the model's
 * toast reaches Follow(), which fills the labels and starts the animation towards 1 or 0; each
 * animated value goes through MoveTo() into presence_, the opacity and, by Place(), the position.
 * Since presence_ holds how far the capsule is in at any moment, a motion can be turned round
 * halfway. The widget hides itself once it has arrived at 0.
 */
#include "Views/toast_host.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "App/app_model.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

constexpr int kShadowRoom = 10;  // around the capsule, for its shadow
// Measured from the capsule's own bottom, not from the widget's, which reaches kShadowRoom further
// down.
constexpr int kAboveEdge = 18;
constexpr int kSymbolSize = 16;
constexpr int kMotionMs = 350;

// A spring without overshoot (critically damped) that answers in 0.3 s, over the animation's
// length and scaled to end exactly at 1.
qreal Spring(qreal progress) {
  // The rate is about 20.9 per second, so the 350 ms cover a span of about 7.33.
  constexpr double kOmega = 2 * std::numbers::pi / 0.3;
  constexpr double kSpan = kOmega * kMotionMs / 1000.0;
  auto settled = [](double x) { return 1 - (1 + x) * std::exp(-x); };
  // Unscaled, the curve would stop near 0.995. A leaving toast would then end at about 0.005, and
  // the finished handler, which tests for 0 or less, would not hide it. Halfway through the time
  // the scaled curve is already at about 0.89.
  return settled(kSpan * progress) / settled(kSpan);
}

// The rounded capsule behind the row: the window's colour, a faint outline.
class Capsule : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is one unit wide and centred on the path; the half-unit inset keeps the whole
    // outline inside the widget.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    double radius = r.height() / 2;
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.96F);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.1F);
    p.setPen(QPen(line, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
  }
};

}  // namespace

QPixmap ToastHost::SymbolPixmap(bool error, int size) {
  qreal dpr = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes are given as fractions of the size, so one drawing serves each size.
  const double s = size;
  QPen mark(Qt::white, s * 0.13, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (error) {
    QPainterPath triangle;
    triangle.moveTo(s * 0.5, s * 0.06);
    triangle.lineTo(s * 0.97, s * 0.9);
    triangle.lineTo(s * 0.03, s * 0.9);
    triangle.closeSubpath();
    // Outlining in the fill colour with round joins rounds the triangle's corners.
    p.setPen(QPen(Theme::Orange(), s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Theme::Orange());
    p.drawPath(triangle);
    p.setPen(mark);
    p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
    // The round cap turns this point into the dot of the exclamation mark, as wide as the pen:
    // about 2 at size 16.
    p.drawPoint(QPointF(s * 0.5, s * 0.76));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::Accent());
    p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    QPolygonF check;
    check << QPointF(s * 0.28, s * 0.52) << QPointF(s * 0.44, s * 0.67) << QPointF(s * 0.72, s * 0.36);
    p.drawPolyline(check);
  }
  return pm;
}

// The parent must not be null, as its events are filtered below.
ToastHost::ToastHost(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("toastHost"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(kShadowRoom, kShadowRoom, kShadowRoom, kShadowRoom);
  capsule_ = new Capsule(this);
  outer->addWidget(capsule_);
  auto* row = new QHBoxLayout(capsule_);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(8);
  icon_ = new QLabel(capsule_);
  text_ = new QLabel(capsule_);
  // Toast texts quote the core's error messages: plain text, never markup.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setMaximumWidth(520);
  text_->setFont(Fonts::Callout());
  // At most three lines of text show. The metrics depend on the font, so it has to be set first.
  text_->setMaximumHeight(text_->fontMetrics().lineSpacing() * 3);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  fade_ = new QGraphicsOpacityEffect(this);
  fade_->setOpacity(0);
  setGraphicsEffect(fade_);

  motion_ = new QVariantAnimation(this);
  motion_->setDuration(kMotionMs);
  QEasingCurve spring;
  spring.setCustomType(&Spring);
  motion_->setEasingCurve(spring);
  connect(motion_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { MoveTo(v.toDouble()); });
  // Runs at the end of both directions; only an arrival at 0 hides the widget.
  connect(motion_, &QVariantAnimation::finished, this, [this] {
    if (presence_ <= 0) hide();
  });

  hide();
  parent->installEventFilter(this);
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Toast) Follow();
  });
  // Picks up a toast the model already had before the connection was made.
  Follow();
}

QString ToastHost::Text() const { return text_->text(); }

// Brings contents and motion in line with the model. It may be called at any point of a running
// motion.
void ToastHost::Follow() {
  const std::optional<Toast>& toast = model_.CurrentToast();
  double target = toast ? 1.0 : 0.0;
  if (!toast) {
    // Leaving: the capsule keeps its last toast on the way out and lets clicks through.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    if (isHidden()) return;
  } else {
    isError_ = toast->isError;
    symbol_ = SymbolPixmap(isError_, kSymbolSize);
    icon_->setPixmap(symbol_);
    text_->setText(QString::fromStdString(toast->text));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    capsule_->adjustSize();
    adjustSize();
    // Only a hidden capsule starts from below the edge. One that was on its way out keeps its
    // presence and comes back from there.
    if (isHidden()) {
      presence_ = 0;
      Place();
      show();
    }
    raise();
    Place();
  }
  // Already heading there: a second toast during the slide-in changes the text, and the motion
  // goes on without restarting.
  if (motion_->state() == QAbstractAnimation::Running &&
      std::abs(motion_->endValue().toDouble() - target) < 1e-9) {
    return;
  }
  motion_->stop();
  // A toast that replaces a resting one needs no motion, only its new contents.
  if (std::abs(presence_ - target) < 1e-9) {
    if (target == 0) hide();
    return;
  }
  motion_->setStartValue(presence_);
  motion_->setEndValue(target);
  motion_->start();
}

// In a parent of 800 by 600, a widget of 300 by 60 rests at x 250, y 600 - 18 + 10 - 60 = 532. Its
// capsule then ends at 582, 18 above the edge.
QPoint ToastHost::RestingPosition() const {
  QWidget* host = parentWidget();
  if (host == nullptr) return pos();
  QSize s = size();
  return {(host->width() - s.width()) / 2, host->height() - kAboveEdge + kShadowRoom - s.height()};
}

void ToastHost::MoveTo(double presence) {
  presence_ = presence;
  fade_->setOpacity(std::clamp(presence, 0.0, 1.0));
  Place();
}

void ToastHost::Place() {
  QWidget* host = parentWidget();
  if (host == nullptr) return;
  // The resize comes before RestingPosition(), which reads the current size. The bound keeps the
  // widget within a small parent.
  resize(sizeHint().boundedTo(host->size()));
  QPoint rest = RestingPosition();
  // Out of the way below the bottom edge at 0, resting at 1.
  int below = host->height() - rest.y();
  // With a rest position of 532 in a height of 600, presence 0 gives y 600, 0.5 gives 566 and 1
  // gives 532.
  move(rest.x(), rest.y() + static_cast<int>(std::lround((1 - presence_) * below)));
}

void ToastHost::paintEvent(QPaintEvent*) {
  // The capsule's shadow, drawn here rather than by an effect of its own (the fade is one, and
  // effects inside effects draw badly): black at 0.12, 2 points down, softened over 8 points.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QRectF r = QRectF(capsule_->geometry()).translated(0, 2);
  constexpr int kSteps = 8;
  // Eight stacked layers, from 4 beyond the capsule on each side down to 0.5. The middle lies
  // under all of them and the rim under one, which makes the soft edge.
  for (int i = kSteps; i >= 1; --i) {
    QRectF layer = r.adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0);
    // The alphas add up to 31, about 0.12 of 255: seven layers of 3, and 3 + 7 = 10 for the
    // innermost, which takes the remainder.
    p.setBrush(QColor(0, 0, 0, 31 / kSteps + (i == 1 ? 31 % kSteps : 0)));
    p.drawRoundedRect(layer, layer.height() / 2, layer.height() / 2);
  }
}

// The parent's resize is only observed: the base class's answer is passed on, so the parent still
// handles it.
bool ToastHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) Place();
  return QWidget::eventFilter(watched, event);
}

// The click changes only the model; the capsule leaves by way of Follow(), as with any other
// removal.
void ToastHost::mousePressEvent(QMouseEvent* event) {
  event->accept();
  model_.ClearToast();
}

}  // namespace orvane::app
