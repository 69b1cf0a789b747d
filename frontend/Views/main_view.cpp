/*
 * Keeps one screen beside the sidebar and swaps it when the model's sidebar selection changes. The
 * model's change signal leads to Follow, which compares the new selection with the one on display
 * and then leaves the screen alone, retargets it or builds another through the registry. The
 * registry is one map shared by the whole process and is read only during such a switch, so a late
 * entry does not replace a screen already shown.
 */
#include "Views/main_view.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QLabel>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "Views/components.h"
#include "Views/drop_target.h"
#include "Views/sidebar.h"

namespace orvane::app {
namespace {

QString ScreenTitle(SidebarItem::Screen s) {
  switch (s) {
    case SidebarItem::Screen::Inbox:
      return QStringLiteral("收件箱");
    case SidebarItem::Screen::Library:
      return QStringLiteral("笔记库");
    case SidebarItem::Screen::Search:
      return QStringLiteral("搜索");
    case SidebarItem::Screen::Assistant:
      return QStringLiteral("助手");
    case SidebarItem::Screen::Connectors:
      return QStringLiteral("连接器");
    case SidebarItem::Screen::Health:
      return QStringLiteral("健康");
    case SidebarItem::Screen::Usage:
      return QStringLiteral("用量");
  }
  return {};
}

// Stands in for a screen that has not been built into this app yet.
QWidget* Placeholder(const SidebarItem& item) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("placeholder"));
  auto* col = new QVBoxLayout(w);
  auto* title = PlainLabel(ScreenTitle(item.screen), w);
  title->setFont(Fonts::Title2());
  title->setAlignment(Qt::AlignCenter);
  col->addStretch();
  col->addWidget(title);
  col->addStretch();
  return w;
}

}  // namespace

// The map is created on the first call, so code that registers a screen during static
// initialisation still finds it constructed.
std::map<SidebarItem::Screen, DetailView::Screen>& DetailView::Registry() {
  static std::map<SidebarItem::Screen, Screen> registry;
  return registry;
}

DetailView::DetailView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Sidebar) Follow();
  });
  // The signal reports later changes only, so the first screen is built here.
  Follow();
}

void DetailView::Follow() {
  const SidebarItem& item = model_.Sidebar();
  // Until a screen exists, shown_ holds no real selection and may happen to equal the model's; the
  // null check lets the first build through.
  if (current_ != nullptr && item == shown_) return;
  auto entry = Registry().find(item.screen);
  // Between two library selections the library screen stays and takes the new category.
  if (current_ != nullptr && shown_.screen == item.screen && entry != Registry().end() &&
      entry->second.retarget && entry->second.retarget(current_, item)) {
    shown_ = item;
    return;
  }
  QWidget* next =
      entry != Registry().end() && entry->second.make ? entry->second.make(model_, item) : Placeholder(item);
  if (current_ != nullptr) {
    layout()->removeWidget(current_);
    current_->hide();
#ifdef __GLIBC__
    // A screen left behind frees its widgets in many small pieces that the allocator would keep
    // for itself; they are handed back to the system once the screen is gone.
    connect(current_, &QObject::destroyed, this, [] { QTimer::singleShot(0, [] { malloc_trim(0); }); });
#endif
    // Deletion waits for the event loop, so a handler of the old screen that changed the selection
    // can still return into a living object.
    current_->deleteLater();
  }
  current_ = next;
  shown_ = item;
  next->setParent(this);
  layout()->addWidget(next);
  next->show();
}

MainView::MainView(AppModel& model, QWidget* parent) : QWidget(parent) {
  split_ = new QSplitter(Qt::Horizontal);
  split_->setChildrenCollapsible(false);
  sidebar_ = new SidebarView(model);
  sidebar_->setMinimumWidth(190);
  sidebar_->setMaximumWidth(290);
  detail_ = new DetailView(model);
  split_->addWidget(sidebar_);
  split_->addWidget(detail_);
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  // Only the detail column has a stretch factor, so a wider window gives it the extra space.
  split_->setSizes({224, 1016});
  drop_ = new DropTarget(model, split_);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(drop_);
}

}  // namespace orvane::app
