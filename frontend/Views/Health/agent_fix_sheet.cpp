/*
 * Runs the dialog that hands a set of audit problems to the assistant and shows the outcome. The
 * constructor builds three body pages and a footer, and Redraw picks the page and the buttons from
 * the chat's turns, its streaming flag and the core's info. Starting, replying and consenting go
 * to the chat model, whose change signal leads back to the transcript and to Redraw. When a turn
 * stops streaming, Settle waits a moment and compares the library revision with the one noted at
 * the turn's start. It then reuses the health screen's report or has Recheck run a new audit, and
 * the result line shows the count that remains.
 */
#include "Views/Health/agent_fix_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Assistant/assistant_view.h"
#include "Views/Assistant/chat_model.h"
#include "Views/components.h"
#include "Views/composer.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::app {
namespace {

// Shared by both library/audit calls, the one in Recheck and the one Settle makes once the sheet
// is gone, so that they wait equally long.
constexpr double kAuditTimeout = 180;
// Sent as the user's own chat message by Consent, which hands it to Send directly instead of going
// through the reply box.
constexpr const char* kConsent = "同意，请按你提出的方案继续处理。";

QLabel* Secondary(const QString& text, QWidget* parent) {
  QLabel* l = PlainLabel(text, parent);
  l->setFont(Fonts::Callout());
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

// Joins the kinds with commas in their given order: {"a", "b"} gives "a,b", while {"b", "a"} gives
// a different ID. An empty list stands for the whole library and gives "all".
std::string AgentFixTarget::ID() const {
  if (kinds.empty()) return "all";
  std::string out;
  for (const std::string& k : kinds) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Start passes this text along with the kinds. A title of "X" and a count of 3 give "让助手修复：X（3
// 个问题）".
std::string AgentFixTarget::Label() const {
  return "让助手修复：" + title + "（" + std::to_string(count) + " 个问题）";
}

// Counts what a report still holds within a scope. For named kinds it adds up their entries in the
// counts, and a kind the report doesn't list adds 0. Empty kinds mean the whole library, as in ID.
int64_t AgentFixSheet::RemainingCount(const AuditReport& report, const std::vector<std::string>& kinds) {
  if (kinds.empty()) {
    int64_t sum = 0;
    for (const auto& [kind, n] : report.counts) sum += n;
    // The larger figure wins, so the total is not understated when the counts and the issue list
    // differ. Counts of 2 and 3 with 4 listed issues give 5; no counts with 4 listed issues give
    // 4.
    return std::max<int64_t>(sum, static_cast<int64_t>(report.issues.size()));
  }
  int64_t sum = 0;
  for (const std::string& k : kinds) {
    auto it = report.counts.find(k);
    if (it != report.counts.end()) sum += it->second;
  }
  return sum;
}

// The order matters: the chat comes first because the footer's handlers use it, and the body stack
// comes before the pages that take it as parent. The models are wired only when the widgets exist,
// since their handlers write to them, and the final Redraw sets the first state.
AgentFixSheet::AgentFixSheet(AppModel& app, AgentFixTarget target, AuditBinding audit, Options options,
                             QWidget* parent)
    : QDialog(parent), app_(app), target_(std::move(target)), audit_(std::move(audit)), options_(options) {
  chat_ = new ChatModel(app_, ChatModel::Options{.refreshesList = false}, this);
  SheetFrame frame(this, QSize(700, 620), QStringLiteral("让助手修复"));
  frame.AddHeader(BuildHeader());
  body_ = new QStackedWidget(this);
  // The order of these three pages fixes the indexes 0, 1 and 2 that Redraw switches between.
  body_->addWidget(BuildUnavailablePage());
  body_->addWidget(BuildIntroPage());
  body_->addWidget(BuildTranscriptPage());
  frame.AddBody(body_);
  frame.AddFooter(BuildFooter());
  Theme::Tint(this);
  WireModels();
  Redraw();
}

// The emblem, the title and the scope.
QHBoxLayout* AgentFixSheet::BuildHeader() {
  auto* header = new QHBoxLayout;
  header->setContentsMargins(18, 18, 18, 18);
  header->setSpacing(10);
  QLabel* emblem = PlainLabel(Theme::Glyph("sparkles"), this);
  emblem->setFixedSize(30, 30);
  emblem->setAlignment(Qt::AlignCenter);
  QColor soft = Theme::Accent();
  soft.setAlphaF(0.12);
  // The 15px radius is half of the fixed 30 by 30 size, which makes the background a circle.
  emblem->setStyleSheet(QStringLiteral("color: %1; background: rgba(%2,%3,%4,%5); border-radius: 15px;")
                            .arg(Theme::Accent().name())
                            .arg(soft.red())
                            .arg(soft.green())
                            .arg(soft.blue())
                            .arg(soft.alphaF()));
  header->addWidget(emblem);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(SheetFrame::Title(QStringLiteral("让助手修复"), this));
  titles->addWidget(Secondary(QStringLiteral("范围：") + Q(target_.title), this));
  header->addLayout(titles);
  return header;
}

// What the body shows while there is no assistant model.
QWidget* AgentFixSheet::BuildUnavailablePage() {
  auto* unavailable = new QWidget(body_);
  auto* uv = new QVBoxLayout(unavailable);
  uv->addStretch(1);
  QLabel* ui = PlainLabel(Theme::Glyph("sparkles"), unavailable);
  QFont uif = ui->font();
  uif.setPixelSize(32);
  ui->setFont(uif);
  ui->setForegroundRole(QPalette::PlaceholderText);
  uv->addWidget(ui, 0, Qt::AlignHCenter);
  QLabel* ut = PlainLabel(QStringLiteral("还没有配置助手模型"), unavailable);
  ut->setFont(Fonts::Title2());
  uv->addWidget(ut, 0, Qt::AlignHCenter);
  QLabel* ud =
      Secondary(QStringLiteral("让助手修复需要一个对话模型。请到「设置 → 模型」里添加，并指定给「助手」。"),
                unavailable);
  ud->setWordWrap(true);
  ud->setAlignment(Qt::AlignCenter);
  uv->addWidget(ud);
  auto* settings = new QPushButton(QStringLiteral("去设置模型"), unavailable);
  settings->setFlat(true);
  settings->setCursor(Qt::PointingHandCursor);
  connect(settings, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(SettingsTab::Models); });
  uv->addWidget(settings, 0, Qt::AlignHCenter);
  uv->addStretch(1);
  return unavailable;
}

// The intro: what the assistant will do.
QWidget* AgentFixSheet::BuildIntroPage() {
  auto* intro = new QWidget(body_);
  auto* iv = new QVBoxLayout(intro);
  iv->setContentsMargins(22, 22, 22, 22);
  iv->setSpacing(14);
  QLabel* ih = PlainLabel(QStringLiteral("助手会这样处理"), intro);
  ih->setFont(Fonts::Headline());
  iv->addWidget(ih);
  // Must run before ShowGit, which writes into the two labels that this call stores.
  iv->addLayout(BuildIntroPoints(intro));
  // The points about git wait for the library's git state: until the core has said that the
  // library is a repository (and commits), they promise nothing of git.
  ShowGit(std::nullopt);
  // Without a client, or when the call fails, the cautious wording set just above stays. The
  // guarded pointer covers an answer that arrives after the sheet has been destroyed.
  if (APIClient* api = app_.API()) {
    QPointer<AgentFixSheet> self(this);
    api->Post<GitStatus>(QStringLiteral("library/git_status"), QJsonObject{}, 30.0,
                         [self](CallResult<GitStatus> r) {
                           if (self && r) self->ShowGit(*r);
                         });
  }
  iv->addWidget(Secondary(QStringLiteral("这会调用「助手」模型并消耗 token，一次最多 14 步。"), intro));
  iv->addStretch(1);
  return intro;
}

// Builds one row per point and keeps the labels in row order, so that the first and the last can
// be stored for ShowGit. Those two start empty and get their text there.
QVBoxLayout* AgentFixSheet::BuildIntroPoints(QWidget* intro) {
  auto* points = new QVBoxLayout;
  points->setSpacing(10);
  // The first and the last point say what they can of git once ShowGit knows the library's state.
  const std::pair<const char*, const char*> kPoints[] = {
      {"wand.and.stars", ""},
      {"list.bullet.rectangle", "再逐个处理剩下的，比如重复的文章。每一步都会显示在这里，随时可以停止。"},
      {"questionmark.bubble",
       "删除文章、重新抓取替换、移除失效条目这类操作，助手会先说明方案并等你回复同意，系统也不会放行没经过你"
       "确认的这三类操作。"},
      {"arrow.uturn.backward", ""},
  };
  std::vector<QLabel*> pointLabels;
  for (const auto& [symbol, text] : kPoints) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    QLabel* s = PlainLabel(Theme::Glyph(symbol), intro);
    s->setFixedWidth(20);
    s->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    s->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Accent().name()));
    row->addWidget(s, 0, Qt::AlignTop);
    QLabel* t = PlainLabel(QString::fromUtf8(text), intro);
    // IntroPoints finds the labels by this object name, so the two must stay the same.
    t->setObjectName(QStringLiteral("point"));
    t->setWordWrap(true);
    row->addWidget(t, 1);
    points->addLayout(row);
    pointLabels.push_back(t);
  }
  // Picked by position: a row added before the first or after the last point would make ShowGit
  // overwrite the wrong label.
  repairPoint_ = pointLabels.front();
  undoPoint_ = pointLabels.back();
  return points;
}

