/*
 * Builds the assistant screen: the list of conversations beside a pane with the transcript and the
 * input field. The state lives in ChatModel: widgets pass the user's actions to it and redraw when
 * its Changed signal names a property they show. Turns, and the segments within a turn, are
 * matched to existing views by id from the front, so a growing answer updates its views in place.
 * Flags mark the moments when a widget is being set from the model, so that such a change is not
 * taken for the user's input.
 */
#include "Views/Assistant/assistant_view.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimerEvent>
#include <QToolButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Assistant/assistant_text.h"
#include "Views/components.h"
#include "Views/composer.h"
#include "Views/flow_layout.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::app {
namespace {

constexpr int kColumnWidth = 780;
constexpr int kFollowSlack = 120;  // points from the end within which the transcript follows
constexpr int kResultLines = 12;

// The alpha argument is a fraction from 0 to 1 and stands in for the colour's own alpha, which is
// not read.
QString Rgba(const QColor& c, double alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// A size in the platform's points, where the body text is 13: scaled to the application font so
// the screen keeps its proportions at any base size.
constexpr double kBodyPoints = 13;
// With an application font of 10 points, size 26 gives 10 * 26 / 13 = 20. The application font has
// to be sized in points, since Qt reports -1 for one sized in pixels.
QFont SystemFont(double size, QFont::Weight weight = QFont::Normal) {
  QFont f = QApplication::font();
  f.setPointSizeF(f.pointSizeF() * size / kBodyPoints);
  f.setWeight(weight);
  return f;
}

QLabel* Glyph(const QString& glyph, double size, const QColor& color, QWidget* parent = nullptr) {
  auto* l = PlainLabel(glyph, parent);
  l->setFont(SystemFont(size));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
  return l;
}

// Replaces the label's whole style sheet, so it suits only labels whose sheet holds nothing but
// the colour. HexArgb keeps the alpha, which the plain colour name would drop.
void Dim(QLabel* l, const QColor& color) {
  l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

bool Blank(const std::string& s) { return textutil::TrimSpace(s).empty(); }

// A column at most 780 points wide, centred in whatever width it is given.
QWidget* Centred(QWidget* inner, const QMargins& padding) {
  // The outer widget has no parent yet; the caller hands it to a layout or scroll area, which then
  // owns it. The inner widget becomes its child through the row.
  auto* outer = new QWidget;
  auto* row = new QHBoxLayout(outer);
  row->setContentsMargins(padding);
  row->addStretch(0);
  // The inner widget has the only stretch, so it takes all the width up to this limit, and what is
  // left goes to the two sides. In a width of 1000 with 28 on each side, 944 remain: 780 for the
  // column and about 82 on either side.
  inner->setMaximumWidth(kColumnWidth);
  row->addWidget(inner, 1);
  row->addStretch(0);
  return outer;
}

}  // namespace

// ---- spinner ----

Spinner::Spinner(int size, QWidget* parent) : QLabel(parent) {
  setFont(SystemFont(size));
  setText(QStringLiteral("◐"));
  Dim(this, Theme::Secondary());
}

void Spinner::showEvent(QShowEvent* event) {
  // The timer runs only while the spinner is shown. A second show event must not start another
  // one, as only the last id would be kept and could be stopped.
  if (timer_ == 0) timer_ = startTimer(100);
  QLabel::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
  if (timer_ != 0) killTimer(timer_);
  // Zero is the mark for "not running"; without the reset the next show would start no timer and
  // the spinner would stand still.
  timer_ = 0;
  QLabel::hideEvent(event);
}

void Spinner::timerEvent(QTimerEvent* event) {
  // Timers of the base class arrive here too and have to be passed on.
  if (event->timerId() != timer_) return QLabel::timerEvent(event);
  static const QString kFrames[] = {QStringLiteral("◐"), QStringLiteral("◓"), QStringLiteral("◑"),
                                    QStringLiteral("◒")};
  // Four frames at 100 ms make one turn in 400 ms. The frame survives hiding, so the spinner
  // resumes where it stopped.
  frame_ = (frame_ + 1) % 4;
  setText(kFrames[frame_]);
}

// ---- answer text ----

AssistantText::AssistantText(const std::string& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
  // With this off, a click emits linkActivated instead of opening the address, so each link passes
  // through TurnView's handler and RouteLink.
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::TextBrowserInteraction);
  setAlignment(Qt::AlignLeading | Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  SetText(text);
}

void AssistantText::SetText(const std::string& text) {
  // Setting equal text again would lay it out anew and drop the user's selection. The second test
  // lets the constructor's call through when the text is empty, since text_ is equal then but
  // nothing has been rendered.
  if (text == text_ && !this->text().isEmpty()) return;
  text_ = text;
  setText(Render(text));
}

QString AssistantText::Render(const std::string& text) {
  // Line spacing of 4 points over the body font.
  return QStringLiteral("<div style=\"line-height:130%\">") + Q(AssistantHTML(text)) +
         QStringLiteral("</div>");
}

// ---- tool run ----

ToolRunView::ToolRunView(const ToolRun& run, QWidget* parent) : QFrame(parent), run_(run) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);

