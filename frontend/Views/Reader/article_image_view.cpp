/*
 * Draws the pictures and code blocks that sit inside a text document as custom objects. The layout
 * asks ImageObjects or CodeObjects for an intrinsicSize and later calls drawObject with the
 * resulting rectangle; both find their content by an index stored in the text format. An
 * ArticleImageView moves from Loading to Shown or Failed once Start has been called, and reports
 * each step through onChange, since its size depends on the state. CodeObjects also keeps the
 * horizontal offset of each block and one selection, and uses the same line splitting for
 * measuring, hit testing and drawing.
 */
#include "Views/Reader/article_image_view.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QUrl>

#include "Util/qt_text.h"
#include "Views/Reader/image_store.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

constexpr double kGap = 4;        // between the picture and its caption
constexpr double kNoticePad = 6;  // above and below the failure notice
constexpr double kCorner = 6;
constexpr double kNestIndent = 24;  // what a level of list or quote takes off the column

QColor Primary(double alpha) {
  QColor c = QApplication::palette().color(QPalette::Text);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace

ArticleImageView::ArticleImageView(std::string src, std::string alt, RenderContext ctx, QObject* parent)
    : QObject(parent), src_(std::move(src)), alt_(std::move(alt)), ctx_(std::move(ctx)) {}

void ArticleImageView::Start(AppModel& model, ImageStore& store) {
  // Only the first call loads; a picture that failed is not asked for again by this object.
  if (started_) return;
  started_ = true;
  // Set before the request, so that an answer delivered at once is not overwritten by Loading.
  Set(State::Loading, {});
  store.Image(model, ctx_.articleID, ctx_.baseDir, src_, this, [this](QImage image) {
    if (image.isNull()) return Set(State::Failed, {});
    Set(State::Shown, std::move(image));
  });
}

void ArticleImageView::Set(State state, QImage image) {
  state_ = state;
  image_ = std::move(image);
  // Called after both fields are stored, so a listener that measures again gets the new size.
  if (onChange) onChange();
}

QString ArticleImageView::FailureText() const { return QStringLiteral("图片无法显示：") + Q(src_); }

bool ArticleImageView::CaptionShown() const {
  return state_ == State::Shown && !alt_.empty() && Q(alt_).size() < kCaptionLimit;
}

// A 1200 by 800 image in a 600 wide column becomes 600 by 400; one of 300 by 200 keeps its size.
// The early return also protects the division by the width.
QSizeF ArticleImageView::PictureSize(double columnWidth) const {
  if (image_.isNull() || image_.width() <= 0) return {};
  // One point per decoded pixel: never enlarged, never wider than the column.
  double w = std::min<double>(image_.width(), std::max(columnWidth, 1.0));
  return {w, w * image_.height() / image_.width()};
}

// Claims the full column width in every state, even for a narrow picture, which Paint then
// centres. The heights have to match what Paint draws: a caption adds the gap and one text line,
// and the failure notice has its padding twice.
QSizeF ArticleImageView::Size(double columnWidth) const {
  QFontMetricsF caption(Fonts::Caption());
  switch (state_) {
    case State::Loading:
      return {columnWidth, kPlaceholderHeight};
    case State::Failed:
      return {columnWidth, caption.height() + 2 * kNoticePad};
    case State::Shown: {
      QSizeF pic = PictureSize(columnWidth);
      double h = pic.height();
      if (CaptionShown()) h += kGap + caption.height();
      return {columnWidth, h};
    }
  }
  return {};
}

void ArticleImageView::Paint(QPainter& p, const QRectF& rect) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QFont captionFont = Fonts::Caption();
  QFontMetricsF fm(captionFont);
  switch (state_) {
    case State::Loading: {
      QPainterPath shape;
      shape.addRoundedRect(rect, kCorner, kCorner);
      p.fillPath(shape, Primary(0.05));
      // A small still spinner: the picture is on its way.
      QRectF spin(rect.center() - QPointF(8, 8), QSizeF(16, 16));
      QPen pen(Theme::Secondary(), 2);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      // Qt counts arcs in sixteenths of a degree and negative spans run clockwise: this starts at
      // twelve o'clock and covers three quarters of the circle.
      p.drawArc(spin, 90 * 16, -270 * 16);
      break;
    }
    case State::Failed: {
      p.setFont(captionFont);
      p.setPen(Theme::Secondary());
      QRectF line = rect.adjusted(0, kNoticePad, 0, -kNoticePad);
      QString text = Theme::Glyph("exclamationmark.triangle.fill") + QStringLiteral(" ") + FailureText();
      p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 fm.elidedText(text, Qt::ElideRight, line.width()));
      break;
    }
    case State::Shown: {
      QSizeF pic = PictureSize(rect.width());
      // Centres the picture: 300 wide in a 600 wide rectangle starts 150 from the left.
      QRectF target(rect.left() + (rect.width() - pic.width()) / 2, rect.top(), pic.width(), pic.height());
      QPainterPath clip;
      clip.addRoundedRect(target, kCorner, kCorner);
      p.setClipPath(clip);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, image_);
      // The rounded clip covers just the picture; left on, it would cut away the caption below.
      p.setClipping(false);
      if (CaptionShown()) {
        p.setFont(captionFont);
        p.setPen(Theme::Secondary());
        QRectF line(rect.left(), target.bottom() + kGap, rect.width(), fm.height());
        p.drawText(line, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                   fm.elidedText(Q(alt_), Qt::ElideRight, line.width()));
      }
      break;
    }
  }
  p.restore();
}

