#include "Views/composer.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QTextDocument>

namespace orvane::app {

ComposerField::ComposerField(Options options, QWidget* parent)
    : QPlainTextEdit(parent), options_(std::move(options)) {
  setPlaceholderText(options_.placeholder);
  setTabChangesFocus(true);
  setStyleSheet(QStringLiteral(
      "QPlainTextEdit { border: 1px solid rgba(0,0,0,31); border-radius: 10px; padding: 4px; }"));
  connect(this, &QPlainTextEdit::textChanged, this, &ComposerField::Fit);
  Fit();
}

QString ComposerField::MeasuringText(const QString& text) {
  if (text.isEmpty()) return QStringLiteral(" ");
  if (text.endsWith(u'\n')) return text + u' ';
  return text;
}

void ComposerField::Fit() {
  // Measured on a copy so the height is known before the editor has laid out the change.
  QTextDocument doc;
  doc.setDefaultFont(font());
  doc.setDocumentMargin(0);
  doc.setPlainText(MeasuringText(toPlainText()));
  int width = std::max(1, viewport()->width() - 18);
  doc.setTextWidth(width);
  int content = static_cast<int>(std::ceil(doc.size().height())) + 24;
  setFixedHeight(std::min(std::max(content, options_.minHeight), options_.maxHeight));
}

void ComposerField::keyPressEvent(QKeyEvent* event) {
  bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (isReturn && Composing()) {
    // The input method confirms its composition on Return; the press must neither submit nor
    // break the line, whichever way it reaches the editor.
    event->accept();
    return;
  }
  if (isReturn && !(event->modifiers() & Qt::ShiftModifier)) {
    if (options_.onSubmit) options_.onSubmit();
    event->accept();
    return;
  }
  if (isReturn && (event->modifiers() & Qt::ShiftModifier)) {
    // Shift+Return is a line break, not the paragraph separator some platforms insert.
    insertPlainText(QStringLiteral("\n"));
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ComposerField::inputMethodEvent(QInputMethodEvent* event) {
  preedit_ = event->preeditString();
  QPlainTextEdit::inputMethodEvent(event);
}

}  // namespace orvane::app
