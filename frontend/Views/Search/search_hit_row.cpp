/*
 * Finds the query's terms in a text and draws one hit with them marked. Text and terms are folded
 * the same way and compared in folded form, and a map leads each match back to positions in the
 * original text. The delegate measures a row in sizeHint and draws it in paint; the two repeat the
 * same fonts, line limits and gaps and must be changed together. Terms come in through SetTerms,
 * and the hit itself through HitRole as a pointer that is used only during the call.
 */
#include "Views/Search/search_hit_row.h"

#include <QApplication>
#include <QPainter>
#include <vector>

#include "App/app_model.h"
#include "Util/qt_text.h"
#include "Views/Library/row_text.h"

namespace orvane::app {

namespace {

// One code unit folded: canonical decomposition without its marks, then case folding. No
// compatibility mapping, so full-width and half-width forms stay apart.
QString Fold(QChar c) {
  // The result may be shorter or longer than one unit: "É" gives "e", a combining mark on its own
  // gives nothing, and the Hangul syllable "가" gives two letters.
  QString d = QString(c).normalized(QString::NormalizationForm_D);
  QString out;
  for (QChar x : d) {
    QChar::Category cat = x.category();
    if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing)
      continue;
    out += x;
  }
  return out.toCaseFolded();
}

// The folded text and, for each folded unit, the index of the original unit it came from.
QString FoldWithMap(const QString& text, std::vector<qsizetype>* map) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Half of a surrogate pair means nothing alone, so it is copied as it is. Characters outside
    // the basic plane therefore match only exactly.
    QString f = text[i].isSurrogate() ? QString(text[i]) : Fold(text[i]);
    out += f;
    // The index is added once per folded unit, which keeps the map as long as the folded text: no
    // entry for a dropped mark, two for a syllable that became two letters.
    if (map) map->insert(map->end(), static_cast<size_t>(f.size()), i);
  }
  return out;
}

constexpr double kPadV = 4, kPadH = 10, kSpacing = 5, kFactSpacing = 6;

QFont Sized(const QFont& base, double pt, QFont::Weight w = QFont::Normal) {
  QFont f = base;
  f.setPointSizeF(pt);
  f.setWeight(w);
  return f;
}

QList<QTextLayout::FormatRange> Formats(const QString& text, const QStringList& terms) {
  QList<QTextLayout::FormatRange> out;
  QColor yellow(Qt::yellow);
  yellow.setAlphaF(0.4);
  // Ranges of different terms may overlap, as with "ab" and "abc"; each gets its own format.
  for (auto [start, len] : HighlightRanges(text, terms)) {
    QTextLayout::FormatRange r;
    r.start = static_cast<int>(start);
    r.length = static_cast<int>(len);
    r.format.setBackground(yellow);
    out << r;
  }
  return out;
}

}  // namespace

QList<std::pair<qsizetype, qsizetype>> HighlightRanges(const QString& text, const QStringList& terms) {
  QList<std::pair<qsizetype, qsizetype>> out;
  std::vector<qsizetype> map;
  QString folded = FoldWithMap(text, &map);
  for (const QString& term : terms) {
    if (term.isEmpty()) continue;
    QString t = FoldWithMap(term, nullptr);
    // A term of combining marks alone folds to nothing. Searching for an empty text would match
    // without moving pos forward, and the loop would not end.
    if (t.isEmpty()) continue;
    qsizetype pos = 0;
    while (pos < folded.size()) {
      qsizetype at = folded.indexOf(t, pos, Qt::CaseSensitive);
      if (at < 0) break;
      qsizetype end = at + t.size();
      qsizetype first = map[static_cast<size_t>(at)];
      // The last matched unit is mapped, not the one after it, which may not exist. For the text
      // "e", U+0301, "t" the folded form is "et" with the map 0, 2; the term "et" gives first 0
      // and last 2, so the range is 3 long and covers the mark between.
      qsizetype last = map[static_cast<size_t>(end - 1)];
      out.push_back({first, last - first + 1});
      pos = end;
    }
  }
  return out;
}

SearchHitRow::SearchHitRow(AppModel& app, QObject* parent) : QStyledItemDelegate(parent), app_(app) {}

