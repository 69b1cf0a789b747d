// The result of one recheck of a stored article: its files and images, the problems found, and
// the comparison with its page on the web when one was made.
#pragma once

#include <QDialog>

#include "Core/records.h"

namespace orvane::app {

QString OnlineText(const std::string& state);

class RecheckSheet : public QDialog {
  Q_OBJECT
 public:
  explicit RecheckSheet(const RecheckReport& report, QWidget* parent = nullptr);
  QStringList Texts() const;
};

}  // namespace orvane::app