  header_ = new QPushButton(this);
  header_->setFlat(true);
  header_->setCursor(Qt::PointingHandCursor);
  header_->setObjectName(QStringLiteral("toolHeader"));
  // The object name in the selector keeps the background and border off the labels placed inside
  // the button.
  header_->setStyleSheet(
      QStringLiteral("QPushButton#toolHeader { background: %1; border: none; border-radius: 8px; "
                     "text-align: left; }")
          .arg(Rgba(palette().color(QPalette::WindowText), 0.05)));
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(10, 6, 10, 6);
  row->setSpacing(8);
  auto* markBox = new QWidget(header_);
  markBox->setFixedWidth(16);
  // Shows either the spinner or the mark in the same 16 pixels. Switching to the mark hides the
  // spinner, which stops its timer.
  marks_ = new QStackedLayout(markBox);
  spinner_ = new Spinner(10, markBox);
  mark_ = PlainLabel({}, markBox);
  marks_->addWidget(spinner_);
  marks_->addWidget(mark_);
  label_ = PlainLabel({}, header_);
  label_->setFont(SystemFont(12, QFont::Medium));
  argsLine_ = PlainLabel({}, header_);
  argsLine_->setFont(Fonts::Mono(QApplication::font().pointSizeF() * 11 / kBodyPoints));
  Dim(argsLine_, Theme::Secondary());
  // With its width hint ignored, a long argument string cannot widen the row; it takes what the
  // other labels leave.
  argsLine_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  chevron_ = Glyph(QStringLiteral("›"), 9, Theme::Tertiary(), header_);
  chevron_->setFont(SystemFont(11, QFont::DemiBold));
  row->addWidget(markBox);
  row->addWidget(label_);
  row->addWidget(argsLine_, 1);
  row->addWidget(chevron_);
  for (QWidget* w : {static_cast<QWidget*>(markBox), static_cast<QWidget*>(label_),
                     static_cast<QWidget*>(argsLine_), static_cast<QWidget*>(chevron_)}) {
    // The labels cover the button, so clicks must fall through them or the row could be opened
    // only at its edges.
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The button has no text of its own, and its size hint does not account for the labels laid out
  // inside it.
  header_->setMinimumHeight(28);
  connect(header_, &QPushButton::clicked, this, &ToolRunView::Toggle);
  col->addWidget(header_);

  // The details hold two pairs of caption and text, arguments and result. All four exist from the
  // start, and Update shows or hides each pair.
  details_ = new QWidget(this);
  auto* d = new QVBoxLayout(details_);
  d->setContentsMargins(10, 0, 10, 0);
  d->setSpacing(6);
  auto caption = [&](const QString& text) {
    auto* l = PlainLabel(text, details_);
    l->setFont(Fonts::Caption2());
    Dim(l, Theme::Tertiary());
    return l;
  };
  // The text wraps and can be selected, so arguments and results can be copied in full width,
  // unlike the elided line in the header.
  auto mono = [&] {
    auto* l = PlainLabel({}, details_);
    l->setFont(Fonts::Mono(QApplication::font().pointSizeF() * 11 / kBodyPoints));
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
  };
  argsCaption_ = caption(QStringLiteral("参数"));
  args_ = mono();
  resultCaption_ = caption(QStringLiteral("结果"));
  result_ = mono();
  for (QWidget* w : {static_cast<QWidget*>(argsCaption_), static_cast<QWidget*>(args_),
                     static_cast<QWidget*>(resultCaption_), static_cast<QWidget*>(result_)}) {
    d->addWidget(w);
  }
  col->addWidget(details_);
  // Has to come last, because it touches every widget made above.
  Update();
}

void ToolRunView::SetRun(const ToolRun& run) {
  // An answer that grows calls this for runs that have not changed; equal ones are left alone,
  // which also keeps a selection in the details.
  if (run == run_) return;
  run_ = run;
  Update();
}

void ToolRunView::Toggle() {
  expanded_ = !expanded_;
  Update();
}

QString ToolRunView::StateMark() const {
  switch (run_.state) {
    case ToolRun::State::Running:
      return QStringLiteral("running");
    case ToolRun::State::Ok:
      return QStringLiteral("ok");
    case ToolRun::State::Failed:
      return QStringLiteral("failed");
  }
  return {};
}

QString ToolRunView::Label() const { return label_->text(); }
// isHidden tells whether the line itself was hidden, not whether it is on screen, so the result is
// right even before the window is shown.
QString ToolRunView::ArgsLine() const { return argsLine_->isHidden() ? QString() : argsLine_->text(); }

// Derives the whole look from run_ and expanded_ and keeps no other state, so any change to either
// must be followed by a call to it.
void ToolRunView::Update() {
  if (run_.state == ToolRun::State::Running) {
    marks_->setCurrentWidget(spinner_);
  } else {
    bool ok = run_.state == ToolRun::State::Ok;
    mark_->setText(Theme::Glyph(ok ? "checkmark.circle.fill" : "xmark.circle.fill"));
    Dim(mark_, ok ? Theme::Green() : Theme::Red());
    marks_->setCurrentWidget(mark_);
  }
  label_->setText(Q(Labels::Tool(run_.name)));
  QString args = Q(run_.args);
  argsLine_->setVisible(!args.isEmpty());
  // Elided at a fixed 420 pixels, whatever the width of the row; the tooltip and the details carry
  // the full text.
  argsLine_->setText(argsLine_->fontMetrics().elidedText(args, Qt::ElideRight, 420));
  argsLine_->setToolTip(args);
  // The chevron points down while the row is open.
  chevron_->setText(expanded_ ? QStringLiteral("⌄") : QStringLiteral("›"));

  bool hasArgs = !run_.args.empty(), hasResult = !run_.result.empty();
  argsCaption_->setVisible(hasArgs);
  args_->setVisible(hasArgs);
  args_->setText(args);
  resultCaption_->setVisible(hasResult);
  result_->setVisible(hasResult);
  // At most twelve lines of the result are shown.
  QStringList lines = Q(run_.result).split(u'\n');
  // A result of 15 lines shows its first 12, and nothing marks that lines were left out.
  if (lines.size() > kResultLines) lines = lines.mid(0, kResultLines);
  result_->setText(lines.join(u'\n'));
  // With neither arguments nor a result the details stay closed even when expanded_ is set. They
  // appear by themselves once a later SetRun brings something to show.
  details_->setVisible(expanded_ && (hasArgs || hasResult));
}

// ---- one turn ----

TurnView::TurnView(const ChatTurn& turn, std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent), turn_(turn), onRetry_(std::move(onRetry)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);

