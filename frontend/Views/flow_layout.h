// A wrapping row layout: children keep their natural size, left to right, and a child that would
// pass the right edge starts a new row. Rows are top-aligned; one spacing separates both
// neighbours and rows.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <limits>

namespace orvane::app {

namespace flow {
// The size the children need within a row limit (infinity for an open width).
QSizeF Measure(const QList<QSizeF>& sizes, double limit, double spacing);
// The children's frames inside the bounds.
QList<QRectF> Place(const QList<QSizeF>& sizes, const QRectF& bounds, double spacing);
}  // namespace flow

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(double spacing, QWidget* parent = nullptr);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return {}; }

 private:
  QList<QSizeF> Sizes() const;
  double flowSpacing_;
  QList<QLayoutItem*> items_;
};

}  // namespace orvane::app
