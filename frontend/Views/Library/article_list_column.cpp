/*
 * Shows the library's articles as a scrolling list, fetches further pages as its end comes into
 * view, and ties the current row to the open article. ArticleItems adapts the list model for the
 * view; on a change of articles it is synced first, then the selection and the header follow.
 * Choosing a row sets the app model's open article, and a change of that article returns as the
 * selection, with signals blocked so it can't go round again. The build methods must run before
 * WireSignals, which connects the widgets they create.
 */
#include "Views/Library/article_list_column.h"

#include <QAbstractListModel>
#include <QActionGroup>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Views/Library/article_row.h"
#include "Views/Library/library_list_model.h"
#include "Views/Library/row_text.h"
#include "Views/components.h"
#include "Views/flow_layout.h"

namespace orvane::app {

namespace {

struct SortChoice {
  const char* label;
  const char* key;
};
// The first text is what the menu shows; the second is the key passed to SetSort and compared with
// Sort() to place the tick.
constexpr SortChoice kSorts[] = {{"最近收藏", "collected_desc"},
                                 {"最早收藏", "collected_asc"},
                                 {"标题", "title"},
                                 {"字数最多", "words_desc"}};
}  // namespace

// The list model's articles as rows, with one more row for the spinner while a load runs.
class ArticleItems : public QAbstractListModel {
 public:
  explicit ArticleItems(LibraryListModel& m, QObject* parent) : QAbstractListModel(parent), m_(m) {
    // Set before Progress is asked, because Progress depends on shown_.
    shown_ = static_cast<int>(m_.Items().size());
    progress_ = Progress();
  }
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : shown_ + (progress_ ? 1 : 0);
  }
  // Rows below shown_ are articles and the one after them is the spinner. The spinner answers only
  // ProgressRole, so a reader asking it for an article gets a null pointer.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    bool isProgress = index.row() >= shown_;
    if (role == ArticleRow::ProgressRole) return isProgress;
    if (isProgress) return {};
    const Article& a = m_.Items()[static_cast<size_t>(index.row())];
    // Hands out the address of the list model's own element, not a copy, so a reader must not keep
    // it past a change of the list.
    if (role == ArticleRow::ArticleRole) return QVariant::fromValue(&a);
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return Q(a.title);
    return {};
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // The spinner row is enabled but not selectable.
    if (index.row() >= shown_) return Qt::ItemIsEnabled;
    return QAbstractListModel::flags(index);
  }
  // Follows the list model: a longer list whose earlier rows are unchanged grows in place.
  void Sync() {
    const auto& items = m_.Items();
    int n = static_cast<int>(items.size());
    // Growth is judged by one id: the article at the old last position must still be the one
    // remembered. With 50 rows shown and 80 articles now, item 49 is compared, and on a match rows
    // 50 to 79 are inserted. An empty start, a shorter list or another id there resets the model,
    // which costs the view its scroll position and current row.
    bool grows = n >= shown_ && shown_ > 0 && lastID_ == items[static_cast<size_t>(shown_ - 1)].id;
    if (grows) {
      // The spinner sits at row shown_, just where the new rows go, so it is removed first and put
      // back after them if a load still runs.
      SetProgress(false);
      if (n > shown_) {
        beginInsertRows({}, shown_, n - 1);
        shown_ = n;
        endInsertRows();
      }
      SetProgress(Progress());
    } else {
      beginResetModel();
      // The count comes before Progress here too, so a list that became empty gets no spinner row.
      shown_ = n;
      progress_ = Progress();
      endResetModel();
    }
    // Remembered for the next Sync, which can no longer see the old list.
    lastID_ = n > 0 ? items.back().id : std::string();
  }
  void SyncProgress() { SetProgress(Progress()); }
  int Row(const std::string& id) const {
    // An article the list model has but the view has not been told of yet counts as absent, so no
    // index beyond the announced rows is made.
    std::optional<size_t> at = m_.Position(id);
    return at && *at < static_cast<size_t>(shown_) ? static_cast<int>(*at) : -1;
  }
  int Shown() const { return shown_; }

 private:
  // A load with no rows gets no spinner row, since the column then shows the spinner of its empty
  // page.
  bool Progress() const { return m_.Loading() && shown_ > 0; }
  // The flag flips between the begin and end calls because rowCount depends on it, and the view
  // must see the old count before and the new one after. A call that changes nothing sends no
  // signal.
  void SetProgress(bool on) {
    if (on == progress_) return;
    if (on) {
      beginInsertRows({}, shown_, shown_);
      progress_ = true;
      endInsertRows();
    } else {
      beginRemoveRows({}, shown_, shown_);
      progress_ = false;
      endRemoveRows();
    }
  }
  LibraryListModel& m_;
  int shown_ = 0;
  bool progress_ = false;
  std::string lastID_;
};

