/*
 * Builds the inbox's detail pane for one job, along with the cards inside it. JobDetail works in
 * its constructor: it stacks header, decision, error, result, step timeline, submitted text and
 * buttons, leaving out parts the job has no data for. A later change of the job is not followed
 * here; the inbox makes a new pane and carries typed text over through InputText and SetInputText.
 * DecisionCard does change while shown, with Follow switching its buttons as the text and busy_
 * change. Cancel, retry, delete and the answers go to the app model, whose changes return through
 * the inbox.
 */
#include "Views/Inbox/job_detail.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Inbox/job_display.h"
#include "Views/components.h"
#include "Views/flow_layout.h"
#include "Views/theme.h"
#include "jobs/decisions.h"

namespace orvane::app {
namespace {

// Sets both roles, because labels draw with WindowText while text boxes use Text. The palette is
// taken from the widget first, so its other colours stay.
void Colour(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

QLabel* Selectable(const QString& text, QWidget* parent) {
  auto* l = PlainLabel(text, parent);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return l;
}

QWidget* Spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // A range from 0 to 0 makes Qt show a moving busy bar instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(14, 6);
  return bar;
}

QLabel* Symbol(std::string_view symbol, int size, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(Theme::SymbolPixmap(symbol, size, color));
  l->setFixedSize(size, size);
  return l;
}

// A wrapping row inside a column: the column learns the rows' height only from the widget's
// minimum, so it follows the width the row gets.
class FlowFit : public QObject {
 public:
  // The filter is a child of the box it watches, so it goes when the box goes and callers need not
  // keep the pointer. flow must be the layout of that same box.
  FlowFit(QWidget* box, FlowLayout* flow) : QObject(box), flow_(flow) { box->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      auto* box = static_cast<QWidget*>(watched);
      // Say the pills fit in one row at a width of 600 but need two at 300: the resize to 300
      // raises the minimum height to that of two rows. Setting it can cause another resize event,
      // which the comparison ends because the same width gives the same height.
      int h = flow_->heightForWidth(box->width());
      if (h != box->minimumHeight()) box->setMinimumHeight(h);
    }
    return false;
  }

 private:
  FlowLayout* flow_;
};

// The job's link under its title: as wide as the pane, broken anywhere, at most two lines, the
// rest cut with an ellipsis. A click opens it in the browser.
class LinkLines : public QLabel {
 public:
  LinkLines(QString url, QWidget* parent) : QLabel(parent), url_(std::move(url)) {
    setTextFormat(Qt::PlainText);
    // Ignored lets the pane set the width; the size hint of a long link would otherwise push the
    // pane wider. The height is set by Relayout.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("在浏览器中打开"));
    Relayout();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Relayout();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // setFont after construction comes through here, as in JobDetail, where the link gets the
    // caption font once it exists. Line breaks and height worked out for the old font would not
    // fit the new one.
    if (event->type() == QEvent::FontChange) Relayout();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      OpenExternally(url_);
  }

 private:
  void Relayout() {
    // The floor of 40 pixels keeps a label that has no real width yet from being broken into
    // single characters.
    int width = std::max(40, contentsRect().width());
    QFontMetrics fm(font());
    QTextLayout layout(url_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (lines.size() < 2) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // The text is broken when the width is set, so textLength below means something only after
      // this.
      line.setLineWidth(width);
      qsizetype end = line.textStart() + line.textLength();
      // With 40 characters to a line, a link of 70 fills lines of 40 and 30 and is shown whole.
      // One of 100 would end its second line at 80, so everything from position 40 on is handed to
      // elidedText, which cuts it to one line with an ellipsis.
      if (lines.size() == 1 && end < url_.size()) {
        lines << fm.elidedText(url_.mid(line.textStart()), Qt::ElideRight, width);
      } else {
        lines << url_.mid(line.textStart(), line.textLength());
      }
    }
    layout.endLayout();
    QString shown = lines.join(QLatin1Char('\n'));
    // This comparison and the one on the height stop a loop: setText and setFixedHeight can lead
    // to a resize, and resizeEvent calls Relayout again.
    if (shown != text()) setText(shown);
    int height = static_cast<int>(std::max<qsizetype>(1, lines.size())) * fm.lineSpacing() +
                 contentsMargins().top() + contentsMargins().bottom();
    if (height != this->height()) setFixedHeight(height);
  }

