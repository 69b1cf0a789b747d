/*
 * Builds the tray icon and the small window behind it, and keeps both window halves in step with
 * the model. The constructor assembles the blocks once; after that, Follow updates the connection
 * state and what may be used, while FillRecent replaces the job rows. Links typed in the field and
 * links from the clipboard both go through Submit, whose busy_ flag allows one submission at a
 * time until the model's answer arrives. Clicking a job row goes through Open, which raises the
 * main window and then steers it by changing the model's selection.
 */
#include "Views/menu_bar.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Util/fmt.h"
#include "Util/labels.h"
#include "Views/Inbox/job_display.h"
#include "Views/components.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"

namespace orvane::app {

namespace menubar {

// A job that waits for a decision hides the active count, whatever its size: 2 waiting and 5
// active give the bubble with 2. A state missing from the map counts as zero, and with nothing
// waiting or active the plain tray symbol carries no number.
Label LabelFor(const std::map<jobs::State, int64_t>& jobCounts, int64_t activeJobCount) {
  auto it = jobCounts.find(jobs::State::NeedsDecision);
  if (it != jobCounts.end() && it->second > 0) return {"exclamationmark.bubble.fill", it->second};
  if (activeJobCount > 0) return {"arrow.down.circle.fill", activeJobCount};
  return {"tray.and.arrow.down", std::nullopt};
}

// Two passes over the same list keep the model's order inside each group. With seven jobs of which
// the third and sixth need a decision, the result is 3, 6, 1, 2, 4. The size check in both loops
// holds the limit, so five or more decisions leave no room for other jobs.
std::vector<Job> Recent(const std::vector<Job>& jobs) {
  std::vector<Job> out;
  for (const Job& j : jobs) {
    if (out.size() < 5 && j.state == jobs::State::NeedsDecision) out.push_back(j);
  }
  for (const Job& j : jobs) {
    if (out.size() < 5 && j.state != jobs::State::NeedsDecision) out.push_back(j);
  }
  return out;
}

QIcon LabelIcon(const Label& label) {
  // The tray draws one square image: the symbol, with the number over its lower right.
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(0, 0, Theme::SymbolPixmap(label.symbol, 64, Theme::Accent()));
  if (label.count) {
    QString n = QString::number(*label.count);
    QFont f = QApplication::font();
    f.setPixelSize(30);
    f.setBold(true);
    p.setFont(f);
    // The badge ends exactly at the image's corner: 24 + 40 and 30 + 34 are both 64.
    QRect badge(24, 30, 40, 34);
    p.setPen(Qt::NoPen);
    p.setBrush(label.symbol == "exclamationmark.bubble.fill" ? Theme::Orange() : Theme::Accent());
    p.drawRoundedRect(badge, 12, 12);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, n);
  }
  return QIcon(pm);
}

}  // namespace menubar

MenuBarView::MenuBarView(AppModel& model, std::function<void()> openMain, QWidget* parent)
    : QWidget(parent), model_(model), openMain_(std::move(openMain)) {
  setObjectName(QStringLiteral("menuBarView"));
  setFixedWidth(340);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(12);
  // The window takes its size from the layout's hint, so it grows and shrinks as blocks are hidden
  // or rows change.
  col->setSizeConstraint(QLayout::SetFixedSize);
  col->addLayout(BuildHeader());
  col->addWidget(BuildQuickAdd());
  col->addWidget(BuildRecent());
  col->addWidget(SunkenLine(this));
  col->addLayout(BuildButtons());
  col->addLayout(BuildFooter());
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Connection || p == AppProperty::EventsLive) Follow();
    if (p == AppProperty::Jobs || p == AppProperty::JobCounts || p == AppProperty::Categories) FillRecent();
  });
  // Both need the widgets made by the Build methods above, and both run once here because the
  // signal only tells of later changes.
  Follow();
  FillRecent();
}

