/*
 * Puts the inbox screen together and keeps it in step with the app model. Model changes arrive in
 * Follow, which sends job changes to Sync in spaced passes and handles the labels, the banner and
 * the names of categories and connectors in branches of their own. Sync brings the list,
 * selection, scroll position, empty state and spinner timer in line and ends in FollowDetail,
 * which swaps the job pane. User input goes the other way: a click sets selection_ or filter_,
 * while cancel, retry and delete are passed to the model and show here once it reports a change.
 */
#include "Views/Inbox/inbox_view.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "Views/Inbox/job_detail.h"
#include "Views/Inbox/job_display.h"
#include "Views/Inbox/quick_add_bar.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

constexpr InboxFilter kFilters[] = {InboxFilter::All, InboxFilter::Active, InboxFilter::Decision,
                                    InboxFilter::Done, InboxFilter::Problem};

// Gives nullptr both for no id and for an id the list does not hold, so callers need one check.
// The pointer goes into the vector passed in and is good only until that vector changes; code that
// runs later must keep the id instead.
const Job* FindJob(const std::vector<Job>& jobs, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const Job& j : jobs) {
    if (j.id == *id) return &j;
  }
  return nullptr;
}

// The article a job leads to, or an empty string when there is none to open. A result that names
// an earlier article in duplicateOf leads there, otherwise to its own articleID. A failed job
// gives an empty string even if it carries a result.
std::string ArticleRef(const Job& job) {
  if ((job.state == jobs::State::Done || job.state == jobs::State::Duplicate) && job.result) {
    return job.result->duplicateOf ? *job.result->duplicateOf : job.result->articleID;
  }
  return {};
}

}  // namespace

namespace inbox {

std::optional<InboxFilter> FilterFrom(std::string_view raw) {
  if (raw == "all") return InboxFilter::All;
  if (raw == "active") return InboxFilter::Active;
  if (raw == "decision") return InboxFilter::Decision;
  if (raw == "done") return InboxFilter::Done;
  if (raw == "problem") return InboxFilter::Problem;
  return std::nullopt;
}

// Apart from All, the filters do not overlap: a running job that finishes leaves Active and turns
// up under Done. A state that equals none of those listed passes All alone.
bool Admits(InboxFilter filter, const Term<jobs::State>& s) {
  using jobs::State;
  switch (filter) {
    case InboxFilter::All:
      return true;
    case InboxFilter::Active:
      return s == State::Queued || s == State::Running;
    case InboxFilter::Decision:
      return s == State::NeedsDecision;
    case InboxFilter::Done:
      return s == State::Done || s == State::Duplicate;
    case InboxFilter::Problem:
      return s == State::Failed || s == State::Cancelled || s == State::Interrupted;
  }
  return false;
}

QString FilterLabel(InboxFilter filter, const AppModel& model) {
  // Zero is left out rather than shown: 3 active jobs give "进行中 3", none gives plain "进行中".
  auto counted = [](const QString& base, int64_t n) {
    return n >= 1 ? base + QStringLiteral(" %1").arg(n) : base;
  };
  switch (filter) {
    case InboxFilter::All:
      return QStringLiteral("全部");
    case InboxFilter::Active:
      return counted(QStringLiteral("进行中"), model.ActiveJobCount());
    case InboxFilter::Decision: {
      auto it = model.JobCounts().find(jobs::State::NeedsDecision);
      return counted(QStringLiteral("待决策"), it == model.JobCounts().end() ? 0 : it->second);
    }
    case InboxFilter::Done:
      return QStringLiteral("完成");
    case InboxFilter::Problem:
      return QStringLiteral("异常");
  }
  return {};
}

}  // namespace inbox

LibraryMissingBanner::LibraryMissingBanner(AppModel& model, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("libraryMissing"));
  // A QWidget subclass paints a style sheet background only with this attribute set. The rule
  // names the object so that it does not reach the label and button inside.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#libraryMissing { background: rgba(255,149,0,0.12); }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(Theme::SymbolPixmap("exclamationmark.triangle.fill", 16, Theme::Orange()));
  row->addWidget(icon);
  auto* text = PlainLabel(QStringLiteral("还没有选择笔记库，收藏前需要先选择。"), this);
  text->setFont(Fonts::Callout());
  row->addWidget(text);
  row->addStretch();
  auto* choose = new QPushButton(QStringLiteral("选择笔记库"), this);
  connect(choose, &QPushButton::clicked, this, [&model] { model.SetShowOnboarding(true); });
  row->addWidget(choose);
}

