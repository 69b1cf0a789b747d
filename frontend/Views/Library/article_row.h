// One article of the library list: the title on up to two lines and a line of facts (category
// when the list shows all notes, author, collection date, words, an image mark), drawn by a
// delegate so the list makes rows only as they come on screen. All rows are of one height, the
// block of title and facts centred in it, so the list lays out without measuring any row. The row's menu
// opens the source, copies the link and shows the article's folder.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QStyledItemDelegate>

#include "Core/records.h"

class QMenu;

namespace orvane::app {

class AppModel;

class ArticleRow : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // Roles of the list model the row reads.
  enum Role { ArticleRole = Qt::UserRole + 1, ProgressRole };

  ArticleRow(AppModel& app, QObject* parent);
  void SetShowCategory(bool show) { showCategory_ = show; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The texts of the fact line, in order (the image mark not included).
  QStringList Facts(const Article& article) const;
  // Fills the row's context menu; no entries when there is nothing to offer.
  void FillMenu(QMenu& menu, const Article& article) const;
  // The article's folder: the library root, "/" and the folder, joined as texts.
  static QString FolderPath(const std::string& root, const std::string& directory);

 private:
  AppModel& app_;
  bool showCategory_ = false;
  struct Metrics {
    QFont base;
    int rowHeight = 0;
    double captionLine = 0;
  };
  // The row's measures for the list's font, made once: every row has the same height (room for
  // two title lines and the fact line), so the list never measures a row's own text.
  const Metrics& MetricsFor(const QFont& base) const;
  mutable Metrics metrics_;
  mutable QPixmap imageMark_;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(const orvane::app::Article*)
