/*
 * Shows the health of the note library as a row of tiles and four cards, and starts the repairs,
 * syncs and index rebuilds offered there. Answers from the core land in audit_, git_ and
 * classifier_, and the Redraw methods rebuild widgets from those fields, so changing a field has
 * no effect on screen until its Redraw runs. Showing the page or a library change goes through
 * RefreshRun, which loads at once or arms a timer. The three reads are tracked and cancelled when
 * the page hides; sync, Git setup and reindex are not. Callbacks hold a QPointer to the view where
 * they touch it, because an answer can arrive after the view is gone.
 */
#include "Views/Health/health_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Health/fix_sheet.h"
#include "Views/Inbox/inbox_view.h"
#include "Views/components.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

constexpr double kAuditTimeout = 180;
constexpr double kGitStatusTimeout = 30;
constexpr double kGitInitTimeout = 60;
constexpr double kSyncTimeout = 180;
// Handed to every AuditGroupView as its limit; the totals on the tile and on the assistant button
// come from IssueTotal and do not depend on it.
constexpr int kIssuesShown = 30;

// Whole seconds, the clock that checkedAt and the push time are set against when Fmt::Relative
// words their age.
int64_t UnixNow() { return QDateTime::currentSecsSinceEpoch(); }

// The normal variant takes its colour from a palette role and so follows a palette change. The
// tertiary one writes the theme's colour into a style sheet, which stays fixed until the label is
// built again.
QLabel* Muted(const QString& text, QWidget* parent, bool tertiary = false) {
  QLabel* l = PlainLabel(text, parent);
  l->setWordWrap(true);
  if (tertiary) {
    l->setFont(Fonts::Caption());
    l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Tertiary().name()));
  } else {
    l->setForegroundRole(QPalette::PlaceholderText);
  }
  return l;
}

QProgressBar* SmallBusy(QWidget* parent) {
  auto* b = new QProgressBar(parent);
  // A range from 0 to 0 puts QProgressBar into its busy mode, which moves without a percentage;
  // none of the reads reports progress here.
  b->setRange(0, 0);
  b->setTextVisible(false);
  b->setFixedSize(40, 8);
  return b;
}

// Replaces a card's content with a fresh column; the old one goes with its widgets.
QVBoxLayout* Refill(Card* card, QWidget*& body, int spacing) {
  // The body is null on a card's first fill. Later the old one is hidden at once, so it does not
  // show beside the new one, but deleted only from the event loop: a click on its own button can
  // lead here, as the sync button does through Sync and RedrawGit, and the sender must outlive its
  // signal.
  if (body != nullptr) {
    card->Body()->removeWidget(body);
    body->hide();
    body->deleteLater();
  }
  // The parameter is a reference to the view's member, so from here on that member names the new
  // body, and lookups through it no longer see the old widgets.
  body = new QWidget(card);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(spacing);
  card->Body()->addWidget(body);
  return v;
}

QStringList LabelTexts(const QWidget* w) {
  QStringList out;
  if (w == nullptr) return out;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    // isHidden tells whether the label itself was hidden, not whether it is on screen, so the
    // texts can be read from a page that was never shown. Labels that carry a picture are left
    // out.
    if (l->isHidden() || l->text().isEmpty() || !l->pixmap().isNull()) continue;
    out << l->text();
  }
  return out;
}

}  // namespace