  bubbleRow_ = new QWidget(this);
  auto* br = new QHBoxLayout(bubbleRow_);
  br->setContentsMargins(0, 0, 0, 0);
  // A fixed gap on the left keeps even a long message from filling the row, so it still reads as
  // coming from the right.
  br->addSpacing(80);
  br->addStretch(1);
  bubble_ = PlainLabel({}, bubbleRow_);
  bubble_->setWordWrap(true);
  bubble_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bubble_->setObjectName(QStringLiteral("userBubble"));
  bubble_->setStyleSheet(
      QStringLiteral("QLabel#userBubble { background: %1; border-radius: 14px; padding: 9px 14px; }")
          .arg(Rgba(Theme::Accent(), 0.14)));
  br->addWidget(bubble_, 0, Qt::AlignRight);
  col->addWidget(bubbleRow_);

  auto* answerRow = new QWidget(this);
  auto* ar = new QHBoxLayout(answerRow);
  ar->setContentsMargins(0, 0, 0, 0);
  ar->setSpacing(10);
  auto* avatar = Glyph(Theme::Glyph("sparkles"), 13, Theme::Accent(), answerRow);
  avatar->setObjectName(QStringLiteral("avatar"));
  avatar->setFixedSize(24, 24);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setStyleSheet(QStringLiteral("QLabel#avatar { color: %1; background: %2; border-radius: 12px; }")
                            .arg(Theme::Accent().name(), Rgba(Theme::Accent(), 0.12)));
  ar->addWidget(avatar, 0, Qt::AlignTop);
  auto* answer = new QWidget(answerRow);
  answer_ = new QVBoxLayout(answer);
  answer_->setContentsMargins(0, 0, 0, 0);
  answer_->setSpacing(10);
  ar->addWidget(answer, 1);
  col->addWidget(answerRow);

  thinking_ = new QWidget(answer);
  auto* tr = new QHBoxLayout(thinking_);
  tr->setContentsMargins(0, 0, 0, 0);
  tr->setSpacing(6);
  tr->addWidget(new Spinner(11, thinking_));
  auto* thinkingText = PlainLabel(QStringLiteral("思考中…"), thinking_);
  thinkingText->setFont(Fonts::Callout());
  Dim(thinkingText, Theme::Secondary());
  tr->addWidget(thinkingText);
  tr->addStretch(1);
  // The answer's layout ends with the thinking row, the error row and the usage line, in this
  // order. Update inserts segments at their own index and so always in front of these three.
  answer_->addWidget(thinking_);

  errorRow_ = new QWidget(answer);
  auto* er = new QHBoxLayout(errorRow_);
  er->setContentsMargins(0, 0, 0, 0);
  er->setSpacing(10);
  error_ = PlainLabel({}, errorRow_);
  error_->setFont(Fonts::Callout());
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Dim(error_, Theme::Red());
  er->addWidget(error_, 1);
  // Without a retry function there is no button at all, and an error is shown as text only.
  if (onRetry_) {
    retry_ = new QPushButton(QStringLiteral("重试"), errorRow_);
    connect(retry_, &QPushButton::clicked, this, [this] {
      if (onRetry_) onRetry_();
    });
    er->addWidget(retry_);
  }
  answer_->addWidget(errorRow_);

  usage_ = PlainLabel({}, answer);
  usage_->setFont(Fonts::Caption2());
  Dim(usage_, Theme::Tertiary());
  answer_->addWidget(usage_);
  Update();
}

void TurnView::SetTurn(const ChatTurn& turn) {
  if (turn == turn_) return;
  turn_ = turn;
  Update();
}

// A prompt count below 1 is taken as not reported, so only the output is named: 0 in and 300 out
// gives the short form.
QString TurnView::UsageText(const TokenUsage& u) {
  if (u.promptTokens >= 1) {
    return Fmt::Number(u.promptTokens) + QStringLiteral(" 入 · ") + Fmt::Number(u.completionTokens) +
           QStringLiteral(" 出 tokens");
  }
  return Fmt::Number(u.completionTokens) + QStringLiteral(" tokens 输出");
}

