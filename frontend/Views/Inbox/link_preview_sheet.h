// What the core found when it fetched a link without storing it: the verdict, the article's
// facts, the start of its text, and the stored article when the link is already collected.
#pragma once

#include <QDialog>

#include "Core/records.h"

namespace orvane::app {

class AppModel;

QString VerdictText(const Term<LinkVerdict>& verdict);

class LinkPreviewSheet : public QDialog {
  Q_OBJECT
 public:
  LinkPreviewSheet(AppModel& model, const LinkPreview& preview, QWidget* parent = nullptr);
  // For tests: the keys of the facts rows, in order.
  QStringList FactKeys() const;
  QStringList Texts() const;
};

}  // namespace orvane::app
