/*
 * Asks the core for a dry run of one repair as soon as the sheet is built, lists the planned
 * actions, and sends the same kind again with dry_run off when the user applies it. The outcome
 * lives in plan_, result_, failure_ and running_. Shown() derives the page from the first three,
 * and Redraw() brings the page, texts and buttons in line, so code that changes these fields has
 * to call Redraw() afterwards. Replies may arrive after the sheet is gone, which is why their
 * handlers reach it through a QPointer.
 */
#include "Views/Health/fix_sheet.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// The real run is given more time than the dry run, 300 against 120.
constexpr double kPreviewTimeout = 120;
constexpr double kApplyTimeout = 300;

QLabel* Symbol(std::string_view symbol, int size, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(Theme::SymbolPixmap(symbol, size, color));
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// Does half of the vertical centring: the stretch above the contents is added here, and the caller
// has to add the one below after its last widget. Without that second stretch the contents would
// sink to the bottom.
QWidget* CenteredColumn(QWidget* parent, int spacing, QVBoxLayout** out) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setSpacing(spacing);
  v->addStretch(1);
  *out = v;
  return w;
}

}  // namespace

FixSheet::FixSheet(AppModel& app, std::string kind, std::function<void()> onDone, QWidget* parent)
    : QDialog(parent), app_(app), kind_(std::move(kind)), onDone_(std::move(onDone)) {
  SheetFrame frame(this, QSize(580, 460), Q(Labels::FixKind(kind_)));
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 20);
  title_ = SheetFrame::Title(Q(Labels::FixKind(kind_)), this);
  header->addWidget(title_);
  frame.AddHeader(header);

  // Redraw() picks pages by number, so the order of the addWidget calls matters: 0 waiting, 1
  // failure, 2 result, 3 planned actions, 4 nothing to do. A new page belongs at the end, or the
  // numbers there have to change too.
  body_ = new QStackedWidget(this);
  // Waiting for the dry run.
  QVBoxLayout* col = nullptr;
  QWidget* waiting = CenteredColumn(body_, 8, &col);
  auto* bar = new QProgressBar(waiting);
  // A range from 0 to 0 makes Qt show a moving busy bar instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(120);
  col->addWidget(bar, 0, Qt::AlignHCenter);
  QLabel* wt = PlainLabel(QStringLiteral("正在预演…"), waiting);
  wt->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(wt, 0, Qt::AlignHCenter);
  col->addStretch(1);
  body_->addWidget(waiting);
  // A failed call.
  auto* failure = new QWidget(body_);
  auto* fv = new QVBoxLayout(failure);
  fv->setContentsMargins(20, 20, 20, 20);
  failureText_ = PlainLabel({}, failure);
  failureText_->setWordWrap(true);
  failureText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failureText_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Red().name()));
  fv->addWidget(failureText_);
  fv->addStretch(1);
  body_->addWidget(failure);
  // The outcome of the real run.
  QWidget* result = CenteredColumn(body_, 10, &col);
  col->addWidget(Symbol("checkmark.circle.fill", 40, Theme::Green(), result), 0, Qt::AlignHCenter);
  resultText_ = PlainLabel({}, result);
  resultText_->setFont(Fonts::Title2());
  col->addWidget(resultText_, 0, Qt::AlignHCenter);
  commitText_ = PlainLabel({}, result);
  commitText_->setFont(Fonts::Callout());
  commitText_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(commitText_, 0, Qt::AlignHCenter);
  col->addStretch(1);
  body_->addWidget(result);
  // The planned actions.
  list_ = new QTreeWidget(body_);
  list_->setColumnCount(1);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->header()->setStretchLastSection(true);
  body_->addWidget(list_);
  // A plan with nothing to do.
  QWidget* empty = CenteredColumn(body_, 8, &col);
  col->addWidget(Symbol("checkmark.circle", 36, Theme::Secondary(), empty), 0, Qt::AlignHCenter);
  QLabel* et = PlainLabel(QStringLiteral("没有需要处理的内容"), empty);
  et->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(et, 0, Qt::AlignHCenter);
  col->addStretch(1);
  body_->addWidget(empty);
  frame.AddBody(body_);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(16, 16, 16, 16);
  buttons->setSpacing(10);
  hint_ = PlainLabel(QStringLiteral("以上是预演结果，还没有改动任何文件。"), this);
  hint_->setFont(Fonts::Callout());
  hint_->setForegroundRole(QPalette::PlaceholderText);
  buttons->addWidget(hint_);
  buttons->addStretch(1);
  done_ = new QPushButton(QStringLiteral("完成"), this);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  apply_ = new QPushButton(QStringLiteral("应用修复"), this);
  for (QPushButton* b : {done_, cancel_, apply_}) buttons->addWidget(b);
  frame.AddFooter(buttons);
  Theme::Tint(this);

  // The qualified call goes past this class's own reject(). That makes no difference here, because
  // the override acts differently once result_ is set, and by then Redraw() has hidden this
  // button.
  connect(cancel_, &QPushButton::clicked, this, [this] { QDialog::reject(); });
  connect(apply_, &QPushButton::clicked, this, &FixSheet::Apply);
  connect(done_, &QPushButton::clicked, this, &FixSheet::Finish);
  // Puts the waiting page up, with the apply button disabled, before the request goes out.
  Redraw();
  Preview();
}

