/*
 * Arranges child items left to right and wraps them into rows, as words wrap in a paragraph. The
 * layout collects the children's size hints and leaves the arithmetic to two functions: Measure
 * answers size queries and Place yields the frames that setGeometry applies. Both must wrap by the
 * same rule, or the height reported for a width would not match the rows drawn.
 */
#include "Views/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace orvane::app {

// With limit 100, spacing 10 and children 40, 50 and 30 wide, all 20 high, the second ends at
// exactly 100 and stays, the third wraps, and the result is 100 × 50. The x > 0 test keeps an
// overwide first child from leaving an empty row above it.
QSizeF flow::Measure(const QList<QSizeF>& sizes, double limit, double spacing) {
  double x = 0, y = 0, rowHeight = 0, widest = 0;
  for (const QSizeF& s : sizes) {
    // An exact fit stays on the row; only a child that passes the limit wraps.
    if (x > 0 && x + s.width() > limit) {
      y += rowHeight + spacing;
      x = 0;
      rowHeight = 0;
    }
    widest = std::max(widest, x + s.width());
    x += s.width() + spacing;
    rowHeight = std::max(rowHeight, s.height());
  }
  return {widest, y + rowHeight};
}

QList<QRectF> flow::Place(const QList<QSizeF>& sizes, const QRectF& bounds, double spacing) {
  QList<QRectF> out;
  double x = bounds.left(), y = bounds.top(), rowHeight = 0;
  for (const QSizeF& s : sizes) {
    if (x > bounds.left() && x + s.width() > bounds.right()) {
      x = bounds.left();
      y += rowHeight + spacing;
      rowHeight = 0;
    }
    out.push_back(QRectF(QPointF(x, y), s));
    x += s.width() + spacing;
    rowHeight = std::max(rowHeight, s.height());
  }
  return out;
}

FlowLayout::FlowLayout(double spacing, QWidget* parent) : QLayout(parent), flowSpacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QList<QSizeF> FlowLayout::Sizes() const {
  // Asked afresh on every pass, so a child that changed its size is seen at once.
  QList<QSizeF> sizes;
  for (QLayoutItem* item : items_) sizes.push_back(item->isEmpty() ? QSizeF(0, 0) : QSizeF(item->sizeHint()));
  return sizes;
}

QSize FlowLayout::sizeHint() const {
  // An infinite limit never wraps, so the preferred size is a single row.
  return flow::Measure(Sizes(), std::numeric_limits<double>::infinity(), flowSpacing_).toSize();
}

QSize FlowLayout::minimumSize() const {
  QSize widest;
  for (QLayoutItem* item : items_) widest = widest.expandedTo(item->sizeHint());
  return {widest.width(), 0};
}

int FlowLayout::heightForWidth(int width) const {
  // Rounded up, so a fractional height doesn't cut off the last row.
  return static_cast<int>(std::ceil(flow::Measure(Sizes(), width, flowSpacing_).height()));
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  QList<QRectF> frames = flow::Place(Sizes(), QRectF(rect), flowSpacing_);
  // Place returns one frame per size in the same order, so one index serves both lists.
  for (qsizetype i = 0; i < items_.size(); ++i) items_[i]->setGeometry(frames[i].toRect());
}

}  // namespace orvane::app