// The transcript, which follows new content while the user stays at its end.
QScrollArea* AgentFixSheet::BuildTranscriptPage() {
  scroll_ = new QScrollArea(body_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  transcript_ = new QWidget(scroll_);
  auto* tv = new QVBoxLayout(transcript_);
  tv->setContentsMargins(22, 18, 22, 18);
  tv->setSpacing(20);
  // The turns get a layout of their own, so that a new view can simply be appended and still lands
  // above the stretch. The stretch keeps a short transcript at the top of the page.
  turns_ = new QVBoxLayout;
  turns_->setSpacing(20);
  tv->addLayout(turns_);
  tv->addStretch(1);
  scroll_->setWidget(transcript_);
  QScrollBar* bar = scroll_->verticalScrollBar();
  // Within 4 units of the end counts as being there: with a maximum of 500, a value of 496 stays
  // pinned and 495 does not.
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { pinned_ = value >= bar->maximum() - 4; });
  // New content raises the maximum without moving the value, so pinned_ still tells where the user
  // was before the growth. Setting the value to the new maximum then keeps it pinned.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (pinned_) bar->setValue(max);
  });
  return scroll_;
}

// The result line, the reply row and the buttons.
QVBoxLayout* AgentFixSheet::BuildFooter() {
  auto* footer = new QVBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  footer->setSpacing(10);
  footer->addWidget(BuildResultLine());
  footer->addWidget(BuildReplyRow());
  footer->addLayout(BuildButtons());
  return footer;
}