InboxView::InboxView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addLayout(MakeToolbar());
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  outer->addWidget(split, 1);
  split->addWidget(MakeJobsPane(split));
  split->addWidget(MakeDetailPane(split));
  split->setSizes({440, 600});
  // The connection and the calls below must follow the Make functions, which fill the widget
  // pointers: Follow uses filters_, banner_ and list_ without a check. FollowLabels then gives the
  // filter buttons their first text, and Rebuild fills the list and picks the first page of the
  // detail pane.
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) { Follow(p); });
  banner_->setVisible(!model_.LibraryReady());
  FollowLabels();
  Rebuild();
}

QLayout* InboxView::MakeToolbar() {
  // The one toolbar action, over both panes.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(14, 8, 14, 0);
  auto* heading = PlainLabel(QStringLiteral("收件箱"), this);
  heading->setFont(Fonts::Headline());
  toolbar->addWidget(heading);
  toolbar->addStretch();
  auto* clear = new QPushButton(Theme::Glyph("trash") + QStringLiteral(" 清除已完成"), this);
  clear->setToolTip(QStringLiteral("清除已完成、重复、失败、取消的记录（不影响笔记库里的文章）"));
  clear->setFlat(true);
  connect(clear, &QPushButton::clicked, this, [this] { model_.ClearFinishedJobs(); });
  toolbar->addWidget(clear);
  return toolbar;
}

QWidget* InboxView::MakeJobsPane(QWidget* parent) {
  auto* left = new QWidget(parent);
  left->setMinimumWidth(380);
  left->setMaximumWidth(580);
  auto* lcol = new QVBoxLayout(left);
  lcol->setContentsMargins(0, 0, 0, 0);
  lcol->setSpacing(0);
  // Switches to All first, since the new job's state might not pass the current filter and its row
  // would then be missing. Only the first of several jobs is selected; an empty result clears the
  // selection.
  quickAdd_ = new QuickAddBar(model_, [this](const std::vector<Job>& jobs) {
    SetFilter(InboxFilter::All);
    Select(jobs.empty() ? std::nullopt : std::optional<std::string>(jobs.front().id));
  });
  auto* qaBox = new QVBoxLayout;
  qaBox->setContentsMargins(14, 14, 14, 14);
  qaBox->addWidget(quickAdd_);
  lcol->addLayout(qaBox);

  auto* segRow = new QHBoxLayout;
  segRow->setContentsMargins(14, 0, 14, 10);
  segRow->setSpacing(0);
  filters_ = new QButtonGroup(this);
  filters_->setExclusive(true);
  for (InboxFilter f : kFilters) {
    auto* b = new QPushButton(left);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setChecked(f == filter_);
    filters_->addButton(b, static_cast<int>(f));
    segRow->addWidget(b);
  }
  // The button ids are the enum values, so the id can be cast straight back. idClicked comes from
  // clicks and not from setChecked, so SetFilter can check a button without calling itself again.
  connect(filters_, &QButtonGroup::idClicked, this,
          [this](int id) { SetFilter(static_cast<InboxFilter>(id)); });
  lcol->addLayout(segRow);
  auto* line = new QFrame(left);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  lcol->addWidget(line);
  banner_ = new LibraryMissingBanner(model_, left);
  lcol->addWidget(banner_);

  auto* listBox = new QWidget(left);
  listStack_ = new QStackedLayout(listBox);
  listStack_->addWidget(MakeList(listBox));
  listStack_->addWidget(MakeEmptyState(listBox));
  lcol->addWidget(listBox, 1);
  return left;
}

