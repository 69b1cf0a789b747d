// The main window's left column: the screens in four sections with live badges, the library's
// categories with their context menu, and the footer with the core's status. The selection is
// the model's `sidebar`; the list only mirrors and writes it.
#pragma once

#include <QWidget>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "App/app_model.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvane::app {

class StateDot;

namespace sidebar {
// Jobs waiting for a decision when there are any, else the active ones.
int64_t InboxBadge(const std::map<jobs::State, int64_t>& jobCounts, int64_t activeJobCount);
int64_t LibraryBadge(const std::optional<LibraryInfo>& library);
// The badge text; a zero badge is not drawn.
QString BadgeText(int64_t n);
}  // namespace sidebar

class SidebarFooter : public QWidget {
  Q_OBJECT
 public:
  explicit SidebarFooter(AppModel& model, QWidget* parent = nullptr);
  // For tests: what the footer shows now.
  bool IndexVisible() const;
  QString IndexText() const;
  int IndexPercent() const;
  bool WarningVisible() const;
  QString StatusText() const;
  QString VersionText() const;
  const StateDot* Dot() const { return dot_; }

 private:
  void Follow();
  AppModel& model_;
  QWidget* index_;
  QLabel* indexText_;
  QProgressBar* indexBar_;
  QPushButton* warning_;
  StateDot* dot_;
  QLabel* status_;
  QLabel* version_;
};

class SidebarView : public QWidget {
  Q_OBJECT
 public:
  explicit SidebarView(AppModel& model, QWidget* parent = nullptr);
  // For tests: the badge shown beside a row, the rows' labels, and a category's menu.
  QString Badge(const SidebarItem& item) const;
  QStringList Labels() const;
  QMenu* CategoryMenu(const Category& category, QWidget* parent);
  QTreeWidget* List() const { return list_; }
  SidebarFooter* Footer() const { return footer_; }

 private:
  void Rebuild();
  void UpdateBadges();
  void FollowSelection();
  QTreeWidgetItem* ItemFor(const SidebarItem& item) const;
  AppModel& model_;
  QTreeWidget* list_;
  SidebarFooter* footer_;
  bool syncing_ = false;
};

}  // namespace orvane::app
