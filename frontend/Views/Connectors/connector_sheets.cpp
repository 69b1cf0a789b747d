/*
 * Shows a connector's message log and runs its QR-code login, both through asynchronous AppModel
 * calls. The log sheet fetches rows and picks one of three stacked pages from its loading flag and
 * row list. The login sheet is a small state machine: it starts a session, polls it at intervals,
 * and redraws everything from the current phase and session. Answers can arrive after a sheet is
 * gone, so callbacks check a QPointer before touching it. The login also checks a token, which
 * expires when a run is restarted or the sheet closes.
 */
#include "Views/Connectors/connector_sheets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/desktop_services.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

QWidget* Busy(QWidget* parent) {
  auto* b = new QProgressBar(parent);
  // An equal minimum and maximum of 0 puts QProgressBar in its busy state, which moves without a
  // known end.
  b->setRange(0, 0);
  b->setTextVisible(false);
  b->setFixedWidth(60);
  return b;
}

}  // namespace

// ---- message log ----

QString ConnectorLogsSheet::DirectionText(const std::string& direction) {
  // Values other than "in" and "out", including an empty string, count as system messages. Show
  // picks its colours by the same three-way split, so a new direction needs a change in both
  // places.
  if (direction == "in") return QStringLiteral("收到");
  if (direction == "out") return QStringLiteral("回复");
  return QStringLiteral("系统");
}

ConnectorLogsSheet::ConnectorLogsSheet(AppModel& app, Connector connector, QWidget* parent)
    : QDialog(parent), app_(app), connector_(std::move(connector)) {
  setFixedSize(680, 480);
  QString title = QStringLiteral("「") + Q(connector_.name) + QStringLiteral("」的消息日志");
  setWindowTitle(title);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 16, 16, 16);
  QLabel* t = PlainLabel(title, this);
  QFont f = t->font();
  f.setWeight(QFont::DemiBold);
  t->setFont(f);
  header->addWidget(t);
  header->addStretch(1);
  auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
  // Push buttons in a QDialog are auto-default unless told otherwise, so Enter could trigger a
  // refresh or close the sheet.
  refresh->setAutoDefault(false);
  connect(refresh, &QPushButton::clicked, this, &ConnectorLogsSheet::Load);
  header->addWidget(refresh);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  header->addWidget(close);
  v->addLayout(header);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  v->addWidget(line);

  // Pages are addressed by the order they are added: 0 loading, 1 empty, 2 list. Show and Body use
  // these numbers directly, so reordering the addWidget calls breaks both.
  body_ = new QStackedWidget(this);
  auto* loading = new QWidget(body_);
  auto* lh = new QHBoxLayout(loading);
  lh->addWidget(Busy(loading), 0, Qt::AlignCenter);
  body_->addWidget(loading);
  auto* empty = new QWidget(body_);
  auto* ev = new QVBoxLayout(empty);
  ev->addStretch(1);
  QLabel* et = PlainLabel(QStringLiteral("还没有消息"), empty);
  QFont ef = et->font();
  ef.setPointSizeF(ef.pointSizeF() * 1.3);
  ef.setWeight(QFont::DemiBold);
  et->setFont(ef);
  et->setAlignment(Qt::AlignCenter);
  ev->addWidget(et);
  QLabel* ed = PlainLabel(QStringLiteral("连接器收发的消息会记录在这里，只保留最近 500 条。"), empty);
  ed->setAlignment(Qt::AlignCenter);
  ed->setStyleSheet(QStringLiteral("color: palette(mid);"));
  ev->addWidget(ed);
  ev->addStretch(1);
  body_->addWidget(empty);
  list_ = new QTreeWidget(body_);
  list_->setColumnCount(4);
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  list_->setWordWrap(true);
  list_->setColumnWidth(0, 110);
  list_->setColumnWidth(1, 50);
  list_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  // Tree headers stretch their last section by default. That is turned off so the summary in
  // column 2 takes the spare width and the chat id in column 3 keeps its 110 pixels.
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(3, 110);
  body_->addWidget(list_);
  v->addWidget(body_, 1);
  Show();
  // Queued so that the request starts from the event loop, after the constructor has finished.
  // Until then the Show call above has put up the loading page, since loading_ starts true and
  // there are no rows.
  QMetaObject::invokeMethod(this, &ConnectorLogsSheet::Load, Qt::QueuedConnection);
}