QList<QWidget*> TurnView::SegmentViews() const {
  QList<QWidget*> out;
  for (const auto& [id, w] : segments_) out.push_back(w);
  return out;
}

// Brings every part in line with turn_. It serves both the first build and each later change, so
// it must work with no segment views as well as with outdated ones.
void TurnView::Update() {
  bubbleRow_->setVisible(!turn_.user.empty());
  bubble_->setText(Q(turn_.user));

  // Segments only grow at the end or change in place while an answer streams, so the views
  // that still match are kept (an open tool row stays open).
  size_t keep = 0;
  // Compares ids from the front and stops at the first difference. With views a, b, c and segments
  // a, x, keep is 1: c and b are deleted, a is updated and x is built at index 1.
  while (keep < segments_.size() && keep < turn_.segments.size() &&
         segments_[keep].first == turn_.segments[keep].ID()) {
    ++keep;
  }
  while (segments_.size() > keep) {
    // Deleting the widget also takes it out of the layout, so indices in the layout and in
    // segments_ stay equal.
    delete segments_.back().second;
    segments_.pop_back();
  }
  for (size_t i = 0; i < turn_.segments.size(); ++i) {
    const ChatSegment& s = turn_.segments[i];
    if (i < keep) {
      // The casts rest on equal ids meaning equal kinds; an id shared by a text and a tool run
      // would send one to the wrong class.
      if (s.kind == ChatSegment::Kind::Text)
        static_cast<AssistantText*>(segments_[i].second)->SetText(s.text);
      else
        static_cast<ToolRunView*>(segments_[i].second)->SetRun(s.run);
      continue;
    }
    QWidget* w = nullptr;
    if (s.kind == ChatSegment::Kind::Text) {
      auto* text = new AssistantText(s.text);
      // The handler is read at the click, not copied here: the constructor already builds segments
      // through Update, before ChatPane has had a chance to set it.
      connect(text, &QLabel::linkActivated, this, [this](const QString& link) {
        if (onLink_) onLink_(link);
      });
      w = text;
    } else {
      w = new ToolRunView(s.run);
    }
    // The view is made without a parent; inserting it gives it to the answer widget, which then
    // owns it.
    answer_->insertWidget(static_cast<int>(i), w);
    segments_.emplace_back(s.ID(), w);
  }

  // Covers only the wait for the first segment; after that the text or the tool row shows the
  // progress itself.
  thinking_->setVisible(turn_.streaming && turn_.segments.empty());
  errorRow_->setVisible(turn_.error.has_value());
  error_->setText(Theme::Glyph("exclamationmark.triangle.fill") + u' ' + Q(turn_.error.value_or("")));
  // Usage waits for the end of the stream and is left out when both counts are zero.
  bool showUsage =
      turn_.usage && !turn_.streaming && turn_.usage->promptTokens + turn_.usage->completionTokens >= 1;
  usage_->setVisible(showUsage);
  usage_->setText(showUsage ? UsageText(*turn_.usage) : QString());
}

// ---- following the end ----

TrackBottom::TrackBottom(QScrollArea* area, ChatModel& chat) : QObject(area), area_(area), chat_(&chat) {
  QScrollBar* bar = area->verticalScrollBar();
  // The user's scrolling decides whether new content pulls the view along.
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    // With a maximum of 1000, any value from 880 up counts as being at the end. If all content
    // fits, the maximum is 0 and the view always follows.
    if (chat_) chat_->SetPinnedToBottom(value >= bar->maximum() - kFollowSlack);
  });
  // Content that grew while the view follows: the end stays in view.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    // Growing content moves the maximum but not the value, so the stored pin still tells where the
    // reader stood before the growth. Measuring the distance here instead would unpin the view
    // whenever more than 120 were added at once.
    if (chat_ && chat_->PinnedToBottom()) ScrollToEnd();
  });
}

void TrackBottom::ScrollToEnd() {
  QScrollBar* bar = area_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

// ---- links ----

LinkRoute RouteLink(const QString& link) {
  // The scheme as written: "ORVANE:" is not the app's own address.
  qsizetype colon = link.indexOf(u':');
  // Taken from the text because QUrl turns schemes into lower case, which would hide the
  // difference. Without a colon the scheme is empty and no article matches.
  QString scheme = colon < 0 ? QString() : link.left(colon);
  QUrl url(link);
  if (scheme == QStringLiteral("orvane") && url.host() == QStringLiteral("article")) {
    QUrlQuery query(url);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
      if (name != QStringLiteral("id")) continue;
      if (value.isEmpty()) break;
      return {LinkRoute::Kind::Article, value.toStdString()};
    }
  }
  if (ExternalLinkAllowed(link)) return {LinkRoute::Kind::External, {}};
  return {};
}

// ---- conversation list ----