  QString url_;
};

// A state word that is not known here gets the faint colour and, from StepSymbol, a plain circle,
// so the step is still drawn.
QColor StepColor(const Term<jobs::StepState>& state) {
  if (!state.Known()) return Theme::Tertiary();
  switch (*state.Known()) {
    case jobs::StepState::Ok:
      return Theme::Green();
    case jobs::StepState::Warn:
      return Theme::Orange();
    case jobs::StepState::Fail:
      return Theme::Red();
    case jobs::StepState::Skip:
      return Theme::Secondary();
    case jobs::StepState::Running:
      return Theme::Tertiary();
  }
  return Theme::Tertiary();
}

void CopyLink(AppModel& model, const std::string& url) {
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(Q(url));
  model.ShowToast("链接已复制", false);
}

}  // namespace

// An empty string is a signal and not a missing symbol: StepTimeline puts a spinner there.
std::string StepSymbol(const Term<jobs::StepState>& state) {
  if (!state.Known()) return "circle";
  switch (*state.Known()) {
    case jobs::StepState::Ok:
      return "checkmark.circle.fill";
    case jobs::StepState::Warn:
      return "exclamationmark.circle.fill";
    case jobs::StepState::Fail:
      return "xmark.circle.fill";
    case jobs::StepState::Skip:
      return "minus.circle";
    case jobs::StepState::Running:
      return {};
  }
  return "circle";
}

// pushed counts only when there is a commit. A hash "a1b2c3d4e5" is shown as "a1b2c3d"; a shorter
// one is shown whole, since substr stops at the end of the string.
QString GitLine(const JobResult& result) {
  if (result.commit.empty()) return QStringLiteral("未提交到 Git");
  return QStringLiteral("已提交 ") + Q(result.commit.substr(0, 7)) +
         (result.pushed ? QStringLiteral(" · 已推送") : QStringLiteral(" · 尚未推送"));
}

QString SummarizerLabel(const Term<jobs::Summarizer>& s) {
  if (!s.Known()) return Q(s.Text());  // a word a newer core sends, shown as sent
  switch (*s.Known()) {
    case jobs::Summarizer::LLM:
      return QStringLiteral("模型摘要");
    case jobs::Summarizer::Extractive:
      return QStringLiteral("本地摘要");
    case jobs::Summarizer::None:
      return QStringLiteral("无摘要");
  }
  return Q(s.Text());
}

std::string DecisionSymbol(const std::string& kind) {
  auto known = jobs::ParseDecisionKind(kind);
  if (!known) return "questionmark.bubble";  // a kind a newer core asks
  switch (*known) {
    case jobs::DecisionKind::NoURLText:
      return "text.badge.plus";
    case jobs::DecisionKind::DuplicateContent:
      return "doc.on.doc";
    case jobs::DecisionKind::FetchBlocked:
      return "lock.shield";
  }
  return "questionmark.bubble";
}

// ---- step timeline ----

StepTimeline::StepTimeline(const std::vector<JobStep>& steps, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(14, this);
  card->Body()->setSpacing(10);
  card->Body()->addWidget(new SectionTitle(QStringLiteral("处理过程"), "list.bullet.below.rectangle", card));
  auto* rows = new QVBoxLayout;
  // There is no space between rows, so the vertical line of one step reaches the marker of the
  // next. The gap between the texts comes from the bottom margin of 10 in the text column.
  rows->setSpacing(0);
  for (size_t i = 0; i < steps.size(); ++i) {
    const JobStep& s = steps[i];
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* marker = new QVBoxLayout;
    marker->setSpacing(0);
    std::string symbol = StepSymbol(s.state);
    QColor c = StepColor(s.state);
    QWidget* icon = symbol.empty() ? Spinner(card) : Symbol(symbol, 18, c, card);
    icon->setObjectName(QStringLiteral("stepMarker"));
    marker->addWidget(icon, 0, Qt::AlignHCenter);
    // Three steps get two lines; the last marker has none below it.
    if (i + 1 < steps.size()) {
      auto* line = new QFrame(card);
      line->setObjectName(QStringLiteral("stepLine"));
      line->setFixedWidth(1);
      line->setStyleSheet(QStringLiteral("background: rgba(0,0,0,31);"));
      line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
      marker->addWidget(line, 1, Qt::AlignHCenter);
    }
    auto* markerBox = new QWidget(card);
    markerBox->setFixedWidth(18);
    markerBox->setLayout(marker);
    marker->setContentsMargins(0, 0, 0, 0);
    row->addWidget(markerBox);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->setContentsMargins(0, 0, 0, 10);
    auto* top = new QHBoxLayout;
    auto* name = PlainLabel(Q(Labels::Step(s.name)), card);
    QFont f = Fonts::Callout();
    f.setWeight(QFont::Medium);
    name->setFont(f);
    top->addWidget(name);
    top->addStretch();
    if (s.ms > 0) {
      auto* ms = PlainLabel(Fmt::Duration(s.ms), card);
      ms->setObjectName(QStringLiteral("stepDuration"));
      ms->setFont(Fonts::Caption());
      Colour(ms, Theme::Tertiary());
      top->addWidget(ms);
    }
    text->addLayout(top);
    if (s.detail && !s.detail->empty()) {
      auto* d = Selectable(Q(*s.detail), card);
      d->setObjectName(QStringLiteral("stepDetail"));
      d->setFont(Fonts::Caption());
      Colour(d, s.state == jobs::StepState::Fail ? Theme::Red() : Theme::Secondary());
      text->addWidget(d);
    }
    row->addLayout(text, 1);
    rows->addLayout(row);
  }
  card->Body()->addLayout(rows);
  outer->addWidget(card);
}

