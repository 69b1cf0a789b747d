/*
 * Measures and paints wrapped, line-limited text for list rows. Height and Draw run the same
 * Layout pass with the same minimum width, so the height a row reserves is the height its text
 * takes when painted; a change to wrapping belongs in Layout to keep the two equal.
 */
#include "Views/Library/row_text.h"

#include <QPainter>
#include <QTextLine>
#include <QTextOption>

namespace orvane::app::rowtext {

namespace {

// Lays the text out line by line until maxLines; returns the height used.
double Layout(QTextLayout& layout, const Block& b, double width) {
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.setFont(b.font);
  layout.setFormats(b.formats);
  layout.beginLayout();
  double y = 0;
  for (int i = 0; i < b.maxLines; ++i) {
    QTextLine line = layout.createLine();
    // The text ran out before maxLines, so only the lines really made count towards the height.
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

double Height(const Block& b, double width) {
  if (b.text.isEmpty()) return 0;
  QTextLayout layout(b.text);
  return Layout(layout, b, std::max(1.0, width));
}

double Draw(QPainter& p, const Block& b, QPointF origin, double width) {
  if (b.text.isEmpty()) return 0;
  QTextLayout layout(b.text);
  double h = Layout(layout, b, std::max(1.0, width));
  p.save();
  p.setPen(b.color);
  layout.draw(&p, origin);
  p.restore();
  return h;
}

QColor Secondary(const QColor& text) {
  QColor c = text;
  // This replaces the alpha rather than scaling it: a colour that came in half transparent also
  // leaves with 0.62.
  c.setAlphaF(0.62);
  return c;
}

QColor Tertiary(const QColor& text) {
  QColor c = text;
  c.setAlphaF(0.38);
  return c;
}

QColor Accent() { return QColor::fromRgbF(0.09f, 0.5f, 0.48f, 1.0f); }

QColor CategoryColor(bool selected, const QColor& text) { return selected ? text : Accent(); }

}  // namespace orvane::app::rowtext
