/*
 * Holds the state of the library search and turns a request to search into one call to the core.
 * The setters only store a value and signal it; Run reads the query and category, and its answer
 * replaces the hits and then the fields that describe them. Listeners are told of one property at
 * a time, so during an answer they can see new hits beside the old searched query.
 */
#include "Views/Search/search_model.h"

#include <QJsonObject>

#include "App/app_model.h"
#include "Util/qt_text.h"
#include "textutil/text.h"

namespace orvane::app {

namespace {
// White space in the Unicode sense, line breaks included; U+3000 is one of them too.
bool IsSeparator(QChar c) { return c.isSpace() || c == QChar(0x3000) || c == QChar(0x85); }

}  // namespace

SearchModel::SearchModel(std::function<APIClient*()> client, QObject* parent)
    : QObject(parent), client_(std::move(client)) {}

// One model per AppModel, kept as its direct child and found again by object name. The client is
// asked for at each search, not stored, so a client that changes is picked up.
SearchModel& SearchModel::Of(AppModel& app) {
  static const QString kName = QStringLiteral("orvane.searchModel");
  if (auto* found = app.findChild<SearchModel*>(kName, Qt::FindDirectChildrenOnly)) return *found;
  auto* made = new SearchModel([&app] { return app.API(); }, &app);
  made->setObjectName(kName);
  return *made;
}

template <typename T>
void SearchModel::Set(T& slot, T value, Property p) {
  // An unchanged value sends no signal, which also ends loops between a widget and the model. The
  // slot is written before the signal, so listeners read the new value.
  if (slot == value) return;
  slot = std::move(value);
  emit Changed(p);
}

void SearchModel::SetQuery(QString query) { Set(query_, std::move(query), Property::Query); }
void SearchModel::SetCategory(std::string category) {
  Set(category_, std::move(category), Property::Category);
}
void SearchModel::SetSelected(std::optional<std::string> id) {
  Set(selected_, std::move(id), Property::Selected);
}

QStringList SearchModel::SplitTerms(const QString& text) {
  QStringList out;
  QString cur;
  for (QChar c : text) {
    if (IsSeparator(c)) {
      // A run of separators adds no empty term: "a  b" gives "a" and "b".
      if (!cur.isEmpty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.isEmpty()) out.push_back(cur);
  return out;
}

// Uses the searched query and not the typed one, so the highlights belong to the hits on show
// while the user types on.
QStringList SearchModel::Terms() const { return SplitTerms(searchedQuery_); }

// The hits and the searched query of the last successful search are kept.
void SearchModel::Failed(const CallFailure& failure) {
  if (!failure.cancelled) Set(error_, std::optional(failure.error.message), Property::Error);
  Set(searching_, false, Property::Searching);
}

// With an empty query or no client, done runs before Run returns and the handle is null, so
// callers must accept both.
std::shared_ptr<CallHandle> SearchModel::Run(std::function<void()> done) {
  QString trimmed = Q(std::string(textutil::TrimSpace(query_.toStdString())));
  if (trimmed.isEmpty()) {
    hits_.clear();
    emit Changed(Property::Hits);
    Set(searchedQuery_, QString(), Property::SearchedQuery);
    Set(error_, std::optional<std::string>(), Property::Error);
    if (done) done();
    return nullptr;
  }
  Set(searching_, true, Property::Searching);
  QJsonObject body{{"query", trimmed}, {"limit", kLimit}};
  // With no category chosen the key is left out of the request, not sent empty.
  if (!category_.empty()) body.insert("category", QString::fromStdString(category_));
  APIClient* client = client_();
  if (!client) {
    Failed(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    if (done) done();
    return nullptr;
  }
  // The answer may come after the model is destroyed; its state is then left alone, but done still
  // runs.
  QPointer<SearchModel> self(this);
  return client->Post<SearchOut>(
      "library/search", body, std::nullopt, [self, trimmed, done](CallResult<SearchOut> r) {
        if (self) {
          if (!r) {
            self->Failed(r.error());
          } else {
            self->hits_ = std::move(r->hits);
            emit self->Changed(Property::Hits);
            self->Set(self->indexing_, r->indexing, Property::Indexing);
            self->Set(self->searchedQuery_, trimmed, Property::SearchedQuery);
            self->Set(self->error_, std::optional<std::string>(), Property::Error);
            // A selected article that is not among the new hits is deselected.
            if (self->selected_) {
              bool kept = false;
              for (const SearchHit& h : self->hits_) kept = kept || h.article.id == *self->selected_;
              if (!kept) self->Set(self->selected_, std::optional<std::string>(), Property::Selected);
            }
            self->Set(self->searching_, false, Property::Searching);
          }
        }
        if (done) done();
      });
}

}  // namespace orvane::app