// ---- result card ----

ResultCard::ResultCard(AppModel& model, const Job& job, const JobResult& r, QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(14, this);
  card->Body()->setSpacing(10);
  // A duplicate can have a result too, but the pills on classifier, summary and tokens and the Git
  // row are for a finished job alone.
  bool done = job.state == jobs::State::Done;

  auto* header = new QHBoxLayout;
  header->addWidget(new SectionTitle(
      job.state == jobs::State::Duplicate ? QStringLiteral("库里已有这篇") : QStringLiteral("收藏结果"),
      "books.vertical", card));
  header->addStretch();
  if (!r.articleID.empty()) {
    auto* open = new QPushButton(QStringLiteral("在笔记库中打开"), card);
    std::string id = r.articleID;
    connect(open, &QPushButton::clicked, this, [&model, id] {
      model.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      model.SetOpenArticle(id);
    });
    header->addWidget(open);
  }
  card->Body()->addLayout(header);

  auto* title = Selectable(QStringLiteral("#%1《").arg(r.seq) + Q(r.title) + QStringLiteral("》"), card);
  QFont tf = Fonts::Callout();
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  card->Body()->addWidget(title);

  auto* facts = new QWidget(card);
  facts->setObjectName(QStringLiteral("facts"));
  auto* flow = new FlowLayout(6, facts);
  flow->setContentsMargins(0, 0, 0, 0);
  new FlowFit(facts, flow);
  flow->addWidget(new Pill(Q(model.CategoryName(r.category, r.categoryName)), Theme::Accent(), "folder"));
  if (!r.author.empty()) flow->addWidget(new Pill(Q(r.author), Theme::Secondary(), "person"));
  if (r.wordCount > 0)
    flow->addWidget(new Pill(Fmt::Words(r.wordCount), Theme::Secondary(), "text.alignleft"));
  if (r.imageCount >= 1) {
    QString images = QString::number(r.imageCount) + QStringLiteral(" 张图");
    // 12 images with 2 failed give "12 张图（2 张失败）" in orange; with none failed the bracket is left
    // out and the pill keeps the secondary colour.
    if (r.imagesFailed >= 1) images += QStringLiteral("（%1 张失败）").arg(r.imagesFailed);
    flow->addWidget(new Pill(images, r.imagesFailed >= 1 ? Theme::Orange() : Theme::Secondary(), "photo"));
  }
  if (done) {
    if (!r.classifier.empty())
      flow->addWidget(new Pill(Q(Labels::Classifier(r.classifier)), Theme::Secondary(), "tag"));
    if (!r.summarizer.Text().empty()) {
      flow->addWidget(new Pill(SummarizerLabel(r.summarizer), Theme::Secondary(), "text.badge.checkmark"));
    }
    // Falls back to plain digits when Fmt::Number gives an empty string, so the pill does not end
    // up with units and no figures.
    auto number = [](int64_t n) {
      QString s = Fmt::Number(n);
      return s.isEmpty() ? QString::number(n) : s;
    };
    // One count above zero is enough to show both: 1200 in and 0 out still lists the two figures.
    if (job.tokensIn + job.tokensOut != 0) {
      flow->addWidget(new Pill(
          number(job.tokensIn) + QStringLiteral(" 入 / ") + number(job.tokensOut) + QStringLiteral(" 出"),
          Theme::Secondary(), "bolt"));
    } else {
      flow->addWidget(new Pill(QStringLiteral("0 token"), Theme::Green(), "bolt"));
    }
  }
  card->Body()->addWidget(facts);

  if (!r.oneLiner.empty()) {
    auto* one = Selectable(Q(r.oneLiner), card);
    one->setFont(Fonts::Callout());
    Colour(one, Theme::Secondary());
    card->Body()->addWidget(one);
  }
  if (!r.tags.empty()) {
    auto* tags = new QWidget(card);
    auto* tflow = new FlowLayout(6, tags);
    tflow->setContentsMargins(0, 0, 0, 0);
    new FlowFit(tags, tflow);
    for (const std::string& t : r.tags) tflow->addWidget(new TagChip(Q(t)));
    card->Body()->addWidget(tags);
  }
  for (const std::string& w : r.warnings) {
    auto* warn = PlainLabel(Theme::Glyph("exclamationmark.triangle.fill") + QStringLiteral(" ") + Q(w), card);
    warn->setWordWrap(true);
    warn->setFont(Fonts::Caption());
    Colour(warn, Theme::Orange());
    card->Body()->addWidget(warn);
  }
  if (done) {
    auto* git = new QHBoxLayout;
    git->setSpacing(6);
    git->addWidget(Symbol("arrow.triangle.branch", 14, Theme::Secondary(), card));
    auto* line = PlainLabel(GitLine(r), card);
    line->setObjectName(QStringLiteral("gitLine"));
    line->setFont(Fonts::Caption());
    Colour(line, Theme::Secondary());
    git->addWidget(line);
    git->addStretch();
    // Needs a chosen library as well as a directory, which is taken as relative to the library
    // root. The path is joined now and not on the click, so the button keeps the root the library
    // had when the card was built.
    if (model.Library() && !r.directory.empty()) {
      auto* reveal = new QPushButton(QStringLiteral("在文件管理器中显示"), card);
      reveal->setFlat(true);
      reveal->setFont(Fonts::Caption());
      reveal->setStyleSheet(
          QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; }"));
      QString path = Q(model.Library()->root) + QStringLiteral("/") + Q(r.directory);
      connect(reveal, &QPushButton::clicked, this,
              [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
      git->addWidget(reveal);
    }
    card->Body()->addLayout(git);
  }
  outer->addWidget(card);
}

// Finds the pills through the object name set in the constructor. Looking below that box leaves
// out whatever else the card holds, such as the tag chips.
QStringList ResultCard::PillTexts() const {
  QStringList out;
  if (auto* facts = findChild<QWidget*>(QStringLiteral("facts"))) {
    for (auto* p : facts->findChildren<Pill*>()) out << p->text();
  }
  return out;
}

// ---- decision card ----

DecisionCard::DecisionCard(AppModel& model, const Job& job, const Decision& decision, QWidget* parent)
    : QWidget(parent), model_(model), job_(job), decision_(decision) {
  setObjectName(QStringLiteral("decisionCard"));
  setAttribute(Qt::WA_StyledBackground);
  QColor o = Theme::Orange();
  // Each arg call fills both places where its number stands, so one colour serves the background
  // at 0.1 and the border at 0.35. The object name in the rule keeps it off the widgets inside.
  setStyleSheet(
      QStringLiteral("#decisionCard { background: rgba(%1,%2,%3,0.1); border: 1px solid rgba(%1,%2,%3,0.35);"
                     " border-radius: 10px; }")
          .arg(o.red())
          .arg(o.green())
          .arg(o.blue()));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(12);
  auto* question = new QHBoxLayout;
  question->setSpacing(10);
  question->addWidget(Symbol(DecisionSymbol(decision.kind), 22, Theme::Orange(), this), 0, Qt::AlignTop);
  auto* prompt = Selectable(Q(decision.prompt), this);
  prompt->setFont(Fonts::Callout());
  question->addWidget(prompt, 1);
  col->addLayout(question);

  // One option that needs text is enough for the box to be made; an option that does not say
  // counts as needing none. A question may thus have no box, which is why the other methods test
  // input_ against null.
  bool needsInput = std::any_of(decision.options.begin(), decision.options.end(),
                                [](const DecisionOption& o) { return o.needsInput.value_or(false); });
  if (needsInput) {
    input_ = new QPlainTextEdit(this);
    input_->setTabChangesFocus(true);  // Tab goes on to the buttons, never into the text
    input_->setFont(Fonts::Callout());
    input_->setMinimumHeight(90);
    input_->setMaximumHeight(180);
    input_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: palette(base); border: 1px solid rgba(0,0,0,31);"
                       " border-radius: 8px; padding: 6px; }"));
    // The hint sits over the box and lets clicks through to it.
    placeholder_ = PlainLabel(QStringLiteral("把正文贴在这里（选「我把正文贴给你」时使用）"), input_);
    placeholder_->setFont(Fonts::Callout());
    Colour(placeholder_, Theme::Tertiary());
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->move(11, 14);
    connect(input_, &QPlainTextEdit::textChanged, this, [this] { Follow(); });
    col->addWidget(input_);
  }
  auto* answers = new QHBoxLayout;
  answers->setSpacing(8);
  for (const DecisionOption& option : decision.options) {
    auto* b = new QPushButton(Q(option.label), this);
    bool first = option.id == decision.options.front().id;
    if (first) {
      b->setDefault(false);
      b->setStyleSheet(
          QStringLiteral(
              "QPushButton { background: %1; color: white; border-radius: 5px; padding: 4px 12px; }"
              " QPushButton:disabled { background: rgba(0,0,0,40); }")
              .arg(Theme::Accent().name()));
    }
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, option] { Choose(option); });
    // Follow pairs buttons_ with decision_.options by index, so each option must add one button,
    // in order.
    buttons_ << b;
    answers->addWidget(b);
  }
  answers->addStretch();
  col->addLayout(answers);
  // Sets the first state: a button that needs text starts out disabled while the box is empty.
  Follow();
}

