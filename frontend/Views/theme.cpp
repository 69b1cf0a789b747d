/*
 * Supplies the colours and glyph symbols of the views and widens the application's push buttons. A
 * state is mapped to a colour by the two state functions, whose fallback is read from the
 * application's palette. A symbol name is looked up in one static table, and the glyph found there
 * is painted as text into a transparent pixmap. The style proxy at the end changes a single
 * measurement, the width of framed push buttons, and leaves the rest to the style it wraps.
 */
#include "Views/theme.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <map>

namespace orvane::app::Theme {

// Built at the first call and kept for the life of the program, so callers may hold the reference.
const QColor& Accent() {
  static const QColor kAccent = QColor::fromRgbF(0.09F, 0.5F, 0.48F);
  return kAccent;
}
QColor Green() { return {0x34, 0xC7, 0x59}; }
QColor Blue() { return {0x00, 0x7A, 0xFF}; }
QColor Red() { return {0xFF, 0x3B, 0x30}; }
QColor Orange() { return {0xFF, 0x95, 0x00}; }
// Read from the palette at each call, so a palette change shows the next time a caller asks.
QColor Secondary() { return QApplication::palette().color(QPalette::PlaceholderText); }
// The alpha is replaced, not multiplied: whatever opacity the placeholder colour has, the result
// has 0.6.
QColor Tertiary() {
  QColor c = Secondary();
  c.setAlphaF(0.6F);
  return c;
}

QColor JobColor(const Term<jobs::State>& state) {
  // This must come before the switch, which dereferences the known value.
  if (!state.Known()) return Secondary();
  switch (*state.Known()) {
    case jobs::State::Done:
      return Green();
    case jobs::State::Duplicate:
      return Blue();
    case jobs::State::Failed:
      return Red();
    case jobs::State::NeedsDecision:
      return Orange();
    case jobs::State::Running:
    case jobs::State::Queued:
      return Accent();
    case jobs::State::Cancelled:
    case jobs::State::Interrupted:
      return Secondary();
  }
  // The switch has no default, so compilers can warn about an enumerator it does not name; a value
  // that matches no case ends here.
  return Secondary();
}

QColor ConnectorColor(const Term<ConnectorStatus>& state) {
  if (state == ConnectorStatus::Connected) return Green();
  if (state == ConnectorStatus::Connecting) return Orange();
  if (state == ConnectorStatus::Error || state == ConnectorStatus::CircuitOpen) return Red();
  return Secondary();
}

namespace {
// Keys and glyphs point into string literals, so the table owns no text and nothing in it can
// dangle.
const std::map<std::string_view, const char*>& Glyphs() {
  static const std::map<std::string_view, const char*> kGlyphs = {
      {"tray.and.arrow.down", "⇩"},
      {"tray.full.fill", "⇩"},
      {"tray", "⇩"},
      {"books.vertical", "▤"},
      {"folder", "▣"},
      {"folder.fill", "▣"},
      {"magnifyingglass", "⌕"},
      {"sparkles", "✦"},
      {"point.3.connected.trianglepath.dotted", "☍"},
      {"stethoscope", "♥"},
      {"chart.bar", "▥"},
      {"checkmark.circle.fill", "✔"},
      {"checkmark.circle", "✔"},
      {"xmark.octagon.fill", "✖"},
      {"exclamationmark.triangle.fill", "⚠"},
      {"exclamationmark.bubble.fill", "!"},
      {"questionmark.bubble.fill", "?"},
      {"arrow.down.circle.fill", "⬇"},
      {"clock", "◷"},
      {"doc.on.doc.fill", "≡"},
      {"doc.on.clipboard", "☐"},
      {"slash.circle", "⊘"},
      {"exclamationmark.arrow.triangle.2.circlepath", "↻"},
      {"bolt.horizontal.circle", "⚡"},
      {"plus", "+"},
      {"trash", "✖"},
      {"exclamationmark.circle.fill", "!"},
      {"xmark.circle.fill", "✖"},
      {"minus.circle", "−"},
      {"circle", "○"},
      {"person", "☺"},
      {"text.alignleft", "≡"},
      {"photo", "▨"},
      {"tag", "#"},
      {"text.badge.checkmark", "✓"},
      {"bolt", "ϟ"},
      {"arrow.triangle.branch", "↱"},
      {"list.bullet.below.rectangle", "☰"},
      {"text.quote", "❝"},
      {"bubble.left", "✉"},
      {"eye", "◉"},
      {"lock.shield", "☒"},
      {"questionmark.bubble", "?"},
      {"text.badge.plus", "+"},
      {"doc.on.doc", "≡"},
      {"checkmark.seal.fill", "✔"},
      {"arrow.clockwise", "↻"},
      {"network", "◎"},
      {"wand.and.stars", "✧"},
      {"list.bullet.rectangle", "☰"},
      {"arrow.uturn.backward", "↶"},
      {"wrench.and.screwdriver", "⚒"},
      {"arrow.up.circle.fill", "⬆"},
      {"iphone.gen3", "☏"},
      {"clock.badge.exclamationmark", "◷"},
  };
  return kGlyphs;
}
}  // namespace

// Names match exactly: "tray" is in the table, while "tray.full" is not and gives the bullet.
QString Glyph(std::string_view symbol) {
  auto it = Glyphs().find(symbol);
  return QString::fromUtf8(it != Glyphs().end() ? it->second : "•");
}

// Glyphs come in the order of their names and may repeat, as "plus" and "text.badge.plus" both
// give "+".
QStringList AllGlyphs() {
  QStringList out{QStringLiteral("•")};
  for (const auto& [name, glyph] : Glyphs()) out << QString::fromUtf8(glyph);
  return out;
}

QPixmap SymbolPixmap(std::string_view symbol, int size, const QColor& color) {
  // Size 16 at a ratio of 2 gives 32 by 32 device pixels, while the painter still works in
  // coordinates from 0 to 16.
  qreal dpr = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's pixels are undefined until filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f = QApplication::font();
  // Size 16 gives a 12 pixel font; size 7 would give 5 and is raised to 6.
  f.setPixelSize(std::max(6, size * 3 / 4));
  p.setFont(f);
  p.setPen(color);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, Glyph(symbol));
  return pm;
}

void Tint(QWidget* widget) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::Highlight, Accent());
  pal.setColor(QPalette::Link, Accent());
  widget->setPalette(pal);
}

int ButtonSideRoom(const QFontMetrics& metrics) { return metrics.averageCharWidth() + 6; }

namespace {

class RoomyButtons final : public QProxyStyle {
 public:
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    // The cast gives null for a missing option or one of another kind, so the features are read
    // only from a real button option.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (type != CT_PushButton || button == nullptr || (button->features & QStyleOptionButton::Flat))
      return size;
    const int frame = proxy()->pixelMetric(PM_DefaultFrameWidth, option, widget);
    // Only ever widens: with contents of 60, an average character of 8 and a frame of 2, the least
    // width is 60 + 2 * (14 + 2) = 92, so 80 becomes 92 and 100 stays.
    size.setWidth(
        std::max(size.width(), contents.width() + 2 * (ButtonSideRoom(option->fontMetrics) + frame)));
    return size;
  }
};

}  // namespace

void InstallStyle() {
  // The application takes the style over; the proxy wraps whichever style the platform chose.
  QApplication::setStyle(new RoomyButtons);
}

}  // namespace orvane::app::Theme
