/*
 * Builds the split screen for one category or for all notes and keeps both sides in step with the
 * app's state. On the left, a change of sort, filter or library revision goes through Evaluate to
 * StartLoad, which cancels the running Refresh and starts another under a new key; showing the
 * screen starts a load and hiding it cancels one. On the right, FollowRight swaps in a notice, a
 * reader or an empty panel. Notice and reader come from factories shared by the whole process, so
 * a factory set later serves only widgets made after it.
 */
#include "Views/Library/library_view.h"

#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "Views/Library/article_list_column.h"
#include "Views/Library/library_list_model.h"

namespace orvane::app {

namespace {

ScreenParts& Parts() {
  static ScreenParts parts;
  return parts;
}

QLabel* Plain(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // QLabel guesses the format by default; fixing it keeps an id or title that looks like markup
  // from being rendered as such.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

}  // namespace

void SetScreenParts(ScreenParts parts) { Parts() = std::move(parts); }
const ScreenParts& CurrentScreenParts() { return Parts(); }

QWidget* MakeReader(AppModel& app, const std::string& articleID, QWidget* parent) {
  if (Parts().reader) return Parts().reader(app, articleID, parent);
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->addWidget(Plain(Q(articleID), w));
  w->setObjectName(QStringLiteral("reader:") + Q(articleID));
  return w;
}

QWidget* MakeBanner(AppModel& app, QWidget* parent) {
  if (Parts().banner) return Parts().banner(app, parent);
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->addWidget(Plain(QStringLiteral("还没有选择笔记库，收藏前需要先选择。"), w), 1);
  auto* choose = new QPushButton(QStringLiteral("选择笔记库"), w);
  // The panel is the connection's context, so the connection ends with it; app is held by
  // reference and has to outlive the panel.
  QObject::connect(choose, &QPushButton::clicked, w, [&app] { app.SetShowOnboarding(true); });
  row->addWidget(choose);
  return w;
}

// An empty-state panel: a symbol, a title and an optional description, centred.
QWidget* EmptyPanel(int icon, const QString& title, const QString& description, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->addStretch(1);
  auto* i = new QLabel(w);
  i->setPixmap(w->style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)).pixmap(36, 36));
  i->setAlignment(Qt::AlignCenter);
  v->addWidget(i);
  auto* t = Plain(title, w);
  QFont f = t->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() + 3);
  t->setFont(f);
  v->addWidget(t);
  if (!description.isEmpty()) {
    auto* d = Plain(description, w);
    d->setStyleSheet(QStringLiteral("color: palette(mid);"));
    v->addWidget(d);
  }
  v->addStretch(1);
  return w;
}

LibraryView::LibraryView(AppModel& app, std::optional<std::string> category, QWidget* parent)
    : QWidget(parent), app_(app), category_(std::move(category)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setChildrenCollapsible(false);
  column_ = new ArticleListColumn(app_, category_, split_);
  column_->setMinimumWidth(300);
  column_->setMaximumWidth(520);
  right_ = new QStackedWidget(split_);
  right_->setMinimumWidth(460);
  split_->addWidget(column_);
  split_->addWidget(right_);
  // Extra window width goes to the right pane; the column changes only when the user drags the
  // handle, between 300 and 520.
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  split_->setSizes({360, 640});
  layout->addWidget(split_);

  LibraryListModel& list = LibraryListModel::Of(app_);
  connect(&list, &LibraryListModel::Changed, this, [this](LibraryListModel::Property p) {
    // Only the list properties that are part of Key can make a load stale, so other changes are
    // ignored here.
    if (p == LibraryListModel::Property::Sort || p == LibraryListModel::Property::Tag ||
        p == LibraryListModel::Property::Author) {
      Evaluate();
    }
  });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::LibraryRevision) Evaluate();
    if (p == AppProperty::OpenArticle || p == AppProperty::Info || p == AppProperty::Library) FollowRight();
    if (p == AppProperty::Categories && category_)
      setWindowTitle(Q(app_.CategoryName(*category_, std::nullopt)));
  });
  setWindowTitle(category_ ? Q(app_.CategoryName(*category_, std::nullopt)) : QStringLiteral("全部笔记"));
  FollowRight();
}

LibraryView::~LibraryView() { CancelLoad(); }

QWidget* LibraryView::Right() const { return current_; }

// Two equal keys mean the same list content is wanted. Whatever else should trigger a reload has
// to be added to LoadID as well as to the signal handlers.
LibraryView::LoadID LibraryView::Key() const {
  const LibraryListModel& list = LibraryListModel::Of(app_);
  return LoadID{category_, list.Sort(), list.Tag(), list.Author(), app_.LibraryRevision()};
}

void LibraryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  StartLoad();
}

void LibraryView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  CancelLoad();
  running_.reset();
}

void LibraryView::Evaluate() {
  if (!isVisible()) return;
  // Several signals can arrive for one change; the load already started for this key is kept
  // instead of being cancelled and begun again.
  if (running_ && *running_ == Key()) return;
  StartLoad();
}

void LibraryView::CancelLoad() {
  // Moving the handle out empties load_ before Cancel runs, so a second call finds nothing to
  // cancel.
  if (auto handle = std::move(load_)) handle->Cancel();
}

void LibraryView::StartLoad() {
  CancelLoad();
  running_ = Key();
  // Whether the library is ready is not part of the key: a screen that is open when the library
  // becomes ready loads at the next change of the key.
  if (!app_.LibraryReady()) return;
  load_ = LibraryListModel::Of(app_).Refresh(category_);
}

void LibraryView::FollowRight() {
  QString state;
  // Readiness is tested first: without a library the notice shows even while an article is open.
  if (!app_.LibraryReady()) {
    state = QStringLiteral("banner");
  } else if (app_.OpenArticle()) {
    state = QStringLiteral("reader");
  } else {
    state = QStringLiteral("empty");
  }
  std::string article = app_.OpenArticle().value_or("");
  // Going from article a to article b keeps the state "reader" but still needs a new widget; a
  // repeated signal for a keeps the present reader and whatever state it holds.
  if (state == rightState_ && (state != QStringLiteral("reader") || article == readerFor_)) return;
  rightState_ = state;
  readerFor_ = article;
  QWidget* next = nullptr;
  if (state == QStringLiteral("banner")) {
    next = new QWidget(right_);
    auto* v = new QVBoxLayout(next);
    v->addWidget(MakeBanner(app_, next), 0, Qt::AlignHCenter | Qt::AlignTop);
    v->addStretch(1);
  } else if (state == QStringLiteral("reader")) {
    next = MakeReader(app_, article, right_);
  } else {
    next = EmptyPanel(QStyle::SP_FileIcon, QStringLiteral("选一篇文章"),
                      QStringLiteral("从左边的列表里选择，或用搜索找到它。"), right_);
  }
  right_->addWidget(next);
  right_->setCurrentWidget(next);
  // The old widget may be the sender of the signal being handled, so it is deleted only once
  // control is back in the event loop, after its successor is showing.
  if (current_) current_->deleteLater();
  current_ = next;
}

}  // namespace orvane::app
