// The full-text search of the library: the typed query, the category to search in, the hits of
// the last successful search, and the terms its rows highlight. The search screen decides when to
// search (debounce, library changes) and cancels what it no longer needs; the model searches only
// when asked, and a cancelled search leaves no error behind.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/api_client.h"
#include "Core/records.h"

namespace orvane::app {

class AppModel;

class SearchModel : public QObject {
  Q_OBJECT
 public:
  enum class Property { Query, Category, Hits, Searching, Indexing, Error, Selected, SearchedQuery };
  static constexpr int kLimit = 50;

  explicit SearchModel(std::function<APIClient*()> client, QObject* parent = nullptr);
  static SearchModel& Of(AppModel& app);

  // Searches for the trimmed query; an empty one clears the results at once and returns none.
  std::shared_ptr<CallHandle> Run(std::function<void()> done = {});

  // The words of the last completed search, split at white space and U+3000, as written.
  QStringList Terms() const;
  static QStringList SplitTerms(const QString& text);

  const QString& Query() const { return query_; }
  const std::string& Category() const { return category_; }
  const std::vector<SearchHit>& Hits() const { return hits_; }
  bool Searching() const { return searching_; }
  bool Indexing() const { return indexing_; }
  const std::optional<std::string>& Error() const { return error_; }
  const std::optional<std::string>& Selected() const { return selected_; }
  const QString& SearchedQuery() const { return searchedQuery_; }

  void SetQuery(QString query);
  void SetCategory(std::string category);
  void SetSelected(std::optional<std::string> id);

 signals:
  void Changed(orvane::app::SearchModel::Property property);

 private:
  template <typename T>
  void Set(T& slot, T value, Property p);
  void Failed(const CallFailure& failure);

  std::function<APIClient*()> client_;
  QString query_;
  std::string category_;
  std::vector<SearchHit> hits_;
  bool searching_ = false;
  bool indexing_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> selected_;
  QString searchedQuery_;
};

}  // namespace orvane::app