QString DecisionCard::InputText() const { return input_ != nullptr ? input_->toPlainText() : QString(); }
void DecisionCard::SetInputText(const QString& text) {
  // A change of the text raises textChanged, so Follow runs and the buttons fit the restored text.
  if (input_ != nullptr) input_->setPlainText(text);
}

// Called after each change of the text or of busy_. Spaces alone hide the hint, as the box is not
// empty, yet still count as no input: after two blanks an option that needs text stays disabled.
// The options that need none depend on busy_ only.
void DecisionCard::Follow() {
  if (placeholder_ != nullptr) placeholder_->setVisible(input_->toPlainText().isEmpty());
  bool emptyInput = InputText().trimmed().isEmpty();
  for (qsizetype i = 0; i < buttons_.size(); ++i) {
    const DecisionOption& o = decision_.options[static_cast<size_t>(i)];
    buttons_[i]->setEnabled(!busy_ && !(o.needsInput.value_or(false) && emptyInput));
  }
}

void DecisionCard::Choose(const DecisionOption& option) {
  // One answer at a time: busy_ is set before the model is called, so a second click during the
  // request does nothing.
  if (busy_) return;
  busy_ = true;
  Follow();
  // Text left in the box is not sent when the chosen option needs none. What is sent is the text
  // as typed, without trimming.
  std::string input = option.needsInput.value_or(false) ? InputText().toStdString() : std::string();
  // The reply may come after the inbox has replaced this pane. The QPointer is null once the card
  // is deleted, while a captured this would point at freed memory. If the card is still there, its
  // buttons come back for another try.
  QPointer<DecisionCard> self(this);
  model_.Decide(job_, option, input, [self] {
    if (self.isNull()) return;
    self->busy_ = false;
    self->Follow();
  });
}

