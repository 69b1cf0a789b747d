/*
 * Builds a modal form over its own copy of a category and sends the edited texts to the app model.
 * Save trims both fields, closes at once if they equal the stored values, and otherwise enters the
 * saving state until the answer arrives. The answer may come after the sheet is destroyed, so the
 * callback reaches the sheet through a guarded pointer and the app model through a plain one.
 */
#include "Views/Library/category_edit_sheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/qt_text.h"

namespace orvane::app {

namespace {

// White space and line breaks at both ends go; inner line breaks stay.
QString Trimmed(const QString& s) { return s.trimmed(); }
}  // namespace

CategoryEditSheet::CategoryEditSheet(AppModel& app, Category category, QWidget* parent)
    : QDialog(parent), app_(app), category_(std::move(category)) {
  setWindowTitle(QStringLiteral("编辑分类"));
  setModal(true);
  setFixedWidth(460);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(22, 22, 22, 22);
  v->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("编辑分类"), this);
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() + 4);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  v->addWidget(title);

  auto* form = new QFormLayout();
  name_ = new QLineEdit(Q(category_.name), this);
  form->addRow(QStringLiteral("名称"), name_);
  auto* descBox = new QVBoxLayout();
  descBox->setSpacing(4);
  descBox->addWidget(new QLabel(QStringLiteral("说明"), this));
  description_ = new QPlainTextEdit(this);
  // Without this, Tab would insert a tab character and keep the keyboard focus in the field.
  description_->setTabChangesFocus(true);  // Tab goes on to the buttons, never into the text
  description_->setPlainText(Q(category_.description));
  description_->setMinimumHeight(80);
  description_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: palette(base); border: 1px solid rgba(0,0,0,31); "
                     "border-radius: 6px; padding: 4px; }"));
  descBox->addWidget(description_);
  form->addRow(descBox);
  v->addLayout(form);

  auto* infoRow = new QHBoxLayout();
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(14, 14));
  infoRow->addWidget(icon, 0, Qt::AlignTop);
  info_ = new QLabel(QStringLiteral("说明会告诉模型这个分类收什么，写得越具体，自动分类越准。文件夹名「") +
                         Q(category_.id) + QStringLiteral("」不会变。"),
                     this);
  // The id is put into this text, so plain format keeps any markup-like characters in it from
  // being read as rich text.
  info_->setTextFormat(Qt::PlainText);
  info_->setWordWrap(true);
  QFont cf = info_->font();
  cf.setPointSizeF(cf.pointSizeF() - 1.5);
  info_->setFont(cf);
  info_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  infoRow->addWidget(info_, 1);
  v->addLayout(infoRow);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  // Enter in the name field triggers Save. Cancel gives up auto-default, so it does not become the
  // default button when it gets the focus.
  save_->setDefault(true);
  save_->setAutoDefault(true);
  cancel_->setAutoDefault(false);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  v->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects too
  connect(save_, &QPushButton::clicked, this, &CategoryEditSheet::Save);
}

// The flag stops a second Save and the button shows the state; Cancel stays enabled, so the sheet
// can be closed while a save is running.
void CategoryEditSheet::SetSaving(bool saving) {
  saving_ = saving;
  save_->setEnabled(!saving);
  save_->setText(saving ? QStringLiteral("…") : QStringLiteral("保存"));
}

void CategoryEditSheet::Save() {
  // The disabled button is not enough of a guard, because Save is public and can be called
  // directly.
  if (saving_) return;
  QString name = Trimmed(name_->text());
  QString description = Trimmed(description_->toPlainText());
  // Compared after trimming: with "Notes" stored, typing " Notes " counts as unchanged and closes
  // without a request.
  if (name == Q(category_.name) && description == Q(category_.description)) {
    accept();
    return;
  }
  // Set before the call, so that an answer delivered at once would still have the last word on the
  // state.
  SetSaving(true);
  QPointer<CategoryEditSheet> self(this);
  // Taken separately because app_ cannot be read through the sheet once that is gone; the app
  // model must outlive the pending answer.
  AppModel* app = &app_;
  // The save is not tied to the sheet: closed meanwhile, it still completes and still tells.
  app_.SetCategory(category_.id, name.toStdString(), description.toStdString(), [self, app](bool ok) {
    if (ok) app->ShowToast("已保存", false);
    if (!self) return;
    // Runs on failure too: the button becomes usable again and the sheet stays open for another
    // try.
    self->SetSaving(false);
    if (ok) self->accept();
  });
}

}  // namespace orvane::app