// The app's name and the core's state.
QHBoxLayout* MenuBarView::BuildHeader() {
  auto* header = new QHBoxLayout;
  auto* name = PlainLabel(QStringLiteral("Orvane"), this);
  name->setFont(Fonts::Headline());
  header->addWidget(name);
  header->addStretch();
  auto* spin = new QProgressBar(this);
  // An empty range turns the bar into a busy indicator without a percentage.
  spin->setRange(0, 0);
  spin->setTextVisible(false);
  spin->setFixedSize(24, 6);
  spinner_ = spin;
  dot_ = new StateDot(Theme::Green(), false, this);
  state_ = PlainLabel({}, this);
  state_->setFont(Fonts::Caption());
  state_->setForegroundRole(QPalette::PlaceholderText);
  header->addWidget(spinner_, 0, Qt::AlignVCenter);
  header->addWidget(dot_, 0, Qt::AlignVCenter);
  header->addSpacing(4);
  header->addWidget(state_, 0, Qt::AlignVCenter);
  return header;
}

// The link field with its button, the clipboard's link and the answer to the last submission.
QWidget* MenuBarView::BuildQuickAdd() {
  quickAdd_ = new QWidget(this);
  auto* qa = new QVBoxLayout(quickAdd_);
  qa->setContentsMargins(0, 0, 0, 0);
  qa->setSpacing(8);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(8);
  field_ = new QLineEdit(quickAdd_);
  field_->setPlaceholderText(QStringLiteral("粘贴链接，回车收藏"));
  collect_ = new QPushButton(QStringLiteral("收藏"), quickAdd_);
  fieldRow->addWidget(field_, 1);
  fieldRow->addWidget(collect_);
  qa->addLayout(fieldRow);
  auto* clip =
      new QPushButton(Theme::Glyph("doc.on.clipboard") + QStringLiteral(" 收藏剪贴板里的链接"), quickAdd_);
  clip->setFlat(true);
  clip->setCursor(Qt::PointingHandCursor);
  clip->setStyleSheet(QStringLiteral(
      "QPushButton { color: palette(link); border: none; text-align: left; padding: 0; font-size: 11px; }"));
  qa->addWidget(clip, 0, Qt::AlignLeft);
  message_ = PlainLabel({}, quickAdd_);
  message_->setFont(Fonts::Caption());
  message_->setForegroundRole(QPalette::PlaceholderText);
  message_->setWordWrap(true);
  message_->hide();
  qa->addWidget(message_);
  connect(field_, &QLineEdit::returnPressed, this, [this] { Submit(field_->text(), true); });
  connect(collect_, &QPushButton::clicked, this, [this] { Submit(field_->text(), true); });
  // Each edit re-evaluates the button, which is disabled while the field holds nothing but
  // whitespace.
  connect(field_, &QLineEdit::textChanged, this, [this] { Follow(); });
  connect(clip, &QPushButton::clicked, this, [this] { CollectClipboard(); });

  return quickAdd_;
}

QWidget* MenuBarView::BuildRecent() {
  recentBlock_ = new QWidget(this);
  auto* rc = new QVBoxLayout(recentBlock_);
  rc->setContentsMargins(0, 0, 0, 0);
  rc->setSpacing(6);
  auto* recentTitle = PlainLabel(QStringLiteral("最近"), recentBlock_);
  recentTitle->setFont(Fonts::Caption());
  recentTitle->setForegroundRole(QPalette::PlaceholderText);
  rc->addWidget(recentTitle);
  // The rows have a layout of their own, so FillRecent can empty it without removing the heading
  // above.
  recentRows_ = new QVBoxLayout;
  recentRows_->setSpacing(6);
  rc->addLayout(recentRows_);
  return recentBlock_;
}

QHBoxLayout* MenuBarView::BuildButtons() {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  auto* open = new QPushButton(QStringLiteral("打开 Orvane"), this);
  open->setDefault(false);
  auto* settings = new QPushButton(QStringLiteral("设置…"), this);
  auto* quit = new QPushButton(QStringLiteral("退出"), this);
  buttons->addWidget(open);
  buttons->addWidget(settings);
  buttons->addStretch();
  buttons->addWidget(quit);
  connect(open, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function would throw, so a view built without this callback skips the
    // step.
    if (openMain_) openMain_();
  });
  connect(settings, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(); });
  connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);

  return buttons;
}

