// The article list of the library screen: one category (or all notes) in one sort order, narrowed
// by an optional tag and author, loaded page by page. There is one per app model; it outlives the
// screen, so coming back shows the same list at once. Overlapping loads are told apart by a
// generation counter: only the answer of the newest reload (and of pages asked for since) counts.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/api_client.h"
#include "Core/records.h"

namespace orvane::app {

class AppModel;

class LibraryListModel : public QObject {
  Q_OBJECT
 public:
  enum class Property { Items, Total, Loading, Error, Sort, Tag, Author };
  static constexpr int64_t kPageSize = 60;
  static constexpr int64_t kMaxReload = 500;

  // The client is read at the moment each request is sent; none means not connected.
  explicit LibraryListModel(std::function<APIClient*()> client, QObject* parent = nullptr);
  // The app model's one list, made on first use and kept as long as the app model.
  static LibraryListModel& Of(AppModel& app);

  // Reloads from the first article. The handle cancels the request (a cancellation shows nothing).
  std::shared_ptr<CallHandle> Refresh(const std::optional<std::string>& category,
                                      std::function<void()> done = {});
  // Appends the next page when there is one and nothing of this model is in flight.
  void LoadMore(const std::optional<std::string>& category, std::function<void()> done = {});

  const std::vector<Article>& Items() const { return items_; }
  int64_t Total() const { return total_; }
  bool Loading() const { return loading_; }
  const std::optional<std::string>& Error() const { return error_; }
  const std::string& Sort() const { return sort_; }
  const std::optional<std::string>& Tag() const { return tag_; }
  const std::optional<std::string>& Author() const { return author_; }
  // Where the article with that id is in items(), if listed.
  std::optional<size_t> Position(const std::string& id) const;

  // These only store the value; the library screen reloads through its load key.
  void SetSort(std::string sort);
  void SetTag(std::optional<std::string> tag);
  void SetAuthor(std::optional<std::string> author);

 signals:
  void Changed(orvane::app::LibraryListModel::Property property);

 private:
  struct FilterKey {
    std::optional<std::string> category;
    std::string sort;
    std::optional<std::string> tag;
    std::optional<std::string> author;
    friend bool operator==(const FilterKey&, const FilterKey&) = default;
  };
  QJsonObject Params(const std::optional<std::string>& category, int64_t offset, int64_t limit) const;
  void Fail(uint64_t generation, const CallFailure& failure);
  void EndLoad(uint64_t generation);
  void SetItems(std::vector<Article> items);
  template <typename T>
  void Set(T& slot, T value, Property p);

  std::function<APIClient*()> client_;
  std::vector<Article> items_;
  // The position of every listed id: a page is checked against what is listed, and the row of
  // the open article found, without a walk over a list that may be tens of thousands long.
  std::unordered_map<std::string, size_t> positions_;
  int64_t total_ = 0;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::string sort_ = "collected_desc";
  std::optional<std::string> tag_;
  std::optional<std::string> author_;
  uint64_t generation_ = 0;
  std::optional<FilterKey> lastKey_;
};

}  // namespace orvane::app
