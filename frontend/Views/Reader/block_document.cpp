/*
 * Turns an article's parsed blocks into the contents of a Qt text document and turns selections of
 * it back into plain text. Both rendering entry points go through RenderOne for each block, which
 * picks a layout by the block's type; quotes and list items come back through RenderBlocks one
 * depth further down. Images and code lines enter the text as single object characters, whose
 * index property points into the lists of RenderedArticle, so those lists and the document must be
 * filled together and in order. ProgressiveRender spreads the same work over several turns of the
 * event loop.
 */
#include "Views/Reader/block_document.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include "Util/qt_text.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// Styles gathered on the way down through nested inlines. It is passed by value, so a style ends
// with the inline that set it and never reaches its siblings.
struct Intents {
  bool em = false, strong = false, code = false, strike = false;
};

// The palette is read at the moment of the call and the result is stored in the formats, so text
// already drawn keeps its shade until it is rendered again.
QColor Primary(double alpha) {
  QColor c = QApplication::palette().color(QPalette::Text);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// Sizes come in the reader's points, three of which make four of Qt's on a 96 dpi screen.
QTextCharFormat BodyFormat(const RenderContext& ctx, double size, QFont::Weight weight) {
  QTextCharFormat f;
  QFont font = QApplication::font();
  if (ctx.serif) font.setFamilies({QStringLiteral("Noto Serif CJK SC"), QStringLiteral("serif")});
  font.setPointSizeF(size * render::kPointScale);
  font.setWeight(weight);
  f.setFont(font);
  return f;
}

// Walks the inline tree depth first and inserts each leaf at the cursor with the styles and link
// of its ancestors. Strong around em around a text gives one bold italic run. A type not named
// here still shows: its children are drawn if it has any, otherwise its text.
void AppendInlines(QTextCursor& c, const std::vector<Inline>& inlines, const QTextCharFormat& base,
                   Intents in, const QString& link) {
  for (const Inline& il : inlines) {
    auto put = [&](const QString& text, Intents flags, bool code) {
      QTextCharFormat f = base;
      if (flags.strong) f.setFontWeight(QFont::Bold);
      if (flags.em) f.setFontItalic(true);
      if (flags.strike) f.setFontStrikeOut(true);
      if (code) {
        // Only the family is replaced, so inline code keeps the size, weight and slant of the text
        // around it.
        f.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
        f.setBackground(Primary(0.08));
      }
      if (!link.isEmpty()) {
        f.setAnchor(true);
        f.setAnchorHref(link);
        f.setForeground(Theme::Accent());
        f.setFontUnderline(true);
      }
      c.insertText(text, f);
    };
    const std::string& t = il.type;
    if (t == "text") {
      put(Q(il.text), in, false);
    } else if (t == "strong") {
      Intents next = in;
      next.strong = true;
      AppendInlines(c, il.children, base, next, link);
    } else if (t == "em") {
      Intents next = in;
      next.em = true;
      AppendInlines(c, il.children, base, next, link);
    } else if (t == "strike") {
      Intents next = in;
      next.strike = true;
      AppendInlines(c, il.children, base, next, link);
    } else if (t == "code") {
      put(Q(il.text), in, true);
    } else if (t == "link") {
      // An empty or malformed href does not open a link of its own: its children keep the
      // enclosing link, or stay plain when there is none. With a valid href the innermost link
      // wins.
      QUrl url(Q(il.href), QUrl::StrictMode);
      bool parses = !il.href.empty() && url.isValid();
      AppendInlines(c, il.children, base, in, parses ? Q(il.href) : link);
    } else if (t == "br") {
      // A line break inside the paragraph, without any style.
      c.insertText(QString(QChar::LineSeparator), base);
    } else if (t == "image") {
      put(il.alt.empty() ? QStringLiteral("[图片]")
                         : QStringLiteral("[图片：") + Q(il.alt) + QStringLiteral("]"),
          in, false);
    } else if (!il.children.empty()) {
      AppendInlines(c, il.children, base, in, link);
    } else {
      put(Q(il.text), in, false);
    }
  }
}

// Starts a new block for the next piece, or takes the empty one the cursor stands in (the
// first of a document or a table cell, or the one that follows a table or frame).
void NewBlock(QTextCursor& c, const QTextBlockFormat& bf, const QTextCharFormat& cf) {
  // The user state of an unmarked block is -1 in Qt. The text alone could not tell a fresh block
  // from a nested rule, which has no anchor mark and so no text either, and the next piece would
  // overwrite the rule's format.
  if (c.block().text().isEmpty() && c.block().userState() == -1) {
    c.setBlockFormat(bf);
    c.setBlockCharFormat(cf);
    // The cursor's own format is set as well, because MarkAnchor copies it for the mark it
    // inserts.
    c.setCharFormat(cf);
    return;
  }
  c.insertBlock(bf, cf);
}

// Call it right after NewBlock, while the cursor is still at the block's start. Nested blocks pass
// an empty anchor and get no mark, so only top-level blocks can be scrolled to.
void MarkAnchor(QTextCursor& c, const QString& anchor) {
  if (anchor.isEmpty()) return;
  QTextCharFormat f = c.charFormat();
  f.setAnchor(true);
  f.setAnchorNames({anchor});
  // A zero-width mark at the start of the block carries the anchor name.
  c.insertText(QString(QChar(0x200B)), f);
}

// The kind of object character the reader draws itself, and where it keeps its number and depth.
struct ObjectKind {
  int type, indexProperty, depthProperty;
};

// One object character of a kind, numbered and at a quoting depth; the cursor on it.
QTextCursor InsertObject(QTextCursor& c, QTextCharFormat format, ObjectKind kind, int index,
                         qlonglong depth) {
  format.setObjectType(kind.type);
  format.setProperty(kind.indexProperty, index);
  format.setProperty(kind.depthProperty, depth);
  c.insertText(QString(QChar::ObjectReplacementCharacter), format);
  // A second cursor is left in front of the object while the caller's stays behind it. Qt moves it
  // along when earlier text changes, and appending more text leaves it where it is.
  QTextCursor at(c);
  at.setPosition(c.position() - 1);
  return at;
}

// The picture, its placeholder or its failure notice are drawn by the reader's image views; the
// document holds one object character for them.
void InsertImage(QTextCursor& c, const Block& b, const RenderContext& ctx, RenderedArticle& out,
                 const QTextCharFormat& body) {
  // The index is the list's size before the push below, so the number stored in the character is
  // the entry's place in out.images.
  QTextCursor at = InsertObject(c, body, {kImageObjectType, kImageIndexProperty, kImageDepthProperty},
                                static_cast<int>(out.images.size()), static_cast<qlonglong>(ctx.depth));
  out.images.push_back({b.src, b.alt, ctx.depth, at});
  // Without this the cursor would go on reporting the object's format, and text inserted with it
  // would carry the object type too.
  c.setCharFormat(body);
}

// A framed code block: the language and a copy link on top, then one object character for the lines.
void InsertCode(QTextCursor& c, const Block& b, const RenderContext& ctx, RenderedArticle& out,
                double spacing) {
  QTextFrameFormat ff;
  ff.setBackground(Primary(0.05));
  ff.setBorder(1);
  ff.setBorderBrush(Primary(0.08));
  ff.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
  ff.setPadding(kCodePadding);
  ff.setTopMargin(spacing);
  QTextFrame* frame = c.insertFrame(ff);
  QTextCharFormat label = BodyFormat(ctx, 11, QFont::Medium);
  label.setForeground(Theme::Secondary());
  c.setCharFormat(label);
  c.insertText(b.lang.empty() ? QStringLiteral("代码") : Q(b.lang), label);
  c.insertText(QStringLiteral("    "), label);
  QTextCharFormat copy = label;
  // One index serves the copy link, the object character, out.codes and out.codeAt, so each code
  // block must add exactly one entry to both lists. The code's text is kept only in out.codes, as
  // the document holds no more than the object character.
  int index = static_cast<int>(out.codes.size());
  out.codes.push_back(Q(b.text));
  copy.setAnchor(true);
  copy.setAnchorHref(QStringLiteral("%1:%2").arg(QLatin1String(kCopyScheme)).arg(index));
  copy.setForeground(Theme::Secondary());
  c.insertText(Theme::Glyph("doc.on.doc") + QStringLiteral(" 复制"), copy);
  QTextBlockFormat codeBlock;
  codeBlock.setTopMargin(6);
  QTextCharFormat mono;
  QFont mf = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Code is set 2.5 points smaller than the body but not below 12: a body of 16 gives 13.5, a body
  // of 13 gives 12.
  mf.setPointSizeF(std::max(ctx.fontSize - 2.5, 12.0) * render::kPointScale);
  mono.setFont(mf);
  c.insertBlock(codeBlock, mono);
  // The lines themselves are drawn by the reader's code objects, inside the block's width.
  out.codeAt.push_back(InsertObject(c, mono, {kCodeObjectType, kCodeIndexProperty, kCodeDepthProperty}, index,
                                    static_cast<qlonglong>(ctx.depth)));
  // The frame's last position is still inside it; the next block is the one Qt keeps after a
  // frame. It is empty, so NewBlock takes it over and no blank line appears. Quotes and tables
  // leave the cursor in the same way.
  c.setPosition(frame->lastPosition());
  c.movePosition(QTextCursor::NextBlock);
}

// A quote: a one-row table whose first cell is the accent bar and whose last holds the quoted
// blocks, one level deeper.
void InsertQuote(QTextCursor& c, const Block& b, const RenderContext& ctx, RenderedArticle& out,
                 double spacing) {
  QTextTableFormat tf;
  tf.setBorder(0);
  tf.setCellPadding(0);
  tf.setCellSpacing(0);
  tf.setTopMargin(spacing);
  // The bar is 3 wide, the empty middle cell is a gap of 12, and the quoted text takes the rest of
  // the width.
  tf.setColumnWidthConstraints({QTextLength(QTextLength::FixedLength, 3),
                                QTextLength(QTextLength::FixedLength, 12),
                                QTextLength(QTextLength::VariableLength, 0)});
  QTextTable* table = c.insertTable(1, 3, tf);
  QTextTableCellFormat bar;
  QColor accent = Theme::Accent();
  accent.setAlphaF(0.55F);
  bar.setBackground(accent);
  table->cellAt(0, 0).setFormat(bar);
  QTextCursor inner = table->cellAt(0, 2).firstCursorPosition();
  RenderContext deeper = ctx;
  deeper.depth += 1;
  // Quoted text is drawn in the secondary colour.
  QTextCharFormat secondary;
  secondary.setForeground(Theme::Secondary());
  inner.setBlockCharFormat(secondary);
  RenderBlocks(inner, b.children, deeper, out, false);
  // The blocks drawn above set formats of their own, so the colour is merged over the whole cell
  // afterwards. Only the foreground changes: sizes, weights and link targets stay, though links
  // lose their accent colour.
  QTextCursor colour = table->cellAt(0, 2).firstCursorPosition();
  colour.setPosition(table->cellAt(0, 2).lastCursorPosition().position(), QTextCursor::KeepAnchor);
  colour.mergeCharFormat(secondary);
  c.setPosition(table->lastPosition());
  c.movePosition(QTextCursor::NextBlock);
}

// A list: one indented block per item that starts with its marker.
void InsertList(QTextCursor& c, const Block& b, const RenderContext& ctx, RenderedArticle& out,
                const QTextCharFormat& body, const QString& anchor, double spacing) {
  for (size_t i = 0; i < b.items.size(); ++i) {
    QTextBlockFormat item;
    // Items sit closer than blocks: at a font size of 16 the gap is 6.48, against 14.4 between
    // top-level blocks.
    item.setTopMargin(i == 0 ? spacing : ctx.fontSize * 0.9 * 0.45);
    item.setIndent(static_cast<int>(ctx.depth) + 1);
    item.setLeftMargin(ctx.depth == 0 ? 4 : 0);
    NewBlock(c, item, body);
    if (i == 0) MarkAnchor(c, anchor);
    QTextCharFormat marker = body;
    marker.setForeground(Theme::Secondary());
    c.insertText(render::ListMarker(b.ordered, b.start, i, ctx.depth) + QStringLiteral(" "), marker);
    RenderContext deeper = ctx;
    deeper.depth += 1;
    const std::vector<Block>& parts = b.items[i];
    // The item's first paragraph sits beside its marker; the rest follow under it.
    size_t from = 0;
    if (!parts.empty() && parts.front().type == "paragraph") {
      AppendInlines(c, parts.front().inlines, body, {}, {});
      from = 1;
    }
    // The remainder is copied because RenderBlocks takes a whole vector and gives its first block
    // no top margin, which keeps it close under the marker line. An item that starts with
    // something other than a paragraph goes there entirely, leaving the marker on a line alone.
    std::vector<Block> rest(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end());
    if (!rest.empty()) {
      RenderBlocks(c, rest, deeper, out, false);
    }
  }
}

// A table with collapsed borders; the header row, when there is one, on a faint background.
void InsertTable(QTextCursor& c, const Block& b, const RenderContext& ctx, double spacing) {
  // The widest row decides the column count: a header of 2 with rows of 3 and 1 makes 3 columns,
  // and the short rows leave their last cells empty. With no cells at all no table is inserted,
  // and the cursor stays in the caller's block.
  size_t cols = b.header.size();
  for (const auto& row : b.rows) cols = std::max(cols, row.size());
  if (cols == 0) return;
  int rows = static_cast<int>(b.rows.size()) + (b.header.empty() ? 0 : 1);
  QTextTableFormat tf;
  tf.setBorder(1);
  tf.setBorderBrush(Primary(0.12));
  tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
  tf.setBorderCollapse(true);
  tf.setCellPadding(0);
  tf.setCellSpacing(0);
  tf.setTopMargin(spacing);
  QTextTable* table = c.insertTable(rows, static_cast<int>(cols), tf);
  QTextCharFormat cellText = BodyFormat(ctx, std::max(ctx.fontSize - 2, 12.0), QFont::Normal);
  auto fill = [&](int r, size_t col, const std::vector<Inline>& inlines, bool header) {
    QTextTableCell cell = table->cellAt(r, static_cast<int>(col));
    QTextTableCellFormat cf;
    cf.setLeftPadding(10);
    cf.setRightPadding(10);
    cf.setTopPadding(7);
    cf.setBottomPadding(7);
    if (header) cf.setBackground(Primary(0.06));
    cell.setFormat(cf);
    QTextCursor cc = cell.firstCursorPosition();
    // Alignment belongs to the column and covers its header too; a column without an entry, or
    // with an unknown one, is aligned left.
    std::string a = col < b.align.size() ? b.align[col] : std::string();
    QTextBlockFormat align;
    align.setAlignment(a == "right" ? Qt::AlignRight : a == "center" ? Qt::AlignHCenter : Qt::AlignLeft);
    cc.setBlockFormat(align);
    QTextCharFormat f = cellText;
    if (header) f.setFontWeight(QFont::DemiBold);
    AppendInlines(cc, inlines, f, {}, {});
  };
  int r = 0;
  if (!b.header.empty()) {
    for (size_t col = 0; col < b.header.size(); ++col) fill(0, col, b.header[col], true);
    r = 1;
  }
  for (const auto& row : b.rows) {
    for (size_t col = 0; col < row.size(); ++col) fill(r, col, row[col], false);
    ++r;
  }
  c.setPosition(table->lastPosition());
  c.movePosition(QTextCursor::NextBlock);
}

// Draws one block at the cursor and leaves the cursor where the next can begin. Most types open
// their block and set the anchor here; a list does both itself, once per item and on the first
// item. An unknown type is drawn as a plain paragraph if it has inlines and is skipped otherwise.
void RenderOne(QTextCursor& c, const Block& b, const RenderContext& ctx, RenderedArticle& out,
               const QString& anchor, double spacing) {
  QTextBlockFormat bf;
  bf.setTopMargin(spacing);
  QTextCharFormat body = BodyFormat(ctx, ctx.fontSize, QFont::Normal);
  const std::string& t = b.type;
  if (t == "heading") {
    // A level 2 heading at font size 16 that is not the first block gets 14.4 + 0.7 * 16 = 25.6
    // above it, and its text is 1.45 * 16 = 23.2.
    bf.setTopMargin(spacing + render::HeadingTopPadding(b.level) * ctx.fontSize);
    bf.setLineHeight(3, QTextBlockFormat::LineDistanceHeight);
    bf.setHeadingLevel(static_cast<int>(std::clamp<int64_t>(b.level, 0, 6)));
    QTextCharFormat f = BodyFormat(ctx, ctx.fontSize * render::HeadingSize(b.level),
                                   b.level <= 2 ? QFont::Bold : QFont::DemiBold);
    NewBlock(c, bf, f);
    MarkAnchor(c, anchor);
    AppendInlines(c, b.inlines, f, {}, {});
  } else if (t == "paragraph") {
    bf.setLineHeight(ctx.fontSize * 0.42, QTextBlockFormat::LineDistanceHeight);
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    AppendInlines(c, b.inlines, body, {}, {});
  } else if (t == "image") {
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    InsertImage(c, b, ctx, out, body);
  } else if (t == "code") {
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    InsertCode(c, b, ctx, out, spacing);
  } else if (t == "quote") {
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    InsertQuote(c, b, ctx, out, spacing);
  } else if (t == "list") {
    InsertList(c, b, ctx, out, body, anchor, spacing);
  } else if (t == "table") {
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    InsertTable(c, b, ctx, spacing);
  } else if (t == "rule") {
    QTextBlockFormat rule = bf;
    // The rule is a property of an otherwise empty block, drawn by Qt across the full width.
    rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                     QTextLength(QTextLength::PercentageLength, 100));
    rule.setTopMargin(spacing + 6);
    rule.setBottomMargin(6);
    NewBlock(c, rule, body);
    c.block().setUserState(1);  // holds the line: the next piece starts below it
    MarkAnchor(c, anchor);
  } else if (!b.inlines.empty()) {
    NewBlock(c, bf, body);
    MarkAnchor(c, anchor);
    AppendInlines(c, b.inlines, body, {}, {});
  }
}

}  // namespace

