/*
 * Builds small widgets and rows by configuring Qt labels, frames and layouts, mostly once in a
 * constructor. The text labels are set to plain text, so markup in a caller's string shows as
 * typed. Two kinds of widget keep changing by themselves: StateDot runs an endless opacity
 * animation, and RelativeTime labels register with one shared ticker that redraws them. SheetFrame
 * appends to a single column, so the order of its calls is the order on screen. Links go out
 * through OpenExternally, which asks ExternalLinkAllowed first.
 */
#include "Views/components.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Util/fmt.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// Alpha is a fraction from 0 to 1, unlike the 0 to 255 channels: pure red at 0.13 gives
// "rgba(255,0,0,0.13)".
QString Rgba(const QColor& c, double alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// One timer for every relative time on screen: all of them advance together at each minute.
class MinuteTicker : public QObject {
 public:
  // Created on first use as a child of qApp, so the application object must exist before the first
  // RelativeTime is made.
  static MinuteTicker& Shared() {
    static auto* ticker = new MinuteTicker(qApp);
    return *ticker;
  }
  // Labels are held as QPointer, so a destroyed label turns null by itself and needs no call to
  // unregister.
  void Add(RelativeTime* label) { labels_.push_back(label); }

 private:
  explicit MinuteTicker(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    Arm();
  }
  void Arm() {
    qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // Waits for what is left of the current minute plus 5 ms, to aim just past the boundary:
    // 59,200 ms into a minute gives 805 ms. Reading the clock afresh for each single shot keeps
    // delays from adding up.
    timer_.start(static_cast<int>(60000 - ms % 60000) + 5);
  }
  void Tick() {
    int64_t now = QDateTime::currentSecsSinceEpoch();
    // Null entries must go before the loop below, which dereferences every pointer; this is also
    // what keeps the list from growing as labels come and go.
    std::erase_if(labels_, [](const QPointer<RelativeTime>& l) { return l.isNull(); });
    for (auto& l : labels_) l->Render(now);
    Arm();
  }
  QTimer timer_;
  std::vector<QPointer<RelativeTime>> labels_;
};

}  // namespace

namespace Fonts {
namespace {
// Scales the application font as it is at the time of the call: with a 10-point font, Caption
// comes out at 8.5 points. Fonts already handed out don't follow a later change.
QFont Scaled(double factor, QFont::Weight weight = QFont::Normal) {
  QFont f = QApplication::font();
  f.setPointSizeF(f.pointSizeF() * factor);
  f.setWeight(weight);
  return f;
}
}  // namespace
QFont Headline() { return Scaled(1.0, QFont::DemiBold); }
QFont Callout() { return Scaled(0.95); }
QFont Caption() { return Scaled(0.85); }
QFont Caption2() { return Scaled(0.8); }
QFont Title() { return Scaled(1.6); }
QFont Title2() { return Scaled(1.35); }
QFont Mono(double pointSize) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(pointSize);
  return f;
}
}  // namespace Fonts

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  // The format is set before the text, so the label never gets to guess that the string is rich
  // text.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return l;
}

QFrame* SunkenLine(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

void FitSheet(QWidget* sheet, int width) {
  sheet->setFixedWidth(width);
  QLayout* layout = sheet->layout();
  // Without a layout there is nothing to measure, so only the width is fixed.
  if (layout == nullptr) return;
  // Drops cached size hints and lays out again, so rows just shown or hidden count in the height
  // below.
  layout->invalidate();
  layout->activate();
  int height =
      layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  // The preferred height can be less than the layout's minimum; taking the larger keeps the fixed
  // height from squeezing the content.
  sheet->setFixedHeight(std::max(height, layout->totalMinimumSize().height()));
}

SheetFrame::SheetFrame(QDialog* sheet, QSize size, const QString& windowTitle)
    : sheet_(sheet), column_(new QVBoxLayout(sheet)) {
  sheet->setFixedSize(size);
  sheet->setWindowTitle(windowTitle);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

QLabel* SheetFrame::Title(const QString& text, QWidget* parent) {
  QLabel* l = PlainLabel(text, parent);
  QFont f = Fonts::Title2();
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  return l;
}

namespace {

QFrame* SheetDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: rgba(0,0,0,25);"));
  return line;
}

}  // namespace

void SheetFrame::AddHeader(QHBoxLayout* header) {
  // The row should arrive filled: the stretch pushes its items to the left, and anything added
  // later would land at the right edge.
  header->addStretch(1);
  column_->addLayout(header);
  column_->addWidget(SheetDivider(sheet_));
}

void SheetFrame::AddBody(QWidget* body) {
  column_->addWidget(body, 1);
  column_->addWidget(SheetDivider(sheet_));
}

void SheetFrame::AddFooter(QLayout* footer) { column_->addLayout(footer); }

QWidget* FormRow(const QString& label, QWidget* field, QWidget* parent, const FormRowOptions& options) {
  auto* w = new QWidget(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  if (options.spacing >= 0) h->setSpacing(options.spacing);
  QLabel* l = PlainLabel(label, w);
  h->addWidget(l);
  if (options.labelColumn > 0) {
    l->setFixedWidth(options.labelColumn);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setStyleSheet(QStringLiteral("color: palette(mid);"));
    h->addWidget(field, 1);
  } else {
    h->addStretch(1);
    h->addWidget(field);
  }
  return w;
}

Pill::Pill(const QString& text, const QColor& color, std::string_view symbol, QWidget* parent)
    : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(symbol.empty() ? text : Theme::Glyph(symbol) + QStringLiteral(" ") + text);
  QFont f = font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  setFont(f);
  // Text and background share one colour, the background at 13% opacity, so a caller picks only
  // one.
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 7px; }")
                    .arg(color.name(), Rgba(color, 0.13)));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

