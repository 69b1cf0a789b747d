/*
 * Measures, paints and offers a menu for the rows of a list whose model hands over articles by
 * pointer. MetricsFor derives one height from the font; sizeHint reports it, and paint uses the
 * same spacings and fonts to place text inside it, so a change to either side must be matched in
 * the other. Facts gives the fact line as plain texts, while paint draws the same facts itself,
 * with the same order and conditions. The two mutable members are caches filled from const
 * methods.
 */
#include "Views/Library/article_row.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Library/row_text.h"

namespace orvane::app {

namespace {

constexpr double kPadV = 3, kPadH = 10, kSpacing = 4, kFactSpacing = 6;

QFont TitleFont(const QFont& base) {
  QFont f = base;
  f.setPointSizeF(13);
  f.setWeight(QFont::Medium);
  return f;
}
QFont CaptionFont(const QFont& base) {
  QFont f = base;
  f.setPointSizeF(10);
  return f;
}
QFont CategoryFont(const QFont& base) {
  QFont f = base;
  f.setPointSizeF(10.5);
  f.setWeight(QFont::Medium);
  return f;
}

}  // namespace

ArticleRow::ArticleRow(AppModel& app, QObject* parent) : QStyledItemDelegate(parent), app_(app) {}

QString ArticleRow::FolderPath(const std::string& root, const std::string& directory) {
  return Q(root) + QLatin1Char('/') + Q(directory);
}

// The order and the conditions here are repeated by the put calls in paint; a fact added to one
// must be added to the other.
QStringList ArticleRow::Facts(const Article& a) const {
  QStringList out;
  if (showCategory_) out << Q(app_.CategoryName(a.category, std::nullopt));
  if (!a.author.empty()) out << Q(a.author);
  // Ten characters keep the date part of an ISO time: "2024-05-01T09:30:00" becomes "2024-05-01".
  out << Q(a.collectedAt).left(10);
  // A count of 0 CJK characters says nothing of an article in a spaced script: it is left out.
  if (a.wordCount > 0) out << Fmt::Words(a.wordCount);
  return out;
}

void ArticleRow::FillMenu(QMenu& menu, const Article& a) const {
  QString url = Q(a.url);
  if (!url.isEmpty()) {
    // The lambda holds its own copy of the text, since it runs when the entry is chosen and the
    // article reference may be gone by then.
    menu.addAction(QStringLiteral("打开原文"), [url] { Workspace::OpenExternally(url); });
    menu.addAction(QStringLiteral("复制链接"), [url] { Workspace::CopyText(url); });
  }
  if (app_.Library()) {
    QString folder = FolderPath(app_.Library()->root, a.directory);
    menu.addAction(QStringLiteral("在文件管理器中显示"), [folder] { Workspace::Reveal(folder); });
  }
}

const ArticleRow::Metrics& ArticleRow::MetricsFor(const QFont& base) const {
  // A height of 0 means nothing is measured yet. Another base font overwrites the one cached
  // entry, so a reference returned earlier then shows the new values.
  if (metrics_.rowHeight > 0 && metrics_.base == base) return metrics_;
  // Lines are measured on Latin and Chinese text alike: a fallback font may set a taller line
  // than the list's own font.
  auto line = [](const QFont& f) {
    // The width of 10000 keeps the sample from wrapping, so this is the height of a single line.
    rowtext::Block sample{QStringLiteral("Ag 汉字"), f, {}, 1, {}};
    return std::max(rowtext::Height(sample, 1e4), QFontMetricsF(f).height());
  };
  metrics_.base = base;
  // The taller of the two fonts counts even when no category is shown, so SetShowCategory never
  // changes the row height.
  metrics_.captionLine = std::max(line(CaptionFont(base)), line(CategoryFont(base)));
  double h = kPadV + 2 * line(TitleFont(base)) + kSpacing + metrics_.captionLine + kPadV;
  // With title lines of 18 and a caption line of 14, h is 3 + 36 + 4 + 14 + 3 = 60 and the row is
  // 64 high. paint takes 8 off for its margins, which leaves 56 for a block of at most 54.
  metrics_.rowHeight = static_cast<int>(std::ceil(h)) + 4;
  return metrics_;
}

QSize ArticleRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // One size for every row, the spinner's included: the list takes any row's size for all.
  int width =
      std::max(120, option.rect.width() > 0 ? option.rect.width() : 340) - 2 * static_cast<int>(kPadH);
  return QSize(width, MetricsFor(option.font).rowHeight);
}

