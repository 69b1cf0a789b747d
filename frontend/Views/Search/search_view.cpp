/*
 * Lays out the search screen, with query bar and results on the left and the chosen article on the
 * right, and decides when the shared SearchModel searches. User input is written to the model, and
 * the model's Changed signal comes back to start a search and to refresh the widgets through
 * Follow. A search is identified by query, category and library revision: running_ holds the key
 * last started, search_ the handle to cancel it. The model belongs to the app and not to this
 * widget, so a new screen takes over the query and hits already there.
 */
#include "Views/Search/search_view.h"

#include <QAbstractListModel>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "Views/Library/library_view.h"
#include "Views/Search/search_hit_row.h"
#include "Views/Search/search_model.h"
#include "Views/components.h"

namespace orvane::app {

namespace {}  // namespace

// Presents the model's hits to the list view without copying them. The row count is kept apart in
// shown_ and changes only in Sync, inside a model reset, so the view learns of each new count.
// Sync must therefore follow every change of the hits before the list is used again.
class HitItems : public QAbstractListModel {
 public:
  HitItems(SearchModel& m, QObject* parent) : QAbstractListModel(parent), m_(m) {}
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : shown_; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= shown_) return {};
    const SearchHit& h = m_.Hits()[static_cast<size_t>(index.row())];
    // The pointer leads into the model's own vector and is valid only until the hits are replaced;
    // use it at once and do not keep it.
    if (role == SearchHitRow::HitRole) return QVariant::fromValue(&h);
    if (role == Qt::DisplayRole) return Q(h.article.title);
    return {};
  }
  void Sync() {
    beginResetModel();
    shown_ = static_cast<int>(m_.Hits().size());
    endResetModel();
  }
  // The row of the article with this id, or -1 when no shown hit has it. If several hits share an
  // article, the first one counts.
  int Row(const std::string& id) const {
    for (int i = 0; i < shown_; ++i) {
      if (m_.Hits()[static_cast<size_t>(i)].article.id == id) return i;
    }
    return -1;
  }

 private:
  SearchModel& m_;
  int shown_ = 0;
};