namespace health {

// The first match wins, so the order is the priority. With a failed push and 2 uncommitted files
// the tile says the push failed; with 2 uncommitted files and 3 commits ahead it names only the 2
// files. GitStatusText gives the fuller account.
QString GitHeadline(const GitStatus& git) {
  if (!git.enabled) return QStringLiteral("已关闭");
  if (!git.isRepo) return QStringLiteral("未初始化");
  if (git.push.state == PushStatus::Failed) return QStringLiteral("推送失败");
  if (git.dirty >= 1) return QString::number(git.dirty) + QStringLiteral(" 处未提交");
  if (git.ahead >= 1) return QStringLiteral("待推送 ") + QString::number(git.ahead);
  if (git.behind >= 1) return QStringLiteral("落后 ") + QString::number(git.behind);
  return git.hasUpstream ? QStringLiteral("已同步") : QStringLiteral("仅本地");
}

QString BranchLine(const GitStatus& git) {
  QString out = Q(git.branch);
  // The remote's name is a setting that holds even where the repository has no such remote: the
  // arrow is drawn only towards a remote that exists.
  if (!git.remote.empty() && !git.remoteURL.empty()) out += QStringLiteral(" → ") + Q(git.remote);
  return out;
}

// Where there is no repository to name a branch of, the tile's caption tells what Git sync would
// do instead.
QString GitCaption(const GitStatus& git) {
  if (!git.enabled || !git.isRepo) return QStringLiteral("每次收藏自动提交并推送");
  return BranchLine(git);
}

// Checks in the same order as GitHeadline so that colour and words agree. Green needs all three
// counts at zero; a repository without an upstream is green too, since hasUpstream is not looked
// at.
QColor GitColor(const GitStatus& git) {
  if (!git.enabled || !git.isRepo) return Theme::Secondary();
  if (git.push.state == PushStatus::Failed) return Theme::Red();
  if (git.dirty < 1 && git.ahead <= 0 && git.behind <= 0) return Theme::Green();
  return Theme::Orange();
}

// Unlike GitHeadline this lists every count that is not zero. With 2 changes, 1 commit ahead and 0
// behind it gives "2 处改动还没提交，领先远端 1 个提交". Only when nothing is pending does the upstream decide
// the text.
QString GitStatusText(const GitStatus& git) {
  QStringList parts;
  if (git.dirty >= 1) parts << QString::number(git.dirty) + QStringLiteral(" 处改动还没提交");
  if (git.ahead >= 1)
    parts << QStringLiteral("领先远端 ") + QString::number(git.ahead) + QStringLiteral(" 个提交");
  if (git.behind >= 1)
    parts << QStringLiteral("落后远端 ") + QString::number(git.behind) + QStringLiteral(" 个提交");
  // Reached with all counts below 1. Without an upstream there is nothing to be in step with, so
  // the text says local commits only and does not claim a sync.
  if (parts.isEmpty()) {
    parts << (git.hasUpstream ? QStringLiteral("已与远端同步")
                              : QStringLiteral("没有上游分支，只有本地提交"));
  }
  return parts.join(QStringLiteral("，"));
}

// An empty result means there is nothing to tell about pushing, and RedrawGit then leaves the row
// out.
QString PushLine(const PushState& push, int64_t now) {
  if (push.state == PushStatus::Pushing) return QStringLiteral("推送中…");
  if (push.state == PushStatus::Ok) {
    // A time below 1 counts as not known; wording it as an age would give a span reaching back to
    // 1970.
    if (push.at < 1) return QStringLiteral("上次推送成功");
    return QStringLiteral("上次推送成功（") + Fmt::Relative(push.at, now) + QStringLiteral("）");
  }
  if (push.state == PushStatus::Failed) return QStringLiteral("失败：") + Q(push.error);
  if (push.state == PushStatus::NoRemote) return QStringLiteral("没有配置远端，只做本地提交");
  return {};
}

QString Percent(double fraction) { return QString::asprintf("%.0f%%", fraction * 100); }

// The larger of two figures, because the issue list can be cut short while the counts are not, and
// the counts can lack what the list holds. Counts of 3 and 4 with 5 listed issues give 7; no
// counts with 5 listed issues give 5. No report gives 0.
int64_t IssueTotal(const std::optional<AuditReport>& report) {
  if (!report) return 0;
  int64_t sum = 0;
  for (const auto& [kind, n] : report->counts) sum += n;
  return std::max<int64_t>(sum, static_cast<int64_t>(report->issues.size()));
}

// Pulled and pushed together give "已拉取更新，已推送". When neither happened the core's note is used, or
// "已是最新" if that is empty. Conflicts without a note fall through to the same wording.
QString SyncOutcome(const GitSyncResult& result) {
  // A sync stopped at questions says so in its own words.
  if (!result.conflicts.empty() && !result.note.empty()) return Q(result.note);
  QStringList parts;
  if (result.pulled) parts << QStringLiteral("已拉取更新");
  if (result.pushed) parts << QStringLiteral("已推送");
  if (parts.isEmpty()) parts << (result.note.empty() ? QStringLiteral("已是最新") : Q(result.note));
  return parts.join(QStringLiteral("，"));
}

}  // namespace health

