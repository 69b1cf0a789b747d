// The screen of the all-notes entry and of each category: the article list column on the left,
// the open article's reader on the right (or the missing-library notice, or an empty panel). It
// keeps the app's one list model loaded for its category, the sort order and filters, and the
// library revision: a change of any of them restarts the load, a library change reloads in place.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSplitter;
class QStackedWidget;

namespace orvane::app {

class AppModel;
class ArticleListColumn;
class CallHandle;

// Makes the widget that shows one article; the window shell supplies the reader.
using ReaderFactory = std::function<QWidget*(AppModel& app, const std::string& articleID, QWidget* parent)>;
// Makes the notice shown while no library is attached.
using BannerFactory = std::function<QWidget*(AppModel& app, QWidget* parent)>;

struct ScreenParts {
  ReaderFactory reader;
  BannerFactory banner;
};
// The parts every library and search screen uses from now on (none: simple stand-ins).
void SetScreenParts(ScreenParts parts);
const ScreenParts& CurrentScreenParts();
// The reader column's content for an article id, or the parts' stand-in.
QWidget* MakeReader(AppModel& app, const std::string& articleID, QWidget* parent);
QWidget* MakeBanner(AppModel& app, QWidget* parent);
// A centred empty-state panel: a standard icon, a title and an optional description.
QWidget* EmptyPanel(int standardPixmap, const QString& title, const QString& description, QWidget* parent);

class LibraryView : public QWidget {
  Q_OBJECT
 public:
  LibraryView(AppModel& app, std::optional<std::string> category, QWidget* parent = nullptr);
  ~LibraryView() override;

  ArticleListColumn* Column() const { return column_; }
  // "banner", "reader" or "empty": what the right pane shows.
  QString RightState() const { return rightState_; }
  QWidget* Right() const;
  QSplitter* Split() const { return split_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct LoadID {
    std::optional<std::string> category;
    std::string sort;
    std::optional<std::string> tag;
    std::optional<std::string> author;
    int64_t revision = 0;
    friend bool operator==(const LoadID&, const LoadID&) = default;
  };
  LoadID Key() const;
  void Evaluate();
  void StartLoad();
  void CancelLoad();
  void FollowRight();

  AppModel& app_;
  std::optional<std::string> category_;
  QSplitter* split_;
  ArticleListColumn* column_;
  QStackedWidget* right_;
  QWidget* current_ = nullptr;
  QString rightState_;
  std::string readerFor_;
  std::optional<LoadID> running_;
  std::shared_ptr<CallHandle> load_;
};

}  // namespace orvane::app
