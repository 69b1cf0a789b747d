#include "Views/root_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Views/onboarding.h"
#include "Views/shell_hooks.h"
#include "Views/toast_host.h"

namespace orvane::app {

StartingView::StartingView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(14);
  layout->addStretch();
  auto* spinner = new QProgressBar(this);
  spinner->setRange(0, 0);  // indeterminate
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  layout->addWidget(spinner, 0, Qt::AlignHCenter);
  auto* text = new QLabel(QStringLiteral("正在启动核心…"), this);
  text->setObjectName(QStringLiteral("startingText"));
  text->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(text, 0, Qt::AlignHCenter);
  layout->addStretch();
}

FailedView::FailedView(AppModel& model, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  layout->setContentsMargins(40, 40, 40, 40);
  layout->addStretch();
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(44, 44));
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("核心没有启动"), this);
  QFont f = title->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  layout->addWidget(title, 0, Qt::AlignHCenter);
  // The message comes from the core controller and may quote process output (paths, the core's
  // own words): plain text only, shown whole, wrapped anywhere a long path needs it, selectable.
  message_ = new QPlainTextEdit(this);
  message_->setObjectName(QStringLiteral("failureMessage"));
  message_->setReadOnly(true);
  message_->setFrameShape(QFrame::NoFrame);
  message_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  message_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  message_->viewport()->setAutoFillBackground(false);
  message_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  QPalette mp = message_->palette();
  mp.setColor(QPalette::Text, mp.color(QPalette::PlaceholderText));
  message_->setPalette(mp);
  message_->setFixedWidth(520);  // lines wrap at this width
  layout->addWidget(message_, 0, Qt::AlignHCenter);
  auto* row = new QHBoxLayout;
  auto* retry = new QPushButton(QStringLiteral("重试"), this);
  retry->setObjectName(QStringLiteral("retry"));
  retry->setDefault(true);
  auto* logs = new QPushButton(QStringLiteral("查看日志"), this);
  auto* quit = new QPushButton(QStringLiteral("退出"), this);
  row->addStretch();
  row->addWidget(retry);
  row->addWidget(logs);
  row->addWidget(quit);
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  connect(retry, &QPushButton::clicked, this, [&model] { model.Reconnect(); });
  connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
  connect(logs, &QPushButton::clicked, this, [this] {
    if (ShellHooks::Shared().openLogs) ShellHooks::Shared().openLogs(this);
  });
}

void FailedView::SetMessage(const QString& message) {
  message_->setPlainText(message);
  // Each line centred (a plain-text box lays out every line by the document's own option, not by
  // block formats), and the box as tall as the text (up to a third of the window; a longer text
  // scrolls inside it).
  QTextOption option = message_->document()->defaultTextOption();
  option.setAlignment(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  message_->document()->setDefaultTextOption(option);
  FitMessage();
}

QString FailedView::Message() const { return message_->toPlainText(); }

void FailedView::FitMessage() {
  // The lines the text takes at the box's width, counted here: the box lays its text out lazily.
  QFontMetrics fm(message_->font());
  int margin = static_cast<int>(message_->document()->documentMargin());
  qreal width = message_->width() - 2 * message_->frameWidth() - 2 * margin;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  int lines = 0;
  for (const QString& paragraph : message_->toPlainText().split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, message_->font());
    layout.setTextOption(option);
    layout.beginLayout();
    int n = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++n;
    }
    layout.endLayout();
    lines += std::max(1, n);
  }
  int frame = 2 * (message_->frameWidth() + margin) + fm.lineSpacing() / 2 + 4;
  int cap = std::max(fm.lineSpacing() * 3, height() / 3);
  message_->setFixedHeight(std::min(cap, lines * fm.lineSpacing() + frame));
}

void FailedView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitMessage();
}

RootView::RootView(AppModel& model, QWidget* mainView, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QStackedLayout(this)) {
  starting_ = new StartingView(this);
  failed_ = new FailedView(model, this);
  main_ = mainView;
  main_->setParent(this);
  stack_->addWidget(starting_);
  stack_->addWidget(failed_);
  stack_->addWidget(main_);
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Connection) Follow();
    if (p == AppProperty::ShowOnboarding) FollowOnboarding();
  });
  // Toasts float over whichever screen is shown.
  new ToastHost(model_, this);
  Follow();
  FollowOnboarding();
}

QWidget* RootView::Current() const { return stack_->currentWidget(); }

void RootView::Follow() {
  const Connection& c = model_.CurrentConnection();
  switch (c.state) {
    case Connection::State::Starting:
      stack_->setCurrentWidget(starting_);
      break;
    case Connection::State::Ready:
      stack_->setCurrentWidget(main_);
      break;
    case Connection::State::Failed:
      failed_->SetMessage(QString::fromStdString(c.message));
      stack_->setCurrentWidget(failed_);
      break;
  }
}

OnboardingView* RootView::Onboarding() const { return onboarding_; }

void RootView::FollowOnboarding() {
  if (!model_.ShowOnboarding()) {
    if (onboarding_ != nullptr) onboarding_->close();
    return;
  }
  if (onboarding_ != nullptr) return;
  // A fresh sheet at every presentation; closing it by any means clears the model's flag.
  onboarding_ = new OnboardingView(model_, this);
  onboarding_->setAttribute(Qt::WA_DeleteOnClose);
  // The sheet covers the window's content, not the app: the menus (quit included) and the
  // windows it opens itself stay usable while it is up.
  onboarding_->setWindowModality(Qt::NonModal);
  main_->setEnabled(false);
  connect(onboarding_, &QDialog::finished, this, [this] {
    main_->setEnabled(true);
    model_.SetShowOnboarding(false);
  });
  connect(onboarding_, &QObject::destroyed, main_, [main = main_] { main->setEnabled(true); });
  onboarding_->show();
  onboarding_->raise();
  onboarding_->activateWindow();
}

void RootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The model starts once per process; showing the window again finds it started.
  model_.Bootstrap();
}

}  // namespace orvane::app
