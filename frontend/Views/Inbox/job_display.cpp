#include "Views/Inbox/job_display.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// The first n user-perceived characters of the text.
QString FirstGraphemes(const QString& text, int n) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype at = 0;
  while (count < n) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) return text;
    at = next;
    ++count;
  }
  return text.left(at);
}

}  // namespace

QString DisplayTitle(const Job& job) {
  if (job.result && !job.result->title.empty() &&
      (job.state == jobs::State::Done || job.state == jobs::State::Duplicate)) {
    return QString::fromStdString(job.result->title);
  }
  if (!job.title.empty()) return QString::fromStdString(job.title);
  if (!job.url.empty()) {
    QString url = QString::fromStdString(job.url);
    QString host = Fmt::Host(url);
    if (host.isEmpty()) return url;
    return host + QUrl(url).path(QUrl::FullyDecoded);
  }
  if (!job.text.empty()) return FirstGraphemes(QString::fromStdString(job.text), 60);
  return QStringLiteral("新任务");
}

std::optional<JobStep> RunningStep(const Job& job) {
  for (auto it = job.steps.rbegin(); it != job.steps.rend(); ++it) {
    if (it->state == jobs::StepState::Running) return *it;
  }
  return std::nullopt;
}

QString JobSubtitle(const AppModel& model, const Job& job) {
  const auto& s = job.state.Known();
  if (!s) return QString::fromStdString(Labels::JobState(job.state));
  switch (*s) {
    case jobs::State::Queued:
      return QStringLiteral("排队中");
    case jobs::State::Running: {
      auto step = RunningStep(job);
      return (step ? QString::fromStdString(Labels::Step(step->name)) : QStringLiteral("处理中")) +
             QStringLiteral("…");
    }
    case jobs::State::Done: {
      if (!job.result) return QStringLiteral("已收藏");
      QStringList parts;
      parts << QString::fromStdString(model.CategoryName(job.result->category, job.result->categoryName));
      parts << Fmt::Words(job.result->wordCount);
      int64_t tokens = job.tokensIn + job.tokensOut;
      if (tokens > 0) parts << Fmt::Compact(tokens) + QStringLiteral(" tokens");
      return parts.join(QStringLiteral(" · "));
    }
    case jobs::State::Duplicate:
      if (!job.result) return QStringLiteral("已收藏过");
      return QStringLiteral("已收藏过 · #") + QString::number(job.result->seq);
    case jobs::State::Failed:
      return job.error.empty() ? QStringLiteral("失败") : QString::fromStdString(job.error);
    case jobs::State::NeedsDecision:
      if (!job.decision) return QStringLiteral("需要你决定");
      return QString::fromStdString(job.decision->prompt);
    case jobs::State::Cancelled:
    case jobs::State::Interrupted:
      break;
  }
  return QString::fromStdString(Labels::JobState(job.state));
}

std::string StateSymbol(const Term<jobs::State>& state) {
  constexpr const char* kOther = "exclamationmark.arrow.triangle.2.circlepath";
  if (!state.Known()) return kOther;
  switch (*state.Known()) {
    case jobs::State::Running:
      return {};
    case jobs::State::Queued:
      return "clock";
    case jobs::State::Done:
      return "checkmark.circle.fill";
    case jobs::State::Duplicate:
      return "doc.on.doc.fill";
    case jobs::State::Failed:
      return "xmark.octagon.fill";
    case jobs::State::NeedsDecision:
      return "questionmark.bubble.fill";
    case jobs::State::Cancelled:
      return "slash.circle";
    case jobs::State::Interrupted:
      return kOther;
  }
  return kOther;
}

JobStateIcon::JobStateIcon(const Term<jobs::State>& state, QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  symbol_ = new QLabel(this);
  symbol_->setAlignment(Qt::AlignCenter);
  spinner_ = new QProgressBar(this);
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 6);
  box->addWidget(symbol_, 0, Qt::AlignCenter);
  box->addWidget(spinner_, 0, Qt::AlignCenter);
  SetState(state);
}

void JobStateIcon::SetState(const Term<jobs::State>& state) {
  if (drawn_ && state == state_) return;
  drawn_ = true;
  state_ = state;
  std::string symbol = StateSymbol(state);
  spinner_->setVisible(symbol.empty());
  symbol_->setVisible(!symbol.empty());
  QColor color = state == jobs::State::Done            ? Theme::Green()
                 : state == jobs::State::Duplicate     ? Theme::Blue()
                 : state == jobs::State::Failed        ? Theme::Red()
                 : state == jobs::State::NeedsDecision ? Theme::Orange()
                                                       : Theme::Secondary();
  if (!symbol.empty()) symbol_->setPixmap(Theme::SymbolPixmap(symbol, 16, color));
  setAccessibleName(QString::fromStdString(Labels::JobState(state)));
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  // Any width will do: the text is cut to what there is, with an ellipsis.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text) {
  if (text == full_ && !text.isEmpty()) return;
  full_ = text;
  setToolTip(text);
  Elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void ElidedLabel::Elide() {
  QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width()));
  if (shown != text()) setText(shown);
}

JobRow::JobRow(const AppModel& model, const Job& job, QWidget* parent) : QWidget(parent), model_(model) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(10);
  icon_ = new JobStateIcon(job.state, this);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(3);
  title_ = PlainLabel({}, this);
  QFont tf = title_->font();
  tf.setPixelSize(13);
  tf.setWeight(QFont::Medium);
  title_->setFont(tf);
  title_->setWordWrap(true);
  title_->setMaximumHeight(title_->fontMetrics().lineSpacing() * 2 + 2);
  col->addWidget(title_);
  auto* second = new QHBoxLayout;
  second->setSpacing(6);
  // One line: a long error or prompt is cut with an ellipsis, not wrapped.
  subtitle_ = new ElidedLabel(this);
  subtitle_->setFont(Fonts::Caption());
  second->addWidget(subtitle_, 1);
  pill_ = new Pill(QStringLiteral("0 token"), Theme::Green(), {}, this);
  second->addWidget(pill_);
  col->addLayout(second);
  row->addLayout(col, 1);
  auto* age = new RelativeTime(job.createdAt, this);
  age->setFont(Fonts::Caption2());
  QPalette ap = age->palette();
  ap.setColor(QPalette::WindowText, Theme::Tertiary());
  age->setPalette(ap);
  row->addSpacing(4);
  row->addWidget(age, 0, Qt::AlignTop);
  Update(job);
}

void JobRow::Update(const Job& job) {
  icon_->SetState(job.state);
  QString title = DisplayTitle(job);
  if (title_->text() != title) title_->setText(title);
  subtitle_->SetFullText(JobSubtitle(model_, job));
  QColor c = job.state == jobs::State::Failed          ? Theme::Red()
             : job.state == jobs::State::NeedsDecision ? Theme::Orange()
                                                       : Theme::Secondary();
  QPalette pal = subtitle_->palette();
  if (pal.color(QPalette::WindowText) != c) {
    pal.setColor(QPalette::WindowText, c);
    subtitle_->setPalette(pal);
  }
  pill_->setVisible(job.state == jobs::State::Done && job.tokensIn + job.tokensOut == 0);
}

QString JobRow::Subtitle() const { return subtitle_->FullText(); }
bool JobRow::ZeroTokenPill() const { return !pill_->isHidden(); }

}  // namespace orvane::app
