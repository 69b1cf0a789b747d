/*
 * Turns typed, pasted or dropped text into collection jobs, or into a note when it has no link and
 * the user agrees. The field's text is the source of the bar's state: each change of it runs
 * Follow, which recounts the links and sets the hint and both buttons. Submit and Peek hand their
 * work to the app model and finish in a callback, with busy_ and previewing_ marking the time
 * between. Whoever changes one of these flags must call Follow after it, or the buttons keep their
 * old state. The chosen category is kept as an id, and an empty id means automatic.
 */
#include "Views/Inbox/quick_add_bar.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Views/Inbox/link_preview_sheet.h"
#include "Views/components.h"
#include "Views/composer.h"
#include "Views/theme.h"

namespace orvane::app {

QString LinkHint(int n) {
  if (n == 0) return QStringLiteral("没有识别到链接");
  return QStringLiteral("识别到 %1 个链接").arg(n);
}

// An empty text gives the piece alone, and a line break already at the end is not doubled: "a" and
// "a\n" with the piece "b" both give "a\nb".
QString AppendPiece(const QString& text, const QString& piece) {
  if (text.isEmpty()) return piece;
  if (text.endsWith(u'\n')) return text + piece;
  return text + u'\n' + piece;
}

QuickAddBar::QuickAddBar(AppModel& model, OnSubmitted onSubmitted, QWidget* parent)
    : QWidget(parent), model_(model), onSubmitted_(std::move(onSubmitted)) {
  setAcceptDrops(true);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  field_ = new ComposerField({.placeholder = QStringLiteral("粘贴文章链接（可一次贴多个），或直接写一条笔记"),
                              .minHeight = 54,
                              .maxHeight = 160,
                              .onSubmit = [this] { Submit(false); }});
  field_->setAcceptDrops(false);  // drops land on the bar, which files them line by line
  col->addWidget(field_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  categoryButton_ = new QToolButton(this);
  categoryButton_->setAutoRaise(true);
  categoryButton_->setPopupMode(QToolButton::InstantPopup);
  categoryButton_->setToolTip(QStringLiteral("自动：本地分类器优先，没把握时才问模型"));
  // The button does not take ownership through setMenu, so the menu is made its child.
  // FillCategories later refills this same menu.
  categoryButton_->setMenu(new QMenu(categoryButton_));
  row->addWidget(categoryButton_);
  preview_ = new QPushButton(QStringLiteral("预览"), this);
  preview_->setToolTip(QStringLiteral("抓取并预览这篇文章，但不收藏"));
  preview_->setAutoDefault(false);
  row->addWidget(preview_);
  row->addStretch();
  hint_ = PlainLabel({}, this);
  hint_->setFont(Fonts::Caption());
  hint_->setForegroundRole(QPalette::PlaceholderText);
  row->addWidget(hint_);
  submit_ = new QPushButton(Theme::Glyph("arrow.down.circle.fill") + QStringLiteral(" 收藏"), this);
  submit_->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px; padding: 4px 12px; }"
                     " QPushButton:disabled { background: rgba(0,0,0,40); }")
          .arg(Theme::Accent().name()));
  row->addWidget(submit_);
  col->addLayout(row);

  connect(submit_, &QPushButton::clicked, this, [this] { Submit(false); });
  auto* send = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  connect(send, &QShortcut::activated, this, [this] { Submit(false); });
  connect(preview_, &QPushButton::clicked, this, [this] { Peek(); });
  // SetText and clear raise this signal too, so text set by a drop or after a submit updates the
  // buttons without a further call.
  connect(field_, &QPlainTextEdit::textChanged, this, [this] { Follow(); });
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Categories) FillCategories();
  });
  // Both calls touch widgets made above, so they come last; they give the category button its
  // label and the other controls their first state.
  FillCategories();
  Follow();
}

QString QuickAddBar::Text() const { return field_->toPlainText(); }
void QuickAddBar::SetText(const QString& text) { field_->setPlainText(text); }

QString QuickAddBar::CategoryLabel() const {
  if (category_.empty()) return QStringLiteral("自动分类");
  return QString::fromStdString(model_.CategoryName(category_, std::nullopt));
}

// The id is stored as given, without a check against the category list.
void QuickAddBar::ChooseCategory(const std::string& id) {
  category_ = id;
  categoryButton_->setText(Theme::Glyph("folder") + QStringLiteral(" ") + CategoryLabel());
}

void QuickAddBar::FillCategories() {
  QMenu* menu = categoryButton_->menu();
  menu->clear();
  menu->addAction(QStringLiteral("自动分类"), this, [this] { ChooseCategory(""); });
  menu->addSeparator();
  for (const auto& c : model_.Categories()) {
    // Each action keeps its own copy of the id, since the category list may have changed by the
    // time it is clicked.
    std::string id = c.id;
    menu->addAction(QString::fromStdString(c.name), this, [this, id] { ChooseCategory(id); });
  }
  ChooseCategory(category_);  // the label follows renames
}

