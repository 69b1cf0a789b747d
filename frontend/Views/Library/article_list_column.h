// The left column of the library screen: title, count line and sort menu; chips for the tag and
// author filters; the article list with its selection bound to the open article, the next page
// asked for when the last loaded row comes on screen, and the loading, error and empty states.
// It keeps no state: everything belongs to the list model and the app model.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QListView;
class QProgressBar;
class QStackedWidget;
class QToolButton;

namespace orvane::app {

class AppModel;
class ArticleRow;
class ArticleItems;
class LibraryListModel;

class ArticleListColumn : public QWidget {
  Q_OBJECT
 public:
  ArticleListColumn(AppModel& app, std::optional<std::string> category, QWidget* parent = nullptr);

  QString Title() const;
  QString Subtitle() const;
  QListView* List() const { return list_; }
  QToolButton* SortButton() const { return sort_; }
  // The filter chips as shown, in order (empty when no filter is set).
  QList<QWidget*> Chips() const;
  // What the empty body shows: "loading", "error" or "empty"; "list" when articles are listed.
  QString BodyState() const;
  ArticleRow* Rows() const { return rows_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildHeader();
  QToolButton* BuildSortButton(QWidget* header);
  QWidget* BuildEmptyPage();
  QListView* BuildList();
  void WireSignals();
  void Rebuild();
  void RebuildChips();
  void FollowSelection();
  void CheckLastRow();

  AppModel& app_;
  LibraryListModel& listModel_;
  std::optional<std::string> category_;
  QLabel* title_;
  QLabel* subtitle_;
  QToolButton* sort_;
  QWidget* chips_;
  QStackedWidget* body_;
  QWidget* empty_;
  QProgressBar* spinner_;
  QLabel* emptyIcon_;
  QLabel* emptyText_;
  QListView* list_;
  ArticleItems* items_;
  ArticleRow* rows_;
  QString state_;
};

}  // namespace orvane::app