// ---- the pane ----

JobDetail::JobDetail(AppModel& model, const Job& job, QWidget* parent)
    : QWidget(parent), model_(model), job_(job) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Has no parent until setWidget at the end, when the scroll area takes it over. Its layout has
  // to be in place by then, or the contents would not show.
  auto* page = new QWidget;
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(20, 20, 20, 20);
  auto* column = new QWidget(page);
  column->setMaximumWidth(680);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  centre->addStretch(0);
  centre->addWidget(column, 1);
  centre->addStretch(0);

  // Header.
  auto* header = new QVBoxLayout;
  header->setSpacing(8);
  auto* title = Selectable(DisplayTitle(job), column);
  QFont tf = Fonts::Title2();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  // A title made from a long link may hold no place to break: it stays within the pane.
  title->setSizePolicy(QSizePolicy::Ignored, title->sizePolicy().verticalPolicy());
  header->addWidget(title);
  if (!job.url.empty()) {
    auto* link = new LinkLines(Q(job.url), column);
    link->setObjectName(QStringLiteral("jobLink"));
    QPalette lp = link->palette();
    lp.setColor(QPalette::WindowText, Theme::Accent());
    link->setPalette(lp);
    link->setFont(Fonts::Caption());
    header->addWidget(link);
  }
  auto* pills = new QHBoxLayout;
  pills->setSpacing(6);
  pills->addWidget(new Pill(Q(Labels::JobState(job.state)), Theme::JobColor(job.state)));
  pills->addWidget(new Pill(SourceLabel(), Theme::Secondary(), job.connectorID.empty() ? "" : "bubble.left"));
  auto* when = PlainLabel(Fmt::Clock(job.createdAt), column);
  when->setFont(Fonts::Caption());
  Colour(when, Theme::Tertiary());
  pills->addWidget(when);
  pills->addStretch();
  header->addLayout(pills);
  col->addLayout(header);

  // The state is tested as well as the decision, so a question left on a job that has moved on is
  // not offered again.
  if (job.state == jobs::State::NeedsDecision && job.decision) {
    decision_ = new DecisionCard(model_, job, *job.decision, column);
    col->addWidget(decision_);
  }
  if (job.state == jobs::State::Failed && !job.error.empty()) {
    auto* box = new QWidget(column);
    box->setObjectName(QStringLiteral("errorBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#errorBox { background: rgba(255,59,48,0.1); border-radius: 10px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(Symbol("xmark.octagon.fill", 16, Theme::Red(), box), 0, Qt::AlignTop);
    auto* text = Selectable(Q(job.error), box);
    text->setFont(Fonts::Callout());
    row->addWidget(text, 1);
    col->addWidget(box);
  }
  if (job.result) col->addWidget(new ResultCard(model_, job, *job.result, column));
  if (!job.steps.empty()) col->addWidget(new StepTimeline(job.steps, column));
  // The submitted text is shown for jobs without a link; with one, the link in the header stands
  // for the source.
  if (job.url.empty() && !job.text.empty()) {
    auto* card = new Card(14, column);
    card->setObjectName(QStringLiteral("submittedText"));
    card->Body()->setSpacing(6);
    card->Body()->addWidget(new SectionTitle(QStringLiteral("原文"), "text.quote", card));
    auto* text = Selectable(Q(job.text), card);
    text->setFont(Fonts::Callout());
    Colour(text, Theme::Secondary());
    card->Body()->addWidget(text);
    col->addWidget(card);
  }

  // Actions.
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  const auto& s = job.state;
  std::string id = job.id;
  // Captures by reference, which holds because add is used only inside this constructor. connect
  // keeps its own copy of fn, and the handlers passed in capture id and url by value.
  auto add = [&](const QString& text, auto fn) {
    auto* b = new QPushButton(text, column);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, fn);
    actions_ << b;
    row->addWidget(b);
    return b;
  };
  // The same split as in the inbox's JobMenu: an active job can be cancelled but not deleted, and
  // retry is offered after failure, cancellation or interruption. A job waiting for a decision is
  // not active, so it can be deleted.
  bool active = s == jobs::State::Queued || s == jobs::State::Running;
  if (active) add(QStringLiteral("取消"), [this, id] { model_.CancelJob(id); });
  if (s == jobs::State::Failed || s == jobs::State::Cancelled || s == jobs::State::Interrupted)
    add(QStringLiteral("重试"), [this, id] { model_.RetryJob(id); });
  if (!job.url.empty()) {
    std::string url = job.url;
    add(QStringLiteral("复制链接"), [this, url] { CopyLink(model_, url); });
  }
  row->addStretch();
  if (!active) {
    QPushButton* del = add(QStringLiteral("删除记录"), [this, id] { model_.DeleteJob(id); });
    del->setToolTip(QStringLiteral("只删除这条记录，不影响笔记库里的文章"));
    del->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(Theme::Red().name()));
  }
  col->addLayout(row);
  col->addStretch();
  scroll->setWidget(page);
  outer->addWidget(scroll);
}

QStringList JobDetail::ActionTexts() const {
  QStringList out;
  for (auto* b : actions_) out << b->text();
  return out;
}

QString JobDetail::SourceLabel() const {
  // A connector that is not in the model's list falls through the loop, and the label falls back
  // to the name of the job's source. The constructor already calls this, so job_ and model_ must
  // be set in the initialiser list.
  if (!job_.connectorID.empty()) {
    for (const Connector& c : model_.Connectors()) {
      if (c.id == job_.connectorID) return QStringLiteral("来自 ") + Q(c.name);
    }
  }
  return Q(Labels::Source(job_.source));
}

}  // namespace orvane::app