SearchView::SearchView(AppModel& app, QWidget* parent, std::chrono::milliseconds debounce)
    : QWidget(parent), app_(app), debounce_(debounce) {
  SearchModel& model = SearchModel::Of(app_);
  setWindowTitle(QStringLiteral("搜索"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  outer->addWidget(split);

  auto* column = new QWidget(split);
  column->setMinimumWidth(340);
  column->setMaximumWidth(560);
  auto* cv = new QVBoxLayout(column);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  cv->addWidget(BuildSearchBar(column, model.Query()));
  cv->addWidget(SunkenLine(column));

  banner_ = new QLabel(QStringLiteral("索引还在建立，结果可能不完整"), column);
  banner_->setAlignment(Qt::AlignCenter);
  // Room inside a label is padding of its style sheet: its own margins are reset by its frame.
  banner_->setStyleSheet(QStringLiteral("color: #d97706; background: rgba(255,149,0,26); padding: 8px;"));
  cv->addWidget(banner_);

  results_ = new QStackedWidget(column);
  results_->addWidget(BuildIntro());
  results_->addWidget(BuildHitsPage(model));
  cv->addWidget(results_, 1);

  reader_ = new QStackedWidget(split);
  reader_->setMinimumWidth(460);
  split->addWidget(column);
  split->addWidget(reader_);
  split->setStretchFactor(1, 1);
  split->setSizes({420, 600});

  // The widgets must exist before they are wired. The calls after it bring them in line with a
  // model that may already hold hits, for which no signal will come; the rows are synced before
  // Follow because it looks up the selected one.
  WireSignals(model);
  items_->Sync();
  rows_->SetTerms(model.Terms());
  RebuildCategoryMenu();
  Follow();
}

// The query field with its busy bar, the clear button and the category menu.
QWidget* SearchView::BuildSearchBar(QWidget* column, const QString& query) {
  auto* bar = new QWidget(column);
  auto* bh = new QHBoxLayout(bar);
  bh->setContentsMargins(14, 11, 14, 11);
  bh->setSpacing(8);
  auto* glass = new QLabel(bar);
  glass->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(16, 16));
  bh->addWidget(glass);
  field_ = new QLineEdit(bar);
  field_->setFrame(false);
  field_->setPlaceholderText(QStringLiteral("搜索标题、正文、摘要、标签…"));
  QFont ff = field_->font();
  ff.setPointSizeF(14);
  field_->setFont(ff);
  field_->setText(query);
  bh->addWidget(field_, 1);
  busy_ = new QProgressBar(bar);
  // An empty range makes the bar show activity without a percentage, as the length of a search is
  // not known.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(40, 8);
  bh->addWidget(busy_);
  clear_ = new QToolButton(bar);
  clear_->setAutoRaise(true);
  clear_->setText(QStringLiteral("✕"));
  clear_->setToolTip(QStringLiteral("清除"));
  bh->addWidget(clear_);
  category_ = new QToolButton(bar);
  category_->setAutoRaise(true);
  category_->setPopupMode(QToolButton::InstantPopup);
  category_->setMenu(new QMenu(QStringLiteral("分类"), category_));
  category_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  bh->addWidget(category_);
  return bar;
}

// What the results column shows before the first query.
QWidget* SearchView::BuildIntro() {
  intro_ = new QWidget(results_);
  auto* v = new QVBoxLayout(intro_);
  v->setSpacing(8);
  v->addStretch(1);
  auto* i = new QLabel(intro_);
  i->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(32, 32));
  i->setAlignment(Qt::AlignCenter);
  v->addWidget(i);
  auto* a = new QLabel(QStringLiteral("在整个笔记库里全文检索"), intro_);
  a->setAlignment(Qt::AlignCenter);
  a->setStyleSheet(QStringLiteral("color: palette(mid);"));
  v->addWidget(a);
  auto* b = new QLabel(QStringLiteral("多个词用空格隔开；搜索完全在本地进行，不消耗 token。"), intro_);
  b->setAlignment(Qt::AlignCenter);
  b->setWordWrap(true);
  QFont cf = b->font();
  cf.setPointSizeF(cf.pointSizeF() - 1.5);
  b->setFont(cf);
  b->setStyleSheet(QStringLiteral("color: palette(midlight);"));
  v->addWidget(b);
  v->addStretch(1);
  return intro_;
}

// The page of hits: their count, then their list.
QWidget* SearchView::BuildHitsPage(SearchModel& model) {
  hitsPage_ = new QWidget(results_);
  auto* v = new QVBoxLayout(hitsPage_);
  v->setContentsMargins(0, 6, 0, 0);
  header_ = new QLabel(hitsPage_);
  header_->setStyleSheet(QStringLiteral("color: palette(mid); padding: 0 12px;"));
  v->addWidget(header_);
  list_ = new QListView(hitsPage_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  items_ = new HitItems(model, list_);
  rows_ = new SearchHitRow(app_, list_);
  list_->setItemDelegate(rows_);
  // The view makes its selection model here, so WireSignals, which connects to that object, must
  // run after this page is built. Setting another model later would replace it and lose the
  // connection.
  list_->setModel(items_);
  v->addWidget(list_, 1);
  return hitsPage_;
}

// The debounce timer, the field, the list and the two models' changes.
void SearchView::WireSignals(SearchModel& model) {
  wait_.setSingleShot(true);
  wait_.setTimerType(Qt::PreciseTimer);
  // The handle is kept in search_, so that a newer key or hiding the screen can cancel this
  // search.
  connect(&wait_, &QTimer::timeout, this, [this] { search_ = SearchModel::Of(app_).Run(); });

  // textEdited reports only the user's typing. Follow sets the field's text from code, and that
  // must not come back as a new query.
  connect(field_, &QLineEdit::textEdited, this,
          [this](const QString& t) { SearchModel::Of(app_).SetQuery(t); });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    // Not tied to the screen or the key: a later change does not cancel it.
    SearchModel::Of(app_).Run();
  });
  connect(clear_, &QToolButton::clicked, this, [this] { SearchModel::Of(app_).SetQuery(QString()); });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& cur) {
            auto h = cur.data(SearchHitRow::HitRole).value<const SearchHit*>();
            // An invalid index has no hit, so losing the current row leaves the selected article
            // as it is.
            if (h) SearchModel::Of(app_).SetSelected(h->article.id);
          });
  // The order matters: the list takes over new hits before Follow counts them and looks for the
  // selected row.
  connect(&model, &SearchModel::Changed, this, [this](SearchModel::Property p) {
    if (p == SearchModel::Property::Query || p == SearchModel::Property::Category) Evaluate();
    if (p == SearchModel::Property::Hits) items_->Sync();
    if (p == SearchModel::Property::SearchedQuery) {
      rows_->SetTerms(SearchModel::Of(app_).Terms());
      // The delegate's terms are not part of the item model, so the visible rows have to be
      // repainted by hand to show the new highlights.
      list_->viewport()->update();
    }
    if (p == SearchModel::Property::Category) RebuildCategoryMenu();
    Follow();
  });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::LibraryRevision) Evaluate();
    if (p == AppProperty::Categories) {
      RebuildCategoryMenu();
      // Rows ask for the category's name while they are painted, so a repaint is enough after a
      // rename.
      list_->viewport()->update();
    }
  });
}