namespace render {

double HeadingSize(int64_t level) {
  switch (level) {
    case 1:
      return 1.75;
    case 2:
      return 1.45;
    case 3:
      return 1.22;
    case 4:
      return 1.1;
    default:
      return 1.0;
  }
}

double HeadingTopPadding(int64_t level) { return level <= 2 ? 0.7 : 0.35; }

// A start below 2 counts from 1, so 0 or a negative start is harmless; start 3 and index 2 give
// "5.". Bullets alternate with the depth, filled on even levels and hollow on odd ones.
QString ListMarker(bool ordered, int64_t start, size_t index, int64_t depth) {
  if (ordered)
    return QString::number((start >= 2 ? start : 1) + static_cast<int64_t>(index)) + QStringLiteral(".");
  return depth % 2 == 0 ? QStringLiteral("•") : QStringLiteral("◦");
}

// The fallback name uses the block's place in the whole article, so the third block without an id
// is "b2". Callers drawing a slice must pass that place, not the one within the slice.
QString Anchor(const Block& block, size_t position) {
  return block.id.empty() ? QStringLiteral("b%1").arg(position) : Q(block.id);
}

// Runs the inlines through the same code as the article in a throwaway document, so images appear
// here as the same bracketed text.
QString InlinePlain(const std::vector<Inline>& inlines) {
  QTextDocument doc;
  QTextCursor c(&doc);
  AppendInlines(c, inlines, QTextCharFormat(), {}, {});
  return doc.toPlainText().replace(QChar::LineSeparator, u'\n');
}

// Rebuilds copyable text from a selection. The code callback maps a code block's index to its
// text; when it is absent or returns null, the block adds nothing, and neither does an image.
QString PlainText(const QTextCursor& selection, const std::function<const QString*(int)>& code) {
  // The selection's raw text has one character for every position of the document.
  QString raw = selection.selectedText();
  int start = selection.selectionStart();
  QString out;
  out.reserve(raw.size());
  for (int i = 0; i < raw.size(); ++i) {
    QChar ch = raw[i];
    switch (ch.unicode()) {
      case QChar::ObjectReplacementCharacter: {
        QTextCursor after(selection.document());
        // Character i of the raw text sits at start + i, so a cursor one further on has it
        // directly behind.
        after.setPosition(start + i + 1);
        QTextCharFormat f = after.charFormat();  // the format of the character before the cursor
        const QString* text =
            f.objectType() == kCodeObjectType && code ? code(f.intProperty(kCodeIndexProperty)) : nullptr;
        // One closing newline is dropped, since the end of the object's paragraph adds its own:
        // "a\nb\n" is copied as "a\nb".
        if (text != nullptr) out += text->endsWith(u'\n') ? text->chopped(1) : *text;
        break;
      }
      case 0xFDD0:  // a frame begins
      case 0xFDD1:  // a frame ends
      case QChar::ParagraphSeparator:
      case QChar::LineSeparator:
        out += u'\n';
        break;
      case QChar::Nbsp:
        out += u' ';
        break;
      case 0x200B:  // an anchor's mark
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace render

void RenderBlocks(QTextCursor& cursor, const std::vector<Block>& blocks, const RenderContext& ctx,
                  RenderedArticle& out, bool topLevel) {
  // At font size 16 top-level blocks are 14.4 apart and nested ones 8.64. The first block gets no
  // gap, so a quote or item starts flush with its container.
  double spacing = topLevel ? ctx.fontSize * 0.9 : ctx.fontSize * 0.9 * 0.6;
  for (size_t i = 0; i < blocks.size(); ++i) {
    RenderOne(cursor, blocks[i], ctx, out, topLevel ? render::Anchor(blocks[i], i) : QString(),
              i == 0 ? 0 : spacing);
  }
}

// Appends blocks from up to but not including to at the document's end, without clearing it, so
// slices must come in order and share one RenderedArticle. Anchors and spacing use the index in
// the full list, which makes the result independent of where the slices are cut.
void RenderTopLevel(QTextDocument& doc, const std::vector<Block>& blocks, size_t from, size_t to,
                    const RenderContext& ctx, RenderedArticle& out) {
  QTextCursor c(&doc);
  c.movePosition(QTextCursor::End);
  // One edit block lets Qt update the layout once for the slice, not after every insertion.
  c.beginEditBlock();
  double spacing = ctx.fontSize * 0.9;
  for (size_t i = from; i < to && i < blocks.size(); ++i) {
    RenderOne(c, blocks[i], ctx, out, render::Anchor(blocks[i], i), i == 0 ? 0 : spacing);
  }
  c.endEditBlock();
}

ProgressiveRender::ProgressiveRender(QTextDocument& doc, std::vector<Block> blocks, RenderContext ctx,
                                     RenderedArticle& out, QObject* parent)
    : QObject(parent), doc_(doc), blocks_(std::move(blocks)), ctx_(std::move(ctx)), out_(out) {}

// The first slice is drawn before this returns; the later ones wait for the event loop.
void ProgressiveRender::Start() { Step(kFirstSlice); }

// Draws everything left in one go, for a caller that needs the whole document now. A step still
// waiting in the queue then finds the work done and returns without a signal.
void ProgressiveRender::Finish() { Step(blocks_.size()); }

void ProgressiveRender::Step(size_t count) {
  if (Done()) return;
  size_t to = std::min(blocks_.size(), next_ + count);
  RenderTopLevel(doc_, blocks_, next_, to, ctx_, out_);
  // Moved on before the signals, so a handler that asks about progress sees this slice as drawn.
  next_ = to;
  emit SliceDone();
  if (Done()) {
    emit Finished();
    return;
  }
  // Queued so that input and painting get a turn between slices. With this object as the context,
  // Qt drops the call if the object is destroyed first.
  QMetaObject::invokeMethod(
      this, [this] { Step(kSlice); }, Qt::QueuedConnection);
}

// Draws everything at once into a document it empties first. Cursors and indexes from an earlier
// drawing of the same document no longer apply; the returned lists replace them.
RenderedArticle RenderDocument(QTextDocument& doc, const std::vector<Block>& blocks,
                               const RenderContext& ctx) {
  doc.clear();
  doc.setDocumentMargin(0);
  RenderedArticle out;
  QTextCursor c(&doc);
  c.beginEditBlock();
  RenderBlocks(c, blocks, ctx, out, true);
  c.endEditBlock();
  return out;
}

}  // namespace orvane::app