FixSheet::~FixSheet() {
  // Closing cancels a pending dry run; a real run goes on in the core.
  if (preview_) preview_->Cancel();
}

void FixSheet::Finish() {
  // Closed first, then the caller's follow-up: it may open or reload what lies beneath.
  auto onDone = onDone_;
  // Closing can lead the owner to delete the sheet, so the callback was copied to a local first
  // and no member is touched from here on.
  accept();
  if (onDone) onDone();
}

void FixSheet::reject() {
  // Escape and the window's close button cancel before the repair ran, and finish as "完成"
  // does once it has.
  if (result_) return Finish();
  // Also reached while a repair is still running, since result_ is set when the reply arrives. The
  // sheet then closes without calling onDone_.
  QDialog::reject();
}

// The handle is kept in preview_ so that the destructor can cancel the call. Without an API client
// the sheet goes straight to the failure page.
void FixSheet::Preview() {
  APIClient* api = app_.API();
  if (api == nullptr) {
    failure_ = APIError::Unreachable(kCoreNotReady).message;
    Redraw();
    return;
  }
  QPointer<FixSheet> self(this);
  preview_ =
      api->Post<FixReport>(QStringLiteral("library/fix"), QJsonObject{{"kind", Q(kind_)}, {"dry_run", true}},
                           kPreviewTimeout, [self](CallResult<FixReport> r) {
                             if (!self) return;
                             // The call is over, so the destructor has nothing left to cancel.
                             self->preview_.reset();
                             if (r) {
                               self->plan_ = std::move(*r);
                             } else {
                               self->failure_ = r.error().error.message;
                             }
                             self->Redraw();
                           });
}

void FixSheet::Apply() {
  // Repeats the conditions that enable the button, because this method is public: no run under
  // way, and a plan with at least one action.
  if (running_ || !plan_ || plan_->actions.empty()) return;
  // Set and drawn before the request goes out, which disables the button, so a second click cannot
  // start a second repair in the meantime.
  running_ = true;
  Redraw();
  APIClient* api = app_.API();
  if (api == nullptr) {
    failure_ = APIError::Unreachable(kCoreNotReady).message;
    running_ = false;
    Redraw();
    return;
  }
  QPointer<FixSheet> self(this);
  // The reply handler needs the model even when the sheet is gone, so it cannot go through app_.
  // The model has to outlive the request.
  AppModel* app = &app_;
  // Not tied to the sheet: the repair completes in the core even when the sheet was closed, and
  // the screens keyed on the library still reload.
  api->Post<FixReport>(QStringLiteral("library/fix"), QJsonObject{{"kind", Q(kind_)}, {"dry_run", false}},
                       kApplyTimeout, [self, app](CallResult<FixReport> r) {
                         if (!r) {
                           if (!self) return;
                           self->failure_ = r.error().error.message;
                           self->running_ = false;
                           self->Redraw();
                           return;
                         }
                         // Stored before the revision changes, so whatever reacts to the bump
                         // already finds the repair finished.
                         if (self) self->result_ = *r;
                         app->BumpLibraryRevision();
                         // Checked a second time because code reacting to the new revision may
                         // have deleted the sheet.
                         if (!self) return;
                         self->running_ = false;
                         self->Redraw();
                       });
}

// The order of the tests is the order of precedence. plan_ stays set after the real run, so
// failure and result have to be tested before it. A plan without actions is Empty, while no plan
// at all still means Waiting.
FixSheet::Content FixSheet::Shown() const {
  if (failure_) return Content::Failure;
  if (result_) return Content::Result;
  if (plan_ && !plan_->actions.empty()) return Content::Plan;
  if (plan_) return Content::Empty;
  return Content::Waiting;
}