ConversationList::ConversationList(AppModel& app, QWidget* parent)
    : QWidget(parent), app_(app), chat_(ChatModel::Of(app)) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);

  empty_ = new QWidget(this);
  auto* ec = new QVBoxLayout(empty_);
  ec->setSpacing(6);
  ec->addStretch(1);
  auto* symbol = Glyph(Theme::Glyph("bubble.left"), 28, Theme::Tertiary(), empty_);
  symbol->setAlignment(Qt::AlignCenter);
  auto* none = PlainLabel(QStringLiteral("还没有对话"), empty_);
  none->setFont(Fonts::Callout());
  none->setAlignment(Qt::AlignCenter);
  Dim(none, Theme::Secondary());
  ec->addWidget(symbol);
  ec->addWidget(none);
  ec->addStretch(1);
  stack_->addWidget(empty_);

  // The second page of the stack; Rebuild switches between it and the empty notice.
  list_ = new QListWidget(this);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  stack_->addWidget(list_);
  connect(list_, &QListWidget::customContextMenuRequested, this, &ConversationList::ContextMenu);
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // Selecting a row opens it; the selection following the model is not a choice of the user.
    if (following_ || item == nullptr) return;
    // The id travels in the item's user data, so a row can be opened without relying on its
    // position in the model's list.
    chat_.Open(item->data(Qt::UserRole).toString().toStdString());
  });

  // One dialog is built here and used for every rename; renaming_ holds the conversation it is
  // open for and is empty otherwise.
  renameDialog_ = new QDialog(this);
  renameDialog_->setWindowTitle(QStringLiteral("重命名对话"));
  auto* dc = new QVBoxLayout(renameDialog_);
  auto* heading = PlainLabel(QStringLiteral("重命名对话"), renameDialog_);
  heading->setFont(Fonts::Headline());
  renameField_ = new QLineEdit(renameDialog_);
  renameField_->setPlaceholderText(QStringLiteral("标题"));
  auto* buttons = new QDialogButtonBox(renameDialog_);
  QPushButton* ok = buttons->addButton(QStringLiteral("好"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  dc->addWidget(heading);
  dc->addWidget(renameField_);
  dc->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &ConversationList::ConfirmRename);
  connect(buttons, &QDialogButtonBox::rejected, this, &ConversationList::CancelRename);
  // Closed any other way: nothing is renamed.
  connect(renameDialog_, &QDialog::finished, this, [this] { renaming_.reset(); });

  // A change of the list rebuilds all rows, while a change of the current conversation only moves
  // the selection.
  connect(&chat_, &ChatModel::Changed, this, [this](ChatModel::Property p) {
    if (p == ChatModel::Property::Conversations) Rebuild();
    if (p == ChatModel::Property::CurrentID) FollowSelection();
  });
  // The signal reports only later changes, so the rows for what the model already holds are made
  // here.
  Rebuild();
}

void ConversationList::Rebuild() {
  // Clearing and filling the list can change its current item, and without the flag that would
  // open a conversation nobody chose.
  following_ = true;
  list_->clear();
  // Read once, so all rows state their age against the same moment.
  int64_t now = QDateTime::currentSecsSinceEpoch();
  for (const Conversation& c : chat_.Conversations()) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, Q(c.id));
    auto* row = new QWidget;
    auto* rc = new QVBoxLayout(row);
    rc->setContentsMargins(8, 2 + 4, 8, 2 + 4);
    rc->setSpacing(2);
    auto* title = PlainLabel(c.title.empty() ? QStringLiteral("新对话") : Q(c.title), row);
    // RowTitles and RowTimes find the labels by these object names; a rename here has to be made
    // there too.
    title->setObjectName(QStringLiteral("title"));
    title->setFont(SystemFont(13));
    title->setWordWrap(true);
    // At most two lines.
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    auto* time = PlainLabel(Fmt::Relative(c.updatedAt, now), row);
    time->setObjectName(QStringLiteral("time"));
    time->setFont(Fonts::Caption2());
    Dim(time, Theme::Tertiary());
    rc->addWidget(title);
    rc->addWidget(time);
    // Clicks must reach the list beneath the row, otherwise they would neither select the item nor
    // open its menu.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The list does not ask the row widget for its size, so the height is handed to the item. The
    // width of 0 leaves the row to follow the list.
    item->setSizeHint(QSize(0, row->sizeHint().height()));
    list_->setItemWidget(item, row);
  }
  stack_->setCurrentWidget(chat_.Conversations().empty() ? empty_ : static_cast<QWidget*>(list_));
  following_ = false;
  // The new items carry no selection, so it is set again from the model. The flag is cleared
  // before this call because FollowSelection sets and clears it itself.
  FollowSelection();
}

// Selects the row of the model's current conversation without opening it again. If there is none,
// or it has no row yet, nothing stays selected.
void ConversationList::FollowSelection() {
  following_ = true;
  QListWidgetItem* current = nullptr;
  if (const auto& id = chat_.CurrentID()) {
    for (int i = 0; i < list_->count(); ++i) {
      if (list_->item(i)->data(Qt::UserRole).toString().toStdString() == *id) current = list_->item(i);
    }
  }
  if (current != nullptr) {
    list_->setCurrentItem(current);
  } else {
    // Current item and selection are separate in Qt, so both are cleared.
    list_->setCurrentItem(nullptr);
    list_->clearSelection();
  }
  following_ = false;
}