HealthView::HealthView(AppModel& app, Options options, QWidget* parent)
    : QWidget(parent), app_(app), options_(std::move(options)) {
  refresh_ = new QTimer(this);
  refresh_->setSingleShot(true);
  // Runs once RefreshRun's delay has passed. An audit is the heavy request, so while the last one
  // is younger than auditFresh only the Git status is asked again; after that everything is
  // loaded.
  connect(refresh_, &QTimer::timeout, this, [this] {
    if (options_.now() - lastAudit_ < options_.auditFresh) {
      LoadGit();
    } else {
      Reload();
    }
  });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The toolbar: the title and the one action.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(14, 8, 14, 0);
  QLabel* heading = PlainLabel(QStringLiteral("健康"), this);
  heading->setFont(Fonts::Headline());
  toolbar->addWidget(heading);
  toolbar->addStretch();
  reaudit_ = new QPushButton(this);
  reaudit_->setObjectName(QStringLiteral("reaudit"));
  reaudit_->setToolTip(QStringLiteral("重新体检"));
  reaudit_->setFlat(true);
  connect(reaudit_, &QPushButton::clicked, this, &HealthView::Reload);
  toolbar->addWidget(reaudit_);
  outer->addLayout(toolbar);

  auto* scroll = new QScrollArea(this);
  // Lets the page follow the width of the viewport, which the centring below and the word wrap of
  // the labels depend on.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(0, 0, 0, 0);
  // Stretches of 1, 100 and 1 give the column nearly all the width until it meets its maximum of
  // 940, and the rest then goes to the sides. A viewport of 500 leaves it about 490; one of 1400
  // leaves 230 on each side.
  centre->addStretch(1);
  column_ = new QWidget(page);
  column_->setMaximumWidth(940);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  centre->addWidget(column_, 100);
  centre->addStretch(1);
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(18);

  auto* banner = new LibraryMissingBanner(app_, column_);
  // Appended to the banner's own style sheet, not set in its place, so its other rules stay in
  // force.
  banner->setStyleSheet(banner->styleSheet() + QStringLiteral(" #libraryMissing { border-radius: 10px; }"));
  banner_ = banner;
  col->addWidget(banner_);

  ready_ = new QWidget(column_);
  auto* rc = new QVBoxLayout(ready_);
  rc->setContentsMargins(0, 0, 0, 0);
  rc->setSpacing(18);
  tiles_ = new QWidget(ready_);
  auto* th = new QHBoxLayout(tiles_);
  th->setContentsMargins(0, 0, 0, 0);
  th->setSpacing(12);
  rc->addWidget(tiles_);
  // The cards start empty. Their bodies come from the Redraw call at the end of the constructor
  // and are replaced on each later redraw.
  auditCard_ = new Card(14, ready_);
  gitCard_ = new Card(14, ready_);
  classifierCard_ = new Card(14, ready_);
  maintenanceCard_ = new Card(14, ready_);
  for (Card* c : {auditCard_, gitCard_, classifierCard_, maintenanceCard_}) rc->addWidget(c);
  col->addWidget(ready_);
  col->addStretch(1);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);

  // Hidden pages ignore a new library revision because showEvent starts a refresh of its own. A
  // push event costs no request: RedrawGit reads the new push state straight from the app.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    switch (p) {
      case AppProperty::LibraryRevision:
        // A burst of changes gives one run, after the last of them.
        if (isVisible()) RefreshRun();
        break;
      case AppProperty::Info:
      case AppProperty::Library:
      case AppProperty::Connection:
        Redraw();
        break;
      case AppProperty::GitPush:
        RedrawGit();
        break;
      default:
        break;
    }
  });
  // Has to stay last: it uses the banner, the button, the tile row and all four cards. With
  // nothing loaded yet it draws the empty and waiting states.
  Redraw();
}

// Only the tracked reads are cancelled. A running sync or Git setup finishes without the view, and
// its callback finds the QPointer null.
HealthView::~HealthView() { CancelTracked(); }

void HealthView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window coming back from the dock is no new appearance of the screen.
  if (!event->spontaneous()) RefreshRun();
}

// Stops a refresh that has not fired yet as well as reads under way, so a page out of sight starts
// no new audit from the timer.
void HealthView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  refresh_->stop();
  CancelTracked();
}

// Keeps only a weak reference, so the list does not prolong the life of a finished call. A null
// handle is ignored.
void HealthView::Track(std::shared_ptr<CallHandle> handle) {
  if (handle) refreshCalls_.push_back(handle);
}

void HealthView::CancelTracked() {
  // The list is moved out before the loop, so a call tracked while a cancel runs lands in the
  // emptied member and does not disturb the iteration.
  auto calls = std::move(refreshCalls_);
  refreshCalls_.clear();
  for (auto& w : calls) {
    if (auto h = w.lock()) h->Cancel();
  }
}

// With no report yet there is nothing to show, so loading starts without a delay. Otherwise the
// timer starts anew on each call, and three changes in quick succession end in one run, counted
// from the third.
void HealthView::RefreshRun() {
  refresh_->stop();
  if (!audit_) {
    Reload();
    return;
  }
  refresh_->start(options_.refreshDelay);
}

// Does nothing until the library is ready. The three requests are independent, and each answer
// redraws its own parts as it comes in, so a slow audit does not hold back the Git card.
void HealthView::Reload() {
  if (!app_.LibraryReady()) return;
  LoadGit();
  LoadClassifier();
  LoadAudit();
}