SearchView::~SearchView() { CancelTask(); }

bool SearchView::Busy() const { return SearchModel::Of(app_).Searching(); }

// Everything that makes a search's result out of date: a change in any of the three asks for a new
// search.
SearchView::SearchID SearchView::Key() const {
  const SearchModel& m = SearchModel::Of(app_);
  return SearchID{m.Query(), m.Category(), app_.LibraryRevision()};
}

// Each showing starts a search anew, since hiding cancelled the last one and the library may have
// changed meanwhile.
void SearchView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  field_->setFocus();
  StartTask();
}

void SearchView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  CancelTask();
  // Without a key, nothing counts as already searched when the screen comes back.
  running_.reset();
}

// Starts a search if the key has changed. A hidden screen does nothing here, because showEvent
// will start one anyway. running_ stays set after its search has ended, so a signal that leaves
// the key the same neither repeats a finished search nor restarts the wait.
void SearchView::Evaluate() {
  if (!isVisible()) return;
  if (running_ && *running_ == Key()) return;
  StartTask();
}

void SearchView::CancelTask() {
  wait_.stop();
  // The member is emptied before Cancel runs, so a callback that leads back here finds nothing to
  // cancel a second time.
  if (auto handle = std::move(search_)) handle->Cancel();
}

// Replaces whatever is waiting or running. When "a" and then "ab" are typed within the debounce
// time, the second call stops the first wait and only "ab" is sent. An empty query skips the wait,
// so clearing the field clears the results at once.
void SearchView::StartTask() {
  CancelTask();
  running_ = Key();
  // A query of only spaces still waits; the model finds it empty after trimming.
  if (!running_->query.isEmpty()) {
    wait_.start(debounce_);
  } else {
    search_ = SearchModel::Of(app_).Run();
  }
}

// Runs again when the chosen category or the list of categories changes, since the button's text
// and the check mark are set only here.
void SearchView::RebuildCategoryMenu() {
  SearchModel& m = SearchModel::Of(app_);
  category_->setText(m.Category().empty() ? QStringLiteral("全部分类")
                                          : Q(app_.CategoryName(m.Category(), std::nullopt)));
  QMenu* menu = category_->menu();
  menu->clear();
  menu->addSection(QStringLiteral("分类"));
  auto* group = new QActionGroup(menu);
  auto add = [&](const QString& label, const std::string& value) {
    QAction* a = menu->addAction(label);
    a->setCheckable(true);
    a->setChecked(m.Category() == value);
    group->addAction(a);
    // The id is captured by value, because the reference it came from ends with this call.
    connect(a, &QAction::triggered, this, [this, value] { SearchModel::Of(app_).SetCategory(value); });
  };
  add(QStringLiteral("全部分类"), "");
  for (const Category& c : app_.Categories()) add(Q(c.name), c.id);
}