// The version, and the update check where there is an updater.
QHBoxLayout* MenuBarView::BuildFooter() {
  auto* footer = new QHBoxLayout;
  auto* version = PlainLabel(QStringLiteral("版本 ") + QString::fromStdString(AppModel::AppVersion()), this);
  version->setFont(Fonts::Caption());
  QPalette vp = version->palette();
  vp.setColor(QPalette::WindowText, Theme::Tertiary());
  version->setPalette(vp);
  footer->addWidget(version);
  footer->addStretch();
  // Availability is read once, when the footer is built; the hook itself is looked up again at
  // each click.
  if (ShellHooks::Shared().updaterAvailable) {
    auto* update = new QPushButton(QStringLiteral("检查更新…"), this);
    update->setFlat(true);
    connect(update, &QPushButton::clicked, this, [] {
      if (ShellHooks::Shared().checkForUpdates) ShellHooks::Shared().checkForUpdates();
    });
    footer->addWidget(update);
  }
  return footer;
}

// Derives the whole visible state from the connection, the field and busy_, so it can be called
// after a change to any of them. Spinner and dot exclude each other: the spinner belongs to
// Starting, the dot to the other states.
void MenuBarView::Follow() {
  const Connection& c = model_.CurrentConnection();
  bool ready = c.state == Connection::State::Ready;
  spinner_->setVisible(c.state == Connection::State::Starting);
  dot_->setVisible(c.state != Connection::State::Starting);
  switch (c.state) {
    case Connection::State::Starting:
      state_->setText(QStringLiteral("正在启动…"));
      break;
    case Connection::State::Ready:
      // A ready core whose event stream is down still counts as ready, so quick add stays usable
      // while the dot pulses orange.
      dot_->SetColor(model_.EventsLive() ? Theme::Green() : Theme::Orange());
      dot_->SetPulsing(!model_.EventsLive());
      state_->setText(model_.EventsLive() ? QStringLiteral("核心运行中") : QStringLiteral("正在重连…"));
      break;
    case Connection::State::Failed:
      dot_->SetColor(Theme::Red());
      dot_->SetPulsing(false);
      state_->setText(QStringLiteral("核心没有启动"));
      break;
  }
  quickAdd_->setVisible(ready);
  recentBlock_->setVisible(ready);
  collect_->setEnabled(!busy_ && !field_->text().trimmed().isEmpty());
}