void HealthView::LoadAudit() {
  auditing_ = true;
  // Freshness counts from the request, not from the answer, and a failed audit counts as well. The
  // timer in the constructor compares against this value.
  lastAudit_ = options_.now();
  Redraw();
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    auditing_ = false;
    Redraw();
    return;
  }
  QPointer<HealthView> self(this);
  // Captured apart from self so that a failure is still reported when the view has gone. The
  // earlier report stays in place on failure, since audit_ is replaced only by a good answer.
  AppModel* app = &app_;
  Track(api->Post<AuditReport>(QStringLiteral("library/audit"), QJsonObject{}, kAuditTimeout,
                               [self, app](CallResult<AuditReport> r) {
                                 if (!r) app->Report(r.error());
                                 if (!self) return;
                                 if (r) self->audit_ = std::move(*r);
                                 self->auditing_ = false;
                                 self->Redraw();
                               }));
}

// Calls done without a connection and after a failed answer as well, even when the view is gone by
// then. Sync depends on this to leave its busy state. Failures are not reported, and the last
// known status stays on screen.
void HealthView::LoadGit(std::function<void()> done) {
  APIClient* api = app_.API();
  if (api == nullptr) {
    if (done) done();
    return;
  }
  QPointer<HealthView> self(this);
  Track(api->Post<GitStatus>(QStringLiteral("library/git_status"), QJsonObject{}, kGitStatusTimeout,
                             [self, done](CallResult<GitStatus> r) {
                               if (self && r) {
                                 self->git_ = std::move(*r);
                                 self->RedrawTiles();
                                 self->RedrawGit();
                               }
                               if (done) done();
                             }));
}

// Quiet on failure like LoadGit: the card and the tile keep what they showed before.
void HealthView::LoadClassifier() {
  APIClient* api = app_.API();
  if (api == nullptr) return;
  QPointer<HealthView> self(this);
  Track(api->Post<ClassifierInfo>(QStringLiteral("library/classifier"), QJsonObject{}, std::nullopt,
                                  [self](CallResult<ClassifierInfo> r) {
                                    if (!self || !r) return;
                                    self->classifier_ = std::move(*r);
                                    self->RedrawTiles();
                                    self->RedrawClassifier();
                                  }));
}

// The reply is itself a GitStatus, so it goes straight into git_ and no second status request is
// needed. The toast appears even if the view was closed meanwhile.
void HealthView::InitGit() {
  APIClient* api = app_.API();
  if (api == nullptr) return app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
  QPointer<HealthView> self(this);
  AppModel* app = &app_;
  api->Post<GitStatus>(QStringLiteral("library/git_init"), QJsonObject{}, kGitInitTimeout,
                       [self, app](CallResult<GitStatus> r) {
                         if (!r) return app->Report(r.error());
                         if (self) {
                           self->git_ = std::move(*r);
                           self->RedrawTiles();
                           self->RedrawGit();
                         }
                         app->ShowToast("已初始化 Git 仓库", false);
                       });
}

void HealthView::Sync() {
  // One sync at a time. The button is disabled as well, but only once RedrawGit has rebuilt it.
  if (syncing_) return;
  syncing_ = true;
  RedrawGit();
  QPointer<HealthView> self(this);
  AppModel* app = &app_;
  // Shared ending for every outcome. syncing_ stays true until the following status request has
  // ended, so the button comes back together with the new counts and not beside the old ones.
  auto finish = [self](bool pulled, AppModel* app) {
    if (!self) {
      // Without the view there is nothing to redraw, but pulled files still change the library, so
      // the revision is raised for whoever else listens.
      if (pulled) app->BumpLibraryRevision();
      return;
    }
    self->LoadGit([self, pulled, app] {
      if (pulled) app->BumpLibraryRevision();
      if (!self) return;
      self->syncing_ = false;
      self->RedrawGit();
    });
  };
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    finish(false, app);
    return;
  }
  api->Post<GitSyncResult>(QStringLiteral("library/git_sync"), QJsonObject{}, kSyncTimeout,
                           [app, finish](CallResult<GitSyncResult> r) {
                             if (!r) {
                               app->Report(r.error());
                               return finish(false, app);
                             }
                             // Conflicts are an answer, not a failed call. They get their own
                             // toast without the "同步完成" prefix, and the Git status is still
                             // refreshed afterwards.
                             if (!r->conflicts.empty()) {
                               app->ShowToast(health::SyncOutcome(*r).toStdString(), true);
                             } else {
                               app->ShowToast("同步完成：" + health::SyncOutcome(*r).toStdString(), false);
                             }
                             finish(r->pulled, app);
                           });
}

