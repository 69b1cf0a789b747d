// One article of the library list: the title on up to two lines and a line of facts (category
// when the list shows all notes, author, collection date, words, an image mark), drawn by a
// delegate so the list makes rows only as they come on screen. The row's menu opens the source,
// copies the link and shows the article's folder.
#pragma once

#include <QHash>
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
  // Row heights by article id and title at one width: the list asks for every row's size each
  // time it lays out, and laying each title out again after every page would grow with the list.
  mutable QHash<QString, int> heights_;
  mutable int heightsWidth_ = -1;
  mutable QPixmap imageMark_;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(const orvane::app::Article*)
