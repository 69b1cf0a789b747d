// The core's audit report as one row per issue kind: the groups, their order, whether a group is
// worth handing to the assistant, and the expandable row with its repair and hand-over buttons;
// and the statistic tile of the health screen's summary row.
#pragma once

#include <QColor>
#include <QFrame>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/records.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace orvane::app {

class AppModel;

struct AuditGroup {
  std::string id;  // the issue kind
  Term<Severity> severity;
  int64_t count = 0;
  std::vector<AuditIssue> issues;
  std::vector<std::string> fixKinds;
  // Whether the row offers the hand-over to the assistant: the list is incomplete, or some issue
  // has no automatic fix. Issues without a link and stray files are never the assistant's.
  bool AgentHelps() const;
};

namespace audit {
int SeverityRank(const Term<Severity>& severity);
QColor SeverityColor(const Term<Severity>& severity);
std::vector<AuditGroup> Groups(const std::optional<AuditReport>& report);
}  // namespace audit

class AuditGroupView : public QWidget {
  Q_OBJECT
 public:
  AuditGroupView(AppModel& app, AuditGroup group, std::function<void(const std::string&)> onFix,
                 std::function<void(const AuditGroup&)> onAgent, int shown = 30, QWidget* parent = nullptr);
  bool Expanded() const { return expanded_; }
  void SetExpanded(bool on);
  QList<QPushButton*> FixButtons() const { return fixButtons_; }
  QPushButton* AgentButton() const { return agent_; }
  QWidget* IssueList() const { return list_; }
  QStringList IssueTexts() const;  // the listed issues' texts and the "not listed" line

 private:
  QHBoxLayout* BuildHeader(std::function<void(const std::string&)> onFix,
                           std::function<void(const AuditGroup&)> onAgent);
  QWidget* BuildList(int shown);
  QHBoxLayout* IssueRow(const AuditIssue& issue);

  AppModel& app_;
  AuditGroup group_;
  bool expanded_ = false;
  QLabel* chevron_ = nullptr;
  QWidget* list_ = nullptr;
  QList<QPushButton*> fixButtons_;
  QPushButton* agent_ = nullptr;
};

// A figure in a card: symbol and title, the value large in its colour, an optional caption.
class StatTile : public QFrame {
  Q_OBJECT
 public:
  StatTile(const QString& title, const QString& value, const QString& caption, const QColor& color,
           std::string_view systemImage = {}, QWidget* parent = nullptr);
  QString Title() const;
  QString Value() const;
  QString Caption() const;  // empty when the tile has none
  QColor Color() const { return color_; }

 private:
  QLabel* title_;
  QLabel* value_;
  QLabel* caption_ = nullptr;
  QColor color_;
};

}  // namespace orvane::app
