// Multi-line input with chat keys: Return submits, Shift+Return breaks the line, and Return while
// an input method composes confirms the composition. The field grows with its text between a
// minimum and a maximum height, then scrolls.
#pragma once

#include <QPlainTextEdit>
#include <functional>

namespace orvane::app {

class ComposerField : public QPlainTextEdit {
  Q_OBJECT
 public:
  struct Options {
    QString placeholder;
    int minHeight = 36;
    int maxHeight = 160;
    std::function<void()> onSubmit;
  };
  explicit ComposerField(Options options, QWidget* parent = nullptr);

  bool Composing() const { return !preedit_.isEmpty(); }
  // The text the height is measured for: a lone space for an empty text, a space after a
  // trailing line feed so the new empty line counts.
  static QString MeasuringText(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  void Fit();
  Options options_;
  QString preedit_;
};

}  // namespace orvane::app