// Brings the widgets in line with the model and may be called at any time, as it runs after each
// of the model's signals. It picks one of four pages: an error comes first, then hits or "none"
// for a completed search, else the intro. An error thus covers earlier hits, which stay in the
// model and return when the error is cleared.
void SearchView::Follow() {
  SearchModel& m = SearchModel::Of(app_);
  // Writing the text moves the cursor to the end, so it is left alone while it already matches;
  // otherwise typing in the middle of a query would jump.
  if (field_->text() != m.Query()) field_->setText(m.Query());
  busy_->setVisible(m.Searching());
  clear_->setVisible(!m.Searching() && !m.Query().isEmpty());
  banner_->setVisible(m.Indexing());

  QString state;
  if (m.Error()) {
    state = QStringLiteral("error");
  } else if (!m.SearchedQuery().isEmpty()) {
    state = m.Hits().empty() ? QStringLiteral("none") : QStringLiteral("hits");
  } else {
    state = QStringLiteral("intro");
  }
  if (state == QStringLiteral("error")) {
    // Other signals arrive while the same error is on show; the panel is rebuilt only when the
    // message differs or another page came between.
    if (errorPanel_ && state_ == state && errorFor_ == *m.Error()) return FollowReader();
    errorFor_ = *m.Error();
    // Deletion waits for the event loop, because this can run inside a signal that is still being
    // delivered.
    if (errorPanel_) errorPanel_->deleteLater();
    errorPanel_ =
        EmptyPanel(QStyle::SP_MessageBoxWarning, QStringLiteral("搜索失败"), Q(*m.Error()), results_);
    results_->addWidget(errorPanel_);
    results_->setCurrentWidget(errorPanel_);
  } else if (state == QStringLiteral("none")) {
    // The panel's text names the query, so a different query without hits needs a new panel.
    if (nonePanel_ && state_ == state && noneFor_ == m.SearchedQuery()) return FollowReader();
    noneFor_ = m.SearchedQuery();
    if (nonePanel_) nonePanel_->deleteLater();
    nonePanel_ = EmptyPanel(QStyle::SP_FileDialogContentsView,
                            QStringLiteral("没有找到“") + m.SearchedQuery() + QStringLiteral("”的结果"),
                            QStringLiteral("换个词，或检查拼写。"), results_);
    results_->addWidget(nonePanel_);
    results_->setCurrentWidget(nonePanel_);
  } else if (state == QStringLiteral("hits")) {
    // The core answers at most kLimit hits: a full page says that more may exist.
    size_t n = m.Hits().size();
    // With 12 hits the line gives just that number; with 50 it says that these are the first 50.
    header_->setText(n >= static_cast<size_t>(SearchModel::kLimit)
                         ? QStringLiteral("前 %1 条结果（最多显示 %1 条）").arg(SearchModel::kLimit)
                         : QString::number(n) + QStringLiteral(" 条结果"));
    results_->setCurrentWidget(hitsPage_);
    int row = m.Selected() ? items_->Row(*m.Selected()) : -1;
    // Marking the row only repeats the model's choice, so the selection's signals are held back
    // and do not reach SetSelected as if the user had clicked.
    QSignalBlocker block(list_->selectionModel());
    if (row >= 0) {
      list_->selectionModel()->setCurrentIndex(items_->index(row), QItemSelectionModel::ClearAndSelect);
    } else {
      list_->selectionModel()->clearSelection();
    }
  } else {
    results_->setCurrentWidget(intro_);
  }
  state_ = state;
  FollowReader();
}

// Shows the selected article, or a placeholder when there is none. Follow ends here on each of its
// paths, so a selection is followed whichever results page is up.
void SearchView::FollowReader() {
  const auto& sel = SearchModel::Of(app_).Selected();
  QString state = sel ? QStringLiteral("reader") : QStringLiteral("placeholder");
  std::string id = sel.value_or("");
  // The reader is rebuilt only when the article changes. Without this check every signal, even one
  // for a typed letter, would replace the reader the user is in.
  if (state == readerState_ && id == readerFor_) return;
  readerState_ = state;
  readerFor_ = id;
  QWidget* next =
      sel ? MakeReader(app_, id, reader_)
          : EmptyPanel(QStyle::SP_FileDialogContentsView, QStringLiteral("选择一条结果"), QString(), reader_);
  reader_->addWidget(next);
  // The new page is put in front before the old one is given up, so the stack goes straight from
  // one to the other.
  reader_->setCurrentWidget(next);
  if (readerWidget_) readerWidget_->deleteLater();
  readerWidget_ = next;
}

}  // namespace orvane::app
