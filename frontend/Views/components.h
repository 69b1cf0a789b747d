// The small pieces every screen draws with: state capsules, status dots, self-refreshing times,
// cards, heading rows, label-value rows, form rows, tag chips, and the one guarded hand-off of links to the
// system. None of them talks to the core or the model.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string_view>

class QDialog;
class QHBoxLayout;
class QLayout;
class QVariantAnimation;
class QVBoxLayout;

namespace orvane::app {

class Pill : public QLabel {
  Q_OBJECT
 public:
  Pill(const QString& text, const QColor& color, std::string_view symbol = {}, QWidget* parent = nullptr);
};

// An 8 × 8 dot; a pulsing one breathes between full and 0.35 opacity, 0.9 s each way.
class StateDot : public QWidget {
  Q_OBJECT
 public:
  StateDot(const QColor& color, bool pulsing, QWidget* parent = nullptr);
  void SetColor(const QColor& color);
  void SetPulsing(bool pulsing);
  bool Pulsing() const { return pulsing_; }
  bool Breathing() const;
  double Opacity() const { return opacity_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Update();
  QColor color_;
  bool pulsing_;
  double opacity_ = 1.0;
  QVariantAnimation* breath_;
};

// "刚刚", "5 分钟前"… redrawn at the start of every wall-clock minute by one shared timer.
class RelativeTime : public QLabel {
  Q_OBJECT
 public:
  explicit RelativeTime(int64_t unixSeconds, QWidget* parent = nullptr);
  void SetUnix(int64_t unixSeconds);
  void Render(int64_t now);

 private:
  int64_t unix_;
};

// A card: padded content on the control background, 10-point corners and a faint border.
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(int padding, QWidget* parent = nullptr);
  // The padded column the card's content goes into.
  QVBoxLayout* Body() const { return body_; }

 private:
  QVBoxLayout* body_;
};

class SectionTitle : public QWidget {
  Q_OBJECT
 public:
  explicit SectionTitle(const QString& text, std::string_view symbol = {}, QWidget* parent = nullptr);
};

// A label in a 78-point column, then a selectable value.
class KeyValue : public QWidget {
  Q_OBJECT
 public:
  KeyValue(const QString& key, const QString& value, bool mono = false, QWidget* parent = nullptr);
  QLabel* Value() const { return value_; }

 private:
  QLabel* value_;
};

class TagChip : public QPushButton {
  Q_OBJECT
 public:
  TagChip(const QString& text, std::function<void()> action = {}, QWidget* parent = nullptr);
};

// Whether a link may go to the system's handler: http, https and mailto only.
bool ExternalLinkAllowed(const QString& link);
// Hands an allowed link to the system; anything else is dropped without a trace.
void OpenExternally(const QString& link);

// Fonts of the platform's text styles, scaled from the application font.
namespace Fonts {
QFont Headline();
QFont Callout();
QFont Caption();
QFont Caption2();
QFont Title();
QFont Title2();
QFont Mono(double pointSize);
}  // namespace Fonts

// A label that shows outside text as plain text, never as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent = nullptr);

// A sunken horizontal line between the parts of a window or a column.
QFrame* SunkenLine(QWidget* parent);

// Holds a sheet at a fixed width with the height its layout needs at that width. Call again
// when the content changes (a row shown or hidden).
void FitSheet(QWidget* sheet, int width);

// The frame of a repair sheet: a fixed size and window title, one column edge to edge holding
// the header row, a faint divider, the body (which takes the height left), a second divider and
// the footer. The sheet fills the parts in that order.
class SheetFrame {
 public:
  SheetFrame(QDialog* sheet, QSize size, const QString& windowTitle);
  // The sheet's title: plain text, semi-bold in the title font.
  static QLabel* Title(const QString& text, QWidget* parent);
  // Ends the header row with a stretch and puts it, then a divider, into the column.
  void AddHeader(QHBoxLayout* header);
  void AddBody(QWidget* body);
  void AddFooter(QLayout* footer);

 private:
  QDialog* sheet_;
  QVBoxLayout* column_;
};

struct FormRowOptions {
  // Zero: the label at its own width and the field at the row's right edge. Above zero: the
  // label right-aligned, in the secondary colour, in a column this wide, so the fields of a form
  // line up under each other and fill the rest of the row.
  int labelColumn = 0;
  int spacing = -1;  // between label and field; the style's own when negative
};
// One row of a form: its label (plain text), then the field, which the row takes as its child.
QWidget* FormRow(const QString& label, QWidget* field, QWidget* parent, const FormRowOptions& options = {});

}  // namespace orvane::app
