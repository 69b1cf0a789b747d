// The square icon of a connector kind: the kind's symbol in white on a rounded square filled with
// the kind's colour. The same icon names a kind in the catalog, on the cards and in the editor.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace orvane::app::ConnectorStyle {

// The system symbol name for the kind id (exact, case-sensitive match; unknown ids get the default).
QString Symbol(const QString& kind);
QColor Color(const QString& kind);
// The glyph drawn for a symbol name: this platform has no symbol font, so each symbol has a
// character of the ordinary fonts that reads the same way.
QString Glyph(const QString& symbol);

}  // namespace orvane::app::ConnectorStyle

namespace orvane::app {

class ConnectorIcon : public QWidget {
  Q_OBJECT
 public:
  ConnectorIcon(const QString& kind, int size, QWidget* parent = nullptr);
  const QString& Kind() const { return kind_; }
  double CornerRadius() const { return 0.26 * size_; }
  double SymbolSize() const { return 0.45 * size_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString kind_;
  int size_;
};

}  // namespace orvane::app
