// Draws an article's block tree into a text document: headings, paragraphs with their inline
// styles and links, quotes, nested lists, code, tables, rules and images. Text goes in through
// the document's cursor, so nothing the core sends is ever read as markup.
#pragma once

#include <QString>
#include <QTextCharFormat>
#include <string>
#include <vector>

#include "Core/records.h"

class QTextCursor;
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
// The resource scheme of an image block: "orvane-image:<index>".
inline constexpr const char* kImageScheme = "orvane-image";

namespace render {
double HeadingSize(int64_t level);        // the factor of the body size
double HeadingTopPadding(int64_t level);  // the factor of the body size
QString ListMarker(bool ordered, int64_t start, size_t index, int64_t depth);
// The anchor of a top-level block: its id, else "b" and its position.
QString Anchor(const Block& block, size_t position);
// The plain text of inline runs as they are drawn ("[图片：alt]" for an inline image).
QString InlinePlain(const std::vector<Inline>& inlines);
}  // namespace render

// What the document needs besides its text: the code of each copy link and the images to load.
struct RenderedArticle {
  std::vector<QString> codes;
  struct Image {
    std::string src;
    std::string alt;
    int position = 0;  // of the image character in the document
  };
  std::vector<Image> images;
};

// Appends the blocks at the cursor.
void RenderBlocks(QTextCursor& cursor, const std::vector<Block>& blocks, const RenderContext& ctx,
                  RenderedArticle& out, bool topLevel);
// A fresh document of the blocks.
RenderedArticle RenderDocument(QTextDocument& doc, const std::vector<Block>& blocks, const RenderContext& ctx);

}  // namespace orvane::app
