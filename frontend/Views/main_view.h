// The connected screen: the sidebar beside the detail column, the whole of it a drop target for
// web links. The detail column shows the screen of the model's sidebar selection, built afresh
// each time the selection moves to another entry.
#pragma once

#include <QWidget>
#include <functional>
#include <map>

#include "App/app_model.h"

class QSplitter;

namespace orvane::app {

class DropTarget;
class SidebarView;

class DetailView : public QWidget {
  Q_OBJECT
 public:
  // Builds a screen for a selection; retarget hands a live screen a new selection of the same
  // entry (the library screen between categories) and answers whether it took it.
  struct Screen {
    std::function<QWidget*(AppModel&, const SidebarItem&)> make;
    std::function<bool(QWidget*, const SidebarItem&)> retarget;
  };
  // Screens register here before the window is built; unregistered ones show a placeholder.
  static std::map<SidebarItem::Screen, Screen>& Registry();

  explicit DetailView(AppModel& model, QWidget* parent = nullptr);
  QWidget* Current() const { return current_; }

 private:
  void Follow();
  AppModel& model_;
  QWidget* current_ = nullptr;
  SidebarItem shown_;
};

class MainView : public QWidget {
  Q_OBJECT
 public:
  explicit MainView(AppModel& model, QWidget* parent = nullptr);
  SidebarView* Sidebar() const { return sidebar_; }
  DetailView* Detail() const { return detail_; }
  DropTarget* Drop() const { return drop_; }
  QSplitter* Split() const { return split_; }

 private:
  SidebarView* sidebar_;
  DetailView* detail_;
  DropTarget* drop_;
  QSplitter* split_;
};

}  // namespace orvane::app