// Success means that the rebuild has begun, not that it is done. The reply's body is ignored, and
// nothing here touches the view, so the callback needs only the app.
void HealthView::Reindex() {
  APIClient* api = app_.API();
  if (api == nullptr) return app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
  AppModel* app = &app_;
  api->RoundTrip(QStringLiteral("library/reindex"), QJsonObject{}, std::nullopt,
                 [app](CallResult<QByteArray> r) {
                   if (!r) return app->Report(r.error());
                   app->ShowToast("已开始重建索引，进度显示在侧边栏底部", false);
                 });
}

void HealthView::OpenFix(const std::string& kind) {
  // At most one sheet of this kind stays open. Sheets delete themselves on close, so this line
  // relies on fixing_ turning null when that happens.
  if (fixing_) fixing_->deleteLater();
  QPointer<HealthView> self(this);
  auto* sheet = new FixSheet(
      app_, kind,
      [self] {
        // Asks for a new audit only; Git status and classifier are left as they are.
        if (self) self->LoadAudit();
      },
      this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  fixing_ = sheet;
  sheet->show();
}

void HealthView::OpenAgentFix(AgentFixTarget target) {
  if (agentFix_) agentFix_->deleteLater();
  QPointer<HealthView> self(this);
  // Gives the sheet access to this view's report in both directions. Reading returns a copy, or
  // none once the view is gone; writing replaces audit_ and redraws the page without a new audit
  // request.
  AuditBinding binding{[self]() -> std::optional<AuditReport> { return self ? self->audit_ : std::nullopt; },
                       [self](const AuditReport& r) {
                         if (!self) return;
                         self->audit_ = r;
                         self->Redraw();
                       }};
  auto* sheet = new AgentFixSheet(app_, std::move(target), std::move(binding), options_.agentFix, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  agentFix_ = sheet;
  sheet->show();
}

// ---- drawing ----

void HealthView::Redraw() {
  // The banner and the content exclude each other: one of them shows, depending on whether the
  // library is ready. The cards are rebuilt either way, so they are current when the content
  // appears.
  const bool ready = app_.LibraryReady();
  banner_->setVisible(!ready);
  ready_->setVisible(ready);
  reaudit_->setEnabled(!auditing_ && ready);
  reaudit_->setText(auditing_ ? QStringLiteral("检查中…")
                              : Theme::Glyph("stethoscope") + QStringLiteral(" 重新体检"));
  RedrawTiles();
  RedrawAudit();
  RedrawGit();
  RedrawClassifier();
  RedrawMaintenance();
}

void HealthView::RedrawTiles() {
  // The cast holds because the constructor gives tiles_ a QHBoxLayout; another layout type there
  // would break it unnoticed.
  auto* row = static_cast<QHBoxLayout*>(tiles_->layout());
  for (StatTile* t : shownTiles_) {
    row->removeWidget(t);
    t->hide();
    t->deleteLater();
  }
  shownTiles_.clear();
  const int64_t now = UnixNow();
  auto addTile = [&](StatTile* t) {
    // One height for the row: a tile whose symbol is drawn from a taller font stands no higher.
    t->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(t, 1);
    shownTiles_ << t;
  };
  // The audit.
  if (!audit_) {
    addTile(new StatTile(QStringLiteral("体检"), auditing_ ? QStringLiteral("检查中…") : QStringLiteral("—"),
                         QStringLiteral("核对索引、元数据、图片和链接"),
                         palette().color(QPalette::WindowText), "stethoscope", tiles_));
  } else {
    QString caption = QStringLiteral("检查了 ") + Fmt::Number(audit_->articles) +
                      QStringLiteral(" 篇文章 · ") + Fmt::Relative(audit_->checkedAt, now);
    // The tile goes by the healthy flag alone. The audit card also looks at the issue list, so a
    // healthy report with listed issues still shows its groups there.
    if (audit_->healthy) {
      addTile(new StatTile(QStringLiteral("体检"), QStringLiteral("正常"), caption, Theme::Green(),
                           "checkmark.seal.fill", tiles_));
    } else {
      addTile(new StatTile(QStringLiteral("体检"),
                           QString::number(health::IssueTotal(audit_)) + QStringLiteral(" 个问题"), caption,
                           Theme::Orange(), "exclamationmark.triangle.fill", tiles_));
    }
  }
  // Git.
  if (!git_) {
    addTile(new StatTile(QStringLiteral("Git"), QStringLiteral("—"), {},
                         palette().color(QPalette::WindowText), "arrow.triangle.branch", tiles_));
  } else {
    addTile(new StatTile(QStringLiteral("Git"), health::GitHeadline(*git_), health::GitCaption(*git_),
                         health::GitColor(*git_), "arrow.triangle.branch", tiles_));
  }
  // The classifier.
  if (classifier_ && classifier_->available && classifier_->report) {
    addTile(new StatTile(QStringLiteral("本地分类命中"), health::Percent(classifier_->report->coverage),
                         QStringLiteral("命中的新文章不用调用模型分类，准确率约 ") +
                             health::Percent(classifier_->report->precision),
                         Theme::Accent(), "tag", tiles_));
  } else {
    addTile(new StatTile(QStringLiteral("本地分类命中"), QStringLiteral("—"),
                         QStringLiteral("样本不足时由模型分类"), palette().color(QPalette::WindowText), "tag",
                         tiles_));
  }
}

void HealthView::RedrawAudit() {
  // Rows keep their open state for as long as their kind stays in the report.
  for (AuditGroupView* row : GroupRows()) {
    if (row->Expanded()) {
      expanded_.insert(row->property("kind").toString().toStdString());
    } else {
      expanded_.erase(row->property("kind").toString().toStdString());
    }
  }
  QVBoxLayout* v = Refill(auditCard_, auditBody_, 12);
  auto* header = new QHBoxLayout;
  header->addWidget(new SectionTitle(QStringLiteral("笔记库体检"), "stethoscope", auditBody_));
  header->addStretch(1);
  const int64_t total = health::IssueTotal(audit_);
  if (audit_ && (!audit_->healthy || !audit_->issues.empty())) {
    auto* all = new QPushButton(Theme::Glyph("sparkles") + QStringLiteral(" 让助手修复"), auditBody_);
    all->setObjectName(QStringLiteral("agentAll"));
    all->setToolTip(
        QStringLiteral("交给助手逐个处理：先自动修复能确定的，其余的由助手判断；删除类操作会先问你"));
    // The total is fixed when the button is built and matches the number on the tile; a new report
    // rebuilds the button. The empty list of kinds goes with the label for all issues, while a
    // single group passes its own kind.
    connect(all, &QPushButton::clicked, this, [this, total] {
      OpenAgentFix(AgentFixTarget{{}, "全部 " + std::to_string(total) + " 个问题", total});
    });
    header->addWidget(all);
  }
  v->addLayout(header);

  // A report, once there, takes precedence over the busy line: during a later audit the old result
  // stays readable, and only the toolbar button tells that a check is running.
  if (audit_ && audit_->healthy && audit_->issues.empty()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel* ok = PlainLabel({}, auditBody_);
    ok->setPixmap(Theme::SymbolPixmap("checkmark.circle.fill", 16, Theme::Green()));
    row->addWidget(ok);
    row->addWidget(Muted(QStringLiteral("索引、元数据、图片和链接都对得上，没有发现问题。"), auditBody_), 1);
    v->addLayout(row);
  } else if (audit_) {
    auto* groups = new QVBoxLayout;
    groups->setSpacing(8);
    std::set<std::string> present;
    for (const AuditGroup& g : audit::Groups(audit_)) {
      present.insert(g.id);
      auto* row = new AuditGroupView(
          app_, g, [this](const std::string& kind) { OpenFix(kind); },
          [this](const AuditGroup& group) {
            OpenAgentFix(AgentFixTarget{{group.id}, Labels::AuditKind(group.id), group.count});
          },
          kIssuesShown, auditBody_);
      // This property carries the kind to the next redraw, which reads it back to save the open
      // state.
      row->setProperty("kind", Q(g.id));
      if (expanded_.contains(g.id)) row->SetExpanded(true);
      groups->addWidget(row);
    }
    // Forgets kinds that left the report. With a and b open and only b still present, b remains,
    // and a starts closed if it ever returns.
    std::erase_if(expanded_, [&](const std::string& k) { return !present.contains(k); });
    v->addLayout(groups);
    if (audit_->truncated) {
      v->addWidget(
          Muted(QStringLiteral("问题太多，只列出了一部分。修复上面的之后重新体检，会继续列出剩下的。"),
                auditBody_, true));
    }
  } else if (auditing_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(SmallBusy(auditBody_));
    row->addWidget(Muted(QStringLiteral("正在体检…"), auditBody_), 1);
    v->addLayout(row);
  } else {
    v->addWidget(Muted(QStringLiteral("还没有体检结果。"), auditBody_));
  }
}

void HealthView::RedrawGit() {
  QVBoxLayout* v = Refill(gitCard_, gitBody_, 10);
  v->addWidget(new SectionTitle(QStringLiteral("Git 同步"), "arrow.triangle.branch", gitBody_));
  // The cases go from least to most known: no status yet, sync turned off, no repository, and then
  // the full rows. Each early return leaves out the sync button, which makes sense only for an
  // enabled repository.
  if (!git_) {
    v->addWidget(SmallBusy(gitBody_));
    return;
  }
  if (!git_->enabled) {
    v->addWidget(Muted(QStringLiteral("Git 同步已关闭。开启后，每次收藏都会自动提交，并推送到你的远端仓库。"),
                       gitBody_));
    auto* link = new QPushButton(QStringLiteral("去设置"), gitBody_);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 0; }")
            .arg(Theme::Accent().name()));
    connect(link, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(SettingsTab::Sync); });
    v->addWidget(link, 0, Qt::AlignLeft);
    return;
  }
  if (!git_->isRepo) {
    v->addWidget(Muted(QStringLiteral("笔记库还不是 Git 仓库。初始化后，每次收藏都会自动提交。"), gitBody_));
    auto* init = new QPushButton(QStringLiteral("初始化 Git 仓库"), gitBody_);
    connect(init, &QPushButton::clicked, this, &HealthView::InitGit);
    v->addWidget(init, 0, Qt::AlignLeft);
    return;
  }
  auto* rows = new QVBoxLayout;
  rows->setSpacing(6);
  rows->addWidget(new KeyValue(QStringLiteral("分支"), health::BranchLine(*git_), false, gitBody_));
  if (!git_->remoteURL.empty())
    rows->addWidget(new KeyValue(QStringLiteral("远端"), Q(git_->remoteURL), true, gitBody_));
  rows->addWidget(new KeyValue(QStringLiteral("状态"), health::GitStatusText(*git_), false, gitBody_));
  if (!git_->lastCommit.empty()) {
    rows->addWidget(new KeyValue(
        QStringLiteral("最近提交"),
        Q(git_->lastCommit.substr(0, 7)) + QStringLiteral("  ") + Q(git_->lastSubject), false, gitBody_));
  }
  // The event stream's push state is fresher than the one of the last status request.
  const PushState& push = app_.GitPush() ? *app_.GitPush() : git_->push;
  if (QString line = health::PushLine(push, UnixNow()); !line.isEmpty()) {
    rows->addWidget(new KeyValue(QStringLiteral("推送"), line, false, gitBody_));
  }
  v->addLayout(rows);
  auto* sync = new QHBoxLayout;
  sync->setSpacing(10);
  // Sync redraws the card on start and end, so label and enabled state are set only here and never
  // changed on a living button.
  auto* button = new QPushButton(syncing_ ? QStringLiteral("同步中…") : QStringLiteral("立即同步"), gitBody_);
  button->setObjectName(QStringLiteral("sync"));
  button->setEnabled(!syncing_);
  connect(button, &QPushButton::clicked, this, &HealthView::Sync);
  sync->addWidget(button);
  sync->addWidget(Muted(QStringLiteral("先拉取远端的更新，再把本地提交推上去。"), gitBody_, true), 1);
  v->addLayout(sync);
}

