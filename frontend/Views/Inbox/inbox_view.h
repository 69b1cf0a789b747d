// The inbox: the quick-add bar, a filter with live counts, the filtered job list, and the
// selected job's detail. The jobs are the model's; this screen keeps only its filter and the
// selected job's id.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <unordered_map>

#include "App/app_model.h"

class QButtonGroup;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QStackedLayout;

namespace orvane::app {

class JobDetail;
class JobRow;
class QuickAddBar;

enum class InboxFilter { All, Active, Decision, Done, Problem };

namespace inbox {
std::optional<InboxFilter> FilterFrom(std::string_view raw);
bool Admits(InboxFilter filter, const Term<jobs::State>& state);
QString FilterLabel(InboxFilter filter, const AppModel& model);
}  // namespace inbox

// The orange warning while no library is chosen; its button opens the first-run sheet.
class LibraryMissingBanner : public QWidget {
  Q_OBJECT
 public:
  explicit LibraryMissingBanner(AppModel& model, QWidget* parent = nullptr);
};

class InboxView : public QWidget {
  Q_OBJECT
 public:
  explicit InboxView(AppModel& model, QWidget* parent = nullptr);

  void SetFilter(InboxFilter filter);
  void Select(const std::optional<std::string>& id);
  QMenu* JobMenu(const Job& job, QWidget* parent);
  void DeleteSelected();

  // For tests.
  InboxFilter Filter() const { return filter_; }
  const std::optional<std::string>& Selection() const { return selection_; }
  QStringList VisibleIDs() const;
  QStringList FilterLabels() const;
  JobDetail* Detail() const { return detail_; }
  QListWidget* List() const { return list_; }
  QuickAddBar* QuickAdd() const { return quickAdd_; }
  QString EmptyText() const;
  bool BannerVisible() const;

 private:
  // Draws every row afresh (a new filter).
  void Rebuild();
  // Brings the rows in line with the model's jobs: new jobs get a row, gone ones lose theirs, a
  // changed job's row is updated where it is. Selection and scroll position stay.
  void Sync();
  void FollowDetail();
  void FollowLabels();
  AppModel& model_;
  InboxFilter filter_ = InboxFilter::All;
  std::optional<std::string> selection_;
  QuickAddBar* quickAdd_;
  QButtonGroup* filters_;
  LibraryMissingBanner* banner_;
  QStackedLayout* listStack_;
  QListWidget* list_;
  QWidget* empty_;
  QLabel* emptySymbol_;
  QLabel* emptyText_;
  QLabel* emptyHint_;
  QStackedLayout* detailStack_;
  QWidget* noSelection_;
  JobDetail* detail_ = nullptr;
  bool rebuilding_ = false;
  bool syncQueued_ = false;
  struct Row {
    QListWidgetItem* item;
    JobRow* widget;
    Job shown;
  };
  std::unordered_map<std::string, Row> rows_;
};

}  // namespace orvane::app
