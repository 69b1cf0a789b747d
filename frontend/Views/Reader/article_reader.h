// The native reader of one article: loads its detail from the core, draws the header, the
// summary and the body, keeps a table of contents beside it, and offers the article's actions.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/platform.h"
#include "Core/records.h"
#include "Views/Reader/block_document.h"

class QLabel;
class QWheelEvent;
class QListWidget;
class QMouseEvent;
class QStackedLayout;
class QTextBrowser;
class QToolButton;
class QSplitter;

namespace orvane::app {

class AppModel;
class ArticleImageView;
class CallHandle;
class CodeObjects;
class ImageObjects;
class ImageStore;

namespace reader {
// The page's own publication date (its first ten characters), or none when the page had none.
std::optional<QString> PublishedDate(const Article& article);
// "#12 · 发布 2024-04-30 · 2024-05-02 · 3,456 字"
// The line under the title; spacedWords is the length shown where the CJK count is 0.
QString MetaLine(const Article& article, int64_t spacedWords = 0);
// The table of contents' base level: the smallest level, 1 for none.
int64_t BaseLevel(const std::vector<TOCItem>& items);
// The question asked before an article is deleted.
Platform::Alert DeleteAlert(const Article& article);
// Whether a link clicked in the article may leave the app.
bool LinkAllowed(const QUrl& url);
}  // namespace reader

// The side list of headings; choosing one reports its id.
class TOCPanel : public QWidget {
  Q_OBJECT
 public:
  TOCPanel(const std::vector<TOCItem>& items, std::function<void(const std::string&)> onSelect,
           QWidget* parent = nullptr);
  QListWidget* List() const { return list_; }

 private:
  QListWidget* list_;
};

class ArticleReader : public QWidget {
  Q_OBJECT
 public:
  ArticleReader(AppModel& model, std::string articleID, QWidget* parent = nullptr);
  ~ArticleReader() override;

  void SetArticle(std::string articleID);
  void Load();
  void ScrollTo(const std::string& anchor);
  void Resummarize();
  void Recheck(bool online);
  // Asks, then deletes the article; the reader closes once the core has moved it to the trash.
  void Delete(const Article& ref);
  // Who answers the reader's questions (none: a modal message box); tests answer themselves.
  static void SetAsker(std::function<int(const Platform::Alert&)> asker);
  QWidget* LastRecheckSheet() const { return recheckSheet_; }

  // For tests.
  enum class State { Loading, Loaded, Failed };
  State CurrentState() const;
  const std::optional<ArticleDetail>& Detail() const { return detail_; }
  QTextBrowser* Body() const { return body_; }
  TOCPanel* Contents() const { return toc_; }
  int ImagesShown() const;
  const std::vector<ArticleImageView*>& ImageViews() const { return imageViews_; }
  // Where an image block sits in the body's document, for the double click that opens it.
  QRectF ImageRect(size_t index) const;
  // Where the body of a code block sits in the document, and how far it is scrolled sideways.
  QRectF CodeRect(size_t index) const;
  double CodeOffset(size_t index) const;
  const std::vector<QString>& Codes() const { return rendered_.codes; }
  bool FullyDrawn() const;
  QString ErrorText() const;
  bool Busy() const { return !busy_->isHidden(); }
  QWidget* BusyIndicator() const { return busy_; }
  double FontSize() const { return fontSize_; }
  void SetFontSize(double size);

 private:
  // Where the inline object at the cursor is drawn, in document coordinates; none before layout.
  std::optional<QPointF> ObjectOrigin(const QTextCursor& at) const;
  void Show();
  void Render();
  // The parts of a drawing, in order: the document emptied, the title with its meta lines (which
  // returns their format), the summary card, and the body, which goes down in slices.
  void ClearDocument();
  QTextCharFormat InsertHead(QTextCursor& c, const ArticleDetail& d);
  void InsertSummary(QTextCursor& c, const ArticleDetail& d, const RenderContext& ctx,
                     const QTextCharFormat& plain);
  void StartBody(const ArticleDetail& d, const RenderContext& ctx);
  // Makes a view for every image block drawn so far.
  void AddImageViews();
  // Starts the images that are on screen or within a screen's height below it.
  void LoadVisibleImages();
  void ImageChanged(size_t index);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void OnLink(const QUrl& url);
  int Ask(const Platform::Alert& alert);
  void PlaceBusy();
  // The code block whose body holds a point of the document, and the format of its body.
  std::optional<size_t> CodeAt(QPointF at) const;
  QTextCharFormat CodeFormat(size_t index) const;
  // A sideways wheel (or Shift with the wheel) over a code block scrolls that block only.
  bool ScrollCode(QWheelEvent* event);
  // The left button inside a code block selects its characters, as in a text view of its own: a
  // drag from the press, a word on a double click. A press anywhere else ends that selection.
  bool SelectInCode(QMouseEvent* event);
  void ClearCodeSelection();
  QWidget* BuildToolbar();

  AppModel& model_;
  std::string articleID_;
  std::optional<ArticleDetail> detail_;
  std::optional<std::string> error_;
  std::shared_ptr<CallHandle> loading_;
  // Bumped whenever the article in view changes: answers of an older one are dropped.
  uint64_t generation_ = 0;
  uint64_t renderGeneration_ = 0;
  RenderedArticle rendered_;
  ImageStore& store_;
  ImageObjects* imageObjects_ = nullptr;
  CodeObjects* codeObjects_ = nullptr;
  std::optional<size_t> codeDrag_;  // the block a selection is being dragged in
  QObject* imageRoot_ = nullptr;    // parent of the current drawing's image views
  std::vector<ArticleImageView*> imageViews_;
  double fontSize_ = 16;
  bool serif_ = false;
  bool showTOC_ = true;
  bool showSummary_ = true;
  bool resummarizing_ = false;
  bool rechecking_ = false;
  QPointer<QWidget> recheckSheet_;

  QStackedLayout* stack_;
  QWidget* spinner_;
  QWidget* failed_;
  QLabel* failedText_;
  QWidget* page_;
  QSplitter* split_;
  QTextBrowser* body_;
  TOCPanel* toc_ = nullptr;
  ProgressiveRender* progressive_ = nullptr;
  QToolButton* tocButton_;
  QWidget* busy_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane::app