void HealthView::RedrawClassifier() {
  QVBoxLayout* v = Refill(classifierCard_, classifierBody_, 10);
  v->addWidget(new SectionTitle(QStringLiteral("本地分类器"), "tag", classifierBody_));
  if (!classifier_) {
    v->addWidget(SmallBusy(classifierBody_));
    return;
  }
  // Here an answer has arrived, so the card explains why there are no figures where the branch
  // above still shows a busy bar.
  if (!classifier_->available || !classifier_->report) {
    v->addWidget(Muted(
        QStringLiteral("笔记库里的文章还不够多，暂时没有启用本地分类器。新文章会按规则或交给模型分类。"),
        classifierBody_));
    return;
  }
  const ClassifierReport& r = *classifier_->report;
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  // Builds one figure with its label beneath. It captures the row by reference, which is fine only
  // because it is called within this method.
  auto mini = [&](const QString& value, const QString& label) {
    auto* w = new QWidget(classifierBody_);
    w->setMinimumWidth(84);
    auto* c = new QVBoxLayout(w);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(2);
    QLabel* val = PlainLabel(value, w);
    val->setObjectName(QStringLiteral("figure"));
    QFont f = val->font();
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    val->setFont(f);
    c->addWidget(val);
    QLabel* lab = PlainLabel(label, w);
    lab->setFont(Fonts::Caption());
    lab->setForegroundRole(QPalette::PlaceholderText);
    c->addWidget(lab);
    row->addWidget(w, 0, Qt::AlignVCenter);
  };
  mini(health::Percent(r.coverage), QStringLiteral("覆盖率"));
  mini(health::Percent(r.precision), QStringLiteral("命中准确率"));
  mini(health::Percent(r.looAccuracy), QStringLiteral("整体准确率"));
  mini(Fmt::Number(r.docs) + QStringLiteral(" 篇"), QStringLiteral("学习样本"));
  mini(QString::number(r.categories), QStringLiteral("分类数"));
  QLabel* note = Muted(QStringLiteral("它从你已有文章的分类习惯里学习。覆盖率是新文章里能直接定类的比例，这部"
                                      "分不需要调用模型；准确率用留一法在你的库上评估。"),
                       classifierBody_);
  note->setFont(Fonts::Callout());
  row->addWidget(note, 1);
  v->addLayout(row);
}