QWidget* InboxView::MakeList(QWidget* parent) {
  // The rows are drawn by a delegate: a list of any length makes no widget per job, and only
  // the rows on screen are ever drawn.
  list_ = new QListView(parent);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setResizeMode(QListView::Adjust);
  list_->setUniformItemSizes(true);
  list_->setMouseTracking(false);
  // The test reads filter_ each time it is called, so a new filter needs no new model, just a full
  // Sync.
  rows_ = new JobListModel(
      model_, [this](const Job& job) { return inbox::Admits(filter_, job.state); }, this);
  delegate_ = new JobRowDelegate(this);
  list_->setItemDelegate(delegate_);
  list_->setModel(rows_);
  spinner_ = new QTimer(this);
  spinner_->setInterval(100);
  connect(spinner_, &QTimer::timeout, this, [this] { Spin(); });
  // The ages on screen move on with the minutes.
  auto* minutes = new QTimer(this);
  minutes->start(60000);
  connect(minutes, &QTimer::timeout, list_->viewport(), [this] { list_->viewport()->update(); });

  // setModel gives the view a new selection model, so this connection must come after it. During
  // Sync the current row can shift as rows come and go; rebuilding_ keeps such shifts from
  // overwriting the user's selection_. An invalid index is passed over too, so losing the current
  // row does not clear the choice.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& cur) {
            if (rebuilding_ || !cur.isValid()) return;
            selection_ = rows_->IDAt(cur.row());
            FollowDetail();
          });
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
    QModelIndex at = list_->indexAt(pos);
    if (!at.isValid()) return;
    const Job* job = FindJob(model_.Jobs(), rows_->IDAt(at.row()));
    if (job == nullptr) return;
    QMenu* menu = JobMenu(*job, this);
    // popup returns at once and the menu has the inbox as parent, so without this each right-click
    // would leave a menu behind until the screen goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(list_->viewport()->mapToGlobal(pos));
  });
  // WidgetShortcut ties the key to focus on the list itself. With a wider scope, Delete or
  // Backspace pressed in the quick-add bar or in a decision's text box could remove a job.
  auto* del = new QShortcut(QKeySequence::Delete, list_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, this, [this] { DeleteSelected(); });
  auto* backspace =
      new QShortcut(QKeySequence(Qt::Key_Backspace), list_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(backspace, &QShortcut::activated, this, [this] { DeleteSelected(); });
  return list_;
}

QWidget* InboxView::MakeEmptyState(QWidget* parent) {
  empty_ = new QWidget(parent);
  auto* ecol = new QVBoxLayout(empty_);
  ecol->setSpacing(8);
  ecol->addStretch();
  emptySymbol_ = new QLabel(empty_);
  emptySymbol_->setAlignment(Qt::AlignCenter);
  emptyText_ = PlainLabel({}, empty_);
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setForegroundRole(QPalette::PlaceholderText);
  emptyHint_ = PlainLabel(QStringLiteral("粘贴链接，或在聊天里把文章发给机器人。"), empty_);
  emptyHint_->setAlignment(Qt::AlignCenter);
  emptyHint_->setFont(Fonts::Caption());
  QPalette hp = emptyHint_->palette();
  hp.setColor(QPalette::WindowText, Theme::Tertiary());
  emptyHint_->setPalette(hp);
  ecol->addWidget(emptySymbol_);
  ecol->addWidget(emptyText_);
  ecol->addWidget(emptyHint_);
  ecol->addStretch();
  return empty_;
}

QWidget* InboxView::MakeDetailPane(QWidget* parent) {
  auto* right = new QWidget(parent);
  right->setMinimumWidth(380);
  detailStack_ = new QStackedLayout(right);
  noSelection_ = new QWidget(right);
  auto* ncol = new QVBoxLayout(noSelection_);
  ncol->addStretch();
  auto* nsym = new QLabel(noSelection_);
  nsym->setPixmap(Theme::SymbolPixmap("tray", 34, Theme::Tertiary()));
  nsym->setAlignment(Qt::AlignCenter);
  auto* ntitle = PlainLabel(QStringLiteral("选择一条记录"), noSelection_);
  ntitle->setObjectName(QStringLiteral("noSelectionTitle"));
  ntitle->setFont(Fonts::Headline());
  ntitle->setAlignment(Qt::AlignCenter);
  auto* ndesc = PlainLabel(QStringLiteral("这里会显示每一步的处理过程和结果。"), noSelection_);
  ndesc->setForegroundRole(QPalette::PlaceholderText);
  ndesc->setAlignment(Qt::AlignCenter);
  ncol->addWidget(nsym);
  ncol->addWidget(ntitle);
  ncol->addWidget(ndesc);
  ncol->addStretch();
  detailStack_->addWidget(noSelection_);
  return right;
}

void InboxView::Follow(AppProperty p) {
  switch (p) {
    case AppProperty::Jobs:
      // A burst of job events is taken in passes: the rows follow once a part has been read,
      // at most every few hundredths of a second while the burst lasts.
      if (!syncQueued_) {
        syncQueued_ = true;
        // A pass 15 ms ago gives a wait of 25 ms, one 300 ms ago gives 0. Even a wait of 0 goes
        // through the event loop, so several Jobs changes reported in a row share one pass.
        int wait =
            lastSync_.isValid() ? std::max<int>(0, kSyncGapMs - static_cast<int>(lastSync_.elapsed())) : 0;
        QTimer::singleShot(wait, this, [this] {
          // A direct Sync in the meantime, say from a filter click, has already taken in the
          // changes and cleared the flag.
          if (syncQueued_) Sync();
        });
      }
      break;
    case AppProperty::JobCounts:
      FollowLabels();
      break;
    case AppProperty::Library:
    case AppProperty::Info:
      banner_->setVisible(!model_.LibraryReady());
      break;
    case AppProperty::Categories:
      // A done job's second line names its category as the library now calls it.
      Sync(true);
      [[fallthrough]];
    case AppProperty::Connectors:
      if (detail_ != nullptr) {
        // The pane's origin and category names follow the model's lists.
        detailStack_->removeWidget(detail_);
        detail_->deleteLater();
        // With detail_ cleared, FollowDetail builds a new pane; otherwise it would see an
        // unchanged job and return early.
        detail_ = nullptr;
        FollowDetail();
      }
      break;
    default:
      break;
  }
}

