// One image block of an article in the reader: a placeholder while its picture loads, then the
// picture fitted to the column with its caption, or a one-line notice naming the source. The
// block lives in the reader's text document as one object character; ImageObjects sizes and
// draws it there from the view's state.
#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QTextObjectInterface>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "Views/Reader/block_document.h"

class QPainter;

namespace orvane::app {

class AppModel;
class ImageStore;

class ArticleImageView : public QObject {
  Q_OBJECT
 public:
  enum class State { Loading, Shown, Failed };
  static constexpr double kPlaceholderHeight = 140;
  static constexpr int kCaptionLimit = 80;  // characters; a longer description is not shown

  ArticleImageView(std::string src, std::string alt, RenderContext ctx, QObject* parent = nullptr);

  // Asks the store for the picture, once; the view shows the placeholder until it answers.
  void Start(AppModel& model, ImageStore& store);
  bool Started() const { return started_; }
  // Called whenever the state changes (the document must lay the block out anew).
  std::function<void()> onChange;

  State CurrentState() const { return state_; }
  const QImage& Picture() const { return image_; }
  const std::string& Source() const { return src_; }
  QString FailureText() const;
  bool CaptionShown() const;
  // The block's size in a column of the given width, and its drawing into rect.
  QSizeF Size(double columnWidth) const;
  QSizeF PictureSize(double columnWidth) const;
  void Paint(QPainter& painter, const QRectF& rect) const;
  // A double click on a shown picture: a web source goes to the browser, a library picture's file
  // to the default application for its type.
  void OpenOriginal() const;

 private:
  void Set(State state, QImage image);
  std::string src_;
  std::string alt_;
  RenderContext ctx_;
  State state_ = State::Loading;
  QImage image_;
  bool started_ = false;
};

// Sizes and draws the image objects of one document; lookup finds the view of an image index.
class ImageObjects : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)
 public:
  explicit ImageObjects(std::function<ArticleImageView*(int index)> lookup, QObject* parent = nullptr);
  QSizeF intrinsicSize(QTextDocument* doc, int posInDocument, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int posInDocument,
                  const QTextFormat& format) override;
  // The width an image block may take: the document's text column, less the nesting of lists
  // and quotes.
  static double ColumnWidth(const QTextDocument& doc, int64_t depth);
  // The views are going: every block is drawn as nothing from now on.
  void Detach() { lookup_ = nullptr; }

 private:
  std::function<ArticleImageView*(int)> lookup_;
};

// Sizes and draws the code bodies of one document: every line at its own length, in a block as
// wide as the column, moved sideways by the block's own offset; lookup finds the code of an index.
// A block also keeps a selection of its own characters, made with the mouse inside it.
class CodeObjects : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)
 public:
  static constexpr double kBarSpace = 8;  // below the lines of a block that scrolls: its bar

  // Characters [min(anchor, position), max(anchor, position)) of the code of one block, counted
  // in the code without its final line break.
  struct Selection {
    int index = -1;
    int anchor = 0;
    int position = 0;
  };

  explicit CodeObjects(std::function<const QString*(int index)> lookup, QObject* parent = nullptr);
  QSizeF intrinsicSize(QTextDocument* doc, int posInDocument, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int posInDocument,
                  const QTextFormat& format) override;
  // The width a code body may take in a column at that depth.
  static double BodyWidth(const QTextDocument& doc, int64_t depth);
  // The width of the code's longest line in the block's font.
  double LinesWidth(int index, const QFont& font) const;
  // How far the block of that index is moved sideways; Scroll moves it by delta within its bounds
  // and tells whether it moved.
  double Offset(int index) const;
  bool Scroll(int index, const QFont& font, double viewWidth, double delta);
  void Reset() {
    offsets_.clear();
    selection_ = {};
  }
  void Detach() { lookup_ = nullptr; }

  // The character boundary nearest to a point of the block, the point given from the body's top
  // left as drawn (the block's offset is added here); a point outside falls to the nearest line.
  int CharacterAt(int index, const QFont& font, QPointF point) const;
  // The word (letters, digits and "_") around a character boundary: [from, to).
  std::pair<int, int> WordAt(int index, int at) const;
  void Select(const Selection& selection) { selection_ = selection; }
  const Selection& Selected() const { return selection_; }
  // The selected characters; empty when nothing is selected inside a block.
  QString SelectedText() const;

 private:
  std::function<const QString*(int)> lookup_;
  std::map<int, double> offsets_;
  Selection selection_;
};

}  // namespace orvane::app
