/*
 * Draws the sidebar from the model and writes the user's choice back to it. Rows store their
 * screen, and a category row its id, as item data; ItemOf turns that back into the SidebarItem
 * used for badges and selection. A change of categories rebuilds the list, while changed counts
 * only rewrite the badge column. The syncing_ flag marks selection changes made by the code, so
 * mirroring the model does not write to it again. The footer listens to the model through its own
 * connection.
 */
#include "Views/sidebar.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Views/components.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

using Screen = SidebarItem::Screen;

// Section headers have no value here, so a validity check tells a screen row from a header.
constexpr int kItemRole = Qt::UserRole;          // the row's screen, as an int
// Left unset on the row of all notes, which shares the Library screen with the category rows and
// differs from them only in this.
constexpr int kCategoryRole = Qt::UserRole + 1;  // a category row's id

struct Row {
  const char* label;
  const char* symbol;
  Screen screen;
};

// Call it only for rows with a valid kItemRole: a header's missing value would convert to 0 and
// pass for a real screen.
SidebarItem ItemOf(const QTreeWidgetItem* it) {
  SidebarItem item;
  item.screen = static_cast<Screen>(it->data(0, kItemRole).toInt());
  QVariant cat = it->data(0, kCategoryRole);
  if (cat.isValid()) item.category = cat.toString().toStdString();
  return item;
}

}  // namespace

namespace sidebar {

// With 2 jobs waiting and 5 active the badge is 2; with a missing or zero waiting count it is 5.
int64_t InboxBadge(const std::map<jobs::State, int64_t>& jobCounts, int64_t activeJobCount) {
  auto it = jobCounts.find(jobs::State::NeedsDecision);
  if (it != jobCounts.end() && it->second > 0) return it->second;
  return activeJobCount;
}

// A library without statistics counts as 0, which BadgeText turns into no badge.
int64_t LibraryBadge(const std::optional<LibraryInfo>& library) {
  if (!library || !library->stats) return 0;
  return library->stats->total;
}

QString BadgeText(int64_t n) { return n == 0 ? QString() : QString::number(n); }

}  // namespace sidebar

// ---- footer ----

SidebarFooter::SidebarFooter(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("sidebarFooter"));
  // A plain QWidget subclass does not paint a style sheet's background or border without this
  // attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#sidebarFooter { background: palette(window); border-top: 1px solid rgba(0,0,0,20); }"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 10, 14, 10);
  col->setSpacing(6);

  // Text and bar share one container, so Follow shows or hides both with a single call.
  index_ = new QWidget(this);
  auto* indexCol = new QVBoxLayout(index_);
  indexCol->setContentsMargins(0, 0, 0, 0);
  indexCol->setSpacing(3);
  indexText_ = PlainLabel({}, index_);
  indexText_->setFont(Fonts::Caption());
  indexText_->setForegroundRole(QPalette::PlaceholderText);
  indexBar_ = new QProgressBar(index_);
  indexBar_->setTextVisible(false);
  indexBar_->setFixedHeight(4);
  indexCol->addWidget(indexText_);
  indexCol->addWidget(indexBar_);
  col->addWidget(index_);

  warning_ = new QPushButton(
      Theme::Glyph("exclamationmark.triangle.fill") + QStringLiteral(" 还没有配置模型"), this);
  warning_->setFlat(true);
  warning_->setFont(Fonts::Caption());
  warning_->setCursor(Qt::PointingHandCursor);
  warning_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 0; }")
          .arg(Theme::Orange().name()));
  // The hook is looked up at click time, so the footer may be built before the table is filled.
  connect(warning_, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(SettingsTab::Models); });
  col->addWidget(warning_);

  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  dot_ = new StateDot(Theme::Orange(), true, this);
  status_ = PlainLabel({}, this);
  status_->setFont(Fonts::Caption());
  status_->setForegroundRole(QPalette::PlaceholderText);
  version_ = PlainLabel({}, this);
  version_->setFont(Fonts::Caption2());
  QPalette pal = version_->palette();
  pal.setColor(QPalette::WindowText, Theme::Tertiary());
  version_->setPalette(pal);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 0, Qt::AlignVCenter);
  row->addStretch();
  row->addWidget(version_, 0, Qt::AlignVCenter);
  col->addLayout(row);

  // Other properties are ignored because Follow reads just these three.
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Indexing || p == AppProperty::Info || p == AppProperty::EventsLive) Follow();
  });
  // The signal reports later changes only; this call fills in the present state.
  Follow();
}