// Blank text hides the hint and disables submitting. "abc" shows that no link was found but can
// still be submitted, which is how the note question is reached. One link also brings up the
// preview button; two or more hide it again.
void QuickAddBar::Follow() {
  QString trimmed = Text().trimmed();
  int n = static_cast<int>(Links::URLs(Text()).size());
  preview_->setVisible(n == 1);
  preview_->setEnabled(!previewing_);
  preview_->setText(previewing_ ? QStringLiteral("…") : QStringLiteral("预览"));
  hint_->setVisible(!trimmed.isEmpty());
  hint_->setText(LinkHint(n));
  submit_->setEnabled(!trimmed.isEmpty() && !busy_);
}

// isHidden tells whether the label itself was hidden, whatever its window does, so the answer also
// holds before the bar is on screen.
QString QuickAddBar::Hint() const { return hint_->isHidden() ? QString() : hint_->text(); }
bool QuickAddBar::PreviewVisible() const { return !preview_->isHidden(); }

// With asNote false, a text without links comes back as NoURL and the user is asked; a yes calls
// this method again with asNote true. The busy_ test stops a second press or shortcut while a
// batch is under way.
void QuickAddBar::Submit(bool asNote) {
  QString trimmed = Text().trimmed();
  if (trimmed.isEmpty() || busy_) return;
  busy_ = true;
  Follow();
  // The outcome may arrive after the bar has been destroyed; the guarded pointer is then null and
  // the callback does nothing.
  QPointer<QuickAddBar> self(this);
  model_.Submit(trimmed.toStdString(), asNote, category_, [self, trimmed](SubmitOutcome out) {
    if (self.isNull()) return;
    // Cleared before the outcome is handled, because the repeated Submit for a note would
    // otherwise return at its busy_ test.
    self->busy_ = false;
    self->Follow();
    switch (out.kind) {
      case SubmitOutcome::Kind::NoURL: {
        bool note = false;
        if (self->askNote) {
          note = self->askNote();
        } else {
          QMessageBox box(QMessageBox::Question, QStringLiteral("没有找到链接"),
                          QStringLiteral("要把这段文字存成一条笔记吗？"), QMessageBox::NoButton, self);
          box.setTextFormat(Qt::PlainText);
          QPushButton* save = box.addButton(QStringLiteral("存成笔记"), QMessageBox::AcceptRole);
          box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
          box.exec();
          note = box.clickedButton() == save;
        }
        // The question runs its own event loop, in which the bar may go away, so the pointer is
        // tested again.
        if (note && !self.isNull()) self->Submit(true);
        break;
      }
      // The text stays in the field, ready to be sent again.
      case SubmitOutcome::Kind::Failed:
        break;
      case SubmitOutcome::Kind::Submitted:
        // Links of a long list that could not be sent stay in the field; the toast says how many.
        if (out.remaining > 0) {
          self->SetText(QString::fromStdString(out.remainder));
        } else {
          self->field_->clear();
        }
        // Called even when some links were left over, with the jobs of this outcome; an empty
        // callback is allowed.
        if (self->onSubmitted_) self->onSubmitted_(out.jobs);
        break;
    }
  });
}

// Takes the first link only. The button is shown for exactly one link, but a direct caller may
// have more in the field.
void QuickAddBar::Peek() {
  QList<QUrl> links = Links::URLs(Text());
  if (links.isEmpty()) return;
  previewing_ = true;
  Follow();
  QPointer<QuickAddBar> self(this);
  model_.Peek(links.front().toString(QUrl::FullyEncoded).toStdString(), [self](std::optional<LinkPreview> p) {
    if (self.isNull()) return;
    self->previewing_ = false;
    self->Follow();
    // Without a preview no sheet opens; the button has already been restored by then.
    if (!p) return;
    // Every preview is a new sheet, also for the same link.
    if (self->sheet_ != nullptr) self->sheet_->close();
    self->sheet_ = new LinkPreviewSheet(self->model_, *p, self);
    self->sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(self->sheet_, &QObject::destroyed, self, [self] { self->sheet_ = nullptr; });
    self->sheet_->open();
  });
}

// Links win over text, as a dragged link often carries its address as text as well and would be
// added twice. Pieces are gathered in a local string and set once: "a" in the field and two links
// dropped give three lines and one text change.
bool QuickAddBar::HandleDrop(const QMimeData& data) {
  if (data.hasUrls() && !data.urls().isEmpty()) {
    QString text = Text();
    for (const QUrl& u : data.urls()) text = AppendPiece(text, u.toString(QUrl::FullyEncoded));
    SetText(text);
    return true;
  }
  if (data.hasText()) {
    SetText(AppendPiece(Text(), data.text()));
    return true;
  }
  return false;
}

void QuickAddBar::SetTargeted(bool on) {
  field_->setStyleSheet(on ? QStringLiteral("QPlainTextEdit { border: 2px solid %1; border-radius: 10px; }")
                                 .arg(Theme::Accent().name())
                           : QString());
}

void QuickAddBar::dragEnterEvent(QDragEnterEvent* event) {
  // An enter event that is not accepted brings no drop, so data with neither links nor text is
  // turned away here, before the border is drawn.
  if (!event->mimeData()->hasUrls() && !event->mimeData()->hasText()) return;
  event->acceptProposedAction();
  SetTargeted(true);
}

void QuickAddBar::dragLeaveEvent(QDragLeaveEvent* event) {
  SetTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void QuickAddBar::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the border has to be taken off here.
  SetTargeted(false);
  if (HandleDrop(*event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

}  // namespace orvane::app