QWidget* AgentFixSheet::BuildResultLine() {
  result_ = new QWidget(this);
  auto* rh = new QHBoxLayout(result_);
  rh->setContentsMargins(0, 0, 0, 0);
  rh->setSpacing(8);
  resultIcon_ = PlainLabel({}, result_);
  rh->addWidget(resultIcon_);
  resultText_ = PlainLabel({}, result_);
  resultText_->setFont(Fonts::Callout());
  rh->addWidget(resultText_);
  rh->addStretch(1);
  return result_;
}

QWidget* AgentFixSheet::BuildReplyRow() {
  replyRow_ = new QWidget(this);
  auto* rr = new QHBoxLayout(replyRow_);
  rr->setContentsMargins(0, 0, 0, 0);
  rr->setSpacing(10);
  // Enter doesn't go through the send button, whose disabled state blocks clicks during a turn, so
  // streaming has to be checked here as well.
  composer_ = new ComposerField({QStringLiteral("回复助手，例如：同意，按你的方案处理（回车发送）"), 38, 90,
                                 [this] {
                                   if (!chat_->Streaming()) chat_->Send();
                                 }},
                                replyRow_);
  // The field and the chat's draft follow each other, and each side writes only when the texts
  // differ, which ends the loop. Typing updates the draft, whose signal then finds the field
  // already equal; a draft changed by the chat updates the field, and this handler then finds
  // nothing to set. The Redraw refreshes the send button.
  connect(composer_, &QPlainTextEdit::textChanged, this, [this] {
    std::string text = composer_->toPlainText().toStdString();
    if (text != chat_->Draft()) chat_->SetDraft(text);
    Redraw();
  });
  rr->addWidget(composer_, 1, Qt::AlignBottom);
  send_ = new QPushButton(Theme::Glyph("arrow.up.circle.fill"), replyRow_);
  send_->setObjectName(QStringLiteral("send"));
  send_->setFlat(true);
  QFont sf = send_->font();
  sf.setPixelSize(26);
  send_->setFont(sf);
  connect(send_, &QPushButton::clicked, this, [this] { chat_->Send(); });
  rr->addWidget(send_, 0, Qt::AlignBottom);
  return replyRow_;
}