void InboxView::FollowLabels() {
  for (InboxFilter f : kFilters)
    filters_->button(static_cast<int>(f))->setText(inbox::FilterLabel(f, model_));
}

void InboxView::SetFilter(InboxFilter filter) {
  filter_ = filter;
  filters_->button(static_cast<int>(filter))->setChecked(true);
  Rebuild();
}

void InboxView::Select(const std::optional<std::string>& id) {
  selection_ = id;
  Sync();
}

void InboxView::Rebuild() { Sync(true); }

void InboxView::Sync(bool all) {
  syncQueued_ = false;
  lastSync_.start();
  rebuilding_ = true;
  // The top row in view and where it sits, so rows coming or going above it do not move what
  // the user is looking at.
  QScrollBar* bar = list_->verticalScrollBar();
  std::string anchor;
  int anchorTop = 0;
  // No anchor is taken at the very top, where new rows come into view by themselves, nor on a full
  // redraw, where the filter may have changed the list altogether.
  if (bar->value() > 0 && !all) {
    QModelIndex top = list_->indexAt(QPoint(4, 1));
    if (top.isValid()) {
      anchor = rows_->IDAt(top.row());
      anchorTop = list_->visualRect(top).top();
    }
  }
  rows_->Sync(all);
  // A selected job that the filter leaves out gives -1 and no current row. selection_ itself
  // stays, so the detail pane keeps showing the job and its row is selected again once the filter
  // admits it.
  int current = selection_ ? rows_->RowOf(*selection_) : -1;
  QModelIndex want = current >= 0 ? rows_->index(current) : QModelIndex();
  if (list_->currentIndex() != want) {
    list_->selectionModel()->setCurrentIndex(want, QItemSelectionModel::ClearAndSelect);
  }
  if (!anchor.empty()) {
    if (int row = rows_->RowOf(anchor); row >= 0) {
      // The rectangle below is right only once the changed rows have been laid out. If the anchor
      // sat at -12 and two rows of 60 pixels arrived above it, it is now at 108, so the bar moves
      // on by 120. An anchor whose row has gone leaves the bar alone.
      list_->doItemsLayout();
      int moved = list_->visualRect(rows_->index(row)).top() - anchorTop;
      if (moved != 0) bar->setValue(bar->value() + moved);
    }
  }
  rebuilding_ = false;
  bool none = rows_->rowCount() == 0;
  listStack_->setCurrentWidget(none ? empty_ : static_cast<QWidget*>(list_));
  if (none) {
    bool everything = filter_ == InboxFilter::All;
    emptySymbol_->setPixmap(
        Theme::SymbolPixmap(everything ? "tray" : "checkmark.circle", 34, Theme::Tertiary()));
    emptyText_->setText(everything ? QStringLiteral("还没有收藏记录") : QStringLiteral("这里没有记录"));
    emptyHint_->setVisible(everything);
  }
  // The timer runs just while some row in the list is running. The comparison avoids restarting it
  // on every pass, which would push its next tick back.
  if (rows_->AnyRunning() != spinner_->isActive()) {
    if (rows_->AnyRunning()) {
      spinner_->start();
    } else {
      spinner_->stop();
    }
  }
  FollowDetail();
}

void InboxView::Spin() {
  if (!list_->isVisible()) return;
  delegate_->Advance();
  // Only the symbols of the running rows on screen are drawn again.
  QRect view = list_->viewport()->rect();
  // Starts at the top visible row and stops below the viewport, or at the invalid index past the
  // last row, so the cost follows the rows on screen and not the length of the list.
  for (QModelIndex i = list_->indexAt(QPoint(4, 1)); i.isValid(); i = rows_->index(i.row() + 1)) {
    QRect r = list_->visualRect(i);
    if (r.top() > view.bottom()) break;
    if (i.data(JobListModel::StateRole).toString() == QStringLiteral("running"))
      list_->viewport()->update(JobRowDelegate::IconRect(r));
  }
}