// Without a category the column lists all articles; with one, its title, description and page
// requests use that category.
ArticleListColumn::ArticleListColumn(AppModel& app, std::optional<std::string> category, QWidget* parent)
    : QWidget(parent), app_(app), listModel_(LibraryListModel::Of(app)), category_(std::move(category)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(BuildHeader());

  chips_ = new QWidget(this);
  auto* flow = new FlowLayout(6, chips_);
  flow->setContentsMargins(14, 0, 14, 8);
  column->addWidget(chips_);
  column->addWidget(SunkenLine(this));

  body_ = new QStackedWidget(this);
  body_->addWidget(BuildEmptyPage());
  body_->addWidget(BuildList());
  column->addWidget(body_, 1);

  // Signals are connected before the first Sync so that its reset already queues a check of the
  // last row. FollowSelection comes last, when the rows it looks up exist.
  WireSignals();
  items_->Sync();
  RebuildChips();
  Rebuild();
  FollowSelection();
}

// The title and subtitle, and the sort button beside them.
QWidget* ArticleListColumn::BuildHeader() {
  auto* header = new QWidget(this);
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(14, 10, 14, 10);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new QLabel(header);
  title_->setTextFormat(Qt::PlainText);
  QFont headline = title_->font();
  headline.setBold(true);
  headline.setPointSizeF(headline.pointSizeF() + 1);
  title_->setFont(headline);
  subtitle_ = new QLabel(header);
  subtitle_->setTextFormat(Qt::PlainText);
  QFont caption = subtitle_->font();
  caption.setPointSizeF(caption.pointSizeF() - 1.5);
  subtitle_->setFont(caption);
  subtitle_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  hrow->addLayout(texts, 1);
  hrow->addWidget(BuildSortButton(header), 0, Qt::AlignTop);
  return header;
}

QToolButton* ArticleListColumn::BuildSortButton(QWidget* header) {
  sort_ = new QToolButton(header);
  sort_->setText(QStringLiteral("排序"));
  sort_->setToolTip(QStringLiteral("排序"));
  sort_->setText(QStringLiteral("⇅"));
  sort_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  sort_->setAutoRaise(true);
  sort_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(QStringLiteral("排序"), sort_);
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  for (const SortChoice& c : kSorts) {
    QAction* act = menu->addAction(QString::fromUtf8(c.label));
    act->setCheckable(true);
    act->setData(QString::fromLatin1(c.key));
    group->addAction(act);
    std::string key = c.key;
    // Only the list model is told; the tick moves when its Changed signal leads to Rebuild.
    connect(act, &QAction::triggered, this, [this, key] { listModel_.SetSort(key); });
  }
  sort_->setMenu(menu);
  return sort_;
}

// What the body shows without rows: a spinner while loading, or an icon and a line of text.
QWidget* ArticleListColumn::BuildEmptyPage() {
  empty_ = new QWidget(body_);
  auto* ev = new QVBoxLayout(empty_);
  ev->setSpacing(8);
  ev->addStretch(1);
  spinner_ = new QProgressBar(empty_);
  // A range of 0 to 0 makes the bar a busy indicator with no percentage.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setMaximumWidth(120);
  emptyIcon_ = new QLabel(empty_);
  emptyIcon_->setAlignment(Qt::AlignCenter);
  emptyText_ = new QLabel(empty_);
  emptyText_->setTextFormat(Qt::PlainText);
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  ev->addWidget(spinner_, 0, Qt::AlignHCenter);
  ev->addWidget(emptyIcon_);
  ev->addWidget(emptyText_);
  ev->addStretch(1);
  return empty_;
}