// The position is relative to the viewport, as itemAt expects. A click below the last row finds no
// item and shows no menu.
void ConversationList::ContextMenu(const QPoint& at) {
  QListWidgetItem* item = list_->itemAt(at);
  if (item == nullptr) return;
  std::string id = item->data(Qt::UserRole).toString().toStdString();
  // A copy, not a pointer: the menu runs its own event loop, in which the model may change and the
  // list be rebuilt before an entry is chosen.
  std::optional<Conversation> conv;
  for (const Conversation& c : chat_.Conversations()) {
    if (c.id == id) conv = c;
  }
  if (!conv) return;
  QMenu menu(this);
  menu.addAction(QStringLiteral("重命名…"), this, [this, c = *conv] { StartRename(c); });
  menu.addAction(QStringLiteral("删除"), this, [this, c = *conv] { Remove(c); });
  menu.exec(list_->viewport()->mapToGlobal(at));
}

void ConversationList::StartRename(const Conversation& c) {
  renameField_->setText(Q(c.title));
  renaming_ = c;
  // Returns at once; the answer arrives later through ConfirmRename or CancelRename, which is why
  // renaming_ has to hold the conversation until then.
  renameDialog_->open();
}

void ConversationList::ConfirmRename() {
  // The id is read before renaming_ is emptied. The title is passed on as typed, without trimming.
  if (renaming_) chat_.Rename(renaming_->id, renameField_->text().toStdString());
  renaming_.reset();
  renameDialog_->hide();
}

void ConversationList::CancelRename() {
  renaming_.reset();
  renameDialog_->hide();
}

// No row is taken out here; the list changes when the model reports its conversations anew.
void ConversationList::Remove(const Conversation& c) { chat_.Delete(c.id); }

QStringList ConversationList::RowTitles() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) {
    // Reads what the row widgets show rather than the model, so an untitled conversation appears
    // with its substitute title.
    if (auto* w = list_->itemWidget(list_->item(i)))
      out << w->findChild<QLabel*>(QStringLiteral("title"))->text();
  }
  return out;
}

QStringList ConversationList::RowTimes() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) {
    if (auto* w = list_->itemWidget(list_->item(i)))
      out << w->findChild<QLabel*>(QStringLiteral("time"))->text();
  }
  return out;
}

// ---- chat pane ----

ChatPane::ChatPane(AppModel& app, QStringList suggestions, QWidget* parent)
    : QWidget(parent), app_(app), chat_(ChatModel::Of(app)) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  // Two pages: a notice for when no model is set up, and the chat itself. Update chooses between
  // them.
  placeholder_ = MakePlaceholder();
  stack_->addWidget(placeholder_);

  chatArea_ = new QWidget(this);
  auto* col = new QVBoxLayout(chatArea_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  scroll_ = new QScrollArea(chatArea_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget;
  column_ = new QVBoxLayout(column);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(22);
  welcome_ = MakeWelcome(suggestions);
  column_->addWidget(welcome_);
  // A thin strip that stays behind the last turn. SyncTurns inserts new turns at its index, so
  // they land between the welcome block and this strip in the order of the model.
  bottom_ = new QWidget(column);
  bottom_->setObjectName(QStringLiteral("bottom"));
  bottom_->setFixedHeight(1);
  column_->addWidget(bottom_);
  column_->addStretch(1);
  QWidget* centred = Centred(column, QMargins(28, 20, 28, 8));
  scroll_->setWidget(centred);
  col->addWidget(scroll_, 1);
  // Creates composer_, send_ and stop_, so it has to run before the SyncDraft and UpdateButtons
  // calls at the end of the constructor.
  col->addWidget(MakeComposer());
  stack_->addWidget(chatArea_);
  track_ = new TrackBottom(scroll_, chat_);

  connect(&chat_, &ChatModel::Changed, this, [this](ChatModel::Property p) {
    switch (p) {
      case ChatModel::Property::Turns:
        SyncTurns();
        break;
      // The turns may be unchanged, but the welcome block depends on this property as well.
      case ChatModel::Property::LoadingHistory:
        SyncTurns();
        break;
      case ChatModel::Property::Draft:
        SyncDraft();
        break;
      case ChatModel::Property::Streaming:
        UpdateButtons();
        break;
      case ChatModel::Property::Tick:
        // A reader who has scrolled up is left where they are.
        if (chat_.PinnedToBottom()) track_->ScrollToEnd();
        break;
      default:
        break;
    }
  });
  // Model settings can change while the screen is open, and the pane then swaps pages without
  // being rebuilt.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Info) Update();
  });
  // Brings the new widgets in line with the model, which may already hold turns and a draft.
  SyncTurns();
  SyncDraft();
  UpdateButtons();
  Update();
}

QWidget* ChatPane::MakePlaceholder() {
  auto* w = new QWidget(this);
  auto* outer = new QHBoxLayout(w);
  outer->addStretch(1);
  // A narrow centred column: the wrapped description gets the height its lines need.
  auto* inner = new QWidget(w);
  inner->setMaximumWidth(440);
  outer->addWidget(inner, 1);
  outer->addStretch(1);
  auto* col = new QVBoxLayout(inner);
  col->setSpacing(10);
  col->addStretch(1);
  auto* emblem = Glyph(Theme::Glyph("sparkles"), 34, Theme::Secondary(), inner);
  emblem->setAlignment(Qt::AlignCenter);
  auto* title = PlainLabel(QStringLiteral("还没有配置助手模型"), inner);
  title->setFont(Fonts::Title2());
  title->setAlignment(Qt::AlignCenter);
  auto* text = PlainLabel(QStringLiteral("助手用来回答关于笔记库的问题、帮你整理文章。收藏、搜索、体检这些固"
                                         "定流程不需要它，也不会消耗 token。"),
                          inner);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  Dim(text, Theme::Secondary());
  auto* go = new QPushButton(QStringLiteral("去设置模型"), inner);
  go->setObjectName(QStringLiteral("openSettings"));
  // Opens the settings directly on the tab for models.
  connect(go, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(SettingsTab::Models); });
  col->addWidget(emblem);
  col->addWidget(title);
  col->addWidget(text);
  col->addWidget(go, 0, Qt::AlignHCenter);
  col->addStretch(1);
  return w;
}

