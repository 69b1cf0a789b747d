// The health screen: how the note library stands, on one scrolling page. Three summary tiles, the
// library audit grouped by issue kind (with the repair and hand-over sheets it opens), the Git
// state of the library folder with initialisation and a manual sync, the local classifier's
// figures, and maintenance. Every figure comes from the core; the screen keeps nothing beyond
// its own life, and reloads itself a little after the library changed.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/records.h"
#include "Views/Health/agent_fix_sheet.h"
#include "Views/Health/audit_groups.h"
#include "Views/Health/fix_sheet.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
class CallHandle;
class Card;
class FixSheet;

namespace health {
// The Git tile's headline, caption and colour.
QString GitHeadline(const GitStatus& git);
QString GitCaption(const GitStatus& git);
// The branch, with the arrow to its remote only where the repository has that remote.
QString BranchLine(const GitStatus& git);
QColor GitColor(const GitStatus& git);
// The Git card's status row, and its push row (empty when no row is shown).
QString GitStatusText(const GitStatus& git);
QString PushLine(const PushState& push, int64_t now);
// A fraction as a whole percentage: 0.873 gives "87%".
QString Percent(double fraction);
// The larger of the counts' sum and the number of listed issues.
int64_t IssueTotal(const std::optional<AuditReport>& report);
// The toast after a manual sync, without its "同步完成：" head (a sync stopped at questions has
// no such head: it did not finish).
QString SyncOutcome(const GitSyncResult& result);
}  // namespace health

class HealthView : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::chrono::milliseconds refreshDelay{5000};  // from a library change to the reload
    std::chrono::milliseconds auditFresh{60000};   // an audit started this recently is not repeated
    AgentFixSheet::Options agentFix;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
  };
  explicit HealthView(AppModel& app, QWidget* parent = nullptr) : HealthView(app, Options{}, parent) {}
  HealthView(AppModel& app, Options options, QWidget* parent = nullptr);
  ~HealthView() override;

  void Reload();
  void LoadAudit();
  void LoadGit(std::function<void()> done = {});
  void LoadClassifier();
  void InitGit();
  void Sync();
  void Reindex();
  void OpenFix(const std::string& kind);
  void OpenAgentFix(AgentFixTarget target);

  const std::optional<AuditReport>& Audit() const { return audit_; }
  const std::optional<GitStatus>& Git() const { return git_; }
  const std::optional<ClassifierInfo>& Classifier() const { return classifier_; }
  bool Auditing() const { return auditing_; }
  bool Syncing() const { return syncing_; }
  bool RefreshPending() const;
  std::chrono::steady_clock::time_point LastAudit() const {
    return lastAudit_;
  }  // a refresh run waits for its moment
  std::vector<AuditGroup> Groups() const { return audit::Groups(audit_); }

  // The parts as drawn, for tests and screenshots.
  QList<StatTile*> Tiles() const;
  QList<AuditGroupView*> GroupRows() const;
  QPushButton* ReauditButton() const { return reaudit_; }
  QPushButton* AgentAllButton() const;
  QPushButton* Button(const QString& text) const;  // a shown button of the page by its text
  QStringList AuditTexts() const;                  // the audit card's texts besides the group rows
  QStringList GitTexts() const;                    // the Git card's texts, key-value rows as "key：value"
  QStringList ClassifierTexts() const;
  bool BannerShown() const;
  FixSheet* FixSheetShown() const { return fixing_; }
  AgentFixSheet* AgentFixShown() const { return agentFix_; }
  QWidget* Column() const { return column_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void RefreshRun();
  void Redraw();
  void RedrawTiles();
  void RedrawAudit();
  void RedrawGit();
  void RedrawClassifier();
  void RedrawMaintenance();
  void Track(std::shared_ptr<CallHandle> handle);
  void CancelTracked();

  AppModel& app_;
  Options options_;
  std::optional<AuditReport> audit_;
  std::optional<GitStatus> git_;
  std::optional<ClassifierInfo> classifier_;
  bool auditing_ = false;
  std::chrono::steady_clock::time_point lastAudit_{};
  bool syncing_ = false;
  QPointer<FixSheet> fixing_;
  QPointer<AgentFixSheet> agentFix_;
  std::set<std::string> expanded_;  // kinds whose rows the user opened

  QTimer* refresh_;
  std::vector<std::weak_ptr<CallHandle>> refreshCalls_;  // requests of the refresh task
  QPushButton* reaudit_;
  QWidget* column_;
  QWidget* banner_;
  QWidget* ready_;
  QWidget* tiles_;
  QList<StatTile*> shownTiles_;
  Card* auditCard_;
  Card* gitCard_;
  Card* classifierCard_;
  Card* maintenanceCard_;
  QWidget* auditBody_ = nullptr;
  QWidget* gitBody_ = nullptr;
  QWidget* classifierBody_ = nullptr;
  QWidget* maintenanceBody_ = nullptr;
};

}  // namespace orvane::app