QListView* ArticleListColumn::BuildList() {
  list_ = new QListView(body_);
  // Every row is as tall as the delegate's fixed height, so a page appended to a long list costs
  // the view no measuring of the rows already there.
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setFrameShape(QFrame::NoFrame);
  items_ = new ArticleItems(listModel_, list_);
  rows_ = new ArticleRow(app_, list_);
  // The category is named on rows only in the list of all articles; within one category it would
  // be the same on each.
  rows_->SetShowCategory(!category_.has_value());
  list_->setItemDelegate(rows_);
  list_->setModel(items_);
  return list_;
}

// Opening the current row, the context menu, paging at the last row, and the models' changes.
void ArticleListColumn::WireSignals() {
  // setModel gives the view a new selection model, so this must come after BuildList, and a later
  // setModel would need the connection made again.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& cur) {
            if (!cur.isValid() || cur.data(ArticleRow::ProgressRole).toBool()) return;
            if (auto a = cur.data(ArticleRow::ArticleRole).value<const Article*>())
              app_.SetOpenArticle(a->id);
          });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QModelIndex idx = list_->indexAt(pos);
    // Empty space and the spinner row both yield null here and get no menu.
    auto a = idx.data(ArticleRow::ArticleRole).value<const Article*>();
    if (!a) return;
    QMenu menu;
    rows_->FillMenu(menu, *a);
    if (!menu.isEmpty()) menu.exec(list_->viewport()->mapToGlobal(pos));
  });
  // End and Home scroll the list; moving the current row there would open the article under it,
  // and every article a held key passes on its way.
  list_->installEventFilter(this);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { CheckLastRow(); });
  // New rows have no place on screen until the view has laid them out, so the check waits for the
  // next turn of the event loop. If a page is too short to push the last row out of sight, the
  // check asks for another, until the view is full or the list model has no more.
  connect(items_, &QAbstractItemModel::rowsInserted, this,
          [this] { QTimer::singleShot(0, this, [this] { CheckLastRow(); }); });
  connect(items_, &QAbstractItemModel::modelReset, this,
          [this] { QTimer::singleShot(0, this, [this] { CheckLastRow(); }); });

  connect(&listModel_, &LibraryListModel::Changed, this, [this](LibraryListModel::Property p) {
    if (p == LibraryListModel::Property::Items) {
      // Sync goes first because FollowSelection finds only rows the item model has announced. An
      // open article that arrives with a later page is selected this way.
      items_->Sync();
      FollowSelection();
    }
    if (p == LibraryListModel::Property::Loading) {
      items_->SyncProgress();
      // A page asked for while another load ran was refused; the last row still on screen when
      // that load ends asks again.
      if (!listModel_.Loading()) QTimer::singleShot(0, this, [this] { CheckLastRow(); });
    }
    if (p == LibraryListModel::Property::Tag || p == LibraryListModel::Property::Author) RebuildChips();
    Rebuild();
  });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Categories) {
      Rebuild();
      // The item model reports no change when a category is renamed, so the rows are repainted by
      // hand.
      list_->viewport()->update();
    }
    if (p == AppProperty::OpenArticle) FollowSelection();
  });
}

QString ArticleListColumn::Title() const { return title_->text(); }
QString ArticleListColumn::Subtitle() const { return subtitle_->text(); }
QString ArticleListColumn::BodyState() const { return state_; }

QList<QWidget*> ArticleListColumn::Chips() const {
  QList<QWidget*> out;
  for (int i = 0; i < chips_->layout()->count(); ++i) out << chips_->layout()->itemAt(i)->widget();
  return out;
}

