/*
 * Builds the small widgets that settings pages are put together from, and asks the user to confirm
 * an action. The widgets are created under the parent passed in, which then owns them. Confirm
 * turns to one shared asker first and shows a message box only when none is set.
 */
#include "Views/Settings/settings_parts.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/components.h"

namespace orvane::app::settings {

namespace {
// Empty until SetAsker assigns through this reference; there is one for the whole program.
Asker& CurrentAsker() {
  static Asker asker;
  return asker;
}
}  // namespace

SectionParts Section(const QString& title, const QString& footer, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  auto* v = new QVBoxLayout(box);
  v->setSpacing(8);
  // Rows get a layout of their own, so those added later still land above the footer. Without a
  // footer text the returned label is null.
  auto* rows = new QVBoxLayout();
  rows->setSpacing(8);
  v->addLayout(rows);
  QLabel* foot = nullptr;
  if (!footer.isEmpty()) {
    foot = new QLabel(footer, box);
    foot->setTextFormat(Qt::PlainText);
    foot->setWordWrap(true);
    QFont f = foot->font();
    f.setPointSizeF(f.pointSizeF() - 1);
    foot->setFont(f);
    foot->setStyleSheet(QStringLiteral("color: palette(mid);"));
    v->addWidget(foot);
  }
  return {box, rows, foot};
}

// The background is the text colour at alpha 36 of 255: #d97706 gives rgba(217,119,6,36).
QWidget* Pill(const QString& text, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(
      QStringLiteral(
          "QLabel { color: %1; background: rgba(%2,%3,%4,36); border-radius: 8px; padding: 1px 7px; }")
          .arg(color.name())
          .arg(color.red())
          .arg(color.green())
          .arg(color.blue()));
  return l;
}

QWidget* Card(int padding, QWidget* parent, QVBoxLayout** content) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("card"));
  // The #card selector keeps the border and background on the frame itself; without it they would
  // pass to the labels inside.
  card->setStyleSheet(QStringLiteral(
      "#card { background: palette(base); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }"));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(padding, padding, padding, padding);
  if (content) *content = v;
  return card;
}

QWidget* StatTile(const QString& title, const QString& value, const QString& caption, const QColor& color,
                  QWidget* parent) {
  QVBoxLayout* v = nullptr;
  QWidget* card = Card(14, parent, &v);
  v->setSpacing(6);
  auto* t = new QLabel(title, card);
  t->setStyleSheet(QStringLiteral("color: palette(mid);"));
  v->addWidget(t);
  auto* val = new QLabel(value, card);
  val->setObjectName(QStringLiteral("value"));
  QFont f = val->font();
  f.setPointSizeF(22);
  f.setWeight(QFont::DemiBold);
  val->setFont(f);
  val->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  v->addWidget(val);
  if (!caption.isEmpty()) {
    auto* c = new QLabel(caption, card);
    c->setObjectName(QStringLiteral("caption"));
    c->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    v->addWidget(c);
  }
  return card;
}

QWidget* ValueRow(const QString& label, const QString& value, QWidget* parent, QLabel** valueLabel) {
  QLabel* v = PlainLabel(value, parent);
  v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  v->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (valueLabel) *valueLabel = v;
  return FormRow(label, v, parent);
}

// An empty asker brings the message box back.
void SetAsker(Asker asker) { CurrentAsker() = std::move(asker); }

// Blocks until answered and returns the position of the chosen button in alert.buttons, or -1 if
// none of them was clicked.
int Confirm(AppModel&, const Platform::Alert& alert) {
  if (CurrentAsker()) return CurrentAsker()(alert);
  QMessageBox box(
      alert.style == Platform::AlertStyle::Warning ? QMessageBox::Warning : QMessageBox::Information,
      QString::fromStdString(alert.title), QString::fromStdString(alert.text));
  std::vector<QAbstractButton*> buttons;
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    // The destructive test comes first: with destructiveButton 0 the first button is destructive
    // and the others reject; with 1 the first accepts.
    auto role = static_cast<int>(i) == alert.destructiveButton ? QMessageBox::DestructiveRole
                : i == 0                                       ? QMessageBox::AcceptRole
                                                               : QMessageBox::RejectRole;
    buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]), role));
  }
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i) {
    // Compared by pointer, because the box arranges its buttons by role and platform, not in the
    // order they were added.
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace orvane::app::settings