void ArticleImageView::OpenOriginal() const {
  QString src = Q(src_);
  if (src.startsWith(QLatin1String("http"))) {
    OpenExternally(src);
    return;
  }
  // The store only shows a local picture for a path it checked, so this file is in the folder.
  QString path = Q(ctx_.baseDir) + QStringLiteral("/") + images::DecodedPath(src);
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

CodeObjects::CodeObjects(std::function<const QString*(int)> lookup, QObject* parent)
    : QObject(parent), lookup_(std::move(lookup)) {}

double CodeObjects::BodyWidth(const QTextDocument& doc, int64_t depth) {
  // The code block's frame takes its padding and border on both sides; a little more stays free
  // so the block never pushes the column wider.
  return std::max(ImageObjects::ColumnWidth(doc, depth) - 2 * (kCodePadding + 1) - 8, 40.0);
}

namespace {
// The code as its block shows it: without the final line break.
QString ShownCode(const QString& code) { return code.endsWith(u'\n') ? code.chopped(1) : code; }

// Empty code still gives one empty line, so the list has at least one entry. CharacterAt depends
// on that when it clamps to the last line.
QStringList CodeLines(const QString& code) { return ShownCode(code).split(u'\n'); }

// One line of code laid out as it is drawn, to find where its characters stand.
class LineLayout {
 public:
  LineLayout(const QString& text, const QFont& font) : layout_(text, font) {
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout_.setTextOption(option);
    layout_.beginLayout();
    line_ = layout_.createLine();
    layout_.endLayout();
  }
  double X(int column) const { return line_.cursorToX(column); }
  int Column(double x) const { return line_.xToCursor(x); }

 private:
  QTextLayout layout_;
  QTextLine line_;
};
}  // namespace

double CodeObjects::LinesWidth(int index, const QFont& font) const {
  const QString* code = lookup_ ? lookup_(index) : nullptr;
  if (code == nullptr) return 0;
  QFontMetricsF fm(font);
  double widest = 0;
  for (const QString& line : CodeLines(*code)) widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

double CodeObjects::Offset(int index) const {
  auto it = offsets_.find(index);
  return it == offsets_.end() ? 0 : it->second;
}

bool CodeObjects::Scroll(int index, const QFont& font, double viewWidth, double delta) {
  double most = std::max(0.0, LinesWidth(index, font) - viewWidth);
  double next = std::clamp(Offset(index) + delta, 0.0, most);
  if (next == Offset(index)) return false;
  offsets_[index] = next;
  return true;
}

QSizeF CodeObjects::intrinsicSize(QTextDocument* doc, int, const QTextFormat& format) {
  const QString* code = lookup_ ? lookup_(format.intProperty(kCodeIndexProperty)) : nullptr;
  if (code == nullptr || doc == nullptr) return {};
  QFont font = format.toCharFormat().font();
  double width = BodyWidth(*doc, format.intProperty(kCodeDepthProperty));
  double height = QFontMetricsF(font).lineSpacing() * static_cast<double>(CodeLines(*code).size());
  // Room for the position bar is added only when the widest line does not fit, the same comparison
  // drawObject makes before painting it.
  if (LinesWidth(format.intProperty(kCodeIndexProperty), font) > width) height += kBarSpace;
  return {width, height};
}

// Turns a point measured from the block's top left into an index in the shown code. Points above
// or below the block count as the first or last line. In "ab\ncde", column 2 of the second line
// gives 3 + 2 = 5.
int CodeObjects::CharacterAt(int index, const QFont& font, QPointF point) const {
  const QString* code = lookup_ ? lookup_(index) : nullptr;
  if (code == nullptr) return 0;
  QStringList lines = CodeLines(*code);
  double row = std::floor(point.y() / QFontMetricsF(font).lineSpacing());
  auto line = static_cast<qsizetype>(std::clamp(row, 0.0, static_cast<double>(lines.size() - 1)));
  qsizetype start = 0;
  // The extra 1 stands for the line break that the split removed.
  for (qsizetype i = 0; i < line; ++i) start += lines[i].size() + 1;
  return static_cast<int>(start + LineLayout(lines[line], font).Column(point.x() + Offset(index)));
}

// Grows outwards from at over letters, digits and underscores. In "x = foo_1;" position 5 gives 4
// to 9, and position 2, the equals sign, gives 2 to 3. Just behind a word the word itself is
// found; at the end of the code after another sign the range is empty.
std::pair<int, int> CodeObjects::WordAt(int index, int at) const {
  const QString* code = lookup_ ? lookup_(index) : nullptr;
  if (code == nullptr) return {0, 0};
  QString text = ShownCode(*code);
  auto inWord = [&](int i) { return text[i].isLetterOrNumber() || text[i] == u'_'; };
  int size = static_cast<int>(text.size());
  int from = std::clamp(at, 0, size);
  int to = from;
  while (from > 0 && inWord(from - 1)) --from;
  while (to < size && inWord(to)) ++to;
  if (from == to && to < size) ++to;  // any other sign is a word of its own
  return {from, to};
}

QString CodeObjects::SelectedText() const {
  const QString* code = lookup_ && selection_.index >= 0 ? lookup_(selection_.index) : nullptr;
  if (code == nullptr) return {};
  // Dragging backwards puts the position before the anchor, so the ends are sorted first.
  int from = std::min(selection_.anchor, selection_.position);
  int to = std::max(selection_.anchor, selection_.position);
  return ShownCode(*code).mid(from, to - from);
}

void CodeObjects::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                             const QTextFormat& format) {
  int index = format.intProperty(kCodeIndexProperty);
  const QString* code = lookup_ ? lookup_(index) : nullptr;
  if (code == nullptr || painter == nullptr) return;
  QFont font = format.toCharFormat().font();
  QFontMetricsF fm(font);
  double offset = Offset(index);
  painter->save();
  // Keeps lines scrolled sideways from painting outside the block, while intersecting respects the
  // clip the painter already has.
  painter->setClipRect(rect, Qt::IntersectClip);
  painter->setFont(font);
  QPalette palette = QApplication::palette();
  painter->setPen(palette.color(QPalette::Text));
  // Another block's selection becomes the empty range 0 to 0, which fails the from < to test
  // below.
  int from = selection_.index == index ? std::min(selection_.anchor, selection_.position) : 0;
  int to = selection_.index == index ? std::max(selection_.anchor, selection_.position) : 0;
  QRectF visible = painter->clipBoundingRect();
  double top = rect.top();
  int start = 0;  // of the line in the code
  for (const QString& line : CodeLines(*code)) {
    int end = start + static_cast<int>(line.size());
    // Lines outside the visible area are not painted, but top and start still advance for them, so
    // later lines keep their place and their indexes.
    if (top + fm.lineSpacing() >= visible.top() && top <= visible.bottom()) {
      QPointF baseline(rect.left() - offset, top + fm.ascent());
      painter->drawText(baseline, line);
      // The selected part of the line, its line break as a space's width.
      if (from < to && from <= end && to > start) {
        LineLayout layout(line, font);
        double x0 = layout.X(std::max(from, start) - start);
        // With "ab\ncd" and a selection from 1 to 4, the first line is marked from column 1 to 2
        // plus a space, because the selection runs on past its end. The second starts at 3, so it
        // is marked from column 0 to 1 with no space.
        double x1 = layout.X(std::min(to, end) - start) + (to > end ? fm.horizontalAdvance(u' ') : 0);
        QRectF marked(baseline.x() + x0, top, x1 - x0, fm.lineSpacing());
        painter->fillRect(marked, palette.color(QPalette::Highlight));
        painter->save();
        painter->setClipRect(marked, Qt::IntersectClip);
        painter->setPen(palette.color(QPalette::HighlightedText));
        // Draws the whole line again at the same baseline, clipped to the marked part, so the
        // glyphs stay exactly where they were and only their colour changes.
        painter->drawText(baseline, line);
        painter->restore();
      }
    }
    top += fm.lineSpacing();
    start = end + 1;
  }
  // A block wider than its column shows where in its width it stands.
  double full = LinesWidth(index, font);
  if (full > rect.width()) {
    double track = rect.width();
    double thumb = std::max(24.0, track * rect.width() / full);
    // Maps the offset to the free part of the track. For a width of 600 and lines of 900 the thumb
    // is 400 wide and has 200 to travel: an offset of 150 puts it at 100, and the largest offset,
    // 300, at 200, flush right. The test above keeps the divisor positive.
    double x = rect.left() + (track - thumb) * offset / (full - rect.width());
    painter->setPen(Qt::NoPen);
    painter->setBrush(Primary(0.25));
    painter->setRenderHint(QPainter::Antialiasing);
    painter->drawRoundedRect(QRectF(x, rect.bottom() - 5, thumb, 4), 2, 2);
  }
  painter->restore();
}

ImageObjects::ImageObjects(std::function<ArticleImageView*(int)> lookup, QObject* parent)
    : QObject(parent), lookup_(std::move(lookup)) {}

// Works out the width left for an object at a nesting depth. With a text width of 700, no root
// margins, a document margin of 4 and depth 2, that is 700 - 8 - 48 = 644. Deep nesting cannot
// take it below 48.
double ImageObjects::ColumnWidth(const QTextDocument& doc, int64_t depth) {
  QTextFrameFormat root = doc.rootFrame()->frameFormat();
  // The text width is negative until one has been set; the ideal width stands in for it then.
  double width = doc.textWidth() > 0 ? doc.textWidth() : doc.idealWidth();
  width -= root.leftMargin() + root.rightMargin() + 2 * doc.documentMargin();
  width -= static_cast<double>(depth) * kNestIndent;
  return std::max(width, 48.0);
}

QSizeF ImageObjects::intrinsicSize(QTextDocument* doc, int, const QTextFormat& format) {
  if (!lookup_) return {};
  // The view is looked up afresh for each measure and each paint, so an index without a view takes
  // no space and draws nothing.
  ArticleImageView* view = lookup_(format.intProperty(kImageIndexProperty));
  if (view == nullptr || doc == nullptr) return {};
  return view->Size(ColumnWidth(*doc, format.intProperty(kImageDepthProperty)));
}

void ImageObjects::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                              const QTextFormat& format) {
  if (!lookup_) return;
  ArticleImageView* view = lookup_(format.intProperty(kImageIndexProperty));
  if (view == nullptr || painter == nullptr) return;
  view->Paint(*painter, rect);
}

}  // namespace orvane::app