// paint builds its facts line by itself, so a change to the facts or their order belongs in both
// places.
QStringList SearchHitRow::Facts(const SearchHit& h) const {
  QStringList out;
  out << Q(app_.CategoryName(h.article.category, std::nullopt));
  if (!h.article.author.empty()) out << Q(h.article.author);
  out << Q(h.article.collectedAt).left(10);
  if (!h.heading.empty()) out << QStringLiteral("§ ") + Q(h.heading);
  if (h.matches >= 2) out << QString::number(h.matches) + QStringLiteral(" 处");
  return out;
}

QSize SearchHitRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Before the view has given the row a width, 400 is assumed, which leaves 380 for the text. At
  // least 120 is taken before the padding goes off, so the text width stays positive.
  double width = std::max(120, option.rect.width() > 0 ? option.rect.width() : 400) - 2 * kPadH;
  auto h = index.data(HitRole).value<const SearchHit*>();
  if (!h) return QSize(static_cast<int>(width), 20);
  // Highlights are left out of the measuring because a background does not change how the text
  // wraps.
  double y =
      kPadV + rowtext::Height({Q(h->article.title), Sized(option.font, 13, QFont::Medium), {}, 2, {}}, width);
  if (!h->snippet.empty())
    y += kSpacing + rowtext::Height({Q(h->snippet), Sized(option.font, 12), {}, 3, {}}, width);
  y += kSpacing + QFontMetricsF(Sized(option.font, 10)).height() + kPadV;
  // The extra 4 pixels are split by paint: it starts 2 below the top padding, which leaves 2 more
  // at the bottom.
  return QSize(static_cast<int>(width), static_cast<int>(std::ceil(y)) + 4);
}

void SearchHitRow::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  opt.text.clear();
  const QWidget* w = option.widget;
  QStyle* style = w ? w->style() : QApplication::style();
  // The style draws only the item's panel, such as the selection; the texts are drawn by hand over
  // it.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, w);
  auto h = index.data(HitRole).value<const SearchHit*>();
  if (!h) return;
  QRectF r = QRectF(option.rect).adjusted(kPadH, kPadV + 2, -kPadH, -kPadV);
  QColor text = option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                           : QPalette::Text);
  QString title = Q(h->article.title);
  double y = r.top();
  y += rowtext::Draw(*p, {title, Sized(option.font, 13, QFont::Medium), text, 2, Formats(title, terms_)},
                     QPointF(r.left(), y), r.width());
  if (!h->snippet.empty()) {
    QString snippet = Q(h->snippet);
    y += kSpacing;
    y += rowtext::Draw(
        *p, {snippet, Sized(option.font, 12), rowtext::Secondary(text), 3, Formats(snippet, terms_)},
        QPointF(r.left(), y), r.width());
  }
  y += kSpacing;
  QFont caption = Sized(option.font, 10);
  QFontMetricsF fm(caption);
  double baseline = y + fm.ascent();
  double x = r.left();
  double right = r.right();
  QString count = h->matches >= 2 ? QString::number(h->matches) + QStringLiteral(" 处") : QString();
  // The count's room is taken off the right end first, so a long heading is shortened instead of
  // running into it.
  if (!count.isEmpty()) right -= fm.horizontalAdvance(count) + kFactSpacing;
  p->save();
  // Draws one fact at x and moves x past it. A fact is elided to the room left, and once x reaches
  // the limit the remaining facts are dropped.
  auto put = [&](const QString& s, const QFont& f, const QColor& c) {
    if (x >= right) return;
    QFontMetricsF m(f);
    QString shown = m.elidedText(s, Qt::ElideRight, right - x);
    p->setFont(f);
    p->setPen(c);
    p->drawText(QPointF(x, baseline), shown);
    x += m.horizontalAdvance(shown) + kFactSpacing;
  };
  QColor secondary = rowtext::Secondary(text);
  put(Q(app_.CategoryName(h->article.category, std::nullopt)), Sized(option.font, 10.5, QFont::Medium),
      rowtext::CategoryColor(option.state & QStyle::State_Selected, text));
  if (!h->article.author.empty()) put(Q(h->article.author), caption, secondary);
  put(Q(h->article.collectedAt).left(10), caption, secondary);
  if (!h->heading.empty()) put(QStringLiteral("§ ") + Q(h->heading), caption, secondary);
  if (!count.isEmpty()) {
    p->setFont(caption);
    p->setPen(rowtext::Tertiary(text));
    p->drawText(QPointF(r.right() - fm.horizontalAdvance(count), baseline), count);
  }
  p->restore();
}

}  // namespace orvane::app
