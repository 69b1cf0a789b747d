// Plain text drawn in list rows: wrapped to a width, cut after a number of lines, with optional
// background ranges. The text is laid out as it is, never read as markup.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTextLayout>

class QPainter;

namespace orvane::app::rowtext {

struct Block {
  QString text;
  QFont font;
  QColor color;
  int maxLines = 1;
  QList<QTextLayout::FormatRange> formats;
};

// Height of the block at that width.
double Height(const Block& b, double width);
// Draws it with its top-left at origin; returns its height.
double Draw(QPainter& p, const Block& b, QPointF origin, double width);

// The dimmer text colours of the palette: secondary and tertiary emphasis.
QColor Secondary(const QColor& text);
QColor Tertiary(const QColor& text);
// The app's accent colour.
QColor Accent();
// The category name's colour: the accent, or on a selected row (drawn in the accent) the row's
// own text colour, so the name stays readable.
QColor CategoryColor(bool selected, const QColor& text);

}  // namespace orvane::app::rowtext