void SidebarFooter::Follow() {
  const auto& idx = model_.Indexing();
  // A total of 0 must stay hidden: a range of 0 to 0 would turn the bar into an endless busy
  // indicator.
  bool showIndex = idx && idx->total >= 1;
  index_->setVisible(showIndex);
  if (showIndex) {
    indexText_->setText(QStringLiteral("正在建立索引 %1/%2").arg(idx->done).arg(idx->total));
    indexBar_->setRange(0, static_cast<int>(idx->total));
    // QProgressBar ignores values above its maximum, so 12 of 10 is set as 10 and the bar shows
    // full; the text keeps the raw numbers.
    indexBar_->setValue(static_cast<int>(std::min(idx->done, idx->total)));
  }
  const auto& info = model_.Info();
  // Until the info has arrived there is no warning, since readiness is still unknown.
  warning_->setVisible(info && !info->llmReady);
  bool live = model_.EventsLive();
  dot_->SetColor(live ? Theme::Green() : Theme::Orange());
  dot_->SetPulsing(!live);
  status_->setText(live ? QStringLiteral("核心运行中") : QStringLiteral("正在重连核心…"));
  version_->setText(info ? QString::fromStdString(info->version) : QString());
  version_->setVisible(info.has_value());
}

// isHidden reads the widget's own flag, which Follow sets; isVisible would also be false while the
// window itself is not shown.
bool SidebarFooter::IndexVisible() const { return !index_->isHidden(); }
QString SidebarFooter::IndexText() const { return indexText_->text(); }
// Integer division rounds down: 3 of 8 gives 300 / 8 = 37. The check on the maximum prevents a
// division by zero.
int SidebarFooter::IndexPercent() const {
  return indexBar_->maximum() > 0 ? indexBar_->value() * 100 / indexBar_->maximum() : 0;
}
bool SidebarFooter::WarningVisible() const { return !warning_->isHidden(); }
QString SidebarFooter::StatusText() const { return status_->text(); }
QString SidebarFooter::VersionText() const { return version_->isHidden() ? QString() : version_->text(); }

// ---- list ----

SidebarView::SidebarView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("sidebarList"));
  list_->setColumnCount(2);
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  list_->setIndentation(0);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setIconSize(QSize(16, 16));
  // Otherwise the last column, which holds the badges, would take the spare width meant for the
  // labels.
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setStyleSheet(QStringLiteral("QTreeWidget { background: palette(window); }"));
  col->addWidget(list_, 1);
  footer_ = new SidebarFooter(model_, this);
  col->addWidget(footer_);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (syncing_) return;
    auto selected = list_->selectedItems();
    // A click where no row is never clears the selection: the model's choice stays.
    if (selected.isEmpty() || !selected.front()->data(0, kItemRole).isValid()) {
      // Puts the model's row back; FollowSelection raises syncing_, so this handler does not react
      // to that change.
      FollowSelection();
      return;
    }
    model_.SetSidebar(ItemOf(selected.front()));
  });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* it = list_->itemAt(pos);
    if (it == nullptr || !it->data(0, kCategoryRole).isValid()) return;
    std::string id = it->data(0, kCategoryRole).toString().toStdString();
    // The row keeps only the id, so the current record is looked up by it; if the category is
    // gone, no menu opens.
    for (const Category& c : model_.Categories()) {
      if (c.id != id) continue;
      QMenu* menu = CategoryMenu(c, this);
      // popup returns at once, so the menu must outlive this handler; it deletes itself on
      // closing, or menus would pile up under the sidebar.
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(list_->viewport()->mapToGlobal(pos));
      return;
    }
  });
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    switch (p) {
      case AppProperty::Categories:
        // Names and rows may both differ, so the list is built anew, badges and selection
        // included.
        Rebuild();
        break;
      case AppProperty::JobCounts:
      case AppProperty::Jobs:
      case AppProperty::Library:
        UpdateBadges();
        break;
      case AppProperty::Sidebar:
        FollowSelection();
        break;
      default:
        break;
    }
  });
  Rebuild();
}

