// The inbox: the quick-add bar, a filter with live counts, the filtered job list, and the
// selected job's detail. The jobs are the model's; this screen keeps only its filter and the
// selected job's id.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <optional>
#include <string>

#include "App/app_model.h"

class QButtonGroup;
class QLabel;
class QLayout;
class QListView;
class QMenu;
class QTimer;
class QStackedLayout;

namespace orvane::app {

class JobDetail;
class JobListModel;
class JobRowDelegate;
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
  QListView* List() const { return list_; }
  JobListModel* Rows() const { return rows_; }
  JobRowDelegate* RowDelegate() const { return delegate_; }
  // The second line of a job's row as drawn now (cut to the row's width); empty when the job
  // has no row.
  QString ShownSubtitle(const std::string& id) const;
  QuickAddBar* QuickAdd() const { return quickAdd_; }
  QString EmptyText() const;
  bool BannerVisible() const;

 private:
  // The screen's parts, made once by the constructor.
  QLayout* MakeToolbar();
  QWidget* MakeJobsPane(QWidget* parent);  // quick add, filters, banner, the list
  QWidget* MakeList(QWidget* parent);
  QWidget* MakeEmptyState(QWidget* parent);
  QWidget* MakeDetailPane(QWidget* parent);
  // Follows a change of the app model.
  void Follow(AppProperty p);
  // Draws every row afresh (a new filter).
  void Rebuild();
  // Brings the rows in line with the model's jobs: new jobs get a row, gone ones lose theirs, a
  // changed job's row is updated where it is. Selection and scroll position stay.
  void Sync(bool all = false);
  // Turns the spinners of the running jobs on screen.
  void Spin();
  void FollowDetail();
  void FollowLabels();
  AppModel& model_;
  InboxFilter filter_ = InboxFilter::All;
  std::optional<std::string> selection_;
  QuickAddBar* quickAdd_;
  QButtonGroup* filters_;
  LibraryMissingBanner* banner_;
  QStackedLayout* listStack_;
  QListView* list_;
  JobListModel* rows_;
  JobRowDelegate* delegate_;
  QTimer* spinner_;
  QWidget* empty_;
  QLabel* emptySymbol_;
  QLabel* emptyText_;
  QLabel* emptyHint_;
  QStackedLayout* detailStack_;
  QWidget* noSelection_;
  JobDetail* detail_ = nullptr;
  bool rebuilding_ = false;
  bool syncQueued_ = false;
  QElapsedTimer lastSync_;
  static constexpr int kSyncGapMs = 40;
};

}  // namespace orvane::app