// Runs once after opening and again for each press of the refresh button. Existing rows are kept
// until the answer replaces them as a whole, so a refresh does not flash back to the loading page.
void ConnectorLogsSheet::Load() {
  loading_ = true;
  Show();
  QPointer<ConnectorLogsSheet> self(this);
  app_.ConnectorLogs(connector_.id, [self](std::vector<ConnectorLog> rows) {
    if (!self) return;
    self->logs_ = std::move(rows);
    self->loading_ = false;
    self->Show();
  });
}

// Derives the name from the page actually shown rather than from loading_. During a refresh with
// rows present it therefore still says "list" while Loading() is true.
QString ConnectorLogsSheet::Body() const {
  switch (body_->currentIndex()) {
    case 0:
      return QStringLiteral("loading");
    case 1:
      return QStringLiteral("empty");
    default:
      return QStringLiteral("list");
  }
}

void ConnectorLogsSheet::Show() {
  // The loading page is only for a load with nothing to show yet. With rows present the code falls
  // through and rebuilds the list from logs_, even while a new load is running.
  if (loading_ && logs_.empty()) return body_->setCurrentIndex(0);
  if (logs_.empty()) return body_->setCurrentIndex(1);
  list_->clear();
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(11);
  for (const ConnectorLog& l : logs_) {
    auto* it = new QTreeWidgetItem(list_);
    // A time below 1, such as an unset 0, leaves the cell blank instead of showing a clock time
    // for it.
    it->setText(0, l.ts >= 1 ? Fmt::Clock(l.ts) : QString());
    it->setFont(0, mono);
    it->setForeground(0, QColor(142, 142, 147));
    it->setText(1, DirectionText(l.direction));
    it->setForeground(1, l.direction == "in"    ? QColor(0, 122, 255)
                         : l.direction == "out" ? QColor(52, 199, 89)
                                                : QColor(142, 142, 147));
    // Two lines at most; the whole summary stays in the tooltip to be read and copied.
    QString summary = Q(l.summary);
    // A summary of "a\nb\nc" shows "a\nb" in the cell. A shorter one passes through unchanged,
    // because mid stops at the end of the list.
    QStringList lines = summary.split(QLatin1Char('\n'));
    it->setText(2, lines.mid(0, 2).join(QLatin1Char('\n')));
    it->setToolTip(2, summary);
    if (!l.chatID.empty()) {
      it->setText(3, Q(l.chatID));
      it->setForeground(3, QColor(142, 142, 147));
    }
  }
  body_->setCurrentIndex(2);
}

// ---- QR login ----

QRLoginSheet::QRLoginSheet(AppModel& app, Connector connector, Options options, QWidget* parent)
    : QDialog(parent), app_(app), connector_(std::move(connector)), options_(options) {
  setFixedWidth(380);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(28, 28, 28, 28);
  v->setSpacing(18);
  QString title = QStringLiteral("扫码登录「") + Q(connector_.name) + QStringLiteral("」");
  setWindowTitle(title);
  QLabel* t = PlainLabel(title, this);
  QFont tf = t->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.25);
  tf.setWeight(QFont::DemiBold);
  t->setFont(tf);
  t->setAlignment(Qt::AlignCenter);
  v->addWidget(t);
  auto* area = new QWidget(this);
  area->setFixedSize(252, 252);
  area->setObjectName(QStringLiteral("qrArea"));
  area->setStyleSheet(QStringLiteral(
      "#qrArea { background: white; border: 1px solid rgba(0,0,0,30); border-radius: 12px; }"));
  auto* stack = new QVBoxLayout(area);
  qr_ = new QLabel(area);
  qr_->setAlignment(Qt::AlignCenter);
  stack->addWidget(qr_);
  // The overlay is a child of the area but not part of its layout, so it can cover the code label.
  // Its geometry is set by hand to the area's fixed 252 by 252 and has to change along with it.
  overlayBox_ = new QWidget(area);
  overlayBox_->setGeometry(0, 0, 252, 252);
  overlayBox_->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* ov = new QVBoxLayout(overlayBox_);
  ov->setSpacing(8);
  ov->addStretch(1);
  overlayGlyph_ = PlainLabel(QString(), overlayBox_);
  overlayGlyph_->setAlignment(Qt::AlignCenter);
  QFont gf = overlayGlyph_->font();
  gf.setPixelSize(38);
  overlayGlyph_->setFont(gf);
  ov->addWidget(overlayGlyph_);
  overlay_ = PlainLabel(QString(), overlayBox_);
  overlay_->setAlignment(Qt::AlignCenter);
  overlay_->setStyleSheet(QStringLiteral("color: rgba(0,0,0,190); font-weight: 500;"));
  ov->addWidget(overlay_);
  ov->addStretch(1);
  v->addWidget(area, 0, Qt::AlignHCenter);
  status_ = PlainLabel(QString(), this);
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  v->addWidget(status_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  retry_ = new QPushButton(this);
  retry_->setAutoDefault(false);
  connect(retry_, &QPushButton::clicked, this, &QRLoginSheet::Restart);
  buttons->addWidget(retry_);
  close_ = new QPushButton(this);
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(close_);
  buttons->addStretch(1);
  v->addLayout(buttons);
  // Closing stops the login task at once: its token goes and the held poll is cancelled.
  connect(this, &QDialog::finished, this, [this] {
    // The token goes before the cancel, so an answer delivered during Cancel would already count
    // as stale. This also stops a pending poll timer from starting another request on a sheet that
    // is closed but not yet deleted.
    task_.reset();
    if (poll_) poll_->Cancel();
    poll_.reset();
  });
  Redraw();
  QMetaObject::invokeMethod(this, &QRLoginSheet::Run, Qt::QueuedConnection);
}

