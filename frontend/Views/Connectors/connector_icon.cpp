/*
 * Turns a connector kind id into a symbol name, a colour and a drawn glyph, and paints them as a
 * rounded tile. One static table holds the symbol and colour of the known kinds, and a second one
 * maps symbol names to ordinary characters. The widget keeps just the id and size, and looks the
 * rest up again on each paint. An unknown id still gives a complete icon, since each lookup has
 * its own fallback.
 */
#include "Views/Connectors/connector_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace orvane::app::ConnectorStyle {
namespace {

struct Style {
  const char* kind;
  const char* symbol;
  QColor color;
};

QColor Rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }
// The platform's standard gray.
QColor Gray() { return QColor(142, 142, 147); }

const std::vector<Style>& Table() {
  static const std::vector<Style> kTable = {
      {"wechat", "message.fill", Rgb(0.13, 0.68, 0.36)},
      {"wecom", "building.2.fill", Rgb(0.16, 0.45, 0.86)},
      {"feishu", "paperplane.fill", Rgb(0.12, 0.62, 0.70)},
      {"dingtalk", "bell.fill", Rgb(0.12, 0.52, 0.92)},
      {"telegram", "paperplane.circle.fill", Rgb(0.16, 0.62, 0.86)},
      {"slack", "number.square.fill", Rgb(0.55, 0.25, 0.62)},
      {"discord", "gamecontroller.fill", Rgb(0.35, 0.40, 0.90)},
      {"matrix", "square.grid.3x3.fill", Rgb(0.30, 0.34, 0.38)},
      {"email", "envelope.fill", Rgb(0.92, 0.55, 0.14)},
      {"webhook", "link", Gray()},
  };
  return kTable;
}

// Compares ids exactly, so "Slack" does not match "slack". The pointer stays valid because the
// table is a static constant. Null leaves the fallback to the caller: Symbol and Color each have
// their own.
const Style* Find(const QString& kind) {
  for (const Style& s : Table()) {
    if (kind == QLatin1String(s.kind)) return &s;
  }
  return nullptr;
}

}  // namespace

QString Symbol(const QString& kind) {
  const Style* s = Find(kind);
  return s ? QString::fromLatin1(s->symbol) : QStringLiteral("bubble.left.fill");
}

QColor Color(const QString& kind) {
  const Style* s = Find(kind);
  return s ? s->color : Gray();
}

QString Glyph(const QString& symbol) {
  static const std::vector<std::pair<const char*, const char16_t*>> kGlyphs = {
      {"message.fill", u"\u2709"},           {"building.2.fill", u"\u25A6"},
      {"paperplane.fill", u"\u27A4"},        {"bell.fill", u"\u266A"},
      {"paperplane.circle.fill", u"\u27A4"}, {"number.square.fill", u"#"},
      {"gamecontroller.fill", u"\u25C8"},    {"square.grid.3x3.fill", u"\u25A6"},
      {"envelope.fill", u"\u2709"},          {"link", u"\u221E"},
  };
  for (const auto& [name, glyph] : kGlyphs) {
    if (symbol == QLatin1String(name)) return QString::fromUtf16(glyph);
  }
  // Symbol's default, "bubble.left.fill", has no entry above, so an unknown kind is drawn as this
  // dot on gray.
  return QString::fromUtf16(u"\u25CF");
}

}  // namespace orvane::app::ConnectorStyle

namespace orvane::app {

ConnectorIcon::ConnectorIcon(const QString& kind, int size, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size) {
  setFixedSize(size, size);
  setToolTip(kind);
}

void ConnectorIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = ConnectorStyle::Color(kind_);
  QLinearGradient g(0, 0, 0, size_);
  g.setColorAt(0, c.lighter(115));
  g.setColorAt(1, c);
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, size_, size_), CornerRadius(), CornerRadius());
  p.fillPath(path, g);
  QFont f = font();
  // Adding 0.5 before the cast rounds to the nearest pixel: at size 34 the symbol size is 15.3,
  // which gives 15. The floor of 1 keeps tiny icons valid, because setPixelSize needs a value
  // above zero.
  f.setPixelSize(std::max(1, int(SymbolSize() + 0.5)));
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, ConnectorStyle::Glyph(ConnectorStyle::Symbol(kind_)));
}

}  // namespace orvane::app