// A running repair has no page of its own: the plan stays up with the apply button disabled.
void FixSheet::Redraw() {
  switch (Shown()) {
    case Content::Waiting:
      body_->setCurrentIndex(0);
      break;
    case Content::Failure:
      failureText_->setText(Q(*failure_));
      body_->setCurrentIndex(1);
      break;
    case Content::Result: {
      resultText_->setText(QStringLiteral("已处理 ") + QString::number(result_->applied) +
                           QStringLiteral(" 项"));
      const std::string& commit = result_->commit;
      commitText_->setVisible(!commit.empty());
      // Shortens the commit to its first 7 characters, so a1b2c3d4e5 shows as a1b2c3d, and a
      // shorter one is shown whole. Without a commit the label is hidden, and ResultText() leaves
      // it out.
      commitText_->setText(QStringLiteral("已提交到 Git：") +
                           Q(commit.substr(0, std::min<size_t>(7, commit.size()))));
      body_->setCurrentIndex(2);
      break;
    }
    case Content::Plan: {
      // The rows are built once. Apply() redraws while the plan is showing, and without this check
      // each action would be listed again.
      if (list_->topLevelItemCount() == 0) {
        list_->setHeaderLabel(QStringLiteral("将执行 %1 项操作").arg(plan_->actions.size()));
        for (const FixAction& a : plan_->actions) {
          auto* it = new QTreeWidgetItem(list_);
          QString text = Q(a.target);
          if (!a.detail.empty()) text += QLatin1Char('\n') + Q(a.detail);
          // Keeps the full text for PlanRows(), since the visible row is a separate widget whose
          // target may be shortened.
          it->setData(0, Qt::UserRole, text);
          auto* row = new QWidget(list_);
          auto* rv = new QVBoxLayout(row);
          rv->setContentsMargins(4, 1, 4, 1);
          rv->setSpacing(2);
          auto* target = PlainLabel({}, row);
          target->setFont(Fonts::Mono(12));
          // One line, shortened in the middle when too long.
          target->setText(target->fontMetrics().elidedText(Q(a.target), Qt::ElideMiddle, 520));
          target->setToolTip(Q(a.target));
          rv->addWidget(target);
          if (!a.detail.empty()) {
            QLabel* detail = PlainLabel(Q(a.detail), row);
            detail->setFont(Fonts::Caption());
            detail->setForegroundRole(QPalette::PlaceholderText);
            detail->setWordWrap(true);
            rv->addWidget(detail);
          }
          it->setSizeHint(0, row->sizeHint());
          list_->setItemWidget(it, 0, row);
        }
      }
      body_->setCurrentIndex(3);
      break;
    }
    case Content::Empty:
      body_->setCurrentIndex(4);
      break;
  }
  // The hint says that no file has been changed, so it goes away once there is a result.
  hint_->setVisible(plan_ && !plan_->actions.empty() && !result_);
  done_->setVisible(result_.has_value());
  cancel_->setVisible(!result_);
  apply_->setVisible(!result_);
  apply_->setEnabled(!running_ && plan_ && !plan_->actions.empty());
  done_->setDefault(result_.has_value());
  apply_->setDefault(!result_);
  // With auto-default off, Enter goes to the default button even when the cancel button has the
  // focus.
  cancel_->setAutoDefault(false);
}

QString FixSheet::Title() const { return title_->text(); }
// isHidden() reflects what Redraw() last set. isVisible() would also be false whenever the sheet
// itself is not on screen.
QString FixSheet::HintText() const { return hint_->isHidden() ? QString() : hint_->text(); }
QString FixSheet::ResultText() const {
  if (Shown() != Content::Result) return {};
  QString out = resultText_->text();
  if (!commitText_->isHidden()) out += QLatin1Char('\n') + commitText_->text();
  return out;
}

// Reads the tree, so it is empty until a plan has been drawn and stays filled after the repair.
// Two actions give three entries: the heading, then one per action, with the detail after a line
// break.
QStringList FixSheet::PlanRows() const {
  QStringList out;
  if (list_->topLevelItemCount() == 0) return out;
  out << list_->headerItem()->text(0);
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    out << list_->topLevelItem(i)->data(0, Qt::UserRole).toString();
  return out;
}

}  // namespace orvane::app