void ArticleRow::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  opt.text.clear();
  const QWidget* w = option.widget;
  QStyle* style = w ? w->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, w);
  QRectF r = QRectF(option.rect).adjusted(kPadH, kPadV + 2, -kPadH, -kPadV);
  QColor text = option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                           : QPalette::Text);
  // This comes before the article is read because a progress row needs none; both early returns
  // leave the painter's state balanced.
  if (index.data(ProgressRole).toBool()) {
    p->save();
    p->setPen(rowtext::Secondary(text));
    p->drawText(option.rect, Qt::AlignCenter, QStringLiteral("⋯"));
    p->restore();
    return;
  }
  auto a = index.data(ArticleRole).value<const Article*>();
  if (!a) return;
  p->save();
  p->setClipRect(option.rect, Qt::IntersectClip);
  rowtext::Block title{Q(a->title), TitleFont(option.font), text, 2, {}};
  double block = rowtext::Height(title, r.width()) + kSpacing + MetricsFor(option.font).captionLine;
  // Centres the block: with 56 available, a one-line title (18 + 4 + 14 = 36) starts 10 lower. The
  // max keeps a block taller than the row from starting above its top margin.
  double top = r.top() + std::max(0.0, (r.height() - block) / 2);
  double y = top + rowtext::Draw(*p, title, QPointF(r.left(), top), r.width()) + kSpacing;

  QFont caption = CaptionFont(option.font);
  QFontMetricsF fm(caption);
  double x = r.left();
  // Every fact shares the caption font's baseline, the slightly larger category font too, so the
  // texts line up.
  double baseline = y + fm.ascent();
  double right = r.right();
  // Keeps the facts clear of the image mark: at a caption height of 14 the texts end 16 before the
  // edge and the mark takes the last 12.
  if (a->hasImages) right -= fm.height() + 2;
  auto put = [&](const QString& s, const QFont& f, const QColor& c) {
    // x moves on with each fact drawn; once it reaches the limit, later facts are dropped, and the
    // one that crosses it is elided.
    if (x >= right) return;
    QFontMetricsF m(f);
    QString shown = m.elidedText(s, Qt::ElideRight, right - x);
    p->setFont(f);
    p->setPen(c);
    p->drawText(QPointF(x, baseline), shown);
    x += m.horizontalAdvance(shown) + kFactSpacing;
  };
  if (showCategory_)
    put(Q(app_.CategoryName(a->category, std::nullopt)), CategoryFont(option.font),
        rowtext::CategoryColor(option.state & QStyle::State_Selected, text));
  QColor secondary = rowtext::Secondary(text);
  if (!a->author.empty()) put(Q(a->author), caption, secondary);
  put(Q(a->collectedAt).left(10), caption, secondary);
  if (a->wordCount > 0) put(Fmt::Words(a->wordCount), caption, secondary);
  if (a->hasImages) {
    // Made once: loading the icon decodes its image, far too slow to do for every row painted.
    int side = static_cast<int>(fm.height() - 2);
    if (imageMark_.isNull() || imageMark_.width() != side) {
      QIcon icon =
          QIcon::fromTheme(QStringLiteral("image-x-generic"), style->standardIcon(QStyle::SP_FileIcon));
      imageMark_ = icon.pixmap(side, side);
    }
    p->drawPixmap(QPointF(r.right() - side, y + 1), imageMark_);
  }
  p->restore();
}

}  // namespace orvane::app