void HealthView::RedrawMaintenance() {
  QVBoxLayout* v = Refill(maintenanceCard_, maintenanceBody_, 10);
  v->addWidget(new SectionTitle(QStringLiteral("维护"), "wrench.and.screwdriver", maintenanceBody_));
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  auto* reindex = new QPushButton(QStringLiteral("重建缓存与全文索引"), maintenanceBody_);
  connect(reindex, &QPushButton::clicked, this, &HealthView::Reindex);
  row->addWidget(reindex);
  if (app_.Library() && !app_.Library()->root.empty()) {
    auto* reveal = new QPushButton(QStringLiteral("在文件管理器中显示笔记库"), maintenanceBody_);
    // The path is copied into the click handler, so a click does not read the app's library again.
    // A change of library triggers Redraw, which rebuilds the button with the new root.
    QString root = Q(app_.Library()->root);
    connect(reveal, &QPushButton::clicked, this, [root] { Workspace::Reveal(root); });
    row->addWidget(reveal);
  }
  row->addStretch(1);
  v->addLayout(row);
  v->addWidget(
      Muted(QStringLiteral("索引和缓存都能随时重建，不会改动文章本身。文章内容有变化但搜索不准时可以试试。"),
            maintenanceBody_, true));
}

// ---- for tests ----

