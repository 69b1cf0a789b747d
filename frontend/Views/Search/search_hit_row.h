// One hit of the search list: the title and the snippet with every occurrence of the query's
// terms highlighted, and a line of facts (category, author, date, heading, match count). Drawn
// by a delegate; the texts are laid out as plain text with background ranges, never as markup.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <utility>

#include "Core/records.h"

namespace orvane::app {

class AppModel;

// The ranges (start, length, in UTF-16 units of the text) to highlight: each term in turn, its
// occurrences found left to right without overlapping each other, ignoring letter case and
// diacritics and nothing else.
QList<std::pair<qsizetype, qsizetype>> HighlightRanges(const QString& text, const QStringList& terms);

class SearchHitRow : public QStyledItemDelegate {
  Q_OBJECT
 public:
  enum Role { HitRole = Qt::UserRole + 11 };

  SearchHitRow(AppModel& app, QObject* parent);
  void SetTerms(QStringList terms) { terms_ = std::move(terms); }

  // The facts line's texts, in order.
  QStringList Facts(const SearchHit& hit) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  AppModel& app_;
  QStringList terms_;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(const orvane::app::SearchHit*)