QWidget* ChatPane::MakeWelcome(const QStringList& suggestions) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 30, 0, 0);
  col->setSpacing(14);
  col->addWidget(Glyph(Theme::Glyph("sparkles"), 28, Theme::Accent(), w));
  auto* title = PlainLabel(QStringLiteral("问问你的笔记库"), w);
  QFont tf = Fonts::Title2();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  col->addWidget(title);
  auto* text = PlainLabel(QStringLiteral("我可以搜索、阅读、统计你收藏的文章，也能帮你收藏链接、改分类、体检"
                                         "笔记库。固定流程我会直接调用工具，"
                                         "不会把整篇文章塞进对话里。"),
                          w);
  text->setWordWrap(true);
  Dim(text, Theme::Secondary());
  col->addWidget(text);
  auto* chips = new QWidget(w);
  auto* flow = new FlowLayout(8, chips);
  flow->setContentsMargins(0, 0, 0, 0);
  for (const QString& s : suggestions) {
    auto* chip = new QPushButton(s, chips);
    chip->setFlat(true);
    chip->setFont(Fonts::Callout());
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; border: none; border-radius: 14px; padding: 7px 12px; }")
            .arg(Rgba(palette().color(QPalette::WindowText), 0.06)));
    // A chip only fills the field; the user still sends it.
    connect(chip, &QPushButton::clicked, this, [this, s] { chat_.SetDraft(s.toStdString()); });
    flow->addWidget(chip);
    chips_.push_back(chip);
  }
  col->addWidget(chips);
  return w;
}

QWidget* ChatPane::MakeComposer() {
  auto* bar = new QFrame(chatArea_);
  bar->setObjectName(QStringLiteral("composerBar"));
  bar->setAutoFillBackground(true);
  bar->setBackgroundRole(QPalette::Window);
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  composer_ = new ComposerField(
      {.placeholder = QStringLiteral("问点什么，或贴一个链接让我收藏…（回车发送，Shift+回车换行）"),
       .minHeight = 44,
       .maxHeight = 150,
       .onSubmit = [this] { chat_.Send(); }},
      inner);
  connect(composer_, &QPlainTextEdit::textChanged, this, [this] {
    // Set while SyncDraft writes the field. Passing that text back to the model would send the
    // same draft round again.
    if (syncingDraft_) return;
    // Held during SetDraft so that the model's Draft signal does not make SyncDraft rewrite the
    // field under the user's cursor.
    syncingDraft_ = true;
    chat_.SetDraft(composer_->toPlainText().toStdString());
    syncingDraft_ = false;
    UpdateButtons();
  });
  auto button = [&](const QString& glyph, const QString& tip) {
    auto* b = new QToolButton(inner);
    b->setText(glyph);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFont(SystemFont(28));
    b->setCursor(Qt::PointingHandCursor);
    return b;
  };
  // Send and stop share one place in the row; UpdateButtons shows exactly one of them.
  send_ = button(QStringLiteral("⬆"), {});
  send_->setObjectName(QStringLiteral("send"));
  stop_ = button(QStringLiteral("■"), QStringLiteral("停止生成"));
  stop_->setObjectName(QStringLiteral("stop"));
  stop_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Accent().name()));
  connect(send_, &QToolButton::clicked, this, [this] { chat_.Send(); });
  connect(stop_, &QToolButton::clicked, this, [this] { chat_.Stop(); });
  row->addWidget(composer_, 1, Qt::AlignBottom);
  row->addWidget(send_, 0, Qt::AlignBottom);
  row->addWidget(stop_, 0, Qt::AlignBottom);
  col->addLayout(row);
  auto* outer = new QVBoxLayout(bar);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(Centred(inner, QMargins(28, 12, 28, 12)));
  return bar;
}

QList<TurnView*> ChatPane::TurnViews() const {
  return QList<TurnView*>(turnViews_.begin(), turnViews_.end());
}

// Every link in an answer ends here. Article links stay inside the app, allowed external ones are
// passed on as written, and the rest do nothing.
void ChatPane::OpenLink(const QString& link) {
  LinkRoute route = RouteLink(link);
  switch (route.kind) {
    case LinkRoute::Kind::Article:
      app_.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      app_.SetOpenArticle(route.articleID);
      break;
    case LinkRoute::Kind::External:
      OpenExternally(link);
      break;
    case LinkRoute::Kind::Dropped:
      break;
  }
}

// Only a known state without a ready agent brings up the notice, so the chat does not flicker away
// at the start.
void ChatPane::Update() {
  const auto& info = app_.Info();
  // Before the core has said anything the chat is offered; a send then fails on its turn.
  bool noModel = info && !info->agentReady;
  stack_->setCurrentWidget(noModel ? placeholder_ : chatArea_);
}

