/*
 * Fetches article lists from the core and reports each change of its state through Changed.
 * Refresh starts a new generation and replaces the list; LoadMore appends to it under the
 * generation already running. Both build their request with Params, and both pass failures through
 * Fail and finish through EndLoad, which ignore answers of an older generation. The done callback
 * runs on every path, also when the answer is stale or the model is gone.
 */
#include "Views/Library/library_list_model.h"

#include <QJsonObject>
#include <algorithm>

#include "App/app_model.h"
#include "Util/qt_text.h"

namespace orvane::app {

namespace {}  // namespace

LibraryListModel::LibraryListModel(std::function<APIClient*()> client, QObject* parent)
    : QObject(parent), client_(std::move(client)) {}

LibraryListModel& LibraryListModel::Of(AppModel& app) {
  static const QString kName = QStringLiteral("orvane.libraryList");
  if (auto* found = app.findChild<LibraryListModel*>(kName, Qt::FindDirectChildrenOnly)) return *found;
  // Being a child of the app model, the list is destroyed with it, so the captured reference stays
  // valid; the client is asked for anew at each request.
  auto* made = new LibraryListModel([&app] { return app.API(); }, &app);
  made->setObjectName(kName);
  return *made;
}

template <typename T>
void LibraryListModel::Set(T& slot, T value, Property p) {
  // Equal values send no signal, and the slot is written before the signal, so listeners read the
  // new value.
  if (slot == value) return;
  slot = std::move(value);
  emit Changed(p);
}

void LibraryListModel::SetItems(std::vector<Article> items) {
  if (items_ == items) return;
  items_ = std::move(items);
  positions_.clear();
  positions_.reserve(items_.size());
  // The index is complete before Changed goes out, so a listener may call Position. If an id
  // occurs twice, emplace keeps its first place.
  for (size_t i = 0; i < items_.size(); ++i) positions_.emplace(items_[i].id, i);
  emit Changed(Property::Items);
}

std::optional<size_t> LibraryListModel::Position(const std::string& id) const {
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void LibraryListModel::SetSort(std::string sort) { Set(sort_, std::move(sort), Property::Sort); }
void LibraryListModel::SetTag(std::optional<std::string> tag) { Set(tag_, std::move(tag), Property::Tag); }
void LibraryListModel::SetAuthor(std::optional<std::string> author) {
  Set(author_, std::move(author), Property::Author);
}

QJsonObject LibraryListModel::Params(const std::optional<std::string>& category, int64_t offset,
                                     int64_t limit) const {
  QJsonObject body{
      {"sort", Q(sort_)}, {"offset", static_cast<qint64>(offset)}, {"limit", static_cast<qint64>(limit)}};
  // A filter that is not set is left out of the request rather than sent empty.
  if (category) body.insert("category", Q(*category));
  if (tag_) body.insert("tag", Q(*tag_));
  if (author_) body.insert("author", Q(*author_));
  return body;
}

void LibraryListModel::Fail(uint64_t generation, const CallFailure& failure) {
  // A cancelled call leaves the error as it was, but EndLoad still ends the loading state if its
  // generation is current.
  if (failure.cancelled || generation != generation_) return;
  Set(error_, std::optional(failure.error.message), Property::Error);
}

void LibraryListModel::EndLoad(uint64_t generation) {
  // If a second Refresh starts while the first is pending, the first answer carries generation 1
  // against 2, so loading stays on until the second one ends.
  if (generation == generation_) Set(loading_, false, Property::Loading);
}

std::shared_ptr<CallHandle> LibraryListModel::Refresh(const std::optional<std::string>& category,
                                                      std::function<void()> done) {
  FilterKey key{category, sort_, tag_, author_};
  // The same category, sort, tag and author with rows present means a reload in place: the old
  // rows stay visible until the answer. Otherwise the list is emptied first, so rows of another
  // filter are not shown.
  bool stays = lastKey_ && *lastKey_ == key && !items_.empty();
  lastKey_ = key;
  uint64_t generation = ++generation_;
  if (!stays) {
    SetItems({});
    Set(total_, int64_t{0}, Property::Total);
  }
  Set(loading_, true, Property::Loading);
  // An in-place reload fetches what is on screen in one request, within the core's bound.
  int64_t limit =
      stays ? std::clamp<int64_t>(static_cast<int64_t>(items_.size()), kPageSize, kMaxReload) : kPageSize;
  QJsonObject body = Params(category, 0, limit);
  APIClient* client = client_();
  if (!client) {
    Fail(generation, CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    EndLoad(generation);
    if (done) done();
    return nullptr;
  }
  QPointer<LibraryListModel> self(this);
  return client->Post<ArticleList>(
      "library/list", body, std::nullopt, [self, generation, done](CallResult<ArticleList> r) {
        if (self) {
          if (!r) {
            self->Fail(generation, r.error());
          } else if (generation == self->generation_) {
            // Items is signalled before the new total is stored, while loading is still on, so a
            // LoadMore called from that signal returns without a request.
            self->SetItems(std::move(r->items));
            self->Set(self->total_, r->total, Property::Total);
            self->Set(self->error_, std::optional<std::string>(), Property::Error);
          }
          self->EndLoad(generation);
        }
        if (done) done();
      });
}

// The category and the current filters must be those of the last Refresh, since this method does
// not compare them with lastKey_.
void LibraryListModel::LoadMore(const std::optional<std::string>& category, std::function<void()> done) {
  if (static_cast<int64_t>(items_.size()) >= total_ || loading_) {
    if (done) done();
    return;
  }
  // Not incremented: the page belongs to the list as last refreshed, and a Refresh started
  // meanwhile makes its answer stale.
  uint64_t generation = generation_;
  Set(loading_, true, Property::Loading);
  QJsonObject body = Params(category, static_cast<int64_t>(items_.size()), kPageSize);
  APIClient* client = client_();
  if (!client) {
    Fail(generation, CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    EndLoad(generation);
    if (done) done();
    return;
  }
  QPointer<LibraryListModel> self(this);
  client->Post<ArticleList>(
      "library/list", body, std::nullopt, [self, generation, done](CallResult<ArticleList> r) {
        if (self) {
          if (!r) {
            self->Fail(generation, r.error());
          } else if (generation == self->generation_) {
            for (Article& a : r->items) {
              // Offsets shift when articles are added between pages. With 60 rows loaded and one
              // new article on top, offset 60 returns the last listed row again; emplace refuses
              // its id, and a page of 60 adds 59.
              if (self->positions_.emplace(a.id, self->items_.size()).second)
                self->items_.push_back(std::move(a));
            }
            emit self->Changed(Property::Items);  // a page always tells, even one that added nothing
            self->Set(self->total_, r->total, Property::Total);
          }
          self->EndLoad(generation);
        }
        if (done) done();
      });
}

}  // namespace orvane::app
