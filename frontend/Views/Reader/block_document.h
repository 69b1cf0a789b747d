// Draws an article's block tree into a text document: headings, paragraphs with their inline
// styles and links, quotes, nested lists, code, tables, rules and images. Text goes in through
// the document's cursor, so nothing the core sends is ever read as markup.
#pragma once

#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <functional>
#include <string>
#include <vector>

#include "Core/records.h"

class QTextDocument;

namespace orvane::app {

struct RenderContext {
  std::string articleID;
  std::string baseDir;
  double fontSize = 16;
  bool serif = false;
  int64_t depth = 0;
};

// The link scheme of a code block's copy action: "orvane-copy:<index>".
inline constexpr const char* kCopyScheme = "orvane-copy";
// An image block is one object character of this type in the document; its properties name the
// block's place in RenderedArticle::images and its nesting depth.
inline constexpr int kImageObjectType = QTextFormat::UserObject + 1;
inline constexpr int kImageIndexProperty = QTextFormat::UserProperty + 1;
inline constexpr int kImageDepthProperty = QTextFormat::UserProperty + 2;
// Bumped whenever the block's picture changes, so the document lays the block out anew.
inline constexpr int kImageRevisionProperty = QTextFormat::UserProperty + 3;
// The body of a code block is one object character of this type: its lines never wrap and scroll
// sideways inside the block, so a long line never widens the article. Its properties: the index
// in RenderedArticle::codes and the nesting depth; the character's font is the code's.
inline constexpr int kCodeObjectType = QTextFormat::UserObject + 2;
inline constexpr double kCodePadding = 10;  // inside the code block's frame
inline constexpr int kCodeIndexProperty = QTextFormat::UserProperty + 4;
inline constexpr int kCodeDepthProperty = QTextFormat::UserProperty + 5;

namespace render {
// Qt points per point of the reader's sizes (which count one to a pixel at normal density).
inline constexpr double kPointScale = 0.75;
double HeadingSize(int64_t level);        // the factor of the body size
double HeadingTopPadding(int64_t level);  // the factor of the body size
QString ListMarker(bool ordered, int64_t start, size_t index, int64_t depth);
// The anchor of a top-level block: its id, else "b" and its position.
QString Anchor(const Block& block, size_t position);
// The plain text of inline runs as they are drawn ("[图片：alt]" for an inline image).
QString InlinePlain(const std::vector<Inline>& inlines);
// The plain text of a selection in a drawn document: a code body stands for its code (found by its
// index), blocks and line breaks become "\n", other objects and the anchors' marks are left out.
QString PlainText(const QTextCursor& selection, const std::function<const QString*(int index)>& code);
}  // namespace render

// What the document needs besides its text: the code of each copy link and the images to load.
struct RenderedArticle {
  std::vector<QString> codes;
  std::vector<QTextCursor> codeAt;  // before each code body's object character
  struct Image {
    std::string src;
    std::string alt;
    int64_t depth = 0;
    QTextCursor at;  // before the image character; it follows later edits of the document
  };
  std::vector<Image> images;
};

// Appends the blocks at the cursor.
void RenderBlocks(QTextCursor& cursor, const std::vector<Block>& blocks, const RenderContext& ctx,
                  RenderedArticle& out, bool topLevel);
// Appends top-level blocks [from, to) at the end of the document, anchored by their position.
void RenderTopLevel(QTextDocument& doc, const std::vector<Block>& blocks, size_t from, size_t to,
                    const RenderContext& ctx, RenderedArticle& out);
// A fresh document of the blocks.
RenderedArticle RenderDocument(QTextDocument& doc, const std::vector<Block>& blocks,
                               const RenderContext& ctx);

// Draws a long block list a slice at a time from the event loop, so the window keeps answering
// while a long article is still being laid down: the first slice at once, the rest in turns.
class ProgressiveRender : public QObject {
  Q_OBJECT
 public:
  static constexpr size_t kFirstSlice = 120;
  static constexpr size_t kSlice = 60;
  ProgressiveRender(QTextDocument& doc, std::vector<Block> blocks, RenderContext ctx, RenderedArticle& out,
                    QObject* parent = nullptr);
  void Start();
  // Lays down everything left at once (a jump to a heading further down needs it drawn).
  void Finish();
  // Drops what is left: the document is about to be drawn anew.
  void Stop() { next_ = blocks_.size(); }
  bool Done() const { return next_ >= blocks_.size(); }

 signals:
  void SliceDone();
  void Finished();

 private:
  void Step(size_t count);
  QTextDocument& doc_;
  std::vector<Block> blocks_;
  RenderContext ctx_;
  RenderedArticle& out_;
  size_t next_ = 0;
};

}  // namespace orvane::app