QRLoginSheet::~QRLoginSheet() {
  // Covers destruction without a close, where finished is not emitted. QPointers to this object
  // are not yet cleared while this body runs, so the expired token is what turns away an answer
  // arriving here.
  task_.reset();
  if (poll_) poll_->Cancel();
}

void QRLoginSheet::Restart() {
  ++attempt_;
  Run();
}

// Begins a fresh login, for the first attempt and for each restart. task_ is the token's lasting
// owner, so assigning a new one expires the weak copies held by the previous run's callbacks and
// timers. Expiry is what they test, not the number inside. Dropping the session also removes the
// old code from view.
void QRLoginSheet::Run() {
  if (poll_) poll_->Cancel();
  poll_.reset();
  task_ = std::make_shared<int>(attempt_);
  std::weak_ptr<int> token = task_;
  session_.reset();
  SetPhase(Phase::Starting);
  QPointer<QRLoginSheet> self(this);
  app_.LoginStart(connector_.id, [self, token](std::optional<LoginSession> s) {
    if (!self || token.expired()) return;
    if (!s) return self->SetPhase(Phase::Failed, QStringLiteral("获取二维码失败，请检查网络后重试"));
    // The session must be stored before both calls below: SetPhase draws the code from it and Poll
    // reads its id.
    self->session_ = std::move(s);
    self->SetPhase(Phase::Waiting);
    self->Poll(token.lock());
  });
}

// Sends one poll and, while the login is still open, schedules the next after pollGap. Confirmed,
// expired, error and a missing answer end the chain. Needs session_ to be set. The strong
// reference is released at once so that the callback holds only a weak one and cannot keep an
// abandoned run alive.
void QRLoginSheet::Poll(std::shared_ptr<int> tokenStrong) {
  std::weak_ptr<int> token = tokenStrong;
  tokenStrong.reset();
  QPointer<QRLoginSheet> self(this);
  AppModel* app = &app_;
  const std::string name = connector_.name;
  poll_ = app_.LoginPoll(session_->id, [self, token, app, name](std::optional<LoginStatus> st) {
    if (!self || token.expired()) return;
    self->poll_.reset();
    if (!st) return self->SetPhase(Phase::Failed, QStringLiteral("查询登录状态失败，请重试"));
    if (st->state == "scanned") {
      // Scanned is not final: control falls through to the timer below, and polling goes on until
      // the phone confirms or the login ends.
      self->SetPhase(Phase::Scanned);
    } else if (st->state == "confirmed") {
      self->SetPhase(Phase::Done);
      // The refresh and the toast happen even when the sheet closes meanwhile; only the closing
      // itself needs the sheet.
      std::chrono::milliseconds closeAfter = self->options_.closeAfterDone;
      app->RefreshConnectors([self, token, app, name, closeAfter] {
        app->ShowToast(name + " 已登录", false);
        // The token check matters if the user closes the sheet during this wait: finished has then
        // cleared task_, so accept is not called on a dialog that is already closed.
        QTimer::singleShot(closeAfter, [self, token] {
          if (self && !token.expired()) self->accept();
        });
      });
      return;
    } else if (st->state == "expired") {
      return self->SetPhase(Phase::Expired);
    } else if (st->state == "error") {
      return self->SetPhase(Phase::Failed, st->message.empty() ? QStringLiteral("登录失败") : Q(st->message));
    } else {
      // An unrecognised state is treated as still waiting, so polling continues rather than
      // failing.
      self->SetPhase(Phase::Waiting);
    }
    // The sheet is the timer's context object, so destroying it drops the timer. The token check
    // inside covers a restart or close during the gap, when session_ may already be empty.
    QTimer::singleShot(self->options_.pollGap, self, [self, token] {
      if (!self || token.expired()) return;
      self->Poll(token.lock());
    });
  });
}

