/*
 * Fills two gaps in Qt's own file dialog: a proxy model rewrites the modification times, and a
 * translator supplies three file type names.
 */
#include "Util/file_dialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTranslator>

namespace orvane::app::FileDialog {
namespace {

constexpr int kModifiedColumn = 3;

class LocalTimes : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    // Only the displayed text is replaced; other roles and columns, and invalid times, go to the
    // base class.
    if (index.column() == kModifiedColumn && role == Qt::DisplayRole) {
      if (auto* files = qobject_cast<QFileSystemModel*>(sourceModel())) {
        QDateTime at = files->lastModified(mapToSource(index));
        if (at.isValid()) return QLocale().toString(at, QLocale::ShortFormat);
      }
    }
    return QIdentityProxyModel::data(index, role);
  }
};

class FileListTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // The base class calls itself empty without a loaded catalogue, but the texts here live in code.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    // A null string tells Qt to go on to the next translator.
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0 || sourceText == nullptr) return {};
    if (qstrcmp(sourceText, "Folder") == 0) return QStringLiteral("文件夹");
    if (qstrcmp(sourceText, "Drive") == 0) return QStringLiteral("驱动器");
    if (qstrcmp(sourceText, "Shortcut") == 0) return QStringLiteral("快捷方式");
    return {};
  }
};

}  // namespace

void Localize(QFileDialog& dialog) { dialog.setProxyModel(new LocalTimes(&dialog)); }

// The application object must exist already, as it becomes the owner; installing the translator is
// left to the caller.
QTranslator* MissingTranslations() { return new FileListTexts(QCoreApplication::instance()); }

}  // namespace orvane::app::FileDialog