QHBoxLayout* AgentFixSheet::BuildButtons() {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  consent_ = new QPushButton(QStringLiteral("同意，继续"), this);
  consent_->setToolTip(QStringLiteral("对助手刚才提出的方案回复同意"));
  // Push buttons in a QDialog are auto-default unless told otherwise; turning it off keeps the
  // Enter key from giving consent by accident.
  consent_->setAutoDefault(false);
  connect(consent_, &QPushButton::clicked, this, &AgentFixSheet::Consent);
  buttons->addWidget(consent_);
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setAutoDefault(false);
  // Rejecting ends in done, which also stops the chat.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_);
  start_ = new QPushButton(QStringLiteral("开始修复"), this);
  connect(start_, &QPushButton::clicked, this, &AgentFixSheet::Start);
  buttons->addWidget(start_);
  stop_ = new QPushButton(QStringLiteral("停止"), this);
  stop_->setAutoDefault(false);
  connect(stop_, &QPushButton::clicked, this, [this] { chat_->Stop(); });
  buttons->addWidget(stop_);
  done_ = new QPushButton(QStringLiteral("完成"), this);
  connect(done_, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(done_);
  return buttons;
}

// Follows the chat (its draft, streaming and turns) and the core's info, redrawing after each change.
void AgentFixSheet::WireModels() {
  // The property's own handling comes first and Redraw follows for each of them, because page,
  // buttons and result line depend on several properties at once.
  connect(chat_, &ChatModel::Changed, this, [this](ChatModel::Property p) {
    switch (p) {
      case ChatModel::Property::Draft:
        // The draft may have been taken by a send.
        if (composer_->toPlainText().toStdString() != chat_->Draft())
          composer_->setPlainText(Q(chat_->Draft()));
        break;
      case ChatModel::Property::Streaming:
        StreamingChanged(chat_->Streaming());
        break;
      case ChatModel::Property::Turns:
      case ChatModel::Property::Tick:
        RedrawTranscript();
        break;
      default:
        break;
    }
    Redraw();
  });
  // AgentReady reads the info, so a model configured while the sheet is open replaces the
  // unavailable page without reopening it.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Info) Redraw();
  });
}

// Covers a sheet that is deleted without passing through done. The chat is a child of the sheet,
// so it still exists while this body runs.
AgentFixSheet::~AgentFixSheet() { chat_->Stop(); }

// Recovery from Git history is mentioned only for a library that is a repository.
QString AgentFixSheet::RepairPoint(bool repository) {
  return repository ? QStringLiteral(
                          "先用确定性的自动修复处理能确定的问题（不耗 token），包括从 Git 历史里恢复丢失的"
                          "图片、正文和目录。")
                    : QStringLiteral("先用确定性的自动修复处理能确定的问题（不耗 token）。");
}