// Phase and message change together, and the default empty message clears the text of an earlier
// failure. Setting phase_ directly would leave the widgets showing the old phase.
void QRLoginSheet::SetPhase(Phase p, QString message) {
  phase_ = p;
  failMessage_ = std::move(message);
  Redraw();
}

QString QRLoginSheet::StatusText() const {
  switch (phase_) {
    case Phase::Starting:
      return QStringLiteral("正在获取二维码…");
    case Phase::Waiting:
      return QStringLiteral("请用手机扫描二维码，并在手机上确认登录");
    case Phase::Scanned:
      return QStringLiteral("已扫码，等待你在手机上确认…");
    case Phase::Done:
      return QStringLiteral("登录成功，连接器已启用");
    case Phase::Expired:
      return QStringLiteral("二维码有效期很短，过期后需要重新获取");
    case Phase::Failed:
      return failMessage_;
  }
  return {};
}

// Starting and Waiting have no symbol. The cases must match those of OverlayText, because Redraw
// decides from the text alone whether the overlay is visible. The views point at string literals,
// so they stay valid after the return.
std::pair<std::string_view, QColor> QRLoginSheet::OverlaySymbol() const {
  switch (phase_) {
    case Phase::Scanned:
      return {"iphone.gen3", Theme::Orange()};
    case Phase::Done:
      return {"checkmark.circle.fill", Theme::Green()};
    case Phase::Expired:
      return {"clock.badge.exclamationmark", Theme::Secondary()};
    case Phase::Failed:
      return {"exclamationmark.triangle.fill", Theme::Red()};
    default:
      return {};
  }
}

QString QRLoginSheet::OverlayText() const {
  switch (phase_) {
    case Phase::Scanned:
      return QStringLiteral("已扫码，请在手机上确认");
    case Phase::Done:
      return QStringLiteral("登录成功");
    case Phase::Expired:
      return QStringLiteral("二维码已过期");
    case Phase::Failed:
      return QStringLiteral("登录失败");
    default:
      return {};
  }
}

bool QRLoginSheet::ShowsCode() const { return !qr_->pixmap().isNull(); }

// Rebuilds all phase-dependent widgets from phase_, session_ and failMessage_, so it can be called
// at any time and in any order of phases.
void QRLoginSheet::Redraw() {
  std::optional<QImage> img;
  if (session_) img = QRCode::Image(Q(session_->qrContent), 220);
  if (img) {
    // Fast transformation does not blend neighbouring pixels, which keeps the edges of the code's
    // squares hard for a scanner.
    QImage scaled = img->scaled(220, 220, Qt::KeepAspectRatio, Qt::FastTransformation);
    if (phase_ != Phase::Waiting) {
      // The code fades behind the overlay in every phase but waiting.
      QImage faded(scaled.size(), QImage::Format_ARGB32);
      faded.fill(Qt::white);
      QPainter p(&faded);
      // At 0.12 opacity over white, a black square comes out at about 255 * 0.88 = 224, a pale
      // gray that leaves the overlay text readable.
      p.setOpacity(0.12);
      p.drawImage(0, 0, scaled);
      p.end();
      scaled = faded;
    }
    qr_->setPixmap(QPixmap::fromImage(scaled));
  } else {
    // Reached before a session arrives, after a failed start, or when no image could be made. The
    // null pixmap is what makes ShowsCode return false.
    qr_->setPixmap(QPixmap());
    qr_->setText(QStringLiteral("…"));
  }
  QString text = OverlayText();
  overlayBox_->setVisible(!text.isEmpty());
  overlay_->setText(text);
  auto [symbol, colour] = OverlaySymbol();
  overlayGlyph_->setText(symbol.empty() ? QString() : Theme::Glyph(symbol));
  overlayGlyph_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  overlayBox_->raise();
  status_->setText(StatusText());
  // Only a failure message can be selected, so that the user can copy the error text.
  status_->setTextInteractionFlags(phase_ == Phase::Failed ? Qt::TextSelectableByMouse
                                                           : Qt::NoTextInteraction);
  // A restart is offered only in the two phases where polling has ended without a login.
  retry_->setVisible(phase_ == Phase::Expired || phase_ == Phase::Failed);
  retry_->setText(phase_ == Phase::Expired ? QStringLiteral("重新获取二维码") : QStringLiteral("重试"));
  close_->setText(phase_ == Phase::Done ? QStringLiteral("完成") : QStringLiteral("取消"));
}

}  // namespace orvane::app
