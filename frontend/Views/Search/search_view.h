// The full-text search screen: a search bar (query, progress or clear button, category menu), the
// indexing notice, the results (error, hits with highlighted terms, no results, or the
// introduction) and the selected hit's article beside them. Typing, another category or a library
// change search once, 0.3 seconds after the last change; Return searches at once.
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace orvane::app {

class AppModel;
class CallHandle;
class SearchHitRow;
class SearchModel;
class HitItems;

class SearchView : public QWidget {
  Q_OBJECT
 public:
  explicit SearchView(AppModel& app, QWidget* parent = nullptr,
                      std::chrono::milliseconds debounce = std::chrono::milliseconds(300));
  ~SearchView() override;

  QLineEdit* Field() const { return field_; }
  QToolButton* ClearButton() const { return clear_; }
  QToolButton* CategoryButton() const { return category_; }
  QListView* Hits() const { return list_; }
  QLabel* IndexingBanner() const { return banner_; }
  QLabel* SectionHeader() const { return header_; }
  // "error", "hits", "none" or "intro": what the result area shows.
  QString ResultState() const { return state_; }
  // "reader" or "placeholder".
  QString ReaderState() const { return readerState_; }
  bool Busy() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct SearchID {
    QString query;
    std::string category;
    int64_t revision = 0;
    friend bool operator==(const SearchID&, const SearchID&) = default;
  };
  QWidget* BuildSearchBar(QWidget* column, const QString& query);
  QWidget* BuildIntro();
  QWidget* BuildHitsPage(SearchModel& model);
  void WireSignals(SearchModel& model);
  SearchID Key() const;
  void Evaluate();
  void StartTask();
  void CancelTask();
  void Follow();
  void FollowReader();
  void RebuildCategoryMenu();

  AppModel& app_;
  std::chrono::milliseconds debounce_;
  QLineEdit* field_;
  QProgressBar* busy_;
  QToolButton* clear_;
  QToolButton* category_;
  QLabel* banner_;
  QStackedWidget* results_;
  QWidget* errorPanel_ = nullptr;
  QWidget* nonePanel_ = nullptr;
  QWidget* intro_;
  QWidget* hitsPage_;
  QLabel* header_;
  QListView* list_;
  HitItems* items_;
  SearchHitRow* rows_;
  QStackedWidget* reader_;
  QWidget* readerWidget_ = nullptr;
  QString state_;
  std::string errorFor_;  // the texts the error and no-results panels were made for
  QString noneFor_;
  QString readerState_;
  std::string readerFor_;
  QTimer wait_;
  std::optional<SearchID> running_;
  std::shared_ptr<CallHandle> search_;
};

}  // namespace orvane::app