void ChatPane::SyncTurns() {
  const std::vector<ChatTurn>& turns = chat_.Turns();
  // Hidden while history loads as well, or the greeting would flash up before the turns of an
  // opened conversation arrive.
  welcome_->setVisible(turns.empty() && !chat_.LoadingHistory());
  // Views are kept by turn id: a streaming answer redraws only its own turn.
  size_t keep = 0;
  while (keep < turnViews_.size() && keep < turns.size() && turnViews_[keep]->Turn().id == turns[keep].id)
    ++keep;
  // Views past the first differing id are removed from the end. Switching to a conversation with
  // other turn ids therefore removes them all.
  while (turnViews_.size() > keep) {
    delete turnViews_.back();
    turnViews_.pop_back();
  }
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i < keep) {
      turnViews_[i]->SetTurn(turns[i]);
      continue;
    }
    // The closure keeps the id instead of a reference into the vector, which may have moved or
    // changed by the time retry is pressed.
    std::string id = turns[i].id;
    auto* view = new TurnView(turns[i], [this, id] {
      // Only the last turn, failed, and only while nothing streams.
      const auto& all = chat_.Turns();
      // The button may belong to a turn that has since been followed by others, so the conditions
      // are tested on the model at the moment of the click.
      if (all.empty() || all.back().id != id || !all.back().error || chat_.Streaming()) return;
      chat_.Retry();
    });
    // Set after construction; segments the constructor has already built still reach it, because
    // they look the handler up when clicked.
    view->SetLinkHandler([this](const QString& link) { OpenLink(link); });
    // After the greeting, before the bottom anchor.
    column_->insertWidget(column_->indexOf(bottom_), view);
    turnViews_.push_back(view);
  }
}

// Carries the model's draft into the field, for instance after a suggestion was clicked.
void ChatPane::SyncDraft() {
  QString draft = Q(chat_.Draft());
  // An equal text is not set again, because setPlainText would move the cursor and clear the undo
  // history.
  if (!syncingDraft_ && composer_->toPlainText() != draft) {
    syncingDraft_ = true;
    composer_->setPlainText(draft);
    // Setting the text leaves the cursor at the start; it goes to the end so the user can type on.
    composer_->moveCursor(QTextCursor::End);
    syncingDraft_ = false;
  }
  // Also called when the field already matched, as the send button depends on the draft and not on
  // the field.
  UpdateButtons();
}

void ChatPane::UpdateButtons() {
  bool streaming = chat_.Streaming();
  stop_->setVisible(streaming);
  send_->setVisible(!streaming);
  bool blank = Blank(chat_.Draft());
  // A draft of white space alone counts as blank. This disables only the button; the field's own
  // submit calls Send directly.
  send_->setEnabled(!blank);
  QColor c = blank ? Theme::Secondary() : Theme::Accent();
  if (blank) c.setAlphaF(0.5);
  send_->setStyleSheet(QStringLiteral("color: %1;").arg(c.name(QColor::HexArgb)));
}

// ---- screen ----

const QStringList& AssistantView::Suggestions() {
  static const QStringList kSuggestions = {
      QStringLiteral("库里最近一周收藏了什么？"),
      QStringLiteral("帮我找几篇讲 Agent 记忆的文章"),
      QStringLiteral("体检一下笔记库，有什么问题？"),
      QStringLiteral("哪些作者的文章我收藏得最多？"),
  };
  return kSuggestions;
}

// Lays out the title bar above a splitter with the list and the chat pane. Both take the same app
// and so work on the same ChatModel, which is how a choice in the list reaches the transcript.
AssistantView::AssistantView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  setWindowTitle(QStringLiteral("助手"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 8, 16, 8);
  auto* title = PlainLabel(QStringLiteral("助手"), this);
  title->setFont(Fonts::Headline());
  bar->addWidget(title);
  bar->addStretch(1);
  new_ = new QPushButton(QStringLiteral("✎ 新对话"), this);
  new_->setToolTip(QStringLiteral("新对话 (Ctrl+N)"));
  connect(new_, &QPushButton::clicked, this, &AssistantView::NewConversation);
  auto* shortcut = new QShortcut(QKeySequence::New, this);
  // The shortcut works wherever the focus is in this window, including the input field.
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, &AssistantView::NewConversation);
  bar->addWidget(new_);
  col->addLayout(bar);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  list_ = new ConversationList(app, split);
  list_->setMinimumWidth(190);
  list_->setMaximumWidth(300);
  pane_ = new ChatPane(app, Suggestions(), split);
  pane_->setMinimumWidth(480);
  // Adding the widgets in this order fixes the list as index 0 and the pane as index 1, which the
  // stretch factors and sizes below refer to.
  split->addWidget(list_);
  split->addWidget(pane_);
  // When the window grows, the extra width goes to the pane and the list keeps its own.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({230, 800});
  col->addWidget(split, 1);
}

void AssistantView::NewConversation() { ChatModel::Of(app_).NewConversation(); }

void AssistantView::showEvent(QShowEvent* event) {
  // Runs at every showing, not just the first, so conversations changed elsewhere appear when the
  // user comes back to the screen.
  ChatModel::Of(app_).LoadConversations();
  QWidget::showEvent(event);
}

}  // namespace orvane::app