void InboxView::FollowDetail() {
  // Looks in the model's whole job list, not in the filtered rows, so a pane stays open when its
  // job drops out of the filter.
  const Job* job = FindJob(model_.Jobs(), selection_);
  if (job == nullptr) {
    if (detail_ != nullptr) {
      detailStack_->removeWidget(detail_);
      detail_->deleteLater();
      detail_ = nullptr;
    }
    detailStack_->setCurrentWidget(noSelection_);
    return;
  }
  // The pane is rebuilt only when its job changed, so typing in a decision survives other
  // jobs' events; the typed text carries over when the same job's copy changes.
  if (detail_ != nullptr && detail_->Shown() == *job) return;
  // Read before the old pane is replaced. If the job no longer asks anything, the new pane has no
  // decision card and the text is dropped.
  QString typed;
  if (detail_ != nullptr && detail_->Shown().id == job->id && detail_->DecisionView() != nullptr) {
    typed = detail_->DecisionView()->InputText();
  }
  if (detail_ != nullptr) {
    detailStack_->removeWidget(detail_);
    detail_->hide();
    detail_->deleteLater();
  }
  detail_ = new JobDetail(model_, *job);
  if (!typed.isEmpty() && detail_->DecisionView() != nullptr) detail_->DecisionView()->SetInputText(typed);
  detailStack_->addWidget(detail_);
  detailStack_->setCurrentWidget(detail_);
}

QMenu* InboxView::JobMenu(const Job& job, QWidget* parent) {
  auto* menu = new QMenu(parent);
  // The actions capture ref, url and id by value: the job belongs to the model and may be changed
  // or gone by the time an entry is clicked.
  std::string ref = ArticleRef(job);
  if (!ref.empty()) {
    menu->addAction(QStringLiteral("在笔记库中打开"), this, [this, ref] {
      model_.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      model_.SetOpenArticle(ref);
    });
  }
  if (!job.url.empty()) {
    QString url = QString::fromStdString(job.url);
    menu->addAction(QStringLiteral("在浏览器中打开原文"), this, [url] { OpenExternally(url); });
    menu->addAction(QStringLiteral("复制链接"), this, [this, url] {
      QGuiApplication::clipboard()->clear();
      QGuiApplication::clipboard()->setText(url);
      model_.ShowToast("链接已复制", false);
    });
  }
  if (!ref.empty() || !job.url.empty()) menu->addSeparator();
  std::string id = job.id;
  // A queued or running job can be cancelled but not deleted. The rest can be deleted, and the
  // failed, cancelled and interrupted ones retried too. DeleteSelected and the buttons in
  // JobDetail keep to the same split, so change them together.
  if (job.state == jobs::State::Queued || job.state == jobs::State::Running) {
    menu->addAction(QStringLiteral("取消"), this, [this, id] { model_.CancelJob(id); });
  } else {
    if (job.state == jobs::State::Failed || job.state == jobs::State::Cancelled ||
        job.state == jobs::State::Interrupted) {
      menu->addAction(QStringLiteral("重试"), this, [this, id] { model_.RetryJob(id); });
    }
    menu->addAction(QStringLiteral("删除记录"), this, [this, id] { model_.DeleteJob(id); });
  }
  return menu;
}

void InboxView::DeleteSelected() {
  const Job* job = FindJob(model_.Jobs(), selection_);
  if (job == nullptr || job->state == jobs::State::Queued || job->state == jobs::State::Running) return;
  model_.DeleteJob(job->id);
}

QStringList InboxView::VisibleIDs() const {
  QStringList out;
  for (int i = 0; i < rows_->rowCount(); ++i) out << QString::fromStdString(rows_->IDAt(i));
  return out;
}

QString InboxView::ShownSubtitle(const std::string& id) const {
  int row = rows_->RowOf(id);
  if (row < 0) return {};
  return delegate_->ShownSubtitle(rows_->index(row), list_->viewport()->width());
}

QStringList InboxView::FilterLabels() const {
  QStringList out;
  for (InboxFilter f : kFilters) out << filters_->button(static_cast<int>(f))->text();
  return out;
}

QString InboxView::EmptyText() const {
  return listStack_->currentWidget() == empty_ ? emptyText_->text() : QString();
}
// isVisible would also be false while the window itself is not shown; isHidden asks about the
// banner alone.
bool InboxView::BannerVisible() const { return !banner_->isHidden(); }

}  // namespace orvane::app