QString AgentFixSheet::UndoPoint(bool commits) {
  return commits ? QStringLiteral("所有改动都有 Git 提交；删除只是移入回收站，30 天内可以找回。")
                 : QStringLiteral("删除只是移入回收站，30 天内可以找回；其他改动不会留下可以退回的版本。");
}

// An unknown state gives the wording without git for both points. The two can differ: a repository
// with git switched off still offers recovery from history, but does not promise a commit for each
// change.
void AgentFixSheet::ShowGit(const std::optional<GitStatus>& git) {
  bool repository = git && git->isRepo;
  repairPoint_->setText(RepairPoint(repository));
  // The library commits its writes only while git is switched on for it.
  undoPoint_->setText(UndoPoint(repository && git->enabled));
}

QStringList AgentFixSheet::IntroPoints() const {
  QStringList out;
  for (QLabel* l : findChildren<QLabel*>(QStringLiteral("point"))) out << l->text();
  return out;
}

// Info that has not arrived yet counts as ready, so the unavailable page appears only once the
// core has said that there is no model.
bool AgentFixSheet::AgentReady() const { return !app_.Info() || app_.Info()->agentReady; }

// A draft of nothing but white space counts as empty.
bool AgentFixSheet::CanSend() const {
  return !chat_->Streaming() && !textutil::TrimSpace(chat_->Draft()).empty();
}

// The sheet leaves the intro once the chat has turns, which arrive through the change signal;
// nothing is switched here.
void AgentFixSheet::Start() {
  if (!AgentReady()) return;
  chat_->StartHealthFix(target_.kinds, target_.Label());
}

// Repeats the conditions under which Redraw shows the button, so a call from elsewhere can't send
// consent in the middle of a turn.
void AgentFixSheet::Consent() {
  if (chat_->Streaming() || !AgentReady()) return;
  chat_->Send(kConsent);
}