StateDot::StateDot(const QColor& color, bool pulsing, QWidget* parent)
    : QWidget(parent), color_(color), pulsing_(pulsing), breath_(new QVariantAnimation(this)) {
  setFixedSize(8, 8);
  breath_->setDuration(1800);
  // Both ends sit at 1.0, so the endless loop has no jump. The easing bends the whole 1800 ms
  // cycle: at 450 ms progress is about 0.15 rather than 0.25, which gives an opacity near 0.81.
  breath_->setKeyValueAt(0, 1.0);
  breath_->setKeyValueAt(0.5, 0.35);
  breath_->setKeyValueAt(1, 1.0);
  breath_->setEasingCurve(QEasingCurve::InOutSine);
  breath_->setLoopCount(-1);
  connect(breath_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toDouble();
    update();
  });
}

void StateDot::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void StateDot::SetPulsing(bool pulsing) {
  // An unchanged value returns early, so repeated calls neither restart the breath nor repaint.
  if (pulsing == pulsing_) return;
  pulsing_ = pulsing;
  Update();
}

bool StateDot::Breathing() const { return breath_->state() == QAbstractAnimation::Running; }

void StateDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Update();
}

// Brings the animation in line with pulsing_. The constructor doesn't start it, so a dot created
// as pulsing begins to breathe in its first showEvent; later shows find it running and leave its
// phase alone.
void StateDot::Update() {
  if (pulsing_) {
    if (!Breathing()) breath_->start();
    return;
  }
  breath_->stop();
  // Stopping leaves the opacity wherever the breath had got to, so it is put back to full and
  // repainted by hand.
  opacity_ = 1.0;
  update();
}

void StateDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

RelativeTime::RelativeTime(int64_t unixSeconds, QWidget* parent) : QLabel(parent), unix_(unixSeconds) {
  setTextFormat(Qt::PlainText);
  // Rendered at once, since the ticker's next turn may be almost a minute away.
  Render(QDateTime::currentSecsSinceEpoch());
  MinuteTicker::Shared().Add(this);
}

void RelativeTime::SetUnix(int64_t unixSeconds) {
  unix_ = unixSeconds;
  Render(QDateTime::currentSecsSinceEpoch());
}

void RelativeTime::Render(int64_t now) { setText(Fmt::Relative(unix_, now)); }

Card::Card(int padding, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("card"));
  setAttribute(Qt::WA_StyledBackground);
  // The #card selector limits the border and background to the frame; a bare rule would be
  // inherited by the widgets inside.
  setStyleSheet(QStringLiteral(
      "#card { background: palette(base); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }"));
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(padding, padding, padding, padding);
  body_->setSpacing(0);
  // Maximum makes the height hint an upper limit, so a card doesn't stretch when its column has
  // room to spare.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

SectionTitle::SectionTitle(const QString& text, std::string_view symbol, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  if (!symbol.empty()) {
    auto* icon = new QLabel(this);
    icon->setPixmap(Theme::SymbolPixmap(symbol, 16, Theme::Secondary()));
    row->addWidget(icon);
  }
  auto* label = PlainLabel(text, this);
  label->setFont(Fonts::Headline());
  row->addWidget(label);
  row->addStretch();
}

KeyValue::KeyValue(const QString& key, const QString& value, bool mono, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* k = PlainLabel(key, this);
  k->setFont(Fonts::Callout());
  k->setFixedWidth(78);
  k->setForegroundRole(QPalette::PlaceholderText);
  // Top alignment keeps the key level with the first line of a value that wraps over several.
  k->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  value_ = PlainLabel(value, this);
  value_->setFont(mono ? Fonts::Mono(Fonts::Callout().pointSizeF()) : Fonts::Callout());
  value_->setWordWrap(true);
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  row->addWidget(k, 0, Qt::AlignTop);
  row->addWidget(value_, 1, Qt::AlignTop);
}

TagChip::TagChip(const QString& text, std::function<void()> action, QWidget* parent)
    : QPushButton(text, parent) {
  QFont f = font();
  f.setPixelSize(11);
  setFont(f);
  setFlat(true);
  // Whether an action was given decides cursor, focus and clicks together: with one, the chip can
  // also be reached by Tab; without one, it stays out of the focus chain.
  setCursor(action ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(action ? Qt::TabFocus : Qt::NoFocus);
  setStyleSheet(
      QStringLiteral("QPushButton { color: palette(placeholder-text); background: rgba(0,0,0,15);"
                     " border: none; border-radius: 8px; padding: 2px 7px; }"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (action) {
    connect(this, &QPushButton::clicked, this, [action] { action(); });
  } else {
    // A static label: it takes no clicks at all.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
}

// Compares the parsed scheme rather than the start of the string. A file: link is refused, and so
// is a relative one, whose scheme is empty.
bool ExternalLinkAllowed(const QString& link) {
  QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return false;
  QString scheme = url.scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https") ||
         scheme == QStringLiteral("mailto");
}

void OpenExternally(const QString& link) {
  if (!ExternalLinkAllowed(link)) return;
  // Parsed in the same strict mode as the check, so the URL opened is the one that was judged.
  QDesktopServices::openUrl(QUrl(link, QUrl::StrictMode));
}

}  // namespace orvane::app