// Destroys all row items, so no QTreeWidgetItem pointer may be kept across a call. The flag is
// raised first because clearing the list drops the selection, which would otherwise run the
// selection handler on a half-built list.
void SidebarView::Rebuild() {
  syncing_ = true;
  list_->clear();
  auto section = [this](const QString& title) -> QTreeWidgetItem* {
    if (title.isEmpty()) return nullptr;
    auto* header = new QTreeWidgetItem(list_, QStringList{title});
    // Without flags a header can be neither selected nor clicked as a choice.
    header->setFlags(Qt::NoItemFlags);
    QFont f = Fonts::Caption();
    f.setWeight(QFont::DemiBold);
    header->setFont(0, f);
    header->setForeground(0, Theme::Secondary());
    return header;
  };
  auto add = [this](const QString& label, std::string_view symbol, const SidebarItem& item) {
    auto* it = new QTreeWidgetItem(list_, QStringList{label});
    // The selected row is drawn on the accent colour: its glyph turns to the highlighted text
    // colour there instead of vanishing.
    QIcon icon(Theme::SymbolPixmap(symbol, 16, Theme::Accent()));
    icon.addPixmap(Theme::SymbolPixmap(symbol, 16, list_->palette().color(QPalette::HighlightedText)),
                   QIcon::Selected);
    it->setIcon(0, icon);
    it->setData(0, kItemRole, static_cast<int>(item.screen));
    // Stored only when present, because the role's mere validity marks a category row.
    if (item.category) it->setData(0, kCategoryRole, QString::fromStdString(*item.category));
    it->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    it->setForeground(1, Theme::Secondary());
    return it;
  };
  add(QStringLiteral("收件箱"), "tray.and.arrow.down", {Screen::Inbox, {}});
  section(QStringLiteral("笔记库"));
  add(QStringLiteral("全部笔记"), "books.vertical", {Screen::Library, {}});
  for (const Category& c : model_.Categories())
    add(QString::fromStdString(c.name), "folder", {Screen::Library, c.id});
  section(QStringLiteral("工具"));
  add(QStringLiteral("搜索"), "magnifyingglass", {Screen::Search, {}});
  add(QStringLiteral("助手"), "sparkles", {Screen::Assistant, {}});
  section(QStringLiteral("系统"));
  add(QStringLiteral("连接器"), "point.3.connected.trianglepath.dotted", {Screen::Connectors, {}});
  add(QStringLiteral("健康"), "stethoscope", {Screen::Health, {}});
  add(QStringLiteral("用量"), "chart.bar", {Screen::Usage, {}});
  // Lowered before the calls below: FollowSelection raises and lowers the flag itself.
  syncing_ = false;
  UpdateBadges();
  FollowSelection();
}

void SidebarView::UpdateBadges() {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = list_->topLevelItem(i);
    if (!it->data(0, kItemRole).isValid()) continue;
    SidebarItem item = ItemOf(it);
    // Screens without a count keep 0 and so get an empty badge, as does a category row whose id
    // the model no longer has.
    int64_t n = 0;
    if (item.screen == Screen::Inbox) {
      n = sidebar::InboxBadge(model_.JobCounts(), model_.ActiveJobCount());
    } else if (item.screen == Screen::Library && !item.category) {
      n = sidebar::LibraryBadge(model_.Library());
    } else if (item.screen == Screen::Library) {
      // Only rows with a category get this far, since the branch above took those without one; the
      // optional therefore holds an id.
      for (const Category& c : model_.Categories()) {
        if (c.id == *item.category) n = c.count;
      }
    }
    it->setText(1, sidebar::BadgeText(n));
  }
}

// A scan of the top level is enough because sections and rows are siblings, not nested. Returns
// null when no row matches.
QTreeWidgetItem* SidebarView::ItemFor(const SidebarItem& item) const {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = list_->topLevelItem(i);
    if (it->data(0, kItemRole).isValid() && ItemOf(it) == item) return it;
  }
  return nullptr;
}

// Ends with syncing_ false whatever it was before, so a caller that still needs the flag must
// raise it again.
void SidebarView::FollowSelection() {
  syncing_ = true;
  QTreeWidgetItem* it = ItemFor(model_.Sidebar());
  if (it != nullptr) {
    list_->setCurrentItem(it);
    it->setSelected(true);
  } else {
    // The model's choice has no row, for example a removed category; the highlight goes, but the
    // model is left as it is.
    list_->clearSelection();
  }
  syncing_ = false;
}

// An unknown item and a zero count both give an empty string.
QString SidebarView::Badge(const SidebarItem& item) const {
  QTreeWidgetItem* it = ItemFor(item);
  return it != nullptr ? it->text(1) : QString();
}

// Section headers are included, in display order.
QStringList SidebarView::Labels() const {
  QStringList out;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) out << list_->topLevelItem(i)->text(0);
  return out;
}

// The actions capture categories by value, because the menu stays open after this returns and the
// model's list may change meanwhile. The caller disposes of the menu, through its parent or by
// deleting it.
QMenu* SidebarView::CategoryMenu(const Category& category, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->addAction(QStringLiteral("编辑名称与说明…"), this, [this, category] {
    if (ShellHooks::Shared().editCategory) ShellHooks::Shared().editCategory(this, category);
  });
  QMenu* merge = menu->addMenu(QStringLiteral("并入其他分类"));
  for (const Category& other : model_.Categories()) {
    if (other.id == category.id) continue;
    merge->addAction(QString::fromStdString(other.name) + QStringLiteral("（%1）").arg(other.count), this,
                     [this, category, other] { model_.MergeCategory(category, other); });
  }
  // Merging needs a second category and at least one note to move. With three categories and a
  // count of 0, the submenu lists the other two but is disabled, and the delete action appears
  // instead.
  merge->setEnabled(model_.Categories().size() >= 2 && category.count != 0);
  if (category.count == 0) {
    menu->addSeparator();
    menu->addAction(QStringLiteral("删除空分类"), this,
                    [this, category] { model_.DeleteCategory(category); });
  }
  return menu;
}

}  // namespace orvane::app