void AgentFixSheet::keyPressEvent(QKeyEvent* event) {
  // Escape is "取消", which exists only before the hand-over started.
  if (event->key() == Qt::Key_Escape && !chat_->Turns().empty()) {
    // Accepting the event here keeps it from QDialog, which would reject the sheet and so stop the
    // turn, and from the parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Accept and reject both end here, so the footer buttons and a followed article link need no stop
// of their own.
void AgentFixSheet::done(int r) {
  // However the sheet closes, a running turn stops with it.
  chat_->Stop();
  QDialog::done(r);
}

// The revision noted at the start of a turn is the baseline against which Settle judges, after the
// turn, whether the library has changed.
void AgentFixSheet::StreamingChanged(bool streaming) {
  if (streaming) {
    startRevision_ = app_.LibraryRevision();
    return;
  }
  Settle();
}

// Runs on after the sheet has closed: its re-check still brings the health screen up to date.
void AgentFixSheet::Settle() {
  // All that the timer needs is copied, and the timer hangs on the app model instead of the sheet,
  // so it still fires when the sheet has been destroyed in the meantime.
  QPointer<AgentFixSheet> self(this);
  AppModel* app = &app_;
  AuditBinding audit = audit_;
  int64_t startRevision = startRevision_;
  QTimer::singleShot(options_.settleDelay, app, [self, app, audit, startRevision] {
    // While the sheet lives, its current baseline counts, since a re-check or a new turn may have
    // moved it during the delay. The copy serves only when the sheet is gone.
    int64_t start = self ? self->startRevision_ : startRevision;
    std::optional<AuditReport> report = audit.get ? audit.get() : std::nullopt;
    // An unchanged revision means the screen's report still describes the library, so no audit is
    // needed. With a baseline of 7, a revision still at 7 reuses the report and 8 leads to a new
    // audit, as does having no report at all.
    if (app->LibraryRevision() == start && report) {
      // A count from an earlier re-check is kept; the report fills it in only when there is none
      // yet.
      if (self && !self->remaining_) {
        self->remaining_ = RemainingCount(*report, self->target_.kinds);
        self->Redraw();
      }
      return;
    }
    if (self) {
      self->Recheck();
      return;
    }
    // The sheet is gone: only the screen's report is brought up to date.
    if (APIClient* api = app->API()) {
      api->Post<AuditReport>(QStringLiteral("library/audit"), QJsonObject{}, kAuditTimeout,
                             [app, audit](CallResult<AuditReport> r) {
                               if (!r) return app->Report(r.error());
                               if (audit.set) audit.set(*r);
                             });
    }
  });
}

// Audits the whole library, whatever the scope, because the health screen shares the report; the
// scope is applied only when counting what remains. Each way out clears the flag and redraws,
// otherwise the result line would stay on "正在复检…".
void AgentFixSheet::Recheck() {
  rechecking_ = true;
  Redraw();
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    rechecking_ = false;
    Redraw();
    return;
  }
  QPointer<AgentFixSheet> self(this);
  AppModel* app = &app_;
  AuditBinding audit = audit_;
  std::vector<std::string> kinds = target_.kinds;
  api->Post<AuditReport>(QStringLiteral("library/audit"), QJsonObject{}, kAuditTimeout,
                         [self, app, audit, kinds](CallResult<AuditReport> r) {
                           if (!r) {
                             app->Report(r.error());
                             if (!self) return;
                             self->rechecking_ = false;
                             self->Redraw();
                             return;
                           }
                           // The screen's report is set before the check for the sheet, so closing
                           // the sheet during the audit doesn't lose the result.
                           if (audit.set) audit.set(*r);
                           if (!self) return;
                           self->remaining_ = RemainingCount(*r, kinds);
                           // The audit has seen the library up to here, so a Settle still waiting
                           // finds no change and doesn't start another audit.
                           self->startRevision_ = app->LibraryRevision();
                           self->rechecking_ = false;
                           self->Redraw();
                         });
}

bool AgentFixSheet::FollowLink(const QUrl& url) {
  if (url.scheme() == QLatin1String("orvane") && url.host() == QLatin1String("article")) {
    QString id = QUrlQuery(url).queryItemValue(QStringLiteral("id"));
    if (!id.isEmpty()) {
      if (chat_->Streaming()) return true;  // consumed, nothing happens
      std::string article = id.toStdString();
      // The app pointer and the article ID are held in locals, so nothing after reject() relies on
      // the closed sheet's members.
      AppModel* app = &app_;
      reject();
      app->SetSidebar(SidebarItem{SidebarItem::Screen::Library, std::nullopt});
      app->SetOpenArticle(article);
      return true;
    }
  }
  QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
      scheme == QLatin1String("mailto")) {
    Workspace::OpenExternally(url.toString());
    return true;
  }
  return false;
}

// Names the page by the same conditions as the index in Redraw; the two must change together.
QString AgentFixSheet::Body() const {
  if (!AgentReady()) return QStringLiteral("unavailable");
  return chat_->Turns().empty() ? QStringLiteral("intro") : QStringLiteral("transcript");
}