void ArticleListColumn::RebuildChips() {
  QLayout* flow = chips_->layout();
  // takeAt passes the layout item to the caller, and deleting the item does not delete its widget,
  // so both are deleted.
  while (QLayoutItem* item = flow->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto chip = [this, flow](const QString& text, std::function<void()> remove) {
    auto* b = new QPushButton(text + QStringLiteral("  ✕"), chips_);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    QColor accent = rowtext::Accent();
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: rgba(%2,%3,%4,36); border-radius: 9px;"
                       " padding: 3px 8px; border: none; }")
            .arg(accent.name())
            .arg(accent.red())
            .arg(accent.green())
            .arg(accent.blue()));
    connect(b, &QPushButton::clicked, this, [remove] { remove(); });
    flow->addWidget(b);
  };
  if (listModel_.Tag())
    chip(QStringLiteral("标签：") + Q(*listModel_.Tag()), [this] { listModel_.SetTag(std::nullopt); });
  if (listModel_.Author()) {
    chip(QStringLiteral("作者：") + Q(*listModel_.Author()), [this] { listModel_.SetAuthor(std::nullopt); });
  }
  // With no filter the whole strip is hidden, so its bottom margin takes no space either.
  chips_->setVisible(listModel_.Tag() || listModel_.Author());
}

// Rewrites the header and picks the body's page from the present state of both models, so it can
// be called after any change and in any order.
void ArticleListColumn::Rebuild() {
  title_->setText(category_ ? Q(app_.CategoryName(*category_, std::nullopt)) : QStringLiteral("全部笔记"));
  QString sub = Fmt::Number(listModel_.Total()) + QStringLiteral(" 篇");
  if (category_) {
    for (const Category& c : app_.Categories()) {
      if (c.id != *category_) continue;
      if (!c.description.empty()) sub += QStringLiteral(" · ") + Q(c.description);
      break;
    }
  }
  subtitle_->setText(sub);
  // setChecked does not raise triggered, so moving the tick here does not call SetSort again.
  for (QAction* a : sort_->menu()->actions()) a->setChecked(a->data().toString() == Q(listModel_.Sort()));

  // While there are rows the list stays up, also during a load or after an error; the other states
  // are shown only for an empty list.
  if (!listModel_.Items().empty()) {
    state_ = QStringLiteral("list");
    body_->setCurrentWidget(list_);
    return;
  }
  body_->setCurrentWidget(empty_);
  spinner_->setVisible(listModel_.Loading());
  emptyIcon_->setVisible(!listModel_.Loading());
  emptyText_->setVisible(!listModel_.Loading());
  // Loading is tested before the error, so a retry shows the spinner even if an earlier error is
  // still set.
  if (listModel_.Loading()) {
    state_ = QStringLiteral("loading");
  } else if (listModel_.Error()) {
    state_ = QStringLiteral("error");
    emptyIcon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(28, 28));
    emptyText_->setText(Q(*listModel_.Error()));
  } else {
    state_ = QStringLiteral("empty");
    emptyIcon_->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(30, 30));
    emptyText_->setText(QStringLiteral("没有文章"));
  }
}

// An open article that is not among the rows, or no open article, clears the selection.
void ArticleListColumn::FollowSelection() {
  const auto& open = app_.OpenArticle();
  int row = open ? items_->Row(*open) : -1;
  QItemSelectionModel* sel = list_->selectionModel();
  // Without the blocker, setting the current row would raise currentChanged and set the open
  // article again. The view misses the signals as well, hence the repaint at the end.
  QSignalBlocker block(sel);
  if (row < 0) {
    sel->clearSelection();
  } else {
    QModelIndex idx = items_->index(row);
    sel->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
  }
  list_->viewport()->update();
}

bool ArticleListColumn::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // With a modifier held the keys keep the list's usual behaviour.
    if (key->modifiers() == Qt::NoModifier && (key->key() == Qt::Key_End || key->key() == Qt::Key_Home)) {
      if (key->key() == Qt::Key_End) {
        list_->scrollToBottom();
      } else {
        list_->scrollToTop();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// An invisible column asks for nothing, so a hidden list does not load page after page.
void ArticleListColumn::CheckLastRow() {
  int n = items_->Shown();
  if (n == 0 || !list_->isVisible()) return;
  // The last article is measured, not the spinner row below it. With 50 articles that is row 49,
  // and one visible pixel of it is enough.
  QRect last = list_->visualRect(items_->index(n - 1));
  if (!last.isValid() || !last.intersects(list_->viewport()->rect())) return;
  // Whether a page is due (not all loaded, nothing in flight) is the list model's decision.
  listModel_.LoadMore(category_);
}

}  // namespace orvane::app