// Rebuilds the rows from scratch. takeAt hands over the layout item, which is deleted here, but
// the widget belongs to its parent and needs its own deletion. It is hidden first because
// deleteLater leaves it in place until the event loop runs, where it would show beside the new
// rows.
void MenuBarView::FillRecent() {
  while (QLayoutItem* item = recentRows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  std::vector<Job> recent = menubar::Recent(model_.Jobs());
  if (recent.empty()) {
    auto* none = PlainLabel(QStringLiteral("还没有收藏记录"), recentBlock_);
    none->setFont(Fonts::Callout());
    QPalette p = none->palette();
    p.setColor(QPalette::WindowText, Theme::Tertiary());
    none->setPalette(p);
    recentRows_->addWidget(none);
    none->show();
    return;
  }
  for (const Job& job : recent) {
    auto* button = new QPushButton(recentBlock_);
    button->setObjectName(QStringLiteral("recentRow"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("#recentRow { border: none; text-align: left; padding: 0; }"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new JobStateIcon(job.state, button);
    icon->setFixedWidth(16);
    row->addWidget(icon);
    auto* title = PlainLabel(DisplayTitle(job), button);
    title->setObjectName(QStringLiteral("recentTitle"));
    title->setFont(Fonts::Callout());
    // Ignoring the title's own width keeps a long title from widening the window; the label takes
    // whatever the icon and the time leave over.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(title, 1);
    row->addSpacing(6);
    // A finished job shows how long ago it ended, any other the name of its state. The time is
    // worked out when the row is filled and does not advance until the next fill.
    QString tail = job.state == jobs::State::Done
                       ? Fmt::Relative(job.finishedAt, QDateTime::currentSecsSinceEpoch())
                       : QString::fromStdString(Labels::JobState(job.state));
    auto* when = PlainLabel(tail, button);
    when->setFont(Fonts::Caption());
    QPalette p = when->palette();
    p.setColor(QPalette::WindowText,
               job.state == jobs::State::NeedsDecision ? Theme::Orange() : Theme::Secondary());
    when->setPalette(p);
    row->addWidget(when);
    // A button derives its size hint from its own text and icon, both absent here, and not from
    // the layout inside it, so the row needs an explicit height.
    button->setMinimumHeight(22);
    // The job is captured by copy, since the local list ends with this method while the row lives
    // on.
    connect(button, &QPushButton::clicked, this, [this, job] { Open(job); });
    recentRows_->addWidget(button);
    button->show();
  }
}

// Sends trimmed text to the model and shows the answer under the field. Blank text and calls
// during a running submission are dropped without a message. The check on busy_ is needed besides
// the disabled button, because Enter in the field and the clipboard command do not pass through
// that button.
void MenuBarView::Submit(const QString& raw, bool clearInput) {
  QString text = raw.trimmed();
  if (text.isEmpty() || busy_) return;
  busy_ = true;
  Follow();
  // The answer may arrive after the view is gone; the guarded pointer is then null and the
  // callback stops before touching a member.
  QPointer<MenuBarView> self(this);
  model_.Submit(text.toStdString(), false, "", [self, clearInput](SubmitOutcome out) {
    if (self.isNull()) return;
    switch (out.kind) {
      case SubmitOutcome::Kind::Submitted:
        // Only a submission from the field empties it; one from the clipboard leaves a half-typed
        // link alone. Any other outcome keeps the text for another try.
        if (clearInput) self->field_->clear();
        self->message_->setText(QStringLiteral("已加入收藏队列（%1 条）").arg(out.jobs.size()));
        break;
      case SubmitOutcome::Kind::NoURL:
        self->message_->setText(QStringLiteral("没有找到链接。想记成笔记的话，请在主窗口里添加。"));
        break;
      case SubmitOutcome::Kind::Failed: {
        // The reason for a failure is taken from the model's current toast; without one, a general
        // sentence points to the main window.
        const auto& toast = self->model_.CurrentToast();
        self->message_->setText(toast ? QString::fromStdString(toast->text)
                                      : QStringLiteral("收藏失败，请打开主窗口查看原因"));
        break;
      }
    }
    self->message_->show();
    // Must be cleared before Follow, which reads it to decide whether the button is enabled again.
    self->busy_ = false;
    self->Follow();
  });
}

void MenuBarView::CollectClipboard() {
  // The menu bar's own clipboard command: it reports here, not through toasts.
  std::optional<std::string> text;
  if (QClipboard* clip = QGuiApplication::clipboard(); clip != nullptr && !clip->text().isNull()) {
    text = clip->text().toStdString();
  }
  // Text without a link is answered here and never reaches the model. With a link, the full
  // clipboard text is passed on, not just the link.
  if (text && !Links::URLs(QString::fromStdString(*text)).isEmpty()) {
    Submit(QString::fromStdString(*text), false);
    return;
  }
  message_->setText(QStringLiteral("剪贴板里没有链接"));
  message_->show();
}

// Finished and duplicate jobs lead to their article, all others to the inbox. For a duplicate, the
// article that already existed wins: with duplicateOf "a1" and articleID "b2", "a1" opens. A
// missing result or an empty id also ends in the inbox.
void MenuBarView::Open(const Job& job) {
  if (openMain_) openMain_();
  if ((job.state == jobs::State::Done || job.state == jobs::State::Duplicate) && job.result) {
    std::string id = job.result->duplicateOf ? *job.result->duplicateOf : job.result->articleID;
    if (!id.empty()) {
      model_.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      model_.SetOpenArticle(id);
      return;
    }
  }
  model_.SetSidebar({SidebarItem::Screen::Inbox, std::nullopt});
}

// isHidden looks at the label's own flag, so the answer is right even while the window itself is
// not on screen.
QString MenuBarView::Message() const { return message_->isHidden() ? QString() : message_->text(); }
QString MenuBarView::HeaderText() const { return state_->text(); }
QStringList MenuBarView::RecentTitles() const {
  QStringList out;
  for (auto* l : recentBlock_->findChildren<QLabel*>(QStringLiteral("recentTitle"))) {
    // Rows replaced by FillRecent remain children until the event loop deletes them. They are
    // hidden at once, and the check on the parent button leaves them out.
    if (!l->isHidden() && !l->parentWidget()->isHidden()) out << l->text();
  }
  return out;
}

}  // namespace orvane::app