// Derives the whole display from the current state and keeps no record of the last one, so it can
// be called after any change and as often as needed.
void AgentFixSheet::Redraw() {
  const bool ready = AgentReady();
  const bool started = !chat_->Turns().empty();
  const bool streaming = chat_->Streaming();
  body_->setCurrentIndex(!ready ? 0 : !started ? 1 : 2);

  // The result line.
  QString line;
  // A running re-check takes precedence over the count from an earlier one.
  if (started && rechecking_) {
    resultIcon_->setText({});
    // The bar is created at the first re-check and afterwards only shown and hidden. Its range of
    // 0 to 0 makes Qt draw it as a busy indicator without a percentage.
    auto* busy = result_->findChild<QProgressBar*>();
    if (busy == nullptr) {
      busy = new QProgressBar(result_);
      busy->setRange(0, 0);
      busy->setTextVisible(false);
      busy->setFixedWidth(40);
      static_cast<QHBoxLayout*>(result_->layout())->insertWidget(0, busy);
    }
    busy->show();
    line = QStringLiteral("正在复检…");
    resultText_->setForegroundRole(QPalette::PlaceholderText);
  } else {
    if (auto* busy = result_->findChild<QProgressBar*>()) busy->hide();
    resultText_->setForegroundRole(QPalette::WindowText);
    // No value means nothing has been checked yet and leaves the line empty, which hides the row;
    // zero means the scope is clear. With 5 problems before and 2 left, the line reads "复检结果：还剩 2
    // 个问题（修复前 5 个）。"
    if (started && remaining_ && *remaining_ == 0) {
      resultIcon_->setText(Theme::Glyph("checkmark.seal.fill"));
      resultIcon_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Green().name()));
      line = QStringLiteral("复检通过：这一范围内的问题都处理完了（修复前 %1 个）。").arg(target_.count);
    } else if (started && remaining_ && *remaining_ > 0) {
      resultIcon_->setText(Theme::Glyph("exclamationmark.triangle.fill"));
      resultIcon_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Orange().name()));
      line = QStringLiteral("复检结果：还剩 %1 个问题（修复前 %2 个）。").arg(*remaining_).arg(target_.count);
    }
  }
  resultText_->setText(line);
  result_->setVisible(!line.isEmpty());

  replyRow_->setVisible(started && ready);
  QString placeholder = streaming ? QStringLiteral("助手正在处理…")
                                  : QStringLiteral("回复助手，例如：同意，按你的方案处理（回车发送）");
  if (composer_->placeholderText() != placeholder) {
    composer_->setPlaceholderText(placeholder);
    // The editor repaints its prompt only when the prompt appears or goes, not when it changes.
    composer_->viewport()->update();
  }
  const bool canSend = CanSend();
  send_->setEnabled(canSend);
  send_->setStyleSheet(
      canSend ? QStringLiteral("QPushButton { color: %1; border: none; }").arg(Theme::Accent().name())
              : QStringLiteral("QPushButton { color: rgba(128,128,128,0.5); border: none; }"));

  // Three button sets follow from the state: cancel and start before the hand-over, stop with a
  // disabled done during a turn, consent and done between turns. Start and consent also need a
  // model. The default button moves from start to done, and during a turn neither is the default.
  cancel_->setVisible(!started);
  start_->setVisible(!started && ready);
  start_->setDefault(!started && ready);
  consent_->setVisible(started && !streaming && ready);
  stop_->setVisible(started && streaming);
  done_->setVisible(started);
  done_->setEnabled(!streaming);
  done_->setDefault(started && !streaming);
  done_->setAutoDefault(started && !streaming);
}

// Matches views to turns by index: surplus views go, existing ones are updated and missing ones
// are appended.
void AgentFixSheet::RedrawTranscript() {
  const auto& turns = chat_->Turns();
  while (turnViews_.size() > turns.size()) {
    TurnView* v = turnViews_.back();
    turnViews_.pop_back();
    turns_->removeWidget(v);
    v->deleteLater();
  }
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i < turnViews_.size()) {
      // Only a turn that differs is set again, so streaming into the last turn leaves the earlier
      // views untouched.
      if (!(turnViews_[i]->Turn() == turns[i])) turnViews_[i]->SetTurn(turns[i]);
      continue;
    }
    // No retry here: a failed hand-over is started again from the health screen.
    auto* view = new TurnView(turns[i], {}, transcript_);
    view->SetLinkHandler([this](const QString& link) { FollowLink(QUrl(link)); });
    turns_->addWidget(view);
    turnViews_.push_back(view);
  }
}

// Asks whether the row itself was hidden rather than whether it is visible on screen, so it also
// answers while the sheet is not shown.
QString AgentFixSheet::ResultLine() const { return result_->isHidden() ? QString() : resultText_->text(); }

// Labels with rich text are reduced to their plain text, so the result holds what a reader sees,
// without markup.
QStringList AgentFixSheet::TranscriptTexts() const {
  QStringList out;
  for (TurnView* v : turnViews_) {
    for (QLabel* l : v->findChildren<QLabel*>()) {
      if (l->isHidden() || l->text().isEmpty()) continue;
      out << (l->textFormat() == Qt::PlainText ? l->text()
                                               : QTextDocumentFragment::fromHtml(l->text()).toPlainText());
    }
  }
  return out;
}

}  // namespace orvane::app