QList<StatTile*> HealthView::Tiles() const { return shownTiles_; }

// RedrawAudit uses this too, to save which groups are open. Direct children are enough because the
// rows are created with auditBody_ as parent and layouts are not widgets; wrapping the rows in
// another widget would make them vanish from here.
QList<AuditGroupView*> HealthView::GroupRows() const {
  if (auditBody_ == nullptr) return {};
  return auditBody_->findChildren<AuditGroupView*>(Qt::FindDirectChildrenOnly);
}

QPushButton* HealthView::AgentAllButton() const {
  return auditBody_ != nullptr ? auditBody_->findChild<QPushButton*>(QStringLiteral("agentAll")) : nullptr;
}

// Compares the whole text, symbol included, and returns the first match in card order. The
// toolbar's button is outside these bodies and is not found.
QPushButton* HealthView::Button(const QString& text) const {
  for (QWidget* body : {auditBody_, gitBody_, classifierBody_, maintenanceBody_}) {
    if (body == nullptr) continue;
    for (QPushButton* b : body->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
  }
  return nullptr;
}

QStringList HealthView::AuditTexts() const {
  QStringList out;
  if (auditBody_ == nullptr) return out;
  for (const QLabel* l : auditBody_->findChildren<QLabel*>(Qt::FindChildrenRecursively)) {
    bool inRow = false;
    // Walks from the label up to the body to see whether a group row lies between, so the result
    // holds the card's own texts and not those of the single issues.
    for (QWidget* p = l->parentWidget(); p != nullptr && p != auditBody_; p = p->parentWidget()) {
      if (qobject_cast<AuditGroupView*>(p) != nullptr) inRow = true;
    }
    if (!inRow && !l->text().isEmpty() && l->pixmap().isNull()) out << l->text();
  }
  return out;
}

// A row reads as key and value, for example "分支：main → origin". The first label inside a KeyValue
// is taken as its key, so the order in which that widget creates its labels matters.
QStringList HealthView::GitTexts() const {
  QStringList out;
  if (gitBody_ == nullptr) return out;
  for (const QWidget* w : gitBody_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (auto* kv = qobject_cast<const KeyValue*>(w)) {
      QLabel* key = kv->findChildren<QLabel*>().value(0);
      out << (key != nullptr ? key->text() : QString()) + QStringLiteral("：") + kv->Value()->text();
    } else if (auto* l = qobject_cast<const QLabel*>(w); l != nullptr && !l->text().isEmpty()) {
      out << l->text();
    }
  }
  return out;
}

QStringList HealthView::ClassifierTexts() const { return LabelTexts(classifierBody_); }

// True only between RefreshRun and the end of its delay; a first load without a report never arms
// the timer.
bool HealthView::RefreshPending() const { return refresh_->isActive(); }

// Asks for the banner's own hidden flag, so the answer is right even while the page itself is not
// on screen.
bool HealthView::BannerShown() const { return !banner_->isHidden(); }

}  // namespace orvane::app
